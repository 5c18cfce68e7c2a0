/*
 * Detects the bundled Node.js runtime by running its executable with --version under a time limit
 * and accepting only output shaped like a version. bundled_node_version drives the child: it
 * checks execute permission, spawns it, closes stdin and polls stdout until end of file or the
 * deadline. It then stops the child and trims the output. check_prerequisites builds the
 * executable path under the resource directory and turns the answer into the status record.
 */
#include "commands/health.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "logging/logger.hpp"
#include "mcp/transport.hpp"
#include "support/log_text.hpp"
#include "support/os.hpp"
#include "support/process.hpp"

namespace tandemix::commands {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::commands::health";
// Collection stops once the text reaches this size, but the last chunk is appended whole, so the
// text can exceed it by up to one 128-byte read.
constexpr std::size_t kMaxOutput = 256;

// Accepts a 'v' followed by at least one digit, dot, lowercase letter, '-' or '+'; "v20.18.1"
// passes, while "V20" and "20.1" fail.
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
  // Checked first, so a missing or non-executable file gives nothing, with no spawn and no log
  // line.
  if (::access(node_executable.c_str(), X_OK) != 0) return std::nullopt;
  // Through the shared child launcher: the runtime inherits none of our
  // descriptors (open connections, the database) and ends with its group.
  auto child = process::ChildProcess::spawn({node_executable.string(), {"--version"}, {}, {}, {}});
  if (!child) {
    TLOG_WARN(kLogTarget, "Failed to start {}: {}", debug_quoted(node_executable.string()),
              child.error().message());
    return std::nullopt;
  }
  (*child)->close_stdin();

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
    pollfd pfd{(*child)->stdout_fd(), POLLIN, 0};
    // Waits only for the time left, so the whole loop shares one deadline; after EINTR the
    // remainder is recomputed.
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buf[128];
    ssize_t n = ::read((*child)->stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, because the child closed stdout; a read error also ends the loop
    // without counting as a timeout.
    if (n <= 0) break;
    if (output.size() < kMaxOutput) output.append(buf, static_cast<std::size_t>(n));
  }
  // A timed-out child is stopped with zero for both waits; otherwise stop gets the full timeout
  // and 200 ms.
  auto ended = timed_out
                   ? (*child)->stop(std::chrono::milliseconds(0), std::chrono::milliseconds(0))
                   : (*child)->stop(timeout, std::chrono::milliseconds(200));
  // Only a clean exit with code 0 counts, even when a version was printed.
  if (timed_out || !ended.exited || ended.code != 0) return std::nullopt;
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
