/*
 * Turns an Anthropic-shaped conversation and tool list into an OpenAI Chat Completions request,
 * sends it with a bearer token and reads the first choice back into an LLMResponse. build_messages
 * flattens each message, possibly into several chat messages, and assemble_body adds the model,
 * token limits, tools and tool_choice. Models whose id starts with o3 or o4 get a "developer" role
 * for system text and max_completion_tokens in place of temperature and max_tokens. Tool schemas
 * pass through the recursive sanitize; the only state shared between calls is the process-wide
 * request counter.
 */
#include "llm/openai_provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "config/endpoint_set.hpp"
#include "llm/common.hpp"
#include "llm/tool_schema.hpp"
#include "logging/logger.hpp"
#include "support/http.hpp"

namespace tandemix::llm {

namespace {

// Log target for every record this file writes.
constexpr const char* kTarget = "quillmar_tandemix::llm::openai_provider";

// Numbers this module's requests for the logs; lives for the process.
std::atomic<std::uint32_t> g_request_counter{0};

// Turns one tool_result block into its own "tool" message, keyed by the id of the call it answers.
nlohmann::json tool_message(const nlohmann::json& block) {
  const std::string* id = find_string(block, "tool_use_id");
  const nlohmann::json* content = find_member(block, "content");
  std::string text;
  // Block content keeps only its text items, joined by line breaks; e.g. [text "a", image, text
  // "b"] gives "a\nb". Any other content goes through compact_json, and a missing content becomes
  // "null".
  if (content && content->is_array()) {
    bool first = true;
    for (const auto& item : *content) {
      const nlohmann::json* type = find_member(item, "type");
      const std::string* item_text = find_string(item, "text");
      if (!type || !is_text(*type, "text") || !item_text) continue;
      if (!first) text += "\n";
      text += *item_text;
      first = false;
    }
  } else {
    text = content ? compact_json(*content) : "null";
  }
  // A "tool" message has no error flag; the documented way to report a
  // failed call is to say so in its content.
  const nlohmann::json* is_error = find_member(block, "is_error");
  if (is_error && is_error->is_boolean() && is_error->get<bool>()) text = "Error: " + text;
  // A block without an id answers the call id "unknown".
  return {{"role", "tool"}, {"tool_call_id", id ? *id : "unknown"}, {"content", std::move(text)}};
}

// Appends the chat messages for one conversation message to out; a user message of tool results
// yields one message per result.
void convert_message(const nlohmann::json& message, bool o_series,
                     std::vector<nlohmann::json>& out) {
  const std::string* role_text = find_string(message, provider::kRoleKey);
  std::string role = role_text ? *role_text : "user";
  const nlohmann::json* content = find_member(message, provider::kContentKey);

  if (content && content->is_string()) {
    // Only plain-text system messages switch to "developer" on o-series models; block content
    // keeps its role as written.
    std::string sent_role = (role == "system" && o_series) ? "developer" : role;
    out.push_back({{"role", sent_role}, {"content", *content}});
    return;
  }
  // Content that is neither text nor blocks is replaced by a placeholder text under the original
  // role.
  if (!content || !content->is_array()) {
    out.push_back({{"role", role}, {"content", "[unknown content format]"}});
    return;
  }

  // Text pieces are joined with no separator. tool_use blocks become function tool calls with
  // their input encoded as JSON text. tool_result blocks are kept by pointer and handled after the
  // loop.
  std::string text;
  nlohmann::json tool_calls = nlohmann::json::array();
  std::vector<const nlohmann::json*> tool_results;
  for (const auto& block : *content) {
    const std::string* type = find_string(block, "type");
    if (!type) continue;
    if (*type == "text") {
      if (const std::string* piece = find_string(block, "text")) text += *piece;
    } else if (*type == "tool_use") {
      const std::string* id = find_string(block, "id");
      const std::string* name = find_string(block, "name");
      const nlohmann::json* input = find_member(block, "input");
      tool_calls.push_back({
          {"id", id ? *id : "call_unknown"},
          {"type", "function"},
          {"function",
           {{"name", name ? *name : "unknown"},
            {"arguments", input ? compact_json(*input) : std::string("null")}}},
      });
    } else if (*type == "tool_result") {
      tool_results.push_back(&block);
    }
  }

  // Exactly one branch is taken. An assistant with calls sends text and calls together, with null
  // content when there is no text. A user with results sends only the tool messages, so its text
  // blocks are not sent. Anything else sends its text, or "[empty]".
  if (role == "assistant" && !tool_calls.empty()) {
    out.push_back({{"role", "assistant"},
                   {"tool_calls", std::move(tool_calls)},
                   {"content", text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text)}});
  } else if (role == "user" && !tool_results.empty()) {
    for (const nlohmann::json* block : tool_results) out.push_back(tool_message(*block));
  } else {
    out.push_back({{"role", role}, {"content", text.empty() ? std::string("[empty]") : text}});
  }
}

// One log line per chat message: text content is previewed, a message with tool_calls and no text
// shows as [Tool Calls], and anything else as [Complex Message].
std::string format_messages_for_log(const std::vector<nlohmann::json>& messages) {
  std::string out;
  for (const auto& message : messages) {
    const std::string* role = find_string(message, provider::kRoleKey);
    const std::string* content = find_string(message, provider::kContentKey);
    std::string shown;
    if (content) {
      shown = "\"" + log_safe(byte_preview(*content)) + "\"";
    } else if (find_member(message, "tool_calls")) {
      shown = "[Tool Calls]";
    } else {
      shown = "[Complex Message]";
    }
    // Escaped as it goes in: the lines are logged as one record whose line
    // breaks must all be these.
    out += fmt::format("  └─ {}: {}\n", role ? log_safe(*role) : "UNKNOWN", shown);
  }
  return out;
}

}  // namespace

