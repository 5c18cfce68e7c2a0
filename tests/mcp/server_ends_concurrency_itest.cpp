// A tool server's state follows its process and session: a server that
// exits under a tool call or is killed while idle leaves Connected at once
// (the event, the facts, the desk's tools), also while a program it started
// holds its output, and what it started ends with it; an HTTP server that
// can no longer be reached leaves Connected at its first refused request,
// a slow one does not, one that drops an answer (an empty reply, a reset)
// stays while it still answers and leaves with its process; a deliberate
// disconnect or a replace tells no such end, a connect brings it back; a
// server that stops at start says why; an HTTP answer without a message
// fails at once. Each failure is one log line at warn or error.
// The servers a row kills are found among this process's own children:
// another run of these rows on the machine starts servers of the same
// names.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "kit/fake_http_server.hpp"
#include "kit/loopback_port.hpp"
#include "kit/process_table.hpp"
#include "kit/test_kit.hpp"
#include "mcp/channels.hpp"
#include "mcp/client.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/registry.hpp"
#include "mcp/session.hpp"
#include "mcp/transport.hpp"
#include "support/os.hpp"

namespace tandemix::mcp {
namespace {

using testkit::CannedResponse;
using testkit::FakeHttpServer;
using testkit::fixture_config;
using testkit::LogCapture;
using testkit::McpTestEnvironment;
using testkit::RecordingEventSink;

bool is_error_of(const Json& payload, const std::string& server_id) {
  return payload["server_id"] == server_id && payload["status"] == "Error";
}

std::vector<std::string> statuses_of(const RecordingEventSink& events,
                                     const std::string& server_id) {
  std::vector<std::string> out;
  for (const auto& event : events.events_named("mcp_status_changed"))
    if (event.payload["server_id"] == server_id) out.push_back(event.payload["status"]);
  return out;
}

// The live (not zombie) processes of the process group `group`.
std::vector<pid_t> live_in_group(pid_t group) {
  std::vector<pid_t> out;
  for (pid_t pid : testkit::listed_processes()) {
    auto stat = testkit::process_file(pid, "stat");
    if (!stat || stat->rfind(')') == std::string::npos) continue;
    std::istringstream fields(stat->substr(stat->rfind(')') + 1));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') out.push_back(pid);
  }
  return out;
}

long long millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

class ServerEndsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    registry.disconnect_all();
    EXPECT_EQ(process::live_children(), 0u) << "no server process survives";
  }

  McpTestEnvironment env;
  RecordingEventSink events;
  std::shared_ptr<MCPRegistry> handle = MCPRegistry::create();
  MCPRegistry& registry = *handle;
};

