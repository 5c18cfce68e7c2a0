#pragma once
// The provider interface for the OpenAI Chat Completions API (not
// streamed). The Anthropic-shaped conversation, tools and forced tool
// choice become one chat request; the first choice of the reply becomes the
// LLMResponse.
//
// Immutable after construction; calls may run concurrently (each takes its
// request number from one process-wide atomic counter).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"

namespace tandemix::llm {

struct OpenAIConfig {
  std::string model_id;
  // The API base including its version path (base + "/v1").
  std::string base_url;
  // Overrides; the defaults apply when not given. o-series requests never
  // carry a temperature (the API refuses one).
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
};

class OpenAIProvider : public provider::LLMProvider {
 public:
  static constexpr std::string_view kDefaultModelId = "gpt-4.1-mini";
  static constexpr std::string_view kVersionPath = "/v1";
  static constexpr double kDefaultTemperature = 0.7;
  static constexpr std::uint32_t kDefaultMaxTokens = 32000;
  static constexpr std::uint32_t kDefaultMaxCompletionTokens = 100000;

  // The default model at the compiled-in OpenAI endpoint.
  explicit OpenAIProvider(std::string api_key);
  OpenAIProvider(std::string api_key, OpenAIConfig config);

  Result<provider::LLMResponse> call_api(std::vector<nlohmann::json> messages,
                                         std::optional<std::vector<nlohmann::json>> tools,
                                         std::optional<std::string> system,
                                         std::optional<nlohmann::json> tool_choice,
                                         const CancelToken& cancel) const override;
  // {"function": {"description" (only when the tool has one), "name",
  // "parameters": prepared (prepare_tool_schema) and sanitised}, "type":
  // "function"}.
  std::vector<nlohmann::json> convert_tools(
      const std::vector<provider::ToolSpec>& tools) const override;
  std::vector<nlohmann::json> reconstruct_content(
      const std::string& content, const std::vector<provider::ToolCall>& tool_calls) const override;
  // "gpt-4.1" -> GPT41, "o3" -> O3, any other id -> GPT41Mini.
  llm_types::LLMModel model() const override;
  const std::string& model_id() const override { return m_config.model_id; }

  // A model id whose first two bytes are "o3" or "o4".
  static bool is_o_series(std::string_view model_id);

  // The chat messages of a request: the system prompt first when given,
  // then the converted conversation.
  std::vector<nlohmann::json> build_messages(const std::vector<nlohmann::json>& messages,
                                             const std::optional<std::string>& system) const;
  // The body call_api sends (logs only the tool conversion lines).
  nlohmann::json build_request_body(const std::vector<nlohmann::json>& messages,
                                    const std::optional<std::vector<nlohmann::json>>& tools,
                                    const std::optional<std::string>& system,
                                    const std::optional<nlohmann::json>& tool_choice) const;
  // One tool element in the request's function shape; an Anthropic-shaped
  // tool is converted like convert_tools does.
  static nlohmann::json convert_tool_for_request(const nlohmann::json& tool);
  // Cleans a prepared schema in place to what the OpenAI API accepts, at
  // every depth of properties, items and additionalProperties: combinators
  // and "$ref" go, type lists other than [T, "null"] become one type, every
  // array schema (a type list naming "array" too) gets "items" ({} when
  // missing), an object with declared properties is closed
  // ("additionalProperties": false, "required": [] when missing) while an
  // object without any stays open ("properties": {} is added when missing,
  // as the API needs the key).
  // Idempotent.
  static void sanitize_schema_for_openai(nlohmann::json& schema);
  static std::string format_tool_calls_for_log(const std::vector<provider::ToolCall>& tool_calls);

  struct ParsedReply {
    std::string content;  // the refusal's text when the model refused
    std::vector<provider::ToolCall> tool_calls;
    std::optional<std::string> finish_reason;
  };
  // Reads the first choice. Errors: "Tool call missing id", "Function
  // missing name". Arguments that are not JSON (or nest deeper than the
  // limit of outside JSON) give {}.
  static Result<ParsedReply> parse_reply(const nlohmann::json& reply);

 private:
  static void sanitize(nlohmann::json& schema, size_t nesting);
  nlohmann::json assemble_body(std::vector<nlohmann::json> chat_messages,
                               const std::optional<std::vector<nlohmann::json>>& tools,
                               const std::optional<nlohmann::json>& tool_choice) const;

  std::string m_api_key;
  OpenAIConfig m_config;
};

}  // namespace tandemix::llm