// Default model at the compiled-in endpoint; trailing slashes are trimmed before kVersionPath is
// appended.
OpenAIProvider::OpenAIProvider(std::string api_key)
    : OpenAIProvider(std::move(api_key),
                     OpenAIConfig{
                         .model_id = std::string(kDefaultModelId),
                         .base_url = trim_trailing_slashes(EndpointSet::compiled().openai_api_url) +
                                     std::string(kVersionPath),
                     }) {}

OpenAIProvider::OpenAIProvider(std::string api_key, OpenAIConfig config)
    : m_api_key(std::move(api_key)), m_config(std::move(config)) {
  // An empty model id falls back to the default, so the body never carries an empty model.
  if (m_config.model_id.empty()) m_config.model_id = std::string(kDefaultModelId);
}

// Prefix test: "o3", "o3-mini" and "o4-mini" match, while "gpt-4.1" and "o1" do not.
bool OpenAIProvider::is_o_series(std::string_view model_id) {
  return model_id.starts_with("o3") || model_id.starts_with("o4");
}

std::vector<nlohmann::json> OpenAIProvider::build_messages(
    const std::vector<nlohmann::json>& messages, const std::optional<std::string>& system) const {
  const bool o_series = is_o_series(m_config.model_id);
  std::vector<nlohmann::json> out;
  // System text comes first, ahead of every converted message.
  if (system) out.push_back({{"role", o_series ? "developer" : "system"}, {"content", *system}});
  for (const auto& message : messages) convert_message(message, o_series, out);
  return out;
}

nlohmann::json OpenAIProvider::build_request_body(
    const std::vector<nlohmann::json>& messages,
    const std::optional<std::vector<nlohmann::json>>& tools,
    const std::optional<std::string>& system,
    const std::optional<nlohmann::json>& tool_choice) const {
  // The same two steps call_api runs, without its logging.
  return assemble_body(build_messages(messages, system), tools, tool_choice);
}

