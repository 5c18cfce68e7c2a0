#include "mcp/session.hpp"

#include "logging/logger.hpp"
#include "mcp/frames.hpp"

namespace tandemix::mcp {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::mcp::client";
constexpr auto kAnswerDeadline = std::chrono::seconds(10);
constexpr auto kCancelNoticeDeadline = std::chrono::seconds(2);
// How long a refused message waits for the transport to report its end.
constexpr auto kEndNoticeWait = std::chrono::seconds(1);

// Messages are built with their keys in ascending order, the order every
// free JSON value of ours is written in.
Json request_message(int64_t id, const std::string& method, Json params) {
  Json message = Json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

Json notification_message(const std::string& method, Json params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

// The text of a JSON-RPC error answer: "MCP error {code}: {message}", the
// server's own values masked. Some servers write that prefix into the
// message themselves; it is not repeated.
Error error_of(const Json& error, const SecretMask& mask) {
  int64_t code = 0;
  std::string message = "unknown error";
  if (error.is_object()) {
    if (auto it = error.find("code"); it != error.end() && it->is_number_integer())
      code = it->get<int64_t>();
    if (auto it = error.find("message"); it != error.end() && it->is_string())
      message = mask.bounded(it->get<std::string>(), 2000);
  }
  const std::string prefix = "MCP error " + std::to_string(code) + ": ";
  if (message.starts_with(prefix)) return Error(std::move(message), ErrorKind::kOther);
  return Error(prefix + message, ErrorKind::kOther);
}

}  // namespace

bool is_supported_protocol_version(std::string_view version) {
  return version == "2024-11-05" || version == "2025-03-26" || version == "2025-06-18" ||
         version == "2025-11-25";
}

Session::Session(std::unique_ptr<Channel> channel, std::string server_name, SecretMask mask)
    : m_channel(std::move(channel)),
      m_server_name(std::move(server_name)),
      m_mask(std::move(mask)) {}

Session::~Session() { close(); }

Result<void> Session::start() {
  {
    std::lock_guard lock(m_mutex);
    m_open = true;
  }
  // The channel is closed (and its threads joined) before this session is
  // destroyed, so the handlers never outlive `this`.
  auto started = m_channel->start([this](Json message) { on_message(std::move(message)); },
                                  [this](Error reason) { on_closed(std::move(reason), true); });
  if (!started) {
    std::lock_guard lock(m_mutex);
    m_open = false;
    m_close_error = started.error();
  }
  return started;
}

Result<InitializeResult> Session::initialize(std::chrono::milliseconds timeout,
                                             const CancelToken& cancel) {
  Json client_info = Json::object();
  client_info["name"] = "quillmar-tandemix";
  client_info["title"] = "Quillmar Tandemix";
  client_info["version"] = "0.3.6";
  Json params = Json::object();
  params["capabilities"] = Json::object();
  params["clientInfo"] = std::move(client_info);
  params["protocolVersion"] = kOfferedProtocolVersion;
  auto answer = request("initialize", std::move(params), timeout, cancel);
  if (!answer) return fail(answer.error());
  InitializeResult result;
  if (!answer->is_object()) return fail("Invalid initialize result from the server");
  auto version = answer->find("protocolVersion");
  if (version == answer->end() || !version->is_string())
    return fail("Invalid initialize result from the server: no protocol version");
  result.protocol_version = version->get<std::string>();
  if (!is_supported_protocol_version(result.protocol_version))
    return fail("Unsupported protocol version: " + m_mask.bounded(result.protocol_version, 100));
  if (auto info = answer->find("serverInfo"); info != answer->end() && info->is_object())
    result.server_info = *info;
  if (auto caps = answer->find("capabilities"); caps != answer->end() && caps->is_object())
    result.capabilities = *caps;
  m_channel->set_protocol_version(result.protocol_version);
  TRY(notify("notifications/initialized", Json()));
  return result;
}

Result<Json> Session::request(const std::string& method, Json params,
                              std::chrono::milliseconds timeout, const CancelToken& cancel) {
  const int64_t id = ++m_next_id;
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(m_mutex);
    if (!m_open)
      return fail(m_close_error.message().empty() ? Error("Transport closed", ErrorKind::kNetwork)
                                                  : m_close_error);
    m_pending.emplace(id, pending);
  }
  auto forget = [&] {
    std::lock_guard lock(m_mutex);
    m_pending.erase(id);
  };

  Json message = request_message(id, method, std::move(params));

  const auto deadline = Clock::now() + timeout;
  // Wakes the wait below at once on a cancel.
  CancelRegistration wake(cancel, [this] {
    std::lock_guard lock(m_mutex);
    m_cv.notify_all();
  });

  // While requests wait, the channel's background reader steps aside.
  m_channel->begin_wait();
  struct EndWait {
    Channel* channel;
    ~EndWait() {
      if (channel) channel->end_wait();
    }
    void release() { channel = nullptr; }
  } waiting{m_channel.get()};

  auto sent = m_channel->send(message, deadline, cancel);
  bool abandoned = false;
  Error abandon_error;
  if (!sent) {
    forget();
    // Over HTTP the request may have reached the server before the wait
    // ended; tell it to stop.
    if (sent.error().is(ErrorKind::kTimeout) || sent.error().is(ErrorKind::kCancelled)) {
      abandoned = true;
      // A time-out keeps what the exchange said of it (no answer at all, or
      // one that stopped coming), so the failure is worded as a time-out.
      abandon_error =
          sent.error().is(ErrorKind::kTimeout)
              ? sent.error().retold("Request timed out").with_reason(FailureReason::kTimeout)
              : Error("Request cancelled", ErrorKind::kCancelled);
    } else {
      // A child that exited refuses its input before its output is seen to
      // end: how it ended says more than the refusal.
      if (m_channel->ends_by_itself()) {
        auto ended = await_end(deadline);
        if (ended) return fail(std::move(*ended));
      }
      return fail(sent.error());
    }
  }

  if (!abandoned) {
    // The waiting thread reads the answer itself when nobody else is reading
    // (see Channel::try_read), so the answer costs no extra thread hop.
    const auto follower_wait = m_channel->follower_wait();
    std::unique_lock lock(m_mutex);
    while (!pending->done && !cancel.is_cancelled() && Clock::now() < deadline) {
      auto slice =
          std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(50));
      lock.unlock();
      bool read = m_channel->try_read(std::chrono::duration_cast<std::chrono::milliseconds>(slice));
      lock.lock();
      if (!read && !pending->done)
        m_cv.wait_for(lock, std::min<Clock::duration>(slice, follower_wait),
                      [&] { return pending->done || cancel.is_cancelled(); });
    }
    m_channel->end_wait();
    waiting.release();
    if (pending->done) {
      m_pending.erase(id);
      return std::move(pending->result);
    }
    m_pending.erase(id);
    abandoned = true;
    abandon_error =
        cancel.is_cancelled()
            ? Error("Request cancelled", ErrorKind::kCancelled)
            : Error("Request timed out", ErrorKind::kTimeout).with_reason(FailureReason::kTimeout);
  }

