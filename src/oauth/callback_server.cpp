/*
 * Runs a one-shot loopback HTTP listener that waits for the OAuth redirect, checks its state
 * parameter and hands the authorization code to a shared CodeSlot. start_oauth_server binds the
 * first free port, creates a wake eventfd, fills a Shared block and starts a thread running
 * ServerLoop, while the returned CallbackServer holds the same block. ServerLoop polls the wake
 * fd, the listener and up to 32 clients, reads request heads and answers with the success page,
 * the error page or an empty 500. It ends on a code, a provider error, the deadline, a poll or
 * listener failure, or stop(), then marks Shared stopped.
 */
#include "oauth/callback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "logging/logger.hpp"
#include "oauth/callback_pages.hpp"
#include "oauth/url_text.hpp"
#include "support/crypto.hpp"
#include "support/log_text.hpp"
#include "support/os.hpp"

namespace tandemix::oauth {

// Shared by the handle and the loop thread; port, expected_state and deadline are set before the
// thread starts and only read afterwards, and stopped is the only field guarded by mutex.
struct CallbackServer::Shared {
  UniqueFd wake_fd;  // eventfd; stop() writes, the thread polls it
  uint16_t port = 0;
  std::string expected_state;
  std::chrono::milliseconds deadline{0};
  // Held in its own shared_ptr, so a caller of code_slot can keep it after the server is gone.
  std::shared_ptr<CodeSlot> slot = std::make_shared<CodeSlot>();

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  // Set once by the loop thread as its last step, after every socket is closed; never reset.
  bool stopped = false;

  // The flag is written under the lock, but notify_all runs after the lock is released, so woken
  // waiters do not block on the mutex just held.
  void mark_stopped() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    cv.notify_all();
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// A head larger than 16 KiB with no blank-line end gets the empty 500 and the connection is
// closed.
constexpr size_t kMaxHeadBytes = 16 * 1024;
// Counted from accept, not from the last byte, so a client connected for more than 10 s is dropped
// even while it is sending.
constexpr auto kClientIdleLimit = std::chrono::seconds(10);
// When a 33rd connection arrives, the oldest client is closed to make room for it.
constexpr size_t kMaxClients = 32;
// Each stalled send waits at most 2 s for the socket to become writable.
constexpr int kSendWaitMs = 2000;

// peer is "host:port", or empty when the address could not be printed; buffer gathers bytes until
// the head's blank line.
struct Client {
  UniqueFd fd;
  std::string peer;
  std::string buffer;
  Clock::time_point since;
};

// Loops because a non-blocking send may take only part of the data; MSG_NOSIGNAL keeps a closed
// peer from raising SIGPIPE.
void send_all(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      // A timeout or a poll error ends the send with the answer only partly written.
      if (::poll(&p, 1, kSendWaitMs) <= 0) return;
      continue;
    }
    return;  // the browser went away; a failed send is ignored
  }
}