nlohmann::json OpenAIProvider::assemble_body(
    std::vector<nlohmann::json> chat_messages,
    const std::optional<std::vector<nlohmann::json>>& tools,
    const std::optional<nlohmann::json>& tool_choice) const {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = m_config.model_id;
  body["messages"] = std::move(chat_messages);
  // o-series models get only max_completion_tokens with no temperature; every other model gets
  // both temperature and max_tokens.
  if (is_o_series(m_config.model_id)) {
    // Reasoning models refuse any temperature but their own.
    body["max_completion_tokens"] = m_config.max_tokens.value_or(kDefaultMaxCompletionTokens);
  } else {
    body["temperature"] = m_config.temperature.value_or(kDefaultTemperature);
    body["max_tokens"] = m_config.max_tokens.value_or(kDefaultMaxTokens);
  }
  // tool_choice is set only when tools are sent. Absent means "auto" and the no-tool form means
  // "none". An object with a text name forces that function; anything else falls back to "auto"
  // with a warning.
  if (tools && !tools->empty()) {
    nlohmann::json converted = nlohmann::json::array();
    for (const auto& tool : *tools) converted.push_back(convert_tool_for_request(tool));
    body["tools"] = std::move(converted);
    TLOG_INFO(kTarget, "🔧 Converted {} tools from Anthropic to OpenAI format", tools->size());
    if (!tool_choice) {
      body["tool_choice"] = "auto";
    } else if (is_no_tool_choice(*tool_choice)) {
      body["tool_choice"] = "none";
    } else if (const std::string* name = find_string(*tool_choice, "name")) {
      body["tool_choice"] = {{"type", "function"}, {"function", {{"name", *name}}}};
      TLOG_INFO(kTarget, "🎯 Forced tool choice: {}", *name);
    } else {
      TLOG_WARN(kTarget, "⚠️ Invalid tool_choice format, using 'auto'");
      body["tool_choice"] = "auto";
    }
  }
  return body;
}

// Converts one tool item to the function-tool shape the request needs.
nlohmann::json OpenAIProvider::convert_tool_for_request(const nlohmann::json& tool) {
  const nlohmann::json* type = find_member(tool, "type");
  const nlohmann::json* function = find_member(tool, "function");
  // An item already in function form is passed through as is, without sanitizing.
  if (type && is_text(*type, "function") && function && function->is_object()) return tool;

  const std::string* name = find_string(tool, "name");
  const nlohmann::json* schema = find_member(tool, "input_schema");
  // A tool without input_schema gets an empty object, which sanitize leaves unchanged since it has
  // no type.
  nlohmann::json parameters = schema ? prepare_tool_schema(*schema) : nlohmann::json::object();
  sanitize_schema_for_openai(parameters);
  nlohmann::json converted = {{"name", name ? *name : "unknown"},
                              {"parameters", std::move(parameters)}};
  // A tool without a description goes without the key.
  if (const std::string* description = find_string(tool, "description")) {
    converted["description"] = *description;
  }
  return {{"type", "function"}, {"function", std::move(converted)}};
}

void OpenAIProvider::sanitize_schema_for_openai(nlohmann::json& schema) { sanitize(schema, 0); }

