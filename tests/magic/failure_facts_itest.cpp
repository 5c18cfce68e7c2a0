// A failed magic operation hands the page the same facts a failed turn
// does: which vendor's call failed, at which step, with which status, and
// the reason the vendor's body or the exchange named. Failures that are no
// model call's (no key, an answer without the forced tool) carry none.
#include <gtest/gtest.h>

#include "magic/magic_fixture.hpp"
#include "models/failure_facts.hpp"

namespace tandemix::magic {
namespace {

using llm_types::Vendor;
using models::FailureFacts;
using models::FailureStep;
using nlohmann::json;
using namespace testkit;
using namespace testkit::llm_fakes;

class MagicFactsTest : public MagicTest {};

FailureFacts facts(Vendor vendor, FailureStep step, std::optional<int32_t> status,
                   std::optional<FailureReason> reason, bool unreachable = false) {
  return FailureFacts{vendor, step, status, unreachable, reason};
}

TEST_F(MagicFactsTest, AFailedCallCarriesItsVendorStatusAndReason) {
  struct Case {
    const char* name;
    Vendor vendor;
    const char* operation;
    json context;
    CannedResponse reply;
    FailureFacts expected;
  };
  const json enrich = {{"server", "x"}, {"capabilities", json::array()}};
  const Case cases[] = {
      {"claude bad key", Vendor::Anthropic, "ConversationTitle", json::object(),
       anthropic_bad_key(),
       facts(Vendor::Anthropic, FailureStep::kStatus, 401, FailureReason::kInvalidKey)},
      {"gemini bad key", Vendor::Gemini, "WorkspaceEnrich", enrich, gemini_bad_key(),
       facts(Vendor::Gemini, FailureStep::kStatus, 400, FailureReason::kInvalidKey)},
      {"openai bad key", Vendor::OpenAI, "ConversationTitle", json::object(), openai_bad_key(),
       facts(Vendor::OpenAI, FailureStep::kStatus, 401, FailureReason::kInvalidKey)},
      {"openai region", Vendor::OpenAI, "WorkspaceEnrich", enrich, openai_region_refused(),
       facts(Vendor::OpenAI, FailureStep::kStatus, 403, FailureReason::kRegion)},
      {"gemini region", Vendor::Gemini, "ConversationTitle", json::object(),
       gemini_region_refused(),
       facts(Vendor::Gemini, FailureStep::kStatus, 400, FailureReason::kRegion)},
      {"claude model", Vendor::Anthropic, "ConversationTitle", json::object(),
       anthropic_missing_model("claude-haiku-4-5-20251001"),
       facts(Vendor::Anthropic, FailureStep::kStatus, 404, FailureReason::kModelNotFound)},
      {"claude portal", Vendor::Anthropic, "WorkspaceEnrich", enrich, portal_redirect(),
       facts(Vendor::Anthropic, FailureStep::kStatus, 302, FailureReason::kNotVendor)},
      {"openai 200 cut off", Vendor::OpenAI, "ConversationTitle", json::object(),
       cut_short(openai_completion("A title")),
       facts(Vendor::OpenAI, FailureStep::kReply, 200, FailureReason::kCutOff)},
      // A rate limit names no reason: its status is the fact.
      {"claude 429", Vendor::Anthropic, "ConversationTitle", json::object(),
       anthropic_error(429, "rate_limit_error", "Number of requests has exceeded your rate limit"),
       facts(Vendor::Anthropic, FailureStep::kStatus, 429, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer model;
    m_env.endpoints = endpoints_for(model);
    m_keys.clear();
    set_key(c.vendor, "k-" + std::string(llm_types::wire_name(c.vendor)) + "-0123456789");
    model.enqueue(c.reply);
    auto result = execute_magic_operation(m_env, c.operation, c.context, "desk-3");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("Magic operation request failed: "))
        << result.error().message();
    EXPECT_EQ(models::reported_facts(result.error()), c.expected) << result.error().message();
  }
}

TEST_F(MagicFactsTest, NoAnswerInTimeOrAtAllIsARequestThatFailed) {
  set_key(Vendor::Anthropic, "sk-ant-slow-0123456789");
  m_env.call_limit = std::chrono::milliseconds(200);
  m_model.enqueue(slow_head(anthropic_message({anthropic_text("late")})));
  auto late = execute_magic_operation(m_env, "ConversationTitle", json::object(), "d");
  ASSERT_FALSE(late);
  EXPECT_EQ(models::reported_facts(late.error()),
            facts(Vendor::Anthropic, FailureStep::kRequest, std::nullopt, FailureReason::kTimeout));

  m_keys.clear();
  set_key(Vendor::Gemini, "AIza-refused-0123456789");
  m_env.endpoints = EndpointSet::offline();
  auto refused = execute_magic_operation(m_env, "ConversationTitle", json::object(), "d");
  ASSERT_FALSE(refused);
  EXPECT_EQ(models::reported_facts(refused.error()),
            facts(Vendor::Gemini, FailureStep::kRequest, std::nullopt, std::nullopt, true));
}

TEST_F(MagicFactsTest, FailuresOfNoModelCallCarryNoFacts) {
  auto no_key = execute_magic_operation(m_env, "ConversationTitle", json::object(), "d");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(models::reported_facts(no_key.error()), std::nullopt) << no_key.error().message();

  set_key(Vendor::Gemini, "AIza-prose-0123456789");
  m_model.enqueue(gemini_reply({{{"text", "Sure!"}}}));
  auto prose = execute_magic_operation(m_env, "WorkspaceEnrich",
                                       {{"server", "x"}, {"capabilities", json::array()}}, "d");
  ASSERT_FALSE(prose);
  EXPECT_EQ(models::reported_facts(prose.error()), std::nullopt) << prose.error().message();
}

}  // namespace
}  // namespace tandemix::magic