// Closes after the answer. What the client still sends is read away first, so
// the close does not reset the connection before the answer is delivered.
void finish(Client& client, std::string_view response) {
  send_all(client.fd.get(), response);
  ::shutdown(client.fd.get(), SHUT_WR);
  // MSG_DONTWAIT drains only what is already queued, so this never waits on the browser.
  char scratch[1024];
  while (::recv(client.fd.get(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  // An empty fd marks the client for removal in serve_once and drop_idle_clients.
  client.fd.reset();
}

// Content-Length is the page's byte size, and Connection: close matches finish closing the socket
// after the answer.
std::string html_response(std::string_view page) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      page.size(), page);
}

// What a request the server does not answer gets.
constexpr std::string_view kEmpty500 =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Returns the first value for a key, so "?code=a&code=b" yields "a"; nullptr when the key is
// absent. The pointer lives only as long as params.
const std::string* first_param(const std::vector<std::pair<std::string, std::string>>& params,
                               std::string_view key) {
  for (const auto& [k, v] : params)
    if (k == key) return &v;
  return nullptr;
}

// kStop ends the whole loop; kKeepListening only finishes with the current client.
enum class Outcome { kKeepListening, kStop };

class ServerLoop {
 public:
  ServerLoop(std::shared_ptr<CallbackServer::Shared> shared, UniqueFd listen_fd)
      : m_shared(std::move(shared)), m_listen_fd(std::move(listen_fd)) {}

  // Runs on the server thread until serve_once returns false, then closes every client and the
  // listener before marking stopped, so a caller woken by wait_stopped finds the port already
  // released.
  void run() {
    m_start = Clock::now();
    TLOG_INFO(kLogTarget, "👂 [OAUTH] Listening for OAuth callback on 127.0.0.1:{}...",
              m_shared->port);
    while (serve_once()) {
    }
    m_clients.clear();
    m_listen_fd.reset();
    TLOG_INFO(kLogTarget, "🛑 [OAUTH] Callback server stopped");
    m_shared->mark_stopped();
  }

 private:
  bool past_deadline(Clock::time_point now) const { return now - m_start > m_shared->deadline; }

  void log_timeout() {
    TLOG_ERROR(kLogTarget, "❌ [OAUTH] Callback server timeout after 10 minutes");
    TLOG_ERROR(kLogTarget, "   User did not complete OAuth flow in time");
  }

  // One round of waiting; false when the server must end.
  bool serve_once() {
    auto now = Clock::now();
    if (past_deadline(now)) {
      log_timeout();
      return false;
    }
    // Wakes at the earlier of the overall deadline (plus 1 ms, so past_deadline's strict > holds
    // on waking) and each client's idle limit. With a 600 s deadline started 100 s ago and one
    // client accepted 4 s ago, until is 6 s away and the timeout is 6000 ms.
    auto until = m_start + m_shared->deadline + std::chrono::milliseconds(1);
    for (const auto& client : m_clients) until = std::min(until, client.since + kClientIdleLimit);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // Clamped to 0..60000 ms: a round with nothing due still wakes once a minute, and a time
    // already past polls without waiting.
    int timeout_ms = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));

    std::vector<pollfd> fds;
    // Fixed order: index 0 is the wake fd, 1 the listener, then client i at i + 2; the read loop
    // below relies on this.
    fds.push_back({m_shared->wake_fd.get(), POLLIN, 0});
    fds.push_back({m_listen_fd.get(), POLLIN, 0});
    for (const auto& client : m_clients) fds.push_back({client.fd.get(), POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    // On EINTR every revents stays 0, so the round simply ends and serve_once runs again.
    if (ready < 0 && errno != EINTR) {
      TLOG_ERROR(kLogTarget, "❌ [OAUTH] Callback server wait failed: {}", os_error_text(errno));
      return false;
    }
    // Checked before any client is read, so a stop wins over a request arriving in the same round.
    if (fds[0].revents != 0) return false;  // stop() was called
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;

    // m_clients is not resized while reading, so index i still matches fds[i + 2]; closed clients
    // are removed only after this loop.
    for (size_t i = 0; i < m_clients.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      if (read_from(m_clients[i]) == Outcome::kStop) return false;
    }
    m_clients.erase(
        std::remove_if(m_clients.begin(), m_clients.end(), [](const Client& c) { return !c.fd; }),
        m_clients.end());
    drop_idle_clients();
    // Accepted last, so new clients are not in this round's fds and are first polled in the next
    // round.
    if (fds[1].revents & POLLIN) accept_clients();
    return true;
  }

  void accept_clients() {
    while (true) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      // The socket is non-blocking, so the loop takes every pending connection and stops when
      // accept4 fails with EAGAIN or any other error.
      UniqueFd fd(::accept4(m_listen_fd.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;
      // Clients are appended in accept order, so erasing the front drops the oldest connection.
      if (m_clients.size() >= kMaxClients) m_clients.erase(m_clients.begin());
      char host[INET_ADDRSTRLEN] = {};
      std::string peer_text;
      if (::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host))
        peer_text = fmt::format("{}:{}", host, ntohs(peer.sin_port));
      m_clients.push_back(Client{std::move(fd), std::move(peer_text), {}, Clock::now()});
    }
  }

  void drop_idle_clients() {
    auto now = Clock::now();
    for (auto& client : m_clients) {
      if (now - client.since > kClientIdleLimit) client.fd.reset();
    }
    m_clients.erase(
        std::remove_if(m_clients.begin(), m_clients.end(), [](const Client& c) { return !c.fd; }),
        m_clients.end());
  }

  // Reads all that is available now and stops appending once the buffer passes 16 KiB; a peer
  // close or read error closes the client without an answer.
  Outcome read_from(Client& client) {
    char chunk[4096];
    while (true) {
      ssize_t n = ::recv(client.fd.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        client.buffer.append(chunk, static_cast<size_t>(n));
        if (client.buffer.size() > kMaxHeadBytes) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      client.fd.reset();  // closed by the peer or failed
      return Outcome::kKeepListening;
    }
    // The head ends at the first blank line and anything after it is ignored; until the end shows
    // up, the client waits for more bytes and the whole buffer is rescanned on each readable
    // round.
    auto end = client.buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (client.buffer.size() > kMaxHeadBytes) finish(client, kEmpty500);
      return Outcome::kKeepListening;
    }
    return handle(client, std::string_view(client.buffer).substr(0, end));
  }

  Outcome handle(Client& client, std::string_view head) {
    // Only the request line is used: "GET /callback?code=x HTTP/1.1" gives the target
    // "/callback?code=x" between the first and last space; a line with fewer than two spaces gets
    // the empty 500.
    std::string_view line = head.substr(0, head.find("\r\n"));
    auto first_space = line.find(' ');
    auto last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || last_space == first_space) {
      finish(client, kEmpty500);
      return Outcome::kKeepListening;
    }
    std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);

    // Checked per request as well, since a client may be read in the same round in which the
    // deadline passes.
    if (past_deadline(Clock::now())) {
      log_timeout();
      finish(client, kEmpty500);
      return Outcome::kStop;
    }
    TLOG_INFO(kLogTarget, "🔗 [OAUTH] Callback request received");
    TLOG_INFO(kLogTarget, "   📨 From: {}",
              client.peer.empty() ? "None" : "Some(" + client.peer + ")");
    // The target is logged only after redact_target and log_safe.
    TLOG_INFO(kLogTarget, "   🛣️ Path: {}", log_safe(redact_target(target)));

    // Only a target beginning with '/' is looked at; "*" or an absolute URL gets the empty 500 and
    // the server keeps listening.
    if (target.empty() || target.front() != '/') {
      finish(client, kEmpty500);
      return Outcome::kKeepListening;
    }
    std::string_view query = query_of(target);
    TLOG_DEBUG(kLogTarget, "🔍 [OAUTH] Query string: {}",
               log_safe(redact_target("?" + std::string(query)).substr(1)));
    auto params = parse_query(query);
    TLOG_DEBUG(kLogTarget, "📋 [OAUTH] Parsed {} query parameters", params.size());

    const std::string* code = first_param(params, "code");
    const std::string* error = first_param(params, "error");
    // A request with neither code nor error, such as a favicon fetch, gets the empty 500 and does
    // not end the flow.
    if (!code && !error) {
      finish(client, kEmpty500);
      return Outcome::kKeepListening;
    }
    // A missing or mismatched state gets the error page but keeps listening, so a callback with
    // the wrong state does not end the wait for the right one.
    if (!state_matches(first_param(params, "state"))) {
      TLOG_WARN(kLogTarget,
                "⚠️ [OAUTH] Callback refused: state parameter missing or not matching");
      finish(client, html_response(kErrorPage));
      TLOG_INFO(kLogTarget, "📤 [OAUTH] Error page sent to browser");
      return Outcome::kKeepListening;
    }

    // When both code and error are present, the code path is taken.
    if (code) {
      std::string decoded = percent_decode(*code);
      TLOG_INFO(kLogTarget, "✅ [OAUTH] Authorization code received successfully");
      TLOG_INFO(kLogTarget, "   📏 Code length: {} characters", decoded.size());
      // Stored before the page is sent, so the code is in the slot even if the send fails.
      m_shared->slot->set(std::move(decoded));
      finish(client, html_response(kSuccessPage));
      TLOG_INFO(kLogTarget, "📤 [OAUTH] Success page sent to browser");
      TLOG_INFO(kLogTarget, "🔚 [OAUTH] Callback server shutting down (success)");
      return Outcome::kStop;
    }

    const std::string* description = first_param(params, "error_description");
    // The provider's error text is logged only through log_safe, and the description is
    // percent-decoded first.
    std::string shown = description ? percent_decode(*description) : "No description provided";
    TLOG_ERROR(kLogTarget, "❌ [OAUTH] OAuth error received from provider");
    TLOG_ERROR(kLogTarget, "   Error: {}", log_safe(*error));
    TLOG_ERROR(kLogTarget, "   Description: {}", log_safe(shown));
    finish(client, html_response(kErrorPage));
    TLOG_INFO(kLogTarget, "📤 [OAUTH] Error page sent to browser");
    TLOG_INFO(kLogTarget, "🔚 [OAUTH] Callback server shutting down (error)");
    return Outcome::kStop;
  }

  bool state_matches(const std::string* raw) const {
    // An empty expected state never matches, so a server started without a state refuses every
    // callback; the decoded value is compared with constant_time_equal.
    if (!raw || m_shared->expected_state.empty()) return false;
    return constant_time_equal(percent_decode(*raw), m_shared->expected_state);
  }

  std::shared_ptr<CallbackServer::Shared> m_shared;
  UniqueFd m_listen_fd;
  Clock::time_point m_start;
  std::vector<Client> m_clients;
};

