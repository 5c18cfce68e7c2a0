// validate_llm_api_key through the real dispatcher, against loopback fakes
// of the three APIs.
#include <gtest/gtest.h>

#include "commands/llm_validation.hpp"
#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "llm/llm_fakes.hpp"
#include "main/dispatcher.hpp"
#include "models/failure_facts.hpp"

namespace tandemix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace testkit::llm_fakes;

const std::string kAnthropicKey = "sk-ant-api03-valid-0123456789";
const std::string kGeminiKey = "AIzaSyValid0123456789";
const std::string kOpenAIKey = "sk-proj-valid-0123456789";

dispatch::Answer validate(testkit::TestApp& app, std::string_view provider,
                          const std::string& key) {
  return app.invoke("validate_llm_api_key", Json{{"provider", provider}, {"apiKey", key}});
}

// Each key is checked with its vendor's model-listing request, which works
// for any good key whatever models the vendor retires.
TEST(ValidateLlmApiKey, ListsTheVendorsModelsWithTheKey) {
  testkit::FakeHttpServer server;
  testkit::TestApp app(endpoints_for(server));
  // Any 2xx is success, whatever the body.
  server.enqueue(testkit::CannedResponse::json(200, {{"data",
                                                      {{{"type", "model"},
                                                        {"id", "claude-sonnet-4-20250514"},
                                                        {"display_name", "Claude Sonnet 4"},
                                                        {"created_at", "2025-05-22T00:00:00Z"}}}},
                                                     {"has_more", false},
                                                     {"first_id", "claude-sonnet-4-20250514"},
                                                     {"last_id", "claude-sonnet-4-20250514"}}));
  server.enqueue(testkit::CannedResponse::text(204, ""));
  server.enqueue(testkit::CannedResponse::text(200, "not json"));
  EXPECT_EQ(testkit::answer_text(validate(app, "anthropic", kAnthropicKey)), "ok true");
  EXPECT_EQ(testkit::answer_text(validate(app, "gemini", kGeminiKey)), "ok true");
  EXPECT_EQ(testkit::answer_text(validate(app, "openai", kOpenAIKey)), "ok true");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].header("x-api-key"), kAnthropicKey);
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(requests[0].header("authorization"));

  EXPECT_EQ(requests[1].path, "/v1beta/models");
  EXPECT_EQ(requests[1].query, "");  // the key is never in the address
  EXPECT_EQ(requests[1].header("x-goog-api-key"), kGeminiKey);

  EXPECT_EQ(requests[2].path, "/v1/models");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer " + kOpenAIKey);
  EXPECT_FALSE(requests[2].header("x-api-key"));
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.body, "");
  }
}

