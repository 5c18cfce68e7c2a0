// The magic operation with overrides: model aliases, temperature and token
// limit, what the request carries and what the log names.
#include <gtest/gtest.h>

#include "accounts/auth_state.hpp"
#include "magic/magic_fixture.hpp"
#include "magic/tools.hpp"

namespace tandemix::magic {
namespace {

using llm_types::Vendor;
using nlohmann::json;
using namespace testkit;
using namespace testkit::llm_fakes;

class AdvancedRunTest : public MagicTest {
 protected:
  std::vector<std::string> phases(const std::string& log) {
    std::vector<std::string> out;
    for (size_t at = log.find("] PHASE: "); at != std::string::npos;
         at = log.find("] PHASE: ", at + 1))
      out.push_back(log.substr(at + 9, log.find('\n', at) - at - 9));
    return out;
  }
};

TEST_F(AdvancedRunTest, WithoutOverridesTheRunMatchesThePlainChoiceAndLogsItsOwnBlocks) {
  set_key(Vendor::Anthropic, "sk-ant-adv");
  m_model.enqueue(anthropic_message({anthropic_text("Title")}));
  const json context = {{"messages", json::array()}};
  LogCapture logs;
  auto result = execute_magic_operation_advanced(m_env, "ConversationTitle", context, "desk-7", {});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "Title");

  json body = sent_body();
  EXPECT_EQ(body["model"], "claude-sonnet-4-5-20250929");
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["max_tokens"], 100);
  EXPECT_TRUE(m_usage.empty());

  const std::string prompt =
      "Generate a title for this conversation. Maximum length: 50 characters.\n\nConversation:\n"
      "\n\nGenerate a concise, descriptive title that captures the main topic or purpose of this "
      "conversation.";
  const size_t system_length = get_system_instruction("ConversationTitle").system_prompt.size();
  auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  std::string expected = rule('#') + "\n# MAGIC OPERATION LOG\n# Operation: ConversationTitle\n" +
                         "# Desk ID: desk-7\n# Started: 2025-03-12 14:25:01.042\n# Log File: \"" +
                         files[0].string() + "\"\n" + rule('#') + "\n\n";
  expected += block("INITIAL_CONTEXT",
                    "Operation Type: ConversationTitle\nDesk ID: desk-7\nModel Override: None\n"
                    "Temperature Override: None\nMax Tokens Override: None\nContext:\n{\n  "
                    "\"messages\": []\n}\n");
  expected += block("RESOLVED_PARAMETERS",
                    "Model: Anthropic(ClaudeSonnet45)\nTemperature: 0.3\nMax Tokens: 100\nSystem "
                    "Prompt Length: " +
                        std::to_string(system_length) + " chars\n");
  expected += block("USER_PROMPT", "Length: " + std::to_string(prompt.size()) +
                                       " characters\nContent:\n" + prompt + "\n");
  expected += block("API_REQUEST",
                    "Provider: Anthropic\nModel: claude-sonnet-4-5-20250929\nTemperature: 0.3\n"
                    "Max Tokens: 100\nHas Tools: false\nHas Tool Choice: false\n");
  expected +=
      block("API_RESPONSE", "Content Length: 5 characters\nTool Calls: 0\nHas Thoughts: false\n");
  expected += block("FINAL_OUTPUT", "Text Response:\nTitle\n");
  EXPECT_EQ(read_file(files[0]), expected);

  EXPECT_TRUE(logs.contains("✨ [Magic Advanced] execute_magic_operation_advanced called"));
  EXPECT_TRUE(logs.contains(
      "✨ [Magic Advanced] Operation: ConversationTitle, Model: None, Temp: None, Tokens: None"));
  EXPECT_TRUE(
      logs.contains("✨ [Magic Advanced] Using model: claude-sonnet-4-5-20250929 with "
                    "temp: 0.3, max_tokens: 100"));
  EXPECT_TRUE(
      logs.contains("🚀 [Magic Advanced] Calling Anthropic API for ConversationTitle operation"));
  EXPECT_FALSE(logs.contains("✨ [Magic] Executing"));
}