// A listening socket on 127.0.0.1:port, or the OS error number.
Result<UniqueFd, int> bind_loopback(uint16_t port) {
  // SOCK_NONBLOCK lets accept4 in the loop return EAGAIN instead of blocking, and SOCK_CLOEXEC
  // keeps the socket out of child processes.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return tl::unexpected(errno);
  // Lets a new attempt take the port while connections of a stopped server
  // linger in TIME_WAIT; Linux still refuses a second listener.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Backlog 16; a port already held by another listener fails here, and that errno is what
  // start_oauth_server logs and keeps as last_error.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0)
    return tl::unexpected(errno);
  return fd;
}

}  // namespace

CallbackServer::CallbackServer(std::shared_ptr<Shared> shared, std::thread thread)
    : m_shared(std::move(shared)), m_thread(std::move(thread)) {}

// Destruction stops and joins the thread, so dropping the last handle blocks until the loop has
// ended.
CallbackServer::~CallbackServer() { stop(); }

uint16_t CallbackServer::port() const { return m_shared->port; }
std::string CallbackServer::address() const { return fmt::format("127.0.0.1:{}", m_shared->port); }
const std::shared_ptr<CodeSlot>& CallbackServer::code_slot() const { return m_shared->slot; }

// Repeat calls return at once because a joined thread is no longer joinable; any write makes the
// eventfd readable, which serve_once sees as fds[0] ready, and if the loop has already ended the
// join returns immediately.
void CallbackServer::stop() {
  if (!m_thread.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(m_shared->wake_fd.get(), &one, sizeof one);
  m_thread.join();
}

bool CallbackServer::is_stopped() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->stopped;
}

