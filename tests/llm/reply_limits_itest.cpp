// Replies at the edges, for all three providers against loopback fakes:
// bodies nested far deeper than any real reply, answers cut off at the
// token limit, models the key cannot use, and refusals.
#include <gtest/gtest.h>

#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "llm/llm_fakes.hpp"
#include "llm/provider_factory.hpp"

namespace tandemix::llm {
namespace {

using nlohmann::json;
using namespace testkit::llm_fakes;

struct Vendor {
  const char* name;
  llm_types::LLMModel model;
  const char* key;
  const char* target;
};

const std::vector<Vendor> kVendors = {
    {"Claude", llm_types::AnthropicModel::ClaudeSonnet45, "sk-ant-api03-test-0123456789",
     "quillmar_tandemix::llm::claude_client"},
    {"Gemini", llm_types::GeminiModel::Gemini25Flash, "AIzaSy-test-0123456789",
     "quillmar_tandemix::llm::gemini_provider"},
    {"OpenAI", llm_types::OpenAIModel::GPT41Mini, "sk-proj-test-0123456789",
     "quillmar_tandemix::llm::openai_provider"},
};

std::unique_ptr<provider::LLMProvider> provider_at(const Vendor& vendor,
                                                   const testkit::FakeHttpServer& server) {
  return create_provider(vendor.model, vendor.key, endpoints_for(server));
}

Result<provider::LLMResponse> say_hello(const provider::LLMProvider& p) {
  return p.call_api(hello(), std::nullopt, std::nullopt, std::nullopt, CancelToken());
}

// `depth` nested arrays around a number, as text (no recursion to build).
std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// A tool call whose input nests 50,000 levels deep (about 100 KB): parsed
// without the limit, copying it would overflow the stack.
testkit::CannedResponse deep_tool_call(const Vendor& vendor) {
  const std::string deep = nested_arrays(50000);
  std::string body;
  if (std::string_view(vendor.name) == "Claude") {
    body = R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"tool_use",)"
           R"("id":"toolu_1","name":"t","input":{"x":)" +
           deep + R"(}}],"stop_reason":"tool_use"})";
  } else if (std::string_view(vendor.name) == "Gemini") {
    body = R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"t",)"
           R"("args":{"x":)" +
           deep + R"(}}}]},"finishReason":"STOP"}]})";
  } else {
    body = R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{)"
           R"("role":"assistant","content":null,"x":)" +
           deep + R"(},"finish_reason":"stop"}]})";
  }
  testkit::CannedResponse response;
  response.status = 200;
  response.content_type = "application/json";
  response.body = std::move(body);
  return response;
}

TEST(ReplyLimits, DeeplyNestedRepliesAreRefused) {
  for (const auto& vendor : kVendors) {
    SCOPED_TRACE(vendor.name);
    testkit::FakeHttpServer server;
    server.enqueue(deep_tool_call(vendor));
    auto response = say_hello(*provider_at(vendor, server));
    ASSERT_FALSE(response);
    const std::string expected = std::string_view(vendor.name) == "Claude"
                                     ? "Failed to parse JSON: JSON nested deeper than 256 levels"
                                     : "JSON nested deeper than 256 levels";
    EXPECT_EQ(response.error().message(), expected);
  }

  // OpenAI carries tool arguments as JSON text inside the reply: arguments
  // nested too deep are treated like arguments that do not parse.
  testkit::FakeHttpServer server;
  server.enqueue(openai_completion(
      std::nullopt, {openai_tool_call("call_1", "t", "{\"x\":" + nested_arrays(50000) + "}"),
                     openai_tool_call("call_2", "t", "{\"x\":" + nested_arrays(200) + "}")}));
  auto response = say_hello(*provider_at(kVendors[2], server));
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_EQ(response->tool_calls.size(), 2u);
  EXPECT_EQ(response->tool_calls[0].input, json::object());
  EXPECT_EQ(response->tool_calls[1].input, json::parse("{\"x\":" + nested_arrays(200) + "}"));
}

