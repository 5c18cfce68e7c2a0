// The streamable HTTP side against a scripted loopback server: the headers
// sent, the session id and revision, event-stream answers with requests of
// the server in between, error answers and the limits.
#include <gtest/gtest.h>

#include <mutex>

#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "mcp/client.hpp"
#include "support/json_parse.hpp"

namespace tandemix::mcp {
namespace {

using testkit::CannedResponse;
using testkit::FakeHttpServer;
using testkit::RecordedRequest;

// Wraps `body` in a 200 JSON answer carrying the session id "sess-1". Every JSON answer carries
// it, so the client learns the session from initialize. The header checks later in the file expect
// "sess-1" on every request after the first.
CannedResponse json_answer(const nlohmann::json& body) {
  auto response = CannedResponse::json(200, body);
  response.headers.emplace_back("Mcp-Session-Id", "sess-1");
  return response;
}

// Builds a text/event-stream answer with no session header. Each message becomes one "event:
// message" event with its JSON on a single data line, closed by a blank line. Two messages give
// two events in the order given.
CannedResponse event_stream(const std::vector<nlohmann::json>& messages) {
  CannedResponse response;
  response.status = 200;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  for (const auto& message : messages)
    response.body += "event: message\ndata: " + message.dump() + "\n\n";
  return response;
}

// Copies the request's id into a JSON-RPC result so the client can match the answer to its call.
nlohmann::json result_for(const nlohmann::json& request, nlohmann::json result) {
  return {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
}

// A small scripted server speaking the wire format.
class ScriptedServer {
 public:
  // `version` is the protocolVersion claimed in the initialize answer: by default an older
  // revision than the client offers, and an unsupported one in FailuresTable. POST gets scripted
  // answers, DELETE ends the session with an empty 200, and GET resumes a cut-short stream.
  explicit ScriptedServer(std::string version = "2024-11-05") : m_version(std::move(version)) {
    m_server.on("POST", "/mcp", [this](const RecordedRequest& request) { return answer(request); });
    m_server.on("DELETE", "/mcp",
                [](const RecordedRequest&) { return CannedResponse::text(200, ""); });
    m_server.on("GET", "/mcp", [this](const RecordedRequest& request) { return resumed(request); });
  }

  std::string url() const { return m_server.url("/mcp"); }
  std::vector<RecordedRequest> requests() const { return m_server.requests(); }
  // Parsing with exceptions off yields a non-object for empty or non-JSON bodies, such as those of
  // GET and DELETE, so they are skipped rather than thrown on.
  std::vector<nlohmann::json> bodies_with_method(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& request : m_server.requests()) {
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.value("method", "") == method) out.push_back(body);
    }
    return out;
  }
  // A body with an id but no method is the client's answer to a request the server sent inside an
  // event stream (srv-1, srv-2).
  std::vector<nlohmann::json> client_answers() const {
    std::vector<nlohmann::json> out;
    for (const auto& request : m_server.requests()) {
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && !body.contains("method") && body.contains("id")) out.push_back(body);
    }
    return out;
  }

