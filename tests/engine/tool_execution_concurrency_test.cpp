// The parallel tool phase of one round: events, order, failures, cancel.
#include <gtest/gtest.h>

#include <thread>

#include "engine/engine_fakes.hpp"
#include "engine/tool_execution.hpp"
#include "kit/test_kit.hpp"

namespace tandemix::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::RecordingEventSink;
using testkit::engine_fakes::answer_after;
using testkit::engine_fakes::FakeTools;
using testkit::engine_fakes::RecordingUsage;
using testkit::engine_fakes::ToolScript;

// Each test gets a new sink, set of fake tools, usage recorder and task runner. manager() builds a
// ToolExecutionManager over them for conversation 42, the id every event must carry.
class ToolPhaseTest : public ::testing::Test {
 protected:
  ToolExecutionManager manager() { return ToolExecutionManager(events, tasks, tools, &usage, 42); }
  // The toolName of each recorded event of one kind, in the order emitted, used to check finishing
  // order.
  std::vector<std::string> names(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& e : events.events_named(event)) out.push_back(e.payload["toolName"]);
    return out;
  }

  RecordingEventSink events;
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  RecordingUsage usage;
  // Declared last, so it is destroyed first, before the sink, tools and usage that its tasks write
  // to.
  TaskRunner tasks;
};

// With no calls the phase returns at once: no trackers, no cancel and not a single event.
TEST_F(ToolPhaseTest, NoCallsNoEvents) {
  auto phase = manager().execute_tools_parallel({}, "desk-1", CancelToken());
  EXPECT_TRUE(phase.trackers.empty());
  EXPECT_FALSE(phase.cancelled);
  EXPECT_TRUE(events.events().empty());
}

TEST_F(ToolPhaseTest, CallsRunTogetherAndKeepCallOrder) {
  // Each call answers only after the one before it in the chain was reported
  // done: the calls finish in the order fast, mid, slow, the reverse of call
  // order, which only calls running together can do.
  tools->add("slow", ToolScript{.delay = 300ms, .before_answer = answer_after(events, "mid")});
  tools->add("mid", ToolScript{.before_answer = answer_after(events, "fast")});
  tools->add("fast", ToolScript{.delay = 0ms,
                                .result = json{{"content", json::array()}, {"isError", true}}});
  std::vector<provider::ToolCall> calls = {{"u1", "slow", json{{"n", 1}}},
                                           {"u2", "mid", json{{"n", 2}}},
                                           {"u3", "fast", json{{"n", 3}}}};
  auto phase = manager().execute_tools_parallel(calls, "desk-1", CancelToken());
  ASSERT_EQ(phase.trackers.size(), 3u);
  EXPECT_FALSE(phase.cancelled);
  // Trackers come back in call order, whatever order the calls finish in.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(phase.trackers[i].tool_use_id, calls[i].id);
    EXPECT_EQ(phase.trackers[i].parameters, calls[i].input);
  }
  EXPECT_EQ(phase.trackers[0].status, models::ToolExecutionStatus::kSuccess);
  EXPECT_EQ(phase.trackers[1].status, models::ToolExecutionStatus::kSuccess);
  // A tool that reports isError failed: an error, no result.
  EXPECT_EQ(phase.trackers[2].status, models::ToolExecutionStatus::kError);
  EXPECT_FALSE(phase.trackers[2].result.has_value());
  EXPECT_EQ(phase.trackers[2].error, "The tool reported an error without a message");

  // All started events first, in call order; completions in finishing order.
  auto all = events.events();
  // Six events: three starts, then three completions, with nothing else in between.
  ASSERT_EQ(all.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].name, "tool-execution-started");
    EXPECT_EQ(all[i].payload["type"], "tool-execution-started");
    EXPECT_EQ(all[i].payload["conversationId"], 42);
    EXPECT_EQ(all[i].payload["toolExecutionId"], phase.trackers[i].execution_id);
    EXPECT_EQ(all[i].payload["startedAt"], phase.trackers[i].started_at);
  }
  // The completion order fast, mid, slow proves the calls overlapped. Run one at a time in call
  // order, slow would have finished first.
  EXPECT_EQ(names("tool-execution-completed"), (std::vector<std::string>{"fast", "mid", "slow"}));
  auto done = events.events_named("tool-execution-completed");
  EXPECT_EQ(done[2].payload["success"], true);
  EXPECT_TRUE(done[2].payload["errorMessage"].is_null());
  EXPECT_EQ(done[2].payload["resultData"]["content"][0]["text"], "ok");
  // The time counts slow's 300ms delay, so it cannot fall below it.
  EXPECT_GE(done[2].payload["executionTimeMs"].get<uint64_t>(), 300u);
  // Usage is recorded once per call, including the isError one, each with the desk id passed in.
  EXPECT_EQ(usage.usages().size(), 3u);
  EXPECT_EQ(usage.usages()[0].desk_id, "desk-1");
}