  // The server may still be working on it: say that nobody waits any more.
  if (method != "initialize") {
    Json notice_params = Json::object();
    notice_params["reason"] =
        abandon_error.is(ErrorKind::kTimeout) ? "Request timed out" : "Request cancelled";
    notice_params["requestId"] = id;
    Json notice = notification_message("notifications/cancelled", std::move(notice_params));
    if (is_open()) {
      auto told =
          m_channel->send(notice, Clock::now() + kCancelNoticeDeadline, CancelToken::none());
      if (!told)
        TLOG_DEBUG(kLogTarget, "Could not tell {} that request {} was cancelled: {}",
                   bounded_text(m_server_name, 200), id, told.error().message());
    }
  }
  return fail(std::move(abandon_error));
}

std::optional<Error> Session::await_end(Clock::time_point deadline) {
  const auto until = std::min(deadline, Clock::now() + kEndNoticeWait);
  while (true) {
    {
      std::lock_guard lock(m_mutex);
      if (!m_open) return m_close_error;
    }
    const auto now = Clock::now();
    if (now >= until) return std::nullopt;
    const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
    if (!m_channel->try_read(slice)) {
      std::unique_lock lock(m_mutex);
      m_cv.wait_for(lock, slice, [&] { return !m_open; });
    }
  }
}

Result<void> Session::notify(const std::string& method, Json params) {
  if (!is_open()) return fail(close_error());
  Json message = notification_message(method, std::move(params));
  return m_channel->send(message, Clock::now() + kAnswerDeadline, CancelToken::none());
}

