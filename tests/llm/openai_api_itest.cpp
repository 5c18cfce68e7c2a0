// The OpenAI provider against a loopback fake of Chat Completions.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "llm/llm_fakes.hpp"
#include "llm/openai_provider.hpp"
#include "llm/provider_factory.hpp"

namespace tandemix::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace testkit::llm_fakes;

const std::string kOpenAiKey = "sk-proj-test-key-0123456789abcdef";

std::unique_ptr<provider::LLMProvider> openai_at(
    const testkit::FakeHttpServer& server,
    llm_types::OpenAIModel model = llm_types::OpenAIModel::GPT41,
    ProviderOverrides overrides = {}) {
  return create_provider(model, kOpenAiKey, endpoints_for(server), overrides);
}

TEST(OpenAIApi, SendsTheConversationAndParsesTheReply) {
  testkit::FakeHttpServer server;
  server.enqueue(openai_completion("Checking both.",
                                   {openai_tool_call("call_abc", "read_file", R"({"path":"/a"})"),
                                    openai_tool_call("call_def", "read_file", "not json")}));
  auto openai = openai_at(server);
  json schema = {{"type", "object"},
                 {"properties", {{"path", {{"anyOf", json::array()}, {"type", "string"}}}}}};
  auto tools = openai->convert_tools({{"read_file", std::nullopt, schema}});
  std::vector<json> messages = {
      {{"role", "user"}, {"content", "Read /a"}},
      {{"role", "assistant"},
       {"content",
        {{{"type", "text"}, {"text", "Reading."}},
         {{"type", "tool_use"},
          {"id", "call_1"},
          {"name", "read_file"},
          {"input", {{"path", "/a"}}}}}}},
      {{"role", "user"},
       {"content",
        {{{"type", "tool_result"},
          {"tool_use_id", "call_1"},
          {"content", {{{"type", "text"}, {"text", "hello"}}}},
          {"is_error", false}}}}},
  };
  testkit::LogCapture logs;
  auto response = openai->call_api(messages, tools, "Be brief", std::nullopt, CancelToken());
  ASSERT_TRUE(response) << response.error().message();

  EXPECT_EQ(response->content, "Checking both.");
  ASSERT_EQ(response->tool_calls.size(), 2u);
  EXPECT_EQ(response->tool_calls[0],
            (provider::ToolCall{"call_abc", "read_file", {{"path", "/a"}}}));
  EXPECT_EQ(response->tool_calls[1].input, json::object());
  EXPECT_EQ(response->raw_response["object"], "chat.completion");

  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer " + kOpenAiKey);
  EXPECT_EQ(request.header("content-type"), "application/json");
  json body = json::parse(request.body);
  EXPECT_EQ(body["model"], "gpt-4.1");
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["max_tokens"], 32000);
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["tools"], json(tools));
  EXPECT_EQ(
      body["tools"][0].dump(),
      R"({"function":{"name":"read_file","parameters":{"additionalProperties":false,)"
      R"("properties":{"path":{"type":"string"}},"required":[],"type":"object"}},"type":"function"})");
  EXPECT_EQ(body["messages"],
            (json{{{"role", "system"}, {"content", "Be brief"}},
                  {{"role", "user"}, {"content", "Read /a"}},
                  {{"role", "assistant"},
                   {"content", "Reading."},
                   {"tool_calls",
                    {{{"id", "call_1"},
                      {"type", "function"},
                      {"function", {{"name", "read_file"}, {"arguments", R"({"path":"/a"})"}}}}}}},
                  {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "hello"}}}));
  EXPECT_TRUE(request.body.starts_with(R"({"max_tokens":32000,"messages":)"));

  for (const std::string line :
       {"🤖 Model: gpt-4.1", "📊 Tools: 1 available", "📜 Conversation (4 messages):",
        "  └─ system: \"Be brief\"\n  └─ user: \"Read /a\"\n  └─ assistant: \"Reading.\"\n  └─ "
        "tool: \"hello\"\n",
        "🔧 Converted 1 tools from Anthropic to OpenAI format", "📝 Content: \"Checking both.\"",
        "🔧 Tool Calls (2):", "  └─ read_file()\n  └─ read_file()\n", "⏱️  Response time: "}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
  for (const auto& message : logs.messages())
    EXPECT_EQ(message.find(kOpenAiKey), std::string::npos);
}

