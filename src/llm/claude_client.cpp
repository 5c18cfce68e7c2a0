/*
 * Talks to the Anthropic Messages API for one request at a time. call_claude_api builds the body
 * with build_request_body, logs a summary of the conversation, and checks the key before sending.
 * It sends with no timeout (only the cancel token ends the wait) and turns transport, status and
 * JSON failures into errors. parse_claude_response then splits the reply's text blocks into
 * content and picked-out thoughts through split_content_and_thoughts and text_blocks, and collects
 * tool_use blocks. The client's state is only the key and config set at construction.
 */
#include "llm/claude_client.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/endpoint_set.hpp"
#include "llm/common.hpp"
#include "logging/logger.hpp"
#include "support/http.hpp"

namespace tandemix::llm {

namespace {

constexpr const char* kTarget = "quillmar_tandemix::llm::claude_client";
constexpr std::string_view kFilePrefix = "--- File: ";
constexpr std::string_view kFileSuffix = " ---";
// Openers by which a text block is taken for the model thinking aloud.
constexpr std::string_view kThoughtOpeners[] = {"Let me think", "I need to", "First, I'll"};
// Thought blocks and content blocks are both joined with a blank line.
constexpr std::string_view kThoughtSeparator = "\n\n";
constexpr std::string_view kBlockSeparator = "\n\n";

bool is_thought(std::string_view text) {
  // Leading white space is skipped before the prefix test, as the header describes.
  std::string_view rest = trim_start_unicode(text);
  for (auto opener : kThoughtOpeners) {
    if (rest.starts_with(opener)) return true;
  }
  return false;
}

// The attached file's name when the block is a file block built by the chat
// engine ("--- File: name ---\n..."), else nothing.
std::optional<std::string> file_block_name(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  auto type = item.find("type");
  auto text = item.find("text");
  if (type == item.end() || !type->is_string() || *type != "text") return std::nullopt;
  if (text == item.end() || !text->is_string()) return std::nullopt;
  const auto& value = text->get_ref<const std::string&>();
  // 10 is the prefix length, so shorter text cannot match. The name runs to the first " ---" after
  // the prefix. Example: "--- File: a.txt ---\nbody" gives "a.txt". " ---" right after the prefix
  // gives an empty name.
  if (value.size() < 10 || !std::string_view(value).starts_with(kFilePrefix)) return std::nullopt;
  auto end = value.find(kFileSuffix, kFilePrefix.size());
  if (end == std::string::npos) return std::nullopt;
  return value.substr(kFilePrefix.size(), end - kFilePrefix.size());
}

// The texts of the reply's "text" blocks, in order.
std::vector<std::string> text_blocks(const nlohmann::json& reply) {
  // Never fails: non-object blocks, blocks of other types and blocks whose text is not a string
  // are skipped.
  std::vector<std::string> texts;
  if (!reply.is_object()) return texts;
  auto blocks = reply.find("content");
  if (blocks == reply.end() || !blocks->is_array()) return texts;
  for (const auto& block : *blocks) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto text = block.find("text");
    if (type == block.end() || !type->is_string() || *type != "text") continue;
    if (text == block.end() || !text->is_string()) continue;
    texts.push_back(text->get<std::string>());
  }
  return texts;
}

void log_conversation(const std::vector<nlohmann::json>& messages) {
  TLOG_INFO(kTarget, "📜 Conversation ({} messages):", messages.size());
  // The per-message walk runs only when info logging is on for this target. Messages without a
  // string role or without content are skipped. String content is previewed. Array content is
  // summarised by attached file names, or else by its item count.
  if (!logging::enabled(logging::Level::kInfo, kTarget)) return;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    auto role = message.find(provider::kRoleKey);
    if (role == message.end() || !role->is_string()) continue;
    const auto& role_text = role->get_ref<const std::string&>();
    auto content = message.find(provider::kContentKey);
    if (content == message.end()) continue;
    if (content->is_string()) {
      TLOG_INFO(kTarget, "  └─ {}: \"{}\"", role_text,
                byte_preview(content->get_ref<const std::string&>()));
    } else if (content->is_array()) {
      std::vector<std::string> names;
      for (const auto& item : *content) {
        if (auto name = file_block_name(item)) names.push_back(std::move(*name));
      }
      if (!names.empty()) {
        TLOG_INFO(kTarget, "  └─ {}: [message + {} files: {}]", role_text, names.size(),
                  fmt::join(names, ", "));
      } else {
        TLOG_INFO(kTarget, "  └─ {}: [complex content with {} items]", role_text, content->size());
      }
    }
  }
}

