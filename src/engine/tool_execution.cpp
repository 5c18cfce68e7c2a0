#include "engine/tool_execution.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "logging/logger.hpp"
#include "models/failure_facts.hpp"
#include "support/log_text.hpp"

namespace tandemix::engine {

namespace {

// What one task hands back. `task_failed` marks a task that died without a
// result (an exception escaped the call).
struct TaskResult {
  size_t index = 0;
  bool success = false;
  bool task_failed = false;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
  uint64_t duration_ms = 0;
  bool timed_out = false;
  // A call that failed in the exchange: the facts its card is worded by.
  std::optional<models::FailureFacts> failure;
};

// Shared between the waiting thread and the tasks; outlives a cancelled round.
struct RoundChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<TaskResult> done;
  bool cancelled = false;
};

uint64_t whole_millis(std::chrono::steady_clock::duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 +
         static_cast<uint64_t>(nanos.count()) / 1000000;
}

// A server reports a tool's own failure inside a normal answer ("isError":
// true); the call failed all the same, and the model must be told so. The
// error is the answer's text, so the user sees what the server said.
std::optional<std::string> reported_tool_error(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto flag = answer.find("isError");
  if (flag == answer.end() || !flag->is_boolean() || !flag->get<bool>()) return std::nullopt;
  std::string text;
  if (auto content = answer.find("content"); content != answer.end() && content->is_array()) {
    for (const auto& block : *content) {
      auto type = block.find("type");
      auto piece = block.find("text");
      if (type == block.end() || *type != "text" || piece == block.end() || !piece->is_string())
        continue;
      if (!text.empty()) text += "\n";
      text += piece->get<std::string>();
    }
  }
  if (text.empty()) text = "The tool reported an error without a message";
  return text;
}

}  // namespace

ToolExecutionManager::ToolExecutionManager(platform::EventSink& events, TaskRunner& tasks,
                                           std::shared_ptr<ToolExecutor> tools,
                                           ToolUsageSink* usage, int64_t conversation_id)
    : m_events(events),
      m_tasks(tasks),
      m_tools(std::move(tools)),
      m_usage(usage),
      m_conversation_id(conversation_id) {}

void ToolExecutionManager::emit_tool_completed_event(
    const models::ToolExecutionCompletedEvent& event) const {
  models::InteractionEvent wrapped = event;
  auto emitted = m_events.emit(models::event_name(wrapped), models::to_json(wrapped));
  if (!emitted)
    TLOG_ERROR(kToolExecutionTarget, "Failed to emit tool completed event: {}",
               emitted.error().message());
}

