// Magic operations end to end against loopback fakes of the three model
// APIs: what each run sends, what it returns, its failures and its log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "magic/magic_fixture.hpp"
#include "magic/tools.hpp"

namespace tandemix::magic {
namespace {

using llm_types::Vendor;
using nlohmann::json;
using namespace testkit;
using namespace testkit::llm_fakes;

constexpr const char* kTitleInstruction =
    "You are a conversation title generator. Create concise, descriptive titles that capture the "
    "essence of the conversation.\n\nGuidelines:\n- Keep titles under the specified length\n- "
    "Focus on the main topic or outcome\n- Use active, clear language\n- Avoid generic titles "
    "like \"Chat\" or \"Conversation\"\n- Make titles scannable and meaningful";

// What a request carried, read from any vendor's wire format.
struct Sent {
  std::string model;
  std::optional<double> temperature;
  std::uint64_t max_tokens = 0;
  std::vector<std::string> tools;
  std::optional<std::string> forced;
  std::string system;
  std::string prompt;
};

Sent sent_of(Vendor provider, const RecordedRequest& request) {
  json body = json::parse(request.body);
  Sent sent;
  switch (provider) {
    case Vendor::Anthropic:
      EXPECT_EQ(request.path, "/v1/messages");
      sent.model = body["model"];
      if (body.contains("temperature")) sent.temperature = body["temperature"].get<double>();
      sent.max_tokens = body["max_tokens"];
      for (const auto& tool : body.value("tools", json::array()))
        sent.tools.push_back(tool["name"]);
      if (body.contains("tool_choice") && body["tool_choice"]["type"] == "tool")
        sent.forced = body["tool_choice"]["name"];
      sent.system = body["system"];
      sent.prompt = body["messages"][0]["content"];
      EXPECT_EQ(body["messages"].size(), 1u);
      break;
    case Vendor::OpenAI:
      EXPECT_EQ(request.path, "/v1/chat/completions");
      sent.model = body["model"];
      if (body.contains("temperature")) sent.temperature = body["temperature"].get<double>();
      sent.max_tokens =
          body.contains("max_tokens") ? body["max_tokens"] : body["max_completion_tokens"];
      for (const auto& tool : body.value("tools", json::array()))
        sent.tools.push_back(tool["function"]["name"]);
      if (body.contains("tool_choice") && body["tool_choice"].is_object())
        sent.forced = body["tool_choice"]["function"]["name"];
      EXPECT_EQ(body["messages"].size(), 2u);
      sent.system = body["messages"][0]["content"];
      sent.prompt = body["messages"][1]["content"];
      break;
    case Vendor::Gemini: {
      sent.model = request.path.substr(std::string("/v1beta/models/").size());
      sent.model = sent.model.substr(0, sent.model.find(':'));
      sent.temperature = body["generationConfig"]["temperature"].get<double>();
      sent.max_tokens = body["generationConfig"]["maxOutputTokens"];
      if (body.contains("tools"))
        for (const auto& tool : body["tools"][0]["function_declarations"])
          sent.tools.push_back(tool["name"]);
      if (body.contains("toolConfig")) {
        const json& config = body["toolConfig"]["functionCallingConfig"];
        EXPECT_EQ(config["mode"], "ANY");
        EXPECT_EQ(config["allowedFunctionNames"].size(), 1u);
        sent.forced = config["allowedFunctionNames"][0];
      }
      sent.system = body["systemInstruction"]["parts"][0]["text"];
      sent.prompt = body["contents"][0]["parts"][0]["text"];
      break;
    }
  }
  return sent;
}

const json kBugInput = {{"ticketName", "Search tool times out on large desks"},
                        {"problemSummary", "The search server exceeds its rate limit."},
                        {"potentialSolution", "Raise the limit in the server settings."}};

// A forced-tool answer in the vendor's wire format.
CannedResponse tool_answer(Vendor provider, const std::string& name, const json& input) {
  switch (provider) {
    case Vendor::Anthropic:
      return anthropic_message(
          {anthropic_text("Here it is."), anthropic_tool_use("toolu_01", name, input)});
    case Vendor::OpenAI:
      return openai_completion(std::nullopt, {openai_tool_call("call_1", name, input.dump())});
    case Vendor::Gemini:
      break;
  }
  return gemini_reply({{{"functionCall", {{"name", name}, {"args", input}}}}});
}

CannedResponse text_answer(Vendor provider, const std::string& text) {
  switch (provider) {
    case Vendor::Anthropic:
      return anthropic_message({anthropic_text(text)});
    case Vendor::OpenAI:
      return openai_completion(text);
    case Vendor::Gemini:
      break;
  }
  return gemini_reply({{{"text", text}}});
}

class MagicRunTest : public MagicTest {};

TEST_F(MagicRunTest, TitleRunSendsTheTierRequestAndWritesEveryPhase) {
  set_key(Vendor::Anthropic, "sk-ant-api03-magic");
  m_model.enqueue(anthropic_message({anthropic_text("Baking Bread at Home")}));
  json context = {{"messages",
                   {{{"role", "user"}, {"content", "How do I bake bread?"}},
                    {{"role", "assistant"}, {"content", "Mix flour and water."}}}},
                  {"maxLength", 40}};

  auto result = execute_magic_operation(m_env, "ConversationTitle", context, "desk-a1-b2");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "Baking Bread at Home");

