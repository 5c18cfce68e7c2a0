#pragma once
// Which deployment the native side talks to. Read-only once built; every
// reader but get_web_app_url loads a fresh copy, which writes the
// configuration line at Info when it differs from the one last written in
// the process and at Debug otherwise.
#include <string>

#include "app/managed_state.hpp"
#include "config/endpoint_set.hpp"
#include "support/json.hpp"

namespace tandemix {

struct AppConfig {
  std::string backend_url;
  std::string web_app_url;
  std::string environment;

  // Builds the value from the compiled-in constants and writes the
  // configuration log line (Info when new, see above).
  static AppConfig load();
  // Same, from an endpoint set (tests point it at loopback fakes).
  static AppConfig load(const EndpointSet& endpoints);
  // The same value without the log line (tools that are not the application).
  static AppConfig from(const EndpointSet& endpoints);

  bool operator==(const AppConfig&) const = default;
};

inline auto json_fields(const AppConfig*) {
  return std::make_tuple(json_field("backend_url", &AppConfig::backend_url),
                         json_field("web_app_url", &AppConfig::web_app_url),
                         json_field("environment", &AppConfig::environment));
}

template <>
struct is_managed_state<AppConfig> : std::true_type {};

}  // namespace tandemix
