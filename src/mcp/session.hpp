#pragma once
// The JSON-RPC 2.0 side of one tool-server session, independent of how the
// bytes travel. A Channel moves whole messages (newline-delimited JSON over a
// child's stdio, or POSTs with JSON or event-stream answers over HTTP); a
// Session numbers requests, matches responses, answers the server's own
// requests and runs the initialize handshake.
//
// Every text it builds from a server's messages (an error answer's message,
// a revision it refuses, a notification's name) has the server's own values
// masked (SecretMask): a server may quote a token it was started with.
//
// Threading: a Session is shared by every caller of one server; request()
// may run on many threads at once, each waiting for its own response. The
// channel delivers incoming messages from its reader thread (stdio) or from
// inside send() (HTTP). Once the channel closes, every pending request fails
// at once with the closing reason.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/frames.hpp"
#include "support/cancel.hpp"
#include "support/json_parse.hpp"
#include "support/result.hpp"

namespace tandemix::mcp {

using Clock = std::chrono::steady_clock;

// The largest message accepted from a server (one stdio line, one HTTP body
// or one event-stream event).
inline constexpr size_t kMaxFrameBytes = 16u * 1024u * 1024u;

// The revision offered in the handshake, and the ones accepted in answer.
inline constexpr const char* kOfferedProtocolVersion = "2025-03-26";
bool is_supported_protocol_version(std::string_view version);

class Channel {
 public:
  using MessageHandler = std::function<void(Json message)>;
  // The transport ended by itself (the child exited or closed its output,
  // the server ended the session): the error says how, with the facts of
  // it (FailureReason::kStopped, the exit status).
  using CloseHandler = std::function<void(Error reason)>;

  virtual ~Channel() = default;
  // Begins delivering incoming messages. Called once, before any send.
  virtual Result<void> start(MessageHandler on_message, CloseHandler on_close) = 0;
  // Sends one message; waits at most until the deadline.
  virtual Result<void> send(const Json& message, Clock::time_point deadline,
                            const CancelToken& cancel) = 0;
  // Ends the transport (stdio: the child's process group; HTTP: DELETE of
  // the session). Idempotent; on_close is not called for it.
  virtual void close() = 0;
  // The revision agreed in the handshake (HTTP sends it on later requests).
  virtual void set_protocol_version(const std::string&) {}

  // Reading by the waiting threads: a thread that waits for an answer calls
  // try_read, which reads and delivers whatever arrives within `max_wait` if
  // no other thread is reading at the moment (false otherwise). Between
  // begin_wait and end_wait the channel's own background reader (which keeps
  // reading while nobody waits) stays out of the way. Channels that deliver
  // answers inside send() keep the defaults.
  virtual void begin_wait() {}
  virtual void end_wait() {}
  virtual bool try_read(std::chrono::milliseconds /*max_wait*/) { return false; }
  // Whether the transport can end by itself while nobody sends (a child
  // that exits): a message it refused is then followed by that end.
  virtual bool ends_by_itself() const { return false; }
  // How long a waiting thread that is not reading sleeps between checks.
  virtual std::chrono::milliseconds follower_wait() const { return std::chrono::milliseconds(50); }
};

struct InitializeResult {
  std::string protocol_version;
  Json server_info = Json::object();
  Json capabilities = Json::object();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<Channel> channel, std::string server_name, SecretMask mask = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the channel. Must be called once before anything else.
  Result<void> start();

  // initialize, await its result, check the revision, then
  // notifications/initialized.
  Result<InitializeResult> initialize(std::chrono::milliseconds timeout,
                                      const CancelToken& cancel = CancelToken::none());

  // One request. A server error answer fails with its message; a timeout
  // fails with kind kTimeout, a cancel with kCancelled, and both send
  // notifications/cancelled for the request.
  Result<Json> request(const std::string& method, Json params, std::chrono::milliseconds timeout,
                       const CancelToken& cancel = CancelToken::none());
  Result<void> notify(const std::string& method, Json params);

  // Called once, with no lock held, when the transport ends by itself
  // (never for close()); on the thread that noticed the end (the channel's
  // reader, or a request's). Set before start().
  using EndHandler = std::function<void(const Error& reason)>;
  void on_end(EndHandler handler);

  void close();
  bool is_open() const;
  // Why the session ended (empty while open).
  std::string close_reason() const;
  // The same with the facts of it (an empty message while open).
  Error close_error() const;
  const std::string& server_name() const { return m_server_name; }

 private:
  struct Pending {
    bool done = false;
    Result<Json> result = Json();
  };

  // The error the transport ended with, once it reports its end (reading
  // meanwhile as a waiting request does); nothing if it has not by
  // `deadline` (at most a second).
  std::optional<Error> await_end(Clock::time_point deadline);
  void on_message(Json message);
  void on_closed(Error reason, bool by_itself);
  void answer_server_request(const Json& message);
  void complete(int64_t id, Result<Json> result);

  std::unique_ptr<Channel> m_channel;
  std::string m_server_name;
  const SecretMask m_mask;
  std::atomic<int64_t> m_next_id{0};
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<int64_t, std::shared_ptr<Pending>> m_pending;
  bool m_open = false;
  bool m_channel_closed = false;
  Error m_close_error;
  EndHandler m_on_end;
};

}  // namespace tandemix::mcp
