// The registry with real fixture servers: connection, status events, the
// desk's tool list and index, tool calls, liveness when a server hangs, and
// disconnects that stop a connect under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kit/test_kit.hpp"
#include "mcp/client.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/registry.hpp"

namespace tandemix::mcp {
namespace {

using testkit::first_text;
using testkit::fixture_config;
using testkit::LogCapture;
using testkit::McpTestEnvironment;
using testkit::RecordingEventSink;

// Collects, in emission order, the "status" of each recorded mcp_status_changed event whose
// "server_id" matches. Payloads carry the id as text, so ServerId(2) is looked up as "2".
std::vector<std::string> statuses(const RecordingEventSink& events, const std::string& server_id) {
  std::vector<std::string> out;
  for (const auto& event : events.events_named("mcp_status_changed"))
    if (event.payload["server_id"] == server_id) out.push_back(event.payload["status"]);
  return out;
}

// Each test gets a fresh temporary HOME and runtime tree, its own event recorder and a registry
// made by create(). Members are built in declaration order and destroyed in reverse, so env
// outlives the registry and the child processes it starts.
class RegistryTest : public ::testing::Test {
 protected:
  // Runs after every test body, including one that failed or was skipped. It stops all servers
  // first, so the child count checked next reflects only processes that disconnect_all could not
  // end.
  void TearDown() override {
    registry.disconnect_all();
    EXPECT_EQ(process::live_children(), 0u) << "no server process survives";
  }