TEST(ValidateLlmApiKey, StatusMessages) {
  const auto gemini_invalid =
      gemini_error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.",
                   "API_KEY_INVALID");
  const auto gemini_bad_request =
      gemini_error(400, "INVALID_ARGUMENT", "Request contains an invalid argument.");
  const auto gemini_unauthorized =
      gemini_error(401, "UNAUTHENTICATED", "Request had invalid authentication credentials.");
  struct Case {
    const char* provider;
    std::string key;
    testkit::CannedResponse reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"anthropic", kAnthropicKey,
       anthropic_error(401, "authentication_error", "invalid x-api-key"), "Invalid API key"},
      {"anthropic", kAnthropicKey, anthropic_error(403, "permission_error", "no access"),
       "API key does not have sufficient permissions"},
      {"anthropic", kAnthropicKey, anthropic_error(429, "rate_limit_error", "slow down"),
       "Rate limit exceeded. Please try again later."},
      {"anthropic", kAnthropicKey, testkit::CannedResponse::text(500, "boom"),
       "API validation failed: 500 Internal Server Error - boom"},
      // Anthropic's own status for an overloaded service.
      {"anthropic", kAnthropicKey, testkit::CannedResponse::text(529, "busy"),
       "API validation failed: 529 Overloaded - busy"},
      {"openai", kOpenAIKey, testkit::CannedResponse::text(529, "busy"),
       "API validation failed: 529 <unknown status code> - busy"},
      {"openai", kOpenAIKey,
       openai_error(401, "Incorrect API key provided", "invalid_request_error", "invalid_api_key"),
       "Invalid API key"},
      {"openai", kOpenAIKey, openai_error(403, "Forbidden", "invalid_request_error", std::nullopt),
       "API key does not have sufficient permissions"},
      {"openai", kOpenAIKey,
       openai_error(429,
                    "You exceeded your current quota, please check your plan and billing details.",
                    "insufficient_quota", "insufficient_quota"),
       "Quota exceeded: check the plan and billing of this key"},
      {"openai", kOpenAIKey,
       openai_error(429, "Rate limit reached for requests", "requests", "rate_limit_exceeded"),
       "Rate limit exceeded. Please try again later."},
      {"openai", kOpenAIKey, testkit::CannedResponse::text(404, "no such model"),
       "API validation failed: 404 Not Found - no such model"},
      {"gemini", kGeminiKey, gemini_invalid, "Invalid API key"},
      {"gemini", kGeminiKey, testkit::CannedResponse::text(400, "API_KEY_INVALID"),
       "Invalid API key"},
      {"gemini", kGeminiKey, gemini_bad_request, "Bad request: " + gemini_bad_request.body},
      {"gemini", kGeminiKey, gemini_error(403, "PERMISSION_DENIED", "denied"),
       "API key does not have sufficient permissions"},
      {"gemini", kGeminiKey, gemini_error(429, "RESOURCE_EXHAUSTED", "quota"),
       "Rate limit exceeded. Please try again later."},
      {"gemini", kGeminiKey, gemini_unauthorized,
       "API validation failed: 401 Unauthorized - " + gemini_unauthorized.body},
      {"gemini", kGeminiKey, testkit::CannedResponse::text(599, ""),
       "API validation failed: 599 <unknown status code> - "},
  };
  testkit::FakeHttpServer server;
  testkit::TestApp app(endpoints_for(server));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.reply.status));
    server.enqueue(c.reply);
    EXPECT_EQ(testkit::answer_text(validate(app, c.provider, c.key)),
              "error " + std::string(c.message));
  }
}

TEST(ValidateLlmApiKey, FormCheckComesFirst) {
  testkit::FakeHttpServer server;
  testkit::TestApp app(endpoints_for(server));
  struct Case {
    const char* provider;
    std::string key;
    const char* message;
  };
  const std::vector<Case> refused = {
      {"anthropic", " sk-ant-api03", "Invalid API key format for Anthropic"},
      {"anthropic", "sk-ant", "Invalid API key format for Anthropic"},
      {"anthropic", "sk-proj-123", "Invalid API key format for Anthropic"},
      {"gemini", "AIz", "Invalid API key format for Google Gemini"},
      {"gemini", "aizaSy", "Invalid API key format for Google Gemini"},
      {"openai", "", "Invalid API key format for OpenAI"},
      {"openai", "pk-123", "Invalid API key format for OpenAI"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(testkit::answer_text(validate(app, c.provider, c.key)),
              "error " + std::string(c.message));
  }
  EXPECT_EQ(server.request_count(), 0u);

  // The bare prefix passes the form check and is sent.
  server.enqueue(testkit::CannedResponse::text(200, ""));
  EXPECT_EQ(testkit::answer_text(validate(app, "anthropic", "sk-ant-")), "ok true");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(ValidateLlmApiKey, SendFailuresNeverShowTheKey) {
  testkit::FakeHttpServer server;
  testkit::TestApp app(endpoints_for(server));
  // A key with a line break is refused before anything is sent.
  auto refused = validate(app, "openai", "sk-abc\r\nX-Evil: 1");
  EXPECT_EQ(testkit::answer_text(refused),
            "error Failed to validate API key: Invalid value for header "
            "\"Authorization\": control characters are not allowed");
  EXPECT_EQ(server.request_count(), 0u);

  // A server that echoes the key gets it masked in the message.
  server.enqueue(testkit::CannedResponse::text(500, "bad key " + kOpenAIKey));
  auto echoed = validate(app, "openai", kOpenAIKey);
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().message().find(kOpenAIKey), std::string::npos);
  EXPECT_EQ(echoed.error().message(),
            "API validation failed: 500 Internal Server Error - bad key [redacted key]");

  testkit::TestApp offline;  // every address is a dead loopback port
  testkit::LogCapture logs;
  auto unreachable =
      offline.invoke("validate_llm_api_key", Json{{"provider", "gemini"}, {"apiKey", kGeminiKey}});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("Failed to validate API key: "))
      << unreachable.error().message();
  EXPECT_EQ(unreachable.error().message().find(kGeminiKey), std::string::npos);
  for (const auto& message : logs.messages())
    EXPECT_EQ(message.find(kGeminiKey), std::string::npos);
  // The page words it from the facts: the vendor that could not be reached.
  EXPECT_EQ(models::reported_facts(unreachable.error()),
            (models::FailureFacts{llm_types::Vendor::Gemini, models::FailureStep::kRequest,
                                  std::nullopt, true, std::nullopt}));
}

