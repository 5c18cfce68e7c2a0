/*
 * Adapts ClaudeApiClient to the provider interface. call_api checks the cancel token before and
 * after the client call and maps every cancel to one kCancelledByUser error. It copies the
 * client's reply fields into an LLMResponse. convert_tools turns each ToolSpec into an Anthropic
 * tool definition whose input_schema is sanitised. sanitize walks the schema recursively with a
 * depth cap: it normalises "type", drops oneOf/anyOf/allOf at every level, and recurses only
 * through properties, items and additionalProperties.
 */
#include "llm/claude_provider.hpp"

#include <array>

#include "llm/common.hpp"
#include "llm/tool_schema.hpp"
#include "logging/logger.hpp"

namespace tandemix::llm {

namespace {

constexpr const char* kTarget = "quillmar_tandemix::llm::claude_provider";

// Type names kept as they are. Any other string type becomes "string".
constexpr std::array<std::string_view, 7> kKnownTypes = {"null",   "array",   "string", "number",
                                                         "object", "integer", "boolean"};

bool is_combinator(std::string_view key) {
  return key == "oneOf" || key == "anyOf" || key == "allOf";
}

// "file" becomes "string" without a warning. An array of two or more types becomes its first entry
// that is not the string "null". Example: ["null","integer"] gives "integer", and ["null","null"]
// gives "string". Arrays of fewer than two entries and non-strings pass unchanged.
nlohmann::json sanitize_type(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& type = value.get_ref<const std::string&>();
    for (auto known : kKnownTypes) {
      if (type == known) return value;
    }
    if (type == "file") return "string";
    TLOG_WARN(kTarget, "⚠️ Unknown JSON Schema type '{}', defaulting to 'string'", type);
    return "string";
  }
  if (value.is_array() && value.size() >= 2) {
    TLOG_WARN(kTarget, "⚠️ Converting multi-type array {} to single type", compact_json(value));
    for (const auto& element : value) {
      if (!(element.is_string() && element == "null")) return element;
    }
    return "string";
  }
  return value;
}

}  // namespace

ClaudeProvider::ClaudeProvider(ClaudeApiClient client) : m_client(std::move(client)) {}

Result<provider::LLMResponse> ClaudeProvider::call_api(
    std::vector<nlohmann::json> messages, std::optional<std::vector<nlohmann::json>> tools,
    std::optional<std::string> system, std::optional<nlohmann::json> tool_choice,
    const CancelToken& cancel) const {
  auto cancelled = [] {
    return fail(std::string(provider::kCancelledByUser), ErrorKind::kCancelled);
  };
  // A token already cancelled never reaches the network.
  if (cancel.is_cancelled()) return cancelled();
  auto response = m_client.call_claude_api(messages, tools, system, tool_choice, cancel);
  // The whole request, parsing included, is cancellable: a cancel that came
  // in before the answer is handed back wins over it.
  if (cancel.is_cancelled()) return cancelled();
  if (!response) {
    // The client's cancelled error is replaced by the same message used above, so callers see one
    // wording for every cancel.
    if (response.error().is(ErrorKind::kCancelled)) return cancelled();
    return fail(response.error());
  }
  provider::LLMResponse out;
  out.content = std::move(response->content);
  out.tool_calls = std::move(response->tool_calls);
  out.thoughts = std::move(response->thoughts);
  out.raw_response = std::move(response->raw_response);
  return out;
}

std::vector<nlohmann::json> ClaudeProvider::convert_tools(
    const std::vector<provider::ToolSpec>& tools) const {
  std::vector<nlohmann::json> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    nlohmann::json definition = nlohmann::json::object();
    definition["name"] = tool.name;
    if (tool.description) definition["description"] = *tool.description;
    // prepare_tool_schema runs first and the result is sanitised as the top level. A missing
    // description leaves the key out.
    definition["input_schema"] =
        sanitize_json_schema_recursive(prepare_tool_schema(tool.input_schema), true);
    out.push_back(std::move(definition));
  }
  return out;
}

std::vector<nlohmann::json> ClaudeProvider::reconstruct_content(
    const std::string& content, const std::vector<provider::ToolCall>& tool_calls) const {
  return ClaudeApiClient::reconstruct_assistant_content(content, tool_calls);
}

llm_types::LLMModel ClaudeProvider::model() const {
  // A model id absent from the catalogue reports the Claude Sonnet 4.5 entry rather than failing.
  return find_catalogue_model(llm_types::Vendor::Anthropic, model_id())
      .value_or(llm_types::LLMModel(llm_types::AnthropicModel::ClaudeSonnet45));
}

nlohmann::json ClaudeProvider::sanitize_json_schema_recursive(const nlohmann::json& schema,
                                                              bool top_level) {
  return sanitize(schema, top_level, 0);
}

nlohmann::json ClaudeProvider::sanitize(const nlohmann::json& schema, bool top_level,
                                        size_t nesting) {
  // Each step into an array element, a property, items or additionalProperties adds one level.
  // Past kMaxSchemaNesting the subtree becomes an empty object, which bounds recursion on deep
  // input.
  if (nesting > kMaxSchemaNesting) return nlohmann::json::object();
  if (schema.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : schema) out.push_back(sanitize(element, false, nesting + 1));
    return out;
  }
  // Scalars such as the string in "description" are returned unchanged.
  if (!schema.is_object()) return schema;

  // nlohmann::json keeps keys sorted, so this walks them in ascending order.
  nlohmann::json out = nlohmann::json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& value = it.value();
    // Combinators are dropped at every depth; only the warning differs. Their contents are never
    // sanitised because they are discarded.
    if (top_level && is_combinator(key)) {
      TLOG_WARN(kTarget, "⚠️ Removing '{}' from top-level schema (not supported by Claude API)",
                key);
    } else if (key == "type") {
      out[key] = sanitize_type(value);
    } else if (key == "properties") {
      if (value.is_object()) {
        nlohmann::json properties = nlohmann::json::object();
        for (auto property = value.begin(); property != value.end(); ++property) {
          properties[property.key()] = sanitize(property.value(), false, nesting + 1);
        }
        out[key] = std::move(properties);
      } else {
        // A non-object "properties" is copied without changes.
        out[key] = value;
      }
    } else if (key == "items" || key == "additionalProperties") {
      // A tuple-form "items" array is handled by the array branch, which sanitises each element.
      out[key] = sanitize(value, false, nesting + 1);
    } else if (is_combinator(key)) {
      TLOG_WARN(kTarget, "⚠️ Removing '{}' from nested schema (may cause issues)", key);
    } else {
      // Every other key, such as "required" or "enum", is copied verbatim without recursion.
      out[key] = value;
    }
  }
  return out;
}

}  // namespace tandemix::llm