ToolPhase ToolExecutionManager::execute_tools_parallel(const std::vector<provider::ToolCall>& calls,
                                                       const std::string& desk_id,
                                                       const CancelToken& cancel) const {
  TLOG_INFO(kToolExecutionTarget, "⚡ Starting parallel execution of {} tools for desk: {}",
            calls.size(), desk_id);
  ToolPhase phase;
  if (calls.empty()) return phase;

  phase.trackers.reserve(calls.size());
  for (const auto& call : calls)
    phase.trackers.push_back(models::ToolExecutionTracker::create(call.id, call.name, call.input));

  for (const auto& tracker : phase.trackers) {
    models::InteractionEvent started = tracker.to_started_event(m_conversation_id);
    auto emitted = m_events.emit(models::event_name(started), models::to_json(started));
    if (!emitted)
      TLOG_ERROR(kToolExecutionTarget, "Failed to emit tool started event: {}",
                 emitted.error().message());
  }

  auto channel = std::make_shared<RoundChannel>();
  // Fired by the waiting loop once it has taken the cancel (so a call cut
  // short by it is never mistaken for a finished one); every running call
  // is told to stop through it.
  CancelToken round_abort;
  CancelRegistration on_cancel(cancel, [channel] {
    {
      std::lock_guard lock(channel->mutex);
      channel->cancelled = true;
    }
    channel->cv.notify_all();
  });

  for (size_t i = 0; i < phase.trackers.size(); ++i) {
    const auto& tracker = phase.trackers[i];
    // The task owns copies of everything it reads, plus the shared channel.
    m_tasks.spawn([channel, round_abort, tools = m_tools, index = i, desk_id,
                   tool_name = tracker.tool_name, tool_use_id = tracker.tool_use_id,
                   input = tracker.parameters]() mutable {
      TaskResult out;
      out.index = index;
      auto start = std::chrono::steady_clock::now();
      try {
        TLOG_INFO(kToolExecutionTarget, "🔨 Executing tool: {} (id: {})", tool_name, tool_use_id);
        auto called = tools->call_tool(desk_id, tool_name, std::move(input), round_abort);
        out.duration_ms = whole_millis(std::chrono::steady_clock::now() - start);
        if (called) {
          if (auto reported = reported_tool_error(*called)) {
            TLOG_ERROR(kToolExecutionTarget, "❌ Tool {} reported an error: {}", tool_name,
                       tools->text_for_log(desk_id, *reported));
            // The error carries the server's text; a failure has no result,
            // so neither the event nor the stored item shows the raw answer.
            out.error = std::move(*reported);
          } else {
            TLOG_INFO(kToolExecutionTarget, "✅ Tool {} completed in {}ms", tool_name,
                      out.duration_ms);
            out.success = true;
            out.result = std::move(*called);
          }
        } else {
          // A server that ended or dropped the answer says so in a line of
          // its own: the failure is logged once.
          if (models::reported_by_its_session(called.error()))
            TLOG_DEBUG(kToolExecutionTarget, "❌ Tool {} failed: {}", tool_name,
                       called.error().message());
          else
            TLOG_ERROR(kToolExecutionTarget, "❌ Tool {} failed: {}", tool_name,
                       called.error().message());
          out.error = called.error().message();
          out.timed_out = called.error().is(ErrorKind::kTimeout);
          if (!called.error().is(ErrorKind::kCancelled))
            out.failure = models::tool_call_facts(called.error());
        }
      } catch (const std::exception& e) {
        out = TaskResult{index,
                         false,
                         true,
                         std::nullopt,
                         std::string(e.what()),
                         whole_millis(std::chrono::steady_clock::now() - start),
                         false,
                         std::nullopt};
      } catch (...) {
        out = TaskResult{index,
                         false,
                         true,
                         std::nullopt,
                         std::string("unknown failure"),
                         whole_millis(std::chrono::steady_clock::now() - start),
                         false,
                         std::nullopt};
      }
      {
        std::lock_guard lock(channel->mutex);
        channel->done.push_back(std::move(out));
      }
      channel->cv.notify_all();
    });
  }

  std::vector<bool> completed(phase.trackers.size(), false);
  size_t received = 0;
  const size_t total = phase.trackers.size();
  while (received < total) {
    std::deque<TaskResult> batch;
    bool cancelled = false;
    {
      std::unique_lock lock(channel->mutex);
      channel->cv.wait(lock, [&] { return !channel->done.empty() || channel->cancelled; });
      batch.swap(channel->done);
      cancelled = channel->cancelled;
    }
    // Results that arrived before the cancel are kept: those calls finished.
    for (auto& result : batch) {
      if (result.index >= total || completed[result.index]) continue;
      auto& tracker = phase.trackers[result.index];
      if (result.task_failed) {
        std::string text = "Tool execution task failed: " + result.error.value_or("");
        TLOG_ERROR(kToolExecutionTarget, "❌ {}", text);
        result.error = std::move(text);
      }
      tracker.mark_completed(result.success, result.result, result.error);
      tracker.failure = result.failure;
      completed[result.index] = true;
      models::ToolExecutionCompletedEvent event{
          m_conversation_id, tracker.execution_id, tracker.tool_use_id,
          tracker.tool_name, result.success,       tracker.result ? Json(*tracker.result) : Json(),
          tracker.error,     result.duration_ms,   models::epoch_millis_now()};
      emit_tool_completed_event(event);
      if (m_usage)
        m_usage->tool_finished(ToolUsage{desk_id, tracker.tool_name, result.success, tracker.error,
                                         result.duration_ms, result.timed_out});
      ++received;
      TLOG_DEBUG(kToolExecutionTarget, "🏁 Tool execution progress: {}/{} completed", received,
                 total);
    }
    if (received >= total) break;
    if (cancelled) {
      TLOG_INFO(kToolExecutionTarget, "🛑 Tool execution cancelled by user, aborting all tasks");
      round_abort.cancel();
      phase.cancelled = true;
      for (size_t i = 0; i < total; ++i) {
        if (completed[i]) continue;
        auto& tracker = phase.trackers[i];
        tracker.mark_completed(false, std::nullopt, std::string(kCancelledByUser));
        ++phase.cancelled_tools;
        emit_tool_completed_event(models::ToolExecutionCompletedEvent{
            m_conversation_id, tracker.execution_id, tracker.tool_use_id, tracker.tool_name, false,
            Json(), std::string(kCancelledByUser), tracker.execution_time_ms,
            models::epoch_millis_now()});
      }
      return phase;
    }
  }
  TLOG_INFO(kToolExecutionTarget, "✅ All {} tools completed execution", total);
  return phase;
}

}  // namespace tandemix::engine