// A refusal keeps the vendor's status and the reason its body names beside
// the text the settings show.
TEST(ValidateLlmApiKey, RefusalsCarryTheVendorsFacts) {
  struct Case {
    const char* provider;
    std::string key;
    testkit::CannedResponse reply;
    models::FailureFacts facts;
  };
  using llm_types::Vendor;
  using models::FailureStep;
  const Case cases[] = {
      {"anthropic",
       kAnthropicKey,
       anthropic_bad_key(),
       {Vendor::Anthropic, FailureStep::kStatus, 401, false, FailureReason::kInvalidKey}},
      {"gemini",
       kGeminiKey,
       gemini_bad_key(),
       {Vendor::Gemini, FailureStep::kStatus, 400, false, FailureReason::kInvalidKey}},
      {"openai",
       kOpenAIKey,
       openai_region_refused(),
       {Vendor::OpenAI, FailureStep::kStatus, 403, false, FailureReason::kRegion}},
      {"openai",
       kOpenAIKey,
       portal_redirect(),
       {Vendor::OpenAI, FailureStep::kStatus, 302, false, FailureReason::kNotVendor}},
      {"anthropic",
       kAnthropicKey,
       anthropic_error(429, "rate_limit_error", "slow down"),
       {Vendor::Anthropic, FailureStep::kStatus, 429, false, std::nullopt}},
  };
  testkit::FakeHttpServer server;
  testkit::TestApp app(endpoints_for(server));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.reply.status));
    server.enqueue(c.reply);
    auto result = validate(app, c.provider, c.key);
    ASSERT_FALSE(result);
    EXPECT_EQ(models::reported_facts(result.error()), c.facts) << result.error().message();
  }
}

TEST(ValidateLlmApiKey, GivesUpOnASilentServer) {
  testkit::FakeHttpServer server;
  server.enqueue(slow_head(testkit::CannedResponse::text(200, "")));
  auto result = commands::check_llm_api_key(llm_types::Vendor::Anthropic, kAnthropicKey,
                                            endpoints_for(server), 300ms);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrorKind::kTimeout));
  EXPECT_TRUE(result.error().message().starts_with(
      "Failed to validate API key: no answer from Anthropic within"))
      << result.error().message();
  EXPECT_EQ(models::reported_facts(result.error()),
            (models::FailureFacts{llm_types::Vendor::Anthropic, models::FailureStep::kRequest,
                                  std::nullopt, true, FailureReason::kTimeout}));
  EXPECT_EQ(commands::kValidationTimeout, 30s);
}

TEST(ValidateLlmApiKey, ArgumentsAreCheckedByTheDispatcher) {
  testkit::TestApp app;
  EXPECT_EQ(testkit::answer_text(app.invoke("validate_llm_api_key", Json{{"provider", "openai"}})),
            "error " + dispatch::missing_key_text("validate_llm_api_key", "apiKey"));
  auto unknown =
      app.invoke("validate_llm_api_key", Json{{"provider", "mistral"}, {"apiKey", "sk-x"}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("provider"), std::string::npos)
      << unknown.error().message();
}

}  // namespace
}  // namespace tandemix