TEST_F(ToolPhaseTest, AnAnswerMarkedAsErrorIsAFailedCall) {
  // The error text joins only the text items with a newline and skips the image item, giving "MCP
  // error -32602: bad\nsecond line".
  json answer = {{"content", json::array({{{"type", "text"}, {"text", "MCP error -32602: bad"}},
                                          {{"type", "image"}, {"data", "AA=="}},
                                          {{"type", "text"}, {"text", "second line"}}})},
                 {"isError", true}};
  tools->add("echo", ToolScript{.result = answer});
  // isError false is a success and keeps the server's answer as the result.
  tools->add("fine", ToolScript{.result = json{{"content", json::array()}, {"isError", false}}});
  auto phase = manager().execute_tools_parallel(
      {{"u1", "echo", json::object()}, {"u2", "fine", json::object()}}, "desk-1", CancelToken());
  ASSERT_EQ(phase.trackers.size(), 2u);
  EXPECT_EQ(phase.trackers[0].status, models::ToolExecutionStatus::kError);
  EXPECT_EQ(phase.trackers[0].error, "MCP error -32602: bad\nsecond line");
  // The server's answer is not a result: the failed card shows the error
  // alone, live and after a reload of the stored item.
  EXPECT_FALSE(phase.trackers[0].result.has_value());
  EXPECT_EQ(phase.trackers[1].status, models::ToolExecutionStatus::kSuccess);
  EXPECT_FALSE(phase.trackers[1].error.has_value());
  auto completed = events.events_named("tool-execution-completed");
  ASSERT_EQ(completed.size(), 2u);
  for (const auto& e : completed) {
    bool failed = e.payload["toolName"] == "echo";
    EXPECT_EQ(e.payload["success"], !failed);
    if (failed) {
      EXPECT_EQ(e.payload["errorMessage"], "MCP error -32602: bad\nsecond line");
      // For the failed call, resultData is present as a key but null.
      ASSERT_TRUE(e.payload.contains("resultData"));
      EXPECT_TRUE(e.payload["resultData"].is_null()) << e.payload.dump();
    } else {
      EXPECT_TRUE(e.payload["errorMessage"].is_null());
      EXPECT_EQ(e.payload["resultData"]["isError"], false);
    }
  }
  // The model is told the call failed, in the server's words.
  auto block = provider::ToolResultForApi::from(phase.trackers[0]).to_block();
  EXPECT_EQ(block["is_error"], true);
  EXPECT_EQ(block["content"][0]["text"], "MCP error -32602: bad\nsecond line");
  ASSERT_EQ(usage.usages().size(), 2u);
  // Usage marks success only for the call the server did not flag.
  for (const auto& u : usage.usages()) EXPECT_EQ(u.success, u.tool_name == "fine");
}

TEST_F(ToolPhaseTest, ATimedOutCallIsToldByItsKind) {
  // timed_out in usage comes from the error kind, not the wording. broken's message mentions
  // timing out but it is not counted as a time-out.
  tools->add("late", ToolScript{.error_kind = ErrorKind::kTimeout,
                                .error = "Tool execution timed out after 30 seconds"});
  tools->add("broken", ToolScript{.error = "timed out, says the server"});
  manager().execute_tools_parallel(
      {{"u1", "late", json::object()}, {"u2", "broken", json::object()}}, "desk-1", CancelToken());
  ASSERT_EQ(usage.usages().size(), 2u);
  for (const auto& u : usage.usages()) EXPECT_EQ(u.timed_out, u.tool_name == "late") << u.tool_name;
}

