// How soon a request over streamable HTTP ends against loopback servers that
// answer in the ways servers and the pages in front of them do: the answer
// on an event stream that stays open (on the POST, or on a GET resumed with
// Last-Event-ID), and 200 bodies that are no JSON-RPC message at all (a
// login page, nothing, some other JSON). Each row prints how long its call
// took; the limit of a tool call is 30 s and of a handshake 120 s, and none
// may be waited out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "mcp/channels.hpp"
#include "mcp/client.hpp"
#include "support/json_parse.hpp"

namespace tandemix::mcp {
namespace {

using testkit::CannedResponse;
using testkit::FakeHttpServer;
using testkit::RecordedRequest;

// Far below every limit of the calls, far above what an answer takes.
constexpr auto kNoWaitBound = std::chrono::seconds(10);
constexpr auto kHeldOpen = std::chrono::seconds(120);

enum class Mode {
  kJson,         // a plain JSON answer
  kHold,         // the answer as an event, the stream then kept open
  kHoldBriefly,  // the same, the stream closed a second after the answer
  kResumeHold,   // the POST stream ends without it; a resumed GET carries it, kept open
  kHtml,         // 200 text/html (a wrong URL, a proxy's or a login page)
  kEmpty,        // 200 with an empty body
  kNotRpc,       // 200 JSON that is no JSON-RPC message
  kOtherRpc,     // 200 JSON-RPC message that answers another request
};

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::kJson:
      return "json";
    case Mode::kHold:
      return "answer, stream held open";
    case Mode::kHoldBriefly:
      return "answer, stream closed 1 s later";
    case Mode::kResumeHold:
      return "answer on a resumed GET held open";
    case Mode::kHtml:
      return "text/html page";
    case Mode::kEmpty:
      return "empty body";
    case Mode::kNotRpc:
      return "JSON, not JSON-RPC";
    case Mode::kOtherRpc:
      return "JSON-RPC for another id";
  }
  return "?";
}

std::string event(const nlohmann::json& message, const std::string& id = "") {
  return (id.empty() ? "" : "id: " + id + "\n") + "event: message\ndata: " + message.dump() +
         "\n\n";
}

CannedResponse stream_of(std::vector<std::string> chunks, std::chrono::milliseconds hold) {
  CannedResponse response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  response.headers.emplace_back("Mcp-Session-Id", "sess-modes");
  chunks.push_back(": still here\n\n");
  response.chunks = std::move(chunks);
  response.chunk_interval = hold;
  return response;
}

class ModeServer {
 public:
  ModeServer() {
    m_server.on("POST", "/mcp", [this](const RecordedRequest& r) { return post(r); });
    m_server.on("GET", "/mcp", [this](const RecordedRequest& r) { return get(r); });
    m_server.on("DELETE", "/mcp",
                [](const RecordedRequest&) { return CannedResponse::text(200, ""); });
  }
  // The server stops first: a stream it holds open ends with it.
  ~ModeServer() { m_server.stop(); }

  std::string url() const { return m_server.url("/mcp"); }
  void set(Mode initialize, Mode call) {
    std::lock_guard lock(m_mutex);
    m_initialize = initialize;
    m_call = call;
  }

