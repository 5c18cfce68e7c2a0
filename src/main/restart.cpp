/*
 * Carries out the restart after an installed update. restart_target accepts only a non-empty,
 * absolute saved path. restart_into flushes the logger and every C stream, then uses execv to
 * replace this process with that file, and it returns only when exec fails.
 */
#include "main/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "logging/logger.hpp"
#include "support/os.hpp"

namespace tandemix {

Result<std::filesystem::path> restart_target(const std::filesystem::path& saved_executable) {
  if (saved_executable.empty() || !saved_executable.is_absolute())
    return fail("Failed to restart: the application's path was not saved at start");
  return saved_executable;
}

Result<void> restart_into(const std::filesystem::path& saved_executable, char* const argv[]) {
  auto target = TRY(restart_target(saved_executable));
  // exec drops whatever the process still holds in memory.
  logging::flush();
  std::fflush(nullptr);
  ::execv(target.c_str(), argv);
  return fail("Failed to restart: " + os_error_text(errno));
}

}  // namespace tandemix
