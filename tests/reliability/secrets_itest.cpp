// Secrets audit: one run through everything that handles a secret — sign-in
// (password and the backend's token), the three API keys (stored,
// validated, sent with chat turns and magic operations, echoed back by a
// careless API), tool servers with secret environment values and headers
// (stored, tested, connected, failing), a chat turn with tool calls, a
// feedback report, sign-out — with planted values, every log record at
// trace level, every event payload, every error text, every answer except
// the vault's deliberate reveal, every request sent to a third party
// (analytics, webhook, backend after sign-in) and every byte of every file
// under the data and home folders (the database included: the vault keeps
// them there sealed) are searched for the values. Any hit fails, naming
// where it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/database.hpp"
#include "engine/chat_turn_fixture.hpp"
#include "logging/logger.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/registry.hpp"
#include "support/encoding.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::CannedResponse;
using testkit::FakeHttpServer;
namespace fakes = testkit::llm_fakes;
using testkit::read_file;

const std::string kPassword = "pw-PLANTED-a91c7e";
const std::string kJwtSignature = "PLANTEDjwtSignature4b2d";
const std::string kAnthropicKey = "sk-ant-api03-PLANTEDanthropic5e8f";
const std::string kOpenAIKey = "sk-proj-PLANTEDopenai6c1a";
const std::string kGeminiKey = "AIzaSyPLANTEDgemini7d3b";
const std::string kEnvSecret = "env-PLANTED-8a4c";
const std::string kHeaderSecret = "hdr-PLANTED-9b5d";

std::string jwt() {
  return "eyJhbGciOiJIUzI1NiJ9." +
         base64url_encode(R"({"sub":"u-1","email":"ann@example.com","exp":4102444800})") + "." +
         kJwtSignature;
}

std::vector<std::pair<std::string, std::string>> planted() {
  return {{"password", kPassword},
          {"sign-in token", kJwtSignature},
          {"Anthropic key", kAnthropicKey},
          {"OpenAI key", kOpenAIKey},
          {"Gemini key", kGeminiKey},
          {"tool-server env value", kEnvSecret},
          {"tool-server header", kHeaderSecret}};
}

// Every place a planted value showed up.
class Hits {
 public:
  void scan(const std::string& where, std::string_view text) {
    for (const auto& [what, value] : planted())
      if (text.find(value) != std::string_view::npos) m_hits.push_back(what + " in " + where);
  }
  const std::vector<std::string>& all() const { return m_hits; }

 private:
  std::vector<std::string> m_hits;
};

// A remote tool server on the fake: the streamable-HTTP answers of an MCP
// server without tools, which insists on its key header.
CannedResponse remote_mcp(const testkit::RecordedRequest& request) {
  if (request.header("X-Api-Key") != kHeaderSecret) {
    // A careless server that echoes what it was sent.
    return CannedResponse::text(401, "bad key: " + request.header("X-Api-Key").value_or(""));
  }
  auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("id")) return CannedResponse::text(202, "");
  const std::string method = body.value("method", "");
  json result = json::object();
  if (method == "initialize") {
    result = {{"protocolVersion", body["params"].value("protocolVersion", "2025-03-26")},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "remote"}, {"version", "1.0.0"}}}};
  } else if (method == "tools/list") {
    result = {{"tools", json::array()}};
  }
  return CannedResponse::json(200, {{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}});
}

class SecretsAudit : protected engine::ServerHolder, public ::testing::Test {
 protected:
  SecretsAudit() : m_app(endpoints()) {}

  EndpointSet endpoints() {
    EndpointSet e = fakes::endpoints_for(server);
    e.backend_url = server.url("/graphql");
    e.analytics_us_url = server.url("/analytics");
    e.analytics_eu_url = server.url("/analytics");
    e.analytics_api_key = "phc_analytics";
    e.feedback_webhook_url = server.url("/feedback");
    return e;
  }

  // Every answer is searched (ok values and error texts), then handed back.
  dispatch::Answer call(std::string_view name, const Json& args = Json::object()) {
    auto answer = m_app.invoke(name, args);
    hits.scan(std::string(answer ? "the answer of " : "the error text of ") + std::string(name),
              answer ? *answer : answer.error().message());
    return answer;
  }
  // A call whose outcome is not the point: only its texts are searched.
  void exercise(std::string_view name, const Json& args = Json::object()) {
    (void)call(name, args);
  }
  Json ok(std::string_view name, const Json& args = Json::object()) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message());
    return answer ? *parse_json(*answer) : Json();
  }

  testkit::McpTestEnvironment env;  // HOME and the data folder's parent for the run
  testkit::TestApp m_app;
  Hits hits;
};