 private:
  // Bodies that are not requests, such as the client's answers to srv-1 and srv-2, get an empty
  // 202.
  CannedResponse answer(const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("method")) return CannedResponse::text(202, "");
    const std::string method = body["method"];
    if (method == "initialize")
      return json_answer(
          result_for(body, {{"protocolVersion", m_version},
                            {"capabilities", {{"tools", nlohmann::json::object()}}},
                            {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}}));
    // Checked after initialize: an id-less body is a notification (notifications/initialized among
    // them) and only gets 202.
    if (!body.contains("id")) return CannedResponse::text(202, "");
    // The result comes last, after a ping request, a log notification and a roots/list request.
    // The client must answer both server requests while it reads on, which client_answers later
    // checks.
    if (method == "tools/list")
      return event_stream(
          {{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "ping"}},
           {{"jsonrpc", "2.0"},
            {"method", "notifications/message"},
            {"params", {{"level", "info"}}}},
           {{"jsonrpc", "2.0"}, {"id", "srv-2"}, {"method", "roots/list"}},
           result_for(body,
                      {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}})});
    // The tool name picks the scripted behaviour; any name not matched below is echoed.
    if (method == "tools/call") {
      const std::string name = body["params"]["name"];
      // This message already starts with "MCP error -32602:", to show the client does not add the
      // prefix a second time.
      if (name == "prefixed")
        return CannedResponse::json(
            200, {{"jsonrpc", "2.0"},
                  {"id", body["id"]},
                  {"error", {{"code", -32602}, {"message", "MCP error -32602: Input invalid"}}}});
      if (name == "fail")
        return CannedResponse::json(200,
                                    {{"jsonrpc", "2.0"},
                                     {"id", body["id"]},
                                     {"error", {{"code", -32000}, {"message", "went wrong"}}}});
      // The stream ends before the answer: with an id to resume from, or
      // without one.
      if (name == "early" || name == "early_refused" || name == "early_noid") {
        // m_cut_short is shared with resumed, which runs for the GET handler, so both sides take
        // m_mutex.
        std::lock_guard lock(m_mutex);
        m_cut_short = body;
        CannedResponse cut;
        cut.headers.emplace_back("Content-Type", "text/event-stream");
        // "early_noid" sends only a comment, leaving no event id to resume from. The others send
        // id ev-1 and a retry but no data. Either way the stream ends before any answer.
        cut.body = name == "early_noid" ? std::string(": cut short\n\n")
                                        : std::string("id: ev-1\nretry: 10\n\n");
        return cut;
      }
      // A single data event of 17 MiB of 'z' plus quotes, just over the 16 MiB limit
      // OversizedEventDisconnects expects.
      if (name == "big") {
        CannedResponse huge;
        huge.headers.emplace_back("Content-Type", "text/event-stream");
        huge.body = "data: \"" + std::string(17u * 1024 * 1024, 'z') + "\"\n\n";
        return huge;
      }
      // The text is the received params dumped whole (name and arguments), so a test can compare
      // exactly what reached the server.
      return json_answer(
          result_for(body, {{"content", {{{"type", "text"}, {"text", body["params"].dump()}}}}}));
    }
    // The description echoes the received arguments; the test itself checks the recorded request
    // body.
    if (method == "prompts/get")
      return json_answer(result_for(body, {{"messages", nlohmann::json::array()},
                                           {"description", body["params"]["arguments"].dump()}}));
    // Every other method, with an id, gets JSON-RPC -32601.
    return CannedResponse::json(200,
                                {{"jsonrpc", "2.0"},
                                 {"id", body["id"]},
                                 {"error", {{"code", -32601}, {"message", "Method not found"}}}});
  }

  // Works on a copy taken under the lock. Only the request cut short as "early" and asked for with
  // Last-Event-ID "ev-1" is resumed. "early_refused" gets 405, so its call must fail as dropped.
  CannedResponse resumed(const RecordedRequest& request) {
    nlohmann::json cut;
    {
      std::lock_guard lock(m_mutex);
      cut = m_cut_short;
    }
    if (!cut.is_object() || cut["params"]["name"] != "early" ||
        request.header("Last-Event-ID") != "ev-1")
      return CannedResponse::text(405, "");
    auto rest =
        event_stream({result_for(cut, {{"content", {{{"type", "text"}, {"text", "late"}}}}})});
    // The resumed stream starts at event id ev-2 and carries the cut-short request's own id, so
    // the answer "late" matches the pending call.
    rest.body = "id: ev-2\n" + rest.body;
    return rest;
  }

  // The protocolVersion claimed in every initialize answer.
  std::string m_version;
  std::mutex m_mutex;
  // The last tools/call request that was cut short, read by resumed.
  nlohmann::json m_cut_short;
  // Declared last, so it is destroyed first, before the mutex and state its handlers use.
  FakeHttpServer m_server;
};