TEST(OpenAIApi, OSeriesForcedToolAndOverrides) {
  testkit::FakeHttpServer server;
  server.enqueue(
      openai_completion(std::nullopt, {openai_tool_call("call_1", "enrich_workspace", "{}")}));
  auto o3 = openai_at(server, llm_types::OpenAIModel::O3, {.temperature = 0.3, .max_tokens = 2000});
  json tool = {{"name", "enrich_workspace"},
               {"description", "Enrich"},
               {"input_schema", {{"type", "object"}}}};
  testkit::LogCapture logs;
  auto response = o3->call_api(hello(), std::vector<json>{tool}, "Use the tool",
                               json{{"type", "tool"}, {"name", "enrich_workspace"}}, CancelToken());
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->content, "");
  ASSERT_EQ(response->tool_calls.size(), 1u);

  json body = json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["model"], "o3");
  // Reasoning models take no temperature and a completion-token limit.
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_EQ(body["max_completion_tokens"], 2000);
  EXPECT_EQ(body["messages"][0], (json{{"role", "developer"}, {"content", "Use the tool"}}));
  EXPECT_EQ(body["tool_choice"],
            (json{{"type", "function"}, {"function", {{"name", "enrich_workspace"}}}}));
  // An object without declared properties stays open.
  EXPECT_EQ(body["tools"][0]["function"]["parameters"],
            (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_TRUE(logs.contains("🎯 Forced tool choice: enrich_workspace"));
  EXPECT_TRUE(logs.contains("🤖 Model: o3"));
}

TEST(OpenAIApi, ErrorTexts) {
  const auto invalid_key =
      openai_error(401,
                   "Incorrect API key provided: sk-proj-****cdef. You can find your API key at "
                   "https://platform.openai.com/account/api-keys.",
                   "invalid_request_error", "invalid_api_key");
  const auto quota = openai_error(
      429, "You exceeded your current quota, please check your plan and billing details.",
      "insufficient_quota", "insufficient_quota");
  struct Case {
    const char* name;
    testkit::CannedResponse reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"401", invalid_key, "OpenAI API error: " + invalid_key.body},
      {"429", quota, "OpenAI API error: " + quota.body},
      {"200 not JSON", testkit::CannedResponse::text(200, "{"),
       "Unexpected response from the OpenAI API: HTTP 200 with a text/plain body, not JSON"},
      {"200 number out of range",
       testkit::CannedResponse::text(200, R"({"choices":[],"x":-1e400})"),
       "Unexpected response from the OpenAI API: HTTP 200 with a text/plain body, not JSON"},
      {"200 HTML", html_reply(200, "<!DOCTYPE html><html></html>"),
       "Unexpected response from the OpenAI API: HTTP 200 with a text/html body, not JSON"},
      {"200 empty body", testkit::CannedResponse::text(200, " \n"),
       "Unexpected response from the OpenAI API: HTTP 200 with an empty body"},
      {"502 empty body", testkit::CannedResponse::text(502, ""),
       "Unexpected response from the OpenAI API: HTTP 502 with an empty body"},
      {"tool call without id",
       openai_completion(std::nullopt, {{{"type", "function"},
                                         {"function", {{"name", "a"}, {"arguments", "{}"}}}}}),
       "Tool call missing id"},
      {"tool call without name",
       openai_completion(
           std::nullopt,
           {{{"id", "c"}, {"type", "function"}, {"function", {{"arguments", "{}"}}}}}),
       "Function missing name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeHttpServer server;
    server.enqueue(c.reply);
    testkit::LogCapture logs;
    auto response = openai_at(server)->call_api(hello(), std::nullopt, std::nullopt, std::nullopt,
                                                CancelToken());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), c.error);
    bool http_failure = c.reply.status >= 300;
    EXPECT_EQ(logs.contains("❌ OpenAI API Request #"), http_failure);
  }
  // A reply without choices is no error.
  testkit::FakeHttpServer server;
  server.enqueue(testkit::CannedResponse::json(200, {{"choices", json::array()}}));
  auto empty =
      openai_at(server)->call_api(hello(), std::nullopt, std::nullopt, std::nullopt, CancelToken());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  EXPECT_TRUE(empty->tool_calls.empty());
}

TEST(OpenAIApi, SendFailuresAndBadKeys) {
  auto unreachable = create_provider(llm_types::OpenAIModel::GPT41Mini, kOpenAiKey,
                                     testkit::TestApp::loopback_endpoints());
  auto response =
      unreachable->call_api(hello(), std::nullopt, std::nullopt, std::nullopt, CancelToken());
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(ErrorKind::kNetwork)) << response.error().message();

  testkit::FakeHttpServer server;
  for (std::string bad : {kOpenAiKey + "\n", std::string("sk-\r\nHost: evil"), kOpenAiKey + "\t"}) {
    auto openai = create_provider(llm_types::OpenAIModel::GPT41Mini, bad, endpoints_for(server));
    auto refused =
        openai->call_api(hello(), std::nullopt, std::nullopt, std::nullopt, CancelToken());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Invalid value for header \"Authorization\": control characters are not allowed");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(OpenAIApi, CancelBeforeAndAfterTheResponseHead) {
  for (bool after_head : {false, true}) {
    SCOPED_TRACE(after_head ? "after the head" : "before the head");
    testkit::FakeHttpServer server;
    server.enqueue(after_head ? slow_body(R"({"choices":)") : slow_head(openai_completion("late")));
    auto openai = openai_at(server);
    testkit::LogCapture logs;
    auto response = call_and_cancel(*openai, [&] {
      ASSERT_TRUE(server.wait_for_requests(1, 5s));
      if (after_head) std::this_thread::sleep_for(300ms);
    });
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "API call cancelled by user");
    EXPECT_TRUE(response.error().is(ErrorKind::kCancelled));
    EXPECT_TRUE(logs.contains("🛑 OpenAI API Request #"));
    EXPECT_TRUE(logs.contains(" cancelled after "));
  }
}

}  // namespace
}  // namespace tandemix::llm
