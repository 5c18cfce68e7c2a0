// Feedback reports end to end: the database reads, the analysis against a
// loopback model, and the ticket posted to a loopback webhook.
#include <gtest/gtest.h>

#include "accounts/auth_state.hpp"
#include "magic/feedback.hpp"
#include "magic/magic_fixture.hpp"
#include "magic/prompts.hpp"

namespace tandemix::magic {
namespace {

using llm_types::Vendor;
using nlohmann::json;
using namespace testkit;
using namespace testkit::llm_fakes;

const json kAnalysis = {
    {"ticketName", "  Search server rate limit breaks lookups "},
    {"problemSummary", "The search server answers 429 after a burst of calls.\n"},
    {"potentialSolution", "Lower the call rate or raise the server's quota."}};

class FeedbackTest : public MagicTest {
 protected:
  FeedbackTest() {
    exec(
        "INSERT INTO desks (id, name, category, integrations) VALUES ('desk-1', 'D', 'Work', "
        "'[]')");
    exec("INSERT INTO conversations (user_id, desk_id) VALUES (1, 'desk-1')");
    m_feedback.magic = m_env;
    m_feedback.webhook_url = m_webhook.url("/hooks/5f3k2m9q8w7e6r5t4y3u2i1o0p9a8s7d");
    m_feedback.platform = "linux";
  }
  void exec(const std::string& sql, db::Params params = {}) {
    auto conn = db::get_connection(m_app.app());
    ASSERT_TRUE(conn);
    auto done = conn->execute(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  // The model API behind `model`, with an Anthropic key or with no key at all.
  void use_model(FakeHttpServer& model, bool with_key) {
    m_feedback.magic.endpoints = endpoints_for(model);
    m_feedback.magic.api_key = [with_key](Vendor provider) -> Result<std::string> {
      if (with_key && provider == Vendor::Anthropic) return std::string("sk-ant");
      return fail("none");
    };
  }
  void sign_in_ann() {
    exec("INSERT INTO users (id, email, name) VALUES (1, ' ann@example.com ', 'Ann Lee ')");
    exec("INSERT INTO users (id, email, name) VALUES (2, 'bob@example.com', 'Bob')");
    exec(
        "INSERT INTO user_sessions (user_id, session_token, is_active, last_accessed) VALUES "
        "(2, 't2', 1, '2025-01-01 00:00:00'), (1, 't1', 1, '2025-02-01 00:00:00'), "
        "(2, 't3', 0, '2025-03-01 00:00:00')");
  }
  void tool_item(int round, int sequence, std::optional<std::string> name,
                 std::optional<std::string> parameters, std::optional<std::string> result,
                 std::optional<std::string> error, std::optional<int64_t> time_ms) {
    exec(
        "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
        "round_number, tool_name, parameters, result, error, execution_time_ms) VALUES (?1, 1, "
        "'tool_execution', ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {"tool-" + std::to_string(sequence), sequence, round, name, parameters, result, error,
         time_ms});
  }
  void server(const std::string& name, std::optional<std::string> command,
              std::optional<std::string> args, bool active = true) {
    exec(
        "INSERT INTO mcp_servers (desk_id, name, transport_type, command, args, is_active) "
        "VALUES ('desk-1', ?1, 'stdio', ?2, ?3, ?4)",
        {name, command, args, active});
  }
  Result<void> submit(std::string text = "Search keeps failing") {
    return submit_feedback(m_feedback, std::move(text), 1, "desk-1");
  }

  FakeHttpServer m_webhook;
  FeedbackEnvironment m_feedback;
};

TEST_F(FeedbackTest, TheTicketReachesTheWebhook) {
  sign_in_ann();
  tool_item(2, 1, "search_late", R"({"q":"late"})", R"({"hits":[]})", std::nullopt, 40);
  tool_item(1, 2, "search", R"({"q":"milk","api_token":"tok-123"})", "0123456789", std::nullopt,
            85);
  tool_item(1, 3, "fetch", "not json", std::nullopt, "HTTP 429", 300);
  server("search", "npx", R"(["-y","@acme/search-server","--port","1"])");
  server("local", "node", R"(["/opt/server.js"])");
  server("odd", std::nullopt, R"(["a","b"])");
  server("inactive", "npx", R"(["-y","@acme/off"])", false);
  set_key(Vendor::Anthropic, "sk-ant-feedback");
  m_model.enqueue(
      anthropic_message({anthropic_tool_use("toolu_1", "create_bug_report", kAnalysis)}));
  m_webhook.enqueue(CannedResponse::text(200, "Accepted"));

  LogCapture logs;
  auto done = submit("  Search keeps failing \n");
  ASSERT_TRUE(done) << done.error().message();

  // The analysis was asked with the stored data.
  const std::string prompt = json::parse(m_model.requests().at(0).body)["messages"][0]["content"];
  EXPECT_NE(prompt.find("USER FEEDBACK:\n  Search keeps failing \n\n\nUSER INFORMATION:\nName: "
                        "Ann Lee \nEmail:  ann@example.com \n\nMCP SERVERS CONNECTED:\n- search: "
                        "@acme/search-server\n- local: node\n- odd: unknown\n\nTOOL EXECUTION "
                        "HISTORY:\nTool: search [SUCCESS] → 10 chars (85ms)\n"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("Tool: fetch [FAILED] → Error: HTTP 429 (300ms)\nParameters: {}"),
            std::string::npos);

  auto posts = m_webhook.requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/hooks/5f3k2m9q8w7e6r5t4y3u2i1o0p9a8s7d");
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
  auto payload = parse_json(posts[0].body);
  ASSERT_TRUE(payload);
  std::vector<std::string> keys;
  for (auto it = payload->begin(); it != payload->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"userName", "userEmail", "ticketName", "ticketDescription"}));
  EXPECT_EQ((*payload)["userName"], "Ann Lee");
  EXPECT_EQ((*payload)["userEmail"], "ann@example.com");
  EXPECT_EQ((*payload)["ticketName"], "Search server rate limit breaks lookups");
  EXPECT_EQ((*payload)["ticketDescription"],
            "### User Feedback\nSearch keeps failing\n\n### Problem Summary\nThe search server "
            "answers 429 after a burst of calls.\n\n### Action Sequence\n"
            "**search:** [SUCCESS] → 10 chars (85ms)\n⎿ api_token: [masked]\n⎿ q: milk\n\n"
            "**fetch:** [FAILED] → HTTP 429 (300ms)\n\n"
            "**search_late:** [SUCCESS] → 11 chars (40ms)\n⎿ q: late\n\n"
            "### Potential Solution\nLower the call rate or raise the server's quota.\n\n"
            "### Environment\n- App Version: 0.7.1\n- Platform: linux\n- User: Ann Lee "
            "(ann@example.com)");
  EXPECT_EQ(posts[0].body.find("tok-123"), std::string::npos);

