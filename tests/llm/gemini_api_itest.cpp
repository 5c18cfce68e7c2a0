// The Gemini provider against a loopback fake of generateContent.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "llm/gemini_provider.hpp"
#include "llm/llm_fakes.hpp"
#include "llm/provider_factory.hpp"

namespace tandemix::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace testkit::llm_fakes;

// Tests check that this key shows up in neither log messages nor error texts, so a leak fails as
// an exact substring match.
const std::string kGeminiKey = "AIzaSyD-test-key-0123456789abcdef";

// Points the provider at `server`, with every other outside address on a dead loopback port (see
// endpoints_for). The model and overrides default so that most tests pass only the server.
std::unique_ptr<provider::LLMProvider> gemini_at(
    const testkit::FakeHttpServer& server,
    llm_types::GeminiModel model = llm_types::GeminiModel::Gemini25Flash,
    ProviderOverrides overrides = {}) {
  return create_provider(model, kGeminiKey, endpoints_for(server), overrides);
}

// The request number of the last "🚀 Gemini API Request #n:" record.
int request_number(const testkit::LogCapture& logs, const std::string& provider_name) {
  // The name goes into the pattern without escaping, which is fine for plain words like "Gemini".
  // `regex_match` must match the whole message, so only a record that is exactly the request head
  // counts, not a longer line that merely contains it.
  std::regex pattern("🚀 " + provider_name + " API Request #([0-9]+):");
  // Stays -1 when no request head was logged. Later lookups such as "…Request #-1…" then find
  // nothing, and the test fails rather than matching some other record.
  int number = -1;
  for (const auto& message : logs.messages()) {
    std::smatch match;
    // Each match overwrites the last, so the final head wins. If messages hold "#3:" and then
    // "#4:", the result is 4.
    if (std::regex_match(message, match, pattern)) number = std::stoi(match[1]);
  }
  return number;
}

