/*
 * Resolves the home and data folders, the running executable and the resource folder, trying
 * environment variables before system lookups.
 */
#include "app/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tandemix {

std::optional<std::filesystem::path> home_dir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the limit is indeterminate; then 16384 bytes are used.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pwd{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pwd, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> default_data_dir() {
  // A relative XDG_DATA_HOME is ignored, as the XDG spec requires.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / kAppIdentifier;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / kAppIdentifier;
}

std::filesystem::path running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

std::filesystem::path executable_dir() {
  auto exe = running_executable();
  std::error_code ec;
  // Without the /proc link the current directory stands in; if that fails too, the result is
  // empty.
  if (exe.empty()) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::filesystem::path default_resource_dir() {
  if (const char* dir = std::getenv("TANDEMIX_RESOURCE_DIR"); dir && *dir) return dir;
  return executable_dir() / "resources";
}

}  // namespace tandemix
