/*
 * Turns an Anthropic-shaped conversation, tool list and tool choice into a Gemini generateContent
 * request, sends it, and reads the first candidate back into an LLMResponse. call_api drives the
 * path: it logs the conversation, then calls build_request_body. That step uses convert_messages,
 * and build_function_declaration, which cleans each schema through the recursive clean_schema.
 * call_api then checks and sets the key header, sends the request and hands the reply to
 * parse_reply. tool_name_map covers the whole conversation first, because a tool_result carries
 * only its call's id while a functionResponse needs the function's name.
 */
#include "llm/gemini_provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>

#include "config/endpoint_set.hpp"
#include "llm/common.hpp"
#include "llm/tool_schema.hpp"
#include "logging/logger.hpp"
#include "support/crypto.hpp"
#include "support/http.hpp"

namespace tandemix::llm {

namespace {

// Log target for every record this file writes.
constexpr const char* kTarget = "quillmar_tandemix::llm::gemini_provider";
// Upper bound on the enum values clean_schema keeps; a longer text enum keeps its first 120 and
// logs a warning.
constexpr size_t kMaxEnumValues = 120;
// Header that carries the key; call_api checks that the key is a valid header value before setting
// it.
constexpr std::string_view kKeyHeader = "x-goog-api-key";
// Gemini gets only these two roles: "assistant" maps to kModelRole, and every other role, system
// included, maps to kUserRole.
constexpr const char* kUserRole = "user";
constexpr const char* kModelRole = "model";

// The Schema fields the API accepts in function declarations; any other
// key is refused with "Unknown name ... Cannot find field".
constexpr std::string_view kSchemaFields[] = {
    "type",       "format",    "description", "nullable", "enum",    "items",
    "properties", "required",  "minItems",    "maxItems", "minimum", "maximum",
    "minLength",  "maxLength", "pattern",     "anyOf",    "title",   "propertyOrdering"};
// Types clean_schema leaves as they are. Any other text type except "null" becomes "string";
// "null" stays so that anyOf can recognise null alternatives.
constexpr std::string_view kSchemaTypes[] = {"string",  "number", "integer",
                                             "boolean", "array",  "object"};

// Linear scan over the fixed list; it decides which keys survive the erase loop in clean_schema.
bool is_schema_field(std::string_view key) {
  return std::find(std::begin(kSchemaFields), std::end(kSchemaFields), key) !=
         std::end(kSchemaFields);
}

// The formats the API documents per type.
bool format_allowed(const nlohmann::json& type, const std::string& format) {
  // Every other type, including boolean, array, object or no type at all, returns false, so
  // clean_schema drops any format there. E.g. {"type":"string","format":"uri"} loses its format,
  // while {"type":"integer","format":"int64"} keeps it.
  if (is_text(type, "string")) return format == "enum" || format == "date-time";
  if (is_text(type, "integer")) return format == "int32" || format == "int64";
  if (is_text(type, "number")) return format == "float" || format == "double";
  return false;
}

// A schema counts as a null alternative only when its type is "null" and it has no anyOf of its
// own; clean_schema turns such alternatives into "nullable".
bool is_null_type_schema(const nlohmann::json& schema) {
  return schema.is_object() && is_text(schema.value("type", nlohmann::json()), "null") &&
         !schema.contains("anyOf");
}

// Numbers this module's requests for the logs; lives for the process.
std::atomic<std::uint32_t> g_request_counter{0};

// The forced tool's name when the tool choice is {"type": "tool", "name": N}
// (any object with a text "name").
std::optional<std::string> forced_tool_name(const nlohmann::json& tool_choice) {
  // Callers test is_no_tool_choice first, so this only decides between forcing a name and leaving
  // the choice to the model.
  if (const std::string* name = find_string(tool_choice, "name")) return *name;
  return std::nullopt;
}

// Renders one tool argument for the log. Booleans and numbers appear in full, text as its first 20
// bytes in quotes, and objects, arrays and null as "...".
std::string log_value(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  if (value.is_string()) return "\"" + byte_prefix(value.get_ref<const std::string&>(), 20) + "\"";
  return "...";
}

// Builds one Gemini content from one conversation message; tool_names maps tool_use ids to names
// so that tool_result blocks can become functionResponse parts.
nlohmann::json convert_message(const nlohmann::json& message,
                               const std::map<std::string, std::string>& tool_names) {
  const std::string* role_text = find_string(message, provider::kRoleKey);
  // A message without a text role is treated as a user message.
  std::string role = role_text ? *role_text : "user";
  const nlohmann::json* content = find_member(message, provider::kContentKey);

  if (content && content->is_string()) {
    const auto& text = content->get_ref<const std::string&>();
    // Plain system text travels in a user turn but is marked with a "System: " prefix; block
    // content of a system message gets no prefix.
    nlohmann::json part = {{"text", role == "system" ? "System: " + text : text}};
    return {{"parts", nlohmann::json::array({part})},
            {"role", role == "assistant" ? kModelRole : kUserRole}};
  }
  // Content that is neither text nor a block list still becomes a user turn with one placeholder
  // text part, so no content goes out without parts.
  if (!content || !content->is_array()) {
    return {{"parts", nlohmann::json::array({{{"text", "[Empty message]"}}})}, {"role", kUserRole}};
  }

  nlohmann::json parts = nlohmann::json::array();
  for (const auto& block : *content) {
    const std::string* type = find_string(block, "type");
    // Blocks without a text type are skipped, and so are types other than text, tool_use and
    // tool_result.
    if (!type) continue;
    if (*type == "text") {
      const std::string* text = find_string(block, "text");
      parts.push_back({{"text", text ? *text : std::string()}});
    } else if (*type == "tool_use") {
      const std::string* name = find_string(block, "name");
      const nlohmann::json* input = find_member(block, "input");
      // The tool_use id is not sent; the later functionResponse is matched by name instead. A
      // missing input becomes null args.
      nlohmann::json call = {{"name", name ? *name : std::string()},
                             {"args", input ? *input : nlohmann::json(nullptr)}};
      parts.push_back({{"functionCall", std::move(call)}});
    } else if (*type == "tool_result") {
      // Falls back to "unknown" when the block has no id, or when the id matches no tool_use
      // anywhere in the conversation; only the second case is logged.
      std::string name = "unknown";
      if (const std::string* id = find_string(block, "tool_use_id")) {
        if (auto found = tool_names.find(*id); found != tool_names.end()) {
          name = found->second;
        } else {
          TLOG_WARN(kTarget, "Could not find tool name for tool_use_id: {}", *id);
        }
      }
      const nlohmann::json* result = find_member(block, "content");
      // The result content is copied as it is, text or blocks; a missing content becomes null.
      nlohmann::json copy = result ? *result : nlohmann::json(nullptr);
      const nlohmann::json* is_error = find_member(block, "is_error");
      nlohmann::json response;
      // Only a true boolean counts as an error; a text "true" or a missing flag sends the content
      // as a result.
      if (is_error && is_error->is_boolean() && is_error->get<bool>()) {
        // The documented shape for a failed function: "error" in place of
        // the result, so the model reads it as a failure, not as data.
        response = {{"error", std::move(copy)}};
      } else {
        response = {{"result", std::move(copy)}};
      }
      parts.push_back({{"functionResponse", {{"name", name}, {"response", std::move(response)}}}});
    }
  }
  // A message whose blocks were all skipped still gets one empty text part, keeping parts
  // non-empty.
  if (parts.empty()) parts.push_back({{"text", ""}});

  // The API knows only these two roles; function responses travel in a
  // user turn.
  return {{"parts", std::move(parts)}, {"role", role == "assistant" ? kModelRole : kUserRole}};
}

}  // namespace

// Default model at the compiled-in endpoint; trailing slashes are trimmed so that appending
// kVersionPath leaves a single slash before the version.
GeminiProvider::GeminiProvider(std::string api_key)
    : GeminiProvider(std::move(api_key),
                     GeminiConfig{
                         .model_id = std::string(kDefaultModelId),
                         .base_url = trim_trailing_slashes(EndpointSet::compiled().gemini_api_url) +
                                     std::string(kVersionPath),
                     }) {}

GeminiProvider::GeminiProvider(std::string api_key, GeminiConfig config)
    : m_api_key(std::move(api_key)), m_config(std::move(config)) {
  // An empty model id falls back to the default, so request_url never builds
  // "/models/:generateContent".
  if (m_config.model_id.empty()) m_config.model_id = std::string(kDefaultModelId);
}

std::string GeminiProvider::request_url() const {
  // E.g. a base ending in /v1beta with model gemini-2.5-flash gives base +
  // "/models/gemini-2.5-flash:generateContent"; the key is never part of it.
  return m_config.base_url + "/models/" + m_config.model_id + ":generateContent";
}

// Collects tool_use id to name over every message, so a tool_result can be resolved even when its
// call sits several messages back. A repeated id keeps the name from its last tool_use.
std::map<std::string, std::string> GeminiProvider::tool_name_map(
    const std::vector<nlohmann::json>& messages) {
  std::map<std::string, std::string> names;
  for (const auto& message : messages) {
    const nlohmann::json* content = find_member(message, provider::kContentKey);
    if (!content || !content->is_array()) continue;
    for (const auto& block : *content) {
      const nlohmann::json* type = find_member(block, "type");
      if (!type || !is_text(*type, "tool_use")) continue;
      const std::string* id = find_string(block, "id");
      const std::string* name = find_string(block, "name");
      // Blocks lacking either a text id or a text name are skipped rather than mapped to
      // placeholders.
      if (id && name) names[*id] = *name;
    }
  }
  return names;
}

nlohmann::json GeminiProvider::convert_messages(const std::vector<nlohmann::json>& messages) {
  // The map must cover the whole conversation before any message is converted, since results refer
  // back to earlier calls.
  auto names = tool_name_map(messages);
  nlohmann::json contents = nlohmann::json::array();
  for (const auto& message : messages) contents.push_back(convert_message(message, names));
  return contents;
}

// Prefers "parameters", the shape convert_tools produces, over an Anthropic "input_schema". With
// neither, parameters stays null, and cleaning leaves a null unchanged.
nlohmann::json GeminiProvider::build_function_declaration(const nlohmann::json& tool) {
  nlohmann::json parameters(nullptr);
  if (const nlohmann::json* given = find_member(tool, "parameters")) {
    parameters = prepare_tool_schema(*given);
  } else if (const nlohmann::json* schema = find_member(tool, "input_schema")) {
    parameters = prepare_tool_schema(*schema);
  }
  // Cleaning works on the value prepare_tool_schema returned, not on the tool item passed in.
  clean_schema_for_gemini(parameters);
  const nlohmann::json* name = find_member(tool, "name");
  // A missing name is sent as null rather than refused here.
  nlohmann::json declaration = {{"name", name ? *name : nlohmann::json(nullptr)},
                                {"parameters", std::move(parameters)}};
  // A tool without a description goes without the key, never as null.
  if (const std::string* description = find_string(tool, "description")) {
    declaration["description"] = *description;
  }
  return declaration;
}

void GeminiProvider::clean_schema_for_gemini(nlohmann::json& schema) { clean_schema(schema, 0); }

// Recursive worker; nesting counts levels from the top schema and grows by one for every array
// element, property, items value and anyOf alternative visited.
void GeminiProvider::clean_schema(nlohmann::json& schema, size_t nesting) {
  if (schema.is_array()) {
    // A list of schemas is cleaned element by element, one level deeper.
    for (auto& element : schema) clean_schema(element, nesting + 1);
    return;
  }
  if (!schema.is_object()) return;
  // Past kMaxSchemaNesting the whole subschema is replaced by an empty object, which bounds the
  // recursion depth.
  if (nesting > kMaxSchemaNesting) {
    schema = nlohmann::json::object();
    return;
  }

  // A constant is an enum of one value.
  if (auto constant = schema.find("const"); constant != schema.end() && !schema.contains("enum")) {
    schema["enum"] = nlohmann::json::array({*constant});
  }
  // This must follow the const step, because "const" is not a kept field and is erased here along
  // with keys such as "default", "additionalProperties" or "$ref". erase returns the next
  // iterator, so the loop advances by hand only when a key is kept.
  for (auto it = schema.begin(); it != schema.end();) {
    it = is_schema_field(it.key()) ? std::next(it) : schema.erase(it);
  }

  auto type = schema.find("type");
  if (type != schema.end() && type->is_array()) {
    // ["string", "null"] is the API's type plus "nullable".
    nlohmann::json chosen = "string";
    bool has_null = false;
    bool chose = false;
    // Keeps the first non-null entry and notes any null. E.g. ["null","integer"] gives type
    // "integer" with nullable true, and a list holding only "null" falls back to "string".
    for (const auto& t : *type) {
      if (is_text(t, "null")) {
        has_null = true;
      } else if (!chose) {
        chosen = t;
        chose = true;
      }
    }
    *type = std::move(chosen);
    if (has_null) schema["nullable"] = true;
  }
  // Re-read after the rewrite above, since the type may have changed from a list to text.
  type = schema.find("type");
  if (type != schema.end() && type->is_string() && !is_text(*type, "null") &&
      std::find(std::begin(kSchemaTypes), std::end(kSchemaTypes),
                type->get_ref<const std::string&>()) == std::end(kSchemaTypes)) {
    *type = "string";  // "file", "date" and the like: the API refuses unknown types
  }
  // A copy of the settled type, taken before the enum step may add "string"; both the format and
  // enum checks test this value.
  const nlohmann::json type_value = type != schema.end() ? *type : nlohmann::json();

  // A format that is not text, or not in the per-type list, is removed rather than corrected.
  if (auto format = schema.find("format"); format != schema.end()) {
    if (!format->is_string() ||
        !format_allowed(type_value, format->get_ref<const std::string&>())) {
      schema.erase(format);
    }
  }

  if (auto values = schema.find("enum"); values != schema.end()) {
    // The API takes enums of text under a string type only; a null among
    // the values is "nullable".
    bool texts_only = values->is_array() && (type_value.is_null() || is_text(type_value, "string"));
    nlohmann::json kept = nlohmann::json::array();
    bool has_null = false;
    // One value that is neither text nor null drops the whole enum. E.g. ["a", null] keeps ["a"]
    // with nullable, [1, 2] is removed, and an enum under an integer type is removed without
    // reading its values.
    if (texts_only) {
      for (const auto& value : *values) {
        if (value.is_null()) {
          has_null = true;
        } else if (value.is_string()) {
          kept.push_back(value);
        } else {
          texts_only = false;
          break;
        }
      }
    }
    // An enum left with no text values is erased; no nullable is added then, even if a null was
    // seen.
    if (!texts_only || kept.empty()) {
      schema.erase(values);
    } else {
      if (kept.size() > kMaxEnumValues) {
        TLOG_WARN(kTarget, "Truncating enum with {} values to {} for Gemini compatibility",
                  kept.size(), kMaxEnumValues);
        kept.erase(kept.begin() + kMaxEnumValues, kept.end());
      }
      schema["enum"] = std::move(kept);
      // An enum with no type gets type "string", so the kept text enum sits under a string type.
      if (type_value.is_null()) schema["type"] = "string";
      if (has_null) schema["nullable"] = true;
    }
  }

  if (auto properties = schema.find("properties"); properties != schema.end()) {
    if (properties->is_object()) {
      // A name-keyed map of schemas: the names are parameters, not
      // keywords, so "default" or "optional" survive as names.
      for (auto& property : *properties) clean_schema(property, nesting + 1);
    } else {
      // Properties that are not an object cannot be cleaned per name and are removed.
      schema.erase(properties);
    }
  }

  if (auto items = schema.find("items"); items != schema.end()) {
    if (items->is_array()) {
      // Tuple forms: the API takes one schema for every element.
      if (items->empty()) {
        schema.erase(items);
      } else {
        // E.g. items [{"type":"string"},{"type":"integer"}] becomes {"type":"string"}; the later
        // schemas are dropped.
        nlohmann::json first = std::move(items->front());
        *items = std::move(first);
      }
    }
  }
  // Runs after the tuple step, so an array whose items list was empty also gets string items.
  if (is_text(schema.value("type", nlohmann::json()), "array") && !schema.contains("items")) {
    schema["items"] = {{"type", "string"}};
  }
  // Items are cleaned after the tuple and default steps, so an added or collapsed items value is
  // cleaned too.
  if (auto items = schema.find("items"); items != schema.end()) clean_schema(*items, nesting + 1);

  if (auto any_of = schema.find("anyOf"); any_of != schema.end()) {
    if (!any_of->is_array()) {
      schema.erase(any_of);
    } else {
      nlohmann::json alternatives = nlohmann::json::array();
      bool has_null = false;
      for (auto& alternative : *any_of) {
        // Each alternative is cleaned before the null test, so its type is already settled when
        // is_null_type_schema reads it.
        clean_schema(alternative, nesting + 1);
        if (is_null_type_schema(alternative)) {
          has_null = true;
        } else {
          alternatives.push_back(std::move(alternative));
        }
      }
      // The original anyOf is removed here and written back only when two or more alternatives
      // remain. With none left, only the nullable flag, if set, records it.
      schema.erase("anyOf");
      if (has_null) schema["nullable"] = true;
      if (alternatives.size() == 1 && alternatives.front().is_object()) {
        // One real alternative: it is the schema (the keys written beside
        // "anyOf", such as the description, win).
        for (auto it = alternatives.front().begin(); it != alternatives.front().end(); ++it) {
          // E.g. {"description":"n","anyOf":[{"type":"integer"},{"type":"null"}]} becomes
          // {"description":"n","nullable":true,"type":"integer"}. The alternative was already
          // cleaned, so its keys need no second pass.
          if (!schema.contains(it.key())) schema[it.key()] = std::move(it.value());
        }
      } else if (!alternatives.empty()) {
        schema["anyOf"] = std::move(alternatives);
      }
    }
  }
}

// Lists each call as name(args) for the log. It shows at most three members of an object input,
// each through log_value, with "..." when more exist; non-object input shows "()". E.g.
// {"path":"a.txt","line":3,"all":true,"x":1} gives read(path: "a.txt", line: 3, all: true...).
std::string GeminiProvider::format_tool_calls_for_log(
    const std::vector<provider::ToolCall>& tool_calls) {
  if (tool_calls.empty()) return "  └─ None\n";
  std::string out;
  for (const auto& call : tool_calls) {
    std::string arguments = "()";
    if (call.input.is_object()) {
      std::string members;
      size_t shown = 0;
      for (auto it = call.input.begin(); it != call.input.end() && shown < 3; ++it, ++shown) {
        if (shown) members += ", ";
        members += log_safe(it.key()) + ": " + log_safe(log_value(it.value()));
      }
      arguments = "(" + members + (call.input.size() > 3 ? "...)" : ")");
    }
    out += "  └─ " + log_safe(call.name) + arguments + "\n";
  }
  return out;
}

// Writes one line per message. Block content reports its last text block, or failing that its tool
// results under a [Tool Results] line; pending tool_use calls are listed beneath in both cases.
std::string GeminiProvider::format_conversation_for_log(
    const std::vector<nlohmann::json>& messages) {
  auto names = tool_name_map(messages);
  std::string out;
  for (const auto& message : messages) {
    const std::string* role_text = find_string(message, provider::kRoleKey);
    // Outside pieces are escaped as they go in: the lines are logged as one
    // record whose line breaks must all be these.
    std::string role = role_text ? log_safe(*role_text) : "UNKNOWN";
    const nlohmann::json* content = find_member(message, provider::kContentKey);
    if (content && content->is_string()) {
      out += fmt::format("  └─ {}: \"{}\"\n", role,
                         log_safe(byte_preview(content->get_ref<const std::string&>())));
      continue;
    }
    if (!content || !content->is_array()) {
      out += fmt::format("  └─ {}: [Empty Message]\n", role);
      continue;
    }
    std::string text_preview;
    std::vector<std::string> pending;
    std::vector<std::string> results;
    for (const auto& block : *content) {
      const std::string* type = find_string(block, "type");
      if (!type) continue;
      if (*type == "text") {
        if (const std::string* text = find_string(block, "text"))
          text_preview = log_safe(byte_preview(*text));
      } else if (*type == "tool_use") {
        const std::string* name = find_string(block, "name");
        pending.push_back(fmt::format("🔧 {} (pending)", name ? log_safe(*name) : "unknown"));
      } else if (*type == "tool_result") {
        const nlohmann::json* is_error = find_member(block, "is_error");
        bool failed = is_error && is_error->is_boolean() && is_error->get<bool>();
        std::string name = "unknown";
        if (const std::string* id = find_string(block, "tool_use_id")) {
          auto found = names.find(*id);
          // Unlike the request path, an unmatched id is shown as the id itself rather than
          // "unknown".
          name = found != names.end() ? found->second : *id;
        }
        // Only text result content is previewed; block results show "...".
        const std::string* result_text = find_string(block, "content");
        results.push_back(fmt::format("{} {} → {}", failed ? "❌" : "✅", log_safe(name),
                                      result_text ? log_safe(char_preview(*result_text)) : "..."));
      }
    }
    // When a message has any text block, its tool results are not listed.
    if (!text_preview.empty()) {
      out += fmt::format("  └─ {}: \"{}\"\n", role, text_preview);
    } else if (!results.empty()) {
      out += fmt::format("  └─ {}: [Tool Results]\n", role);
      for (const auto& line : results) out += "      └─ " + line + "\n";
    } else {
      out += fmt::format("  └─ {}: [Empty Message]\n", role);
    }
    for (const auto& line : pending) out += "      └─ " + line + "\n";
  }
  return out;
}

// Builds the body from the provider's config; tools and toolConfig are sent only when the tool
// list is non-empty.
nlohmann::json GeminiProvider::build_request_body(
    const std::vector<nlohmann::json>& messages,
    const std::optional<std::vector<nlohmann::json>>& tools,
    const std::optional<std::string>& system,
    const std::optional<nlohmann::json>& tool_choice) const {
  nlohmann::json body = nlohmann::json::object();
  body["contents"] = convert_messages(messages);
  // topK and topP are fixed; only the token limit and temperature come from the config, each with
  // its class default.
  body["generationConfig"] = {
      {"maxOutputTokens", m_config.max_tokens.value_or(kDefaultMaxOutputTokens)},
      {"temperature", m_config.temperature.value_or(kDefaultTemperature)},
      {"topK", 40},
      {"topP", 0.95},
  };
  // System text goes into systemInstruction, apart from any system-role messages inside the
  // conversation.
  if (system) {
    body["systemInstruction"] = {{"parts", nlohmann::json::array({{{"text", *system}}})}};
  }
  bool has_tools = tools && !tools->empty();
  if (has_tools) {
    nlohmann::json declarations = nlohmann::json::array();
    for (const auto& tool : *tools) declarations.push_back(build_function_declaration(tool));
    body["tools"] = nlohmann::json::array({{{"function_declarations", std::move(declarations)}}});
  }
  // A tool choice that is neither the no-tool form nor a named tool adds no toolConfig, leaving
  // the model's default mode.
  if (has_tools && tool_choice) {
    if (is_no_tool_choice(*tool_choice)) {
      body["toolConfig"] = {{"functionCallingConfig", {{"mode", "NONE"}}}};
    } else if (auto name = forced_tool_name(*tool_choice)) {
      // Gemini's way to force one tool: any function call, limited to it.
      body["toolConfig"] = {
          {"functionCallingConfig",
           {{"mode", "ANY"}, {"allowedFunctionNames", nlohmann::json::array({*name})}}}};
    }
  }
  return body;
}

// Reads only the first candidate, joins its text parts in order and turns each functionCall part
// into a ToolCall; other candidates are ignored.
Result<GeminiProvider::ParsedReply> GeminiProvider::parse_reply(const nlohmann::json& reply) {
  if (!reply.is_object()) return fail(not_a_message("Gemini"));
  const nlohmann::json* candidates = find_member(reply, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) {
    // No candidate at all means the prompt itself was refused.
    const nlohmann::json* feedback = find_member(reply, "promptFeedback");
    if (const std::string* reason = feedback ? find_string(*feedback, "blockReason") : nullptr) {
      return fail(fmt::format("Gemini blocked the prompt ({})", *reason));
    }
    if (!candidates || !candidates->is_array()) return fail("No candidates in Gemini response");
    return fail("Empty candidates array in Gemini response");
  }
  const nlohmann::json& candidate = candidates->front();
  const nlohmann::json* content = find_member(candidate, "content");
  const nlohmann::json* parts = content ? find_member(*content, "parts") : nullptr;
  const std::string* finish_reason = find_string(candidate, "finishReason");
  if (!parts || !parts->is_array() || parts->empty()) {
    // A safety stop, or a token limit spent before any output.
    return fail(fmt::format("Gemini returned no content (finish reason {})",
                            finish_reason ? *finish_reason : "unknown"));
  }

  ParsedReply out;
  if (finish_reason) out.finish_reason = *finish_reason;
  std::string text;
  for (const auto& part : *parts) {
    // A part may carry both text and a call, and both are taken.
    if (const std::string* piece = find_string(part, "text")) text += *piece;
    if (const nlohmann::json* call = find_member(part, "functionCall")) {
      const std::string* name = find_string(*call, "name");
      // One call without a name fails the whole reply, including calls already read.
      if (!name) return fail("Function call missing name");
      const nlohmann::json* args = find_member(*call, "args");
      // Call ids are generated here as "call_" plus a random UUID, since each call is read without
      // an id; missing args become an empty object.
      out.tool_calls.push_back(
          provider::ToolCall{"call_" + uuid_v4(), *name, args ? *args : nlohmann::json::object()});
    }
  }
  // Surrounding whitespace is trimmed from the joined text.
  out.content = std::string(trim_unicode(text));
  return out;
}

// Logs the request, builds the body, sends it with the key header and parses the reply. Each TRY
// returns its error at once, so nothing is sent when the key fails the header check.
Result<provider::LLMResponse> GeminiProvider::call_api(
    std::vector<nlohmann::json> messages, std::optional<std::vector<nlohmann::json>> tools,
    std::optional<std::string> system, std::optional<nlohmann::json> tool_choice,
    const CancelToken& cancel) const {
  const std::string url = request_url();
  const ProviderCall call(kTarget, "Gemini", m_config.model_id, g_request_counter);
  call.log_start(tools ? tools->size() : 0);
  // Logging only, since the body's toolConfig is decided in build_request_body. The warnings fire
  // when a tool choice is given but has no forced name or comes without tools.
  if (tool_choice && !is_no_tool_choice(*tool_choice)) {
    auto forced = forced_tool_name(*tool_choice);
    if (forced && tools && !tools->empty()) {
      TLOG_INFO(kTarget, "🎯 Forced tool choice: {}", *forced);
    } else {
      TLOG_WARN(
          kTarget,
          "⚠️ Gemini doesn't support forced tool execution (tool_choice parameter ignored)");
      TLOG_WARN(kTarget, "⚠️ Relying on system prompt instructions to encourage tool usage");
    }
  }
  TLOG_INFO(kTarget, "📜 Conversation ({} messages):", messages.size());
  // The conversation text is built only when the info level is on for this target.
  if (logging::enabled(logging::Level::kInfo, kTarget)) {
    TLOG_INFO(kTarget, "{}", logging::Lines{format_conversation_for_log(messages)});
  }

  nlohmann::json body = build_request_body(messages, tools, system, tool_choice);
  TRY(check_header_value(kKeyHeader, m_api_key));
  http::Request request = json_post(url, body);
  request.set_header(kKeyHeader, m_api_key);
  auto reply = TRY(call.send(request, m_api_key, cancel));
  auto parsed = TRY(parse_reply(reply));
  // finish_reason is passed as a pointer, null when the candidate had none.
  warn_if_cut_off(kTarget, "Gemini", parsed.finish_reason ? &*parsed.finish_reason : nullptr);
  return call.finish(std::move(parsed.content), std::move(parsed.tool_calls), std::move(reply),
                     format_tool_calls_for_log, cancel);
}

// Copies each tool spec into the item shape build_function_declaration reads; the schemas are
// cleaned later, per request, not here.
std::vector<nlohmann::json> GeminiProvider::convert_tools(
    const std::vector<provider::ToolSpec>& tools) const {
  std::vector<nlohmann::json> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    out.push_back({{"description",
                    tool.description ? nlohmann::json(*tool.description) : nlohmann::json(nullptr)},
                   {"name", tool.name},
                   // A schema beyond the limit of outside JSON is not copied
                   // (a copy recurses once per level).
                   {"parameters", json_deeper_than(tool.input_schema, kMaxJsonDepth)
                                      ? nlohmann::json{{"type", "object"}}
                                      : tool.input_schema}});
  }
  return out;
}

std::vector<nlohmann::json> GeminiProvider::reconstruct_content(
    const std::string& content, const std::vector<provider::ToolCall>& tool_calls) const {
  return provider::assistant_content_blocks(content, tool_calls);
}

llm_types::LLMModel GeminiProvider::model() const {
  // An id outside the catalogue reports Gemini 2.5 Flash, while requests still go out with the
  // configured id.
  return find_catalogue_model(llm_types::Vendor::Gemini, m_config.model_id)
      .value_or(llm_types::LLMModel(llm_types::GeminiModel::Gemini25Flash));
}

}  // namespace tandemix::llm
