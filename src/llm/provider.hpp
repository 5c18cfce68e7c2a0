#pragma once
// The provider interface: the one seam between the code that runs a
// conversation with a model (the chat engine, the magic operations) and the
// three vendors (Claude, Gemini, OpenAI).
//
// Callers keep the whole conversation in the Anthropic Messages shape
// ({"role", "content"} with "text", "tool_use" and "tool_result" blocks) and
// pass all of it on every call; each provider converts it to its vendor's
// wire format, sends one non-streaming request, and maps the reply back into
// an LLMResponse.
//
// JSON here is nlohmann::json (sorted keys): every object the providers
// build serialises its keys in ascending byte order.
//
// Threading: call_api blocks the calling worker thread (never the GTK main
// thread) until the reply is parsed, the call fails, or `cancel` fires. A
// provider holds no mutable state, so one object may serve several calls
// at once from different threads.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/llm_types.hpp"
#include "support/cancel.hpp"
#include "support/result.hpp"

namespace tandemix::models {
struct ToolExecutionTracker;
}

namespace tandemix::provider {

// The error text of a call ended through its cancel token (kind kCancelled).
inline constexpr std::string_view kCancelledByUser = "API call cancelled by user";

// The keys of one message in that shape, as the providers read them; a
// conversation history from the page arrives in it.
inline constexpr std::string_view kRoleKey = "role";
inline constexpr std::string_view kContentKey = "content";

// A tool call the model asked for.
struct ToolCall {
  std::string id;
  std::string name;  // as the model gave it
  nlohmann::json input;

  bool operator==(const ToolCall&) const = default;
};

// One provider answer.
struct LLMResponse {
  std::string content;                  // empty when the model only called tools
  std::vector<ToolCall> tool_calls;     // in reply order
  std::optional<std::string> thoughts;  // only Claude fills it
  nlohmann::json raw_response;          // the whole parsed reply body
};

// A tool as the providers need it: its name, description and input schema.
// The chat engine builds these from the desk's tool list (see
// tool_specs_from) and hands them to convert_tools once per chat request.
struct ToolSpec {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json input_schema;
};

// Builds ToolSpecs from a range of the MCP layer's namespaced tools, reading
// `namespaced_name` and `tool.description` / `tool.input_schema` (a JSON
// value of any nlohmann flavour).
template <class Range>
std::vector<ToolSpec> tool_specs_from(const Range& tools) {
  std::vector<ToolSpec> specs;
  for (const auto& tool : tools) {
    ToolSpec spec;
    spec.name = tool.namespaced_name;
    if (tool.tool.description) spec.description = std::string(*tool.tool.description);
    spec.input_schema = nlohmann::json(tool.tool.input_schema);
    specs.push_back(std::move(spec));
  }
  return specs;
}

// One tool run's result as it goes back to the model.
struct ToolResultForApi {
  std::string tool_use_id;
  std::optional<std::string> error;
  std::optional<nlohmann::json> result;
  bool succeeded = false;

  // From a completed tracker of the chat engine: its tool use id, error and
  // result copied; succeeded when its status is success.
  static ToolResultForApi from(const models::ToolExecutionTracker& tracker);

  // {"type": "tool_result", "tool_use_id", "content": [{"type": "text",
  // "text": T}], "is_error": B}: T is the result as JSON indented by two, else
  // the error text, else "No result data" ("Failed to serialize result"
  // when the result cannot be written); B is whether an error is present.
  nlohmann::json to_block() const;
};

class LLMProvider {
 public:
  virtual ~LLMProvider() = default;

  // Sends the whole conversation once and returns the parsed reply.
  //  - tools: the provider's own shape (from convert_tools) or the Anthropic
  //    shape {"name", "description", "input_schema"}; an empty list counts
  //    as none;
  //  - system: sent whenever given, even empty;
  //  - tool_choice: Anthropic shape; {"type": "tool", "name": N} forces N;
  //  - cancel: aborts the request at any point; the call then fails with
  //    kCancelledByUser (kind kCancelled).
  virtual Result<LLMResponse> call_api(std::vector<nlohmann::json> messages,
                                       std::optional<std::vector<nlohmann::json>> tools,
                                       std::optional<std::string> system,
                                       std::optional<nlohmann::json> tool_choice,
                                       const CancelToken& cancel) const = 0;

  // The tool list in this provider's shape, one element per tool, in order.
  virtual std::vector<nlohmann::json> convert_tools(const std::vector<ToolSpec>& tools) const = 0;

  // The assistant message's content blocks for the next round: a "text"
  // block when content is not empty, then one "tool_use" block per call.
  virtual std::vector<nlohmann::json> reconstruct_content(
      const std::string& content, const std::vector<ToolCall>& tool_calls) const = 0;

  // The catalogue model of the model id the requests carry.
  virtual llm_types::LLMModel model() const = 0;
  virtual llm_types::Vendor provider() const { return model().provider(); }

  // The model id every request of this provider carries.
  virtual const std::string& model_id() const = 0;
};

// The content blocks of reconstruct_content, the same for every provider.
std::vector<nlohmann::json> assistant_content_blocks(const std::string& content,
                                                     const std::vector<ToolCall>& tool_calls);

}  // namespace tandemix::provider
