// The client against real servers: the reference server from npm (stdio
// through "node" and through "npx", and streamable HTTP on a loopback port)
// and our fixture server on the SDK.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "kit/test_kit.hpp"
#include "mcp/client.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/session.hpp"

namespace tandemix::mcp {
namespace {

using testkit::first_text;
using testkit::fixture_config;
using testkit::LogCapture;
using testkit::McpTestEnvironment;

// Compares names exactly against the client's current tool list, so a client that has no tools
// (never connected, or disconnected) reports false for every name.
bool has_tool(const MCPClientWrapper& client, const std::string& name) {
  auto tools = client.tools();
  return std::any_of(tools.begin(), tools.end(), [&](const auto& t) { return t.name == name; });
}

// Cancels a token after a delay, from another thread.
class DelayedCancel {
 public:
  // The thread starts in the constructor, so the delay counts from construction and the cancel
  // lands while the caller is blocked in the call made right after. The token and delay are
  // captured by value, so the thread does not depend on the constructor's arguments staying alive.
  DelayedCancel(CancelToken token, std::chrono::milliseconds delay)
      : m_thread([token, delay] {
          std::this_thread::sleep_for(delay);
          token.cancel();
        }) {}
  // Joining here means leaving the scope waits out the whole delay even when the call ended
  // sooner, and the cancel has always happened by the time the object is gone.
  ~DelayedCancel() { m_thread.join(); }