void Session::close() {
  {
    std::lock_guard lock(m_mutex);
    if (!m_open && m_channel_closed) return;
    m_channel_closed = true;
  }
  m_channel->close();
  // What a request still waiting reads: the facts of it, so the page words
  // it ("… 's session ended.") instead of showing a transport's text.
  on_closed(Error("MCP server '" + bounded_text(m_server_name, 200) + "' was disconnected",
                  ErrorKind::kNetwork)
                .with_reason(FailureReason::kStopped),
            false);
}

void Session::on_end(EndHandler handler) {
  std::lock_guard lock(m_mutex);
  m_on_end = std::move(handler);
}

bool Session::is_open() const {
  std::lock_guard lock(m_mutex);
  return m_open;
}

std::string Session::close_reason() const {
  std::lock_guard lock(m_mutex);
  return m_close_error.message();
}

Error Session::close_error() const {
  std::lock_guard lock(m_mutex);
  return m_close_error;
}

void Session::on_message(Json message) {
  if (message.is_array()) {
    for (auto& element : message) on_message(std::move(element));
    return;
  }
  if (!message.is_object()) {
    TLOG_WARN(kLogTarget, "⚠️ [MCP] Ignored a message that is not an object from {}",
              bounded_text(m_server_name, 200));
    return;
  }
  auto method = message.find("method");
  auto id = message.find("id");
  if (method != message.end() && method->is_string()) {
    if (id != message.end() && !id->is_null()) {
      answer_server_request(message);
    } else {
      TLOG_DEBUG(kLogTarget, "Notification from {}: {}", bounded_text(m_server_name, 200),
                 m_mask.bounded(method->get<std::string>(), 200));
    }
    return;
  }
  if (id == message.end() || !id->is_number_integer()) {
    TLOG_WARN(kLogTarget, "⚠️ [MCP] Ignored a message without a known request id from {}",
              bounded_text(m_server_name, 200));
    return;
  }
  if (auto error = message.find("error"); error != message.end()) {
    complete(id->get<int64_t>(), fail(error_of(*error, m_mask)));
    return;
  }
  auto result = message.find("result");
  if (result == message.end()) {
    complete(id->get<int64_t>(), fail("Invalid response from the server: no result"));
    return;
  }
  complete(id->get<int64_t>(), std::move(*result));
}

void Session::answer_server_request(const Json& message) {
  const std::string method = message["method"].get<std::string>();
  Json answer = Json::object();
  if (method == "ping") {
    answer["id"] = message["id"];
    answer["jsonrpc"] = "2.0";
    answer["result"] = Json::object();
  } else {
    Json error = Json::object();
    error["code"] = -32601;
    error["message"] = "Method not found";
    answer["error"] = std::move(error);
    answer["id"] = message["id"];
    answer["jsonrpc"] = "2.0";
  }
  auto sent = m_channel->send(answer, Clock::now() + kAnswerDeadline, CancelToken::none());
  if (!sent)
    TLOG_DEBUG(kLogTarget, "Could not answer {} from {}: {}", m_mask.bounded(method, 200),
               bounded_text(m_server_name, 200), sent.error().message());
}

void Session::complete(int64_t id, Result<Json> result) {
  std::lock_guard lock(m_mutex);
  auto it = m_pending.find(id);
  if (it == m_pending.end()) return;  // abandoned (timed out or cancelled)
  it->second->result = std::move(result);
  it->second->done = true;
  m_pending.erase(it);
  m_cv.notify_all();
}

void Session::on_closed(Error reason, bool by_itself) {
  EndHandler ended;
  Error told;
  {
    std::lock_guard lock(m_mutex);
    if (m_open) {
      m_open = false;
      m_close_error = std::move(reason);
      // Told once, and only of an end nobody asked for.
      if (by_itself && !m_channel_closed) {
        ended = std::move(m_on_end);
        told = m_close_error;
      }
      m_on_end = nullptr;
    }
    for (auto& [id, pending] : m_pending) {
      pending->result = fail(m_close_error);
      pending->done = true;
    }
    m_pending.clear();
    m_cv.notify_all();
  }
  if (ended) ended(told);
}

}  // namespace tandemix::mcp