 private:
  CannedResponse post(const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("id")) return CannedResponse::text(202, "");
    const std::string method = body.value("method", "");
    nlohmann::json result;
    Mode mode;
    {
      std::lock_guard lock(m_mutex);
      mode = method == "initialize" ? m_initialize : m_call;
      if (mode == Mode::kResumeHold) m_resumed_request = body;
    }
    if (method == "initialize")
      result = {{"protocolVersion", "2025-03-26"},
                {"capabilities", {{"tools", nlohmann::json::object()}}},
                {"serverInfo", {{"name", "modes"}, {"version", "1"}}}};
    else if (method == "tools/list")
      return answer(Mode::kJson, body,
                    {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}});
    else if (method == "tools/call")
      result = {{"content", {{{"type", "text"}, {"text", "answered"}}}}};
    else
      return answer(Mode::kJson, body, nlohmann::json::object());
    return answer(mode, body, result);
  }

  CannedResponse answer(Mode mode, const nlohmann::json& request, const nlohmann::json& result) {
    const nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}};
    switch (mode) {
      case Mode::kJson: {
        auto response = CannedResponse::json(200, message);
        response.headers.emplace_back("Mcp-Session-Id", "sess-modes");
        return response;
      }
      case Mode::kHold:
        return stream_of({event(message)}, kHeldOpen);
      case Mode::kHoldBriefly:
        return stream_of({event(message)}, std::chrono::seconds(1));
      case Mode::kResumeHold: {
        CannedResponse cut;
        cut.headers.emplace_back("Content-Type", "text/event-stream");
        cut.headers.emplace_back("Mcp-Session-Id", "sess-modes");
        cut.body = "id: ev-1\nretry: 10\n\n";
        return cut;
      }
      case Mode::kHtml: {
        CannedResponse page;
        page.content_type = "text/html; charset=utf-8";
        page.body = "<!doctype html><html><body>Please sign in</body></html>";
        return page;
      }
      case Mode::kEmpty: {
        CannedResponse empty;
        empty.content_type = "application/json";
        return empty;
      }
      case Mode::kNotRpc:
        return CannedResponse::json(200, {{"status", "ok"}, {"items", nlohmann::json::array()}});
      case Mode::kOtherRpc:
        return CannedResponse::json(
            200, {{"jsonrpc", "2.0"}, {"id", 987654}, {"result", nlohmann::json::object()}});
    }
    return CannedResponse::text(500, "");
  }

  CannedResponse get(const RecordedRequest& request) {
    nlohmann::json cut;
    {
      std::lock_guard lock(m_mutex);
      cut = m_resumed_request;
    }
    if (!cut.is_object() || request.header("Last-Event-ID") != "ev-1")
      return CannedResponse::text(405, "");
    nlohmann::json result;
    if (cut["method"] == "initialize")
      result = {{"protocolVersion", "2025-03-26"},
                {"capabilities", {{"tools", nlohmann::json::object()}}},
                {"serverInfo", {{"name", "modes"}, {"version", "1"}}}};
    else
      result = {{"content", {{{"type", "text"}, {"text", "answered"}}}}};
    return stream_of({event({{"jsonrpc", "2.0"}, {"id", cut["id"]}, {"result", result}}, "ev-2")},
                     kHeldOpen);
  }

  std::mutex m_mutex;
  Mode m_initialize = Mode::kJson;
  Mode m_call = Mode::kJson;
  nlohmann::json m_resumed_request;
  FakeHttpServer m_server;
};

MCPServerConfig modes_config(const std::string& url) {
  MCPServerConfig config;
  config.name = "modes";
  config.transport_type = TransportType::kHttpStreamable;
  config.url = url;
  return config;
}

long long millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

struct Row {
  Mode mode;
  std::optional<std::string> error;  // else the call answers "answered"
};

const std::string kInitFailed =
    "Failed to establish HTTP connection: Failed to initialize HTTP MCP server 'modes': ";

TEST(HttpAnswers, HandshakeAgainstEachServerMode) {
  const std::vector<Row> rows = {
      {Mode::kHold, std::nullopt},
      {Mode::kResumeHold, std::nullopt},
      {Mode::kHtml, kInitFailed + "The server answered with text/html, not a JSON-RPC message"},
      {Mode::kEmpty,
       kInitFailed + "The server answered with an empty body, not a JSON-RPC message"},
      {Mode::kNotRpc, kInitFailed + "The server answered with JSON, not a JSON-RPC message"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(mode_name(row.mode));
    ModeServer server;
    server.set(row.mode, Mode::kJson);
    MCPClientWrapper client(modes_config(server.url()));
    const auto start = std::chrono::steady_clock::now();
    auto connected = client.connect();
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("initialize | %-36s | %6lld ms | %s\n", mode_name(row.mode), millis(took),
                connected ? "connected" : connected.error().message().c_str());
    EXPECT_LT(took, kNoWaitBound);
    if (row.error) {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error().message(), *row.error);
    } else {
      ASSERT_TRUE(connected) << connected.error().message();
      EXPECT_EQ(client.tools().size(), 1u);
    }
    client.disconnect();
  }
}

