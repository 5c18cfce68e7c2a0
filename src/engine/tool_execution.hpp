#pragma once
// Runs the tool calls of one round at the same time and reports each call's
// start and end to the interface ("tool-execution-started" /
// "tool-execution-completed").
//
// Threading: execute_tools_parallel runs on the chat turn's worker and
// blocks until every call has ended or the turn is cancelled. Each call runs
// as its own task on the elastic task runner and reports only through its
// result; trackers, counters and events are touched by the waiting thread
// alone. A cancelled round returns at once: calls still running are told to
// stop through their cancel token and their late results are dropped (the
// tasks own everything they touch, so they may outlive the round).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/ports.hpp"
#include "llm/provider.hpp"
#include "models/interaction_events.hpp"
#include "platform/platform.hpp"
#include "support/cancel.hpp"
#include "support/tasks.hpp"

namespace tandemix::engine {

inline constexpr const char* kToolExecutionTarget = "quillmar_tandemix::commands::tool_execution";
inline constexpr const char* kCancelledByUser = "Cancelled by user";
inline constexpr const char* kToolExecutionCancelled = "Tool execution cancelled by user";

// The outcome of one round's tool phase: one completed tracker per call, in
// call order. When the turn was cancelled, calls that had finished keep
// their results and the others end as "Cancelled by user".
struct ToolPhase {
  std::vector<models::ToolExecutionTracker> trackers;
  bool cancelled = false;
  uint32_t cancelled_tools = 0;
};

class ToolExecutionManager {
 public:
  // `events`, `tasks` and `usage` outlive the manager (they belong to the
  // App); `tools` is shared with the call tasks, which may outlive a
  // cancelled round.
  ToolExecutionManager(platform::EventSink& events, TaskRunner& tasks,
                       std::shared_ptr<ToolExecutor> tools, ToolUsageSink* usage,
                       int64_t conversation_id);

  ToolPhase execute_tools_parallel(const std::vector<provider::ToolCall>& calls,
                                   const std::string& desk_id, const CancelToken& cancel) const;

  void emit_tool_completed_event(const models::ToolExecutionCompletedEvent& event) const;

 private:
  platform::EventSink& m_events;
  TaskRunner& m_tasks;
  std::shared_ptr<ToolExecutor> m_tools;
  ToolUsageSink* m_usage;
  int64_t m_conversation_id;
};

}  // namespace tandemix::engine