  McpTestEnvironment env;
  RecordingEventSink events;
  std::shared_ptr<MCPRegistry> handle = MCPRegistry::create();
  // A reference into the shared handle, so tests can write registry.x. It must follow handle,
  // because members are initialised in declaration order.
  MCPRegistry& registry = *handle;
  // Declared last: its tasks end before the sink they emit into goes.
  TaskRunner tasks;
};

TEST_F(RegistryTest, ConnectEmitsEventsAndFillsListIndexAndSummary) {
  // Skips rather than fails when node or the npm fixtures are absent.
  TANDEMIX_REQUIRE_MCP_ENV(env);
  // Starts at 0, so if the hook never ran, the check against 10 fails.
  size_t hook_tools = 0;
  auto connected =
      registry.connect_server(events, "desk-1", ServerId(2), fixture_config("alpha"),
                              [&](const std::string& desk, const std::string& name, size_t tools) {
                                EXPECT_EQ(desk, "desk-1");
                                EXPECT_EQ(name, "alpha");
                                hook_tools = tools;
                              });
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(hook_tools, 10u);
  // A fresh connect emits exactly two status events for the server, Connecting then Connected.
  EXPECT_EQ(statuses(events, "2"), (std::vector<std::string>{"Connecting", "Connected"}));
  const auto payloads = events.events_named("mcp_status_changed");
  ASSERT_EQ(payloads.size(), 2u);
  // The exact text is compared, so key order and every null field of the Connecting payload are
  // part of what is checked.
  EXPECT_EQ(payloads[0].payload.dump(),
            R"({"desk_id":"desk-1","server_id":"2","server_name":"alpha","status":"Connecting",)"
            R"("tools":null,"resources":null,"prompts":null,"error":null,"failure":null})");
  EXPECT_EQ(payloads[1].payload["tools"].size(), 10u);
  EXPECT_TRUE(payloads[1].payload["error"].is_null());

  // Counts log lines written from here on. The first listing logs one "Caching" line for 10 tools;
  // the second adds none, which shows it was served from the cache.
  LogCapture cache_logs;
  auto tools = registry.get_namespaced_tools("desk-1");
  ASSERT_EQ(tools.size(), 10u);
  for (const auto& tool : tools) {
    // With a single server, names carry no prefix: the namespaced name equals the original.
    EXPECT_EQ(tool.namespaced_name, tool.original_name);
    EXPECT_EQ(tool.server_id, ServerId(2));
  }
  EXPECT_EQ(cache_logs.count("[Tool Cache] Caching 10 tools for desk desk-1"), 1u);
  EXPECT_EQ(registry.get_namespaced_tools("desk-1").size(), 10u);
  EXPECT_EQ(cache_logs.count("[Tool Cache] Caching"), 1u) << "the second list came from the cache";

  auto info = registry.get_connection_info("desk-1");
  EXPECT_TRUE(info.connected);
  EXPECT_EQ(info.tools_count, 10u);
  EXPECT_EQ(info.resources_count, 1u);
  EXPECT_EQ(info.prompts_count, 1u);
  // An unknown desk reports "not connected" instead of failing.
  EXPECT_FALSE(registry.get_connection_info("desk-other").connected);

  auto state = registry.get_all_server_statuses("desk-1").at(ServerId(2));
  EXPECT_EQ(state.status, ConnectionStatus::kConnected);
  ASSERT_TRUE(state.capabilities);
  EXPECT_EQ(state.capabilities->tools.size(), 10u);

  // Two routes to the same tool: by name through the desk's tool index, and by explicit server id.
  auto echo = registry.call_namespaced_tool("desk-1", "echo", Json{{"text", "hi"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(first_text(*echo), "hi");
  auto direct = registry.call_tool("desk-1", ServerId(2), "echo", Json{{"text", "direct"}});
  ASSERT_TRUE(direct);
  EXPECT_EQ(first_text(*direct), "direct");

  // A second connect refreshes the same session.
  auto before = registry.find_client("desk-1", ServerId(2));
  events.clear();
  LogCapture refresh_logs;
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(2), fixture_config("alpha")));
  // The same client pointer shows that no second client was created. The refresh still emits a
  // Connecting/Connected pair and invalidates the desk's tool cache.
  EXPECT_EQ(registry.find_client("desk-1", ServerId(2)), before);
  EXPECT_EQ(statuses(events, "2"), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_TRUE(refresh_logs.contains(
      "🗂️ [Tool Cache] Invalidated cache for desk desk-1 after capability refresh"));
}

TEST_F(RegistryTest, CallErrorsTable) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  // One connected server gives every case below a real desk and tool to miss against.
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(1), fixture_config("one")));
  struct Case {
    std::function<Result<Json>()> call;
    std::string message;
  };
  // The index route reports "not found" for both an unknown tool and an unknown desk. The direct
  // route tells a missing desk apart from a missing server id.
  const std::vector<Case> cases = {
      {[&] { return registry.call_namespaced_tool("desk-1", "nope", Json::object()); },
       "Tool 'nope' not found in desk desk-1"},
      {[&] { return registry.call_namespaced_tool("desk-2", "echo", Json::object()); },
       "Tool 'echo' not found in desk desk-2"},
      {[&] { return registry.call_tool("desk-2", ServerId(1), "echo", Json::object()); },
       "No clients found for desk: desk-2"},
      {[&] { return registry.call_tool("desk-1", ServerId(9), "echo", Json::object()); },
       "No client found for server 9 in desk desk-1"},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    // The message is streamed with the failure, so a failing case shows which row it was.
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
  // The index names a server whose client is gone.
  registry.route_tool_for_testing("desk-1", "ghost", ServerId(77));
  // A route pointing at server 77, which has no client, gives a third message, distinct from the
  // direct-lookup one.
  auto ghost = registry.call_namespaced_tool("desk-1", "ghost", Json::object());
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(), "Server not found");
}

// Connect order is 10 then 9, so a winner chosen by arrival would be 10; the test requires 9.
TEST_F(RegistryTest, SharedToolNameHasOneDeterministicWinner) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  LogCapture logs;
  // "10" is connected first; "9" has the lower id and wins either way.
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(10), fixture_config("beta")));
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(9), fixture_config("alpha")));
  auto tools = registry.get_namespaced_tools("desk-1");
  size_t shared = 0;
  for (const auto& tool : tools) {
    if (tool.original_name != "shared_tool") continue;
    ++shared;
    EXPECT_EQ(tool.server_id, ServerId(9));
  }
  EXPECT_EQ(shared, 1u);
  // Both servers offer the same 10 tool names, so the list still holds 10: each name once, with no
  // second copy under a prefix.
  EXPECT_EQ(tools.size(), 10u) << "every name once";
  auto answer = registry.call_namespaced_tool("desk-1", "shared_tool", Json::object());
  ASSERT_TRUE(answer);
  // The reply equals the --label passed to server 9, so the call was routed to the same server the
  // list named.
  EXPECT_EQ(first_text(*answer), "alpha") << "the index agrees with the list";
  EXPECT_TRUE(logs.contains("Tool 'shared_tool' of desk desk-1 is offered by servers 9 and 10"));
  // Every listing of the desk goes by the same order: by number, not text.
  auto clients = registry.desk_clients("desk-1");
  ASSERT_TRUE(clients);
  ASSERT_EQ(clients->size(), 2u);
  // Numeric order puts 9 before 10, whereas text order would put "10" first.
  EXPECT_EQ(clients->front().first, ServerId(9));
}

