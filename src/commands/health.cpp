#include "commands/health.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "logging/logger.hpp"
#include "mcp/transport.hpp"
#include "support/os.hpp"

extern char** environ;

namespace tandemix::commands {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::commands::health";
constexpr std::size_t kMaxOutput = 256;

bool looks_like_version(const std::string& text) {
  if (text.size() < 2 || text[0] != 'v') return false;
  for (char c : text.substr(1))
    if (!((c >= '0' && c <= '9') || c == '.' || (c >= 'a' && c <= 'z') || c == '-' || c == '+'))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> bundled_node_version(const std::filesystem::path& node_executable,
                                                std::chrono::milliseconds timeout) {
  if (::access(node_executable.c_str(), X_OK) != 0) return std::nullopt;
  auto pipe = open_pipe(O_CLOEXEC);
  if (!pipe) return std::nullopt;
  UniqueFd& read_end = pipe->read;
  UniqueFd& write_end = pipe->write;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = node_executable.string();
  char arg_version[] = "--version";
  char* argv[] = {program.data(), arg_version, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) {
    TLOG_WARN(kLogTarget, "Failed to start {}: {}", program, os_error_text(rc));
    return std::nullopt;
  }

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{read_end.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buf[128];
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kMaxOutput) output.append(buf, static_cast<std::size_t>(n));
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!output.empty() &&
         (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
    output.pop_back();
  if (!looks_like_version(output)) return std::nullopt;
  return output;
}

Result<PrerequisiteStatus> check_prerequisites(App& app) {
  auto node = mcp::transport::bundled_nodejs_dir(app.paths().resource_dir) / "bin" / "node";
  auto version = bundled_node_version(node, std::chrono::seconds(10));
  if (!version) return PrerequisiteStatus{false, std::nullopt};
  return PrerequisiteStatus{true, *version + " (bundled)"};
}

}  // namespace tandemix::commands