TEST(GeminiApi, SendsTheConversationAndParsesTheReply) {
  testkit::FakeHttpServer server;
  // The text part has spaces at both ends so the test can check trimming. Its functionCall carries
  // "/tmp", where the history's tool_use carries "/", so a reply argument cannot be confused with
  // one sent in the request.
  server.enqueue(
      gemini_reply({{{"text", " Listing the folder. "}},
                    {{"functionCall", {{"name", "list_dir"}, {"args", {{"path", "/tmp"}}}}}}}));
  auto gemini = gemini_at(server, llm_types::GeminiModel::Gemini25Pro);
  // The schema holds `additionalProperties` and a `format`. The request body below shows both
  // removed from the declaration.
  auto tools = gemini->convert_tools(
      {{"list_dir",
        "List a folder",
        {{"type", "object"},
         {"additionalProperties", false},
         {"properties", {{"path", {{"type", "string"}, {"format", "uri"}}}}}}}});
  // The history uses the tool_use / tool_result block shape. The request check below shows how
  // each block maps to a Gemini part and role.
  std::vector<json> messages = {
      {{"role", "user"}, {"content", "What is in /tmp?"}},
      {{"role", "assistant"},
       {"content",
        {{{"type", "tool_use"},
          {"id", "call_x"},
          {"name", "list_dir"},
          {"input", {{"path", "/"}}}}}}},
      {{"role", "user"},
       {"content",
        {{{"type", "tool_result"},
          {"tool_use_id", "call_x"},
          {"content", {{{"type", "text"}, {"text", "tmp"}}}},
          {"is_error", false}}}}},
  };
  testkit::LogCapture logs;
  auto response = gemini->call_api(messages, tools, "Be brief", std::nullopt, CancelToken());
  ASSERT_TRUE(response) << response.error().message();

  // The surrounding spaces of " Listing the folder. " are gone.
  EXPECT_EQ(response->content, "Listing the folder.");
  EXPECT_FALSE(response->thoughts);
  ASSERT_EQ(response->tool_calls.size(), 1u);
  EXPECT_EQ(response->tool_calls[0].name, "list_dir");
  EXPECT_EQ(response->tool_calls[0].input, (json{{"path", "/tmp"}}));
  // The reply's functionCall has no id, so the provider makes one up. Only its "call_" prefix is
  // fixed.
  EXPECT_TRUE(response->tool_calls[0].id.starts_with("call_"));
  // The canned reply always says gemini-2.5-flash, while the request path below names
  // gemini-2.5-pro. The address therefore follows the configured model, not the reply.
  EXPECT_EQ(response->raw_response["modelVersion"], "gemini-2.5-flash");

  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1beta/models/gemini-2.5-pro:generateContent");
  // The key travels in a header, never in the address.
  EXPECT_EQ(request.query, "");
  EXPECT_EQ(request.header("x-goog-api-key"), kGeminiKey);
  EXPECT_EQ(request.header("content-type"), "application/json");
  json body = json::parse(request.body);
  EXPECT_EQ(
      body["contents"],
      (json{{{"parts", {{{"text", "What is in /tmp?"}}}}, {"role", "user"}},
            {{"parts", {{{"functionCall", {{"args", {{"path", "/"}}}, {"name", "list_dir"}}}}}},
             {"role", "model"}},
            // The function's answer travels in a user turn.
            {{"parts",
              {{{"functionResponse",
                 {{"name", "list_dir"},
                  {"response", {{"result", {{{"type", "text"}, {"text", "tmp"}}}}}}}}}}},
             {"role", "user"}}}));
  EXPECT_EQ(body["systemInstruction"], (json{{"parts", {{{"text", "Be brief"}}}}}));
  // With no overrides, these are the values sent: 8192 tokens, temperature 0.7, topK 40, topP
  // 0.95.
  EXPECT_EQ(body["generationConfig"],
            (json{{"maxOutputTokens", 8192}, {"temperature", 0.7}, {"topK", 40}, {"topP", 0.95}}));
  // Declarations are cleaned per request.
  EXPECT_EQ(
      body["tools"],
      (json{{{"function_declarations",
              {{{"description", "List a folder"},
                {"name", "list_dir"},
                {"parameters",
                 {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}}}}}));
  // No tool_choice was given, so no toolConfig is sent.
  EXPECT_FALSE(body.contains("toolConfig"));

  int n = request_number(logs, "Gemini");
  ASSERT_GT(n, 0);
  // Each fragment must appear inside some log message. The multi-line one pins the whole
  // conversation summary, including "(pending)" for the call and "→ ..." for its result.
  for (const std::string line :
       {"🤖 Model: gemini-2.5-pro", "📊 Tools: 1 available", "📜 Conversation (3 messages):",
        "  └─ user: \"What is in /tmp?\"\n  └─ assistant: [Empty Message]\n      └─ 🔧 list_dir "
        "(pending)\n"
        "  └─ user: [Tool Results]\n      └─ ✅ list_dir → ...\n",
        "📝 Content: \"Listing the folder.\"",
        "🔧 Tool Calls (1):", "  └─ list_dir(path: \"/tmp\")\n"}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
  // The response record reuses the number the request head got.
  EXPECT_TRUE(logs.contains("✅ Gemini API Response #" + std::to_string(n)));
  EXPECT_TRUE(logs.contains("⏱️  Response time: "));
  for (const auto& message : logs.messages())
    EXPECT_EQ(message.find(kGeminiKey), std::string::npos);
}

// The overrides replace the defaults checked in the first test. The tool is passed in its
// input_schema shape without convert_tools, so the call must accept that shape too.
TEST(GeminiApi, ForcedToolAndOverrides) {
  testkit::FakeHttpServer server;
  server.enqueue(gemini_reply(
      {{{"functionCall", {{"name", "enrich_workspace"}, {"args", {{"tags", {"a"}}}}}}}}));
  auto gemini = gemini_at(server, llm_types::GeminiModel::Gemini25FlashLite,
                          {.temperature = 0.3, .max_tokens = 2000});
  json tool = {
      {"name", "enrich_workspace"},
      {"description", "Enrich"},
      {"input_schema", {{"type", "object"}, {"properties", {{"tags", {{"type", "array"}}}}}}}};
  testkit::LogCapture logs;
  auto response =
      gemini->call_api(hello(), std::vector<json>{tool}, "Use the tool",
                       json{{"type", "tool"}, {"name", "enrich_workspace"}}, CancelToken());
  ASSERT_TRUE(response) << response.error().message();
  // A reply made only of a function call gives empty content, not an error.
  EXPECT_EQ(response->content, "");
  ASSERT_EQ(response->tool_calls.size(), 1u);
  EXPECT_EQ(response->tool_calls[0].input, (json{{"tags", {"a"}}}));

  auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/v1beta/models/gemini-2.5-flash-lite:generateContent");
  json body = json::parse(request.body);
  // A forced tool becomes mode ANY, limited to that one function name.
  EXPECT_EQ(body["toolConfig"],
            (json{{"functionCallingConfig",
                   {{"mode", "ANY"}, {"allowedFunctionNames", {"enrich_workspace"}}}}}));
  // The `tags` array schema has no `items`, and the request gains `{"type": "string"}` for it.
  EXPECT_EQ(
      body["tools"][0]["function_declarations"][0]["parameters"]["properties"]["tags"]["items"],
      (json{{"type", "string"}}));
  EXPECT_EQ(body["generationConfig"]["temperature"], 0.3);
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 2000);
  EXPECT_TRUE(logs.contains("🎯 Forced tool choice: enrich_workspace"));
  EXPECT_FALSE(logs.contains("Gemini doesn't support forced tool execution"));
}

// The forced choice names a tool, but no tools are passed. The request still succeeds without a
// toolConfig, and the two warnings explain why.
TEST(GeminiApi, ToolChoiceWithoutToolsIsIgnoredWithWarnings) {
  testkit::FakeHttpServer server;
  server.enqueue(gemini_reply({{{"text", "hi"}}}));
  testkit::LogCapture logs;
  ASSERT_TRUE(gemini_at(server)->call_api(hello(), std::nullopt, std::nullopt,
                                          json{{"type", "tool"}, {"name", "x"}}, CancelToken()));
  EXPECT_FALSE(json::parse(server.requests().at(0).body).contains("toolConfig"));
  EXPECT_TRUE(logs.contains(
      "⚠️ Gemini doesn't support forced tool execution (tool_choice parameter ignored)"));
  EXPECT_TRUE(
      logs.contains("⚠️ Relying on system prompt instructions to encourage tool usage"));
}

TEST(GeminiApi, ErrorTexts) {
  // Built once so the expected text for that case can embed the body exactly as the fake sends it.
  const std::string invalid_key_body =
      gemini_error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.",
                   "API_KEY_INVALID")
          .body;
  struct Case {
    const char* name;
    testkit::CannedResponse reply;
    std::string error;
    // True only for the cases with an HTTP error status (400, 503, 404). For 200 replies that fail
    // to parse, no "failed after" record is written at error level.
    bool logs_failure;
  };
  // The 400 and 503 texts carry the body verbatim after "Gemini API error: ". The 404 text is
  // rewritten to name the model. The 200 cases name the content type, or say the body was empty,
  // or give the block reason or the finish reason.
  const std::vector<Case> cases = {
      {"400 invalid key",
       gemini_error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.",
                    "API_KEY_INVALID"),
       "Gemini API error: " + invalid_key_body, true},
      {"503 overloaded",
       gemini_error(503, "UNAVAILABLE", "The model is overloaded. Please try again later."),
       R"(Gemini API error: {"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}})",
       true},
      {"200 not JSON", testkit::CannedResponse::text(200, "oops"),
       "Unexpected response from the Gemini API: HTTP 200 with a text/plain body, not JSON", false},
      {"200 HTML", html_reply(200, "<html>proxy</html>"),
       "Unexpected response from the Gemini API: HTTP 200 with a text/html body, not JSON", false},
      {"200 empty body", testkit::CannedResponse::text(200, ""),
       "Unexpected response from the Gemini API: HTTP 200 with an empty body", false},
      {"blocked prompt",
       testkit::CannedResponse::json(
           200, {{"promptFeedback",
                  {{"blockReason", "SAFETY"},
                   {"safetyRatings",
                    {{{"category", "HARM_CATEGORY_DANGEROUS_CONTENT"}, {"probability", "HIGH"}}}}}},
                 {"usageMetadata", {{"promptTokenCount", 9}, {"totalTokenCount", 9}}},
                 {"modelVersion", "gemini-2.5-flash"}}),
       "Gemini blocked the prompt (SAFETY)", false},
      {"no candidates", testkit::CannedResponse::json(200, {{"usageMetadata", json::object()}}),
       "No candidates in Gemini response", false},
      {"empty candidates", testkit::CannedResponse::json(200, {{"candidates", json::array()}}),
       "Empty candidates array in Gemini response", false},
      {"safety stop",
       testkit::CannedResponse::json(
           200, {{"candidates",
                  {{{"finishReason", "SAFETY"},
                    {"index", 0},
                    {"safetyRatings",
                     {{{"category", "HARM_CATEGORY_HARASSMENT"}, {"probability", "MEDIUM"}}}}}}}}),
       "Gemini returned no content (finish reason SAFETY)", false},
      {"token limit spent on thinking",
       testkit::CannedResponse::json(
           200,
           {{"candidates", {{{"finishReason", "MAX_TOKENS"}, {"content", {{"role", "model"}}}}}}}),
       "Gemini returned no content (finish reason MAX_TOKENS)", false},
      {"model not found",
       gemini_error(404, "NOT_FOUND",
                    "models/gemini-2.5-flash is not found for API version v1beta, or is not "
                    "supported for generateContent. Call ListModels to see the list of available "
                    "models and their supported methods."),
       "The model gemini-2.5-flash is not available for this key", true},
      {"function call without name", gemini_reply({{{"functionCall", {{"args", json::object()}}}}}),
       "Function call missing name", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and log capture for each case keep one case's request number and records out of
    // the next.
    testkit::FakeHttpServer server;
    server.enqueue(c.reply);
    testkit::LogCapture logs;
    auto response = gemini_at(server)->call_api(hello(), std::nullopt, std::nullopt, std::nullopt,
                                                CancelToken());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), c.error);
    int n = request_number(logs, "Gemini");
    bool logged = false;
    for (const auto& record : logs.records()) {
      if (record.level == logging::Level::kError &&
          record.message.starts_with("❌ Gemini API Request #" + std::to_string(n) +
                                     " failed after ")) {
        logged = true;
      }
    }
    EXPECT_EQ(logged, c.logs_failure);
  }
}

