#include "config/app_config.hpp"

#include "logging/logger.hpp"

namespace tandemix {

AppConfig AppConfig::load() { return load(EndpointSet::compiled()); }

AppConfig AppConfig::from(const EndpointSet& endpoints) {
  return AppConfig{endpoints.backend_url, endpoints.web_app_url, endpoints.environment};
}

AppConfig AppConfig::load(const EndpointSet& endpoints) {
  AppConfig config = from(endpoints);
  TLOG_INFO("quillmar_tandemix::config", "🔧 [CONFIG] Environment: {}, Backend: {}, Web App: {}",
            config.environment, config.backend_url, config.web_app_url);
  return config;
}

}  // namespace tandemix
