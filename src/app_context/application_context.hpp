#pragma once
// Everything fixed at build time that the desktop layer needs before the
// first window opens: the configuration, the package facts, the window icon
// and the embedded web interface. Built once per process on the context
// thread (see main) and handed to the desktop layer by value.
#include <optional>
#include <string>

#include "app_context/configuration.hpp"
#include "web_assets/embedded_assets.hpp"

namespace tandemix::app_context {

struct ApplicationContext {
  ApplicationConfiguration configuration;
  PackageInformation package;
  std::optional<web_assets::RgbaImage> window_icon;
  web_assets::WebAssetTable assets;
  std::string pattern;
};

// Fails only if a compile-time constant does not parse (the version text);
// main treats that as fatal.
Result<ApplicationContext> build_application_context(const web_assets::EmbeddedAssets& embedded,
                                                     const EndpointSet& endpoints);

}  // namespace tandemix::app_context
