#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "logging/logger.hpp"
#include "mcp/channels.hpp"
#include "mcp/frames.hpp"
#include "support/os.hpp"

namespace tandemix::mcp {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::mcp::client";
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxStderrLine = 4096;
// What is kept of a server's last stderr lines to say why it stopped: this
// many lines, each cut at kTailLineBytes.
constexpr size_t kTailLines = 5;
constexpr size_t kTailLineBytes = 300;
// How long the end of a child waits for its last stderr lines to be read.
constexpr auto kStderrSettle = std::chrono::milliseconds(500);
// Requests come in runs (a turn's tool calls, a listing of every server):
// the background reader resumes only after this long without one, so a run
// costs it no wake-ups. Whatever arrives between two requests of a run is
// read by the next request or after the spell.
constexpr auto kQuietSpell = std::chrono::milliseconds(10);

class StdioChannel final : public Channel {
 public:
  StdioChannel(std::unique_ptr<process::ChildProcess> child, std::string name,
               std::vector<std::string> secrets)
      : m_child(std::move(child)), m_name(std::move(name)), m_mask(std::move(secrets)) {
    // Without a wake pipe the reader still works, only without being woken.
    if (auto wake = open_pipe(O_CLOEXEC | O_NONBLOCK)) m_wake = std::move(*wake);
    int out = m_child->stdout_fd();
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  }

  ~StdioChannel() override { close(); }

  Result<void> start(MessageHandler on_message, CloseHandler on_close) override {
    m_on_message = std::move(on_message);
    m_on_close = std::move(on_close);
    m_background_thread = std::thread([this] { read_in_background(); });
    m_stderr_thread = std::thread([this] { drain_stderr(); });
    return {};
  }

  Result<void> send(const Json& message, Clock::time_point deadline,
                    const CancelToken& cancel) override {
    std::string line = serialize_frame(message);
    line += '\n';
    return m_child->write_stdin(line, deadline, cancel);
  }

  void begin_wait() override {
    // Only a background reader blocked in poll needs waking to step aside;
    // a parked one stays parked. (m_waiting and m_polling are sequentially
    // consistent: either this sees m_polling set and wakes the reader, or the
    // reader sees m_waiting and does not poll.)
    if (m_waiting.fetch_add(1) == 0 && m_polling.load()) wake();
  }
  void end_wait() override {
    if (m_waiting.fetch_sub(1) == 1) {
      m_last_end.store(Clock::now().time_since_epoch().count());
      // Only a reader parked until no request waits needs telling.
      if (m_parked.load()) {
        std::lock_guard lock(m_idle_mutex);
        m_idle_cv.notify_all();
      }
    }
  }
  bool try_read(std::chrono::milliseconds max_wait) override {
    std::unique_lock reading(m_read_mutex, std::try_to_lock);
    if (!reading.owns_lock()) return false;
    read_once(static_cast<int>(max_wait.count()));
    return true;
  }
  std::chrono::milliseconds follower_wait() const override { return std::chrono::milliseconds(2); }
  bool ends_by_itself() const override { return true; }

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
    {
      std::lock_guard lock(m_idle_mutex);
      m_idle_cv.notify_all();
    }
    join();
  }

 private:
  void wake() {
    if (m_wake.write) {
      char byte = 1;
      ssize_t ignored = ::write(m_wake.write.get(), &byte, 1);
      (void)ignored;
    }
  }

  void join() {
    std::lock_guard lock(m_join_mutex);
    if (m_background_thread.joinable() &&
        m_background_thread.get_id() != std::this_thread::get_id())
      m_background_thread.join();
    if (m_stderr_thread.joinable() && m_stderr_thread.get_id() != std::this_thread::get_id())
      m_stderr_thread.join();
  }

  // Keeps reading while no request waits (notifications, requests of the
  // server, the end of the child); steps aside while one does.
  void read_in_background() {
    while (!m_closing && !m_ended) {
      if (!wait_for_quiet()) break;
      std::lock_guard reading(m_read_mutex);
      m_polling.store(true);
      if (m_waiting.load() == 0) read_once(-1);
      m_polling.store(false);
    }
  }