  const std::string prompt =
      "Generate a title for this conversation. Maximum length: 40 characters.\n\nConversation:\n"
      "user: How do I bake bread?\nassistant: Mix flour and water.\n\nGenerate a concise, "
      "descriptive title that captures the main topic or purpose of this conversation.";
  json body = sent_body();
  EXPECT_EQ(body, (json{{"model", "claude-sonnet-4-5-20250929"},
                        {"max_tokens", 100},
                        {"temperature", 0.3},
                        {"system", kTitleInstruction},
                        {"messages", {{{"role", "user"}, {"content", prompt}}}}}));
  EXPECT_EQ(m_usage, std::vector<std::string>{"ConversationTitle/desk-a1-b2"});

  auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  const std::filesystem::path path = files[0];
  EXPECT_EQ(path.filename(), "ConversationTitle_desk_a1_b2_20250312_142501.log");
  const std::string quoted_path = "\"" + path.string() + "\"";
  std::string expected = rule('#') + "\n# MAGIC OPERATION LOG\n# Operation: ConversationTitle\n" +
                         "# Desk ID: desk-a1-b2\n# Started: 2025-03-12 14:25:01.042\n" +
                         "# Log File: " + quoted_path + "\n" + rule('#') + "\n\n";
  expected += block("INITIAL_CONTEXT",
                    "Operation Type: ConversationTitle\nDesk ID: desk-a1-b2\nContext:\n" +
                        context.dump(2) + "\n");
  expected += block("SYSTEM_INSTRUCTION",
                    "Detected Provider: Anthropic\nOperation Tier: fast\nSelected Model: "
                    "Anthropic(ClaudeSonnet45)\nMax Tokens: 100\nTemperature: Some(0.3)\nSystem "
                    "Prompt:\n" +
                        std::string(kTitleInstruction) + "\n");
  expected += block("USER_PROMPT", "Length: " + std::to_string(prompt.size()) +
                                       " characters\nContent:\n" + prompt + "\n");
  expected +=
      block("API_REQUEST",
            "Provider: Anthropic\nModel: claude-sonnet-4-5-20250929\nSystem Prompt Length: " +
                std::to_string(std::string(kTitleInstruction).size()) +
                " chars\nHas Tools: false\nHas Tool Choice: false\n");
  expected +=
      block("API_RESPONSE", "Content Length: 20 characters\nTool Calls: 0\nHas Thoughts: false\n");
  expected += block("FINAL_OUTPUT",
                    "Operation: ConversationTitle\nOutput Length: 20 characters\nOutput Type: "
                    "Text\nContent:\nBaking Bread at Home\n");
  expected += block("OPERATION_COMPLETE",
                    "Operation ConversationTitle completed successfully\nLog file: " + quoted_path);
  EXPECT_EQ(read_file(path), expected);

