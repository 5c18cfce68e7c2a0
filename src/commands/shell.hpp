#pragma once
// Commands the application shell answers itself.
#include "app/app.hpp"
#include "config/app_config.hpp"

namespace tandemix::commands {

// A fresh AppConfig (logs its configuration line); never the managed copy.
Result<AppConfig> get_environment(App& app);

}  // namespace tandemix::commands
