#include <algorithm>
#include <mutex>

#include "logging/logger.hpp"
#include "mcp/channels.hpp"
#include "mcp/frames.hpp"
#include "support/http.hpp"

namespace tandemix::mcp {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::mcp::client";
constexpr auto kConnectTimeout = kHttpConnectTimeout;
constexpr auto kDeleteTimeout = std::chrono::seconds(5);
// A server may end an answer's event stream early and expect the client to
// come back for the rest; a few tries bound a server that never answers.
constexpr int kMaxResumptions = 3;
constexpr auto kDefaultRetry = std::chrono::milliseconds(1000);
constexpr auto kMaxRetry = std::chrono::milliseconds(10000);
constexpr const char* kClosedEarly = "The server closed the stream before answering";
constexpr const char* kDroppedAnswer = "The server closed the connection before answering";
// The check that follows a dropped answer: the server is asked once whether
// it is still there, within this long.
constexpr auto kCheckTimeout = std::chrono::seconds(5);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> header_of(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

bool is_event_stream(const std::vector<std::pair<std::string, std::string>>& headers) {
  return http::media_type(header_of(headers, "Content-Type").value_or("")) == "text/event-stream";
}

// A message (or a batch holding one) that answers the request `id`.
bool holds_answer(const Json& message, const Json& id) {
  if (message.is_array())
    return std::any_of(message.begin(), message.end(),
                       [&](const Json& element) { return holds_answer(element, id); });
  return message.is_object() && !message.contains("method") && message.contains("id") &&
         message["id"] == id;
}

bool holds_rpc_message(const Json& message) {
  if (message.is_array())
    return std::any_of(message.begin(), message.end(),
                       [](const Json& element) { return holds_rpc_message(element); });
  return message.is_object() && (message.contains("jsonrpc") || message.contains("method") ||
                                 message.contains("result") || message.contains("error"));
}

class HttpChannel final : public Channel {
 public:
  HttpChannel(std::string url, std::vector<std::pair<std::string, std::string>> headers,
              std::string name, std::vector<std::string> secrets)
      : m_url(std::move(url)),
        m_headers(std::move(headers)),
        m_name(std::move(name)),
        m_mask(std::move(secrets)) {}

  ~HttpChannel() override { close(); }

  Result<void> start(MessageHandler on_message, CloseHandler on_close) override {
    m_on_message = std::move(on_message);
    m_on_close = std::move(on_close);
    return {};
  }

  void set_protocol_version(const std::string& version) override {
    std::lock_guard lock(m_mutex);
    m_protocol_version = version;
  }

  Result<void> send(const Json& message, Clock::time_point deadline,
                    const CancelToken& cancel) override {
    // A request's answer may come on the stream the POST opens; that stream
    // ending without it must not leave the request waiting forever.
    std::optional<Json> awaited;
    if (message.is_object() && message.contains("method") && message.contains("id"))
      awaited = message["id"];
    http::Request request = base_request("POST");
    request.add_header("Content-Type", "application/json");
    request.add_header("Accept", "application/json, text/event-stream");
    request.body = serialize_frame(message);
    if (!set_timeouts(request, deadline)) return fail("Request timed out", ErrorKind::kTimeout);

    // Taken from the head: a transfer ended on purpose below has no response.
    // Whether the answer is an event stream is known there too, before (or
    // without) any event of it.
    bool stream_head = false;
    request.head_sink = [this, &stream_head](long status, const auto& headers) {
      if (auto session = header_of(headers, "Mcp-Session-Id"); session && !session->empty()) {
        std::lock_guard lock(m_mutex);
        if (m_session_id.empty()) m_session_id = *session;
      }
      stream_head = status >= 200 && status < 300 && is_event_stream(headers);
    };
    std::string plain_body;
    StreamRead read(*this, awaited);
    request.body_sink = [&](const auto& headers, std::string_view chunk) {
      // Once the answer is in, the transfer ends: a server may keep the
      // stream open for later messages, and nobody waits for those.
      if (read.take(headers, chunk)) return !read.answered;
      if (read.stream || read.oversized) return false;
      if (plain_body.size() + chunk.size() > kMaxFrameBytes) {
        read.oversized = true;
        return false;
      }
      plain_body.append(chunk);
      return true;
    };

    auto response = http::send(request, cancel);
    if (read.oversized) return oversized_message();
    if (read.answered) return {};
    if (!response) {
      if (response.error().is(ErrorKind::kTimeout)) {
        // The request went out and no answer came: the server was reached.
        if (response.error().request_sent() && response.error().http_status() == 0)
          return fail(
              Error("Request timed out", ErrorKind::kTimeout).with_reason(FailureReason::kTimeout));
        return fail(response.error().retold("Request timed out"));
      }
      // The answer's event stream broke off before the answer (the server's
      // process died in the middle of it): as a stream that ended early, it
      // is resumed where it has an event id, else the answer was dropped.
      if (awaited && (read.stream || stream_head) && !response.error().is(ErrorKind::kCancelled)) {
        read.events.finish();
        if (read.answered) return {};
        return resume(*awaited, read.events.last_event_id(), read.events.retry(), deadline, cancel);
      }
      // The request went out and the connection closed (or was reset)
      // before any answer: the server took it, so only this call fails.
      if (response.error().unreachable() && response.error().request_sent())
        return dropped(kDroppedAnswer, response.error().message(), cancel);
      // Once connected, a request that could not reach the server at all
      // (refused, its host gone, the TLS handshake refused) ends the
      // session: nothing sent on it would be answered. One the server took
      // and answers late is a time-out above, and ends nothing.
      if (ends_session(response.error()) && handshake_done()) close_with(response.error());
      return fail(response.error());
    }
    if (response->status == 202 || response->status == 204) {
      if (!awaited) return {};
      // The answer of a request comes in the body of its POST; one without a
      // body will not come at all.
      TLOG_WARN(kLogTarget, "⚠️ [MCP] {} answered a request with HTTP {} and no message",
                bounded_text(m_name, 200), response->status);
      return fail(Error("The server answered HTTP " + std::to_string(response->status) +
                            " without a JSON-RPC message",
                        ErrorKind::kNetwork)
                      .with_http_status(static_cast<int>(response->status))
                      .with_reason(FailureReason::kNoMessage));
    }
    if (!response->ok()) {
      if (response->status == 404 && has_session()) {
        // The server ended the session: nothing sent on it is answered any
        // more.
        Error ended = Error("MCP session expired (HTTP 404)", ErrorKind::kNetwork)
                          .with_http_status(404)
                          .with_reason(FailureReason::kStopped);
        close_with(ended);
        return fail(ended);
      }
      Error refused(
          "HTTP " + std::to_string(response->status) +
              (response->reason.empty() ? "" : " " + m_mask.bounded(response->reason, 200)),
          ErrorKind::kNetwork);
      refused = refused.with_http_status(static_cast<int>(response->status));
      // A redirect or a 511 comes from a portal or a proxy, not the server.
      if (auto reason = http::status_reason(response->status))
        refused = refused.with_reason(*reason);
      return fail(refused);
    }
    if (read.stream) {
      read.events.finish();
      if (!awaited || read.answered) return {};
      return resume(*awaited, read.events.last_event_id(), read.events.retry(), deadline, cancel);
    }
    return take_plain_body(plain_body, response->header("Content-Type"), awaited);
  }

  void close() override {
    std::string session;
    {
      std::lock_guard lock(m_mutex);
      if (m_closed) return;
      m_closed = true;
      session.swap(m_session_id);
    }
    if (session.empty()) return;
    http::Request request = base_request("DELETE");
    request.set_header("Mcp-Session-Id", session);
    request.timeout = kDeleteTimeout;
    request.connect_timeout = kDeleteTimeout;
    auto response = http::send(request);
    if (!response)
      TLOG_DEBUG(kLogTarget, "Ending the HTTP session of {} failed: {}", bounded_text(m_name, 200),
                 response.error().message());
  }

 private:
  http::Request base_request(std::string method) {
    http::Request request;
    request.method = std::move(method);
    request.url = m_url;
    for (const auto& [name, value] : m_headers) request.add_header(name, value);
    std::lock_guard lock(m_mutex);
    if (!m_session_id.empty()) request.set_header("Mcp-Session-Id", m_session_id);
    if (!m_protocol_version.empty()) request.set_header("MCP-Protocol-Version", m_protocol_version);
    return request;
  }

  // One response body read as an event stream, noting whether the awaited
  // answer came by.
  struct StreamRead {
    // `awaited` must outlive the read.
    StreamRead(HttpChannel& channel, const std::optional<Json>& awaited)
        : events(
              [&channel, &awaited, this](std::string_view data) {
                if (channel.deliver(data, awaited)) answered = true;
              },
              kMaxFrameBytes) {}
    // True when the chunk was taken as part of an event stream.
    bool take(const std::vector<std::pair<std::string, std::string>>& headers,
              std::string_view chunk) {
      stream = is_event_stream(headers);
      if (!stream) return false;
      if (!events.feed(chunk)) {
        oversized = true;
        return false;
      }
      return true;
    }
    bool stream = false;
    bool oversized = false;
    bool answered = false;
    EventStreamReader events;
  };

  static bool set_timeouts(http::Request& request, Clock::time_point deadline) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return false;
    request.timeout = remaining;
    request.connect_timeout = std::min<std::chrono::milliseconds>(remaining, kConnectTimeout);
    request.max_body_bytes = 0;  // streams are bounded per event
    return true;
  }

  Result<void> oversized_message() {
    std::string reason =
        "MCP server '" + bounded_text(m_name, 200) + "' sent a message larger than 16 MiB";
    TLOG_ERROR(kLogTarget, "❌ [MCP] {}; disconnecting", reason);
    close_with(Error(reason, ErrorKind::kNetwork));
    return fail(reason, ErrorKind::kNetwork);
  }

  // The answer's stream ended early: come back with GET and Last-Event-ID
  // after the server's retry delay, a bounded number of times. A stream
  // without ids cannot be resumed, so the request fails at once.
  Result<void> resume(const Json& awaited, std::string last_id,
                      std::optional<std::chrono::milliseconds> retry, Clock::time_point deadline,
                      const CancelToken& cancel) {
    // Held here: each read below keeps a reference to it.
    const std::optional<Json> expected = awaited;
    for (int attempt = 0; attempt < kMaxResumptions; ++attempt) {
      if (last_id.empty()) break;
      auto wait = std::min(retry.value_or(kDefaultRetry), kMaxRetry);
      if (Clock::now() + wait >= deadline) return fail("Request timed out", ErrorKind::kTimeout);
      if (cancel.wait_for(wait)) return fail("Request cancelled", ErrorKind::kCancelled);
      TLOG_INFO(kLogTarget, "🔄 [MCP] Resuming the stream of {} after event {}",
                bounded_text(m_name, 200), m_mask.bounded(last_id, 200));
      http::Request request = base_request("GET");
      request.add_header("Accept", "text/event-stream");
      request.set_header("Last-Event-ID", last_id);
      if (!set_timeouts(request, deadline)) return fail("Request timed out", ErrorKind::kTimeout);
      StreamRead read(*this, expected);
      request.body_sink = [&](const auto& headers, std::string_view chunk) {
        return read.take(headers, chunk) && !read.answered;
      };
      auto response = http::send(request, cancel);
      if (read.oversized) return oversized_message();
      if (read.answered) return {};
      if (!response) {
        if (response.error().is(ErrorKind::kTimeout) || response.error().is(ErrorKind::kCancelled))
          return fail(response.error());
        TLOG_DEBUG(kLogTarget, "Resuming the stream of {} failed: {}", bounded_text(m_name, 200),
                   response.error().message());
        break;
      }
      if (!response->ok() || !read.stream) {
        TLOG_DEBUG(kLogTarget, "{} refused to resume its stream (HTTP {})",
                   bounded_text(m_name, 200), response->status);
        break;
      }
      read.events.finish();
      if (read.answered) return {};
      if (!read.events.last_event_id().empty()) last_id = read.events.last_event_id();
      if (read.events.retry()) retry = read.events.retry();
    }
    return dropped(kClosedEarly, "", cancel);
  }

  // Whether a failed request says the server cannot be reached at all:
  // refused before anything went out, its host unknown, TLS refused. A
  // connection that could not be made in time ends nothing (a network that
  // is slow for a moment), as a request that went out does not.
  static bool ends_session(const Error& error) {
    return error.unreachable() && !error.request_sent() && !error.is(ErrorKind::kTimeout);
  }

  // The server took a request and dropped its answer (closed the
  // connection, reset it, or refused to resume the answer's stream): the
  // call fails with its own sentence, and, once connected, the server is
  // checked at once (check_after_drop).
  Result<void> dropped(const char* text, const std::string& cause, const CancelToken& cancel) {
    Error error = Error(cause.empty() ? std::string(text) : std::string(text) + " (" + cause + ")",
                        ErrorKind::kNetwork)
                      .with_request_sent()
                      .with_reason(FailureReason::kDropped);
    if (handshake_done()) check_after_drop(cancel);
    return fail(error);
  }

  // Asks the server whether it is still there: a ping on the session. Only a
  // ping that cannot reach it at all ends the session (with that failure,
  // which reads "Could not reach"); any answer, even an error status or a
  // ping dropped in turn, says it is there, and it stays connected. A 404 on
  // the session id says the server ended the session. The one log line of
  // the dropped answer is written here, once the outcome is known (an end is
  // the registry's line). A check the caller cancels decides nothing.
  void check_after_drop(const CancelToken& cancel) {
    const std::string name = bounded_text(m_name, 200);
    Json ping = Json::object();
    ping["id"] = "check-after-drop";
    ping["jsonrpc"] = "2.0";
    ping["method"] = "ping";
    http::Request request = base_request("POST");
    request.add_header("Content-Type", "application/json");
    request.add_header("Accept", "application/json, text/event-stream");
    request.body = serialize_frame(ping);
    request.timeout = kCheckTimeout;
    request.connect_timeout = kCheckTimeout;
    request.max_body_bytes = 0;
    // The status says enough: it is taken from the head, and the body is
    // not read (a transfer ended there has no response).
    long status = 0;
    request.head_sink = [&status](long answered, const auto&) { status = answered; };
    request.body_sink = [](const auto&, std::string_view) { return false; };
    auto response = http::send(request, cancel);
    if (!response && response.error().is(ErrorKind::kCancelled)) return;
    if (!response && ends_session(response.error())) {
      TLOG_DEBUG(kLogTarget, "{} dropped an answer and cannot be reached: {}", name,
                 response.error().message());
      close_with(response.error());
      return;
    }
    if (status == 404 && has_session()) {
      TLOG_DEBUG(kLogTarget, "{} dropped an answer and no longer knows its session", name);
      close_with(Error("MCP session expired (HTTP 404)", ErrorKind::kNetwork)
                     .with_http_status(404)
                     .with_reason(FailureReason::kStopped));
      return;
    }
    if (status != 0 || (!response && response.error().request_sent())) {
      TLOG_WARN(kLogTarget,
                "⚠️ [MCP] {} closed the connection before answering; it still answers", name);
      return;
    }
    // No answer in time, and no refusal either: nothing says it is gone.
    TLOG_WARN(kLogTarget,
              "⚠️ [MCP] {} closed the connection before answering; the check that followed "
              "failed too: {}",
              name, response.error().message());
  }

  // The revision is agreed once the server answered the handshake.
  bool handshake_done() {
    std::lock_guard lock(m_mutex);
    return !m_protocol_version.empty();
  }

  bool has_session() {
    std::lock_guard lock(m_mutex);
    return !m_session_id.empty();
  }

  // Hands one message on; true when it is (or, as a batch, holds) the answer
  // to `awaited`.
  bool deliver(std::string_view text, const std::optional<Json>& awaited) {
    auto message = parse_frame(text);
    if (!message) {
      TLOG_WARN(kLogTarget, "⚠️ [MCP] Skipped a message from {} that is not JSON: {}",
                bounded_text(m_name, 200), m_mask.bounded(text, 200));
      return false;
    }
    bool answer = awaited && holds_answer(*message, *awaited);
    m_on_message(std::move(*message));
    return answer;
  }

  // A plain (not event-stream) 200 body. A request's must carry its answer:
  // a login page, an empty body or some other JSON would otherwise leave
  // the caller waiting for the limit, with no word of what came back.
  Result<void> take_plain_body(const std::string& body, const std::optional<std::string>& type,
                               const std::optional<Json>& awaited) {
    const bool blank = body.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!awaited) {
      if (!blank) deliver(body, std::nullopt);
      return {};
    }
    if (blank) {
      const Result<void> empty = not_an_answer("an empty body");
      return fail(empty.error().with_http_status(200).with_reason(FailureReason::kNoMessage));
    }
    auto message = parse_frame(body);
    if (!message) {
      const std::string media = http::media_type(type.value_or(""));
      if (media.ends_with("json")) return not_an_answer("invalid JSON");
      // Neither JSON nor a stream where a JSON-RPC answer was due: a page
      // of whatever stands between (a captive portal's sign-in page). The
      // server's values are masked as it wrote them: lowercased, a value
      // with capitals would no longer be found.
      const Result<void> page =
          not_an_answer(media.empty() ? "text without a content type"
                                      : http::media_type(m_mask.bounded(type.value_or(""), 200)));
      return fail(page.error().with_reason(FailureReason::kNotVendor));
    }
    const bool rpc = holds_rpc_message(*message);
    const bool answer = holds_answer(*message, *awaited);
    m_on_message(std::move(*message));
    if (answer) return {};
    if (rpc)
      return fail("The server answered with a JSON-RPC message that does not answer the request",
                  ErrorKind::kNetwork);
    return not_an_answer("JSON");
  }

  Result<void> not_an_answer(const std::string& what) {
    TLOG_WARN(kLogTarget, "⚠️ [MCP] {} answered a request with {}", bounded_text(m_name, 200),
              what);
    return fail("The server answered with " + what + ", not a JSON-RPC message",
                ErrorKind::kNetwork);
  }

  void close_with(const Error& reason) {
    if (m_on_close) m_on_close(reason);
  }

  const std::string m_url;
  const std::vector<std::pair<std::string, std::string>> m_headers;
  const std::string m_name;
  const SecretMask m_mask;
  MessageHandler m_on_message;
  CloseHandler m_on_close;
  std::mutex m_mutex;  // guards the three fields below
  std::string m_session_id;
  std::string m_protocol_version;
  bool m_closed = false;
};

}  // namespace

std::unique_ptr<Channel> make_http_channel(std::string url,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::string server_name,
                                           std::vector<std::string> secrets) {
  return std::make_unique<HttpChannel>(std::move(url), std::move(headers), std::move(server_name),
                                       std::move(secrets));
}

}  // namespace tandemix::mcp
