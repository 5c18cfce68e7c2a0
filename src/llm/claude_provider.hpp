#pragma once
// The provider interface for Anthropic Claude: one ClaudeApiClient, the
// cancellation semantics of the interface, and the conversion of a desk's
// tools into Anthropic tool definitions with schemas the API accepts.
//
// Immutable after construction; calls may run concurrently.
#include <nlohmann/json.hpp>

#include "llm/claude_client.hpp"
#include "llm/provider.hpp"

namespace tandemix::llm {

class ClaudeProvider : public provider::LLMProvider {
 public:
  explicit ClaudeProvider(ClaudeApiClient client);

  Result<provider::LLMResponse> call_api(std::vector<nlohmann::json> messages,
                                         std::optional<std::vector<nlohmann::json>> tools,
                                         std::optional<std::string> system,
                                         std::optional<nlohmann::json> tool_choice,
                                         const CancelToken& cancel) const override;
  // {"description" (only when the tool has one), "input_schema": prepared
  // (prepare_tool_schema) and sanitised, "name"}.
  std::vector<nlohmann::json> convert_tools(
      const std::vector<provider::ToolSpec>& tools) const override;
  std::vector<nlohmann::json> reconstruct_content(
      const std::string& content, const std::vector<provider::ToolCall>& tool_calls) const override;
  // The catalogue model of the id sent; Claude Sonnet 4.5 for an id outside
  // the catalogue.
  llm_types::LLMModel model() const override;
  const std::string& model_id() const override { return m_client.model_id(); }

  const ClaudeApiClient& client() const { return m_client; }

  // Rewrites an MCP input schema into the plainer form the Anthropic API
  // accepts: no oneOf/anyOf/allOf, single known types. Returns a new value;
  // logs a warning for each change that may alter meaning.
  static nlohmann::json sanitize_json_schema_recursive(const nlohmann::json& schema,
                                                       bool top_level);

 private:
  static nlohmann::json sanitize(const nlohmann::json& schema, bool top_level, size_t nesting);

  ClaudeApiClient m_client;
};

}  // namespace tandemix::llm