// Recursive worker; nesting grows by one for every property, items entry and additionalProperties
// schema visited.
void OpenAIProvider::sanitize(nlohmann::json& schema, size_t nesting) {
  if (!schema.is_object()) return;
  // Past kMaxSchemaNesting the subschema is replaced by an empty object, bounding the recursion
  // depth.
  if (nesting > kMaxSchemaNesting) {
    schema = nlohmann::json::object();
    return;
  }
  // Composition keywords and references are deleted, not merged, so their alternatives are
  // dropped.
  for (const char* key : {"oneOf", "anyOf", "allOf", "$ref"}) schema.erase(key);

  auto type = schema.find("type");
  if (type != schema.end() && type->is_array()) {
    nlohmann::json& types = *type;
    // A two-entry list with a null, such as ["string","null"], stays a list. Longer or null-free
    // lists collapse to their first non-null type, e.g. ["integer","string","null"] gives
    // "integer". A one-entry list is left as it is.
    bool nullable_pair =
        types.size() == 2 && (is_text(types[0], "null") || is_text(types[1], "null"));
    if (!nullable_pair && types.size() >= 2) {
      nlohmann::json chosen = "string";
      for (const auto& t : types) {
        if (!is_text(t, "null")) {
          chosen = t;
          break;
        }
      }
      schema["type"] = std::move(chosen);
    }
  }

  type = schema.find("type");
  // True when the type is the wanted text or a list containing it, so ["array","null"] counts as
  // an array.
  auto names = [&](std::string_view wanted) {
    if (type == schema.end()) return false;
    if (type->is_array()) {
      return std::any_of(type->begin(), type->end(),
                         [&](const nlohmann::json& t) { return is_text(t, wanted); });
    }
    return is_text(*type, wanted);
  };
  // Only an object type written as text is handled here. E.g.
  // {"type":"object","properties":{"a":{}}} gets additionalProperties false and an empty required
  // list unless those are already present; an empty properties object is left alone.
  if (type != schema.end() && is_text(*type, "object")) {
    auto declared = schema.find("properties");
    if (declared != schema.end() && declared->is_object() && !declared->empty()) {
      // Declared parameters: the object is closed to others.
      if (!schema.contains("additionalProperties")) schema["additionalProperties"] = false;
      if (!schema.contains("required")) schema["required"] = nlohmann::json::array();
    } else if (declared == schema.end()) {
      // A free-form object stays open; the API only needs the key.
      schema["properties"] = nlohmann::json::object();
    }
  }
  // The API refuses "array schema missing items", also for ["array", "null"].
  if (names("array") && !schema.contains("items")) schema["items"] = nlohmann::json::object();

  auto properties = schema.find("properties");
  if (properties != schema.end() && properties->is_object()) {
    // Each property's schema is sanitized by name; a properties value that is not an object is
    // skipped.
    for (auto& property : *properties) sanitize(property, nesting + 1);
  }
  auto items = schema.find("items");
  if (items != schema.end()) {
    // Object items are sanitized directly; a tuple list is not an object, so its elements are
    // handled one by one below.
    sanitize(*items, nesting + 1);
    if (items->is_array()) {
      for (auto& element : *items) sanitize(element, nesting + 1);
    }
  }
  auto additional = schema.find("additionalProperties");
  // A boolean additionalProperties, such as the false added above, returns at once because it is
  // not an object.
  if (additional != schema.end()) sanitize(*additional, nesting + 1);
}

// Names only, one per line; arguments are not shown.
std::string OpenAIProvider::format_tool_calls_for_log(
    const std::vector<provider::ToolCall>& tool_calls) {
  if (tool_calls.empty()) return "  └─ None\n";
  std::string out;
  for (const auto& call : tool_calls) out += "  └─ " + log_safe(call.name) + "()\n";
  return out;
}

Result<OpenAIProvider::ParsedReply> OpenAIProvider::parse_reply(const nlohmann::json& reply) {
  ParsedReply out;
  const nlohmann::json* choices = find_member(reply, "choices");
  if (!choices || !choices->is_array()) return fail(not_a_message("OpenAI"));
  // A reply without a choices list fails, but an empty list is not an error and gives empty
  // content with no calls.
  if (choices->empty()) return out;
  if (const std::string* reason = find_string(choices->front(), "finish_reason")) {
    out.finish_reason = *reason;
  }
  const nlohmann::json* message = find_member(choices->front(), "message");
  if (!message || !message->is_object()) return fail(not_a_message("OpenAI"));
  // Null content, as in a reply of only tool calls, leaves the text empty.
  if (const std::string* content = find_string(*message, "content")) out.content = *content;
  // A refusal comes instead of content; it is the answer the user sees.
  if (const std::string* refusal = find_string(*message, "refusal");
      refusal && out.content.empty()) {
    out.content = *refusal;
  }

  const nlohmann::json* calls = find_member(*message, "tool_calls");
  if (!calls || !calls->is_array()) return out;
  for (const auto& item : *calls) {
    const nlohmann::json* type = find_member(item, "type");
    // Tool calls of any type other than "function" are skipped.
    if (!type || !is_text(*type, "function")) continue;
    const std::string* id = find_string(item, "id");
    // A missing id or function name fails the whole reply, including calls already read.
    if (!id) return fail("Tool call missing id");
    const nlohmann::json* function = find_member(item, "function");
    const std::string* name = function ? find_string(*function, "name") : nullptr;
    if (!name) return fail("Function missing name");
    const std::string* arguments = function ? find_string(*function, "arguments") : nullptr;
    // Arguments arrive as JSON text. Missing arguments are read as "{}", and text that fails to
    // parse gives an empty object rather than an error.
    auto input = parse_outside_json(arguments ? *arguments : std::string("{}"));
    out.tool_calls.push_back(
        provider::ToolCall{*id, *name, input ? std::move(*input) : nlohmann::json::object()});
  }
  return out;
}

