#pragma once
// The provider interface for Google Gemini ("generateContent", not
// streamed). The Anthropic-shaped conversation becomes Gemini "contents";
// tool items become function declarations with cleaned schemas on every
// request; the first candidate of the reply becomes the LLMResponse.
//
// The key travels in the "x-goog-api-key" header, never in the URL, so no
// address that reaches a log or an error text carries it.
//
// Immutable after construction; calls may run concurrently (each takes its
// request number from one process-wide atomic counter).
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"

namespace tandemix::llm {

struct GeminiConfig {
  std::string model_id;
  // The API base including its version path (base + "/v1beta").
  std::string base_url;
  // generationConfig overrides; the defaults apply when not given.
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
};

class GeminiProvider : public provider::LLMProvider {
 public:
  static constexpr std::string_view kDefaultModelId = "gemini-2.5-flash";
  static constexpr std::string_view kVersionPath = "/v1beta";
  static constexpr std::uint32_t kDefaultMaxOutputTokens = 8192;
  static constexpr double kDefaultTemperature = 0.7;

  // The default model at the compiled-in Gemini endpoint.
  explicit GeminiProvider(std::string api_key);
  GeminiProvider(std::string api_key, GeminiConfig config);

  Result<provider::LLMResponse> call_api(std::vector<nlohmann::json> messages,
                                         std::optional<std::vector<nlohmann::json>> tools,
                                         std::optional<std::string> system,
                                         std::optional<nlohmann::json> tool_choice,
                                         const CancelToken& cancel) const override;
  // {"description": text or null, "name", "parameters": schema unchanged}.
  std::vector<nlohmann::json> convert_tools(
      const std::vector<provider::ToolSpec>& tools) const override;
  std::vector<nlohmann::json> reconstruct_content(
      const std::string& content, const std::vector<provider::ToolCall>& tool_calls) const override;
  // The catalogue model of the id sent; Gemini 2.5 Flash outside it.
  llm_types::LLMModel model() const override;
  const std::string& model_id() const override { return m_config.model_id; }

  // base_url + "/models/" + model_id + ":generateContent" (no key).
  std::string request_url() const;
  // The body call_api sends (no logging besides the schema-cleaning warnings).
  nlohmann::json build_request_body(const std::vector<nlohmann::json>& messages,
                                    const std::optional<std::vector<nlohmann::json>>& tools,
                                    const std::optional<std::string>& system,
                                    const std::optional<nlohmann::json>& tool_choice) const;

  // tool_use id -> tool name over the whole conversation (later wins).
  static std::map<std::string, std::string> tool_name_map(
      const std::vector<nlohmann::json>& messages);
  // One Gemini content per conversation message.
  static nlohmann::json convert_messages(const std::vector<nlohmann::json>& messages);
  // A function declaration from a tool item (or an Anthropic-shaped tool):
  // {"name", "description" (only when a text), "parameters": the prepared
  // and cleaned schema}.
  static nlohmann::json build_function_declaration(const nlohmann::json& tool);
  // Cleans a prepared schema (prepare_tool_schema) in place down to the
  // Schema subset the API accepts, at every depth: only type, format (per
  // type, as documented), description, nullable, enum (texts under a
  // string type, at most 120), items, properties, required, minItems,
  // maxItems, minimum, maximum, minLength, maxLength, pattern, anyOf,
  // title and propertyOrdering stay; "const" becomes a one-value enum; a
  // type list becomes its first non-null type plus "nullable"; arrays
  // without items get string items; null alternatives of "anyOf" become
  // "nullable" and a single remaining alternative is merged in.
  static void clean_schema_for_gemini(nlohmann::json& schema);
  static std::string format_tool_calls_for_log(const std::vector<provider::ToolCall>& tool_calls);
  // The conversation record of the request log (many lines).
  static std::string format_conversation_for_log(const std::vector<nlohmann::json>& messages);

  struct ParsedReply {
    std::string content;
    std::vector<provider::ToolCall> tool_calls;
    std::optional<std::string> finish_reason;  // the candidate's "finishReason"
  };
  // Reads the first candidate. Errors: "Gemini blocked the prompt
  // ({blockReason})" when the reply has no candidate and a prompt block
  // reason, else "No candidates in Gemini response" / "Empty candidates
  // array in Gemini response"; "Gemini returned no content (finish reason
  // {finishReason})" for a candidate without parts (a safety stop, a token
  // limit spent on thinking); "Function call missing name".
  static Result<ParsedReply> parse_reply(const nlohmann::json& reply);

 private:
  static void clean_schema(nlohmann::json& schema, size_t nesting);

  std::string m_api_key;
  GeminiConfig m_config;
};

}  // namespace tandemix::llm
