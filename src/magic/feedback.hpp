#pragma once
// Feedback reports: a user's bug report about one conversation becomes a
// support ticket. The signed-in user, the conversation's tool calls and the
// desk's tool servers are read from the local database, the model analyses
// the report (the AnalyzeBugReport magic operation; when that fails the
// ticket says so instead), and the Markdown ticket goes to the build's
// feedback webhook as one JSON POST. Nothing is stored and nothing is
// retried.
//
// Threading: submit_feedback blocks its worker thread; no database
// connection is held while the model or the webhook is awaited. Several
// reports may run at once; they share nothing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "magic/operation.hpp"
#include "support/result.hpp"

namespace tandemix::magic {

inline constexpr const char* kFeedbackTarget = "quillmar_tandemix::commands::feedback";
inline constexpr std::string_view kFeedbackNotConfigured =
    "Feedback is not configured for this build";

// One tool call of the conversation, from its stored item.
struct ToolExecutionDetail {
  std::string name;
  std::string status;  // "FAILED" when an error (even an empty one) is stored, else "SUCCESS"
  nlohmann::json parameters = nlohmann::json::object();
  std::uint64_t result_size_chars = 0;  // bytes of the stored result text
  std::optional<std::string> error;
  std::int64_t execution_time_ms = 0;
};
// {"error", "executionTimeMs", "name", "parameters", "resultSizeChars", "status"}
nlohmann::json to_json(const ToolExecutionDetail& detail);

struct ServerSummary {
  std::string name;
  std::string package_name;  // the argument after "-y", else the command, else "unknown"
};

struct UserInfo {
  std::string name;
  std::string email;
};

// The user of the most recently used active session; ("Unknown User",
// kPlaceholderEmail) without one.
Result<UserInfo> get_user_info(const std::filesystem::path& db_path);
// The conversation's stored tool calls by round, then sequence.
Result<std::vector<ToolExecutionDetail>> fetch_tool_execution_history(
    const std::filesystem::path& db_path, std::int64_t conversation_id);
// The desk's active tool servers, in the database's order.
Result<std::vector<ServerSummary>> fetch_mcp_servers(const std::filesystem::path& db_path,
                                                     const std::string& desk_id);

// "### Action Sequence" and one block per call ("No tool executions
// recorded" for none). Values of parameters whose key looks like a secret
// (token, key, secret, password, auth, cookie) are masked.
std::string format_tool_executions_markdown(const std::vector<ToolExecutionDetail>& executions);

// True for parameter keys whose values the ticket must not show.
bool is_secret_key(std::string_view key);

struct FeedbackEnvironment {
  MagicEnvironment magic;   // runs the analysis
  std::string webhook_url;  // empty: feedback is not configured for this build
  std::string platform;     // "Platform:" line of the ticket ("linux")
  std::chrono::milliseconds post_limit = std::chrono::seconds(30);
};

// The operating system's name in lower case ("linux").
std::string current_platform_name();

Result<void> submit_feedback(const FeedbackEnvironment& env, std::string feedback,
                             std::int64_t conversation_id, std::string desk_id);

}  // namespace tandemix::magic