TEST_F(ToolPhaseTest, FailuresEndOnlyTheirOwnCall) {
  tools->add("ok", ToolScript{});
  tools->add("broken", ToolScript{.error = "Service not connected"});
  tools->add("crash", ToolScript{.throws = true});
  // "missing" has no script, so the manager's lookup fails with a message naming the tool and the
  // desk.
  std::vector<provider::ToolCall> calls = {{"u1", "ok", json::object()},
                                           {"u2", "missing", json::object()},
                                           {"u3", "broken", json::object()},
                                           {"u4", "crash", json::object()}};
  auto phase = manager().execute_tools_parallel(calls, "desk-1", CancelToken());
  ASSERT_EQ(phase.trackers.size(), 4u);
  EXPECT_EQ(phase.trackers[0].status, models::ToolExecutionStatus::kSuccess);
  EXPECT_EQ(phase.trackers[1].error, "Tool 'missing' not found in desk desk-1");
  EXPECT_EQ(phase.trackers[2].error, "Service not connected");
  // A task that dies without a result still ends its call, with an event.
  EXPECT_EQ(phase.trackers[3].status, models::ToolExecutionStatus::kError);
  // A task that throws is caught by the phase and turned into an error on its own tracker. The
  // other three calls finish normally.
  EXPECT_EQ(phase.trackers[3].error, "Tool execution task failed: tool task crashed");
  // Every call, failed or not, gets exactly one completion event.
  EXPECT_EQ(events.events_named("tool-execution-completed").size(), 4u);
  for (const auto& e : events.events_named("tool-execution-completed")) {
    if (e.payload["toolName"] == "ok") continue;
    EXPECT_EQ(e.payload["success"], false);
    EXPECT_TRUE(e.payload["resultData"].is_null());
  }
}

TEST_F(ToolPhaseTest, CancelKeepsFinishedCallsAndCutsTheOthers) {
  tools->add("quick", ToolScript{});
  tools->add("stuck", ToolScript{.delay = 30s});
  // deaf ignores the cancel and would finish after 2s; stuck would take 30s.
  tools->add("deaf", ToolScript{.delay = 2s, .ignore_cancel = true});
  std::vector<provider::ToolCall> calls = {{"u1", "quick", json::object()},
                                           {"u2", "stuck", json::object()},
                                           {"u3", "deaf", json::object()}};
  CancelToken cancel;
  // Cancels only once quick's completion is reported, so quick is finished and the other two are
  // still running.
  std::thread canceller([&] {
    EXPECT_TRUE(events.wait_for("tool-execution-completed"));
    cancel.cancel();
  });
  auto phase = manager().execute_tools_parallel(calls, "desk-1", cancel);
  // Joined before any check, so the thread's expectation has run and the token is no longer in
  // use.
  canceller.join();
  EXPECT_TRUE(phase.cancelled);
  // Only the two unfinished calls count as cancelled tools.
  EXPECT_EQ(phase.cancelled_tools, 2u);
  ASSERT_EQ(phase.trackers.size(), 3u);
  EXPECT_EQ(phase.trackers[0].status, models::ToolExecutionStatus::kSuccess);
  EXPECT_TRUE(phase.trackers[0].result);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(phase.trackers[i].status, models::ToolExecutionStatus::kError);
    EXPECT_EQ(phase.trackers[i].error, "Cancelled by user");
  }
  auto done = events.events_named("tool-execution-completed");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].payload["toolName"], "quick");
  EXPECT_EQ(done[1].payload["toolName"], "stuck");
  // The cut calls are reported after quick, in call order.
  EXPECT_EQ(done[2].payload["toolName"], "deaf");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(done[i].payload["success"], false);
    EXPECT_TRUE(done[i].payload["resultData"].is_null());
    EXPECT_EQ(done[i].payload["errorMessage"], "Cancelled by user");
  }
  // The late result of the call that ignored the cancel is dropped.
  tasks.wait_idle();
  // Once the runner is idle, deaf's late answer has come and gone without adding an event or a
  // usage record: usage holds only quick's.
  EXPECT_EQ(events.events_named("tool-execution-completed").size(), 3u);
  EXPECT_EQ(usage.usages().size(), 1u);
}

// Emit failures are only logged: each call still ends with its tracker, and both the start and the
// completion failures show up in the log.
TEST_F(ToolPhaseTest, FailedEmitsDoNotStopTheRound) {
  tools->add("ok", ToolScript{});
  events.set_fail(true);
  testkit::LogCapture logs;
  auto phase = manager().execute_tools_parallel({{"u1", "ok", json::object()}}, "d", CancelToken());
  EXPECT_EQ(phase.trackers.size(), 1u);
  EXPECT_TRUE(logs.contains("Failed to emit tool started event: "));
  EXPECT_TRUE(logs.contains("Failed to emit tool completed event: "));
}

}  // namespace
}  // namespace tandemix::engine