// The name "scripted" is what the expected error texts quote.
MCPServerConfig http_config(const std::string& url,
                            std::map<std::string, std::string> headers = {}) {
  MCPServerConfig config;
  config.name = "scripted";
  config.transport_type = TransportType::kHttpStreamable;
  config.url = url;
  config.headers = std::move(headers);
  return config;
}

TEST(HttpTransport, HeadersSessionRevisionAndServerRequests) {
  ScriptedServer server;
  testkit::LogCapture logs;
  MCPClientWrapper client(
      http_config(server.url(), {{"Authorization", "tok-123"}, {"X-Api-Key", "key-9"}}));
  auto connected = client.connect();
  ASSERT_TRUE(connected) << connected.error().message();
  // The client offered 2025-03-26 (see the initialize body below) yet keeps the server's
  // 2024-11-05.
  EXPECT_EQ(client.protocol_version(), "2024-11-05") << "an older revision the client speaks";
  ASSERT_EQ(client.tools().size(), 1u);
  EXPECT_TRUE(client.resources().empty());

  auto call = client.call_tool("echo", Json{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(
      call->dump(),
      R"({"content":[{"text":"{\"arguments\":{\"a\":2,\"b\":1},\"name\":\"echo\"}","type":"text"}]})")
      << "arguments go out with their keys in ascending order";

  auto failed = client.call_tool("fail", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "MCP error -32000: went wrong");
  client.disconnect();

  auto requests = server.requests();
  // At least initialize, the initialized notification, the calls and the closing DELETE.
  ASSERT_GE(requests.size(), 4u);
  const auto& initialize = requests.front();
  EXPECT_EQ(initialize.header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(initialize.header("Content-Type"), "application/json");
  EXPECT_EQ(initialize.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(initialize.header("X-Api-Key"), "key-9") << "other configured headers are sent too";
  // Neither the session nor the revision is known before the initialize answer, so the first
  // request carries neither.
  EXPECT_EQ(initialize.header("Mcp-Session-Id"), std::nullopt);
  EXPECT_EQ(initialize.header("MCP-Protocol-Version"), std::nullopt);
  auto init_body = nlohmann::json::parse(initialize.body);
  EXPECT_EQ(
      init_body["params"].dump(),
      R"({"capabilities":{},"clientInfo":{"name":"quillmar-tandemix","title":"Quillmar Tandemix","version":"0.3.6"},"protocolVersion":"2025-03-26"})");
  // Every request after initialize, the DELETE included, carries both the session and the revision
  // the server named.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Mcp-Session-Id"), "sess-1") << requests[i].body;
    EXPECT_EQ(requests[i].header("MCP-Protocol-Version"), "2024-11-05") << requests[i].body;
  }
  EXPECT_EQ(requests.back().method, "DELETE") << "closing ends the server's session";
  EXPECT_EQ(server.bodies_with_method("notifications/initialized").size(), 1u);

  // The server's own requests inside the event stream were answered.
  // Tools are listed twice (health check, discovery): two rounds of answers.
  auto answers = server.client_answers();
  // Two rounds of tools/list, each answering ping (index 0 and 2) and roots/list (index 1 and 3).
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].dump(), R"({"id":"srv-1","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(answers[1]["id"], "srv-2");
  EXPECT_EQ(answers[1]["error"]["code"], -32601);
  EXPECT_FALSE(logs.contains("tok-123")) << "header values never reach the log";
  EXPECT_TRUE(logs.contains("🔐 Using Authorization header for scripted"));
}

TEST(HttpTransport, AuthorizationWithSchemeIsSentAsItIs) {
  ScriptedServer server;
  // A value that already names a scheme is not given "Bearer".
  MCPClientWrapper client(http_config(server.url(), {{"Authorization", "Basic dXNlcjpwdw=="}}));
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(server.requests().front().header("Authorization"), "Basic dXNlcjpwdw==");
}

