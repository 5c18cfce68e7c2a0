// The Claude provider against a loopback fake of the Anthropic Messages API.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "llm/claude_provider.hpp"
#include "llm/llm_fakes.hpp"
#include "llm/provider_factory.hpp"

namespace tandemix::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace testkit::llm_fakes;

const std::string kKey = "sk-ant-api03-test-key-0123456789";

std::unique_ptr<provider::LLMProvider> claude_at(const testkit::FakeHttpServer& server,
                                                 ProviderOverrides overrides = {}) {
  return create_provider(llm_types::AnthropicModel::ClaudeSonnet45, kKey, endpoints_for(server),
                         overrides);
}

std::vector<json> conversation() {
  return {
      {{"role", "user"},
       {"content",
        {anthropic_text("Summarise my notes"),
         anthropic_text("--- File: notes.txt ---\nbuy milk")}}},
      {{"role", "assistant"},
       {"content", {anthropic_tool_use("toolu_01", "search", {{"q", "milk"}})}}},
      {{"role", "user"},
       {"content",
        {{{"type", "tool_result"},
          {"tool_use_id", "toolu_01"},
          {"content", {anthropic_text("1 hit")}},
          {"is_error", false}}}}},
      {{"role", "user"}, {"content", "Thanks"}},
  };
}

TEST(ClaudeApi, SendsTheConversationAndParsesTheReply) {
  testkit::FakeHttpServer server;
  server.enqueue(anthropic_message({anthropic_text("Let me think about the notes."),
                                    anthropic_text("You need milk."),
                                    anthropic_tool_use("toolu_02", "search", {{"q", "eggs"}})}));
  auto claude = claude_at(server);
  auto tools = claude->convert_tools(
      {{"search",
        "Search notes",
        {{"type", "object"}, {"properties", {{"q", {{"type", {"string", "null"}}}}}}}}});
  testkit::LogCapture logs;
  auto response = claude->call_api(conversation(), tools, "Be brief",
                                   json{{"type", "tool"}, {"name", "search"}}, CancelToken());
  ASSERT_TRUE(response) << response.error().message();

  EXPECT_EQ(response->content, "You need milk.");
  EXPECT_EQ(response->thoughts, "Let me think about the notes.");
  ASSERT_EQ(response->tool_calls.size(), 1u);
  EXPECT_EQ(response->tool_calls[0], (provider::ToolCall{"toolu_02", "search", {{"q", "eggs"}}}));
  EXPECT_EQ(response->raw_response["id"], "msg_01XFDUDYJgAACzvnptvVoYEL");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), kKey);
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("content-type"), "application/json");
  json body = json::parse(request.body);
  EXPECT_EQ(body, (json{{"model", "claude-sonnet-4-5-20250929"},
                        {"max_tokens", 4096},
                        {"messages", conversation()},
                        {"system", "Be brief"},
                        {"tools", tools},
                        {"tool_choice", {{"type", "tool"}, {"name", "search"}}}}));
  EXPECT_EQ(body["tools"][0]["input_schema"]["properties"]["q"]["type"], "string");
  // Keys go out in ascending byte order.
  EXPECT_TRUE(request.body.starts_with(R"({"max_tokens":4096,"messages":)"));

  for (const char* line :
       {"🚀 Claude API Request:", "🤖 Model: claude-sonnet-4-5-20250929", "📊 Tools: 1 available",
        "📜 Conversation (4 messages):", "  └─ user: [message + 1 files: notes.txt]",
        "  └─ assistant: [complex content with 1 items]", "  └─ user: \"Thanks\"",
        "✅ Claude API Response", "📝 Content: \"You need milk.\"",
        "🔧 Tool Calls (1):", "  └─ search()", "🔧 Found tool call: search (id: toolu_02)"}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
  EXPECT_TRUE(logs.contains("🎯 Forced tool choice: {\"name\":\"search\",\"type\":\"tool\"}"));
  for (const auto& message : logs.messages()) EXPECT_EQ(message.find(kKey), std::string::npos);
}