TEST_F(RegistryTest, FailedConnectRecordsTheError) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  MCPServerConfig config = fixture_config("bad");
  // Any command other than node or npx is refused before a process starts, with the exact text
  // checked below.
  config.command = "python3";
  auto result = registry.connect_server(events, "desk-1", ServerId(5), config);
  ASSERT_FALSE(result);
  const std::string text =
      "Failed to establish stdio connection: Command 'python3' is not supported. Only NPM "
      "packages can be used as MCP servers. Please use 'npx' to run NPM-based MCP servers.";
  EXPECT_EQ(result.error().message(), text);
  // The refused launch still emits Connecting first, then Error carrying the same message as the
  // result.
  EXPECT_EQ(statuses(events, "5"), (std::vector<std::string>{"Connecting", "Error"}));
  EXPECT_EQ(events.events_named("mcp_status_changed").back().payload["error"], text);
  auto state = registry.get_all_server_statuses("desk-1").at(ServerId(5));
  // The launch was refused before anything started: the page words it as such.
  const std::string facts =
      R"({"vendor":null,"step":"start","statusCode":null,"unreachable":false,"reason":null,"exitStatus":null,"signal":null})";
  // write_json renders the whole stored state. Capabilities are null, and the failure facts record
  // step "start" with no exit status, signal or status code.
  EXPECT_EQ(write_json(state).dump(), R"({"server_id":"5","status":"Error","error":")" + text +
                                          R"(","capabilities":null,"failure":)" + facts + "}");
  EXPECT_EQ(events.events_named("mcp_status_changed").back().payload["failure"].dump(), facts);
  // A failed connect keeps no client and adds no tools to the desk.
  EXPECT_EQ(registry.find_client("desk-1", ServerId(5)), nullptr);
  EXPECT_TRUE(registry.get_namespaced_tools("desk-1").empty());
}

TEST_F(RegistryTest, CrashedServerIsReconnectedAndItsToolsLeaveMeanwhile) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(3), fixture_config("fragile")));
  ASSERT_FALSE(registry.get_namespaced_tools("desk-1").empty());
  auto crashed = registry.call_namespaced_tool("desk-1", "crash", Json::object());
  ASSERT_FALSE(crashed);
  // The fixture's crash tool makes it exit with status 3. The call fails with the server's label
  // and that status.
  EXPECT_EQ(crashed.error().message(), "MCP server 'fragile' exited (exit status 3)");
  // Its end moves it to Error by itself; a connect then starts it anew.
  ASSERT_TRUE(events.wait_for("mcp_status_changed", [](const Json& p) {
    return p["server_id"] == "3" && p["status"] == "Error";
  }));
  EXPECT_TRUE(registry.get_namespaced_tools("desk-1").empty());

  events.clear();
  // The same id connects again and works once more: the earlier Error leaves nothing that blocks
  // it.
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(3), fixture_config("fragile")));
  EXPECT_EQ(statuses(events, "3"), (std::vector<std::string>{"Connecting", "Connected"}));
  auto echo = registry.call_namespaced_tool("desk-1", "echo", Json{{"text", "back"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(first_text(*echo), "back");
}

TEST_F(RegistryTest, HungServerDelaysNoOtherDeskOrServer) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(1), fixture_config("healthy")));

  // A server that never answers its handshake is being connected for
  // another desk, and a slow call runs on a third.
  ASSERT_TRUE(registry.connect_server(events, "desk-3", ServerId(4), fixture_config("sleeper")));
  // One token is shared by both blocked threads; cancelling it at the end releases both.
  CancelToken stop;
  std::atomic<bool> hung_done{false}, slow_done{false};
  // --hang-initialize makes the fixture never finish its handshake, so this connect blocks until
  // the token is cancelled.
  std::thread hung([&] {
    (void)registry.connect_server(events, "desk-2", ServerId(2),
                                  fixture_config("hung", {"--hang-initialize"}), {}, stop);
    hung_done = true;
  });
  std::thread slow([&] {
    (void)registry.call_namespaced_tool("desk-3", "slow", Json{{"ms", 60000}}, stop);
    slow_done = true;
  });
  // Wait until the hung connect is under way.
  for (int i = 0; i < 200 && statuses(events, "2").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Polls for up to 2 s. Exactly one Connecting event shows that the hung connect has started and
  // not yet failed.
  ASSERT_EQ(statuses(events, "2"), std::vector<std::string>{"Connecting"});

  // Everything else still answers while both are stuck.
  for (int i = 0; i < 5; ++i) {
    // Each call must return while the other two threads are still blocked inside the registry.
    auto echo = registry.call_namespaced_tool("desk-1", "echo", Json{{"text", "alive"}});
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(first_text(*echo), "alive");
  }
  EXPECT_FALSE(registry.get_namespaced_tools("desk-1").empty());
  EXPECT_TRUE(registry.get_connection_info("desk-1").connected);
  // Even a new connect on another desk finishes while the hung one waits.
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(6), fixture_config("late")));
  EXPECT_FALSE(hung_done.load()) << "the hung handshake was still running all along";
  EXPECT_FALSE(slow_done.load()) << "the slow call was still running all along";

  stop.cancel();
  hung.join();
  slow.join();
  // The cancelled connect ends in Error, not Disconnected.
  EXPECT_EQ(statuses(events, "2"), (std::vector<std::string>{"Connecting", "Error"}));
}