TEST_F(ServerEndsTest, AServerThatStopsLeavesConnectedAndAConnectBringsItBack) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  struct Case {
    const char* how;
    int exit_status;  // -1: none
    int signal;       // 0: none
  };
  const Case cases[] = {{"its tool exits", 3, 0}, {"killed while idle", -1, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    events.clear();
    const std::string label = std::string("Local-") + std::to_string(c.signal);
    ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(1), fixture_config(label)));
    ASSERT_EQ(registry.get_namespaced_tools("desk-1").size(), 10u);
    LogCapture logs;
    if (c.signal) {
      auto pids = testkit::own_processes_with(label);
      ASSERT_EQ(pids.size(), 1u);
      ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    } else {
      auto crashed = registry.call_namespaced_tool("desk-1", "crash", Json::object());
      ASSERT_FALSE(crashed);
      EXPECT_EQ(crashed.error().reason(), FailureReason::kStopped);
      EXPECT_EQ(crashed.error().exit_status(), 3);
    }
    ASSERT_TRUE(
        events.wait_for("mcp_status_changed", [](const Json& p) { return is_error_of(p, "1"); }));

    const std::string text =
        "MCP server '" + label + "' " +
        (c.signal ? std::string("exited (signal 9)") : std::string("exited (exit status 3)"));
    auto state = registry.get_all_server_statuses("desk-1").at(ServerId(1));
    EXPECT_EQ(state.status, ConnectionStatus::kError);
    EXPECT_EQ(state.error, text);
    models::FailureFacts facts;
    facts.step = models::FailureStep::kOther;
    facts.reason = FailureReason::kStopped;
    if (c.exit_status >= 0) facts.exit_status = c.exit_status;
    if (c.signal) facts.signal = c.signal;
    EXPECT_EQ(state.failure, facts);
    auto event = events.events_named("mcp_status_changed").back().payload;
    EXPECT_EQ(event["error"], text);
    EXPECT_EQ(event["failure"].dump(), write_json(facts).dump());
    registry.settle_ends_for_testing();
    EXPECT_EQ(logs.warnings(),
              std::vector<std::string>{"❌ [MCP] Server stopped: " + label + " - " + text});

    // The next turn is offered none of its tools, and nothing routes to it.
    EXPECT_TRUE(registry.get_namespaced_tools("desk-1").empty());
    EXPECT_FALSE(registry.get_connection_info("desk-1").connected);
    auto echo = registry.call_namespaced_tool("desk-1", "echo", Json{{"text", "hi"}});
    ASSERT_FALSE(echo);
    EXPECT_EQ(echo.error().message(), "Tool 'echo' not found in desk desk-1");

    ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(1), fixture_config(label)));
    auto again = registry.call_namespaced_tool("desk-1", "echo", Json{{"text", "back"}});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(testkit::first_text(*again), "back");
    registry.disconnect_server(events, "desk-1", ServerId(1));
  }
}

TEST_F(ServerEndsTest, AServerWhoseHelperOutlivesItEndsWithItsOwnProcess) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  // The helper (a `sleep`) holds the server's stdout and stderr open: the
  // end of its output never comes.
  struct Case {
    const char* how;
    bool during_call;
  };
  const Case cases[] = {{"killed while idle", false}, {"exits during a call", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    events.clear();
    const std::string label = std::string("Helped-") + (c.during_call ? "call" : "idle");
    // A desk of its own: what one case leaves behind is no part of the next.
    const std::string desk = "desk-" + label;
    ASSERT_TRUE(
        registry.connect_server(events, desk, ServerId(1), fixture_config(label, {"--helper"})));
    auto pids = testkit::own_processes_with(label);
    ASSERT_EQ(pids.size(), 1u);
    const pid_t server = pids[0];
    ASSERT_EQ(live_in_group(server).size(), 2u) << "the server and its helper";

    const auto start = std::chrono::steady_clock::now();
    if (c.during_call) {
      auto crashed = registry.call_namespaced_tool(desk, "crash", Json::object());
      // Answered at once, not after the call's 30 s.
      EXPECT_LT(millis_since(start), 10000);
      EXPECT_FALSE(crashed);
      EXPECT_EQ(crashed ? "" : crashed.error().message(),
                "MCP server '" + label + "' exited (exit status 3)");
    } else {
      ASSERT_EQ(::kill(server, SIGKILL), 0);
    }
    EXPECT_TRUE(events.wait_for(
        "mcp_status_changed", [](const Json& p) { return is_error_of(p, "1"); },
        std::chrono::seconds(10)));
    EXPECT_LT(millis_since(start), 10000);
    auto state = registry.get_all_server_statuses(desk).at(ServerId(1));
    EXPECT_EQ(state.status, ConnectionStatus::kError);
    EXPECT_EQ(state.failure ? state.failure->reason : std::nullopt, FailureReason::kStopped);
    EXPECT_TRUE(registry.get_namespaced_tools(desk).empty());
    // What it started ended with it.
    EXPECT_TRUE(live_in_group(server).empty());
  }
}

