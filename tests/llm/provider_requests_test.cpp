// Request building, reply parsing and log formatting of the three
// providers, without the network.
#include <gtest/gtest.h>

#include "kit/test_kit.hpp"
#include "llm/claude_provider.hpp"
#include "llm/common.hpp"
#include "llm/gemini_provider.hpp"
#include "llm/openai_provider.hpp"
#include "llm/provider_factory.hpp"

namespace tandemix::llm {
namespace {

using nlohmann::json;
using provider::ToolCall;

json user_text(std::string text) { return {{"role", "user"}, {"content", std::move(text)}}; }

// ----- shared pieces -----

TEST(ProviderCommon, ReconstructContentIsTheSameForEveryProvider) {
  ClaudeProvider claude(ClaudeApiClient("k", {}));
  GeminiProvider gemini("k", {});
  OpenAIProvider openai("k", {});
  const std::vector<const provider::LLMProvider*> all = {&claude, &gemini, &openai};
  ToolCall call{"toolu_1", "read_file", {{"path", "/tmp/a"}}};
  for (const auto* p : all) {
    EXPECT_TRUE(p->reconstruct_content("", {}).empty());
    EXPECT_EQ(p->reconstruct_content("Done", {}),
              (std::vector<json>{{{"type", "text"}, {"text", "Done"}}}));
    EXPECT_EQ(p->reconstruct_content("", {call}),
              (std::vector<json>{{{"type", "tool_use"},
                                  {"id", "toolu_1"},
                                  {"name", "read_file"},
                                  {"input", {{"path", "/tmp/a"}}}}}));
    auto both = p->reconstruct_content("Reading", {call, call});
    ASSERT_EQ(both.size(), 3u);
    EXPECT_EQ(both[0]["type"], "text");
    EXPECT_EQ(both[2]["type"], "tool_use");
  }
}

// The shape of the MCP layer's namespaced tool, as tool_specs_from reads it.
struct McpToolLike {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;  // the ordered flavour the MCP records use
};
struct NamespacedToolLike {
  std::string original_name;
  std::string namespaced_name;
  std::string server_id;
  McpToolLike tool;
};

TEST(ProviderCommon, ToolSpecsFromNamespacedTools) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json{{"b", {{"type", "string"}}}, {"a", {{"type", "integer"}}}};
  std::vector<NamespacedToolLike> tools = {
      {"read", "read", "7", {"read", "Read a file", schema}},
      {"ping", "ping", "8", {"ping", std::nullopt, Json(nullptr)}},
  };
  auto specs = provider::tool_specs_from(tools);
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].name, "read");
  EXPECT_EQ(specs[0].description, "Read a file");
  // Converted to the sorted flavour: keys go out in ascending order.
  EXPECT_EQ(specs[0].input_schema.dump(),
            R"({"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"type":"object"})");
  EXPECT_FALSE(specs[1].description);
  EXPECT_TRUE(specs[1].input_schema.is_null());
}

TEST(ProviderCommon, ToolResultBlocks) {
  provider::ToolResultForApi ok{"toolu_1", std::nullopt, json{{"rows", 3}}, true};
  EXPECT_EQ(ok.to_block().dump(),
            R"({"content":[{"text":"{\n  \"rows\": 3\n}","type":"text"}],"is_error":false,)"
            R"("tool_use_id":"toolu_1","type":"tool_result"})");
  provider::ToolResultForApi failed{"toolu_2", "Tool execution timed out after 30 seconds",
                                    std::nullopt, false};
  EXPECT_EQ(failed.to_block()["content"][0]["text"], "Tool execution timed out after 30 seconds");
  EXPECT_EQ(failed.to_block()["is_error"], true);
  provider::ToolResultForApi empty{"toolu_3", std::nullopt, std::nullopt, true};
  EXPECT_EQ(empty.to_block()["content"][0]["text"], "No result data");
  provider::ToolResultForApi bad{"toolu_4", std::nullopt, json("\xff\xfe"), true};
  EXPECT_EQ(bad.to_block()["content"][0]["text"], "Failed to serialize result");
}