TEST(HttpTransport, FailuresTable) {
  ScriptedServer server("1999-01-01");
  FakeHttpServer refusing;
  refusing.on("POST", "/mcp",
              [](const RecordedRequest&) { return CannedResponse::text(401, "no"); });
  // Marks Authorization as a stored secret, which may only go over https or to a loopback address.
  auto secret_to = [](const std::string& url) {
    auto config = http_config(url, {{"Authorization", "from-vault"}});
    config.secret_header_names = {"Authorization"};
    return config;
  };
  const std::string refused =
      "Failed to establish HTTP connection: Stored credentials are only sent over https or to "
      "a loopback address, not to ";
  struct Case {
    MCPServerConfig config;
    std::string message;
  };
  // Each config must fail to connect with exactly this text. In the "@" case the refusal masks the
  // part before "@" as "***".
  const std::vector<Case> cases = {
      {http_config(server.url()),
       "Failed to establish HTTP connection: Failed to initialize HTTP MCP server 'scripted': "
       "Unsupported protocol version: 1999-01-01"},
      {http_config(refusing.url("/mcp")),
       "Failed to establish HTTP connection: Failed to initialize HTTP MCP server 'scripted': "
       "HTTP 401 Unauthorized"},
      {secret_to("http://example.invalid/mcp"), refused + "http://example.invalid/mcp"},
      // Loopback is decided on the address, not on how the host name begins.
      {secret_to("http://127.0.0.1.attacker.invalid/mcp"),
       refused + "http://127.0.0.1.attacker.invalid/mcp"},
      {secret_to("http://127.0.0.1@attacker.invalid/mcp"),
       refused + "http://***@attacker.invalid/mcp"},
      {secret_to("http://localhost.attacker.invalid/mcp"),
       refused + "http://localhost.attacker.invalid/mcp"},
  };
  for (const auto& c : cases) {
    MCPClientWrapper client(c.config);
    auto connected = client.connect();
    ASSERT_FALSE(connected) << c.message;
    EXPECT_EQ(connected.error().message(), c.message);
  }
  // A vault header may go to a loopback address.
  ScriptedServer loopback;
  // The same stored secret to the scripted loopback server is allowed.
  auto local = http_config(loopback.url(), {{"Authorization", "from-vault"}});
  local.secret_header_names = {"Authorization"};
  MCPClientWrapper client(local);
  EXPECT_TRUE(client.connect());
}

// A host judged loopback is the host connected to. Curl sends a name with a
// trailing dot to the resolver, where "127.0.0.1." may be anything: the
// vault's header goes to the address the judgement saw, or nowhere.
TEST(HttpTransport, ALoopbackSpellingReachesTheJudgedAddress) {
  ScriptedServer server;
  const std::string port = server.url().substr(server.url().rfind(':') + 1);  // "P/mcp"
  for (const std::string host : {"127.0.0.1.", "2130706433.", "0x7f.1.", "127.1"}) {
    SCOPED_TRACE(host);
    // Index of the first request of this round, since the server keeps every earlier one.
    const size_t before = server.requests().size();
    auto config = http_config("http://" + host + ":" + port, {{"Authorization", "from-vault"}});
    config.secret_header_names = {"Authorization"};
    MCPClientWrapper client(config);
    auto connected = client.connect();
    ASSERT_TRUE(connected) << connected.error().message();
    auto requests = server.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before].header("Authorization"), "Bearer from-vault");
    // The Host header must name 127.0.0.1. find('/') strips "/mcp", leaving only the port.
    EXPECT_EQ(requests[before].header("Host"), "127.0.0.1:" + port.substr(0, port.find('/')));
    client.disconnect();
  }
}

