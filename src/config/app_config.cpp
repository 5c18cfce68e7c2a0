#include "config/app_config.hpp"

#include <mutex>
#include <optional>

#include "logging/logger.hpp"

namespace tandemix {

namespace {

// The page asks for the environment many times a session and every usage
// event loads it: the line is worth writing when it says something new, so a
// repeat of the configuration last written goes to Debug.
bool first_sight(const AppConfig& config) {
  static std::mutex mutex;
  static std::optional<AppConfig> last_logged;
  std::lock_guard lock(mutex);
  if (last_logged == config) return false;
  last_logged = config;
  return true;
}

}  // namespace

AppConfig AppConfig::load() { return load(EndpointSet::compiled()); }

AppConfig AppConfig::from(const EndpointSet& endpoints) {
  return AppConfig{endpoints.backend_url, endpoints.web_app_url, endpoints.environment};
}

AppConfig AppConfig::load(const EndpointSet& endpoints) {
  AppConfig config = from(endpoints);
  const logging::Level level = first_sight(config) ? logging::Level::kInfo : logging::Level::kDebug;
  TLOG_AT(level, "quillmar_tandemix::config",
          "🔧 [CONFIG] Environment: {}, Backend: {}, Web App: {}", config.environment,
          config.backend_url, config.web_app_url);
  return config;
}

}  // namespace tandemix