TEST(GeminiApi, SendFailuresAndBadKeys) {
  // loopback_endpoints points every address at an unused port, so the connection itself fails. The
  // error kind is network, and the message still leaves the key out.
  auto unreachable = create_provider(llm_types::GeminiModel::Gemini25Flash, kGeminiKey,
                                     testkit::TestApp::loopback_endpoints());
  auto response =
      unreachable->call_api(hello(), std::nullopt, std::nullopt, std::nullopt, CancelToken());
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(ErrorKind::kNetwork)) << response.error().message();
  EXPECT_EQ(response.error().message().find(kGeminiKey), std::string::npos);

  testkit::FakeHttpServer server;
  // CR LF, 0x01 and 0x7f are each refused as header control characters.
  for (std::string bad : {kGeminiKey + "\r\n", kGeminiKey + "\x01", kGeminiKey + "\x7f"}) {
    auto gemini =
        create_provider(llm_types::GeminiModel::Gemini25Flash, bad, endpoints_for(server));
    auto refused =
        gemini->call_api(hello(), std::nullopt, std::nullopt, std::nullopt, CancelToken());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Invalid value for header \"x-goog-api-key\": control characters are not allowed");
  }
  // No request reached the server, so all three keys were refused before sending.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(GeminiApi, CancelBeforeAndAfterTheResponseHead) {
  for (bool after_head : {false, true}) {
    SCOPED_TRACE(after_head ? "after the head" : "before the head");
    testkit::FakeHttpServer server;
    // Before the head, the head itself is held back 10 s. After the head, the head and the start
    // of a body arrive at once, and the body then trickles.
    server.enqueue(after_head ? slow_body(R"({"candidates":)")
                              : slow_head(gemini_reply({{{"text", "late"}}})));
    auto gemini = gemini_at(server);
    testkit::LogCapture logs;
    auto response = call_and_cancel(*gemini, [&] {
      // An ASSERT failure here only leaves the lambda, and call_and_cancel still cancels. The 300
      // ms wait lets the head and first chunk arrive, so the cancel lands while the body is being
      // read.
      ASSERT_TRUE(server.wait_for_requests(1, 5s));
      if (after_head) std::this_thread::sleep_for(300ms);
    });
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "API call cancelled by user");
    EXPECT_TRUE(response.error().is(ErrorKind::kCancelled));
    int n = request_number(logs, "Gemini");
    // The cancellation is logged under the same request number as the request head.
    EXPECT_TRUE(
        logs.contains("🛑 Gemini API Request #" + std::to_string(n) + " cancelled after "));
  }
}