TEST_F(RegistryTest, DisconnectAllEndsEveryProcess) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(1), fixture_config("a")));
  ASSERT_TRUE(registry.connect_server(events, "desk-2", ServerId(2), fixture_config("b")));
  // live_children counts the test's spawned server processes: one per connected server.
  EXPECT_EQ(process::live_children(), 2u);
  registry.disconnect_all();
  EXPECT_EQ(process::live_children(), 0u);
  EXPECT_TRUE(registry.get_namespaced_tools("desk-1").empty());
  auto call = registry.call_namespaced_tool("desk-1", "echo", Json::object());
  ASSERT_FALSE(call);
  // After disconnect_all, the desk's tool index is empty, so the call fails as an unknown tool.
  EXPECT_EQ(call.error().message(), "Tool 'echo' not found in desk desk-1");
}

TEST_F(RegistryTest, ForgettingADeskEndsItsServersAndLeavesNoStatus) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(1), fixture_config("a")));
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(2), fixture_config("b")));
  ASSERT_TRUE(registry.connect_server(events, "desk-2", ServerId(3), fixture_config("c")));
  EXPECT_EQ(process::live_children(), 3u);
  // forget_desk hands its work to tasks; wait_idle waits until that work has ended the desk's
  // processes.
  registry.forget_desk(events, tasks, "desk-1");
  tasks.wait_idle();
  EXPECT_EQ(process::live_children(), 1u);
  // The desk's statuses are removed entirely, not merely marked, while its last emitted events
  // still read Disconnected.
  EXPECT_TRUE(registry.get_all_server_statuses("desk-1").empty());
  EXPECT_FALSE(registry.desk_clients("desk-1"));
  EXPECT_TRUE(registry.get_namespaced_tools("desk-1").empty());
  EXPECT_EQ(statuses(events, "1").back(), "Disconnected");
  EXPECT_EQ(statuses(events, "2").back(), "Disconnected");
  // The other desk is untouched.
  EXPECT_EQ(registry.get_all_server_statuses("desk-2").size(), 1u);
  // desk-2's server still answers; only success is checked, not the reply.
  EXPECT_TRUE(registry.call_namespaced_tool("desk-2", "echo", Json{{"message", "hi"}}));
}

