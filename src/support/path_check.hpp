#pragma once
// Paths and file names from outside the process. The C library ends a path at
// its first NUL byte, so "notes.txt\0.png" would open notes.txt while the
// rest of the program judged it by ".png": such a path is refused before
// anything is opened. And the one test of a path lying within a folder.
// Pure; safe from any thread.
#include <string_view>

#include "support/result.hpp"

namespace tandemix {

inline constexpr std::string_view kNulInPathText = "Invalid path: contains a NUL character";

// Fails with kNulInPathText (kind kInvalidInput) when `path` holds a NUL.
inline Result<void> check_path_argument(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fail(std::string(kNulInPathText), ErrorKind::kInvalidInput);
  return {};
}

// Whether `path` is `folder` or lies under it, judged by their texts, which
// must be in one form (absolute and normalised, or both resolved). A folder
// written with a final '/' (the root) holds every path below it.
inline bool path_is_within(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  return path.size() > folder.size() && path.starts_with(folder) &&
         (folder.back() == '/' || path[folder.size()] == '/');
}

}  // namespace tandemix
