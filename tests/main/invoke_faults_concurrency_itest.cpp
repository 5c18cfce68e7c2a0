// Faults as a user meets them, through tandemix-invoke with the model faked
// on loopback and real tool servers: a tool answer marked as an error, a
// reply that is not a message, and a deleted desk whose servers must end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/chat_turn_fixture.hpp"
#include "main/invoke_process.hpp"
#include "mcp/mcp_fixture.hpp"
#include "support/crypto.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::InvokeProcess;
using testkit::ModelScript;
using testkit::processes_with;

json server_form(const mcp::MCPServerConfig& config) {
  return {{"name", config.name}, {"transport_type", "Stdio"}, {"command", "node"},
          {"args", config.args}, {"env", json::object()},     {"working_dir", nullptr},
          {"url", nullptr},      {"headers", json::object()}};
}

// A signed-in user with a desk, a conversation and the Anthropic model.
struct Workspace {
  json desk;
  json conversation;
};

Workspace set_up(InvokeProcess& app) {
  const auto vendor = engine::vendors()[0];
  app.ok("create_onboarding_user", {{"name", "Ann"}, {"email", "ann@example.com"}});
  Workspace out;
  out.desk = app.ok("create_desk", {{"name", "Work"}, {"category", "Personal"}})["id"];
  out.conversation = app.ok("create_conversation_for_desk", {{"deskId", out.desk}})["id"];
  app.ok("set_llm_api_key", {{"provider", vendor.name}, {"apiKey", vendor.key}});
  app.ok("set_active_model", {{"model", vendor.model}});
  return out;
}

json interaction(const Workspace& w, const std::string& content) {
  return {{"content", content},
          {"fileResourceIds", json::array()},
          {"conversationId", w.conversation},
          {"conversationHistory", json::array()},
          {"deskId", w.desk}};
}

std::vector<json> model_requests(const testkit::FakeHttpServer& fake) {
  std::vector<json> out;
  for (const auto& request : fake.requests())
    if (request.method == "POST" && request.path == "/v1/messages")
      out.push_back(json::parse(request.body));
  return out;
}

// The reference server refuses echo without its argument by answering
// isError: the call is stored as failed and the model is told so.
TEST(InvokeFaults, AToolAnswerMarkedAsErrorIsAFailedCall) {
  testkit::McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  testkit::FakeHttpServer fake;
  ModelScript model(fake);
  testkit::TempDir dir;
  InvokeProcess app(dir.path() / "data", fake.base_url());
  ASSERT_TRUE(app.started());
  Workspace w = set_up(app);
  json server = app.ok("mcp_add_server",
                       {{"deskId", w.desk}, {"config", server_form(testkit::everything_config())}});
  app.ok("mcp_connect_server",
         {{"deskId", w.desk}, {"serverId", std::to_string(server["id"].get<int64_t>())}});

  const auto vendor = engine::vendors()[0];
  model.add(vendor.tools({{"toolu_1", "echo", json::object()}}));
  model.add(vendor.text("It failed."));
  json result = app.ok("execute_llm_interaction", interaction(w, "Echo nothing"));
  EXPECT_EQ(result["totalRounds"], 2);

  json items = app.ok("load_chat_message_items", {{"conversationId", w.conversation}});
  json tool;
  for (const auto& item : items)
    if (item["item_type"] == "tool_execution") tool = item;
  ASSERT_TRUE(tool.is_object()) << items.dump();
  ASSERT_TRUE(tool["error"].is_string()) << tool.dump();
  EXPECT_NE(tool["error"].get<std::string>().find("-32602"), std::string::npos) << tool.dump();
  // The server's answer is the error, not a result: a reload shows no raw
  // Result block on the failed card.
  EXPECT_TRUE(tool["result"].is_null()) << tool.dump();
  EXPECT_TRUE(app.wait_for_event("event tool-execution-completed "));

  auto sent = model_requests(fake);
  ASSERT_EQ(sent.size(), 2u);
  const json& told = sent[1]["messages"].back()["content"][0];
  EXPECT_EQ(told["type"], "tool_result");
  EXPECT_EQ(told["is_error"], true) << told.dump();
  EXPECT_NE(told["content"][0]["text"].get<std::string>().find("-32602"), std::string::npos)
      << told.dump();
  EXPECT_EQ(app.finish(), 0);
}

// A 200 answer whose body is `null` ends the turn with an error event, not
// with an empty answer.
TEST(InvokeFaults, AReplyThatIsNotAMessageEndsTheTurn) {
  testkit::FakeHttpServer fake;
  ModelScript model(fake);
  testkit::TempDir dir;
  InvokeProcess app(dir.path() / "data", fake.base_url());
  ASSERT_TRUE(app.started());
  Workspace w = set_up(app);
  model.add(testkit::CannedResponse::json(200, nullptr));
  app.send("execute_llm_interaction", interaction(w, "Hello"));
  const std::string answer = app.answer();
  EXPECT_EQ(answer.rfind("error ", 0), 0u) << answer;
  EXPECT_NE(answer.find("Unexpected response from Claude: not a message"), std::string::npos)
      << answer;
  EXPECT_TRUE(app.wait_for_event("event interaction-error "));
  EXPECT_EQ(app.finish(), 0);
}

// Deleting a desk answers at once and ends its servers behind it (they hold
// the vault's secrets), leaving no status of them.
TEST(InvokeFaults, DeletingADeskEndsItsServers) {
  testkit::McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  testkit::FakeHttpServer fake;
  testkit::TempDir dir;
  const std::string label = "deleted-desk-" + std::to_string(random_u32());
  InvokeProcess app(dir.path() / "data", fake.base_url());
  ASSERT_TRUE(app.started());
  Workspace w = set_up(app);
  json server = app.ok("mcp_add_server", {{"deskId", w.desk},
                                          {"config", server_form(testkit::fixture_config(label))}});
  app.ok("mcp_connect_server",
         {{"deskId", w.desk}, {"serverId", std::to_string(server["id"].get<int64_t>())}});
  ASSERT_EQ(processes_with(label).size(), 1u);
  EXPECT_EQ(app.ok("mcp_get_all_server_statuses", {{"deskId", w.desk}}).size(), 1u);

  app.ok("delete_desk", {{"deskId", w.desk}});
  // A bound for "it ends", far above a server's grace of 2 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!processes_with(label).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(processes_with(label).empty()) << "the deleted desk's server still runs";
  json statuses = app.ok("mcp_get_all_server_statuses", {{"deskId", w.desk}});
  while (!statuses.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    statuses = app.ok("mcp_get_all_server_statuses", {{"deskId", w.desk}});
  }
  EXPECT_TRUE(statuses.empty()) << statuses.dump();
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace tandemix