  // Waits until no request has waited for kQuietSpell; false on close.
  bool wait_for_quiet() {
    std::unique_lock lock(m_idle_mutex);
    while (!m_closing && !m_ended) {
      if (m_waiting.load() > 0) {
        m_parked.store(true);
        m_idle_cv.wait(lock, [&] { return m_waiting.load() == 0 || m_closing || m_ended; });
        m_parked.store(false);
        continue;
      }
      auto since = Clock::now() - Clock::time_point(Clock::duration(m_last_end.load()));
      if (since >= kQuietSpell) return true;
      m_idle_cv.wait_for(lock, kQuietSpell - since);
    }
    return false;
  }

  // One poll and whatever it brings; the caller holds m_read_mutex.
  void read_once(int timeout_ms) {
    if (m_ended || m_closing) {
      if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    // The server's own exit ends the session even while a program it
    // started still holds its output open.
    pollfd fds[3] = {{m_child->stdout_fd(), POLLIN, 0},
                     {m_wake.read.get(), POLLIN, 0},
                     {m_child->exit_fd(), POLLIN, 0}};
    int ready = ::poll(fds, 3, timeout_ms);
    if (ready <= 0) return;
    if (fds[1].revents != 0) {
      char drain[64];
      while (::read(m_wake.read.get(), drain, sizeof drain) > 0) {
      }
    }
    // What it wrote before it exited is read first.
    if (fds[0].revents != 0 || fds[2].revents != 0) read_output();
    if (fds[2].revents != 0) output_ended();
  }

  // Reads stdout until it is empty or ends.
  void read_output() {
    char buffer[kReadChunk];
    while (!m_ended) {
      ssize_t got = ::read(m_child->stdout_fd(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        output_ended();
        return;
      }
      if (!feed(std::string_view(buffer, static_cast<size_t>(got)))) return;
      // A short read emptied the pipe; what comes later wakes the next poll.
      if (static_cast<size_t>(got) < sizeof buffer) return;
    }
  }

  // Splits complete lines off and delivers them in order. False once the
  // session has been ended for an oversized message.
  bool feed(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t newline = chunk.find('\n');
      std::string_view piece = chunk.substr(0, newline);
      if (m_line.size() + piece.size() > kMaxFrameBytes) {
        std::string failure =
            "MCP server '" + bounded_text(m_name, 200) + "' sent a message larger than 16 MiB";
        m_line.clear();
        m_line.shrink_to_fit();
        if (!m_ended.exchange(true) && !m_closing) {
          TLOG_ERROR(kLogTarget, "❌ [MCP] {}; disconnecting", failure);
          m_on_close(Error(failure, ErrorKind::kNetwork));
          m_child->stop(std::chrono::milliseconds(0), std::chrono::milliseconds(200));
        }
        return false;
      }
      m_line.append(piece);
      if (newline == std::string_view::npos) break;
      chunk.remove_prefix(newline + 1);
      deliver(m_line);
      m_line.clear();
    }
    return true;
  }

  void output_ended() {
    if (m_ended.exchange(true) || m_closing) return;
    // Give the exit status a moment to appear so the error can say how the
    // server ended.
    std::optional<process::ExitStatus> status;
    for (int i = 0; i < 40 && !status; ++i) {
      status = m_child->poll_exit();
      if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // What it started ends with it (as at quit): no helper keeps our pipes
    // or runs on unseen. Its group cannot have been reused: the server is
    // not reaped before this.
    if (status) m_child->stop(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    // What it wrote last says why, more often than not.
    const std::vector<std::string> tail = stderr_tail();
    std::string reason =
        "MCP server '" + bounded_text(m_name, 200) + "' " +
        (status ? "exited (" + status->describe() + ")" : std::string("closed its output"));
    // The end is logged once, by the registry (or the connect it failed),
    // with its last stderr line; here the lines before it too, at debug.
    TLOG_DEBUG(kLogTarget, "⚠️ [MCP] {}", reason);
    for (const auto& line : tail) TLOG_DEBUG(kLogTarget, "  └─ stderr: {}", line);
    if (!tail.empty()) reason += ": " + tail.back();
    Error ended =
        Error(std::move(reason), ErrorKind::kNetwork).with_reason(FailureReason::kStopped);
    if (status && status->exited) ended = ended.with_exit(status->code, std::nullopt);
    if (status && !status->exited) ended = ended.with_exit(std::nullopt, status->signal);
    m_on_close(ended);
    std::lock_guard lock(m_idle_mutex);
    m_idle_cv.notify_all();
  }

  // The server's last stderr lines (masked, escaped, bounded), oldest
  // first, once its stderr ended or after kStderrSettle: a child that
  // writes its last words and exits may close stdout before they are read.
  std::vector<std::string> stderr_tail() {
    std::unique_lock lock(m_tail_mutex);
    m_tail_cv.wait_for(lock, kStderrSettle, [&] { return m_stderr_done || m_closing; });
    return {m_tail.begin(), m_tail.end()};
  }

  void remember_stderr(std::string text) {
    std::lock_guard lock(m_tail_mutex);
    if (m_tail.size() == kTailLines) m_tail.pop_front();
    m_tail.push_back(std::move(text));
  }

  void deliver(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    auto message = parse_frame(line);
    if (!message) {
      TLOG_WARN(kLogTarget, "⚠️ [MCP] Skipped a line from {} that is not a message: {}",
                bounded_text(m_name, 200), m_mask.bounded(line, 200));
      return;
    }
    m_on_message(std::move(*message));
  }

  // Reads stderr to the end, one debug line per line written (cut at
  // kMaxStderrLine), so a chatty server never blocks on a full pipe.
  void drain_stderr() {
    std::string line;
    std::vector<char> buffer(kReadChunk);
    bool truncated = false;
    // Kept past the cut by the longest secret, so one that starts before
    // the cut is masked whole.
    const size_t kept = kMaxStderrLine + m_mask.longest();
    auto flush = [&] {
      if (!line.empty() || truncated) {
        std::string text = m_mask.bounded(line, kMaxStderrLine);
        if (truncated && !text.ends_with("…")) text += "…";
        TLOG_DEBUG(kLogTarget, "[{} stderr] {}", bounded_text(m_name, 200), text);
        if (line.find_first_not_of(" \t\r") != std::string::npos)
          remember_stderr(m_mask.bounded(line, kTailLineBytes));
      }
      line.clear();
      truncated = false;
    };
    while (true) {
      // Stderr may outlive the child (a grandchild can hold it), so the wait
      // is sliced to notice a close.
      pollfd fd{m_child->stderr_fd(), POLLIN, 0};
      int ready = ::poll(&fd, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (m_closing) break;
      if (ready <= 0 || fd.revents == 0) continue;
      ssize_t got = ::read(m_child->stderr_fd(), buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      std::string_view chunk(buffer.data(), static_cast<size_t>(got));
      while (!chunk.empty()) {
        size_t newline = chunk.find('\n');
        std::string_view piece = chunk.substr(0, newline);
        size_t room = kept > line.size() ? kept - line.size() : 0;
        if (piece.size() > room) truncated = true;
        line.append(piece.substr(0, room));
        if (newline == std::string_view::npos) break;
        chunk.remove_prefix(newline + 1);
        flush();
      }
    }
    flush();
    {
      std::lock_guard lock(m_tail_mutex);
      m_stderr_done = true;
    }
    m_tail_cv.notify_all();
  }

  std::unique_ptr<process::ChildProcess> m_child;
  std::string m_name;
  const SecretMask m_mask;
  MessageHandler m_on_message;
  CloseHandler m_on_close;
  std::atomic<bool> m_closing{false};
  std::atomic<bool> m_ended{false};
  std::atomic<int> m_waiting{0};
  std::atomic<bool> m_polling{false};     // the background reader holds m_read_mutex to poll
  std::atomic<bool> m_parked{false};      // the background reader waits for m_waiting to drop to 0
  std::atomic<Clock::rep> m_last_end{0};  // when the last request stopped waiting
  std::mutex m_read_mutex;                // one reader of stdout at a time; guards m_line
  std::string m_line;
  std::mutex m_idle_mutex;
  std::condition_variable m_idle_cv;
  std::mutex m_join_mutex;
  std::thread m_background_thread;
  std::thread m_stderr_thread;
  Pipe m_wake;              // written to wake the background reader out of poll
  std::mutex m_tail_mutex;  // guards the two fields below
  std::condition_variable m_tail_cv;
  std::deque<std::string> m_tail;  // the last stderr lines, masked and bounded
  bool m_stderr_done = false;
};

}  // namespace

Result<std::unique_ptr<Channel>> spawn_stdio_channel(const process::Command& command,
                                                     std::string server_name,
                                                     std::vector<std::string> secrets) {
  auto child = process::ChildProcess::spawn(command);
  if (!child) return fail(child.error());
  return std::unique_ptr<Channel>(
      new StdioChannel(std::move(*child), std::move(server_name), std::move(secrets)));
}

}  // namespace tandemix::mcp
