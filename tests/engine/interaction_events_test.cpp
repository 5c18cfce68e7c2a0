// The wire form of the chat turn's events and result, the tool execution
// tracker, the tool result the model gets, and the small text rules of the
// chat turn (error kind, attachment labels, the model's message text).
#include "models/interaction_events.hpp"

#include <gtest/gtest.h>

#include "engine/attachments.hpp"
#include "engine/chat_turn.hpp"
#include "engine/orchestrator.hpp"

namespace tandemix::models {
namespace {

using nlohmann::json;

// Reads the keys in the object's own iteration order, so comparing against a list such as type,
// conversationId, content checks the order the keys were written in, not just which keys are
// there.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// For every variant, event_name must match the "type" the JSON carries, and that key comes first.
// All of the variant's fields follow in a fixed order, and fields whose value is absent still
// appear as keys.
TEST(InteractionEvents, EveryVariantWritesItsNameFirstAndEveryKeyInOrder) {
  struct Case {
    InteractionEvent event;
    std::string name;
    std::vector<std::string> keys;
  };
  // Empty optionals still have keys in the expected lists: the content event's nullopt thoughts
  // gives "thoughts", and the error event with nullopt context and default FailureFacts still
  // writes "context" and "failure".
  const std::vector<Case> cases = {
      {LLMContentEvent{7, "hi", 1, true, std::nullopt},
       "llm-content-received",
       {"type", "conversationId", "content", "interactionRound", "isFinal", "thoughts"}},
      {LLMThoughtsEvent{7, "hmm", 2},
       "llm-thoughts-received",
       {"type", "conversationId", "thoughts", "interactionRound"}},
      {ToolExecutionStartedEvent{7, "e", "u", "t", Json{{"a", 1}}, 5},
       "tool-execution-started",
       {"type", "conversationId", "toolExecutionId", "toolUseId", "toolName", "parameters",
        "startedAt"}},
      {ToolExecutionCompletedEvent{7, "e", "u", "t", false, Json(), "boom", 3, 9},
       "tool-execution-completed",
       {"type", "conversationId", "toolExecutionId", "toolUseId", "toolName", "success",
        "resultData", "errorMessage", "executionTimeMs", "completedAt"}},
      {InteractionCompleteEvent{7, 1, 0, true, {}},
       "interaction-complete",
       {"type", "conversationId", "totalRounds", "totalToolsExecuted", "conversationComplete",
        "toolSummary"}},
      {InteractionErrorEvent{7, "x", InteractionErrorType::kApiError, 0, std::nullopt, {}},
       "interaction-error",
       {"type", "conversationId", "error", "errorType", "interactionRound", "context", "failure"}},
      {InteractionCancelledEvent{7, 2, 1},
       "interaction-cancelled",
       {"type", "conversationId", "interactionRound", "cancelledTools"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_name(c.event), c.name);
    Json written = to_json(c.event);
    EXPECT_EQ(written["type"], c.name);
    // Streaming c.name tells which variant broke when only the key order differs.
    EXPECT_EQ(keys_of(written), c.keys) << c.name;
  }
}

TEST(InteractionEvents, AbsentValuesAreNullAndFreeValuesStayJson) {
  Json content = to_json(LLMContentEvent{7, "", 1, false, std::nullopt});
  // An absent optional is written as JSON null rather than left out, so the page can read the key
  // either way.
  EXPECT_TRUE(content["thoughts"].is_null());

  Json failed = to_json(ToolExecutionCompletedEvent{7, "e", "u", "t", false, Json(), "boom", 3, 9});
  EXPECT_TRUE(failed["resultData"].is_null());
  Json ok = to_json(ToolExecutionCompletedEvent{7, "e", "u", "t", true, Json::array({1, "two"}),
                                                std::nullopt, 3, 9});
  EXPECT_TRUE(ok["errorMessage"].is_null());
  // The result is passed through as written: an array of a number and a string comes back
  // unchanged.
  EXPECT_EQ(ok["resultData"], Json::array({1, "two"}));

  auto tracker = ToolExecutionTracker::create("u", "t", json{{"b", 2}, {"a", "x"}});
  Json started = to_json(tracker.to_started_event(7));
  // The parameters were given as b then a but dump as a then b, because nlohmann::json keeps
  // object keys sorted; the started event carries them as they are, with no reordering of its own.
  EXPECT_EQ(started["parameters"].dump(), R"({"a":"x","b":2})");

  // Only step and unreachable are set; every other failure field is written as null, as the
  // expected object below spells out key by key.
  FailureFacts facts;
  facts.step = FailureStep::kRequest;
  facts.unreachable = true;
  Json error =
      to_json(InteractionErrorEvent{7, "x", InteractionErrorType::kToolError, 3, "Desk: d", facts});
  // The error kind goes on the wire in kebab case, e.g. kToolError becomes "tool-error".
  EXPECT_EQ(error["errorType"], "tool-error");
  EXPECT_EQ(error["context"], "Desk: d");
  EXPECT_EQ(error["failure"], (Json{{"vendor", nullptr},
                                    {"step", "request"},
                                    {"statusCode", nullptr},
                                    {"unreachable", true},
                                    {"reason", nullptr},
                                    {"exitStatus", nullptr},
                                    {"signal", nullptr}}));
}

// write_json writes the complete-event record that is returned as the turn's result. Unlike
// to_json of the same struct, it has no "type" key, and each tool summary uses camelCase keys with
// the status as "success".
TEST(InteractionEvents, TheResultRecordHasNoType) {
  InteractionCompleteEvent done{
      7, 2, 1, true, {{"echo", ToolExecutionStatus::kSuccess, 4, "Completed in 4ms"}}};
  Json written = write_json(done);
  EXPECT_EQ(keys_of(written),
            (std::vector<std::string>{"conversationId", "totalRounds", "totalToolsExecuted",
                                      "conversationComplete", "toolSummary"}));
  EXPECT_EQ(
      written["toolSummary"][0].dump(),
      R"({"toolName":"echo","status":"success","executionTimeMs":4,"description":"Completed in 4ms"})");
}

TEST(ToolExecutionTracker, StartsAsSuccessWithAFreshId) {
  auto a = ToolExecutionTracker::create("toolu_1", "echo", json{{"x", 1}});
  auto b = ToolExecutionTracker::create("toolu_1", "echo", json{{"x", 1}});
  // 36 characters with a '4' at index 14 is the layout of a version-4 UUID. Two creations with
  // identical arguments must still get different ids.
  EXPECT_EQ(a.execution_id.size(), 36u);
  EXPECT_EQ(a.execution_id[14], '4');
  EXPECT_NE(a.execution_id, b.execution_id);
  // A fresh tracker counts as a success with zero time, no result and no error until it is marked
  // completed.
  EXPECT_EQ(a.status, ToolExecutionStatus::kSuccess);
  EXPECT_EQ(a.execution_time_ms, 0u);
  EXPECT_FALSE(a.result);
  EXPECT_FALSE(a.error);
  // started_at is read from the clock at creation. It must be past this fixed bound rather than
  // left at zero.
  EXPECT_GT(a.started_at, 1'700'000'000'000u);
}

TEST(ToolExecutionTracker, CompletionRules) {
  auto t = ToolExecutionTracker::create("u", "echo", json::object());
  // Same millisecond: "Completed in 0ms".
  t.mark_completed_at(t.started_at, true, json{{"ok", true}}, std::nullopt);
  // The duration is the completion time minus started_at, so equal times give 0ms.
  EXPECT_EQ(t.to_summary().description, "Completed in 0ms");

  // A clock set back saturates at 0.
  t.mark_completed_at(t.started_at - 500, true, std::nullopt, std::nullopt);
  EXPECT_EQ(t.execution_time_ms, 0u);
  EXPECT_FALSE(t.result);  // an absent result clears the earlier one

  // A second completion overwrites the first.
  t.mark_completed_at(t.started_at + 42, false, std::nullopt, std::nullopt);
  // Each mark replaces status, time and result outright: here 42ms past start, failed, and the
  // earlier success is gone.
  EXPECT_EQ(t.status, ToolExecutionStatus::kError);
  EXPECT_EQ(t.execution_time_ms, 42u);
  auto summary = t.to_summary();
  EXPECT_EQ(summary.status, ToolExecutionStatus::kError);
  // A failure with no error text is described as "Unknown error".
  EXPECT_EQ(summary.description, "Unknown error");

  t.mark_completed_at(t.started_at + 7, false, std::nullopt, "Server not found");
  EXPECT_EQ(t.to_summary().description, "Server not found");
  t.mark_completed_at(t.started_at + 7, true, json("r"), std::nullopt);
  // The description follows the latest status. After a success it gives the time (7ms) even though
  // an error message was set just before.
  EXPECT_EQ(t.to_summary().description, "Completed in 7ms");
}

// The block's is_error follows only the tracker's success. An isError inside the result does not
// set it, and when both a result and an error are set, the result's JSON text is what the model
// gets.
TEST(ToolResultForModel, BlockFromTracker) {
  struct Case {
    bool success;
    std::optional<json> result;
    std::optional<std::string> error;
    std::string text;
    bool is_error;
  };
  // In order, the cases cover: a pretty-printed result with 2-space indent, the error text alone,
  // success with nothing, a failed call whose string result is dumped with its quotes, and invalid
  // UTF-8 that nlohmann::json cannot dump, which gives a fixed message.
  const std::vector<Case> cases = {
      {true, json{{"content", json::array()}, {"isError", true}}, std::nullopt,
       "{\n  \"content\": [],\n  \"isError\": true\n}", false},
      {false, std::nullopt, "Tool execution timed out after 30 seconds",
       "Tool execution timed out after 30 seconds", true},
      {true, std::nullopt, std::nullopt, "No result data", false},
      {false, json("partial"), "late failure", "\"partial\"", true},
      {true, json("\xff\xfe"), std::nullopt, "Failed to serialize result", false},
  };
  for (const auto& c : cases) {
    auto tracker = ToolExecutionTracker::create("toolu_9", "echo", json::object());
    tracker.mark_completed(c.success, c.result, c.error);
    auto for_api = provider::ToolResultForApi::from(tracker);
    EXPECT_EQ(for_api.tool_use_id, "toolu_9");
    EXPECT_EQ(for_api.succeeded, c.success);
    json block = for_api.to_block();
    EXPECT_EQ(block["type"], "tool_result");
    EXPECT_EQ(block["tool_use_id"], "toolu_9");
    EXPECT_EQ(block["content"].size(), 1u);
    EXPECT_EQ(block["content"][0]["type"], "text");
    EXPECT_EQ(block["content"][0]["text"], c.text);
    EXPECT_EQ(block["is_error"], c.is_error);
  }
}

// The cases pin what classify_error does with capitalised and lowercase words. "API" in capitals
// wins even when tool wording follows. "Failed to save tool execution" is a tool error. Lowercase
// "api", "Tool failed" and unrelated text all give kUnknown.
TEST(ChatTurnRules, ErrorKindFromText) {
  const std::vector<std::pair<std::string, InteractionErrorType>> cases = {
      {"Anthropic API error: overloaded", InteractionErrorType::kApiError},
      {"API and tool both", InteractionErrorType::kApiError},
      {"Failed to save tool execution: disk full", InteractionErrorType::kToolError},
      {"api down", InteractionErrorType::kUnknown},
      {"Tool failed", InteractionErrorType::kUnknown},
      {"Desk not found: desk-1", InteractionErrorType::kUnknown},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(engine::classify_error(text), type) << text;
}

TEST(ChatTurnRules, AttachmentLabels) {
  // The media type ignores the extension's case (B.PNG is png). With no extension, or a dot only
  // in a directory name, it falls back to image/jpeg.
  const std::vector<std::pair<std::string, std::string>> media = {
      {"/a/b.png", "image/png"},   {"/a/B.PNG", "image/png"},  {"/a/c.gif", "image/gif"},
      {"/a/d.webp", "image/webp"}, {"/a/e.jpg", "image/jpeg"}, {"/a/f", "image/jpeg"},
      {"/a.png/f", "image/jpeg"}};
  for (const auto& [path, type] : media) EXPECT_EQ(engine::image_media_type(path), type) << path;
  // Unlike the media type, the data label is case-sensitive: .CSV is only a "data file", and so
  // are no extension and unknown extensions.
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"/x/t.csv", "CSV data"},   {"/x/t.CSV", "data file"}, {"/x/t.tsv", "TSV data"},
      {"/x/t.json", "JSON data"}, {"/x/t", "data file"},     {"/x/t.xml", "data file"}};
  for (const auto& [path, label] : labels) EXPECT_EQ(engine::data_file_label(path), label) << path;
}

TEST(ChatTurnRules, MessageTextForTheModel) {
  // The text is the timestamp in brackets, " - ", then the message. Each attachment is followed by
  // a blank line, so the text ends in "\n\n" only when there are attachments.
  EXPECT_EQ(engine::message_text_for_model("2026-01-02 03:04:05", "Hi", {}),
            "[2026-01-02 03:04:05] - Hi");
  EXPECT_EQ(engine::message_text_for_model("2026-01-02 03:04:05", "Hi", {"A", "B"}),
            "[2026-01-02 03:04:05] - Hi\n\nA\n\nB\n\n");
}

}  // namespace
}  // namespace tandemix::models