TEST(ClaudeApi, ChosenModelAndOverridesAreSent) {
  testkit::FakeHttpServer server;
  server.enqueue(anthropic_message({anthropic_text("ok")}));
  auto claude = create_provider(llm_types::AnthropicModel::ClaudeOpus41, kKey,
                                endpoints_for(server), {.temperature = 0.3, .max_tokens = 2000});
  testkit::LogCapture logs;
  ASSERT_TRUE(claude->call_api({{{"role", "user"}, {"content", "Hi"}}}, std::nullopt, std::nullopt,
                               std::nullopt, CancelToken()));
  json body = json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["model"], "claude-opus-4-1-20250805");
  EXPECT_EQ(body["max_tokens"], 2000);
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_FALSE(body.contains("system"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_TRUE(logs.contains("🤖 Model: claude-opus-4-1-20250805"));
  EXPECT_TRUE(logs.contains("  └─ None"));
}

TEST(ClaudeApi, ErrorTexts) {
  const std::string unauthorized =
      R"({"error":{"message":"invalid x-api-key","type":"authentication_error"},"type":"error"})";
  struct Case {
    const char* name;
    testkit::CannedResponse reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"401", anthropic_error(401, "authentication_error", "invalid x-api-key"),
       "API request failed: " + unauthorized},
      {"529 overloaded", anthropic_error(529, "overloaded_error", "Overloaded"),
       R"(API request failed: {"error":{"message":"Overloaded","type":"overloaded_error"},"type":"error"})"},
      // A reply that is no JSON names the vendor, the status and what came.
      {"500 empty body", testkit::CannedResponse::text(500, ""),
       "Unexpected response from the Claude API: HTTP 500 with an empty body"},
      {"200 empty body", testkit::CannedResponse::text(200, ""),
       "Unexpected response from the Claude API: HTTP 200 with an empty body"},
      {"200 HTML", html_reply(200, "<html><body>Sign in</body></html>"),
       "Unexpected response from the Claude API: HTTP 200 with a text/html body, not JSON"},
      {"200 not JSON", testkit::CannedResponse::text(200, "<html>"),
       "Unexpected response from the Claude API: HTTP 200 with a text/plain body, not JSON"},
      {"200 number out of range", testkit::CannedResponse::text(200, "1e400"),
       "Unexpected response from the Claude API: HTTP 200 with a text/plain body, not JSON"},
      // A body that says it is JSON and is not names its fault.
      {"200 cut-off JSON", json_typed(200, R"({"content":[{"type":"text","te)"),
       "Unexpected response from the Claude API: HTTP 200 with an application/json body that "
       "is not valid JSON: it ends before the JSON value does"},
      {"200 HTML said to be JSON", json_typed(200, "<html>"),
       "Unexpected response from the Claude API: HTTP 200 with an application/json body that "
       "is not valid JSON: it stops being JSON at byte 1"},
      {"200 problem+json not JSON", json_typed(200, "{\"a\":1}x", "application/problem+json"),
       "Unexpected response from the Claude API: HTTP 200 with an application/problem+json "
       "body that is not valid JSON: it stops being JSON at byte 8"},
      {"tool_use without input",
       testkit::CannedResponse::json(
           200, {{"content",
                  {anthropic_text("x"), {{"type", "tool_use"}, {"id", "t"}, {"name", "n"}}}}}),
       "Tool use block missing input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeHttpServer server;
    server.enqueue(c.reply);
    auto response =
        claude_at(server)->call_api({{{"role", "user"}, {"content", "Hi"}}}, std::nullopt,
                                    std::nullopt, std::nullopt, CancelToken());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), c.error);
    EXPECT_FALSE(response.error().is(ErrorKind::kCancelled));
  }
}

TEST(ClaudeApi, SendFailuresAndBadKeys) {
  EndpointSet dead = testkit::TestApp::loopback_endpoints();
  auto unreachable = create_provider(llm_types::AnthropicModel::ClaudeSonnet4, kKey, dead);
  auto response =
      unreachable->call_api({}, std::nullopt, std::nullopt, std::nullopt, CancelToken());
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message().starts_with("Request failed: "))
      << response.error().message();

  testkit::FakeHttpServer server;
  server.enqueue(anthropic_message({anthropic_text("never")}));
  for (std::string bad :
       {kKey + "\r\nX-Injected: 1", kKey + "\n", std::string("sk-ant-\0x", 9), kKey + "\t"}) {
    auto claude =
        create_provider(llm_types::AnthropicModel::ClaudeSonnet4, bad, endpoints_for(server));
    auto refused = claude->call_api({}, std::nullopt, std::nullopt, std::nullopt, CancelToken());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Request failed: Invalid value for header \"x-api-key\": control characters are not "
              "allowed");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ClaudeApi, CancelBeforeTheResponseHead) {
  testkit::FakeHttpServer server;
  server.enqueue(slow_head(anthropic_message({anthropic_text("late")})));
  auto claude = claude_at(server);
  auto response = call_and_cancel(*claude, [&] { ASSERT_TRUE(server.wait_for_requests(1, 5s)); });
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "API call cancelled by user");
  EXPECT_TRUE(response.error().is(ErrorKind::kCancelled));
}

TEST(ClaudeApi, CancelWhileTheBodyIsRead) {
  testkit::FakeHttpServer server;
  server.enqueue(slow_body(R"({"content":[)"));
  auto claude = claude_at(server);
  auto response = call_and_cancel(*claude, [&] {
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    std::this_thread::sleep_for(300ms);  // the head and a few chunks are in
  });
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "API call cancelled by user");
}

TEST(ClaudeApi, AlreadyCancelledSendsNothing) {
  testkit::FakeHttpServer server;
  server.enqueue(anthropic_message({anthropic_text("never")}));
  CancelToken cancel;
  cancel.cancel();
  auto response = claude_at(server)->call_api({}, std::nullopt, std::nullopt, std::nullopt, cancel);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "API call cancelled by user");
  EXPECT_FALSE(server.wait_for_requests(1, 100ms));
}

}  // namespace
}  // namespace tandemix::llm