// Deleting a desk runs on the window's thread: a desk whose servers ignore
// SIGTERM (each takes its whole grace before SIGKILL) must not hold it, and
// its servers end together behind it, none left running.
TEST_F(RegistryTest, ForgettingADeskOfStubbornServersReturnsAtOnce) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  for (int id = 1; id <= 3; ++id) {
    // --ignore-term makes each server outlast SIGTERM until it is killed.
    auto config = fixture_config("stubborn" + std::to_string(id), {"--ignore-term"});
    ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(id), config));
  }
  ASSERT_TRUE(registry.connect_server(events, "desk-2", ServerId(4), fixture_config("other")));
  EXPECT_EQ(process::live_children(), 4u);

  const auto start = std::chrono::steady_clock::now();
  registry.forget_desk(events, tasks, "desk-1");
  // "returned" measures only the call itself; "ended" also includes the background teardown waited
  // on below.
  const auto returned = std::chrono::steady_clock::now() - start;
  tasks.wait_idle();
  const auto ended = std::chrono::steady_clock::now() - start;
  // Printed so the two durations show in the test output even when the test passes.
  std::printf(
      "forget_desk returned after %lld ms; its three servers were gone after %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(returned).count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended).count()));
  // One server's grace alone is longer than this; the three one after
  // another took three times that.
  EXPECT_LT(returned, std::chrono::seconds(2));
  // Read after wait_idle, so the deferred teardown did end all three servers.
  EXPECT_EQ(process::live_children(), 1u) << "the desk's three servers are gone";
  EXPECT_TRUE(registry.get_all_server_statuses("desk-1").empty());
  EXPECT_FALSE(registry.desk_clients("desk-1"));
  for (const char* id : {"1", "2", "3"}) EXPECT_EQ(statuses(events, id).back(), "Disconnected");
  EXPECT_TRUE(registry.call_namespaced_tool("desk-2", "echo", Json{{"message", "hi"}}));
}

// A server that never answers its handshake is being connected when its
// server is disconnected, or every server is (the quit path): the connect
// ends as cancelled instead of waiting out its handshake time, it publishes
// nothing, and its process is gone.
TEST_F(RegistryTest, DisconnectStopsAConnectUnderWay) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  struct Case {
    std::string what;
    std::function<void()> disconnect;
    std::vector<std::string> statuses;
  };
  const std::vector<Case> cases = {
      {"disconnect_all", [&] { registry.disconnect_all(); }, {"Connecting"}},
      {"disconnect_server",
       [&] { registry.disconnect_server(events, "desk-1", ServerId(2)); },
       {"Connecting", "Disconnected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    // Written by the connecting thread and read only after join, which orders the accesses.
    Result<void> connected;
    std::thread connecting([&] {
      connected = registry.connect_server(events, "desk-1", ServerId(2),
                                          fixture_config("hung", {"--hang-initialize"}));
    });
    bool under_way = false;
    // Waits up to 10 s for exactly one status event and one live child: the handshake has begun.
    for (int i = 0; i < 1000 && !under_way; ++i) {
      under_way = statuses(events, "2").size() == 1 && process::live_children() == 1;
      if (!under_way) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The disconnect and join run before the ASSERT, so a failed assertion never leaves a joinable
    // thread, which would call std::terminate.
    c.disconnect();
    connecting.join();
    ASSERT_TRUE(under_way) << "the handshake had begun";

    ASSERT_FALSE(connected);
    // The connect ends as cancelled, with a message naming the server.
    EXPECT_TRUE(connected.error().is(ErrorKind::kCancelled));
    EXPECT_EQ(connected.error().message(),
              "Failed to connect MCP server 'hung': disconnected while connecting");
    EXPECT_EQ(process::live_children(), 0u) << "no server process survives";
    EXPECT_EQ(statuses(events, "2"), c.statuses);
    // The interrupted connect publishes no client.
    EXPECT_EQ(registry.find_client("desk-1", ServerId(2)), nullptr);
  }
  // The server disconnect (the last case) records the outcome.
  EXPECT_EQ(registry.get_all_server_statuses("desk-1").at(ServerId(2)).status,
            ConnectionStatus::kDisconnected);
}

// Runs without the fixture, so no TearDown disconnect happens here. Leaving the scope drops the
// only handle, and that alone must end the server.
TEST(RegistryQuit, DroppingTheLastHandleEndsTheServers) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  RecordingEventSink events;
  {
    auto registry = MCPRegistry::create();
    ASSERT_TRUE(registry->connect_server(events, "desk-1", ServerId(1), fixture_config("a")));
    EXPECT_EQ(process::live_children(), 1u);
  }
  EXPECT_EQ(process::live_children(), 0u);
}

// The registry here is the application's own state. Destroying TestApp at the end of the scope
// must end the server without any explicit disconnect.
TEST(RegistryQuit, ApplicationShutdownLeavesNoServer) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  {
    testkit::TestApp app;
    auto& registry = app.app().state<MCPRegistry>();
    ASSERT_TRUE(
        registry.connect_server(app.app().events(), "desk-1", ServerId(1), fixture_config("a")));
    EXPECT_EQ(process::live_children(), 1u);
  }
  EXPECT_EQ(process::live_children(), 0u);
}

}  // namespace
}  // namespace tandemix::mcp