// Logs only the content preview and the tool names. Inputs, thoughts and the raw body are never
// logged.
void log_response(const ClaudeResponse& response) {
  TLOG_INFO(kTarget, "✅ Claude API Response");
  TLOG_INFO(kTarget, "📝 Content: \"{}\"", char_preview(response.content));
  TLOG_INFO(kTarget, "🔧 Tool Calls ({}):", response.tool_calls.size());
  if (response.tool_calls.empty()) {
    TLOG_INFO(kTarget, "  └─ None");
  } else {
    for (const auto& call : response.tool_calls) TLOG_INFO(kTarget, "  └─ {}()", call.name);
  }
}

}  // namespace

// Delegates to the config constructor. Trailing slashes are removed from the compiled base before
// the path is appended, so a base "X/" gives "X/v1/messages" with no doubled slash.
ClaudeApiClient::ClaudeApiClient(std::string api_key)
    : ClaudeApiClient(
          std::move(api_key),
          ClaudeClientConfig{
              .model_id = std::string(kDefaultModelId),
              .api_url = trim_trailing_slashes(EndpointSet::compiled().anthropic_api_url) +
                         std::string(kMessagesPath),
          }) {}

ClaudeApiClient::ClaudeApiClient(std::string api_key, ClaudeClientConfig config)
    : m_api_key(std::move(api_key)), m_config(std::move(config)) {
  // model_id() is never empty after construction. api_url is taken as given.
  if (m_config.model_id.empty()) m_config.model_id = std::string(kDefaultModelId);
}

nlohmann::json ClaudeApiClient::build_request_body(
    const std::vector<nlohmann::json>& messages,
    const std::optional<std::vector<nlohmann::json>>& tools,
    const std::optional<std::string>& system,
    const std::optional<nlohmann::json>& tool_choice) const {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = m_config.model_id;
  // When max_tokens is not configured, every request carries kDefaultMaxTokens (4096).
  body["max_tokens"] = m_config.max_tokens.value_or(kDefaultMaxTokens);
  body["messages"] = messages;
  if (system) body["system"] = *system;
  if (m_config.temperature) body["temperature"] = *m_config.temperature;
  // An empty tool list is sent like no list: the "tools" key is left out.
  if (tools && !tools->empty()) {
    nlohmann::json sent = nlohmann::json::array();
    for (const auto& tool : *tools) {
      sent.push_back(tool);
      // Tools from any source: a missing description goes without the key.
      auto description = sent.back().find("description");
      // find on a non-object yields end(), so non-object tools pass through unchanged. Only a null
      // description is removed; any other value is kept.
      if (sent.back().is_object() && description != sent.back().end() && description->is_null()) {
        sent.back().erase(description);
      }
    }
    body["tools"] = std::move(sent);
  }
  if (tool_choice) body["tool_choice"] = *tool_choice;
  return body;
}

Result<ClaudeResponse> ClaudeApiClient::call_claude_api(
    const std::vector<nlohmann::json>& messages,
    const std::optional<std::vector<nlohmann::json>>& tools,
    const std::optional<std::string>& system, const std::optional<nlohmann::json>& tool_choice,
    const CancelToken& cancel) const {
  // The body is built and the request logged before the key check, so a refused key still leaves
  // the request summary in the log.
  nlohmann::json body = build_request_body(messages, tools, system, tool_choice);

  TLOG_INFO(kTarget, "🚀 Claude API Request:");
  TLOG_INFO(kTarget, "🤖 Model: {}", m_config.model_id);
  TLOG_INFO(kTarget, "📊 Tools: {} available", tools ? tools->size() : 0);
  if (tool_choice) TLOG_INFO(kTarget, "🎯 Forced tool choice: {}", compact_json(*tool_choice));
  log_conversation(messages);

  // A key that cannot go into a header fails here, before any network use, with the "Request
  // failed" wrapper.
  if (auto checked = check_header_value("x-api-key", m_api_key); !checked) {
    return fail(checked.error().wrap("Request failed"));
  }
  http::Request request;
  request.method = "POST";
  request.url = m_config.api_url;
  // A reply may take minutes; the caller ends a call through `cancel`.
  request.timeout = std::chrono::milliseconds(0);
  request.set_json_body(body);
  request.set_header("x-api-key", m_api_key);
  request.set_header("anthropic-version", std::string(kApiVersion));

  auto response = http::send(request, cancel);
  if (!response) {
    // A cancel is passed on unchanged so ClaudeProvider can recognise its kind. Other transport
    // errors have the key removed from their message.
    if (response.error().is(ErrorKind::kCancelled)) return fail(response.error());
    return fail(response.error().retold(
        redact_secret("Request failed: " + response.error().message(), m_api_key)));
  }
  // For a non-2xx status, failed_reply builds the model-not-available or "API request failed"
  // error the header describes.
  if (!response->ok())
    return fail(
        failed_reply(*response, "Claude", "API request failed: ", m_config.model_id, m_api_key));
  auto reply = parse_reply_json("Claude", *response);
  if (!reply) {
    // Only kTooLarge errors get the "Failed to parse JSON" wrapper; other parse errors are
    // returned as they came.
    if (!reply.error().is(ErrorKind::kTooLarge)) return fail(reply.error());
    return fail(reply.error().wrap("Failed to parse JSON"));
  }

  // stop_reason is copied out first because the reply is moved into parse_claude_response on the
  // next step.
  const std::string* stop_reason = find_string(*reply, "stop_reason");
  std::optional<std::string> finish_reason =
      stop_reason ? std::optional<std::string>(*stop_reason) : std::nullopt;
  auto parsed = TRY(parse_claude_response(std::move(*reply)));
  log_response(parsed);
  warn_if_cut_off(kTarget, "Claude", finish_reason ? &*finish_reason : nullptr);
  return parsed;
}

