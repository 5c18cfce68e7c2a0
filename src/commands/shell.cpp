/*
 * Loads a fresh AppConfig from the app's endpoints on each call.
 */
#include "commands/shell.hpp"

namespace tandemix::commands {

Result<AppConfig> get_environment(App& app) { return AppConfig::load(app.endpoints()); }

}  // namespace tandemix::commands
