// What a failed model call names as its cause, for each vendor against a
// loopback fake answering in the vendor's documented shape: a refused key,
// a refused region, a missing model, an answer from something that is not
// the vendor's API, an answer cut off; and the refusals that name none.
#include <gtest/gtest.h>

#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "llm/llm_fakes.hpp"
#include "llm/provider_factory.hpp"

namespace tandemix::llm {
namespace {

using nlohmann::json;
using testkit::CannedResponse;
using namespace testkit::llm_fakes;

struct Vendor {
  const char* name;
  llm_types::LLMModel model;
  const char* key;
  CannedResponse (*message)();
};

const Vendor kClaude = {"anthropic", llm_types::AnthropicModel::ClaudeSonnet45,
                        "sk-ant-api03-test-0123456789",
                        [] { return anthropic_message({anthropic_text("Hello there.")}); }};
const Vendor kGemini = {"gemini", llm_types::GeminiModel::Gemini25Flash, "AIzaSy-test-0123456789",
                        [] {
                          return gemini_reply(json::array({{{"text", "Hello there."}}}));
                        }};
const Vendor kOpenAI = {"openai", llm_types::OpenAIModel::GPT41Mini, "sk-proj-test-0123456789",
                        [] { return openai_completion("Hello there."); }};

// A proxy's sign-in page where the API's JSON was due.
CannedResponse portal_page() {
  return html_reply(200,
                    "<!DOCTYPE html><html><head><title>Sign in to the network</title></head>"
                    "<body><form action=\"/login\"></form></body></html>");
}

// A JSON body whose transfer completed but whose value stops half-way.
CannedResponse truncated_json(CannedResponse reply) {
  reply.body = reply.body.substr(0, reply.body.size() / 2);
  return reply;
}

CannedResponse network_sign_in() {
  return html_reply(511, "<html><body>Network authentication required</body></html>");
}

TEST(ReplyReasons, EachVendorsRefusalsAndBrokenAnswers) {
  constexpr auto kInvalidKey = FailureReason::kInvalidKey;
  constexpr auto kRegion = FailureReason::kRegion;
  constexpr auto kModelNotFound = FailureReason::kModelNotFound;
  constexpr auto kNotVendor = FailureReason::kNotVendor;
  constexpr auto kCutOff = FailureReason::kCutOff;
  struct Case {
    const char* name;
    const Vendor& vendor;
    CannedResponse reply;
    int status;  // Error::http_status
    std::optional<FailureReason> reason;
  };
  const Case cases[] = {
      {"anthropic 401 authentication_error", kClaude, anthropic_bad_key(), 401, kInvalidKey},
      {"openai 401 invalid_api_key", kOpenAI, openai_bad_key(), 401, kInvalidKey},
      {"gemini 400 API_KEY_INVALID", kGemini, gemini_bad_key(), 400, kInvalidKey},
      {"openai 403 region", kOpenAI, openai_region_refused(), 403, kRegion},
      {"gemini 400 user location", kGemini, gemini_region_refused(), 400, kRegion},
      {"anthropic 404 model", kClaude, anthropic_missing_model("claude-sonnet-4-5-20250929"), 404,
       kModelNotFound},
      {"openai 404 model", kOpenAI, openai_missing_model("gpt-4.1-mini"), 404, kModelNotFound},
      {"gemini 404 model", kGemini, gemini_missing_model("gemini-2.5-flash"), 404, kModelNotFound},
      {"anthropic 302 portal", kClaude, portal_redirect(), 302, kNotVendor},
      {"openai 302 portal", kOpenAI, portal_redirect(), 302, kNotVendor},
      {"gemini 302 portal", kGemini, portal_redirect(), 302, kNotVendor},
      {"anthropic 511 sign-in", kClaude, network_sign_in(), 511, kNotVendor},
      {"gemini 511 sign-in", kGemini, network_sign_in(), 511, kNotVendor},
      // A success status is no failure of its own: the page is what is wrong.
      {"anthropic 200 html page", kClaude, portal_page(), 0, kNotVendor},
      {"openai 200 html page", kOpenAI, portal_page(), 0, kNotVendor},
      {"gemini 200 html page", kGemini, portal_page(), 0, kNotVendor},
      {"anthropic 200 cut off", kClaude, cut_short(kClaude.message()), 200, kCutOff},
      {"openai 200 cut off", kOpenAI, cut_short(kOpenAI.message()), 200, kCutOff},
      {"gemini 200 cut off", kGemini, cut_short(kGemini.message()), 200, kCutOff},
      {"anthropic 401 cut off", kClaude, cut_short(anthropic_bad_key()), 401, kCutOff},
      {"anthropic 200 json ends early", kClaude, truncated_json(kClaude.message()), 0, kCutOff},
      {"gemini 200 json ends early", kGemini, truncated_json(kGemini.message()), 0, kCutOff},
      // Refusals that name no reason of the list.
      {"anthropic 429 rate limit", kClaude,
       anthropic_error(429, "rate_limit_error", "Number of requests has exceeded your rate limit"),
       429, std::nullopt},
      {"anthropic 403 permission", kClaude,
       anthropic_error(403, "permission_error", "Your API key does not have permission"), 403,
       std::nullopt},
      {"openai 429 quota", kOpenAI,
       openai_error(429, "You exceeded your current quota", "insufficient_quota",
                    "insufficient_quota"),
       429, std::nullopt},
      {"gemini 400 bad role", kGemini,
       gemini_error(400, "INVALID_ARGUMENT", "Please use a valid role: user, model."), 400,
       std::nullopt},
      {"gemini 404 wrong address", kGemini, CannedResponse::text(404, "Not Found"), 404,
       std::nullopt},
      {"openai 503 html", kOpenAI, html_reply(503, "<html><body>Service Unavailable</body></html>"),
       503, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeHttpServer server;
    server.enqueue(c.reply);
    auto p = create_provider(c.vendor.model, c.vendor.key, endpoints_for(server));
    auto response = p->call_api(hello(), std::nullopt, std::nullopt, std::nullopt, CancelToken());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().reason(), c.reason) << response.error().message();
    EXPECT_EQ(response.error().http_status(), c.status) << response.error().message();
    EXPECT_FALSE(response.error().unreachable());
    // The key never reaches the text, whatever the body echoed.
    EXPECT_EQ(response.error().message().find(c.vendor.key), std::string::npos);
    server.stop();
  }
}

}  // namespace
}  // namespace tandemix::llm