bool CallbackServer::wait_stopped(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_shared->mutex);
  // True once stopped is set, false if the timeout passes first; the predicate also covers
  // spurious wakeups.
  return m_shared->cv.wait_for(lock, timeout, [&] { return m_shared->stopped; });
}

Result<std::shared_ptr<CallbackServer>> start_oauth_server(std::string expected_state,
                                                           const CallbackServerOptions& options) {
  TLOG_INFO(kLogTarget, "🌐 [OAUTH] Attempting to start callback server...");
  UniqueFd listen_fd;
  uint16_t bound_port = 0;
  std::optional<int> last_error;
  // Ports are tried in the given order and the first that binds wins; only the last failure's
  // errno is kept for the error text.
  for (uint16_t port : options.ports) {
    auto bound = bind_loopback(port);
    if (bound) {
      listen_fd = std::move(*bound);
      bound_port = port;
      TLOG_INFO(kLogTarget, "✅ [OAUTH] Callback server started successfully");
      TLOG_INFO(kLogTarget, "   📍 Bound to: 127.0.0.1:{}", port);
      TLOG_INFO(kLogTarget, "   🔓 Port: {}", port);
      break;
    }
    TLOG_DEBUG(kLogTarget, "⚠️ [OAUTH] Port {} unavailable: {}", port,
               os_error_text(bound.error()));
    last_error = bound.error();
  }
  if (!listen_fd) {
    TLOG_ERROR(kLogTarget, "❌ [OAUTH] Failed to bind to any port");
    TLOG_ERROR(kLogTarget, "   Tried ports: [{}]", fmt::join(options.ports, ", "));
    // With an empty port list last_error is unset and the reason ends in "None".
    return fail(fmt::format("Failed to start callback server on any port: {}",
                            last_error ? "Some(" + os_error_text(*last_error) + ")" : "None"));
  }

  auto shared = std::make_shared<CallbackServer::Shared>();
  // If this fails, listen_fd closes as it leaves scope, releasing the port just bound.
  shared->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->wake_fd) return fail("Failed to start callback server: " + os_error_text(errno));
  shared->port = bound_port;
  shared->expected_state = std::move(expected_state);
  shared->deadline = options.deadline;
  TLOG_INFO(kLogTarget, "⏱️ [OAUTH] Server will timeout after 10 minutes");

  // The thread owns the listening socket and one reference to shared, so the Shared block lives
  // until both the handle and the thread are done with it.
  std::thread thread([shared, listen = std::move(listen_fd)]() mutable {
    ServerLoop(shared, std::move(listen)).run();
  });
  // From here the handle owns the thread, and its destructor stops and joins it.
  return std::make_shared<CallbackServer>(std::move(shared), std::move(thread));
}

}  // namespace tandemix::oauth