TEST(GeminiApi, RequestNumbersCountUpPerModule) {
  testkit::FakeHttpServer server;
  // Routes by method and path, so one server answers both providers, however many times each is
  // called.
  server.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent",
            [](const testkit::RecordedRequest&) {
              return gemini_reply({{{"text", "x"}}});
            });
  server.on("POST", "/v1/chat/completions",
            [](const testkit::RecordedRequest&) { return openai_completion("y"); });
  testkit::LogCapture logs;
  auto gemini = gemini_at(server);
  ASSERT_TRUE(gemini->call_api(hello(), std::nullopt, std::nullopt, std::nullopt, CancelToken()));
  int first = request_number(logs, "Gemini");
  // An OpenAI provider on the same server. It logs with its own provider name, so
  // request_number(logs, "Gemini") ignores its records.
  auto openai =
      create_provider(llm_types::OpenAIModel::GPT41, "sk-test-key-0123", endpoints_for(server));
  ASSERT_TRUE(openai->call_api(hello(), std::nullopt, std::nullopt, std::nullopt, CancelToken()));
  ASSERT_TRUE(gemini->call_api(hello(), std::nullopt, std::nullopt, std::nullopt, CancelToken()));
  // The OpenAI call in between does not advance the Gemini counter.
  EXPECT_EQ(request_number(logs, "Gemini"), first + 1);
}

}  // namespace
}  // namespace tandemix::llm
