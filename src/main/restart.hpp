#pragma once
// The process restart after an installed update: the executable installed at
// the path saved at start runs in this process's place. Never
// /proc/self/exe: after an install that names the old, deleted file, whose
// folder (resources, bundled Node) is gone.
#include <filesystem>

#include "support/result.hpp"

namespace tandemix {

// What the restart runs: the saved executable path, which must be absolute.
Result<std::filesystem::path> restart_target(const std::filesystem::path& saved_executable);

// Replaces this process with restart_target(saved_executable), given `argv`
// (null-terminated, argv[0] first). Returns only on failure.
Result<void> restart_into(const std::filesystem::path& saved_executable, char* const argv[]);

}  // namespace tandemix