TEST_F(AdvancedRunTest, AnAliasPicksProviderModelAndKey) {
  set_key(Vendor::Anthropic, "sk-ant-first");
  set_key(Vendor::OpenAI, "sk-openai-o3");
  m_model.enqueue(openai_completion("csv here"));
  LogCapture logs;
  auto result = execute_magic_operation_advanced(m_env, "DataExport", {{"data", 1}}, "d",
                                                 {"o3", std::nullopt, 1234});
  ASSERT_TRUE(result) << result.error().message();
  auto requests = m_model.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-openai-o3");
  json body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "o3");
  EXPECT_EQ(body["max_completion_tokens"], 1234);
  const std::string log = only_log();
  EXPECT_NE(log.find("Model Override: Some(\"o3\")\n"), std::string::npos);
  EXPECT_NE(log.find("] PHASE: RESOLVED_PARAMETERS\n" + rule('=') +
                     "\nModel: OpenAI(O3)\n"
                     "Temperature: 0.2\nMax Tokens: 1234\n"),
            std::string::npos);
  EXPECT_NE(log.find("Provider: OpenAI\nModel: o3\n"), std::string::npos);
  EXPECT_TRUE(logs.contains("✨ [Magic Advanced] Using model: o3 with temp: 0.2, max_tokens: 1234"));
}