TEST(ReplyLimits, AnswersCutOffAtTheTokenLimitAreKeptWithAWarning) {
  json claude_body = anthropic_message_body({anthropic_text("The first half")});
  claude_body["stop_reason"] = "max_tokens";
  auto openai = openai_completion("The first half");
  json openai_body = json::parse(openai.body);
  openai_body["choices"][0]["finish_reason"] = "length";
  json gemini_body = json::parse(gemini_reply({{{"text", "The first half"}}}).body);
  gemini_body["candidates"][0]["finishReason"] = "MAX_TOKENS";
  const std::vector<std::pair<json, std::string>> replies = {
      {claude_body, "max_tokens"}, {gemini_body, "MAX_TOKENS"}, {openai_body, "length"}};

  for (size_t i = 0; i < kVendors.size(); ++i) {
    const Vendor& vendor = kVendors[i];
    SCOPED_TRACE(vendor.name);
    testkit::FakeHttpServer server;
    server.enqueue(testkit::CannedResponse::json(200, replies[i].first));
    testkit::LogCapture logs;
    auto response = say_hello(*provider_at(vendor, server));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->content, "The first half");
    const std::string warning =
        fmt::format("⚠️ {} answer was cut off at the token limit (finish reason {})",
                    vendor.name, replies[i].second);
    bool warned = false;
    for (const auto& record : logs.records()) {
      warned = warned || (record.level == logging::Level::kWarn && record.target == vendor.target &&
                          record.message == warning);
    }
    EXPECT_TRUE(warned) << warning;
  }

  // A normal end warns about nothing.
  testkit::FakeHttpServer server;
  server.enqueue(anthropic_message({anthropic_text("Done")}));
  testkit::LogCapture logs;
  ASSERT_TRUE(say_hello(*provider_at(kVendors[0], server)));
  EXPECT_EQ(logs.count("cut off at the token limit"), 0u);
}

TEST(ReplyLimits, AModelTheKeyCannotUseIsNamed) {
  const std::vector<testkit::CannedResponse> missing = {
      anthropic_error(404, "not_found_error", "model: claude-sonnet-4-20250514"),
      gemini_error(404, "NOT_FOUND",
                   "models/gemini-2.5-flash is not found for API version v1beta, or is not "
                   "supported for generateContent."),
      openai_error(404, "The model `gpt-4.1-mini` does not exist or you do not have access to it.",
                   "invalid_request_error", "model_not_found"),
  };
  for (size_t i = 0; i < kVendors.size(); ++i) {
    const Vendor& vendor = kVendors[i];
    SCOPED_TRACE(vendor.name);
    testkit::FakeHttpServer server;
    server.enqueue(missing[i]);
    server.enqueue(testkit::CannedResponse::text(404, "Not Found"));
    auto p = provider_at(vendor, server);
    auto response = say_hello(*p);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "The model " + p->model_id() + " is not available for this key");
    EXPECT_TRUE(response.error().is(ErrorKind::kNotFound));

    // A 404 that names no model (a wrong address) keeps the vendor's error.
    auto other = say_hello(*p);
    ASSERT_FALSE(other);
    EXPECT_FALSE(other.error().is(ErrorKind::kNotFound));
    EXPECT_NE(other.error().message().find("Not Found"), std::string::npos);
  }
}

TEST(ReplyLimits, AnOpenAIRefusalIsTheAnswer) {
  testkit::FakeHttpServer server;
  auto reply = openai_completion(std::nullopt);
  json body = json::parse(reply.body);
  body["choices"][0]["message"]["refusal"] = "I'm sorry, I can't help with that.";
  server.enqueue(testkit::CannedResponse::json(200, body));
  auto response = say_hello(*provider_at(kVendors[2], server));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->content, "I'm sorry, I can't help with that.");
  EXPECT_TRUE(response->tool_calls.empty());
}

}  // namespace
}  // namespace tandemix::llm
