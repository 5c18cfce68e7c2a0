#pragma once
// Per-user folders of the application on Linux (XDG base directories).
#include <filesystem>
#include <optional>

#include "app/app.hpp"

namespace tandemix {

inline constexpr const char* kAppIdentifier = "com.quillmar.tandemix";

// HOME, or the password database's entry when HOME is unset; never /tmp.
std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME/com.quillmar.tandemix (default ~/.local/share/...).
std::optional<std::filesystem::path> default_data_dir();
// The folder of shipped resources: <exe dir>/resources, overridable with
// TANDEMIX_RESOURCE_DIR.
std::filesystem::path default_resource_dir();
std::filesystem::path executable_dir();
// The running executable's path (/proc/self/exe resolved); empty when
// unknown. Read it at start: after an update replaced the file, the link
// names the deleted one.
std::filesystem::path running_executable();

}  // namespace tandemix
