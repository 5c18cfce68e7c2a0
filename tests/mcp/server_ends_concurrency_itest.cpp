// A tool server's state follows its process and session: a server that
// exits under a tool call or is killed while idle leaves Connected at once
// (the event, the facts, the desk's tools), a deliberate disconnect tells
// no such end, a connect brings it back; a server that stops at start says
// why; an HTTP answer without a message fails at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "kit/fake_http_server.hpp"
#include "kit/process_table.hpp"
#include "kit/test_kit.hpp"
#include "mcp/client.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/registry.hpp"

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
    if (c.signal) {
      auto pids = testkit::processes_with(label);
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

TEST_F(ServerEndsTest, ADisconnectOrAReplaceTellsNoEnd) {
  TANDEMIX_REQUIRE_MCP_ENV(env);
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(1), fixture_config("a")));
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(2), fixture_config("b")));
  registry.disconnect_server(events, "desk-1", ServerId(1));
  // A second connect of a connected server refreshes it; a changed one
  // (stopped and started) replaces it.
  ASSERT_TRUE(registry.connect_server(events, "desk-1", ServerId(2), fixture_config("b")));
  registry.disconnect_all();
  // Nothing is left to end by itself, and no end is told.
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
  EXPECT_TRUE(logs.contains("  └─ stderr: " + line));
  EXPECT_FALSE(logs.contains("quitter-secret-value"));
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