// What a server started ends as soon as the end of the server is seen, by
// the channel itself: before whoever owns the session (the registry, whose
// disconnect of the ended server ends its group too) does anything. Here
// nobody closes the session until the helper is seen gone.
TEST_F(ServerEndsTest, WhatAServerStartedEndsAsSoonAsItsEndIsSeen) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  auto command = transport::create_transport_command(fixture_config("Grouped", {"--helper"}), {});
  ASSERT_TRUE(command) << command.error().message();
  auto channel = spawn_stdio_channel(*command, "Grouped");
  ASSERT_TRUE(channel) << channel.error().message();
  auto session = std::make_shared<Session>(std::move(*channel), "Grouped");
  std::mutex mutex;
  std::condition_variable told;
  std::optional<Error> ended;
  session->on_end([&](const Error& reason) {
    std::lock_guard lock(mutex);
    ended = reason;
    told.notify_all();
  });
  ASSERT_TRUE(session->start());
  // The helper is started before the server answers anything.
  ASSERT_TRUE(session->initialize(std::chrono::seconds(60)));
  auto pids = testkit::own_processes_with("Grouped");
  ASSERT_EQ(pids.size(), 1u);
  const pid_t server = pids[0];
  auto group = live_in_group(server);
  ASSERT_EQ(group.size(), 2u) << "the server and its helper";
  const pid_t helper = group[0] == server ? group[1] : group[0];
  UniqueFd helper_exit(static_cast<int>(::syscall(SYS_pidfd_open, helper, 0)));
  ASSERT_TRUE(helper_exit) << "pidfd_open: " << os_error_text(errno);

  ASSERT_EQ(::kill(server, SIGKILL), 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(10), [&] { return ended.has_value(); }));
    EXPECT_EQ(ended->reason(), FailureReason::kStopped);
  }
  // The session is still the test's, unclosed: the helper's end is the
  // channel's doing.
  pollfd gone{helper_exit.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&gone, 1, 10000), 1) << "the helper outlived the server it was started by";
  session->close();
}

TEST_F(ServerEndsTest, AServerKilledAndConnectedAgainAtOnceKeepsItsNewClient) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  // The end of the killed process is handled after the new connect whenever
  // that connect takes the server's gate first: it must leave the new
  // client alone. The connect comes first nearly always; a second round
  // covers the rare one where the end was handled before it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(
        registry.connect_server(events, "desk-1", ServerId(1), fixture_config("Killed-again")));
    auto pids = testkit::own_processes_with("Killed-again");
    ASSERT_EQ(pids.size(), 1u);
    events.clear();
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    auto again =
        registry.connect_server(events, "desk-1", ServerId(1), fixture_config("Killed-again"));
    ASSERT_TRUE(again) << again.error().message();
    registry.settle_ends_for_testing();
    EXPECT_EQ(statuses_of(events, "1").back(), "Connected");
    EXPECT_EQ(registry.get_all_server_statuses("desk-1").at(ServerId(1)).status,
              ConnectionStatus::kConnected);
    EXPECT_EQ(registry.get_namespaced_tools("desk-1").size(), 10u);
    auto echo = registry.call_namespaced_tool("desk-1", "echo", Json{{"text", "new"}});
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(testkit::first_text(*echo), "new");
    registry.disconnect_server(events, "desk-1", ServerId(1));
  }
}

// Connects the server again while its process is killed under the refresh:
// the refresh fails, and the connect starts it anew. Its gate is held
// throughout, so the end of the old process is always handled after the
// new client is in place.
void kill_during_refresh(MCPRegistry& registry, RecordingEventSink& events,
                         const MCPServerConfig& config, ServerId server_id) {
  auto pids = testkit::own_processes_with(config.name);
  ASSERT_EQ(pids.size(), 1u);
  events.clear();
  std::thread connect([&] {
    auto again = registry.connect_server(events, "desk-1", server_id, config);
    EXPECT_TRUE(again) << again.error().message();
  });
  // The refresh is under way: its listing takes the server's --slow-list.
  const bool refreshing = events.wait_for("mcp_status_changed", [&](const Json& p) {
    return p["server_id"] == server_id.to_string() && p["status"] == "Connecting";
  });
  EXPECT_TRUE(refreshing);
  if (refreshing) {
    EXPECT_EQ(::kill(pids[0], SIGKILL), 0);
  }
  connect.join();
  registry.settle_ends_for_testing();
}