TEST_F(AdvancedRunTest, AnAliasWithoutItsKeyFailsWithoutTryingOthers) {
  set_key(Vendor::Gemini, "AIza-only");
  auto result = execute_magic_operation_advanced(m_env, "ConversationTitle", json::object(), "d",
                                                 {"claude-opus-4-1", std::nullopt, std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Anthropic API key not configured. Please add your API key in Settings.");
  EXPECT_EQ(m_model.request_count(), 0u);
  EXPECT_EQ(phases(only_log()),
            (std::vector<std::string>{"INITIAL_CONTEXT", "RESOLVED_PARAMETERS"}));
}

TEST_F(AdvancedRunTest, TextsThatAreNoAliasKeepTheNormalChoice) {
  for (const char* text :
       {"gemini-2.5-flash-lite", "Claude-Opus-4-1", "claude-sonnet-4-5-20250929"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(logs_dir());
    FakeHttpServer model;
    m_env.endpoints = endpoints_for(model);
    set_key(Vendor::OpenAI, "sk-openai");
    model.enqueue(openai_completion("ok"));
    ASSERT_TRUE(execute_magic_operation_advanced(m_env, "ConversationTitle", json::object(), "d",
                                                 {text, std::nullopt, std::nullopt}));
    EXPECT_EQ(json::parse(model.requests()[0].body)["model"], "gpt-4.1-mini");
    EXPECT_NE(only_log().find("Model Override: Some(\"" + std::string(text) + "\")\n"),
              std::string::npos);
  }
}

TEST_F(AdvancedRunTest, TemperatureAndTokenOverridesAreSentAndLogged) {
  struct Case {
    std::optional<float> temperature;
    std::optional<std::uint32_t> tokens;
    std::string alias;
    const char* initial_lines;
    const char* resolved_lines;
    double sent_temperature;
    std::uint64_t sent_tokens;
  };
  const Case cases[] = {
      {1.0f, 1u, "claude-sonnet-4-5",
       "Temperature Override: Some(1.0)\nMax Tokens Override: Some(1)\n",
       "Temperature: 1\nMax Tokens: 1\n", 1.0, 1},
      // A limit above the model's output cap is sent (and logged) as the cap.
      {0.7f, 100000u, "claude-opus-4-1",
       "Temperature Override: Some(0.7)\nMax Tokens Override: Some(100000)\n",
       "Temperature: 0.7\nMax Tokens: 32000\n", 0.7, 32000},
      {0.00001f, std::nullopt, "claude-sonnet-4",
       "Temperature Override: Some(1e-5)\nMax Tokens Override: None\n",
       "Temperature: 0.00001\nMax Tokens: 100\n", 0.00001, 100},
  };
  set_key(Vendor::Anthropic, "sk-ant");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    std::filesystem::remove_all(logs_dir());
    FakeHttpServer model;
    m_env.endpoints = endpoints_for(model);
    model.enqueue(anthropic_message({anthropic_text("ok")}));
    ASSERT_TRUE(execute_magic_operation_advanced(m_env, "ConversationTitle", json::object(), "d",
                                                 {c.alias, c.temperature, c.tokens}));
    json body = json::parse(model.requests()[0].body);
    EXPECT_EQ(body["temperature"], c.sent_temperature);
    EXPECT_EQ(body["max_tokens"], c.sent_tokens);
    const std::string log = only_log();
    EXPECT_NE(log.find(c.initial_lines), std::string::npos) << log;
    EXPECT_NE(log.find(c.resolved_lines), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(c.resolved_lines) + "Has Tools: false"), std::string::npos)
        << "API_REQUEST names what was sent";
  }
}

// Values the vendor would refuse never leave: the run fails at once.
TEST_F(AdvancedRunTest, OutOfRangeOverridesAreRefusedBeforeSending) {
  struct Case {
    std::string alias;
    std::optional<float> temperature;
    std::optional<std::uint32_t> tokens;
    const char* error;  // nullptr: sent
  };
  const Case cases[] = {
      {"claude-sonnet-4-5", 2.0f, std::nullopt,
       "Temperature override 2 is out of range for Anthropic: use 0 to 1"},
      {"claude-sonnet-4-5", -0.5f, std::nullopt,
       "Temperature override -0.5 is out of range for Anthropic: use 0 to 1"},
      {"gpt-4.1", 2.5f, std::nullopt,
       "Temperature override 2.5 is out of range for OpenAI: use 0 to 2"},
      {"gpt-4.1", 2.0f, std::nullopt, nullptr},
      {"claude-sonnet-4-5", 0.5f, 0u, "Max tokens override must be at least 1"},
  };
  set_key(Vendor::Anthropic, "sk-ant");
  set_key(Vendor::OpenAI, "sk-openai");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    FakeHttpServer model;
    m_env.endpoints = endpoints_for(model);
    model.enqueue(c.alias.starts_with("gpt") ? openai_completion("ok")
                                             : anthropic_message({anthropic_text("ok")}));
    auto ran = execute_magic_operation_advanced(m_env, "ConversationTitle", json::object(), "d",
                                                {c.alias, c.temperature, c.tokens});
    if (c.error) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().message(), c.error);
      EXPECT_TRUE(model.requests().empty());
    } else {
      EXPECT_TRUE(ran) << ran.error().message();
      EXPECT_EQ(model.requests().size(), 1u);
    }
  }
  // A limit above the model's cap is sent as the cap, both values logged.
  testkit::LogCapture logs;
  FakeHttpServer model;
  m_env.endpoints = endpoints_for(model);
  model.enqueue(anthropic_message({anthropic_text("ok")}));
  ASSERT_TRUE(execute_magic_operation_advanced(m_env, "ConversationTitle", json::object(), "d",
                                               {"claude-opus-4-1", 0.5f, 100000u}));
  EXPECT_TRUE(logs.contains("max_tokens 100000 asked, capped to 32000 for claude-opus-4-1"));
}

TEST_F(AdvancedRunTest, StructuredOperationsSendTheirToolForms) {
  struct Case {
    const char* operation;
    json context;
    const char* tool;
    json definition;
  };
  const Case cases[] = {
      {"ConversationToPrompt",
       {{"conversationId", 5}},
       "generate_workflow_prompt",
       *advanced_tool_definition("generate_workflow_prompt")},
      {"AnalyzeBugReport",
       {{"userFeedback", "f"}, {"toolExecutions", json::array()}},
       "create_bug_report",
       *advanced_tool_definition("create_bug_report")},
      {"WorkspaceEnrich",
       {{"server", json::object()}, {"capabilities", json::object()}},
       "enrich_workspace",
       *forced_tool_definition("enrich_workspace")},
  };
  set_key(Vendor::Anthropic, "sk-ant");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    std::filesystem::remove_all(logs_dir());
    FakeHttpServer model;
    m_env.endpoints = endpoints_for(model);
    model.enqueue(anthropic_message({anthropic_tool_use("t1", c.tool, {{"k", "v"}})}));
    auto result = execute_magic_operation_advanced(m_env, c.operation, c.context, "d", {});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, R"({"k":"v"})");
    json body = json::parse(model.requests()[0].body);
    EXPECT_EQ(body["tools"], json::array({c.definition}));
    EXPECT_EQ(body["tool_choice"], (json{{"type", "tool"}, {"name", c.tool}}));
    const std::string log = only_log();
    EXPECT_NE(log.find(block("FINAL_OUTPUT", "Tool Response (JSON):\n{\n  \"k\": \"v\"\n}\n")),
              std::string::npos);
    EXPECT_EQ(phases(log).back(), "FINAL_OUTPUT");
  }
}

