#include "mcp/transport.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "logging/logger.hpp"

namespace tandemix::mcp::transport {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::mcp::transport";
constexpr const char* kAppFolderName = "Quillmar Tandemix";

// An environment value that is not valid text counts as unset.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = p[i];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80)
      need = 0;
    else if (c >= 0xC2 && c <= 0xDF)
      need = 1;
    else if (c == 0xE0)
      need = 2, lo = 0xA0;
    else if (c == 0xED)
      need = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF)
      need = 2;
    else if (c == 0xF0)
      need = 3, lo = 0x90;
    else if (c == 0xF4)
      need = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3)
      need = 3;
    else
      return false;
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= text.size()) return false;
      unsigned char b = p[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::filesystem::path bundled_nodejs_dir(const std::filesystem::path& resource_dir) {
  if (auto dir = env_text(kNodejsDirVariable); dir && !dir->empty()) return *dir;
  return resource_dir / "nodejs";
}

std::optional<std::filesystem::path> npm_base_dir() {
  // An empty or relative HOME names no home folder: folders must never be
  // made relative to whatever the working directory happens to be.
  auto home = env_text("HOME");
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return std::filesystem::path(*xdg) / kAppFolderName;
  return std::filesystem::path(*home) / ".local" / "share" / kAppFolderName;
}

VoidResult initialize_npm_directories() {
  auto base = npm_base_dir();
  if (!base) return {};
  const std::filesystem::path dirs[] = {*base / "npm-cache", *base / "npm-global",
                                        *base / "npm-global" / "lib"};
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && !std::filesystem::is_directory(dir, ec))
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail("Failed to create directory " + dir.string() + ": " + ec.message());
  }
  TLOG_INFO(kLogTarget, "✅ NPM directories initialized successfully");
  return {};
}

}  // namespace tandemix::mcp::transport
