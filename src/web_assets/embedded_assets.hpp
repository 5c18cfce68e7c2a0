#pragma once
// The embedded interface of the executable: the asset table and the logo as
// window icon, defined by the unit that tools/asset_table_gen writes at build
// time. Only the desktop executable links that unit; tests build their own
// tables.
#include <cstdint>
#include <optional>
#include <span>

#include "web_assets/web_assets.hpp"

namespace tandemix::web_assets {

struct RgbaImage {
  std::span<const unsigned char> pixels;  // width * height * 4 bytes, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct EmbeddedAssets {
  WebAssetTable table;
  std::optional<RgbaImage> window_icon;
};

namespace generated {

const EmbeddedAssets& embedded_assets();

}  // namespace generated

}  // namespace tandemix::web_assets