  struct stat file_stat {
  }, dir_stat{};
  ASSERT_EQ(::stat(path.c_str(), &file_stat), 0);
  ASSERT_EQ(::stat(logs_dir().c_str(), &dir_stat), 0);
  EXPECT_EQ(file_stat.st_mode & 07777, 0600u);
  EXPECT_EQ(dir_stat.st_mode & 07777, 0700u);
}

struct OperationCase {
  const char* operation;
  Vendor provider;
  json context;
  const char* model;
  double temperature;
  std::uint64_t max_tokens;
  std::optional<std::string> forced;
  const char* prompt_start;
};

TEST_F(MagicRunTest, EachOperationSendsItsModelTemperatureLimitAndForcedTool) {
  const OperationCase cases[] = {
      {"ConversationTitle", Vendor::OpenAI, json::object(), "gpt-4.1-mini", 0.3, 100, std::nullopt,
       "Generate a title for this conversation. Maximum length: 50 characters."},
      {"DataExport",
       Vendor::Gemini,
       {{"data", {{"a", 1}}}, {"format", "csv"}},
       "gemini-2.5-pro",
       0.2,
       8000,
       std::nullopt,
       "Convert the following data to CSV format."},
      {"PreviewAsDash",
       Vendor::Anthropic,
       {{"conversationId", 9999}},
       "claude-opus-4-1-20250805",
       0.5,
       6000,
       std::nullopt,
       "Create a data visualization dashboard from these tool execution results."},
      {"AnalyzeBugReport",
       Vendor::Gemini,
       {{"userFeedback", "Search hangs"}, {"toolExecutions", json::array()}},
       "gemini-2.5-flash",
       0.4,
       2000,
       "create_bug_report",
       "Analyze this bug report and generate a structured analysis:"},
      {"ConversationToComponents",
       Vendor::OpenAI,
       {{"conversationId", 9999}},
       "gpt-4.1",
       0.3,
       2000,
       "generate_workflow_components",
       "Analyze this conversation and extract the workflow as a reusable prompt:"},
      {"ConversationToPrompt",
       Vendor::Anthropic,
       {{"conversationId", 9999}},
       "claude-sonnet-4-20250514",
       0.3,
       1500,
       "generate_workflow_prompt",
       "Analyze this conversation and extract the workflow as a reusable prompt:"},
      {"WorkspaceEnrich",
       Vendor::OpenAI,
       {{"server", {{"name", "Notes"}}}, {"capabilities", json::object()}},
       "gpt-4.1-mini",
       0.6,
       2000,
       "enrich_workspace",
       "Generate a complete desk configuration for an MCP server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    FakeHttpServer model;
    m_env.endpoints = endpoints_for(model);
    m_keys.clear();
    set_key(c.provider, "key-for-" + std::string(llm_types::wire_name(c.provider)));
    const json input = {{"name", "Weekly Sales Review"}, {"b", 2}, {"a", [] {
                                                                      return json::array({1, 2});
                                                                    }()}};
    model.enqueue(c.forced ? tool_answer(c.provider, *c.forced, input)
                           : text_answer(c.provider, "line one\nline two"));

    auto result = execute_magic_operation(m_env, c.operation, c.context, "desk-1");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, c.forced ? R"({"a":[1,2],"b":2,"name":"Weekly Sales Review"})"
                                : "line one\nline two");

    auto requests = model.requests();
    ASSERT_EQ(requests.size(), 1u);
    Sent sent = sent_of(c.provider, requests[0]);
    EXPECT_EQ(sent.model, c.model);
    EXPECT_EQ(sent.temperature, c.temperature);
    EXPECT_EQ(sent.max_tokens, c.max_tokens);
    EXPECT_EQ(sent.system, get_system_instruction(c.operation).system_prompt);
    EXPECT_EQ(sent.prompt.rfind(c.prompt_start, 0), 0u) << sent.prompt;
    EXPECT_EQ(sent.forced, c.forced);
    EXPECT_EQ(sent.tools,
              c.forced ? std::vector<std::string>{*c.forced} : std::vector<std::string>{});
  }
  // Only the successful text operations start a usage event.
  EXPECT_EQ(m_usage, (std::vector<std::string>{"ConversationTitle/desk-1", "DataExport/desk-1",
                                               "PreviewAsDash/desk-1"}));
}

TEST_F(MagicRunTest, ForcedToolIsTheFullDefinitionAndTheFirstMatchingCallWins) {
  set_key(Vendor::Anthropic, "sk-ant-magic");
  m_model.enqueue(anthropic_message(
      {anthropic_tool_use("toolu_0", "other_tool", {{"x", 1}}),
       anthropic_tool_use("toolu_1", "create_bug_report", kBugInput),
       anthropic_tool_use("toolu_2", "create_bug_report", {{"ticketName", "second"}})}));
  auto result = execute_magic_operation(
      m_env, "AnalyzeBugReport", {{"userFeedback", "x"}, {"toolExecutions", json::array()}}, "d");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, kBugInput.dump());
  json body = sent_body();
  EXPECT_EQ(body["tools"], json::array({*forced_tool_definition("create_bug_report")}));
  EXPECT_EQ(body["tool_choice"], (json{{"type", "tool"}, {"name", "create_bug_report"}}));