TEST(HttpAnswers, ToolCallAgainstEachServerMode) {
  const std::vector<Row> rows = {
      {Mode::kJson, std::nullopt},
      {Mode::kHold, std::nullopt},
      {Mode::kHoldBriefly, std::nullopt},
      {Mode::kResumeHold, std::nullopt},
      {Mode::kHtml, "The server answered with text/html, not a JSON-RPC message"},
      {Mode::kEmpty, "The server answered with an empty body, not a JSON-RPC message"},
      {Mode::kNotRpc, "The server answered with JSON, not a JSON-RPC message"},
      {Mode::kOtherRpc,
       "The server answered with a JSON-RPC message that does not answer the request"},
  };
  ModeServer server;
  MCPClientWrapper client(modes_config(server.url()));
  ASSERT_TRUE(client.connect());
  for (const auto& row : rows) {
    SCOPED_TRACE(mode_name(row.mode));
    server.set(Mode::kJson, row.mode);
    const auto start = std::chrono::steady_clock::now();
    // The limit of a model's call (execute_mcp_tool).
    auto called = client.call_tool_with_timeout("echo", Json::object(), kNamespacedCallTimeout);
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("tools/call | %-36s | %6lld ms | %s\n", mode_name(row.mode), millis(took),
                called ? "answered" : called.error().message().c_str());
    EXPECT_LT(took, kNoWaitBound);
    if (row.error) {
      ASSERT_FALSE(called);
      EXPECT_EQ(called.error().message(), *row.error);
    } else {
      ASSERT_TRUE(called) << called.error().message();
      EXPECT_EQ((*called)["content"][0]["text"], "answered");
    }
  }
  // A wrong answer fails its request only: the session goes on.
  server.set(Mode::kJson, Mode::kJson);
  EXPECT_TRUE(client.call_tool_with_timeout("echo", Json::object(), kNamespacedCallTimeout));
  EXPECT_TRUE(client.has_live_session());
}

// A media type that quotes one of the server's header values is masked as
// the server wrote it, before it is lowercased: neither the error nor a
// log line holds the value in any case.
TEST(HttpAnswers, AMediaTypeIsMaskedBeforeItIsLowercased) {
  const std::string secret = "xapiSECRET-1234";
  FakeHttpServer server;
  server.on("POST", "/mcp", [&](const RecordedRequest&) {
    CannedResponse page;
    page.content_type = "application/x-" + secret;
    page.body = "not an answer";
    return page;
  });
  auto config = modes_config(server.url("/mcp"));
  config.headers = {{"X-Api-Key", secret}};
  testkit::LogCapture logs;
  MCPClientWrapper client(config);
  auto connected = client.connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(),
            kInitFailed + "The server answered with application/x-***, not a JSON-RPC message");
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("xapisecret"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
  }
}

// A loopback port where a connection is never made: its listener's queue
// is full (one connection made and never accepted), so the kernel drops
// every further connection's first packet.
class PortThatNeverConnects {
 public:
  PortThatNeverConnects() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(m_listener, 0) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(m_filler, reinterpret_cast<sockaddr*>(&address), size) != 0) return;
    m_port = ntohs(address.sin_port);
  }
  ~PortThatNeverConnects() {
    ::close(m_filler);
    ::close(m_listener);
  }
  int port() const { return m_port; }

 private:
  int m_listener = -1;
  int m_filler = -1;
  int m_port = 0;
};

// A request that times out says whether the server was reached: one that
// took the request and never answered was (whatever the limit, which need
// not be longer than the connect limit); an address where no connection
// is made was not, and the handshake says it could not connect.
TEST(HttpAnswers, ATimeOutSaysWhetherTheServerWasReached) {
  FakeHttpServer silent;
  silent.on("POST", "/mcp", [](const RecordedRequest&) {
    CannedResponse held = CannedResponse::text(200, "");
    held.delay = std::chrono::seconds(600);  // ends when the server stops
    return held;
  });
  auto channel = make_http_channel(silent.url("/mcp"), {}, "Silent");
  ASSERT_TRUE(channel->start([](Json) {}, [](Error) {}));
  const Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  auto sent = channel->send(request, Clock::now() + std::chrono::seconds(1), CancelToken::none());
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(ErrorKind::kTimeout)) << sent.error().message();
  EXPECT_FALSE(sent.error().unreachable()) << "the server took the request";
  EXPECT_EQ(sent.error().reason(), FailureReason::kTimeout);
  channel->close();

  PortThatNeverConnects nowhere;
  ASSERT_NE(nowhere.port(), 0);
  MCPClientWrapper client(
      modes_config("http://127.0.0.1:" + std::to_string(nowhere.port()) + "/mcp"));
  auto connected = client.connect();
  ASSERT_FALSE(connected);
  EXPECT_NE(connected.error().message().find("could not connect within 10 seconds"),
            std::string::npos)
      << connected.error().message();
  ASSERT_TRUE(client.connect_failure());
  EXPECT_TRUE(client.connect_failure()->unreachable);
}

}  // namespace
}  // namespace tandemix::mcp