TEST_F(SecretsAudit, PlantedSecretsAppearNowhereOutsideTheVault) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  auto previous_filter = logging::Filter::parse("info");
  logging::set_filter(logging::Filter::parse("trace"));
  testkit::LogCapture logs;

  // Routes of the fake: the backend, the three model APIs, a remote tool
  // server, analytics and the webhook.
  server.on("POST", "/graphql", [](const testkit::RecordedRequest& r) {
    if (r.body.find("desktopLogin") != std::string::npos)
      return CannedResponse::json(200, {{"data",
                                         {{"desktopLogin",
                                           {{"jwt", jwt()},
                                            {"user",
                                             {{"id", "u-1"},
                                              {"email", "ann@example.com"},
                                              {"firstName", "Ann"},
                                              {"lastName", "Lee"},
                                              {"role", "member"},
                                              {"organization", nullptr}}}}}}}});
    return CannedResponse::json(200, {{"data", nullptr}, {"errors", {{{"message", "no"}}}}});
  });
  server.on("GET", "/v1/models", [](const testkit::RecordedRequest& r) {
    // Refuses the key and echoes it back, as some APIs do.
    return fakes::anthropic_error(401, "authentication_error",
                                  "invalid x-api-key " + r.header("x-api-key").value_or(""));
  });
  server.on("POST", "/mcp", remote_mcp);
  // The model's answers in order (other paths never take from this script).
  std::mutex script_mutex;
  std::vector<CannedResponse> script;
  auto reply = [&](CannedResponse r) {
    std::lock_guard lock(script_mutex);
    script.push_back(std::move(r));
  };
  server.on("POST", "/v1/messages", [&](const testkit::RecordedRequest&) {
    std::lock_guard lock(script_mutex);
    if (script.empty()) return CannedResponse::text(500, "no scripted reply");
    auto next = script.front();
    script.erase(script.begin());
    return next;
  });
  server.on("POST", "/feedback", [](const auto&) { return CannedResponse::text(200, "ok"); });

  // Sign-in.
  ok("login", {{"email", "ann@example.com"}, {"password", kPassword}});
  exercise("login", {{"email", "ann@example.com"}, {"password", kPassword + "x"}});
  ok("restore_session");
  ok("check_auth");

  // Keys: stored, shown masked, validated against an API that echoes them.
  ok("set_llm_api_key", {{"provider", "anthropic"}, {"apiKey", kAnthropicKey}});
  ok("set_llm_api_key", {{"provider", "openai"}, {"apiKey", kOpenAIKey}});
  ok("set_llm_api_key", {{"provider", "gemini"}, {"apiKey", kGeminiKey}});
  ok("get_llm_api_key_status", {{"provider", "anthropic"}});
  exercise("validate_llm_api_key", {{"provider", "anthropic"}, {"apiKey", kAnthropicKey}});
  ok("set_active_model",
     {{"model", {{"provider", "anthropic"}, {"model", "claude-opus-4-1-20250805"}}}});

  const std::string desk = ok("create_desk", {{"name", "Vaulted"}, {"category", "Personal"}})["id"];
  const int64_t conversation = ok("create_conversation_for_desk", {{"deskId", desk}})["id"];

  // Tool servers: a local one with a secret environment value, a remote one
  // with a secret header; stored, listed, tested, connected.
  auto local = testkit::fixture_config("local");
  Json local_config = {{"name", "local"},
                       {"transport_type", "Stdio"},
                       {"command", "node"},
                       {"args", local.args},
                       {"env", {{"FIXTURE_SECRET", kEnvSecret}}},
                       {"working_dir", nullptr},
                       {"url", nullptr},
                       {"headers", Json::object()}};
  Json remote_config = {{"name", "remote"},          {"transport_type", "HttpStreamable"},
                        {"command", nullptr},        {"args", Json::array()},
                        {"env", Json::object()},     {"working_dir", nullptr},
                        {"url", server.url("/mcp")}, {"headers", {{"X-Api-Key", kHeaderSecret}}}};
  Json bad_remote = remote_config;
  bad_remote["headers"]["X-Api-Key"] = kHeaderSecret + "-wrong";
  exercise("mcp_test_connection", {{"config", local_config}});
  exercise("mcp_test_connection", {{"config", remote_config}});
  exercise("mcp_test_connection", {{"config", bad_remote}});
  const int64_t local_id = ok("mcp_add_server", {{"deskId", desk}, {"config", local_config}})["id"];
  const int64_t remote_id =
      ok("mcp_add_server", {{"deskId", desk}, {"config", remote_config}})["id"];
  ok("mcp_list_servers", {{"deskId", desk}});
  ok("mcp_connect_server", {{"deskId", desk}, {"serverId", std::to_string(local_id)}});
  exercise("mcp_connect_server", {{"deskId", desk}, {"serverId", std::to_string(remote_id)}});
  ok("mcp_get_all_server_statuses", {{"deskId", desk}});
  ok("vault_list_credentials");
  ok("vault_search_by_provider", {{"provider", "anthropic"}});

  // A chat turn with a tool call, then one whose API error echoes the key.
  const auto vendor = engine::vendors()[0];
  reply(vendor.tools({{"toolu_1", "echo", json{{"text", "hello"}}}}));
  reply(vendor.text("Done."));
  ok("execute_llm_interaction", {{"content", "Use a tool"},
                                 {"fileResourceIds", json::array()},
                                 {"conversationId", conversation},
                                 {"conversationHistory", json::array()},
                                 {"deskId", desk}});
  reply(fakes::anthropic_error(401, "authentication_error", "invalid x-api-key " + kAnthropicKey));
  exercise("execute_llm_interaction", {{"content", "Again"},
                                       {"fileResourceIds", json::array()},
                                       {"conversationId", conversation},
                                       {"conversationHistory", json::array()},
                                       {"deskId", desk}});

  // Feedback (its bug analysis is a magic operation), a magic operation with
  // its phase log, a direct tool call.
  reply(fakes::anthropic_message({fakes::anthropic_tool_use(
      "toolu_9", "create_bug_report", {{"problemSummary", "A tool call failed"}})}));
  ok("submit_feedback",
     {{"feedback", "It broke"}, {"conversationId", conversation}, {"deskId", desk}});
  reply(vendor.text("A title"));
  exercise("execute_magic_operation", {{"operationType", "ConversationTitle"},
                                       {"context", json{{"content", "Hi"}}},
                                       {"deskId", desk}});
  exercise("mcp_call_tool",
           {{"deskId", desk}, {"toolName", "echo"}, {"arguments", {{"text", "x"}}}});
  ok("debug_database_contents");

  m_app.app().state<mcp::MCPRegistry>().disconnect_all();
  ok("logout");
  commands::analytics_sender(m_app.app())->wait_idle();
  m_app.app().tasks().wait_idle();

  // Every log record, at every level.
  for (const auto& record : logs.records())
    hits.scan("the log record \"" + record.message.substr(0, 80) + "\"", record.message);
  EXPECT_GT(logs.records().size(), 50u) << "the run was logged at trace level";
  // Every event payload.
  for (const auto& event : m_app.events().events())
    hits.scan("the payload of event " + event.name, event.payload.dump());
  // What went to third parties and to the backend after sign-in.
  for (const auto& request : server.requests()) {
    const bool analytics = request.path.rfind("/analytics", 0) == 0;
    const bool webhook = request.path == "/feedback";
    const bool backend_after_login =
        request.path == "/graphql" && request.body.find("desktopLogin") == std::string::npos;
    if (analytics || webhook || backend_after_login)
      hits.scan("the request body to " + request.path, request.body);
  }
  EXPECT_GE(server.request_count(), 5u);
  // Every file under the data folder and the temporary HOME, byte for byte.
  size_t files = 0;
  for (const fs::path& root : {m_app.data_dir(), env.root()}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      ++files;
      hits.scan("the file " + fs::relative(it->path(), root).string(), read_file(it->path()));
    }
  }
  EXPECT_TRUE(fs::exists(db::get_db_path(m_app.app())));
  EXPECT_GE(files, 2u);

  // The values did travel where they belong: the run exercised them.
  auto sent = [&](const std::string& value) {
    for (const auto& request : server.requests()) {
      if (request.body.find(value) != std::string::npos) return true;
      for (const auto& [name, header] : request.headers)
        if (header.find(value) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(sent(kPassword));
  EXPECT_TRUE(sent(kAnthropicKey));
  EXPECT_TRUE(sent(kHeaderSecret));
  const auto requests = server.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) {
    return r.path == "/feedback";
  })) << "the report reached the webhook";
  {
    auto conn = db::get_connection(m_app.app());
    ASSERT_TRUE(conn);
    auto sealed = conn->query_row("SELECT COUNT(*) FROM credentials_vault", {},
                                  [](const db::Row& row) { return row.get_i64(0); });
    ASSERT_TRUE(sealed);
    EXPECT_GE(*sealed, 5) << "three keys, the env value and the header in the vault";
  }

  server.stop();
  logging::set_filter(previous_filter);
  EXPECT_TRUE(hits.all().empty()) << [&] {
    std::string out = "planted secrets found:";
    for (const auto& hit : hits.all()) out += "\n  " + hit;
    return out;
  }();
}