// ----- through the command table -----

class MagicCommandTest : public ::testing::Test {
 protected:
  MagicCommandTest() : m_app(endpoints_for(m_model)) {}
  std::string logs() { return (m_app.app().data_dir() / "magic_logs").string(); }

  FakeHttpServer m_model;
  TestApp m_app;
};

TEST_F(MagicCommandTest, ArgumentsAreCheckedBeforeAnythingRuns) {
  const std::pair<const char*, const char*> refused[] = {
      {R"({"operationType":"DataExport","context":{},"deskId":"d","temperatureOverride":"0.5"})",
       "temperatureOverride"},
      {R"({"operationType":"DataExport","context":{},"deskId":"d","maxTokensOverride":-1})",
       "maxTokensOverride"},
      {R"({"operationType":"DataExport","context":{},"deskId":"d","maxTokensOverride":1.5})",
       "maxTokensOverride"},
      {R"({"operationType":"DataExport","context":{},"deskId":"d","maxTokensOverride":4294967296})",
       "maxTokensOverride"},
      {R"({"operationType":"DataExport","deskId":"d"})", "context"},
  };
  for (const auto& [payload, key] : refused) {
    SCOPED_TRACE(payload);
    auto answer = m_app.invoke_text("execute_magic_operation_advanced", payload);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message().rfind(std::string("invalid args `") + key +
                                                 "` for command `execute_magic_operation_advanced`",
                                             0),
              0u)
        << answer.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(logs()));
}

TEST_F(MagicCommandTest, RunsWithTheStoredKeyAndAnswersAJsonString) {
  auto none =
      m_app.invoke_text("execute_magic_operation",
                        R"({"operationType":"ConversationTitle","context":null,"deskId":"d"})");
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message(),
      "No LLM provider configured. Please add an API key in Settings to use magic operations.");

  m_app.app().state<accounts::AuthState>().current_user_id.set(1);
  auto stored = m_app.invoke_text(
      "set_llm_api_key", R"({"provider":"openai","apiKey":"sk-proj-stored-0123456789abcdef"})");
  ASSERT_TRUE(stored) << stored.error().message();
  m_model.enqueue(openai_completion("A \"quoted\" title"));
  auto answer = m_app.invoke_text(
      "execute_magic_operation",
      R"({"operationType":"ConversationTitle","context":{"maxLength":20},"deskId":"desk-1"})");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, R"("A \"quoted\" title")");
  EXPECT_EQ(m_model.requests().at(0).header("authorization"),
            "Bearer sk-proj-stored-0123456789abcdef");
}

TEST_F(MagicCommandTest, LogsDirectoryIsCreatedAndAFileInItsPlaceIsReported) {
  auto answer = m_app.invoke("get_magic_logs_directory");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*parse_json(*answer), Json(logs()));
  EXPECT_TRUE(std::filesystem::is_directory(logs()));

  std::filesystem::remove(logs());
  std::ofstream(logs()) << "not a folder";
  answer = m_app.invoke("get_magic_logs_directory");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*parse_json(*answer), Json(logs()));

  auto run = m_app.invoke_text("execute_magic_operation",
                               R"({"operationType":"DataExport","context":{},"deskId":"d"})");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "Failed to create log file: Not a directory");
  EXPECT_EQ(m_model.request_count(), 0u);
}

}  // namespace
}  // namespace tandemix::magic