  const std::string log = only_log();
  EXPECT_NE(log.find(block("FINAL_OUTPUT",
                           "Operation: AnalyzeBugReport\nOutput Type: Tool "
                           "Response (JSON)\nTool Name: create_bug_report\n"
                           "Content:\n" +
                               kBugInput.dump(2) + "\n")),
            std::string::npos);
  EXPECT_NE(log.find(block("OPERATION_COMPLETE",
                           "Operation AnalyzeBugReport completed "
                           "successfully\nOutput Format: Structured JSON via "
                           "tool")),
            std::string::npos);
  EXPECT_TRUE(m_usage.empty());
}

TEST_F(MagicRunTest, FailuresGiveTheirTextsAndStopAtTheirPhase) {
  struct Case {
    const char* name;
    std::vector<Vendor> keys;
    const char* operation;
    json context;
    std::optional<CannedResponse> reply;
    std::string error;
    std::vector<std::string> phases;
  };
  const std::vector<std::string> through_request = {"INITIAL_CONTEXT", "SYSTEM_INSTRUCTION",
                                                    "USER_PROMPT", "API_REQUEST"};
  auto plus = [](std::vector<std::string> phases, std::string last) {
    phases.push_back(std::move(last));
    return phases;
  };
  const Case cases[] = {
      {"no key at all",
       {},
       "ConversationTitle",
       json::object(),
       std::nullopt,
       "No LLM provider configured. Please add an API key in Settings to use magic operations.",
       {"INITIAL_CONTEXT"}},
      {"unknown operation",
       {Vendor::OpenAI},
       "conversationtitle",
       json::object(),
       std::nullopt,
       "Unknown magic operation type: conversationtitle",
       {"INITIAL_CONTEXT", "SYSTEM_INSTRUCTION"}},
      {"prompt cannot be built",
       {Vendor::OpenAI},
       "DataExport",
       json::object(),
       std::nullopt,
       "Missing data in context",
       {"INITIAL_CONTEXT", "SYSTEM_INSTRUCTION"}},
      {"provider error",
       {Vendor::Anthropic},
       "ConversationTitle",
       json::object(),
       anthropic_error(529, "overloaded_error", "Overloaded"),
       "Magic operation request failed: ",
       plus(through_request, "API_ERROR")},
      {"gemini answers without the forced tool",
       {Vendor::Gemini},
       "WorkspaceEnrich",
       {{"server", "x"}, {"capabilities", json::array()}},
       gemini_reply({{{"text", "Sure!"}}}),
       "WorkspaceEnrich did not return expected tool response (tool: enrich_workspace)",
       plus(through_request, "API_RESPONSE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs_dir());
    FakeHttpServer model;
    m_env.endpoints = endpoints_for(model);
    m_keys.clear();
    for (auto provider : c.keys)
      set_key(provider, "k-" + std::string(llm_types::wire_name(provider)));
    if (c.reply) model.enqueue(*c.reply);

    auto result = execute_magic_operation(m_env, c.operation, c.context, "desk-9");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().rfind(c.error, 0), 0u) << result.error().message();
    EXPECT_EQ(model.request_count(), c.reply ? 1u : 0u);

    const std::string log = only_log();
    std::vector<std::string> phases;
    for (size_t at = log.find("] PHASE: "); at != std::string::npos;
         at = log.find("] PHASE: ", at + 1))
      phases.push_back(log.substr(at + 9, log.find('\n', at) - at - 9));
    EXPECT_EQ(phases, c.phases);
    if (phases.back() == "API_ERROR") {
      // The block holds exactly the command's error text.
      EXPECT_NE(log.find(block("API_ERROR", result.error().message())), std::string::npos);
      EXPECT_NE(result.error().message().find("Overloaded"), std::string::npos);
    }
    if (phases.back() == "API_RESPONSE") {
      EXPECT_NE(log.find("Tool Calls: 0\n"), std::string::npos);
    }
  }
  EXPECT_TRUE(m_usage.empty());
}

TEST_F(MagicRunTest, ProviderChoiceFollowsTheStoredKeys) {
  // Anthropic first, then Gemini, then OpenAI; a key that cannot be read is skipped.
  set_key(Vendor::OpenAI, "sk-openai");
  set_key(Vendor::Gemini, "AIza-gemini");
  m_model.enqueue(gemini_reply({{{"text", "ok"}}}));
  ASSERT_TRUE(execute_magic_operation(m_env, "ConversationToPrompt", {{"conversationId", 1}}, "d")
                  .error()
                  .message()
                  .starts_with("ConversationToPrompt did not return"));
  EXPECT_EQ(m_model.requests()[0].path, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(m_model.requests()[0].header("x-goog-api-key"), "AIza-gemini");
}

TEST_F(MagicRunTest, ACallThatOutlastsTheLimitFailsAsATimeout) {
  set_key(Vendor::Anthropic, "sk-ant-slow");
  m_env.call_limit = std::chrono::milliseconds(200);
  m_model.enqueue(slow_head(anthropic_message({anthropic_text("late")})));
  auto result = execute_magic_operation(m_env, "ConversationTitle", json::object(), "d");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Magic operation request failed: Request timed out after 200 ms");
  EXPECT_TRUE(result.error().is(ErrorKind::kTimeout));
  EXPECT_NE(only_log().find(block("API_ERROR", result.error().message())), std::string::npos);
}

TEST_F(MagicRunTest, ConcurrentRunsInTheSameSecondKeepTheirOwnFiles) {
  set_key(Vendor::Anthropic, "sk-ant-both");
  m_model.on("POST", "/v1/messages", [](const RecordedRequest& request) {
    // Each run's answer echoes its own desk, so a mixed-up file would show.
    std::string prompt = json::parse(request.body)["messages"][0]["content"];
    return anthropic_message({anthropic_text(
        prompt.find("first") != std::string::npos ? "answer-first" : "answer-second")});
  });
  auto run = [&](std::string word) {
    return execute_magic_operation(m_env, "ConversationTitle",
                                   {{"messages", {{{"role", "user"}, {"content", word}}}}},
                                   "desk-1");
  };
  auto first = std::async(std::launch::async, run, "first");
  auto second = std::async(std::launch::async, run, "second");
  ASSERT_EQ(first.get().value_or(""), "answer-first");
  ASSERT_EQ(second.get().value_or(""), "answer-second");

  auto files = log_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "ConversationTitle_desk_1_20250312_142501.log");
  EXPECT_EQ(files[1].filename(), "ConversationTitle_desk_1_20250312_142501_2.log");
  for (const auto& path : files) {
    const std::string log = read_file(path);
    const bool is_first = log.find("user: first") != std::string::npos;
    EXPECT_NE(log.find(is_first ? "answer-first" : "answer-second"), std::string::npos);
    EXPECT_EQ(log.find(is_first ? "second" : "first"), std::string::npos) << log;
    EXPECT_EQ(log.find("# MAGIC OPERATION LOG"), log.rfind("# MAGIC OPERATION LOG"));
    EXPECT_NE(log.find("# Log File: \"" + path.string() + "\"\n"), std::string::npos);
    EXPECT_TRUE(log.ends_with(block("OPERATION_COMPLETE",
                                    "Operation ConversationTitle completed successfully\nLog file: "
                                    "\"" +
                                        path.string() + "\"")));
  }
}

TEST_F(MagicRunTest, ContextIsLoggedAtDebugOnly) {
  set_key(Vendor::Anthropic, "sk-ant");
  m_model.enqueue(anthropic_message({anthropic_text("t")}));
  LogCapture logs;
  ASSERT_TRUE(execute_magic_operation(
      m_env, "ConversationTitle",
      {{"messages", {{{"role", "user"}, {"content", "my secret plan"}}}}}, "desk-\n1"));
  for (const auto& record : logs.records()) {
    if (record.level <= logging::Level::kInfo) {
      EXPECT_EQ(record.message.find("my secret plan"), std::string::npos) << record.message;
    }
    EXPECT_EQ(record.message.find('\n'), std::string::npos) << record.message;
  }
  EXPECT_TRUE(
      logs.contains("✨ [Magic] execute_magic_operation called with operation_type: "
                    "ConversationTitle"));
  EXPECT_TRUE(logs.contains("✨ [Magic] Desk ID: desk-\\n1"));
  EXPECT_TRUE(
      logs.contains("✨ [Magic] Executing ConversationTitle for desk: desk-\\n1 with "
                    "model: claude-sonnet-4-5-20250929"));
}

}  // namespace
}  // namespace tandemix::magic
