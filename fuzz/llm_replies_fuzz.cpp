// What the three model APIs answer and what reaches them from outside: a
// reply body with its status and Content-Type, decoded and parsed the way a
// provider call does, then read as an Anthropic, an OpenAI and a Gemini
// reply; the same value taken as a conversation (the page's history) and as
// a tool with its input schema (from a tool server), turned into each
// provider's request. No request is sent: the providers are built with a
// key and a loopback address and only their pure steps run.
#include "fuzz_kit.hpp"
#include "llm/claude_client.hpp"
#include "llm/claude_provider.hpp"
#include "llm/common.hpp"
#include "llm/gemini_provider.hpp"
#include "llm/openai_provider.hpp"
#include "llm/tool_schema.hpp"

using namespace tandemix;
using nlohmann::json;

namespace {

constexpr const char* kBase = "http://127.0.0.1:1";

void read_replies(const json& reply) {
  if (auto claude = llm::ClaudeApiClient::parse_claude_response(reply)) {
    (void)llm::ClaudeApiClient::reconstruct_assistant_content(claude->content, claude->tool_calls);
    (void)llm::compact_json(claude->raw_response);
  }
  (void)llm::ClaudeApiClient::split_content_and_thoughts(reply);
  if (auto openai = llm::OpenAIProvider::parse_reply(reply))
    (void)llm::OpenAIProvider::format_tool_calls_for_log(openai->tool_calls);
  if (auto gemini = llm::GeminiProvider::parse_reply(reply))
    (void)llm::GeminiProvider::format_tool_calls_for_log(gemini->tool_calls);
}

void convert_schema(const json& value) {
  const json prepared = llm::prepare_tool_schema(value);
  json openai = prepared;
  llm::OpenAIProvider::sanitize_schema_for_openai(openai);
  // The cleaning is idempotent.
  json again = openai;
  llm::OpenAIProvider::sanitize_schema_for_openai(again);
  if (again != openai) __builtin_trap();
  json gemini = prepared;
  llm::GeminiProvider::clean_schema_for_gemini(gemini);
  (void)llm::ClaudeProvider::sanitize_json_schema_recursive(prepared, true);
}

void build_requests(const json& value) {
  static const llm::ClaudeApiClient claude(
      "fuzz-key", {.model_id = "claude-sonnet-4-20250514", .api_url = kBase});
  static const llm::OpenAIProvider openai("fuzz-key",
                                          {.model_id = "gpt-4.1-mini", .base_url = kBase});
  static const llm::GeminiProvider gemini("fuzz-key",
                                          {.model_id = "gemini-2.5-flash", .base_url = kBase});
  std::vector<json> messages;
  if (value.is_array())
    messages.assign(value.begin(), value.end());
  else
    messages.push_back(value);
  std::vector<json> tools = {value};
  (void)llm::compact_json(claude.build_request_body(messages, tools, "system", std::nullopt));
  (void)llm::compact_json(openai.build_request_body(messages, tools, "system", std::nullopt));
  (void)llm::compact_json(gemini.build_request_body(messages, tools, "system", std::nullopt));
  (void)llm::GeminiProvider::tool_name_map(messages);
  (void)llm::GeminiProvider::format_conversation_for_log(messages);
  (void)llm::GeminiProvider::build_function_declaration(value);
  (void)llm::OpenAIProvider::convert_tool_for_request(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logging();
  // "200 application/json\n" then the body.
  const std::string_view input = fuzz::bytes(data, size);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string_view head = input.substr(0, newline);
  http::Response response;
  response.status = 0;
  while (!head.empty() && head.front() >= '0' && head.front() <= '9' && response.status < 1000) {
    response.status = response.status * 10 + (head.front() - '0');
    head.remove_prefix(1);
  }
  if (!head.empty() && head.front() == ' ') head.remove_prefix(1);
  response.headers.emplace_back("Content-Type", std::string(head));
  response.body = std::string(input.substr(newline + 1));

  const std::string text = llm::body_text(response);
  (void)llm::reply_names_missing_model(response.status, text);
  (void)llm::byte_preview(response.body, 50);
  (void)llm::char_preview(text, 50);
  (void)llm::trim_unicode(text);
  (void)llm::redact_secret(text, "fuzz-key");

  auto parsed = llm::parse_outside_json(response.body);
  if (!parsed) return 0;
  read_replies(*parsed);
  convert_schema(*parsed);
  build_requests(*parsed);
  return 0;
}
