/*
 * Turns a user's bug report into a support ticket posted to a webhook. Three database reads go
 * through read_all: the user, the conversation's tool calls and the desk's active tool servers.
 * read_all opens a connection for each read and gives each failure stage its own error text.
 * submit_feedback then asks the AnalyzeBugReport operation for the ticket fields, using fixed
 * texts when that fails. It renders the tool calls as Markdown, with parameter values masked or
 * shortened, and posts one JSON payload bounded by the environment's timeout. The call fails on a
 * missing webhook URL, a failed read, a payload that cannot be serialized, a transport error or a
 * non-success status.
 */
#include "magic/feedback.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include "accounts/users.hpp"
#include "app/version.hpp"
#include "db/database.hpp"
#include "db/staged_rows.hpp"
#include "llm/common.hpp"
#include "logging/logger.hpp"
#include "magic/prompts.hpp"
#include "magic/text.hpp"
#include "mcp/server_records.hpp"
#include "support/http.hpp"
#include "support/json_parse.hpp"
#include "workspace/chat_items.hpp"

namespace tandemix::magic {
namespace {

using nlohmann::json;

// At most five parameters are listed per tool call; the rest are only counted.
constexpr size_t kMaxShownParameters = 5;
// String values longer than this many bytes are cut to it and given a trailing "...".
constexpr size_t kMaxParameterBytes = 100;
constexpr std::string_view kMaskedValue = "[masked]";

// One of the three reads (`read`: Connection -> StagedRows<R>, run by the
// table's owner): the connection is opened for it and closed when it
// returns. `query_action` names the run step ("query user info").
template <class F>
auto read_all(const std::filesystem::path& db_path, std::string_view query_action,
              std::string_view collect_action, F&& read)
    -> Result<typename std::invoke_result_t<F, db::Connection&>::value_type> {
  auto conn = db::open_connection(db_path);
  if (!conn) return fail(conn.error().wrap("Failed to get database connection"));
  auto rows = read(*conn);
  if (rows) return std::move(*rows);
  const db::QueryFailure& failure = rows.error();
  // Each stage gets its own prefix: kPrepare a fixed text, kQuery "Failed to " plus query_action,
  // and kCollect (or any stage the switch does not list) "Failed to " plus collect_action. For
  // example, get_user_info failing in the collect step reads "Failed to get user info".
  switch (failure.stage) {
    case db::QueryStage::kPrepare:
      return fail(failure.error.wrap("Failed to prepare query"));
    case db::QueryStage::kQuery:
      return fail(failure.error.wrap(fmt::format("Failed to {}", query_action)));
    case db::QueryStage::kCollect:
      break;
  }
  return fail(failure.error.wrap(fmt::format("Failed to {}", collect_action)));
}

// Line feeds become spaces and carriage returns vanish, so one value stays
// on its Markdown line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // For example, "a\r\nb" becomes "a b", since the carriage return is dropped and the line feed
  // becomes one space.
  for (char c : text) {
    if (c == '\n')
      out += ' ';
    else if (c != '\r')
      out += c;
  }
  return out;
}

// The checks run in this order, so null, arrays and objects show "[complex object]" even under a
// secret key. Secret keys then hide every scalar, strings are flattened and cut, booleans print as
// words and numbers as their JSON text. For example, a 150-byte string under "path" shows its
// first 100 bytes followed by "...".
std::string parameter_value(std::string_view key, const json& value) {
  if (value.is_null() || value.is_array() || value.is_object()) return "[complex object]";
  if (is_secret_key(key)) return std::string(kMaskedValue);
  if (value.is_string()) {
    std::string text = one_line(value.get_ref<const std::string&>());
    if (text.size() > kMaxParameterBytes) return llm::byte_prefix(text, kMaxParameterBytes) + "...";
    return text;
  }
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

std::string trimmed(std::string_view text) { return std::string(llm::trim_unicode(text)); }

// Gives the string member under key, or fallback when value is not an object, lacks the key or
// holds a non-string there. So an analysis answering {"ticketName": 5} still yields "Bug Report".
std::string text_or(const json& value, std::string_view key, std::string_view fallback) {
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// For example "404 Not Found", or just "404" when the response has no reason text.
std::string status_text(const http::Response& response) {
  if (response.reason.empty()) return std::to_string(response.status);
  return fmt::format("{} {}", response.status, response.reason);
}

}  // namespace

// An absent error becomes JSON null, so every record handed to the analysis carries all six keys.
json to_json(const ToolExecutionDetail& detail) {
  return {{"name", detail.name},
          {"status", detail.status},
          {"parameters", detail.parameters},
          {"resultSizeChars", detail.result_size_chars},
          {"error", detail.error ? json(*detail.error) : json(nullptr)},
          {"executionTimeMs", detail.execution_time_ms}};
}

// Case-insensitive substring test. "apiKey" lowers to "apikey", which contains "key", and
// "Authorization" contains "auth"; any key containing one of the six words is flagged, "author"
// included.
bool is_secret_key(std::string_view key) {
  const std::string lowered = to_lower(key);
  for (std::string_view word : {"token", "key", "secret", "password", "auth", "cookie"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

// Only the first row read is used, so the order of accounts::newest_active_user_contact decides
// who is named in the ticket.
Result<UserInfo> get_user_info(const std::filesystem::path& db_path) {
  auto users = TRY(
      read_all(db_path, "query user info", "get user info", accounts::newest_active_user_contact));
  if (users.empty()) return UserInfo{"Unknown User", std::string(kPlaceholderEmail)};
  return UserInfo{std::move(users.front().name), std::move(users.front().email)};
}

Result<std::vector<ToolExecutionDetail>> fetch_tool_execution_history(
    const std::filesystem::path& db_path, std::int64_t conversation_id) {
  // The lambda binds conversation_id, so read_all sees the same connection-only reader as the user
  // query.
  auto rows = TRY(read_all(
      db_path, "query tool executions", "collect tool executions",
      [&](db::Connection& conn) { return workspace::tool_execution_rows(conn, conversation_id); }));
  std::vector<ToolExecutionDetail> details;
  details.reserve(rows.size());
  for (workspace::ToolExecutionRow& row : rows) {
    ToolExecutionDetail detail;
    detail.name = std::move(row.tool_name);
    detail.error = std::move(row.error);
    // A missing stored time counts as 0 ms.
    detail.execution_time_ms = row.execution_time_ms.value_or(0);
    detail.status = detail.error ? "FAILED" : "SUCCESS";
    // Parameters that are stored but do not parse become an empty object, so the history still
    // loads and the ticket lists no parameters for that call.
    if (row.parameters)
      detail.parameters = parse_json_text(*row.parameters).value_or(json::object());
    detail.result_size_chars = row.result ? row.result->size() : 0;
    details.push_back(std::move(detail));
  }
  return details;
}

Result<std::vector<ServerSummary>> fetch_mcp_servers(const std::filesystem::path& db_path,
                                                     const std::string& desk_id) {
  auto rows =
      TRY(read_all(db_path, "query MCP servers", "collect MCP servers", [&](db::Connection& conn) {
        return mcp::records::active_server_commands(conn, desk_id);
      }));
  std::vector<ServerSummary> servers;
  servers.reserve(rows.size());
  for (const mcp::records::ServerCommandRow& row : rows) {
    ServerSummary server;
    server.name = row.name;
    // The argument list is taken whole or not at all. Unparseable text, a non-array or any
    // non-string element leaves args empty, and the package then falls back to the command.
    std::vector<std::string> args;
    if (row.args) {
      auto parsed = parse_json_text(*row.args);
      if (parsed && parsed->is_array()) {
        for (const json& arg : *parsed) {
          if (!arg.is_string()) {
            args.clear();
            break;
          }
          args.push_back(arg.get<std::string>());
        }
      }
    }
    std::optional<std::string> package;
    // Only lists of two or more arguments are searched, and only the first "-y" counts: the
    // argument after it is the package. A final "-y" with nothing after it ends the search with no
    // package. For example, ["-y", "@scope/server"] gives "@scope/server".
    if (args.size() >= 2) {
      for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "-y") continue;
        if (i + 1 < args.size()) package = args[i + 1];
        break;
      }
    }
    server.package_name = package ? *package : row.command ? *row.command : "unknown";
    servers.push_back(std::move(server));
  }
  return servers;
}

std::string format_tool_executions_markdown(const std::vector<ToolExecutionDetail>& executions) {
  if (executions.empty()) return "No tool executions recorded";
  std::string text = "### Action Sequence\n";
  for (const ToolExecutionDetail& execution : executions) {
    const std::string name = one_line(execution.name);
    // Any status other than "SUCCESS" takes the failure line, which shows the error text (empty
    // when none is stored) in place of the result size. A success line reads like "**read_file:**
    // [SUCCESS] → 2048 chars (35ms)".
    if (execution.status == "SUCCESS")
      text += fmt::format("**{}:** [SUCCESS] → {} chars ({}ms)\n", name,
                          execution.result_size_chars, execution.execution_time_ms);
    else
      text += fmt::format("**{}:** [FAILED] → {} ({}ms)\n", name,
                          one_line(execution.error.value_or("")), execution.execution_time_ms);
    if (execution.parameters.is_object() && !execution.parameters.empty()) {
      size_t shown = 0;
      for (auto it = execution.parameters.begin(); it != execution.parameters.end(); ++it) {
        // shown is compared before it is incremented, so the loop stops after five entries. These
        // follow the object's iteration order, which is sorted by key for the default
        // nlohmann::json.
        if (shown++ == kMaxShownParameters) break;
        text += "⎿ " + it.key() + ": " + parameter_value(it.key(), it.value()) + "\n";
      }
      // For example, eight parameters print five lines and then "⎿ ... 3 more parameters".
      if (execution.parameters.size() > kMaxShownParameters)
        text += fmt::format("⎿ ... {} more parameters\n",
                            execution.parameters.size() - kMaxShownParameters);
    }
    text += "\n";
  }
  return text;
}

std::string current_platform_name() {
  struct utsname info {};
  // A failed uname call falls back to "linux"; otherwise the system name is lowered, so "Linux"
  // becomes "linux".
  if (::uname(&info) != 0) return "linux";
  return to_lower(info.sysname);
}

namespace {

// The AnalyzeBugReport operation's answer as a JSON value.
Result<json> analyze_report(const FeedbackEnvironment& env, json context,
                            const std::string& desk_id) {
  std::string text =
      TRY(execute_magic_operation(env.magic, "AnalyzeBugReport", std::move(context), desk_id));
  // A run failure passes through unchanged. An answer that parse_free_json cannot read becomes an
  // error quoting its message, which submit_feedback then writes into the ticket.
  auto parsed = parse_free_json(text);
  if (!parsed)
    return fail(fmt::format("Failed to parse AI analysis: {}", parsed.error().message()));
  return std::move(*parsed);
}

}  // namespace

Result<void> submit_feedback(const FeedbackEnvironment& env, std::string feedback,
                             std::int64_t conversation_id, std::string desk_id) {
  TLOG_INFO(kFeedbackTarget, "🐛 [Feedback] Bug report for conversation {}, desk {}",
            conversation_id, log_safe(desk_id));
  // Checked first, so an unconfigured build fails before it touches the database or the model.
  if (env.webhook_url.empty()) return fail(std::string(kFeedbackNotConfigured));

  // 2 to 4. Each read opens and closes its own connection.
  UserInfo user = TRY(get_user_info(env.magic.db_path));
  std::vector<ToolExecutionDetail> history =
      TRY(fetch_tool_execution_history(env.magic.db_path, conversation_id));
  std::vector<ServerSummary> servers = TRY(fetch_mcp_servers(env.magic.db_path, desk_id));

  // 5, 6. The analysis.
  json executions = json::array();
  for (const auto& execution : history) executions.push_back(to_json(execution));
  json server_list = json::array();
  for (const auto& server : servers)
    server_list.push_back({{"name", server.name}, {"packageName", server.package_name}});
  json context = {{"userFeedback", feedback},
                  {"userName", user.name},
                  {"userEmail", user.email},
                  {"toolExecutions", std::move(executions)},
                  {"mcpServers", std::move(server_list)}};
  // The user's words matter more than the analysis: when it fails (no model
  // key, a model that answers in prose instead of the report tool, an
  // unreachable API) the report still goes out, saying so.
  Result<json> analysis = analyze_report(env, std::move(context), desk_id);
  // These defaults also cover a successful analysis that lacks a field, since text_or falls back
  // one field at a time.
  std::string ticket_name = "Bug Report";
  std::string problem_summary;
  std::string potential_solution;
  if (analysis) {
    ticket_name = text_or(*analysis, "ticketName", "Bug Report");
    problem_summary = text_or(*analysis, "problemSummary", "No summary available");
    potential_solution = text_or(*analysis, "potentialSolution", "No solution suggested");
    TLOG_INFO(kFeedbackTarget, "🎫 [Feedback] AI generated ticket: {}", log_safe(ticket_name));
  } else {
    TLOG_WARN(kFeedbackTarget,
              "⚠️ [Feedback] Analysis failed, sending the report without it: {}",
              log_safe(analysis.error().message()));
    // one_line keeps a multi-line error message on its line of the Markdown summary.
    problem_summary = "The automatic analysis failed: " + one_line(analysis.error().message());
    potential_solution = "No solution suggested: the automatic analysis failed";
  }
  // Built from the stored history whether or not the analysis succeeded.
  const std::string action_sequence = format_tool_executions_markdown(history);
  // Every part except the version text is trimmed. Sections are separated by blank lines, and the
  // action sequence carries its own "### Action Sequence" heading.
  const std::string description = fmt::format(
      "### User Feedback\n{}\n\n### Problem Summary\n{}\n\n{}\n\n### Potential Solution\n{}\n\n"
      "### Environment\n- App Version: {}\n- Platform: {}\n- User: {} ({})",
      trimmed(feedback), trimmed(problem_summary), trimmed(action_sequence),
      trimmed(potential_solution), kVersionText, trimmed(env.platform), trimmed(user.name),
      trimmed(user.email));

  // 11, 12. The payload, in its declared key order.
  Json payload = Json::object();
  payload["userName"] = trimmed(user.name);
  payload["userEmail"] = trimmed(user.email);
  payload["ticketName"] = trimmed(ticket_name);
  payload["ticketDescription"] = description;
  auto body = dump_json(payload);
  // The serializer's error goes only to the log; the user gets a generic retry text.
  if (!body) {
    TLOG_ERROR(kFeedbackTarget, "❌ [Feedback] Failed to serialize webhook payload: {}",
               body.error().message());
    return fail("Failed to prepare feedback data. Please try again.");
  }
  TLOG_INFO(kFeedbackTarget, "📤 [Feedback] Sending webhook with payload length: {} chars",
            body->size());
  // The payload names the user and may quote tool data: its length only.
  TLOG_DEBUG(kFeedbackTarget, "📤 [Feedback] Webhook payload JSON: {} chars", body->size());

  // 13 to 16. One POST, bounded.
  http::Request request;
  request.method = "POST";
  request.url = env.webhook_url;
  request.add_header("Content-Type", "application/json");
  request.body = std::move(*body);
  // post_limit, which is 30 seconds unless the environment sets another value, bounds the whole
  // POST.
  request.timeout = env.post_limit;
  auto response = http::send(request);
  // A transport failure (no connection, timeout) is told apart from an answer with a non-success
  // status, which is handled below.
  if (!response) {
    TLOG_ERROR(kFeedbackTarget, "❌ [Feedback] Webhook request failed: {}",
               log_safe(response.error().message()));
    return fail("Failed to submit feedback. Please check your connection and try again.");
  }
  if (response->ok()) {
    TLOG_INFO(kFeedbackTarget, "✅ [Feedback] Bug report submitted successfully");
    return {};
  }
  const std::string status = status_text(*response);
  TLOG_ERROR(kFeedbackTarget, "❌ [Feedback] Webhook failed with status {}: {}", status,
             log_safe(llm::byte_preview(llm::body_text(*response), 1000)));
  // The user sees only the status, for example "Feedback service returned error (500 Internal
  // Server Error)".
  return fail(fmt::format("Feedback service returned error ({}). Please try again later.", status));
}

}  // namespace tandemix::magic