 private:
  std::thread m_thread;
};

// Runs one set of checks over any connection to the reference server, so the stdio and HTTP tests
// check the same things. It needs a connected client whose server offers echo, get-sum and a
// long-running operation tool, plus at least one resource and one prompt.
void expect_everything_works(MCPClientWrapper& client) {
  ASSERT_TRUE(client.is_connected());
  EXPECT_TRUE(has_tool(client, "echo"));
  EXPECT_TRUE(has_tool(client, "get-sum"));
  EXPECT_FALSE(client.resources().empty());
  EXPECT_FALSE(client.prompts().empty());

  auto echo = client.call_tool("echo", Json{{"message", "hello"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(first_text(*echo), "Echo: hello");
  EXPECT_FALSE(echo->contains("structuredContent")) << "absent keys stay absent";

  // The timed variant is used with an explicit 30 second limit. For 2 + 3, only the substring "is
  // 5" is checked, so the rest of the server's wording may change.
  auto sum =
      client.call_tool_with_timeout("get-sum", Json{{"a", 2}, {"b", 3}}, std::chrono::seconds(30));
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_NE(first_text(*sum).find("is 5"), std::string::npos) << sum->dump();

  // Arguments the tool refuses come back as the tool's own failure.
  auto refused = client.call_tool("get-sum", Json{{"a", "not a number"}});
  ASSERT_TRUE(refused) << refused.error().message();
  // value("isError", false) turns a missing key into false, so only a result that explicitly says
  // true passes.
  EXPECT_EQ(refused->value("isError", false), true) << refused->dump();

  // An unknown tool may fail either as an error of the call or as a tool result. Only the second
  // case is checked, and it must carry isError.
  auto unknown = client.call_tool("no-such-tool", Json::object());
  if (unknown) {
    EXPECT_EQ(unknown->value("isError", false), true) << unknown->dump();
  }

  // Reads back the first listed resource, whatever it is, so the test holds for any server
  // listing; the emptiness check above guarantees there is one.
  const std::string uri = client.resources().front().uri;
  auto resource = client.get_resource(uri);
  ASSERT_TRUE(resource) << resource.error().message();
  ASSERT_TRUE((*resource)["contents"].is_array());
  EXPECT_EQ((*resource)["contents"][0]["uri"], uri);

  // A long-running tool is cancelled; the session stays usable.
  CancelToken cancel;
  {
    // The cancel fires after 300 ms, while the call asks for duration 60 and steps 60. The call
    // itself gets the token as its last argument.
    DelayedCancel canceller(cancel, std::chrono::milliseconds(300));
    auto started = std::chrono::steady_clock::now();
    auto long_running = client.call_tool("trigger-long-running-operation",
                                         Json{{"duration", 60}, {"steps", 60}}, cancel);
    ASSERT_FALSE(long_running);
    EXPECT_TRUE(long_running.error().is(ErrorKind::kCancelled));
    EXPECT_EQ(long_running.error().message(), "Tool execution cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50))
        << "the call ended on the cancel, not with the operation";
  }
  // Made after the canceller's scope ends, so its thread has joined and the cancel is complete
  // before the session is tried again.
  auto again = client.call_tool("echo", Json{{"message", "still here"}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(first_text(*again), "Echo: still here");
}

TEST(ClientWithReferenceServer, StdioThroughShippedNode) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  MCPClientWrapper client(testkit::everything_config());
  auto connected = client.connect();
  ASSERT_TRUE(connected) << connected.error().message();
  // The negotiated version is checked only against the supported set, so the server may pick any
  // version the client accepts.
  EXPECT_TRUE(is_supported_protocol_version(client.protocol_version()));
  expect_everything_works(client);
  // Disconnecting must also clear the cached tool list and leave no child process, which shows the
  // stdio server was ended and reaped.
  client.disconnect();
  EXPECT_EQ(client.state().kind, ConnectionState::Kind::kDisconnected);
  EXPECT_TRUE(client.tools().empty());
  EXPECT_EQ(process::live_children(), 0u);
}

TEST(ClientWithReferenceServer, StdioThroughNpx) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  testkit::FixtureRegistry registry(env);
  ASSERT_FALSE(registry.url().empty()) << "the fixtures' registry did not start";
  // Children already running when the test starts are counted here, so the final check compares
  // against this count instead of zero.
  const size_t running = process::live_children();
  MCPServerConfig config;
  config.name = "everything-npx";
  config.transport_type = TransportType::kStdio;
  config.command = "npx";
  config.args = {"-y", "@modelcontextprotocol/server-everything"};
  // The fixture folder holds an install of it too: that one is not run.
  config.working_dir = testkit::npm_fixture_dir().string();
  MCPClientWrapper client(config);
  auto connected = client.connect();
  ASSERT_TRUE(connected) << connected.error().message();
  // The package must appear in the npm cache under the test home. That shows npx fetched it from
  // the fixture registry rather than using the install in the working folder.
  EXPECT_TRUE(std::filesystem::exists(
      env.home() / ".local" / "share" / "Quillmar Tandemix" / "npm-cache" / "_servers" /
      "@modelcontextprotocol+server-everything" / "node_modules" / "@modelcontextprotocol" /
      "server-everything" / "package.json"))
      << "npm installed it from the registry";
  EXPECT_TRUE(has_tool(client, "echo"));
  auto echo = client.call_tool("echo", Json{{"message", "via npx"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(first_text(*echo), "Echo: via npx");
  client.disconnect();
  // Matching the earlier count means both npx and the server it launched ended on disconnect.
  EXPECT_EQ(process::live_children(), running) << "npm and the server are both gone";
}

TEST(ClientWithReferenceServer, StreamableHttpOnLoopback) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  // The reference server's HTTP transport on a port the system picked.
  testkit::FixtureHttpServer server("everything_http.mjs");
  // A port of 0 means the fixture never bound one, because the system does not hand out port 0 to
  // a listener.
  ASSERT_NE(server.port(), 0) << "the HTTP fixture did not start";
  MCPServerConfig config;
  config.name = "everything-http";
  config.transport_type = TransportType::kHttpStreamable;
  config.url = server.url();
  MCPClientWrapper client(config);
  auto connected = client.connect();
  ASSERT_TRUE(connected) << connected.error().message();
  expect_everything_works(client);
  client.disconnect();
}

TEST(ClientWithFixtureServer, ResultsKeepEveryContentKindAndToolErrors) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  MCPClientWrapper client(fixture_config("kinds"));
  ASSERT_TRUE(client.connect());
  auto mixed = client.call_tool("mixed_content", Json::object());
  ASSERT_TRUE(mixed) << mixed.error().message();
  // The whole dump is compared, so every content item, including the unknown kind "hologram", and
  // structuredContent must come through unchanged. Keys appear in the JSON library's sorted order.
  EXPECT_EQ(mixed->dump(), R"({"content":[{"text":"hello","type":"text"},)"
                           R"({"data":"aGk=","mimeType":"image/png","type":"image"},)"
                           R"({"name":"note","type":"resource_link","uri":"fixture://note"},)"
                           R"({"depth":3,"type":"hologram"}],"structuredContent":{"answer":42}})");
  auto failed = client.call_tool("tool_error", Json::object());
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->dump(),
            R"({"content":[{"text":"it went wrong","type":"text"}],"isError":true})");
  // Only an object is sent as arguments.
  auto without = client.call_tool("echo", Json("{\"text\":\"in a string\"}"));
  ASSERT_TRUE(without);
  EXPECT_EQ(first_text(*without), "(no arguments)");
}

TEST(ClientWithFixtureServer, FollowsPagesAndSurvivesGarbageLines) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  LogCapture logs;
  MCPClientWrapper client(
      fixture_config("paged", {"--page-size", "3", "--tool-count", "20", "--garbage"}));
  auto connected = client.connect();
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(client.tools().size(), 30u) << "ten own tools and twenty numbered ones, all pages";
  EXPECT_TRUE(has_tool(client, "tool_20"));
  EXPECT_TRUE(logs.contains("Skipped a line from paged that is not a message"));
  auto prompts = client.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  // The prompt's two arguments keep their required flags in order: the first is required, the
  // second is not.
  EXPECT_EQ(prompts[0].arguments.size(), 2u);
  EXPECT_TRUE(prompts[0].arguments[0].required);
  EXPECT_FALSE(prompts[0].arguments[1].required);
  auto prompt = client.get_prompt("greet", Json{{"who", "you"}});
  EXPECT_FALSE(prompt) << "the fixture has no prompts/get handler: the server's error comes back";
}

TEST(ClientWithFixtureServer, FailureCases) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);

  {  // A listing that is refused is only a warning.
    LogCapture logs;
    // --no-resources makes only the resource listing fail. The other listings still succeed and
    // the client connects.
    MCPClientWrapper client(fixture_config("partial", {"--no-resources"}));
    ASSERT_TRUE(client.connect());
    EXPECT_TRUE(client.resources().empty());
    EXPECT_FALSE(client.prompts().empty()) << "prompts are still listed after resources failed";
    EXPECT_TRUE(logs.contains("⚠️ [MCP] No resources available: partial"));
  }
  {  // A server that exits while it is being listed is not connected.
    MCPClientWrapper client(fixture_config("leaving", {"--exit-on-resources"}));
    auto connected = client.connect();
    ASSERT_FALSE(connected);
    // The fixture's exit status 3 is carried into the message, behind the prefix of the discovery
    // step that was running.
    EXPECT_EQ(connected.error().message(),
              "Failed to discover capabilities: MCP server 'leaving' exited (exit status 3)");
    EXPECT_NE(client.state().kind, ConnectionState::Kind::kConnected);
  }
  {  // A slow health check.
    // --slow-list 8000 outlasts the health check's 5 second limit named in the expected error, so
    // connect() fails after the transport itself came up.
    MCPClientWrapper client(fixture_config("slow", {"--slow-list", "8000"}));
    auto connected = client.connect();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message(),
              "Connection established but server is not responding properly: Server health "
              "check timed out after 5 seconds");
    // A failed health check leaves the state at connecting and keeps the session, which only
    // disconnect() tears down.
    EXPECT_EQ(client.state().kind, ConnectionState::Kind::kConnecting);
    EXPECT_TRUE(client.has_live_session()) << "the session stays until disconnect";
    client.disconnect();
    EXPECT_FALSE(client.has_live_session());
  }
  {  // A command that cannot be started.
    MCPServerConfig config = fixture_config("missing");
    config.working_dir = "/nonexistent/folder";
    LogCapture logs;
    // Its details are at debug: the failure's one line is written by whoever
    // connects (the registry, the test of a connection).
    logging::set_filter(logging::Filter::parse("info,quillmar_tandemix::mcp=debug"));
    MCPClientWrapper client(config);
    auto connected = client.connect();
    logging::set_filter(logging::Filter::parse("info"));
    ASSERT_FALSE(connected);
    EXPECT_TRUE(connected.error().message().starts_with(
        "Failed to establish stdio connection: Failed to start MCP server 'missing': "))
        << connected.error().message();
    EXPECT_TRUE(logs.contains("Failed to spawn process for MCP server 'missing'"));
    EXPECT_TRUE(logs.contains("Command was: node "));
    // No warnings are logged: the failure shows up only in the returned error and in debug lines.
    EXPECT_EQ(logs.warnings(), std::vector<std::string>{});
  }
  {  // An HTTP configuration without an address.
    MCPServerConfig config;
    config.name = "nowhere";
    config.transport_type = TransportType::kHttpStreamable;
    MCPClientWrapper client(config);
    auto connected = client.connect();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message(),
              "Failed to establish HTTP connection: HTTP-Streamable transport requires URL");
  }
  {  // Nothing is asked of a wrapper without a session.
    MCPClientWrapper client(fixture_config("idle"));
    // Without connect(), calls fail at once with "Service not connected", yet
    // discover_capabilities() reports success. This contrasts with the crashed session below,
    // where it fails.
    EXPECT_EQ(client.call_tool("echo", Json::object()).error().message(), "Service not connected");
    EXPECT_EQ(client.get_resource("x").error().message(), "Service not connected");
    EXPECT_TRUE(client.discover_capabilities());
    client.disconnect();
    EXPECT_EQ(client.state().kind, ConnectionState::Kind::kDisconnected);
  }
  EXPECT_EQ(process::live_children(), 0u);
}

TEST(ClientWithFixtureServer, ParallelCallsOnOneSessionEachGetTheirOwnAnswer) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  MCPClientWrapper client(fixture_config("busy"));
  ASSERT_TRUE(client.connect());
  constexpr int kCalls = 16;
  // Each slot starts with an empty Json value and is written by exactly one thread, at its own
  // index.
  std::vector<Result<Json>> results(kCalls, Json());
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value and everything else by reference. The vectors outlive the threads
    // because every thread is joined before they are read.
    threads.emplace_back([&, i] {
      // Every fourth call waits a little on the server, so answers overtake
      // each other.
      results[i] = i % 4 == 0
                       ? client.call_tool("slow", Json{{"ms", 200}})
                       : client.call_tool("echo", Json{{"text", "call " + std::to_string(i)}});
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message();
    // Each result is checked against its own index. An answer handed to the wrong waiting call
    // would show up as another call's text, or as "done" in the wrong slot.
    EXPECT_EQ(first_text(*results[i]), i % 4 == 0 ? "done" : "call " + std::to_string(i));
  }
}

TEST(ClientWithFixtureServer, CrashMidCallFailsPendingCallsAtOnce) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  MCPClientWrapper client(fixture_config("crasher"));
  ASSERT_TRUE(client.connect());
  // A second call waits on the same session while the first one crashes it.
  Result<Json> waiting = Json();
  // The 60000 ms slow call keeps a request pending. The 200 ms sleep gives it time to be sent
  // before crash is called on the same session.
  std::thread other([&] { waiting = client.call_tool("slow", Json{{"ms", 60000}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto crashed = client.call_tool("crash", Json::object());
  other.join();
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message(), "MCP server 'crasher' exited (exit status 3)");
  ASSERT_FALSE(waiting);
  // The waiting call fails with the same exit message as the call that crashed the server, so
  // pending calls end with it instead of waiting out their 60000 ms.
  EXPECT_EQ(waiting.error().message(), "MCP server 'crasher' exited (exit status 3)");
  EXPECT_FALSE(client.has_live_session());
  EXPECT_FALSE(client.discover_capabilities()) << "a refresh can tell the server is gone";
  client.disconnect();
}

TEST(ClientWithFixtureServer, TimeoutTellsTheServerAndTheSessionGoesOn) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  // The server's stderr reaches our debug log.
  logging::set_filter(logging::Filter::parse("info,quillmar_tandemix::mcp::client=debug"));
  LogCapture logs;
  MCPClientWrapper client(fixture_config("sleepy"));
  ASSERT_TRUE(client.connect());
  // The 1 second limit is far shorter than the 60000 ms the slow call asks for, so the call ends
  // on the timeout.
  auto slow = client.call_tool_with_timeout("slow", Json{{"ms", 60000}}, std::chrono::seconds(1));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "Tool execution timed out after 1 seconds");
  EXPECT_TRUE(slow.error().is(ErrorKind::kTimeout));
  auto after = client.call_tool("echo", Json{{"text", "next"}});
  ASSERT_TRUE(after);
  EXPECT_EQ(first_text(*after), "next");
  // The server was told: its handler saw the abort.
  for (int i = 0; i < 100 && !logs.contains("[sleepy stderr] cancelled request"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(logs.contains("[sleepy stderr] cancelled request"));
  client.disconnect();
  logging::set_filter(logging::Filter::parse("info"));
}

TEST(ClientWithFixtureServer, ServerPingIsAnsweredAndStderrFloodDoesNotBlock) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  MCPClientWrapper client(fixture_config("chatty"));
  ASSERT_TRUE(client.connect());
  // The answer "pong received" shows the client replied to a request that came from the server
  // while a tool call was in progress.
  auto ping = client.call_tool("ping_client", Json::object());
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(first_text(*ping), "pong received");
  // 8 MiB on stderr: far more than a pipe holds.
  auto flood = client.call_tool("stderr_flood", Json{{"kb", 8192}});
  ASSERT_TRUE(flood) << flood.error().message();
  EXPECT_EQ(first_text(*flood), "flooded");
}

TEST(ClientWithFixtureServer, OversizedMessageDisconnectsWithAClearError) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  MCPClientWrapper client(fixture_config("huge"));
  ASSERT_TRUE(client.connect());
  // Asks for 17, one more than the 16 MiB limit named in the error. The oversized message ends the
  // session, and after disconnect no child process remains.
  auto big = client.call_tool("big_result", Json{{"mb", 17}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "MCP server 'huge' sent a message larger than 16 MiB");
  EXPECT_FALSE(client.has_live_session());
  client.disconnect();
  EXPECT_EQ(process::live_children(), 0u);
}

TEST(ClientWithFixtureServer, HungInitializeIsCancellable) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  MCPClientWrapper client(fixture_config("hung", {"--hang-initialize"}));
  CancelToken cancel;
  // Cancels after 500 ms while initialize hangs. The error keeps the cancelled kind and wraps
  // "Request cancelled" inside the stdio and initialize prefixes.
  DelayedCancel canceller(cancel, std::chrono::milliseconds(500));
  auto connected = client.connect(cancel);
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().is(ErrorKind::kCancelled)) << connected.error().message();
  EXPECT_EQ(connected.error().message(),
            "Failed to establish stdio connection: Failed to initialize MCP server 'hung': "
            "Request cancelled");
  EXPECT_EQ(process::live_children(), 0u) << "the failed attempt's process is ended";
}

}  // namespace
}  // namespace tandemix::mcp