TEST_F(ServerEndsTest, ARefreshOfAServerThatWentAwayConnectsItAnew) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  LogCapture logs;
  const auto config = fixture_config("Refreshed", {"--slow-list", "1000"});
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(3), config));
  const auto old_pid = testkit::own_processes_with("Refreshed");
  kill_during_refresh(registry, events, config, ServerId(3));
  EXPECT_TRUE(logs.contains(
      "⚠️ [Registry] Failed to rediscover capabilities for Refreshed, will reconnect"));
  EXPECT_EQ(statuses_of(events, "3"),
            (std::vector<std::string>{"Connecting", "Connecting", "Connected"}));
  auto now = testkit::own_processes_with("Refreshed");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now, old_pid);
  EXPECT_EQ(registry.get_all_server_statuses("desk-1").at(ServerId(3)).status,
            ConnectionStatus::kConnected);
  auto echo = registry.call_namespaced_tool("desk-1", "echo", Json{{"text", "anew"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(testkit::first_text(*echo), "anew");
}

TEST_F(ServerEndsTest, ADisconnectOrAReplaceTellsNoEnd) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  const auto replaced = fixture_config("Replaced-b", {"--slow-list", "1000"});
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(1), fixture_config("a")));
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(2), replaced));
  registry.disconnect_server(events, "desk-1", ServerId(1));
  // Server 2's process goes away while it is connected again: the connect
  // replaces its client, and the end of the old one is the replace's.
  kill_during_refresh(registry, events, replaced, ServerId(2));
  EXPECT_EQ(registry.get_all_server_statuses("desk-1").at(ServerId(2)).status,
            ConnectionStatus::kConnected);
  registry.disconnect_all();
  // Every end has been handled: none is told.
  registry.settle_ends_for_testing();
  for (const auto& event : events.events_named("mcp_status_changed"))
    EXPECT_NE(event.payload["status"], "Error") << event.payload.dump();
}

TEST_F(ServerEndsTest, AServerThatStopsAtStartSaysWhy) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  LogCapture logs;
  auto config = fixture_config(
      "Quitter", {"--say", "fatal: no config file at ~/.quitter.json token=${QUIT_TOKEN}",
                  "--exit-at-start", "3"});
  config.env["QUIT_TOKEN"] = "quitter-secret-value";
  auto connected = registry.connect_server(events, "desk-1", ServerId(4), config);
  ASSERT_FALSE(connected);
  const std::string line = "fatal: no config file at ~/.quitter.json token=***";
  EXPECT_TRUE(
      connected.error().message().ends_with("MCP server 'Quitter' exited (exit status 3): " + line))
      << connected.error().message();
  auto state = registry.get_all_server_statuses("desk-1").at(ServerId(4));
  ASSERT_TRUE(state.failure);
  EXPECT_EQ(state.failure->step, models::FailureStep::kHandshake);
  EXPECT_EQ(state.failure->reason, FailureReason::kStopped);
  EXPECT_EQ(state.failure->exit_status, 3);
  EXPECT_EQ(state.failure->signal, std::nullopt);
  // The failure is one line, with the last thing it said; the line it wrote
  // to its output, where only messages belong, is one of its own.
  EXPECT_EQ(logs.warnings(),
            (std::vector<std::string>{
                "⚠️ [MCP] Skipped a line from Quitter that is not a message: " + line,
                "❌ [MCP] Connection failed: Quitter - " + connected.error().message()}));
  EXPECT_FALSE(logs.contains("quitter-secret-value"));
}

