#pragma once
// Shared by the fuzz targets: quiet logging and byte views.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logging/logger.hpp"

namespace tandemix::fuzz {

// Log records are formatted only when TANDEMIX_LOG asks for them (for
// reproducing a finding); by default they cost nothing per input.
inline void quiet_logging() {
  static const bool done = [] {
    const char* filter = std::getenv("TANDEMIX_LOG");
    logging::set_filter(logging::Filter::parse(filter ? filter : "off"));
    return true;
  }();
  (void)done;
}

inline std::string_view bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first NUL byte: two independent texts from one
// input (a pattern and a path, a header and a body, ...).
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input) {
  size_t at = input.find('\0');
  if (at == std::string_view::npos) return {input, {}};
  return {input.substr(0, at), input.substr(at + 1)};
}

}  // namespace tandemix::fuzz