TEST(ProviderCommon, ModelReportsTheModelSent) {
  EndpointSet endpoints = testkit::TestApp::loopback_endpoints();
  for (auto provider_kind : llm_types::kAllProviders) {
    for (auto model : llm_types::provider_models(provider_kind)) {
      SCOPED_TRACE(model.debug_text());
      auto p = create_provider(model, "key", endpoints);
      EXPECT_EQ(p->model(), model);
      EXPECT_EQ(p->provider(), provider_kind);
      EXPECT_EQ(p->model_id(), model.model_id());
    }
  }
  // A model id given as text is sent as it is.
  auto by_id = create_provider(llm_types::Vendor::OpenAI, "o4-mini", "key", endpoints);
  EXPECT_EQ(by_id->model_id(), "o4-mini");
  EXPECT_EQ(by_id->provider(), llm_types::Vendor::OpenAI);
  EXPECT_EQ(create_provider(llm_types::Vendor::Gemini, "", "key", endpoints)->model_id(),
            "gemini-2.5-flash");
  // Ids outside the catalogue fall back to each provider's own answer.
  EXPECT_EQ(ClaudeProvider(ClaudeApiClient("k", {})).model(),
            llm_types::LLMModel(llm_types::AnthropicModel::ClaudeSonnet4));
  EXPECT_EQ(ClaudeProvider(ClaudeApiClient("k", {.model_id = "claude-x"})).model(),
            llm_types::LLMModel(llm_types::AnthropicModel::ClaudeSonnet45));
  EXPECT_EQ(GeminiProvider("k", {.model_id = "gemini-x"}).model(),
            llm_types::LLMModel(llm_types::GeminiModel::Gemini25Flash));
  EXPECT_EQ(OpenAIProvider("k", {.model_id = "o3-mini"}).model(),
            llm_types::LLMModel(llm_types::OpenAIModel::GPT41Mini));
  EXPECT_EQ(OpenAIProvider("k", {}).model(),
            llm_types::LLMModel(llm_types::OpenAIModel::GPT41Mini));
}

TEST(ProviderCommon, Previews) {
  EXPECT_EQ(byte_preview(std::string(50, 'a')), std::string(50, 'a'));
  EXPECT_EQ(byte_preview(std::string(51, 'a')), std::string(50, 'a') + "...");
  // A cut inside a two-byte character moves back to its start.
  std::string text = std::string(49, 'a') + "é";
  EXPECT_EQ(byte_preview(text), std::string(49, 'a') + "...");
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "é";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "é";
  EXPECT_EQ(char_preview(wide), fifty + "...");
  EXPECT_EQ(char_preview(fifty), fifty);
  EXPECT_EQ(byte_prefix("ééé", 3), "é");
  EXPECT_EQ(trim_unicode("\u3000 \n hi \u00a0\t"), "hi");
  EXPECT_EQ(trim_start_unicode("\u2003I need to"), "I need to");
}

TEST(ProviderCommon, BodyTextAndSecrets) {
  http::Response latin;
  latin.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
  latin.body = "caf\xe9";
  EXPECT_EQ(body_text(latin), "café");
  http::Response broken;
  broken.body = "ok\xff";
  EXPECT_EQ(body_text(broken), "ok\xEF\xBF\xBD");
  EXPECT_EQ(redact_secret("bad key sk-ant-abcdef123 here", "sk-ant-abcdef123"),
            "bad key [redacted key] here");
  EXPECT_FALSE(check_header_value("x-api-key", "sk-ant-abc\tdef"));
  EXPECT_FALSE(check_header_value("x-api-key", "sk-ant-abc\r\nX: y"));
  EXPECT_FALSE(check_header_value("x-api-key", std::string("sk\0x", 4)));
  EXPECT_TRUE(check_header_value("x-api-key", "sk-ant-abc"));
  EXPECT_EQ(temperature_from_f32(0.3f), 0.3);
  EXPECT_EQ(json(temperature_from_f32(0.7f)).dump(), "0.7");
}

// The reason is read from the fields the vendors document, never from
// words that happen to appear elsewhere, and a body of any other shape
// names none.
TEST(ProviderCommon, ReplyReasonsComeFromTheDocumentedFieldsOnly) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::optional<FailureReason> reason;
  };
  const Case cases[] = {
      {"gemini key reason among other details", 400,
       R"({"error":{"code":400,"status":"INVALID_ARGUMENT","message":"API key not valid.",)"
       R"("details":[{"@type":"type.googleapis.com/google.rpc.LocalizedMessage"},)"
       R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID"}]}})",
       FailureReason::kInvalidKey},
      {"the key code as a message only", 400,
       R"({"error":{"message":"API_KEY_INVALID invalid_api_key authentication_error"}})",
       std::nullopt},
      {"details that are no list", 400, R"({"error":{"details":{"reason":"API_KEY_INVALID"}}})",
       std::nullopt},
      {"a detail that is no object", 400, R"({"error":{"details":["API_KEY_INVALID"]}})",
       std::nullopt},
      {"error that is no object", 401, R"({"error":"authentication_error"})", std::nullopt},
      {"type at the top level only", 401, R"({"type":"authentication_error"})", std::nullopt},
      {"location refused without its status", 400,
       R"({"error":{"message":"User location is not supported for the API use."}})", std::nullopt},
      {"a precondition of another kind", 400,
       R"({"error":{"status":"FAILED_PRECONDITION","message":"Billing is not enabled."}})",
       std::nullopt},
      {"model not found outside a 404", 400,
       R"({"error":{"code":"model_not_found","message":"The model does not exist"}})",
       std::nullopt},
      {"a 404 that names no model", 404, R"({"error":{"message":"Not found"}})", std::nullopt},
      {"not JSON", 401, "authentication_error", std::nullopt},
      {"empty", 401, "", std::nullopt},
      {"a redirect whatever its body", 301, R"({"error":{"type":"authentication_error"}})",
       FailureReason::kNotVendor},
      {"nested past the limit", 401, std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_reason(c.status, c.body), c.reason) << c.name;
  }
}

