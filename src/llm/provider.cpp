/*
 * Builds the Anthropic-shaped blocks that go back into the conversation. A finished tool run
 * becomes one "tool_result" block, and an assistant reply's text and tool calls become its content
 * blocks, which every provider's reconstruct_content returns.
 */
#include "llm/provider.hpp"

#include "models/interaction_events.hpp"

namespace tandemix::provider {

ToolResultForApi ToolResultForApi::from(const models::ToolExecutionTracker& tracker) {
  return ToolResultForApi{tracker.tool_use_id, tracker.error, tracker.result,
                          tracker.status == models::ToolExecutionStatus::kSuccess};
}

nlohmann::json ToolResultForApi::to_block() const {
  std::string text;
  if (result) {
    try {
      text = result->dump(2);
    } catch (const nlohmann::json::exception&) {
      // Invalid UTF-8 inside the result: the model gets a plain notice
      // rather than a mangled payload.
      text = "Failed to serialize result";
    }
  } else if (error) {
    text = *error;
  } else {
    text = "No result data";
  }
  // is_error depends only on whether an error is set. The text prefers the result, so a run
  // holding both a result and an error sends the result's JSON while is_error is true.
  return nlohmann::json{
      {"type", "tool_result"},
      {"tool_use_id", tool_use_id},
      {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})},
      {"is_error", error.has_value()},
  };
}

std::vector<nlohmann::json> assistant_content_blocks(const std::string& content,
                                                     const std::vector<ToolCall>& tool_calls) {
  std::vector<nlohmann::json> blocks;
  // Empty text gets no block. A reply of only tool calls therefore gives only "tool_use" blocks,
  // and an empty reply with no calls gives an empty list.
  if (!content.empty()) blocks.push_back({{"type", "text"}, {"text", content}});
  for (const auto& call : tool_calls) {
    blocks.push_back(
        {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.input}});
  }
  return blocks;
}

}  // namespace tandemix::provider