// Tool-use blocks are ignored here. Example: blocks "Let me think...", "Hi" and "Bye" give
// thoughts "Let me think..." and content "Hi\n\nBye".
ContentAndThoughts ClaudeApiClient::split_content_and_thoughts(const nlohmann::json& reply) {
  ContentAndThoughts out;
  for (const std::string& text : text_blocks(reply)) {
    if (is_thought(text)) {
      // Every reasoning block is kept; a later one does not replace an
      // earlier one.
      if (out.thoughts) {
        *out.thoughts += kThoughtSeparator;
        *out.thoughts += text;
      } else {
        out.thoughts = text;
      }
    } else {
      // Separate blocks are separate paragraphs.
      if (!out.content.empty()) out.content += kBlockSeparator;
      out.content += text;
    }
  }
  return out;
}

Result<ClaudeResponse> ClaudeApiClient::parse_claude_response(nlohmann::json reply) {
  // A reply that is not an object, or whose "content" is missing or not an array, is refused
  // before anything is split.
  if (!reply.is_object()) return fail(not_a_message("Claude"));
  if (auto blocks = reply.find("content"); blocks == reply.end() || !blocks->is_array())
    return fail(not_a_message("Claude"));
  ClaudeResponse response;
  ContentAndThoughts split = split_content_and_thoughts(reply);
  response.content = std::move(split.content);
  response.thoughts = std::move(split.thoughts);

  if (reply.is_object()) {
    auto blocks = reply.find("content");
    if (blocks != reply.end() && blocks->is_array()) {
      for (const auto& block : *blocks) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        if (type == block.end() || !type->is_string() || *type != "tool_use") continue;
        auto id = block.find("id");
        // One malformed tool_use block fails the whole reply. input may be any JSON value, null
        // included; it only has to be present.
        if (id == block.end() || !id->is_string()) return fail("Tool use block missing id");
        auto name = block.find("name");
        if (name == block.end() || !name->is_string()) return fail("Tool use block missing name");
        auto input = block.find("input");
        if (input == block.end()) return fail("Tool use block missing input");
        provider::ToolCall call{id->get<std::string>(), name->get<std::string>(), *input};
        TLOG_INFO(kTarget, "🔧 Found tool call: {} (id: {})", call.name, call.id);
        response.tool_calls.push_back(std::move(call));
      }
    }
  }

  // A final answer that happens to open like reasoning ("I need to tell
  // you...") must still reach the user: when neither content nor tool calls
  // are left, all of the reply's text is the content.
  if (response.content.empty() && response.tool_calls.empty() && response.thoughts) {
    response.thoughts.reset();
    for (const std::string& text : text_blocks(reply)) {
      if (!response.content.empty()) response.content += kBlockSeparator;
      response.content += text;
    }
  }

  // The reply is moved only after the last read of it.
  response.raw_response = std::move(reply);
  return response;
}

std::vector<nlohmann::json> ClaudeApiClient::reconstruct_assistant_content(
    const std::string& content, const std::vector<provider::ToolCall>& tool_calls) {
  return provider::assistant_content_blocks(content, tool_calls);
}

}  // namespace tandemix::llm
