#pragma once
// Payloads of the events the native side pushes to the interface about
// conversations and chat turns, the chat turn's result record, and the
// engine's record of one tool call (ToolExecutionTracker), from which the
// tool events, the stored tool-execution item, the summary line and the tool
// result for the model are all derived.
//
// Wire form: camelCase keys in declared order; an absent optional is written
// as null, never left out. Tool inputs and results are free JSON values
// (nlohmann::json, keys in ascending byte order).
//
// Plain values; a tracker is owned by the round that made it and touched by
// one thread at a time.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/failure_facts.hpp"
#include "support/json.hpp"

namespace tandemix::models {

// "conversation-updated": sent after every stored chat item and every title
// change.
struct ConversationUpdatedEvent {
  int64_t conversation_id = 0;
  std::string title;
  int32_t message_count = 0;
};

inline auto json_fields(const ConversationUpdatedEvent*) {
  return std::make_tuple(json_field("conversationId", &ConversationUpdatedEvent::conversation_id),
                         json_field("title", &ConversationUpdatedEvent::title),
                         json_field("messageCount", &ConversationUpdatedEvent::message_count));
}

inline constexpr const char* kConversationUpdatedEvent = "conversation-updated";

// ----- vocabulary -----

enum class ToolExecutionStatus { kSuccess, kError };

inline auto json_enum_names(const ToolExecutionStatus*) {
  return std::array{std::pair{ToolExecutionStatus::kSuccess, std::string_view("success")},
                    std::pair{ToolExecutionStatus::kError, std::string_view("error")}};
}

// The engine produces kApiError, kToolError and kUnknown; the other two are
// part of the vocabulary the interface accepts.
enum class InteractionErrorType {
  kApiError,
  kToolError,
  kConfigurationError,
  kParseError,
  kUnknown
};

inline auto json_enum_names(const InteractionErrorType*) {
  return std::array{
      std::pair{InteractionErrorType::kApiError, std::string_view("api-error")},
      std::pair{InteractionErrorType::kToolError, std::string_view("tool-error")},
      std::pair{InteractionErrorType::kConfigurationError, std::string_view("configuration-error")},
      std::pair{InteractionErrorType::kParseError, std::string_view("parse-error")},
      std::pair{InteractionErrorType::kUnknown, std::string_view("unknown")}};
}

// ----- payloads -----

struct LLMContentEvent {
  int64_t conversation_id = 0;
  std::string content;
  uint32_t interaction_round = 0;
  bool is_final = false;
  std::optional<std::string> thoughts;
};

inline auto json_fields(const LLMContentEvent*) {
  return std::make_tuple(json_field("conversationId", &LLMContentEvent::conversation_id),
                         json_field("content", &LLMContentEvent::content),
                         json_field("interactionRound", &LLMContentEvent::interaction_round),
                         json_field("isFinal", &LLMContentEvent::is_final),
                         json_field("thoughts", &LLMContentEvent::thoughts));
}

struct LLMThoughtsEvent {
  int64_t conversation_id = 0;
  std::string thoughts;
  uint32_t interaction_round = 0;
};

inline auto json_fields(const LLMThoughtsEvent*) {
  return std::make_tuple(json_field("conversationId", &LLMThoughtsEvent::conversation_id),
                         json_field("thoughts", &LLMThoughtsEvent::thoughts),
                         json_field("interactionRound", &LLMThoughtsEvent::interaction_round));
}

struct ToolExecutionStartedEvent {
  int64_t conversation_id = 0;
  std::string tool_execution_id;
  std::string tool_use_id;
  std::string tool_name;
  Json parameters;
  uint64_t started_at = 0;
};

inline auto json_fields(const ToolExecutionStartedEvent*) {
  return std::make_tuple(
      json_field("conversationId", &ToolExecutionStartedEvent::conversation_id),
      json_field("toolExecutionId", &ToolExecutionStartedEvent::tool_execution_id),
      json_field("toolUseId", &ToolExecutionStartedEvent::tool_use_id),
      json_field("toolName", &ToolExecutionStartedEvent::tool_name),
      json_field("parameters", &ToolExecutionStartedEvent::parameters),
      json_field("startedAt", &ToolExecutionStartedEvent::started_at));
}

struct ToolExecutionCompletedEvent {
  int64_t conversation_id = 0;
  std::string tool_execution_id;
  std::string tool_use_id;
  std::string tool_name;
  bool success = false;
  Json result_data;  // null when absent
  std::optional<std::string> error_message;
  uint64_t execution_time_ms = 0;
  uint64_t completed_at = 0;
};

inline auto json_fields(const ToolExecutionCompletedEvent*) {
  return std::make_tuple(
      json_field("conversationId", &ToolExecutionCompletedEvent::conversation_id),
      json_field("toolExecutionId", &ToolExecutionCompletedEvent::tool_execution_id),
      json_field("toolUseId", &ToolExecutionCompletedEvent::tool_use_id),
      json_field("toolName", &ToolExecutionCompletedEvent::tool_name),
      json_field("success", &ToolExecutionCompletedEvent::success),
      json_field("resultData", &ToolExecutionCompletedEvent::result_data),
      json_field("errorMessage", &ToolExecutionCompletedEvent::error_message),
      json_field("executionTimeMs", &ToolExecutionCompletedEvent::execution_time_ms),
      json_field("completedAt", &ToolExecutionCompletedEvent::completed_at));
}

struct ToolExecutionSummary {
  std::string tool_name;
  ToolExecutionStatus status = ToolExecutionStatus::kSuccess;
  uint64_t execution_time_ms = 0;
  std::string description;
};

inline auto json_fields(const ToolExecutionSummary*) {
  return std::make_tuple(json_field("toolName", &ToolExecutionSummary::tool_name),
                         json_field("status", &ToolExecutionSummary::status),
                         json_field("executionTimeMs", &ToolExecutionSummary::execution_time_ms),
                         json_field("description", &ToolExecutionSummary::description));
}

// Also the result of `execute_llm_interaction` (written without "type").
struct InteractionCompleteEvent {
  int64_t conversation_id = 0;
  uint32_t total_rounds = 0;
  uint32_t total_tools_executed = 0;
  bool conversation_complete = false;
  std::vector<ToolExecutionSummary> tool_summary;
};

inline auto json_fields(const InteractionCompleteEvent*) {
  return std::make_tuple(
      json_field("conversationId", &InteractionCompleteEvent::conversation_id),
      json_field("totalRounds", &InteractionCompleteEvent::total_rounds),
      json_field("totalToolsExecuted", &InteractionCompleteEvent::total_tools_executed),
      json_field("conversationComplete", &InteractionCompleteEvent::conversation_complete),
      json_field("toolSummary", &InteractionCompleteEvent::tool_summary));
}

struct InteractionErrorEvent {
  int64_t conversation_id = 0;
  std::string error;
  InteractionErrorType error_type = InteractionErrorType::kUnknown;
  uint32_t interaction_round = 0;
  std::optional<std::string> context;
  // What the interface words the failure by, so it never reads the text;
  // the stored error item keeps the same facts.
  FailureFacts failure;
};

inline auto json_fields(const InteractionErrorEvent*) {
  return std::make_tuple(json_field("conversationId", &InteractionErrorEvent::conversation_id),
                         json_field("error", &InteractionErrorEvent::error),
                         json_field("errorType", &InteractionErrorEvent::error_type),
                         json_field("interactionRound", &InteractionErrorEvent::interaction_round),
                         json_field("context", &InteractionErrorEvent::context),
                         json_field("failure", &InteractionErrorEvent::failure));
}

struct InteractionCancelledEvent {
  int64_t conversation_id = 0;
  uint32_t interaction_round = 0;
  uint32_t cancelled_tools = 0;
};

inline auto json_fields(const InteractionCancelledEvent*) {
  return std::make_tuple(
      json_field("conversationId", &InteractionCancelledEvent::conversation_id),
      json_field("interactionRound", &InteractionCancelledEvent::interaction_round),
      json_field("cancelledTools", &InteractionCancelledEvent::cancelled_tools));
}

// One value per event of a chat turn. Written as one object whose first key
// "type" is the event's name, followed by the payload's keys; the event is
// emitted under that same name.
using InteractionEvent = std::variant<LLMContentEvent, LLMThoughtsEvent, ToolExecutionStartedEvent,
                                      ToolExecutionCompletedEvent, InteractionCompleteEvent,
                                      InteractionErrorEvent, InteractionCancelledEvent>;

// "llm-content-received", "llm-thoughts-received", "tool-execution-started",
// "tool-execution-completed", "interaction-complete", "interaction-error",
// "interaction-cancelled".
std::string_view event_name(const InteractionEvent& event);
Json to_json(const InteractionEvent& event);

// ----- the tool execution tracker -----

// Milliseconds since the Unix epoch from the system clock; 0 before the epoch.
uint64_t epoch_millis_now();

// The engine's record of one tool call. Made when the round's calls are
// known, completed once by the tool execution (a second completion
// overwrites the first), then read for events, the stored item, the summary
// and the tool result sent back to the model.
struct ToolExecutionTracker {
  std::string execution_id;  // random UUID v4, lowercase hyphenated
  std::string tool_use_id;
  std::string tool_name;
  std::optional<std::string> error;
  nlohmann::json parameters;
  std::optional<nlohmann::json> result;
  uint64_t started_at = 0;
  uint64_t execution_time_ms = 0;
  ToolExecutionStatus status = ToolExecutionStatus::kSuccess;
  // A call that failed in the exchange with its server (not a tool's own
  // error result, not a cancel): what its stored item keeps in `metadata`.
  std::optional<FailureFacts> failure;

  // A new tracker: fresh execution id, started now, status success.
  static ToolExecutionTracker create(std::string tool_use_id, std::string tool_name,
                                     nlohmann::json parameters);
  // Records the end of the call; the duration saturates at 0 when the clock
  // was set back.
  void mark_completed(bool success, std::optional<nlohmann::json> result,
                      std::optional<std::string> error);
  void mark_completed_at(uint64_t now_ms, bool success, std::optional<nlohmann::json> result,
                         std::optional<std::string> error);

  ToolExecutionStartedEvent to_started_event(int64_t conversation_id) const;
  // "Completed in {ms}ms" for a success; the error, or "Unknown error".
  ToolExecutionSummary to_summary() const;
};

}  // namespace tandemix::models
