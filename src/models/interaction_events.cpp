/*
 * Names and writes the chat turn's events, and runs the tool execution tracker's life. Each
 * event's name comes from a compile-time specialization chosen by its type. to_json writes that
 * name under "type" and then copies the payload's keys beside it. A tracker is built by create,
 * which gives it a random id and the start time. It is finished by mark_completed, which reads the
 * clock again to set the duration and status. After that it is read by to_started_event and
 * to_summary.
 */
#include "models/interaction_events.hpp"

#include <chrono>

#include "support/crypto.hpp"

namespace tandemix::models {

namespace {

// Only declared: a variant alternative without a specialization below fails to compile.
template <class T>
constexpr std::string_view name_for();
template <>
constexpr std::string_view name_for<LLMContentEvent>() {
  return "llm-content-received";
}
template <>
constexpr std::string_view name_for<LLMThoughtsEvent>() {
  return "llm-thoughts-received";
}
template <>
constexpr std::string_view name_for<ToolExecutionStartedEvent>() {
  return "tool-execution-started";
}
template <>
constexpr std::string_view name_for<ToolExecutionCompletedEvent>() {
  return "tool-execution-completed";
}
template <>
constexpr std::string_view name_for<InteractionCompleteEvent>() {
  return "interaction-complete";
}
template <>
constexpr std::string_view name_for<InteractionErrorEvent>() {
  return "interaction-error";
}
template <>
constexpr std::string_view name_for<InteractionCancelledEvent>() {
  return "interaction-cancelled";
}

}  // namespace

std::string_view event_name(const InteractionEvent& event) {
  // Picks the name by the type the variant holds, with no runtime table.
  return std::visit([](const auto& e) { return name_for<std::decay_t<decltype(e)>>(); }, event);
}

Json to_json(const InteractionEvent& event) {
  return std::visit(
      [](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // The payload keys are assigned after "type", so a payload key named "type" would replace
        // it; none of the payloads has one.
        Json out = Json::object();
        out["type"] = std::string(name_for<T>());
        Json payload = write_json(e);
        // Values are moved out of the temporary payload rather than copied.
        for (auto it = payload.begin(); it != payload.end(); ++it) out[it.key()] = std::move(*it);
        return out;
      },
      event);
}

uint64_t epoch_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Returning 0 here keeps the unsigned casts below from seeing a negative count.
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The whole seconds and the remainder are converted separately. For example, 1.234567 s gives 1
  // * 1000 + 234567000 / 1000000 = 1234 ms.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 +
         static_cast<uint64_t>(nanos.count()) / 1000000;
}

ToolExecutionTracker ToolExecutionTracker::create(std::string tool_use_id, std::string tool_name,
                                                  nlohmann::json parameters) {
  ToolExecutionTracker tracker;
  tracker.execution_id = uuid_v4();
  tracker.started_at = epoch_millis_now();
  tracker.tool_use_id = std::move(tool_use_id);
  tracker.tool_name = std::move(tool_name);
  tracker.parameters = std::move(parameters);
  return tracker;
}

void ToolExecutionTracker::mark_completed(bool success, std::optional<nlohmann::json> result,
                                          std::optional<std::string> error) {
  mark_completed_at(epoch_millis_now(), success, std::move(result), std::move(error));
}

void ToolExecutionTracker::mark_completed_at(uint64_t now_ms, bool success,
                                             std::optional<nlohmann::json> result,
                                             std::optional<std::string> error) {
  // For example, started_at 5000 and now_ms 4990 give 0 instead of wrapping the unsigned
  // difference.
  execution_time_ms = now_ms > started_at ? now_ms - started_at : 0;
  // The only place status changes; until this call the tracker reads as a success.
  status = success ? ToolExecutionStatus::kSuccess : ToolExecutionStatus::kError;
  this->result = std::move(result);
  this->error = std::move(error);
}

ToolExecutionStartedEvent ToolExecutionTracker::to_started_event(int64_t conversation_id) const {
  // The parameters are converted from nlohmann::json to Json for the event payload.
  return ToolExecutionStartedEvent{conversation_id, execution_id,     tool_use_id,
                                   tool_name,       Json(parameters), started_at};
}

ToolExecutionSummary ToolExecutionTracker::to_summary() const {
  ToolExecutionSummary summary;
  summary.tool_name = tool_name;
  summary.status = status;
  summary.execution_time_ms = execution_time_ms;
  // For example, 42 gives "Completed in 42ms"; a failure with no error text gives "Unknown error".
  if (status == ToolExecutionStatus::kSuccess)
    summary.description = "Completed in " + std::to_string(execution_time_ms) + "ms";
  else
    summary.description = error ? *error : "Unknown error";
  return summary;
}

}  // namespace tandemix::models