// A server's own error text that quotes a value the desk gave it (here its
// environment value) is logged with the value masked; the model and the
// page still get the tool's text as it was written, since it is the answer.
TEST_F(SecretsAudit, AToolErrorQuotingItsOwnSecretIsMaskedOnlyInTheLog) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  const auto vendor = engine::vendors()[0];
  server.on("POST", "/v1/messages", [&](const testkit::RecordedRequest& r) {
    // The second round carries the tool's answer.
    if (r.body.find("tool_result") != std::string::npos) return vendor.text("It failed.");
    return vendor.tools(
        {{"toolu_1", "tool_error", json{{"text", "token ${FIXTURE_SECRET} refused"}}}});
  });
  ok("create_onboarding_user", {{"name", "Ann"}, {"email", "ann@example.com"}});
  ok("set_llm_api_key", {{"provider", vendor.name}, {"apiKey", vendor.key}});
  ok("set_active_model", {{"model", vendor.model}});
  const std::string desk = ok("create_desk", {{"name", "Work"}, {"category", "Personal"}})["id"];
  const int64_t conversation = ok("create_conversation_for_desk", {{"deskId", desk}})["id"];
  Json config = {{"name", "local"},
                 {"transport_type", "Stdio"},
                 {"command", "node"},
                 {"args", testkit::fixture_config("local").args},
                 {"env", {{"FIXTURE_SECRET", kEnvSecret}}},
                 {"working_dir", nullptr},
                 {"url", nullptr},
                 {"headers", Json::object()}};
  const int64_t id = ok("mcp_add_server", {{"deskId", desk}, {"config", config}})["id"];
  ok("mcp_connect_server", {{"deskId", desk}, {"serverId", std::to_string(id)}});

  testkit::LogCapture logs;
  ok("execute_llm_interaction", {{"content", "Use a tool"},
                                 {"fileResourceIds", json::array()},
                                 {"conversationId", conversation},
                                 {"conversationHistory", json::array()},
                                 {"deskId", desk}});
  m_app.app().state<mcp::MCPRegistry>().disconnect_all();

  EXPECT_TRUE(logs.contains("❌ Tool tool_error reported an error: token *** refused")) << [&] {
    std::string out;
    for (const auto& m : logs.messages()) out += "\n  " + m;
    return out;
  }();
  Hits logged;
  for (const auto& record : logs.records())
    logged.scan("the log record \"" + record.message.substr(0, 80) + "\"", record.message);
  EXPECT_EQ(logged.all(), std::vector<std::string>{});

  const std::string unmasked = "token " + kEnvSecret + " refused";
  auto completed = m_app.events().events_named("tool-execution-completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].payload["errorMessage"], unmasked);
  std::vector<json> sent;
  for (const auto& request : server.requests())
    if (request.path == "/v1/messages") sent.push_back(json::parse(request.body));
  ASSERT_EQ(sent.size(), 2u);
  const json& told = sent[1]["messages"].back()["content"][0];
  EXPECT_EQ(told["type"], "tool_result") << told.dump();
  EXPECT_EQ(told["is_error"], true) << told.dump();
  EXPECT_NE(told.dump().find(unmasked), std::string::npos) << told.dump();
}

}  // namespace
}  // namespace tandemix
