// Chat turns whose tools are real tool servers (the reference server from
// npm and our fixture server), connected to the desk through the registry,
// with the model faked on loopback: the whole road of a chat message.
#include <gtest/gtest.h>

#include <future>

#include "engine/chat_turn_fixture.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/registry.hpp"
#include "support/process.hpp"

namespace tandemix::engine {
namespace {

class RealToolsTest : public ChatTurnTest {
 protected:
  void SetUp() override {
    ChatTurnTest::SetUp();
    if (!env.ready() || !testkit::npm_fixtures_installed()) return;
    auto& registry = app().state<mcp::MCPRegistry>();
    auto everything = registry.connect_server(app().events(), desk, mcp::ServerId(1),
                                              testkit::everything_config());
    ASSERT_TRUE(everything) << everything.error().message();
    auto fixture = registry.connect_server(app().events(), desk, mcp::ServerId(2),
                                           testkit::fixture_config("fx"));
    ASSERT_TRUE(fixture) << fixture.error().message();
    events().clear();
  }
  void TearDown() override {
    app().state<mcp::MCPRegistry>().disconnect_all();
    ChatTurnTest::TearDown();
  }

  std::string text_of(const std::optional<std::string>& stored_result) {
    if (!stored_result) return "";
    auto value = parse_json(*stored_result);
    return value ? testkit::first_text(*value) : "";
  }

  testkit::McpTestEnvironment env;
};

TEST_F(RealToolsTest, TwoParallelCallsOverTwoRounds) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  server.enqueue(vendors()[0].tools(
      {{"toolu_1", "get-sum", json{{"a", 2}, {"b", 3}}}, {"toolu_2", "slow", json{{"ms", 400}}}}));
  server.enqueue(vendors()[0].tools({{"toolu_3", "echo", json{{"message", "again"}}},
                                     {"toolu_4", "no-such-tool", json::object()}}));
  server.enqueue(vendors()[0].text("All done."));

  auto answer = test_app().invoke("execute_llm_interaction", turn_args("Add and wait"));
  ASSERT_TRUE(answer) << answer.error().message();
  Json result = *parse_json(*answer);
  EXPECT_EQ(result["totalRounds"], 3);
  EXPECT_EQ(result["totalToolsExecuted"], 4);
  EXPECT_EQ(result["conversationComplete"], true);
  ASSERT_EQ(result["toolSummary"].size(), 4u);
  EXPECT_EQ(result["toolSummary"][3]["status"], "error");
  EXPECT_EQ(result["toolSummary"][3]["description"],
            "Tool 'no-such-tool' not found in desk " + desk);