Result<provider::LLMResponse> OpenAIProvider::call_api(
    std::vector<nlohmann::json> messages, std::optional<std::vector<nlohmann::json>> tools,
    std::optional<std::string> system, std::optional<nlohmann::json> tool_choice,
    const CancelToken& cancel) const {
  // base_url already includes the version path, so only the endpoint name is appended.
  const std::string url = m_config.base_url + "/chat/completions";
  const ProviderCall call(kTarget, "OpenAI", m_config.model_id, g_request_counter);
  call.log_start(tools ? tools->size() : 0);

  // Messages are built once, logged, then moved into the body, so the log shows exactly what is
  // sent.
  std::vector<nlohmann::json> chat_messages = build_messages(messages, system);
  TLOG_INFO(kTarget, "📜 Conversation ({} messages):", chat_messages.size());
  if (logging::enabled(logging::Level::kInfo, kTarget)) {
    TLOG_INFO(kTarget, "{}", logging::Lines{format_messages_for_log(chat_messages)});
  }
  nlohmann::json body = assemble_body(std::move(chat_messages), tools, tool_choice);

  // Checked before the token is set; a failing key returns an error and no request is made.
  TRY(check_header_value("Authorization", m_api_key));
  http::Request request = json_post(url, body);
  request.set_bearer_token(m_api_key);
  auto reply = TRY(call.send(request, m_api_key, cancel));
  auto parsed = TRY(parse_reply(reply));
  warn_if_cut_off(kTarget, "OpenAI", parsed.finish_reason ? &*parsed.finish_reason : nullptr);
  return call.finish(std::move(parsed.content), std::move(parsed.tool_calls), std::move(reply),
                     format_tool_calls_for_log, cancel);
}

// Schemas are prepared and sanitized here into the finished function-tool shape, so
// convert_tool_for_request later passes these items through unchanged.
std::vector<nlohmann::json> OpenAIProvider::convert_tools(
    const std::vector<provider::ToolSpec>& tools) const {
  std::vector<nlohmann::json> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    nlohmann::json parameters = prepare_tool_schema(tool.input_schema);
    sanitize_schema_for_openai(parameters);
    nlohmann::json function = {{"name", tool.name}, {"parameters", std::move(parameters)}};
    if (tool.description) function["description"] = *tool.description;
    out.push_back({{"type", "function"}, {"function", std::move(function)}});
  }
  return out;
}

std::vector<nlohmann::json> OpenAIProvider::reconstruct_content(
    const std::string& content, const std::vector<provider::ToolCall>& tool_calls) const {
  return provider::assistant_content_blocks(content, tool_calls);
}

// Exact id matches only; any other id, o3-mini included, reports GPT-4.1 mini.
llm_types::LLMModel OpenAIProvider::model() const {
  if (m_config.model_id == "gpt-4.1") return llm_types::OpenAIModel::GPT41;
  if (m_config.model_id == "o3") return llm_types::OpenAIModel::O3;
  return llm_types::OpenAIModel::GPT41Mini;
}

}  // namespace tandemix::llm