// A small streamable HTTP server with two tools: echo, and slow (answers
// after 3 s).
class EchoHttpServer {
 public:
  EchoHttpServer() {
    m_server.on("POST", "/mcp", [](const testkit::RecordedRequest& request) {
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("id")) return CannedResponse::text(202, "");
      const std::string method = body.value("method", "");
      nlohmann::json result = nlohmann::json::object();
      if (method == "initialize")
        result = {{"protocolVersion", "2025-03-26"},
                  {"capabilities", {{"tools", nlohmann::json::object()}}},
                  {"serverInfo", {{"name", "echo-http"}, {"version", "1"}}}};
      if (method == "tools/list")
        result = {{"tools",
                   {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}},
                    {{"name", "slow"}, {"inputSchema", {{"type", "object"}}}}}}};
      const bool slow = method == "tools/call" && body["params"]["name"] == "slow";
      if (method == "tools/call")
        result = {{"content", {{{"type", "text"}, {"text", slow ? "late" : "echoed"}}}}};
      auto answer = CannedResponse::json(
          200, {{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", std::move(result)}});
      answer.headers.emplace_back("Mcp-Session-Id", "sess-1");
      if (slow) answer.delay = std::chrono::seconds(3);
      return answer;
    });
    m_server.on("DELETE", "/mcp", [](const auto&) { return CannedResponse::text(200, ""); });
  }
  MCPServerConfig config() const {
    MCPServerConfig config;
    config.name = "Gone";
    config.transport_type = TransportType::kHttpStreamable;
    config.url = m_server.url("/mcp");
    return config;
  }
  void stop() { m_server.stop(); }
  size_t request_count() const { return m_server.request_count(); }
  bool wait_for_requests(size_t count) const {
    return m_server.wait_for_requests(count, std::chrono::seconds(10));
  }

 private:
  FakeHttpServer m_server;
};

TEST_F(ServerEndsTest, AnHttpServerThatCannotBeReachedLeavesConnectedASlowOneDoesNot) {
  auto server = std::make_unique<EchoHttpServer>();
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(7), server->config()));
  ASSERT_EQ(registry.get_namespaced_tools("desk-1").size(), 2u);

  // Taken, and answered late: still connected.
  auto slow = registry.call_namespaced_tool("desk-1", "slow", Json::object());
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(testkit::first_text(*slow), "late");
  registry.settle_ends_for_testing();
  EXPECT_EQ(registry.get_all_server_statuses("desk-1").at(ServerId(7)).status,
            ConnectionStatus::kConnected);
  EXPECT_EQ(registry.get_namespaced_tools("desk-1").size(), 2u);

  // Stopped: its port refuses.
  server->stop();
  LogCapture logs;
  auto refused = registry.call_namespaced_tool("desk-1", "echo", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().unreachable()) << refused.error().message();
  const auto failed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(events.wait_for(
      "mcp_status_changed", [](const Json& p) { return is_error_of(p, "7"); },
      std::chrono::seconds(10)));
  EXPECT_LT(millis_since(failed_at), 10000);
  auto state = registry.get_all_server_statuses("desk-1").at(ServerId(7));
  EXPECT_EQ(state.error, refused.error().message());
  ASSERT_TRUE(state.failure);
  EXPECT_EQ(state.failure->step, models::FailureStep::kRequest);
  EXPECT_TRUE(state.failure->unreachable);
  registry.settle_ends_for_testing();
  EXPECT_EQ(logs.warnings(), std::vector<std::string>{"❌ [MCP] Server stopped: Gone - " +
                                                      refused.error().message()});
  EXPECT_EQ(events.events_named("mcp_status_changed").back().payload["failure"].dump(),
            write_json(*state.failure).dump());
  // The next turn is offered none of its tools.
  EXPECT_TRUE(registry.get_namespaced_tools("desk-1").empty());
  EXPECT_FALSE(registry.get_connection_info("desk-1").connected);

  // Back (on a port of its own): a connect restores it.
  server = std::make_unique<EchoHttpServer>();
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(7), server->config()));
  auto echo = registry.call_namespaced_tool("desk-1", "echo", Json::object());
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(testkit::first_text(*echo), "echoed");
}