  EXPECT_TRUE(logs.contains("🐛 [Feedback] Bug report for conversation 1, desk desk-1"));
  EXPECT_TRUE(logs.contains("🎫 [Feedback] AI generated ticket: "));
  EXPECT_TRUE(logs.contains("📤 [Feedback] Sending webhook with payload length: " +
                            std::to_string(posts[0].body.size()) + " chars"));
  EXPECT_TRUE(logs.contains("✅ [Feedback] Bug report submitted successfully"));
}

TEST_F(FeedbackTest, DefaultsWithoutSessionCallsOrAnalysisMembers) {
  set_key(Vendor::OpenAI, "sk-openai");
  m_model.enqueue(openai_completion(
      std::nullopt, {openai_tool_call("call_1", "create_bug_report", R"({"problemSummary":42})")}));
  m_webhook.enqueue(CannedResponse::text(201, ""));
  ASSERT_TRUE(submit());

  auto payload = parse_json(m_webhook.requests().at(0).body);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["userName"], "Unknown User");
  EXPECT_EQ((*payload)["userEmail"], std::string(kPlaceholderEmail));
  EXPECT_EQ((*payload)["ticketName"], "Bug Report");
  EXPECT_EQ((*payload)["ticketDescription"],
            "### User Feedback\nSearch keeps failing\n\n### Problem Summary\nNo summary "
            "available\n\nNo tool executions recorded\n\n### Potential Solution\nNo solution "
            "suggested\n\n### Environment\n- App Version: 0.7.1\n- Platform: linux\n- User: "
            "Unknown User (" +
                std::string(kPlaceholderEmail) + ")");
  const std::string prompt = json::parse(m_model.requests().at(0).body)["messages"][1]["content"];
  EXPECT_NE(prompt.find("MCP SERVERS CONNECTED:\nNo MCP servers connected\n\nTOOL EXECUTION "
                        "HISTORY:\n\n\n"),
            std::string::npos);
}

TEST_F(FeedbackTest, FailuresGiveTheirTextsAndSendNothingMore) {
  struct Case {
    const char* name;
    bool key;
    std::optional<std::string> webhook_url;  // absent: the fake
    std::optional<CannedResponse> webhook_reply;
    std::string error;
    size_t model_requests;
    size_t posts;
  };
  const Case cases[] = {
      {"not configured", true, "", std::nullopt, "Feedback is not configured for this build", 0, 0},
      {"webhook 404", true, std::nullopt, CannedResponse::text(404, "no such hook"),
       "Feedback service returned error (404 Not Found). Please try again later.", 1, 1},
      {"webhook 500", true, std::nullopt, CannedResponse::text(500, "oops"),
       "Feedback service returned error (500 Internal Server Error). Please try again later.", 1,
       1},
      {"webhook unreachable", true, TestApp::loopback_endpoints().feedback_webhook_url,
       std::nullopt, "Failed to submit feedback. Please check your connection and try again.", 1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer model, webhook;
    use_model(model, c.key);
    m_feedback.webhook_url = c.webhook_url ? *c.webhook_url : webhook.url("/hook");
    model.enqueue(anthropic_message({anthropic_tool_use("t", "create_bug_report", kAnalysis)}));
    if (c.webhook_reply) webhook.enqueue(*c.webhook_reply);

    LogCapture logs;
    auto done = submit();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_EQ(model.request_count(), c.model_requests);
    EXPECT_EQ(webhook.request_count(), c.posts);
    if (c.webhook_reply && c.webhook_reply->status == 404) {
      EXPECT_TRUE(
          logs.contains("❌ [Feedback] Webhook failed with status 404 Not Found: no such hook"));
    }
  }
}

TEST_F(FeedbackTest, AFailedAnalysisStillSendsTheReport) {
  struct Case {
    const char* name;
    bool key;
    std::optional<CannedResponse> model_reply;
    std::string analysis_error;
    size_t model_requests;
  };
  const Case cases[] = {
      {"no key", false, std::nullopt,
       "No LLM provider configured. Please add an API key in Settings to use magic operations.", 0},
      {"prose instead of the tool", true,
       anthropic_message({anthropic_text("I think search is slow.")}), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer model, webhook;
    use_model(model, c.key);
    m_feedback.webhook_url = webhook.url("/hook");
    if (c.model_reply) model.enqueue(*c.model_reply);
    webhook.enqueue(CannedResponse::text(200, "Accepted"));

    LogCapture logs;
    auto done = submit("  Search keeps failing \n");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(model.request_count(), c.model_requests);
    ASSERT_EQ(webhook.request_count(), 1u);
    auto payload = parse_json(webhook.requests().at(0).body);
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["ticketName"], "Bug Report");
    const std::string description = (*payload)["ticketDescription"];
    EXPECT_EQ(description.rfind("### User Feedback\nSearch keeps failing\n\n### Problem Summary\n"
                                "The automatic analysis failed: " +
                                    c.analysis_error,
                                0),
              0u)
        << description;
    EXPECT_NE(description.find("### Potential Solution\nNo solution suggested: the automatic "
                               "analysis failed\n\n### Environment\n"),
              std::string::npos)
        << description;
    EXPECT_TRUE(
        logs.contains("⚠️ [Feedback] Analysis failed, sending the report without it: "));
    EXPECT_TRUE(logs.contains("✅ [Feedback] Bug report submitted successfully"));
  }
}

TEST_F(FeedbackTest, DatabaseFailuresNameTheirStep) {
  // A stored tool call without a name cannot be read.
  tool_item(1, 1, std::nullopt, "{}", "x", std::nullopt, 1);
  auto history = fetch_tool_execution_history(m_env.db_path, 1);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().message().rfind("Failed to collect tool executions: ", 0), 0u)
      << history.error().message();

  TempDir empty;
  const auto nowhere = empty.path() / "fresh.db";
  EXPECT_EQ(get_user_info(nowhere).error().message(),
            "Failed to prepare query: no such table: users");
  EXPECT_EQ(fetch_mcp_servers(nowhere, "d").error().message(),
            "Failed to prepare query: no such table: mcp_servers");
  EXPECT_EQ(fetch_tool_execution_history(empty.path() / "missing" / "x.db", 1)
                .error()
                .message()
                .rfind("Failed to get database connection: ", 0),
            0u);
}

TEST_F(FeedbackTest, ServerPackageNames) {
  const std::tuple<const char*, std::optional<std::string>, std::optional<std::string>, const char*>
      cases[] = {
          {"npx", "npx", R"(["-y","@acme/a"])", "@acme/a"},
          {"later -y", "npx", R"(["--quiet","-y","@acme/b"])", "@acme/b"},
          {"-y last", "npx", R"(["x","-y"])", "npx"},
          {"node", "node", R"(["server.js"])", "node"},
          {"no command", std::nullopt, R"(["a","b"])", "unknown"},
          {"not strings", "uvx", R"(["-y",5])", "uvx"},
          {"not json", "uvx", "-y pkg", "uvx"},
          {"null args", std::nullopt, std::nullopt, "unknown"},
      };
  for (const auto& [name, command, args, package] : cases) server(name, command, args);
  auto servers = fetch_mcp_servers(m_env.db_path, "desk-1");
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->size(), std::size(cases));
  for (size_t i = 0; i < servers->size(); ++i) {
    EXPECT_EQ((*servers)[i].name, std::get<0>(cases[i]));
    EXPECT_EQ((*servers)[i].package_name, std::get<3>(cases[i]));
  }
}

TEST_F(FeedbackTest, TheCommandUsesTheBuildsWebhookAddress) {
  // A build without an address refuses at once.
  TestApp unconfigured([] {
    EndpointSet endpoints = TestApp::loopback_endpoints();
    endpoints.feedback_webhook_url.clear();
    return endpoints;
  }());
  auto refused = unconfigured.invoke_text(
      "submit_feedback", R"({"feedback":"x","conversationId":1,"deskId":"desk-1"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Feedback is not configured for this build");

  auto mistyped = unconfigured.invoke_text(
      "submit_feedback", R"({"feedback":"x","conversationId":1.5,"deskId":"desk-1"})");
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().message().rfind(
                "invalid args `conversationId` for command `submit_feedback`", 0),
            0u);

  EXPECT_EQ(current_platform_name(), "linux");
}

}  // namespace
}  // namespace tandemix::magic