  // The model was offered the desk's tools of both servers.
  json first = request_body(0);
  std::vector<std::string> offered;
  for (const auto& tool : first["tools"]) offered.push_back(tool["name"]);
  for (const char* name : {"echo", "get-sum", "trigger-long-running-operation", "slow"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;

  EXPECT_EQ(turn_events(),
            (std::vector<std::string>{
                "llm-content-received", "tool-execution-started", "tool-execution-started",
                "tool-execution-completed", "tool-execution-completed", "llm-content-received",
                "tool-execution-started", "tool-execution-started", "tool-execution-completed",
                "tool-execution-completed", "llm-content-received", "interaction-complete"}));
  // get-sum answers before the 400 ms "slow" call.
  auto completed = events().events_named("tool-execution-completed");
  EXPECT_EQ(completed[0].payload["toolName"], "get-sum");
  EXPECT_EQ(completed[0].payload["resultData"]["content"][0]["text"], "The sum of 2 and 3 is 5.");
  EXPECT_EQ(completed[1].payload["toolName"], "slow");
  EXPECT_GE(completed[1].payload["executionTimeMs"].get<uint64_t>(), 400u);

  auto stored = items();
  EXPECT_EQ(item_kinds(),
            (std::vector<std::string>{"user", "assistant", "tool_execution:get-sum",
                                      "tool_execution:slow", "assistant", "tool_execution:echo",
                                      "tool_execution:no-such-tool", "assistant"}));
  EXPECT_EQ(text_of(stored[2].result), "The sum of 2 and 3 is 5.");
  EXPECT_EQ(stored[2].parameters, R"({"a":2,"b":3})");
  EXPECT_EQ(text_of(stored[5].result), "Echo: again");
  EXPECT_EQ(stored[5].round_number, 2);
  EXPECT_EQ(stored[6].error, "Tool 'no-such-tool' not found in desk " + desk);
  EXPECT_EQ(stored[7].content, "All done.");

  // Round 2's request carries round 1's results for the right calls.
  json second = request_body(1);
  const json& results = second["messages"].back()["content"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["tool_use_id"], "toolu_1");
  EXPECT_NE(results[0]["content"][0]["text"].get<std::string>().find("The sum of 2 and 3 is 5."),
            std::string::npos);
  EXPECT_EQ(results[1]["tool_use_id"], "toolu_2");
  json third = request_body(2);
  EXPECT_EQ(third["messages"].back()["content"][1]["is_error"], true);
}

// The names of the tools a provider request offered the model.
std::vector<std::string> offered_in(const json& request) {
  std::vector<std::string> names;
  for (const auto& tool : request.value("tools", json::array())) names.push_back(tool["name"]);
  return names;
}

bool offers(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(RealToolsTest, ARoundOffersOnlyTheServersConnectedAtThatRound) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  // Round 1 calls the fixture server's "crash": its process exits under the
  // call. Round 2 is offered the reference server's tools only, and its
  // call goes through.
  server.enqueue(vendors()[0].tools({{"toolu_1", "crash", json::object()}}));
  server.enqueue(vendors()[0].tools({{"toolu_2", "echo", json{{"message", "still"}}}}));
  server.enqueue(vendors()[0].text("Done."));
  testkit::LogCapture logs;
  auto answer = test_app().invoke("execute_llm_interaction", turn_args("Crash it"));
  ASSERT_TRUE(answer) << answer.error().message();

  const auto first = offered_in(request_body(0));
  EXPECT_TRUE(offers(first, "crash"));
  EXPECT_TRUE(offers(first, "shared_tool"));
  for (int round : {1, 2}) {
    SCOPED_TRACE(round);
    const auto later = offered_in(request_body(round));
    EXPECT_FALSE(offers(later, "crash"));
    EXPECT_FALSE(offers(later, "shared_tool"));
    EXPECT_TRUE(offers(later, "get-sum"));
  }
  auto stored = items();
  ASSERT_EQ(item_kinds(),
            (std::vector<std::string>{"user", "assistant", "tool_execution:crash", "assistant",
                                      "tool_execution:echo", "assistant"}));
  EXPECT_EQ(stored[2].error, "MCP server 'fx' exited (exit status 3)");
  EXPECT_EQ(text_of(stored[4].result), "Echo: still");
  // The call that ended its server is one line: the server's end (the
  // analytics sender, which has no server here, aside).
  app().state<mcp::MCPRegistry>().settle_ends_for_testing();
  EXPECT_EQ(logs.warnings("quillmar_tandemix::commands::analytics"),
            std::vector<std::string>{
                "❌ [MCP] Server stopped: fx - MCP server 'fx' exited (exit status 3)"});
}

// A round after every server it called has ended: its history holds the
// calls, so the request still defines the tools they named (Anthropic
// refuses a request whose history holds tool calls and that defines none),
// and lets the model call none of them.
TEST_F(RealToolsTest, ARoundAfterEveryServerEndedDefinesTheToolsItsHistoryCallsButOffersNone) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  app().state<mcp::MCPRegistry>().disconnect_server(app().events(), desk, mcp::ServerId(1));
  server.enqueue(vendors()[0].tools({{"toolu_1", "crash", json::object()}}));
  server.enqueue(vendors()[0].text("It stopped."));
  auto answer = test_app().invoke("execute_llm_interaction", turn_args("Crash it"));
  ASSERT_TRUE(answer) << answer.error().message();

  const json first = request_body(0);
  EXPECT_TRUE(offers(offered_in(first), "crash"));
  EXPECT_FALSE(first.contains("tool_choice"));
  const json second = request_body(1);
  EXPECT_TRUE(offers(offered_in(second), "crash"));
  EXPECT_EQ(second["tool_choice"], (json{{"type", "none"}}));
  EXPECT_EQ(item_kinds(),
            (std::vector<std::string>{"user", "assistant", "tool_execution:crash", "assistant"}));
}

TEST_F(RealToolsTest, CancelDuringToolCallsStopsTheServerCall) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  server.enqueue(vendors()[0].tools(
      {{"toolu_1", "echo", json{{"message", "quick"}}},
       {"toolu_2", "trigger-long-running-operation", json{{"duration", 60}, {"steps", 2}}}}));
  auto turn = std::async(std::launch::async, [&] {
    return test_app().invoke("execute_llm_interaction", turn_args("Go"));
  });
  ASSERT_TRUE(events().wait_for("tool-execution-completed", 60s))
      << "the echo call was never reported complete";
  auto cancelled = test_app().invoke("cancel_llm_interaction", {{"conversationId", conversation}});
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  ASSERT_EQ(turn.wait_for(10s), std::future_status::ready) << "the 60 s call was cut short";
  auto answer = turn.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Interaction cancelled");

  EXPECT_EQ(item_kinds(),
            (std::vector<std::string>{"user", "assistant", "tool_execution:echo",
                                      "tool_execution:trigger-long-running-operation", "system"}));
  auto stored = items();
  EXPECT_EQ(text_of(stored[2].result), "Echo: quick");
  EXPECT_EQ(stored[3].error, "Cancelled by user");
  EXPECT_EQ(stored[4].content, "User cancelled interaction");
  auto event = events().events_named("interaction-cancelled").at(0).payload;
  EXPECT_EQ(event["cancelledTools"], 1);
  EXPECT_EQ(event["interactionRound"], 1);

  // The servers stay usable: the next turn's call goes through.
  server.enqueue(vendors()[0].tools({{"toolu_5", "echo", json{{"message", "after"}}}}));
  server.enqueue(vendors()[0].text("Fine."));
  auto next = test_app().invoke("execute_llm_interaction", turn_args("Again"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(text_of(items().at(7).result), "Echo: after");
}

}  // namespace
}  // namespace tandemix::engine
