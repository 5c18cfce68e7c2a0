#pragma once
// The Anthropic Messages client: one non-streaming request with the whole
// conversation, the reply mapped into text, picked-out reasoning, tool calls
// and the raw body. ClaudeProvider owns one and adds cancellation semantics.
//
// Immutable after construction; several requests may run at once.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "support/cancel.hpp"
#include "support/result.hpp"

namespace tandemix::llm {

struct ClaudeResponse {
  std::string content;
  std::vector<provider::ToolCall> tool_calls;
  std::optional<std::string> thoughts;
  nlohmann::json raw_response;
};

struct ContentAndThoughts {
  std::string content;
  std::optional<std::string> thoughts;
};

struct ClaudeClientConfig {
  std::string model_id;
  // The Messages endpoint itself (base + "/v1/messages").
  std::string api_url;
  // Sent only when given.
  std::optional<double> temperature;
  // "max_tokens" of every request; the default when not given.
  std::optional<std::uint32_t> max_tokens;
};

class ClaudeApiClient {
 public:
  static constexpr std::string_view kDefaultModelId = "claude-sonnet-4-20250514";
  static constexpr std::uint32_t kDefaultMaxTokens = 4096;
  static constexpr std::string_view kMessagesPath = "/v1/messages";
  static constexpr std::string_view kApiVersion = "2023-06-01";

  // The default model at the compiled-in Anthropic endpoint.
  explicit ClaudeApiClient(std::string api_key);
  ClaudeApiClient(std::string api_key, ClaudeClientConfig config);

  // Sends one request. Errors: "Request failed: {e}" (not sent or transfer
  // failed; a key with control characters is refused here), "The model {id}
  // is not available for this key" (kind kNotFound; a 404 naming the
  // model), "API request failed: {body}" (other non-2xx), "Failed to parse
  // JSON: {e}" (also a body nested deeper than the limit of outside JSON),
  // and the parse errors below. An answer cut off at the token limit is
  // returned with a warning in the log. A cancel through `cancel` ends it with the HTTP client's
  // cancelled error (kind kCancelled); ClaudeProvider words that one.
  Result<ClaudeResponse> call_claude_api(const std::vector<nlohmann::json>& messages,
                                         const std::optional<std::vector<nlohmann::json>>& tools,
                                         const std::optional<std::string>& system,
                                         const std::optional<nlohmann::json>& tool_choice,
                                         const CancelToken& cancel) const;

  // The request body call_claude_api sends (no logging). Tools go as given,
  // except that "description": null is left out.
  nlohmann::json build_request_body(const std::vector<nlohmann::json>& messages,
                                    const std::optional<std::vector<nlohmann::json>>& tools,
                                    const std::optional<std::string>& system,
                                    const std::optional<nlohmann::json>& tool_choice) const;

  // Maps a reply body. Text blocks whose text (after leading white space)
  // begins with a reasoning opener are thoughts, joined in order; the others
  // form the content. A reply that would keep neither content nor tool calls
  // keeps its whole text as content instead. Errors: "Tool use block missing
  // id|name|input".
  static Result<ClaudeResponse> parse_claude_response(nlohmann::json reply);
  static ContentAndThoughts split_content_and_thoughts(const nlohmann::json& reply);

  static std::vector<nlohmann::json> reconstruct_assistant_content(
      const std::string& content, const std::vector<provider::ToolCall>& tool_calls);

  const std::string& model_id() const { return m_config.model_id; }
  const std::string& api_url() const { return m_config.api_url; }

 private:
  std::string m_api_key;
  ClaudeClientConfig m_config;
};

}  // namespace tandemix::llm