// ----- Claude -----

TEST(ClaudeRequest, BodyKeysAndOptionalParts) {
  ClaudeApiClient client("k", {.model_id = "claude-opus-4-1-20250805", .api_url = "http://x"});
  std::vector<json> messages = {user_text("Hi")};

  json plain = client.build_request_body(messages, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(plain.dump(), R"({"max_tokens":4096,"messages":[{"content":"Hi","role":"user"}],)"
                          R"("model":"claude-opus-4-1-20250805"})");

  // Given but empty: no "tools"; a given empty system text is still sent.
  json empty =
      client.build_request_body(messages, std::vector<json>{}, std::string(), std::nullopt);
  EXPECT_FALSE(empty.contains("tools"));
  EXPECT_EQ(empty["system"], "");

  json tool = {{"name", "t"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}};
  json undescribed = {{"name", "u"}, {"description", nullptr}, {"input_schema", json::object()}};
  json forced = client.build_request_body(messages, std::vector<json>{tool, undescribed}, "sys",
                                          json{{"type", "tool"}, {"name", "t"}});
  // Tools go as given, except that a null description is left out.
  EXPECT_EQ(forced["tools"],
            json::array({tool, {{"name", "u"}, {"input_schema", json::object()}}}));
  EXPECT_EQ(forced["tool_choice"], (json{{"type", "tool"}, {"name", "t"}}));
  EXPECT_FALSE(forced.contains("temperature"));

  ClaudeApiClient tuned(
      "k", {.model_id = "m", .api_url = "http://x", .temperature = 0.3, .max_tokens = 2000});
  json body = tuned.build_request_body(messages, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(body["max_tokens"], 2000);
  EXPECT_EQ(body["temperature"], 0.3);
}

json claude_reply(std::vector<json> blocks) {
  return {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", blocks}};
}
json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

TEST(ClaudeReply, ThoughtsAndContent) {
  struct Case {
    const char* name;
    std::vector<json> blocks;
    std::string content;
    std::optional<std::string> thoughts;
  };
  const json tool_use = {
      {"type", "tool_use"}, {"id", "toolu_1"}, {"name", "t"}, {"input", json::object()}};
  const std::vector<Case> cases = {
      {"thought then answer",
       {text_block("Let me think about it."), text_block("The answer is 4.")},
       "The answer is 4.",
       "Let me think about it."},
      {"plain blocks are paragraphs",
       {text_block("Hello "), text_block("world")},
       "Hello \n\nworld",
       std::nullopt},
      {"thoughts are joined, not overwritten",
       {text_block("  I need to read the file."), text_block("First, I'll open it."), tool_use},
       "",
       "  I need to read the file.\n\nFirst, I'll open it."},
      {"only thoughts and no tool call: the text stays the content",
       {text_block("  I need to"), text_block("First, I'll say hi.")},
       "  I need to\n\nFirst, I'll say hi.",
       std::nullopt},
      {"six bytes of an opener are content", {text_block("I need")}, "I need", std::nullopt},
      {"case-sensitive opener",
       {text_block("let me think"), tool_use},
       "let me think",
       std::nullopt},
      {"unknown blocks ignored", {json{{"type", "thinking"}, {"thinking", "x"}}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ClaudeApiClient::parse_claude_response(claude_reply(c.blocks));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->content, c.content);
    EXPECT_EQ(parsed->thoughts, c.thoughts);
  }
  auto no_blocks = ClaudeApiClient::parse_claude_response(claude_reply({}));
  ASSERT_TRUE(no_blocks);
  EXPECT_EQ(no_blocks->content, "");
  EXPECT_FALSE(no_blocks->thoughts);
  EXPECT_TRUE(no_blocks->tool_calls.empty());
}

// A 200 body that is not a message is an error for every vendor, never an
// empty answer.
TEST(ProviderReplies, BodiesThatAreNotAMessage) {
  const std::vector<json> bodies = {nullptr,
                                    json::array({1, 2}),
                                    json{{"content", "text"}},
                                    json{{"id", "x"}},
                                    json{{"choices", {{{"message", nullptr}}}}},
                                    json{{"choices", {1}}}};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    auto claude = ClaudeApiClient::parse_claude_response(body);
    ASSERT_FALSE(claude);
    EXPECT_EQ(claude.error().message(), "Unexpected response from Claude: not a message");
    auto openai = OpenAIProvider::parse_reply(body);
    ASSERT_FALSE(openai);
    EXPECT_EQ(openai.error().message(), "Unexpected response from OpenAI: not a message");
    EXPECT_FALSE(GeminiProvider::parse_reply(body));
  }
  for (const auto& body : {json(nullptr), json::array({1, 2}), json("text")}) {
    auto gemini = GeminiProvider::parse_reply(body);
    ASSERT_FALSE(gemini);
    EXPECT_EQ(gemini.error().message(), "Unexpected response from Gemini: not a message");
  }
}

TEST(ClaudeReply, ToolUseBlocks) {
  auto parsed = ClaudeApiClient::parse_claude_response(claude_reply(
      {text_block("Checking."),
       {{"type", "tool_use"}, {"id", "toolu_a"}, {"name", "search"}, {"input", {{"q", "x"}}}},
       {{"type", "tool_use"}, {"id", "toolu_b"}, {"name", "noop"}, {"input", nullptr}}}));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->tool_calls.size(), 2u);
  EXPECT_EQ(parsed->tool_calls[0], (ToolCall{"toolu_a", "search", {{"q", "x"}}}));
  EXPECT_TRUE(parsed->tool_calls[1].input.is_null());

  struct Case {
    json block;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{{"type", "tool_use"}, {"name", "n"}, {"input", json::object()}},
       "Tool use block missing id"},
      {{{"type", "tool_use"}, {"id", 5}, {"name", "n"}, {"input", json::object()}},
       "Tool use block missing id"},
      {{{"type", "tool_use"}, {"id", "i"}, {"input", json::object()}},
       "Tool use block missing name"},
      {{{"type", "tool_use"}, {"id", "i"}, {"name", "n"}}, "Tool use block missing input"},
  };
  for (const auto& c : cases) {
    auto failed = ClaudeApiClient::parse_claude_response(claude_reply({text_block("ok"), c.block}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
  }
}

// ----- Gemini -----

TEST(GeminiRequest, MinimalBody) {
  GeminiProvider gemini("k", {.model_id = "gemini-2.5-pro", .base_url = "http://x/v1beta"});
  json body =
      gemini.build_request_body({user_text("Hi")}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(
      body.dump(),
      R"({"contents":[{"parts":[{"text":"Hi"}],"role":"user"}],)"
      R"("generationConfig":{"maxOutputTokens":8192,"temperature":0.7,"topK":40,"topP":0.95}})");
  EXPECT_EQ(gemini.request_url(), "http://x/v1beta/models/gemini-2.5-pro:generateContent");

  json empty = gemini.build_request_body({user_text("Hi")}, std::vector<json>{}, std::string(),
                                         std::nullopt);
  EXPECT_FALSE(empty.contains("tools"));
  EXPECT_EQ(empty["systemInstruction"], (json{{"parts", {{{"text", ""}}}}}));

  GeminiProvider tuned("k",
                       {.model_id = "m", .base_url = "b", .temperature = 0.2, .max_tokens = 100});
  json config =
      tuned.build_request_body({}, std::nullopt, std::nullopt, std::nullopt)["generationConfig"];
  EXPECT_EQ(config["maxOutputTokens"], 100);
  EXPECT_EQ(config["temperature"], 0.2);
}

TEST(GeminiRequest, ForcedToolUsesModeAnyForThatFunction) {
  GeminiProvider gemini("k", {});
  json tool = {
      {"name", "enrich_workspace"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}};
  json body = gemini.build_request_body({user_text("Hi")}, std::vector<json>{tool}, "sys",
                                        json{{"type", "tool"}, {"name", "enrich_workspace"}});
  EXPECT_EQ(body["toolConfig"],
            (json{{"functionCallingConfig",
                   {{"mode", "ANY"}, {"allowedFunctionNames", {"enrich_workspace"}}}}}));
  EXPECT_EQ(body["tools"][0]["function_declarations"][0]["name"], "enrich_workspace");
  // Without tools, or with a choice that names no tool, nothing is forced.
  EXPECT_FALSE(
      gemini
          .build_request_body({}, std::nullopt, std::nullopt, json{{"type", "tool"}, {"name", "x"}})
          .contains("toolConfig"));
  EXPECT_FALSE(
      gemini.build_request_body({}, std::vector<json>{tool}, std::nullopt, json{{"type", "auto"}})
          .contains("toolConfig"));
}

// "None of them": the tools are defined and the model may call none, each
// vendor in its own words.
TEST(ProviderRequests, NoToolChoiceDefinesTheToolsAndLetsNoneBeCalled) {
  json tool = {{"name", "t"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}};
  const std::vector<json> tools{tool};
  ClaudeApiClient claude("k", {.model_id = "m", .api_url = "http://x"});
  json to_claude = claude.build_request_body({}, tools, std::nullopt, no_tool_choice());
  EXPECT_EQ(to_claude["tools"].size(), 1u);
  EXPECT_EQ(to_claude["tool_choice"], (json{{"type", "none"}}));

  OpenAIProvider openai("k", {});
  json to_openai = openai.build_request_body({}, tools, std::nullopt, no_tool_choice());
  EXPECT_EQ(to_openai["tools"].size(), 1u);
  EXPECT_EQ(to_openai["tool_choice"], "none");

  GeminiProvider gemini("k", {});
  json to_gemini = gemini.build_request_body({}, tools, std::nullopt, no_tool_choice());
  EXPECT_EQ(to_gemini["tools"][0]["function_declarations"].size(), 1u);
  EXPECT_EQ(to_gemini["toolConfig"], (json{{"functionCallingConfig", {{"mode", "NONE"}}}}));
}

TEST(GeminiRequest, ConversationConversion) {
  std::vector<json> messages = {
      {{"role", "system"}, {"content", "Be brief"}},
      user_text("List files"),
      {{"role", "assistant"},
       {"content",
        {text_block("Listing."),
         {{"type", "tool_use"},
          {"id", "call_1"},
          {"name", "list_dir"},
          {"input", {{"path", "/"}}}}}}},
      {{"role", "user"},
       {"content",
        {{{"type", "tool_result"},
          {"tool_use_id", "call_1"},
          {"content", {text_block("a.txt")}},
          {"is_error", false}},
         {{"type", "tool_result"},
          {"tool_use_id", "call_9"},
          {"content", {text_block("boom")}},
          {"is_error", true}}}}},
      {{"role", "user"}, {"content", {{{"type", "image"}}}}},
      {{"role", "assistant"}, {"content", nullptr}},
      {{"content", 5}},
      {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", 7}}}}},
  };
  testkit::LogCapture logs;
  json contents = GeminiProvider::convert_messages(messages);
  ASSERT_EQ(contents.size(), messages.size());
  // Only the two roles the API knows: "user" and "model".
  EXPECT_EQ(contents[0], (json{{"parts", {{{"text", "System: Be brief"}}}}, {"role", "user"}}));
  EXPECT_EQ(contents[1], (json{{"parts", {{{"text", "List files"}}}}, {"role", "user"}}));
  EXPECT_EQ(contents[2],
            (json{{"parts",
                   {{{"text", "Listing."}},
                    {{"functionCall", {{"args", {{"path", "/"}}}, {"name", "list_dir"}}}}}},
                  {"role", "model"}}));
  EXPECT_EQ(contents[3],
            (json{{"parts",
                   {{{"functionResponse",
                      {{"name", "list_dir"}, {"response", {{"result", {text_block("a.txt")}}}}}}},
                    {{"functionResponse",
                      {{"name", "unknown"}, {"response", {{"error", {text_block("boom")}}}}}}}}},
                  {"role", "user"}}));
  EXPECT_EQ(contents[4], (json{{"parts", {{{"text", ""}}}}, {"role", "user"}}));
  EXPECT_EQ(contents[5], (json{{"parts", {{{"text", "[Empty message]"}}}}, {"role", "user"}}));
  EXPECT_EQ(contents[6], (json{{"parts", {{{"text", "[Empty message]"}}}}, {"role", "user"}}));
  for (const auto& content : contents) {
    EXPECT_TRUE(content["role"] == "user" || content["role"] == "model") << content.dump();
  }
  EXPECT_EQ(contents[7]["parts"][0]["functionResponse"],
            (json{{"name", "unknown"}, {"response", {{"result", nullptr}}}}));
  // Only the text id without an entry is warned about.
  EXPECT_EQ(logs.count("Could not find tool name for tool_use_id: call_9"), 1u);
  EXPECT_EQ(logs.count("Could not find tool name for tool_use_id"), 1u);
}

TEST(GeminiReply, Parsing) {
  auto reply = [](json parts) {
    return json{{"candidates",
                 {{{"content", {{"parts", parts}, {"role", "model"}}}, {"finishReason", "STOP"}}}}};
  };
  auto parsed =
      GeminiProvider::parse_reply(reply({{{"text", "  Hello "}}, {{"text", "world \n"}}}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->content, "Hello world");
  EXPECT_TRUE(parsed->tool_calls.empty());

  auto call = GeminiProvider::parse_reply(reply({{{"functionCall", {{"name", "list_dir"}}}}}));
  ASSERT_TRUE(call);
  ASSERT_EQ(call->tool_calls.size(), 1u);
  EXPECT_EQ(call->tool_calls[0].name, "list_dir");
  EXPECT_EQ(call->tool_calls[0].input, json::object());
  EXPECT_TRUE(call->tool_calls[0].id.starts_with("call_"));
  EXPECT_EQ(call->tool_calls[0].id.size(), 5u + 36u);
  auto two =
      GeminiProvider::parse_reply(reply({{{"functionCall", {{"name", "a"}, {"args", {{"x", 1}}}}}},
                                         {{"functionCall", {{"name", "a"}}}}}));
  ASSERT_TRUE(two);
  EXPECT_NE(two->tool_calls[0].id, two->tool_calls[1].id);
  EXPECT_EQ(two->tool_calls[0].input, (json{{"x", 1}}));
  EXPECT_EQ(two->finish_reason, "STOP");

  struct Case {
    json body;
    const char* error;
  };
  const std::vector<Case> cases = {
      {json::object(), "No candidates in Gemini response"},
      {{{"candidates", "x"}}, "No candidates in Gemini response"},
      {{{"candidates", json::array()}}, "Empty candidates array in Gemini response"},
      {{{"promptFeedback", {{"blockReason", "PROHIBITED_CONTENT"}}}},
       "Gemini blocked the prompt (PROHIBITED_CONTENT)"},
      {{{"candidates", json::array()}, {"promptFeedback", {{"blockReason", "OTHER"}}}},
       "Gemini blocked the prompt (OTHER)"},
      {{{"candidates", {{{"finishReason", "SAFETY"}}}}},
       "Gemini returned no content (finish reason SAFETY)"},
      {{{"candidates",
         {{{"finishReason", "RECITATION"}, {"content", {{"parts", json::array()}}}}}}},
       "Gemini returned no content (finish reason RECITATION)"},
      {{{"candidates", {{{"content", {{"role", "model"}}}}}}},
       "Gemini returned no content (finish reason unknown)"},
      {reply({{{"functionCall", {{"args", json::object()}}}}}), "Function call missing name"},
  };
  for (const auto& c : cases) {
    auto failed = GeminiProvider::parse_reply(c.body);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
  }
}

TEST(GeminiLog, ToolCallsAndConversation) {
  EXPECT_EQ(GeminiProvider::format_tool_calls_for_log({}), "  └─ None\n");
  std::vector<ToolCall> calls = {
      {"1",
       "search",
       {{"query", "a very long query text here"}, {"limit", 5}, {"exact", true}, {"z", nullptr}}},
      {"2", "noop", json::object()},
      {"3", "raw", json::array()},
      {"4", "three", {{"a", 1.5}, {"b", json::array()}, {"c", nullptr}}},
  };
  EXPECT_EQ(GeminiProvider::format_tool_calls_for_log(calls),
            "  └─ search(exact: true, limit: 5, query: \"a very long query te\"...)\n"
            "  └─ noop()\n"
            "  └─ raw()\n"
            "  └─ three(a: 1.5, b: ..., c: ...)\n");

  std::vector<json> messages = {
      user_text(std::string(51, 'x')),
      {{"role", "assistant"},
       {"content",
        {{{"type", "tool_use"}, {"id", "c1"}, {"name", "list_dir"}, {"input", json::object()}}}}},
      {{"role", "user"},
       {"content",
        {{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "ok"}},
         {{"type", "tool_result"},
          {"tool_use_id", "c2"},
          {"content", json::array()},
          {"is_error", true}}}}},
      {{"role", "user"},
       {"content", {text_block("see"), {{"type", "tool_result"}, {"tool_use_id", "c1"}}}}},
      {{"content", nullptr}},
  };
  EXPECT_EQ(GeminiProvider::format_conversation_for_log(messages),
            "  └─ user: \"" + std::string(50, 'x') +
                "...\"\n"
                "  └─ assistant: [Empty Message]\n"
                "      └─ 🔧 list_dir (pending)\n"
                "  └─ user: [Tool Results]\n"
                "      └─ ✅ list_dir → ok\n"
                "      └─ ❌ c2 → ...\n"
                "  └─ user: \"see\"\n"
                "  └─ UNKNOWN: [Empty Message]\n");
}

// ----- OpenAI -----

TEST(OpenAIRequest, ModelFamiliesDecideRoleTokensAndTemperature) {
  struct Case {
    const char* model;
    const char* system_role;
    const char* token_key;
    int tokens;
    bool temperature;
  };
  const std::vector<Case> cases = {
      {"gpt-4.1-mini", "system", "max_tokens", 32000, true},
      {"o3", "developer", "max_completion_tokens", 100000, false},
      {"o4-mini", "developer", "max_completion_tokens", 100000, false},
      {"o1", "system", "max_tokens", 32000, true},
      {"o", "system", "max_tokens", 32000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    OpenAIProvider openai("k", {.model_id = c.model, .base_url = "b"});
    json body = openai.build_request_body({{{"role", "system"}, {"content", "inner"}}},
                                          std::nullopt, std::string(), std::nullopt);
    EXPECT_EQ(body["messages"][0], (json{{"role", c.system_role}, {"content", ""}}));
    EXPECT_EQ(body["messages"][1]["role"], c.system_role);
    EXPECT_EQ(body[c.token_key], c.tokens);
    EXPECT_EQ(body.contains("temperature"), c.temperature);
    if (c.temperature) {
      EXPECT_EQ(body["temperature"], 0.7);
    }
    EXPECT_EQ(body["model"], c.model);
  }
  OpenAIProvider tuned(
      "k", {.model_id = "gpt-4.1", .base_url = "b", .temperature = 0.2, .max_tokens = 500});
  json body = tuned.build_request_body({}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["max_tokens"], 500);
  OpenAIProvider o3("k",
                    {.model_id = "o3", .base_url = "b", .temperature = 0.2, .max_tokens = 500});
  json o3_body = o3.build_request_body({}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(o3_body.contains("temperature"));
  EXPECT_EQ(o3_body["max_completion_tokens"], 500);
}

TEST(OpenAIRequest, ToolsAndToolChoice) {
  OpenAIProvider openai("k", {});
  json function_tool = {
      {"type", "function"},
      {"function", {{"name", "f"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}};
  json anthropic_tool = {
      {"name", "enrich_workspace"},
      {"description", "Enrich"},
      {"input_schema", {{"type", "object"}, {"properties", {{"tags", {{"type", "array"}}}}}}}};
  json nameless = {{"input_schema", 5}};

  testkit::LogCapture logs;
  json none = openai.build_request_body({}, std::vector<json>{}, std::nullopt,
                                        json{{"type", "tool"}, {"name", "x"}});
  EXPECT_FALSE(none.contains("tools"));
  EXPECT_FALSE(none.contains("tool_choice"));

  json body = openai.build_request_body(
      {}, std::vector<json>{function_tool, anthropic_tool, nameless}, std::nullopt, std::nullopt);
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["tools"][0], function_tool);
  EXPECT_EQ(body["tools"][1],
            (json{{"type", "function"},
                  {"function",
                   {{"name", "enrich_workspace"},
                    {"description", "Enrich"},
                    {"parameters",
                     {{"type", "object"},
                      {"properties", {{"tags", {{"type", "array"}, {"items", json::object()}}}}},
                      {"additionalProperties", false},
                      {"required", json::array()}}}}}}));
  // Without a description the key is left out.
  EXPECT_EQ(body["tools"][2],
            (json{{"type", "function"}, {"function", {{"name", "unknown"}, {"parameters", 5}}}}));
  EXPECT_TRUE(logs.contains("🔧 Converted 3 tools from Anthropic to OpenAI format"));

  json forced = openai.build_request_body({}, std::vector<json>{anthropic_tool}, std::nullopt,
                                          json{{"type", "tool"}, {"name", "enrich_workspace"}});
  EXPECT_EQ(forced["tool_choice"].dump(),
            R"({"function":{"name":"enrich_workspace"},"type":"function"})");
  EXPECT_TRUE(logs.contains("🎯 Forced tool choice: enrich_workspace"));

  json invalid = openai.build_request_body({}, std::vector<json>{anthropic_tool}, std::nullopt,
                                           json{{"type", "any"}});
  EXPECT_EQ(invalid["tool_choice"], "auto");
  EXPECT_TRUE(logs.contains("⚠️ Invalid tool_choice format, using 'auto'"));
}

TEST(OpenAIRequest, ConversationConversion) {
  OpenAIProvider openai("k", {});
  std::vector<json> messages = {
      user_text("Hi"),
      {{"role", "assistant"},
       {"content",
        {{{"type", "tool_use"}, {"id", "call_a"}, {"name", "one"}, {"input", {{"x", 1}}}},
         {{"type", "tool_use"}, {"name", "two"}}}}},
      {{"role", "user"},
       {"content",
        {text_block("lost"),
         {{"type", "tool_result"},
          {"tool_use_id", "call_a"},
          {"content", {text_block("l1"), text_block("l2"), {{"type", "image"}}}}},
         {{"type", "tool_result"}, {"content", "quoted \"text\""}},
         {{"type", "tool_result"}, {"tool_use_id", "call_c"}},
         {{"type", "tool_result"},
          {"tool_use_id", "call_d"},
          {"content", {text_block("bad input")}},
          {"is_error", true}}}}},
      {{"role", "assistant"}, {"content", {text_block("Part "), text_block("two")}}},
      {{"role", "user"}, {"content", json::array()}},
      {{"role", "assistant"}, {"content", {{"a", 1}}}},
  };
  auto out = openai.build_messages(messages, std::nullopt);
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[0], (json{{"role", "user"}, {"content", "Hi"}}));
  EXPECT_EQ(
      out[1].dump(),
      R"({"content":null,"role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{\"x\":1}","name":"one"},"id":"call_a","type":"function"},)"
      R"({"function":{"arguments":"null","name":"two"},"id":"call_unknown","type":"function"}]})");
  EXPECT_EQ(out[2], (json{{"role", "tool"}, {"tool_call_id", "call_a"}, {"content", "l1\nl2"}}));
  EXPECT_EQ(
      out[3],
      (json{{"role", "tool"}, {"tool_call_id", "unknown"}, {"content", R"("quoted \"text\"")"}}));
  EXPECT_EQ(out[4], (json{{"role", "tool"}, {"tool_call_id", "call_c"}, {"content", "null"}}));
  // No error flag on a "tool" message: the content says the call failed.
  EXPECT_EQ(out[5],
            (json{{"role", "tool"}, {"tool_call_id", "call_d"}, {"content", "Error: bad input"}}));
  EXPECT_EQ(out[6], (json{{"role", "assistant"}, {"content", "Part two"}}));
  EXPECT_EQ(out[7], (json{{"role", "user"}, {"content", "[empty]"}}));
  EXPECT_EQ(out[8], (json{{"role", "assistant"}, {"content", "[unknown content format]"}}));
}

TEST(OpenAIReply, Parsing) {
  auto reply = [](json message) {
    return json{{"id", "chatcmpl-1"},
                {"object", "chat.completion"},
                {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}}}};
  };
  auto text = OpenAIProvider::parse_reply(reply({{"role", "assistant"}, {"content", "Hello"}}));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->content, "Hello");
  EXPECT_EQ(text->finish_reason, "stop");
  // A refusal comes instead of content and is the answer.
  auto refused = OpenAIProvider::parse_reply(
      reply({{"role", "assistant"}, {"content", nullptr}, {"refusal", "I can't help with that."}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->content, "I can't help with that.");

  auto calls = OpenAIProvider::parse_reply(
      reply({{"role", "assistant"},
             {"content", nullptr},
             {"tool_calls",
              {{{"id", "call_1"},
                {"type", "function"},
                {"function", {{"name", "a"}, {"arguments", R"({"q":"x"})"}}}},
               {{"id", "call_2"}, {"type", "custom"}, {"custom", {{"name", "skip"}}}},
               {{"id", "call_3"},
                {"type", "function"},
                {"function", {{"name", "b"}, {"arguments", "{not json"}}}},
               {{"id", "call_4"}, {"type", "function"}, {"function", {{"name", "c"}}}}}}}));
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls->content, "");
  ASSERT_EQ(calls->tool_calls.size(), 3u);
  EXPECT_EQ(calls->tool_calls[0], (ToolCall{"call_1", "a", {{"q", "x"}}}));
  EXPECT_EQ(calls->tool_calls[1].input, json::object());
  EXPECT_EQ(calls->tool_calls[2].input, json::object());

  auto empty = OpenAIProvider::parse_reply(json{{"choices", json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->content.empty());
  EXPECT_FALSE(OpenAIProvider::parse_reply(json::object()));

  auto no_id = OpenAIProvider::parse_reply(
      reply({{"tool_calls", {{{"type", "function"}, {"function", {{"name", "a"}}}}}}}));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "Tool call missing id");
  auto no_name = OpenAIProvider::parse_reply(
      reply({{"tool_calls", {{{"id", "c"}, {"type", "function"}, {"function", json::object()}}}}}));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().message(), "Function missing name");

  EXPECT_EQ(OpenAIProvider::format_tool_calls_for_log({}), "  └─ None\n");
  EXPECT_EQ(OpenAIProvider::format_tool_calls_for_log({{"1", "a", {}}, {"2", "b", {}}}),
            "  └─ a()\n  └─ b()\n");
}

}  // namespace
}  // namespace tandemix::llm
