/*
 * Turns a magic operation's JSON context into the prompt text sent to the model. `build_prompt`
 * maps the catalogue operation to one builder. Four builders read only the context. The other two
 * open the database at `db_path` and read a stored conversation's item digest. Required members
 * that are absent produce an error. Optional members that are absent, or of the wrong JSON kind,
 * fall back to fixed default text or numbers.
 */
#include "magic/prompts.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "db/database.hpp"
#include "logging/logger.hpp"
#include "magic/catalogue.hpp"
#include "magic/text.hpp"
#include "workspace/chat_items.hpp"

namespace tandemix::magic {
namespace {

using nlohmann::json;

// ----- context lookups: a member of an object context, by kind -----

const json* member(const json& object, std::string_view key) {
  // A non-object context (array, string, null) makes every lookup count as missing.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of the wrong kind counts as absent, e.g. "format": 5 falls back to the default just as a
// missing key would.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Accepts non-negative integers stored either as signed or unsigned. Floats, strings and negatives
// give nullopt, e.g. "maxLength": -5 or 12.5 both fall back to the caller's default.
std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// An unsigned value above INT64_MAX gives nullopt rather than wrapping to a negative id, e.g. 2^63
// ends up as "Missing conversationId in context".
std::optional<std::int64_t> signed_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    std::uint64_t u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// No separator before the first part: an empty list gives "", one part gives that part alone.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// ----- prompts that read the context alone -----

Result<std::string> title_prompt(const json& context) {
  // The limit only appears in the prompt text; nothing here trims the model's answer to it.
  const std::uint64_t max_length = unsigned_member(context, "maxLength").value_or(50);
  std::string conversation;
  const json* messages = member(context, "messages");
  if (messages && messages->is_array()) {
    std::vector<std::string> lines;
    size_t taken = 0;
    for (const json& message : *messages) {
      // `taken` counts every array entry, including those skipped for a missing role or content,
      // so only the first ten entries are read. For example, 12 messages where the second has no
      // role give 9 lines. An empty array gives an empty conversation, not the fallback text.
      if (taken++ == 10) break;
      auto role = text_member(message, "role");
      auto content = text_member(message, "content");
      if (role && content) lines.push_back(*role + ": " + *content);
    }
    conversation = join(lines, "\n");
  } else {
    conversation = "No conversation context available";
  }
  return fmt::format(
      "Generate a title for this conversation. Maximum length: {} characters.\n\nConversation:\n{}"
      "\n\nGenerate a concise, descriptive title that captures the main topic or purpose of this "
      "conversation.",
      max_length, conversation);
}

// Any other format, e.g. "html", gets the generic line, while the prompt's first sentence still
// names it in upper case.
std::string_view format_instruction(std::string_view format) {
  if (format == "json") return "Output clean, properly formatted JSON.";
  if (format == "csv")
    return "Convert to CSV format with headers. Use comma as delimiter, quote fields containing "
           "commas or newlines.";
  if (format == "xml") return "Create well-formed XML with a root element and proper nesting.";
  if (format == "table") return "Create a markdown table with aligned columns and proper headers.";
  if (format == "yaml")
    return "Convert to clean YAML format with proper indentation and no redundant quotes.";
  return "Output in the requested format.";
}

Result<std::string> export_prompt(const json& context) {
  const json* data = member(context, "data");
  // Only the key's presence is checked: "data": null passes and is printed as it is.
  if (!data) return fail("Missing data in context");
  const std::string format = text_member(context, "format").value_or("json");
  const json* options = member(context, "options");
  const std::string data_text = pretty_json(*data).value_or("Invalid data");
  const std::string options_text = options ? pretty_json(*options).value_or("{}") : "{}";
  return fmt::format(
      "Convert the following data to {} format.\n\n{}\n\nData to convert:\n{}\n\nAdditional "
      "options:\n{}\n\nReturn ONLY the converted data in the exact format requested, with no "
      "additional explanation or markdown code blocks.",
      to_upper(format), format_instruction(format), data_text, options_text);
}

Result<std::string> bug_analysis_prompt(const json& context) {
  auto feedback = text_member(context, "userFeedback");
  if (!feedback) return fail("Missing user feedback");
  const json* executions = member(context, "toolExecutions");
  // An empty array is accepted and leaves the tool history empty. Non-object entries still produce
  // an entry made of defaults.
  if (!executions || !executions->is_array()) return fail("Missing tool executions");
  const json* servers = member(context, "mcpServers");
  const std::string user_name = text_member(context, "userName").value_or("Unknown User");
  const std::string user_email =
      text_member(context, "userEmail").value_or(std::string(kPlaceholderEmail));

  std::vector<std::string> entries;
  for (const json& execution : *executions) {
    const std::string name = text_member(execution, "name").value_or("unknown_tool");
    const std::string status = text_member(execution, "status").value_or("UNKNOWN");
    const json* parameters = member(execution, "parameters");
    const std::uint64_t size = unsigned_member(execution, "resultSizeChars").value_or(0);
    const auto error = text_member(execution, "error");
    const std::uint64_t time_ms = unsigned_member(execution, "executionTimeMs").value_or(0);
    std::string entry = "Tool: " + name + " [" + status + "]";
    // Only "SUCCESS" shows size and time. Other statuses show time only when an error text is
    // present, otherwise just the name and status. Absent parameters print "{}", and parameters
    // that `pretty_json` cannot render print nothing.
    if (status == "SUCCESS")
      entry += fmt::format(" → {} chars ({}ms)", size, time_ms);
    else if (error)
      entry += fmt::format(" → Error: {} ({}ms)", *error, time_ms);
    entry += "\nParameters: ";
    entry += parameters ? pretty_json(*parameters).value_or("") : "{}";
    entries.push_back(std::move(entry));
  }

  // A missing, non-array or empty list keeps the fallback text. Servers without a name or package
  // show "unknown".
  std::string server_list = "No MCP servers connected";
  if (servers && servers->is_array() && !servers->empty()) {
    std::vector<std::string> lines;
    for (const json& server : *servers)
      lines.push_back("- " + text_member(server, "name").value_or("unknown") + ": " +
                      text_member(server, "packageName").value_or("unknown"));
    server_list = join(lines, "\n");
  }

  return fmt::format(
      "Analyze this bug report and generate a structured analysis:\n\nUSER FEEDBACK:\n{}\n\nUSER "
      "INFORMATION:\nName: {}\nEmail: {}\n\nMCP SERVERS CONNECTED:\n{}\n\nTOOL EXECUTION "
      "HISTORY:\n{}\n\nGenerate a comprehensive bug analysis that identifies the root cause and "
      "provides actionable solutions.",
      *feedback, user_name, user_email, server_list, join(entries, "\n\n"));
}

Result<std::string> desk_configuration_prompt(const json& context) {
  // Both members need only be present. A non-object `server` still passes, and every field then
  // takes its default.
  const json* server = member(context, "server");
  if (!server) return fail("Missing server information");
  const json* capabilities = member(context, "capabilities");
  if (!capabilities) return fail("Missing capabilities information");

  std::string prompt = fmt::format(
      "Generate a complete desk configuration for an MCP server with the following "
      "details:\n\nServer Name: {}\nPackage: {}\nDescription: {}\n\n",
      text_member(*server, "name").value_or("Unknown Server"),
      text_member(*server, "packageName").value_or(""),
      text_member(*server, "description").value_or(""));
  // A tool is listed only when both name and description are strings. Resources and prompts are
  // only counted, and left out entirely when empty.
  if (const json* tools = member(*capabilities, "tools"); tools && tools->is_array()) {
    prompt += "Available Tools:\n";
    for (const json& tool : *tools) {
      auto name = text_member(tool, "name");
      auto description = text_member(tool, "description");
      if (name && description) prompt += "- " + *name + ": " + *description + "\n";
    }
    prompt += "\n";
  }
  if (const json* resources = member(*capabilities, "resources");
      resources && resources->is_array() && !resources->empty())
    prompt += fmt::format("Resources Available: {} resources\n\n", resources->size());
  if (const json* prompts = member(*capabilities, "prompts");
      prompts && prompts->is_array() && !prompts->empty())
    prompt += fmt::format("Prompts Available: {} prompts\n\n", prompts->size());
  prompt += "Based on these capabilities, generate an appropriate desk configuration.";
  return prompt;
}

// ----- prompts that read a stored conversation -----

std::string query_failure_text(const db::QueryFailure& failure) {
  // The kCollect stage, and any stage not named here, falls through to the message after the
  // switch.
  switch (failure.stage) {
    case db::QueryStage::kPrepare:
      return "Failed to prepare query: " + failure.error.message();
    case db::QueryStage::kQuery:
      return "Failed to query conversation items: " + failure.error.message();
    case db::QueryStage::kCollect:
      break;
  }
  return "Failed to collect conversation items: " + failure.error.message();
}

// Plain substring match on the lowered text, so words like "forget" (contains "get") or "shower"
// (contains "show") also count as a data request.
bool asks_for_data(const std::string& content) {
  const std::string lowered = to_lower(content);
  for (std::string_view word : {"show", "get", "list", "filter", "organize", "compare", "find"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

Result<std::string> dashboard_prompt(const json& context, const std::filesystem::path& db_path) {
  TLOG_INFO(kTarget, "🎨 [Magic] PreviewAsDash: Starting data-focused dashboard generation");
  // The whole context may hold user data: debug only.
  TLOG_DEBUG(kTarget, "🎨 [Magic] PreviewAsDash: Context received: {}", json_for_log(context));
  auto conversation_id = signed_member(context, "conversationId");
  if (!conversation_id) {
    TLOG_ERROR(kTarget, "❌ [Magic] PreviewAsDash: Missing conversationId in context");
    return fail("Missing conversationId in context");
  }
  TLOG_INFO(kTarget, "🎨 [Magic] PreviewAsDash: Using conversation_id: {}", *conversation_id);

  auto conn = db::open_connection(db_path);
  if (!conn) {
    TLOG_ERROR(kTarget, "❌ [Magic] PreviewAsDash: Database connection failed: {}",
               conn.error().message());
    return fail(conn.error().message());
  }
  // Dashboards read `transcript_digest`, while workflows below read `conversation_digest`.
  auto items = workspace::transcript_digest(*conn, *conversation_id);
  if (!items) {
    std::string text = query_failure_text(items.error());
    // Only query and collect failures are logged here; a prepare failure is returned without a log
    // line.
    if (items.error().stage == db::QueryStage::kQuery)
      TLOG_ERROR(kTarget, "❌ [Magic] PreviewAsDash: Query failed: {}",
                 items.error().error.message());
    if (items.error().stage == db::QueryStage::kCollect)
      TLOG_ERROR(kTarget, "❌ [Magic] PreviewAsDash: Collection failed: {}",
                 items.error().error.message());
    return fail(std::move(text));
  }
  TLOG_INFO(kTarget, "🎨 [Magic] PreviewAsDash: Found {} conversation items", items->size());

  json requests = json::array();
  json results = json::array();
  for (const workspace::ItemDigest& item : *items) {
    // Tool executions count only with no error, a result and a tool name. A result that is not
    // JSON is kept as {"raw": text}, and parameters that do not parse become an empty object.
    if (item.item_type == "user" && item.content && asks_for_data(*item.content)) {
      requests.push_back({{"request", *item.content}, {"type", "data_request"}});
    } else if (item.item_type == "tool_execution" && !item.error && item.result && item.tool_name) {
      json data = parse_json_text(*item.result).value_or(json{{"raw", *item.result}});
      json parameters = item.parameters ? parse_json_text(*item.parameters).value_or(json::object())
                                        : json::object();
      results.push_back({{"data", std::move(data)},
                         {"parameters", std::move(parameters)},
                         {"tool", *item.tool_name}});
    }
  }
  TLOG_INFO(kTarget,
            "🎨 [Magic] PreviewAsDash: Found {} user requests and {} successful tool executions",
            requests.size(), results.size());

  // Both lists keep the stored item order. If `pretty_json` yields nothing for either list, fixed
  // fallback text takes its place.
  std::string prompt = fmt::format(
      "Create a data visualization dashboard from these tool execution results.\n\nUSER DATA "
      "REQUESTS:\n{}\n\nTOOL EXECUTION RESULTS:\n{}\n\nINSTRUCTIONS:\n1. Extract the actual data "
      "from the tool results (the 'data' field)\n2. Identify key metrics, values, and data "
      "points\n3. Organize data according to user's requests\n4. Create interactive dashboard "
      "components with tool references\n5. Use the special formatting patterns (METRICS_START, "
      "TABLE_START, TOOL_REF, etc.)\n6. Add refresh capabilities and filter options where "
      "appropriate\n7. Focus ONLY on the data retrieved, not the conversation mechanics\n\nCreate "
      "a clean, data-rich dashboard that makes the retrieved information easily accessible and "
      "explorable.",
      pretty_json(requests).value_or("No user requests"),
      pretty_json(results).value_or("No tool results"));
  TLOG_INFO(kTarget, "🎨 [Magic] PreviewAsDash: Data-focused prompt built, length: {} chars",
            prompt.size());
  return prompt;
}

Result<std::string> workflow_prompt(const json& context, const std::filesystem::path& db_path) {
  auto conversation_id = signed_member(context, "conversationId");
  if (!conversation_id) return fail("Missing conversationId in context");
  auto conn = db::open_connection(db_path);
  if (!conn) return fail(conn.error().message());
  auto items = workspace::conversation_digest(*conn, *conversation_id);
  if (!items) return fail(query_failure_text(items.error()));

  json conversation = json::array();
  for (const workspace::ItemDigest& item : *items) {
    // Unlike the dashboard, tool executions are kept whether or not they failed, as long as they
    // have a name and parameters, and no result is included.
    if ((item.item_type == "user" || item.item_type == "assistant") && item.content) {
      conversation.push_back({{"content", *item.content}, {"type", item.item_type}});
    } else if (item.item_type == "tool_execution" && item.tool_name && item.parameters) {
      conversation.push_back(
          {{"name", *item.tool_name},
           {"parameters", parse_json_text(*item.parameters).value_or(json::object())},
           {"type", "tool"}});
    }
  }
  auto text = pretty_json(conversation);
  if (!text) return fail("Failed to serialize conversation: invalid UTF-8 in a stored item");
  return "Analyze this conversation and extract the workflow as a reusable prompt:\n\n" + *text;
}

}  // namespace

// Both conversation-based operations share one prompt. The final `fail` is reached only for an
// `Operation` value that none of the cases names.
Result<std::string> build_prompt(std::string_view operation_type, const nlohmann::json& context,
                                 const std::filesystem::path& db_path) {
  auto operation = find_operation(operation_type);
  if (!operation) return fail("Unknown magic operation type: " + std::string(operation_type));
  switch (*operation) {
    case Operation::ConversationTitle:
      return title_prompt(context);
    case Operation::DataExport:
      return export_prompt(context);
    case Operation::AnalyzeBugReport:
      return bug_analysis_prompt(context);
    case Operation::WorkspaceEnrich:
      return desk_configuration_prompt(context);
    case Operation::PreviewAsDash:
      return dashboard_prompt(context, db_path);
    case Operation::ConversationToPrompt:
    case Operation::ConversationToComponents:
      return workflow_prompt(context, db_path);
  }
  return fail("Unknown magic operation type: " + std::string(operation_type));
}

}  // namespace tandemix::magic