TEST(HttpTransport, AStreamEndedBeforeTheAnswerIsResumedOrFailsAtOnce) {
  ScriptedServer server;
  MCPClientWrapper client(http_config(server.url()));
  ASSERT_TRUE(client.connect());
  struct Case {
    std::string tool;
    std::optional<std::string> error;  // else the answer's text is "late"
  };
  const std::vector<Case> cases = {
      {"early", std::nullopt},
      {"early_noid", "The server closed the stream before answering"},
      {"early_refused", "The server closed the stream before answering"},
  };
  for (const auto& c : cases) {
    // Far below the call's own limit; a hang would end the test run instead.
    auto called = client.call_tool_with_timeout(c.tool, Json::object(), std::chrono::seconds(120));
    if (c.error) {
      ASSERT_FALSE(called) << c.tool;
      EXPECT_EQ(called.error().message(), *c.error) << c.tool;
      // The answer was dropped: the call says so in its facts.
      EXPECT_EQ(called.error().reason(), FailureReason::kDropped) << c.tool;
    } else {
      ASSERT_TRUE(called) << called.error().message();
      EXPECT_EQ((*called)["content"][0]["text"], "late");
    }
  }
  // Only the streams with an id are resumed, each from its last event.
  std::vector<RecordedRequest> gets;
  for (const auto& request : server.requests())
    if (request.method == "GET") gets.push_back(request);
  // "early_noid" had no event id, so it sends no GET.
  ASSERT_EQ(gets.size(), 2u);  // "early" and "early_refused", which the server refuses
  for (const auto& get : gets) {
    EXPECT_EQ(get.header("Last-Event-ID"), "ev-1");
    EXPECT_EQ(get.header("Accept"), "text/event-stream");
    EXPECT_EQ(get.header("Mcp-Session-Id"), "sess-1");
  }
  // After each dropped answer the server was checked at once, on the
  // session; it answered, so the session goes on.
  const auto pings = server.bodies_with_method("ping");
  // One ping after each of the two dropped answers.
  ASSERT_EQ(pings.size(), 2u);
  for (const auto& request : server.requests()) {
    if (request.body.find("\"ping\"") != std::string::npos) {
      EXPECT_EQ(request.header("Mcp-Session-Id"), "sess-1");
    }
  }
  EXPECT_TRUE(client.has_live_session());
  EXPECT_TRUE(client.is_connected());
}

TEST(HttpTransport, ServerTextsAndPromptArguments) {
  ScriptedServer server;
  MCPClientWrapper client(http_config(server.url()));
  ASSERT_TRUE(client.connect());
  // A server that writes the prefix itself does not get it twice.
  auto prefixed = client.call_tool("prefixed", Json::object());
  ASSERT_FALSE(prefixed);
  EXPECT_EQ(prefixed.error().message(), "MCP error -32602: Input invalid");
  auto plain = client.call_tool("fail", Json::object());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "MCP error -32000: went wrong");

  // Prompt arguments go as text whatever their JSON kind.
  Json arguments = Json::parse(R"({"n": 3, "on": true, "list": [1, "a"], "s": "x", "none": null})");
  auto prompt = client.get_prompt("p", arguments);
  ASSERT_TRUE(prompt) << prompt.error().message();
  auto sent = server.bodies_with_method("prompts/get");
  ASSERT_EQ(sent.size(), 1u);
  // Each argument goes out as its JSON text ("3", "true", the dumped array, "null"), except a
  // string, which goes without quotes.
  EXPECT_EQ(sent[0]["params"]["arguments"],
            (nlohmann::json{
                {"n", "3"}, {"on", "true"}, {"list", R"([1,"a"])"}, {"s", "x"}, {"none", "null"}}));
}

TEST(HttpTransport, OversizedEventDisconnects) {
  ScriptedServer server;
  MCPClientWrapper client(http_config(server.url()));
  ASSERT_TRUE(client.connect());
  auto big = client.call_tool("big", Json::object());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "MCP server 'scripted' sent a message larger than 16 MiB");
  // The oversized message ends the session.
  EXPECT_FALSE(client.has_live_session());
  auto after = client.call_tool("echo", Json::object());
  ASSERT_FALSE(after);
  // A later call fails at once with the same stored error instead of reconnecting.
  EXPECT_EQ(after.error().message(), "MCP server 'scripted' sent a message larger than 16 MiB");
}

}  // namespace
}  // namespace tandemix::mcp
