#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "logging/logger.hpp"
#include "mcp/channels.hpp"
#include "mcp/frames.hpp"

namespace tandemix::mcp {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::mcp::client";
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxStderrLine = 4096;

class StdioChannel final : public Channel {
 public:
  StdioChannel(std::unique_ptr<process::ChildProcess> child, std::string name)
      : m_child(std::move(child)), m_name(std::move(name)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      m_wake_read = fds[0];
      m_wake_write = fds[1];
    }
  }

  ~StdioChannel() override {
    close();
    if (m_wake_read >= 0) ::close(m_wake_read);
    if (m_wake_write >= 0) ::close(m_wake_write);
  }

  VoidResult start(MessageHandler on_message, CloseHandler on_close) override {
    m_on_message = std::move(on_message);
    m_on_close = std::move(on_close);
    m_stdout_thread = std::thread([this] { read_stdout(); });
    m_stderr_thread = std::thread([this] { drain_stderr(); });
    return {};
  }

  VoidResult send(const Json& message, Clock::time_point deadline,
                  const CancelToken& cancel) override {
    std::string line = serialize_frame(message);
    line += '\n';
    return m_child->write_stdin(line, deadline, cancel);
  }

  void close() override {
    if (m_closing.exchange(true)) {
      join();
      return;
    }
    // Closing stdin asks the server to end; then SIGTERM and SIGKILL reach
    // its whole group after short grace periods, and the child is reaped.
    auto status = m_child->stop(std::chrono::milliseconds(1000), std::chrono::milliseconds(1000));
    TLOG_DEBUG(kLogTarget, "MCP server {} ended ({})", bounded_text(m_name, 200),
               status.describe());
    wake();
    join();
  }

 private:
  void wake() {
    if (m_wake_write >= 0) {
      char byte = 1;
      ssize_t ignored = ::write(m_wake_write, &byte, 1);
      (void)ignored;
    }
  }

  void join() {
    std::lock_guard lock(m_join_mutex);
    if (m_stdout_thread.joinable() && m_stdout_thread.get_id() != std::this_thread::get_id())
      m_stdout_thread.join();
    if (m_stderr_thread.joinable() && m_stderr_thread.get_id() != std::this_thread::get_id())
      m_stderr_thread.join();
  }

  // Reads a chunk; 0 at end of stream or when woken for closing.
  ssize_t read_some(int fd, char* buffer, size_t size) {
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake_read, POLLIN, 0}};
      int ready = ::poll(fds, m_wake_read >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (fds[1].revents != 0 && m_closing) return 0;
      if (fds[0].revents == 0) continue;
      ssize_t got = ::read(fd, buffer, size);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return got < 0 ? 0 : got;
    }
  }

  void read_stdout() {
    std::string line;
    std::vector<char> buffer(kReadChunk);
    std::string failure;
    while (failure.empty()) {
      ssize_t got = read_some(m_child->stdout_fd(), buffer.data(), buffer.size());
      if (got <= 0) break;
      std::string_view chunk(buffer.data(), static_cast<size_t>(got));
      while (!chunk.empty()) {
        size_t newline = chunk.find('\n');
        std::string_view piece = chunk.substr(0, newline);
        if (line.size() + piece.size() > kMaxFrameBytes) {
          failure = "MCP server '" + bounded_text(m_name, 200) +
                    "' sent a message larger than 16 MiB";
          break;
        }
        line.append(piece);
        if (newline == std::string_view::npos) break;
        chunk.remove_prefix(newline + 1);
        deliver(line);
        line.clear();
      }
    }
    if (m_closing) return;
    if (!failure.empty()) {
      TLOG_ERROR(kLogTarget, "❌ [MCP] {}; disconnecting", failure);
      m_on_close(failure);
      m_child->stop(std::chrono::milliseconds(0), std::chrono::milliseconds(200));
      return;
    }
    // Output ended: the server exited or closed stdout. Give the exit
    // status a moment to appear so the error can say how it ended.
    std::optional<process::ExitStatus> status;
    for (int i = 0; i < 40 && !status; ++i) {
      status = m_child->poll_exit();
      if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string reason = "MCP server '" + bounded_text(m_name, 200) + "' " +
                         (status ? "exited (" + status->describe() + ")"
                                 : std::string("closed its output"));
    TLOG_WARN(kLogTarget, "⚠️ [MCP] {}", reason);
    m_on_close(reason);
  }

  void deliver(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    auto message = parse_frame(line);
    if (!message) {
      TLOG_WARN(kLogTarget, "⚠️ [MCP] Skipped a line from {} that is not a message: {}",
                bounded_text(m_name, 200), bounded_text(line, 200));
      return;
    }
    m_on_message(std::move(*message));
  }

  void drain_stderr() {
    std::string line;
    std::vector<char> buffer(kReadChunk);
    bool truncated = false;
    auto flush = [&] {
      if (!line.empty() || truncated)
        TLOG_DEBUG(kLogTarget, "[{} stderr] {}{}", bounded_text(m_name, 200),
                   bounded_text(line, kMaxStderrLine), truncated ? "…" : "");
      line.clear();
      truncated = false;
    };
    while (true) {
      ssize_t got = read_some(m_child->stderr_fd(), buffer.data(), buffer.size());
      if (got <= 0) break;
      std::string_view chunk(buffer.data(), static_cast<size_t>(got));
      while (!chunk.empty()) {
        size_t newline = chunk.find('\n');
        std::string_view piece = chunk.substr(0, newline);
        size_t room = kMaxStderrLine > line.size() ? kMaxStderrLine - line.size() : 0;
        if (piece.size() > room) truncated = true;
        line.append(piece.substr(0, room));
        if (newline == std::string_view::npos) break;
        chunk.remove_prefix(newline + 1);
        flush();
      }
    }
    flush();
  }

  std::unique_ptr<process::ChildProcess> m_child;
  std::string m_name;
  MessageHandler m_on_message;
  CloseHandler m_on_close;
  std::atomic<bool> m_closing{false};
  std::mutex m_join_mutex;
  std::thread m_stdout_thread;
  std::thread m_stderr_thread;
  int m_wake_read = -1;
  int m_wake_write = -1;
};

}  // namespace

Result<std::unique_ptr<Channel>> spawn_stdio_channel(const process::Command& command,
                                                    std::string server_name) {
  auto child = process::ChildProcess::spawn(command);
  if (!child) return fail(child.error());
  return std::unique_ptr<Channel>(new StdioChannel(std::move(*child), std::move(server_name)));
}

}  // namespace tandemix::mcp
