#pragma once
// Paths and file names from outside the process. The C library ends a path at
// its first NUL byte, so "notes.txt\0.png" would open notes.txt while the
// rest of the program judged it by ".png": such a path is refused before
// anything is opened. Pure; safe from any thread.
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

}  // namespace tandemix
