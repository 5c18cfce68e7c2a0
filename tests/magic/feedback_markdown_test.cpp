// The ticket's action sequence: head lines, parameter lines, cleaning,
// shortening and the masking of secret-looking parameters.
#include <gtest/gtest.h>

#include "magic/feedback.hpp"

namespace tandemix::magic {
namespace {

using nlohmann::json;

ToolExecutionDetail call(std::string name, json parameters, std::optional<std::string> error = {},
                         std::uint64_t size = 0, std::int64_t time_ms = 0) {
  ToolExecutionDetail detail;
  detail.name = std::move(name);
  detail.parameters = std::move(parameters);
  detail.error = std::move(error);
  detail.status = detail.error ? "FAILED" : "SUCCESS";
  detail.result_size_chars = size;
  detail.execution_time_ms = time_ms;
  return detail;
}

TEST(FeedbackMarkdown, NoCalls) {
  EXPECT_EQ(format_tool_executions_markdown({}), "No tool executions recorded");
}

TEST(FeedbackMarkdown, BlocksHeadLinesAndParameters) {
  const std::string hundred(100, 'x');
  const std::string text = format_tool_executions_markdown({
      call("search\nnow",
           {{"q", "line\r\nbreak"},
            {"n", 2.5},
            {"flag", false},
            {"obj", {{"a", 1}}},
            {"nil", nullptr},
            {"list", {1}},
            {"z", "last"}},
           std::nullopt, 1200, 85),
      call("fetch", "not an object", "rate\nlimited", 0, 30000),
      call("empty_error", json::object(), "", 0, 7),
      call("long", {{"exact", hundred}, {"over", hundred + "y"}, {"big", 12345678901234567}}),
  });
  EXPECT_EQ(text,
            "### Action Sequence\n"
            "**search now:** [SUCCESS] → 1200 chars (85ms)\n"
            "⎿ flag: false\n⎿ list: [complex object]\n⎿ n: 2.5\n⎿ nil: [complex object]\n"
            "⎿ obj: [complex object]\n⎿ ... 2 more parameters\n\n"
            "**fetch:** [FAILED] → rate limited (30000ms)\n\n"
            "**empty_error:** [FAILED] →  (7ms)\n\n"
            "**long:** [SUCCESS] → 0 chars (0ms)\n"
            "⎿ big: 12345678901234567\n⎿ exact: " +
                hundred + "\n⎿ over: " + hundred + "...\n\n");
}

TEST(FeedbackMarkdown, SecretLookingParametersAreMasked) {
  const std::string text =
      format_tool_executions_markdown({call("login", {{"apiKey", "sk-live-123"},
                                                      {"Authorization", "Bearer abc"},
                                                      {"password", 1234},
                                                      {"session_cookie", "c=1"},
                                                      {"user", "ann"}})});
  EXPECT_EQ(text,
            "### Action Sequence\n**login:** [SUCCESS] → 0 chars (0ms)\n"
            "⎿ Authorization: [masked]\n⎿ apiKey: [masked]\n⎿ password: [masked]\n"
            "⎿ session_cookie: [masked]\n⎿ user: ann\n\n");
  for (const char* key : {"token", "x_api_key", "clientSecret", "AUTH", "refresh_token"})
    EXPECT_TRUE(is_secret_key(key)) << key;
  for (const char* key : {"query", "limit", "user"}) EXPECT_FALSE(is_secret_key(key)) << key;
}

TEST(FeedbackMarkdown, ACutNeverSplitsACharacter) {
  const std::string text =
      format_tool_executions_markdown({call("t", {{"s", std::string(99, 'a') + "é and more"}})});
  EXPECT_NE(text.find("⎿ s: " + std::string(99, 'a') + "...\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tandemix::magic
