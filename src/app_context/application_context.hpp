#pragma once
// Everything fixed at build time that the desktop layer needs before the
// first window opens: the configuration, the package facts, the window icon
// and the embedded web interface. Built once per process on the context
// thread (see main) and handed to the desktop layer by value.
#include <cstdint>
#include <optional>
#include <span>

#include "app_context/configuration.hpp"
#include "app_context/web_assets.hpp"

namespace tandemix::app_context {

struct RgbaImage {
  std::span<const unsigned char> pixels;  // width * height * 4 bytes, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the build embeds: the asset table and the logo as window icon. The
// executable's generated unit provides the real one (embedded_assets()).
struct EmbeddedAssets {
  WebAssetTable table;
  std::optional<RgbaImage> window_icon;
};

struct ApplicationContext {
  ApplicationConfiguration configuration;
  PackageInformation package;
  std::optional<RgbaImage> window_icon;
  WebAssetTable assets;
  std::string pattern;
};

// Fails only if a compile-time constant does not parse (the version text);
// main treats that as fatal.
Result<ApplicationContext> build_application_context(const EmbeddedAssets& embedded,
                                                     const EndpointSet& endpoints);

}  // namespace tandemix::app_context
