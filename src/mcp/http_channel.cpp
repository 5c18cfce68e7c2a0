#include <algorithm>
#include <mutex>

#include "logging/logger.hpp"
#include "mcp/channels.hpp"
#include "mcp/frames.hpp"
#include "support/http.hpp"

namespace tandemix::mcp {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::mcp::client";
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kDeleteTimeout = std::chrono::seconds(5);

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
  auto type = header_of(headers, "Content-Type");
  if (!type) return false;
  std::string lower = *type;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.starts_with("text/event-stream");
}

class HttpChannel final : public Channel {
 public:
  HttpChannel(std::string url, std::vector<std::pair<std::string, std::string>> headers,
              std::string name)
      : m_url(std::move(url)), m_headers(std::move(headers)), m_name(std::move(name)) {}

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
    http::Request request = base_request("POST");
    request.add_header("Content-Type", "application/json");
    request.add_header("Accept", "application/json, text/event-stream");
    request.body = serialize_frame(message);
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return fail("Request timed out", ErrorKind::kTimeout);
    request.timeout = remaining;
    request.connect_timeout = std::min<std::chrono::milliseconds>(remaining, kConnectTimeout);
    request.max_body_bytes = 0;  // streams are bounded per event below

    std::string plain_body;
    bool stream = false;
    bool oversized = false;
    EventStreamReader events([this](std::string_view data) { deliver(data); }, kMaxFrameBytes);
    request.body_sink = [&](const auto& headers, std::string_view chunk) {
      stream = is_event_stream(headers);
      if (stream) {
        if (!events.feed(chunk)) {
          oversized = true;
          return false;
        }
        return true;
      }
      if (plain_body.size() + chunk.size() > kMaxFrameBytes) {
        oversized = true;
        return false;
      }
      plain_body.append(chunk);
      return true;
    };

    auto response = http::send(request, cancel);
    if (oversized) {
      std::string reason =
          "MCP server '" + bounded_text(m_name, 200) + "' sent a message larger than 16 MiB";
      TLOG_ERROR(kLogTarget, "❌ [MCP] {}; disconnecting", reason);
      close_with(reason);
      return fail(reason, ErrorKind::kNetwork);
    }
    if (!response) {
      if (response.error().is(ErrorKind::kTimeout))
        return fail("Request timed out", ErrorKind::kTimeout);
      return fail(response.error());
    }
    if (auto session = response->header("Mcp-Session-Id"); session && !session->empty()) {
      std::lock_guard lock(m_mutex);
      if (m_session_id.empty()) m_session_id = *session;
    }
    if (response->status == 202 || response->status == 204) return {};
    if (!response->ok()) {
      if (response->status == 404 && has_session()) {
        std::string reason = "MCP session expired (HTTP 404)";
        close_with(reason);
        return fail(reason, ErrorKind::kNetwork);
      }
      return fail("HTTP " + std::to_string(response->status) +
                      (response->reason.empty() ? "" : " " + response->reason),
                  ErrorKind::kNetwork);
    }
    if (stream) {
      events.finish();
      return {};
    }
    if (plain_body.find_first_not_of(" \t\r\n") == std::string::npos) return {};
    deliver(plain_body);
    return {};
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

  bool has_session() {
    std::lock_guard lock(m_mutex);
    return !m_session_id.empty();
  }

  void deliver(std::string_view text) {
    auto message = parse_frame(text);
    if (!message) {
      TLOG_WARN(kLogTarget, "⚠️ [MCP] Skipped a message from {} that is not JSON: {}",
                bounded_text(m_name, 200), bounded_text(text, 200));
      return;
    }
    m_on_message(std::move(*message));
  }

  void close_with(const std::string& reason) {
    if (m_on_close) m_on_close(reason);
  }

  const std::string m_url;
  const std::vector<std::pair<std::string, std::string>> m_headers;
  const std::string m_name;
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
                                           std::string server_name) {
  return std::make_unique<HttpChannel>(std::move(url), std::move(headers), std::move(server_name));
}

}  // namespace tandemix::mcp
