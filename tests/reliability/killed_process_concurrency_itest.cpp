// The application killed outright (SIGKILL) in the middle of a chat turn,
// with a tool server running a long call: the commands run in the invoke
// tool's process against a real data folder, the model faked on loopback.
// Afterwards the database file is sound, every stored item is there once,
// the next process signs in again and its turn works, and the killed
// process's tool server does not outlive it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/chat_turn_fixture.hpp"
#include "main/invoke_process.hpp"
#include "mcp/mcp_fixture.hpp"
#include "support/crypto.hpp"
#include "support/process.hpp"

extern char** environ;

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fakes = testkit::llm_fakes;
using testkit::InvokeProcess;
using testkit::ModelScript;
using testkit::processes_with;

std::string sqlite_shell(const fs::path& db, const std::string& sql) {
  std::string command = "sqlite3 '" + db.string() + "' '" + sql + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "(no sqlite3)";
  std::string out;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(KilledProcess, SigkillDuringAChatTurn) {
  testkit::McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  testkit::FakeHttpServer fake;
  ModelScript model(fake);
  testkit::TempDir dir;
  const fs::path data = dir.path() / "data";
  const std::string label = "killed-" + std::to_string(random_u32());
  const auto vendor = engine::vendors()[0];

  json desk, conversation, server;
  {
    InvokeProcess app(data, fake.base_url());
    ASSERT_TRUE(app.started());
    app.ok("create_onboarding_user", {{"name", "Ann"}, {"email", "ann@example.com"}});
    desk = app.ok("create_desk", {{"name", "Work"}, {"category", "Personal"}})["id"];
    conversation = app.ok("create_conversation_for_desk", {{"deskId", desk}})["id"];
    app.ok("set_llm_api_key", {{"provider", vendor.name}, {"apiKey", vendor.key}});
    app.ok("set_active_model", {{"model", vendor.model}});
    auto config = testkit::fixture_config(label);
    server = app.ok("mcp_add_server", {{"deskId", desk},
                                       {"config",
                                        {{"name", label},
                                         {"transport_type", "Stdio"},
                                         {"command", "node"},
                                         {"args", config.args},
                                         {"env", json::object()},
                                         {"working_dir", nullptr},
                                         {"url", nullptr},
                                         {"headers", json::object()}}}})["id"];
    app.ok("mcp_connect_server",
           {{"deskId", desk}, {"serverId", std::to_string(server.get<int64_t>())}});
    ASSERT_EQ(processes_with(label).size(), 1u);

    // Round 1 asks for a quick call and one that would take ten minutes.
    model.add(vendor.tools(
        {{"toolu_1", "echo", json{{"text", "quick"}}}, {"toolu_2", "slow", json{{"ms", 600000}}}}));
    app.send("execute_llm_interaction", {{"content", "Do both"},
                                         {"fileResourceIds", json::array()},
                                         {"conversationId", conversation},
                                         {"conversationHistory", json::array()},
                                         {"deskId", desk}});
    ASSERT_TRUE(app.wait_for_event("event tool-execution-completed "));
    app.kill_now();
  }

  // The killed process's server does not outlive it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!processes_with(label).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(processes_with(label).empty()) << "the tool server outlived the killed application";

  const fs::path db = data / "quillmar-tandemix.db";
  EXPECT_EQ(sqlite_shell(db, "PRAGMA integrity_check"), "ok");

  // What was stored before the kill is there once; nothing half-written.
  InvokeProcess again(data, fake.base_url());
  ASSERT_TRUE(again.started());
  ASSERT_FALSE(again.ok("restore_session").is_null()) << "the session survives the kill";
  json items = again.ok("load_chat_message_items", {{"conversationId", conversation}});
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["item_type"], "user");
  EXPECT_EQ(items[0]["content"], "Do both");
  EXPECT_EQ(items[0]["sequence"], 1);
  EXPECT_EQ(items[1]["item_type"], "assistant");
  EXPECT_EQ(items[1]["sequence"], 2);

  // The next turn works, with the server connected again.
  again.ok("mcp_connect_server",
           {{"deskId", desk}, {"serverId", std::to_string(server.get<int64_t>())}});
  model.add(vendor.tools({{"toolu_3", "echo", json{{"text", "after"}}}}));
  model.add(vendor.text("All good."));
  json result = again.ok("execute_llm_interaction", {{"content", "Again"},
                                                     {"fileResourceIds", json::array()},
                                                     {"conversationId", conversation},
                                                     {"conversationHistory", json::array()},
                                                     {"deskId", desk}});
  EXPECT_EQ(result["totalRounds"], 2);
  items = again.ok("load_chat_message_items", {{"conversationId", conversation}});
  ASSERT_EQ(items.size(), 6u) << items.dump();
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]["sequence"], i + 1);
  EXPECT_EQ(items[5]["content"], "All good.");
  EXPECT_EQ(again.finish(), 0);
  EXPECT_TRUE(processes_with(label).empty()) << "quit leaves no server";
  EXPECT_EQ(sqlite_shell(db, "PRAGMA integrity_check"), "ok");
}

// The children die with the application, not with the thread that happened
// to start them: a worker that retires leaves its servers running.
TEST(KilledProcess, ChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<process::ChildProcess> child;
  std::thread starter([&] {
    auto spawned = process::ChildProcess::spawn({"/bin/sleep", {"30"}});
    ASSERT_TRUE(spawned) << spawned.error().message();
    child = std::move(*spawned);
  });
  starter.join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(child->poll_exit())
      << "ended with its starting thread: " << child->poll_exit()->describe();
  child->stop(0ms, 0ms);
}

}  // namespace
}  // namespace tandemix
