#pragma once
// Builds the application handle with its managed state, in the order start-up
// registers it. Shared by the desktop executable, the invoke tool and tests.
#include <memory>

#include "app/app.hpp"

namespace tandemix {

// `log_config` false skips the configuration log line of the managed copy
// (the invoke tool, whose commands log their own).
std::unique_ptr<App> build_app(AppPaths paths, EndpointSet endpoints,
                               std::shared_ptr<platform::EventSink> events, bool log_config = true);

}  // namespace tandemix
