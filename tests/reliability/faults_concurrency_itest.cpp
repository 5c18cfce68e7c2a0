// Faults from outside during chat turns, on the real engine, tool-server
// registry and store: tool servers that crash, stall, flood or answer
// nonsense; a model API that fails, stalls or cuts its answer off; the
// database held by another process; the page that ran a turn lost. After
// each: every stored item once with gapless sequence numbers, the database
// file sound, the next turn works, and no child process is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "db/database.hpp"
#include "engine/chat_turn_fixture.hpp"
#include "kit/process_table.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/registry.hpp"

extern char** environ;

namespace tandemix::engine {
namespace {

namespace fs = std::filesystem;

using testkit::os_children;

bool no_children_within(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!os_children().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A sqlite3 shell in its own process holding the database file with an
// exclusive transaction until release().
class ForeignLock {
 public:
  explicit ForeignLock(const fs::path& db) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = db.string();
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawnp(&m_pid, "sqlite3", &actions, nullptr, argv, environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~ForeignLock() { release(); }

  // True once the shell holds the lock.
  bool hold() {
    if (m_pid <= 0) return false;
    std::string script = "BEGIN EXCLUSIVE;\nSELECT 'held';\n";
    if (write(m_in, script.data(), script.size()) != static_cast<ssize_t>(script.size()))
      return false;
    std::string seen;
    char buffer[64];
    while (seen.find("held") == std::string::npos) {
      ssize_t n = read(m_out, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Ends the shell: its transaction is rolled back and the file let go.
  void release() {
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
    m_in = m_out = -1;
    if (m_pid > 0) {
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
};

class FaultTest : public ChatTurnTest {
 protected:
  void SetUp() override {
    ChatTurnTest::SetUp();
    if (!env.ready() || !testkit::npm_fixtures_installed()) return;
    connect();
    events().clear();
  }
  void TearDown() override {
    registry().disconnect_all();
    EXPECT_TRUE(no_children_within(5s)) << os_children().size() << " child process(es) left";
    ChatTurnTest::TearDown();
  }

  mcp::MCPRegistry& registry() { return app().state<mcp::MCPRegistry>(); }
  // The fixture server with the faulty tools, and a healthy one beside it
  // (its only own tool is "tool_1"), as the interface connects them.
  void connect() {
    auto connected = registry().connect_server(app().events(), desk, mcp::ServerId(1),
                                               testkit::fixture_config("fx", {"--fault-tools"}));
    ASSERT_TRUE(connected) << connected.error().message();
    if (registry().find_client(desk, mcp::ServerId(2))) return;
    auto healthy =
        registry().connect_server(app().events(), desk, mcp::ServerId(2),
                                  testkit::fixture_config("healthy", {"--tool-count", "1"}));
    ASSERT_TRUE(healthy) << healthy.error().message();
  }

  dispatch::Answer turn(const std::string& content) {
    return test_app().invoke("execute_llm_interaction", turn_args(content));
  }

  // Every item once, numbered 1..n without gaps, and the file sound.
  void expect_store_sound() {
    auto stored = items();
    std::set<std::string> ids;
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i].sequence, static_cast<int64_t>(i + 1)) << stored[i].item_id;
      EXPECT_TRUE(ids.insert(stored[i].item_id).second) << "stored twice: " << stored[i].item_id;
    }
    auto c = conn();
    auto check = c.query_row("PRAGMA integrity_check", {},
                             [](const db::Row& row) { return row.get_text(0); });
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(*check, "ok");
  }

  // A normal turn with a tool call right after the fault.
  void expect_next_turn_works() {
    const size_t before = items().size();
    server.enqueue(vendors()[0].tools({{"toolu_next", "echo", json{{"text", "still here"}}}}));
    server.enqueue(vendors()[0].text("Back to normal."));
    auto answer = turn("Again");
    ASSERT_TRUE(answer) << answer.error().message();
    auto kinds = item_kinds();
    ASSERT_EQ(kinds.size(), before + 4);
    EXPECT_EQ(std::vector<std::string>(kinds.begin() + static_cast<long>(before), kinds.end()),
              (std::vector<std::string>{"user", "assistant", "tool_execution:echo", "assistant"}));
    auto stored = items();
    EXPECT_EQ(stored[before + 2].result.value_or(""),
              R"({"content":[{"text":"still here","type":"text"}]})");
    EXPECT_EQ(stored.back().content, "Back to normal.");
    expect_store_sound();
  }

  testkit::McpTestEnvironment env;
};

// ----- tool servers -----

struct ToolFault {
  const char* name;
  const char* tool;
  json input;
  // The error the model and the store get for the call; null for none.
  const char* error;
  // The server is gone afterwards and is connected again, as the interface
  // does on its status event.
  bool server_lost;
};

TEST_F(FaultTest, ToolServerFaultsEndOnlyTheirOwnCall) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  const std::vector<ToolFault> faults = {
      {"crash", "crash", json::object(), "MCP server 'fx' exited (exit status 3)", true},
      {"flood", "big_result", json{{"mb", 17}}, "MCP server 'fx' sent a message larger than 16 MiB",
       true},
      {"endless line", "endless_output", json::object(),
       "MCP server 'fx' sent a message larger than 16 MiB", true},
      {"garbage", "garbage_answer", json::object(), "Unexpected response type from the server",
       false},
      {"stderr flood", "stderr_flood", json{{"kb", 8192}}, nullptr, false},
  };
  int n = 0;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    events().clear();
    const size_t before = items().size();
    const std::string a = "toolu_a" + std::to_string(n), b = "toolu_b" + std::to_string(n);
    ++n;
    server.enqueue(
        vendors()[0].tools({{a, "tool_1", json::object()}, {b, fault.tool, fault.input}}));
    server.enqueue(vendors()[0].text("Handled."));
    auto answer = turn("Use the tools");
    ASSERT_TRUE(answer) << answer.error().message();
    Json result = *parse_json(*answer);
    EXPECT_EQ(result["totalRounds"], 2);
    EXPECT_EQ(result["conversationComplete"], true);

    auto stored = items();
    ASSERT_EQ(stored.size(), before + 5);
    // The other server's call is untouched.
    EXPECT_EQ(stored[before + 2].tool_name, "tool_1");
    EXPECT_EQ(stored[before + 2].result.value_or(""),
              R"({"content":[{"text":"tool_1","type":"text"}]})");
    const auto& faulty = stored[before + 3];
    EXPECT_EQ(faulty.tool_name, fault.tool);
    if (fault.error) {
      EXPECT_EQ(faulty.error, fault.error) << faulty.result.value_or("").substr(0, 200);
    } else {
      EXPECT_FALSE(faulty.error) << *faulty.error;
    }
    EXPECT_EQ(stored.back().content, "Handled.");
    // The model heard of the failure in the next round.
    json next = request_body(server.request_count() - 1);
    EXPECT_EQ(next["messages"].back()["content"][1]["is_error"], fault.error != nullptr);
    expect_store_sound();

    if (fault.error) {
      // The card is worded from the call's facts, as a connection's failure.
      ASSERT_TRUE(faulty.metadata);
      Json facts = (*parse_json(*faulty.metadata))["failure"];
      EXPECT_EQ(facts["reason"], fault.server_lost && std::string(fault.name) == "crash"
                                     ? Json("stopped")
                                     : Json(nullptr))
          << facts.dump();
      if (std::string(fault.name) == "crash") {
        EXPECT_EQ(facts["exitStatus"], 3);
      }
    }

    if (fault.server_lost) {
      // The server left Connected, and the next turn is offered none of its
      // tools (the healthy server's are still there).
      ASSERT_TRUE(events().wait_for("mcp_status_changed", [](const Json& p) {
        return p["server_id"] == "1" && p["status"] == "Error";
      }));
      server.enqueue(vendors()[0].text("No tools of fx."));
      ASSERT_TRUE(turn("Which tools?"));
      const std::string offered = request_body(server.request_count() - 1).dump();
      // Only fx offers these two; the other names the healthy server offers too.
      EXPECT_EQ(offered.find("endless_output"), std::string::npos);
      EXPECT_EQ(offered.find("garbage_answer"), std::string::npos);
      EXPECT_NE(offered.find("tool_1"), std::string::npos);
      connect();
    }
    expect_next_turn_works();
  }
}

// A tool server over HTTP that answers the handshake and its listings, and
// answers every tools/call with `call` (after its 200 head).
void serve_mcp_over_http(testkit::FakeHttpServer& mcp, std::function<CannedResponse()> call) {
  mcp.on("POST", "/mcp", [call](const testkit::RecordedRequest& request) {
    Json message = *parse_json(request.body);
    if (!message.contains("id")) return CannedResponse::text(202, "");
    const std::string method = message["method"];
    Json result = Json::object();
    if (method == "initialize")
      result = {{"protocolVersion", "2025-03-26"},
                {"capabilities", {{"tools", Json::object()}}},
                {"serverInfo", {{"name", "remote"}, {"version", "1"}}}};
    else if (method == "tools/list")
      result = {{"tools", Json::array({{{"name", "remote_lookup"},
                                        {"inputSchema", {{"type", "object"}}}}})}};
    else if (method == "tools/call")
      return call();
    else
      result = {{method.substr(0, method.find('/')), Json::array()}};
    return CannedResponse::json(200,
                                {{"id", message["id"]}, {"jsonrpc", "2.0"}, {"result", result}});
  });
}

TEST_F(FaultTest, AFailedToolCallKeepsItsFactsOnItsItem) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  struct Case {
    const char* name;
    std::function<CannedResponse()> call;
    const char* facts;
  };
  const std::vector<Case> cases = {
      {"cut off after the head",
       [] {
         CannedResponse cut;
         cut.content_type = "application/json";
         cut.chunks = {R"({"id":)"};
         cut.declared_length = 200;
         return cut;
       },
       R"({"vendor":null,"step":"reply","statusCode":200,"unreachable":false,"reason":"cut_off",)"
       R"("exitStatus":null,"signal":null})"},
      {"a portal's page",
       [] {
         CannedResponse page = CannedResponse::text(200, "<html>Sign in</html>");
         page.content_type = "text/html";
         return page;
       },
       R"({"vendor":null,"step":"reply","statusCode":null,"unreachable":false,)"
       R"("reason":"not_vendor","exitStatus":null,"signal":null})"},
      {"HTTP 500", [] { return CannedResponse::text(500, "broken"); },
       R"({"vendor":null,"step":"status","statusCode":500,"unreachable":false,"reason":null,)"
       R"("exitStatus":null,"signal":null})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeHttpServer remote;
    serve_mcp_over_http(remote, c.call);
    mcp::MCPServerConfig config;
    config.name = "remote";
    config.transport_type = mcp::TransportType::kHttpStreamable;
    config.url = remote.url("/mcp");
    auto connected = registry().connect_server(app().events(), desk, mcp::ServerId(3), config);
    ASSERT_TRUE(connected) << connected.error().message();
    const size_t before = items().size();
    server.enqueue(vendors()[0].tools(
        {{"toolu_remote" + std::to_string(n++), "remote_lookup", json::object()}}));
    server.enqueue(vendors()[0].text("Handled."));
    ASSERT_TRUE(turn("Look it up"));
    auto stored = items();
    ASSERT_EQ(stored.size(), before + 4);
    const auto& call = stored[before + 2];
    EXPECT_EQ(call.tool_name, "remote_lookup");
    ASSERT_TRUE(call.error);
    ASSERT_TRUE(call.metadata);
    EXPECT_EQ(call.metadata, std::string(R"({"failure":)") + c.facts + "}") << *call.error;
    registry().disconnect_server(app().events(), desk, mcp::ServerId(3));
  }
}

TEST_F(FaultTest, StalledToolEndsWithTheLostPage) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  server.enqueue(vendors()[0].tools(
      {{"toolu_1", "echo", json{{"text", "quick"}}}, {"toolu_2", "slow", json{{"ms", 600000}}}}));
  auto running = std::async(std::launch::async, [&] { return turn("Wait for it"); });
  ASSERT_TRUE(events().wait_for("tool-execution-completed", 60s))
      << "the echo call was never reported complete";
  EXPECT_EQ(app().state<InteractionState>().abandon_all(), 1u);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto answer = running.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Interaction cancelled");

  EXPECT_EQ(item_kinds(), (std::vector<std::string>{"user", "assistant", "tool_execution:echo",
                                                    "tool_execution:slow", "system"}));
  auto stored = items();
  EXPECT_EQ(stored[3].error, "Cancelled by user");
  EXPECT_EQ(stored[4].content, "User cancelled interaction");
  EXPECT_EQ(events().events_named("interaction-cancelled").size(), 1u);
  EXPECT_FALSE(app().state<InteractionState>().is_running(conversation));
  expect_store_sound();
  expect_next_turn_works();
}

// ----- the model API -----

CannedResponse cut_off(const CannedResponse& whole) {
  CannedResponse response;
  response.status = 200;
  response.content_type = "application/json";
  response.chunks = {whole.body.substr(0, whole.body.size() / 2)};
  response.drop_after_chunks = true;
  return response;
}

TEST_F(FaultTest, ModelApiFaultsFailTheTurnOnce) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  struct ApiFault {
    const char* name;
    std::vector<CannedResponse> script;  // round 1, then round 2 if any
    std::vector<std::string> kinds;      // stored by the failed turn
    const char* error;
  };
  auto with_tool = vendors()[0].tools({{"toolu_1", "echo", json{{"text", "x"}}}});
  std::vector<ApiFault> faults = {
      {"500 with a page",
       {CannedResponse::text(500, "<html><body>Internal error</body></html>")},
       {"user", "system"},
       "Internal error"},
      {"503 overloaded",
       {fakes::anthropic_error(529, "overloaded_error", "Overloaded")},
       {"user", "system"},
       "Overloaded"},
      {"cut off in round 1",
       {cut_off(vendors()[0].text("A long answer that never ends"))},
       {"user", "system"},
       ""},
      {"cut off in round 2",
       {with_tool, cut_off(vendors()[0].text("A long answer that never ends"))},
       {"user", "assistant", "tool_execution:echo", "system"},
       ""},
      {"not JSON",
       {CannedResponse::text(200, "{\"id\": \"msg_1\", \"content\": [")},
       {"user", "system"},
       ""},
  };
  for (auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    const size_t before = items().size();
    for (auto& r : fault.script) server.enqueue(r);
    events().clear();
    auto answer = turn("Hi");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message().rfind("Interaction failed: ", 0), 0u)
        << answer.error().message();
    EXPECT_NE(answer.error().message().find(fault.error), std::string::npos)
        << answer.error().message();
    EXPECT_LT(answer.error().message().size(), 1000u) << answer.error().message();
    auto kinds = item_kinds();
    ASSERT_EQ(kinds.size(), before + fault.kinds.size());
    EXPECT_EQ(std::vector<std::string>(kinds.begin() + static_cast<long>(before), kinds.end()),
              fault.kinds);
    EXPECT_EQ("Interaction failed: " + items().back().content.value_or(""),
              answer.error().message());
    EXPECT_EQ(events().events_named("interaction-error").size(), 1u);
    EXPECT_FALSE(app().state<InteractionState>().is_running(conversation));
    expect_store_sound();
    expect_next_turn_works();
  }
}

TEST_F(FaultTest, StalledModelApiEndsWithTheLostPage) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  server.enqueue(fakes::slow_head(vendors()[0].text("too late")));
  auto running = std::async(std::launch::async, [&] { return turn("Hello?"); });
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  EXPECT_EQ(app().state<InteractionState>().abandon_all(), 1u);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto answer = running.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Interaction cancelled");
  // Nobody saw it end, so the store says so; an ordinary cancel during the
  // call stores nothing (the page shows its own notice).
  EXPECT_EQ(item_kinds(), (std::vector<std::string>{"user", "system"}));
  EXPECT_EQ(items()[1].content, "User cancelled interaction");
  auto cancelled = events().events_named("interaction-cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].payload["interactionRound"], 1);
  EXPECT_EQ(cancelled[0].payload["cancelledTools"], 0);
  EXPECT_EQ(app().state<InteractionState>().abandon_all(), 0u);
  expect_store_sound();
  expect_next_turn_works();
}

// ----- the database -----

TEST_F(FaultTest, DatabaseHeldByAnotherProcess) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  const fs::path db_path = db::get_db_path(app());
  {
    // Held for longer than the busy wait: the turn fails before anything runs.
    ForeignLock lock(db_path);
    ASSERT_TRUE(lock.hold()) << "sqlite3 shell missing?";
    auto answer = turn("Blocked");
    ASSERT_FALSE(answer);
    // Reading the settings or storing the user's message gives up, as far
    // as the file's journal lets readers through.
    EXPECT_TRUE(answer.error().message() == "Failed to get active model: database is locked" ||
                answer.error().message() == "Failed to save user message: database is locked")
        << answer.error().message();
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(app().state<InteractionState>().is_running(conversation));
  }
  EXPECT_TRUE(items().empty());
  // The user's model choice survived the failed read.
  Json model = ok("get_active_model");
  EXPECT_EQ(model["provider"], "anthropic");
  EXPECT_EQ(model["model"], vendors()[0].model_id);
  expect_store_sound();
  expect_next_turn_works();

  {
    // Let go within the busy wait: the turn waits for the file and goes on.
    ForeignLock lock(db_path);
    server.enqueue(vendors()[0].text("Waited."));
    ASSERT_TRUE(lock.hold());
    auto running = std::async(std::launch::async, [&] { return turn("Patience"); });
    std::this_thread::sleep_for(1s);
    lock.release();
    auto answer = running.get();
    ASSERT_TRUE(answer) << answer.error().message();
  }
  auto kinds = item_kinds();
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
            (std::vector<std::string>{"user", "assistant"}));
  expect_store_sound();
}

}  // namespace
}  // namespace tandemix::engine