// Our fixture server over streamable HTTP, in a process of its own.
class DroppingServer {
 public:
  explicit DroppingServer(const std::string& name)
      : m_name(name), m_server("fixture_server.mjs", {"--http", "--label", name}) {}
  bool started() const { return m_server.port() != 0; }
  MCPServerConfig config() const {
    MCPServerConfig config;
    config.name = m_name;
    config.transport_type = TransportType::kHttpStreamable;
    config.url = m_server.url();
    return config;
  }

 private:
  std::string m_name;
  testkit::FixtureHttpServer m_server;
};

TEST_F(ServerEndsTest, AnHttpServerThatDropsAnAnswerStaysConnected) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  DroppingServer server("Dropper");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(8), server.config()));
  const size_t offered = registry.get_namespaced_tools("desk-1").size();
  ASSERT_GT(offered, 0u);
  // The server reads the call, then closes the connection (an empty reply)
  // or resets it: the call fails, the server is checked and still answers.
  struct Case {
    const char* tool;
    const char* cause;  // what the connection said, as libcurl words it
  };
  const Case cases[] = {{"drop", "Empty reply from server"},
                        {"reset", "Recv failure: Connection reset by peer"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    events.clear();
    LogCapture logs;
    auto dropped = registry.call_namespaced_tool("desk-1", c.tool, Json::object());
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message(),
              std::string("The server closed the connection before answering (") + c.cause + ")");
    EXPECT_EQ(dropped.error().reason(), FailureReason::kDropped);
    EXPECT_FALSE(dropped.error().unreachable());
    const auto facts = models::tool_call_facts(dropped.error());
    EXPECT_EQ(facts.step, models::FailureStep::kRequest);
    EXPECT_EQ(facts.reason, FailureReason::kDropped);

    // The end, had there been one, was handed on before the call returned.
    registry.settle_ends_for_testing();
    EXPECT_EQ(registry.get_all_server_statuses("desk-1").at(ServerId(8)).status,
              ConnectionStatus::kConnected);
    EXPECT_EQ(statuses_of(events, "8"), std::vector<std::string>{});
    EXPECT_EQ(registry.get_namespaced_tools("desk-1").size(), offered);
    auto echo = registry.call_namespaced_tool("desk-1", "echo", Json{{"text", "still here"}});
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(testkit::first_text(*echo), "still here");
    EXPECT_EQ(logs.warnings(),
              std::vector<std::string>{
                  "⚠️ [MCP] Dropper closed the connection before answering; it still answers"});
  }
}

TEST_F(ServerEndsTest, AnHttpServerThatGoesAwayDuringACallLeavesConnectedWithIt) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  // Its process exits in the middle of the call's answer (the event stream
  // it opened breaks off), or its stream ends early and the resume is
  // refused: the call fails with the dropped answer, the check finds the
  // port closed, and the server leaves Connected with that call. One that
  // forgot its sessions (a restart) before it dropped the call answers the
  // check with 404: its session ended.
  struct Case {
    const char* tool;
    const char* name;
    const char* error;  // the call's
    bool unreachable;   // else the session ended (404)
  };
  const Case cases[] = {
      {"crash", "Crasher", "The server closed the stream before answering", true},
      {"cut_stream", "Cutter", "The server closed the stream before answering", true},
      {"forget", "Forgetter",
       "The server closed the connection before answering (Empty reply from server)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string desk = std::string("desk-") + c.name;
    DroppingServer server(c.name);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(registry.connect_server(events, desk, ServerId(9), server.config()));
    LogCapture logs;
    auto called = registry.call_namespaced_tool(desk, c.tool, Json::object());
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().message(), c.error);
    EXPECT_EQ(called.error().reason(), FailureReason::kDropped);

    // Decided with the call, not at a later request: once the ends handed
    // on have been handled, it is no longer Connected.
    registry.settle_ends_for_testing();
    auto state = registry.get_all_server_statuses(desk).at(ServerId(9));
    EXPECT_EQ(state.status, ConnectionStatus::kError);
    ASSERT_TRUE(state.failure);
    EXPECT_EQ(state.failure->unreachable, c.unreachable);
    if (c.unreachable) {
      EXPECT_EQ(state.failure->step, models::FailureStep::kRequest);
    } else {
      EXPECT_EQ(state.error, "MCP session expired (HTTP 404)");
      EXPECT_EQ(state.failure->reason, FailureReason::kStopped);
      EXPECT_EQ(state.failure->status_code, 404);
    }
    EXPECT_TRUE(registry.get_namespaced_tools(desk).empty());
    ASSERT_TRUE(events.wait_for("mcp_status_changed", [&](const Json& p) {
      return p["desk_id"] == desk && is_error_of(p, "9");
    }));
    ASSERT_TRUE(state.error);
    EXPECT_EQ(logs.warnings(),
              std::vector<std::string>{"❌ [MCP] Server stopped: " + std::string(c.name) + " - " +
                                       *state.error});
  }
}

TEST_F(ServerEndsTest, AFailedConnectIsOneLine) {
  testkit::LoopbackPort refusing(testkit::LoopbackPort::Meets::kRefusal);
  MCPServerConfig config;
  config.name = "Away";
  config.transport_type = TransportType::kHttpStreamable;
  config.url = refusing.url() + "/mcp";
  LogCapture logs;
  auto connected = registry.connect_server(events, "desk-1", ServerId(5), config);
  ASSERT_FALSE(connected);
  EXPECT_EQ(logs.warnings(), std::vector<std::string>{"❌ [MCP] Connection failed: Away - " +
                                                      connected.error().message()});
}

TEST_F(ServerEndsTest, ADisconnectDuringACallReadsAsTheSessionsEnd) {
  EchoHttpServer server;
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(7), server.config()));
  const size_t before = server.request_count();
  std::optional<Result<Json>> called;
  std::thread call(
      [&] { called = registry.call_namespaced_tool("desk-1", "slow", Json::object()); });
  // The call is with the server (it answers 3 s later).
  EXPECT_TRUE(server.wait_for_requests(before + 1));
  registry.disconnect_server(events, "desk-1", ServerId(7));
  call.join();
  ASSERT_TRUE(called);
  ASSERT_FALSE(*called);
  EXPECT_EQ(called->error().message(), "MCP server 'Gone' was disconnected");
  const auto facts = models::tool_call_facts(called->error());
  EXPECT_EQ(facts.step, models::FailureStep::kOther);
  EXPECT_EQ(facts.reason, FailureReason::kStopped);
}

TEST(HttpAnswerWithoutMessage, FailsTheHandshakeAtOnce) {
  for (int status : {202, 204}) {
    SCOPED_TRACE(status);
    FakeHttpServer server;
    server.on("POST", "/mcp", [status](const auto&) { return CannedResponse::text(status, ""); });
    MCPServerConfig config;
    config.name = "Remote";
    config.transport_type = TransportType::kHttpStreamable;
    config.url = server.url("/mcp");
    MCPClientWrapper client(config);
    // Answered at once: the 120 s of the handshake are not waited out.
    auto connected = client.connect();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message(),
              "Failed to establish HTTP connection: Failed to initialize HTTP MCP server "
              "'Remote': The server answered HTTP " +
                  std::to_string(status) + " without a JSON-RPC message");
    auto facts = client.connect_failure();
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->step, models::FailureStep::kHandshake);
    EXPECT_EQ(facts->reason, FailureReason::kNoMessage);
    EXPECT_EQ(facts->status_code, status);
  }
}

}  // namespace
}  // namespace tandemix::mcp
