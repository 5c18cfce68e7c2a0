// Chat turns end to end on a real database file, with the model APIs faked
// by a loopback server speaking each vendor's wire format: the turn's
// events, stored items, the requests the model gets, the round limit, the
// busy check, cancellation, provider errors and attachments.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>

#include "commands/process_file_rows.hpp"
#include "db/database.hpp"
#include "engine/attachments.hpp"
#include "engine/chat_turn_fixture.hpp"
#include "file_policy/user_files.hpp"

namespace tandemix::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::engine_fakes::answer_after;
using testkit::engine_fakes::ToolScript;
namespace fakes = testkit::llm_fakes;

// All vendors share one conversation, so stored items pile up. The six checked after the loop are
// two per turn, one turn per vendor.
TEST_F(ChatTurnTest, TurnWithoutToolsForEachVendor) {
  for (const auto& vendor : vendors()) {
    SCOPED_TRACE(vendor.name);
    use(vendor);
    events().clear();
    // Counting from before lets each vendor's check look only at the request its own turn made.
    size_t before = server.request_count();
    server.enqueue(vendor.text("Hello back"));
    Json history = Json::array({{{"role", "user"}, {"content", "Earlier"}},
                                {{"role", "assistant"}, {"content", "Answer"}}});
    auto answer = test_app().invoke("execute_llm_interaction", turn_args("Hi there", {}, history));
    ASSERT_TRUE(answer) << answer.error().message();
    // Comparing the dump checks the exact keys, values and their order, not just that the needed
    // fields are present.
    Json result = *parse_json(*answer);
    EXPECT_EQ(result.dump(), "{\"conversationId\":" + std::to_string(conversation) +
                                 ",\"totalRounds\":1,\"totalToolsExecuted\":0,"
                                 "\"conversationComplete\":true,\"toolSummary\":[]}");

    EXPECT_EQ(turn_events(),
              (std::vector<std::string>{"llm-content-received", "interaction-complete"}));
    auto content = events().events_named("llm-content-received").at(0).payload;
    EXPECT_EQ(content["content"], "Hello back");
    EXPECT_EQ(content["isFinal"], true);
    EXPECT_EQ(content["interactionRound"], 1);
    Json complete = events().events_named("interaction-complete").at(0).payload;
    // The completion event carries the command's result plus a "type" field. Once that field is
    // removed, the two must be equal.
    complete.erase("type");
    EXPECT_EQ(complete, result);

    ASSERT_EQ(server.request_count(), before + 1);
    const auto request = server.requests().back();
    std::string body = request.body;
    // The active model is the model sent, and a desk without tools sends none.
    EXPECT_NE((request.path + body).find(vendor.model_id), std::string::npos) << body;
    EXPECT_EQ(body.find("\"tools\""), std::string::npos);
    EXPECT_NE(body.find("Earlier"), std::string::npos);
    std::smatch m;
    // The model gets the text with a bracketed timestamp and " - " in front, while the stored item
    // keeps the text as typed.
    EXPECT_TRUE(
        std::regex_search(body, m, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] - Hi there)")));
  }
  // Per turn: the user's text as typed, then the answer.
  auto stored = items();
  ASSERT_EQ(stored.size(), 6u);
  // The items come in user/assistant pairs, so i steps by two and i + 1 is the answer to turn i.
  for (size_t i = 0; i < stored.size(); i += 2) {
    EXPECT_EQ(stored[i].item_type, "user");
    EXPECT_EQ(stored[i].content, "Hi there");
    EXPECT_FALSE(stored[i].file_resource_ids);
    EXPECT_TRUE(std::regex_match(stored[i].item_id, std::regex(R"(user_\d+_\d+)")));
    EXPECT_EQ(stored[i + 1].item_type, "assistant");
    EXPECT_EQ(stored[i + 1].content, "Hello back");
    EXPECT_EQ(stored[i + 1].round_number, 1);
    EXPECT_TRUE(std::regex_match(stored[i + 1].item_id, std::regex(R"(assistant_\d+_1)")));
    // The answer's sequence comes right after its user item, with nothing between them.
    EXPECT_EQ(stored[i + 1].sequence, stored[i].sequence + 1);
  }
  // The conversation is no longer marked running once the turn has returned.
  EXPECT_FALSE(app().state<InteractionState>().is_running(conversation));
}

TEST_F(ChatTurnTest, TwoParallelToolCallsOverTwoRounds) {
  // Search sleeps 200 ms, and its answer also waits for an event about weather. Weather fails at
  // once, so the order of completions is fixed whatever the scheduling.
  tools->add(
      "search",
      ToolScript{.delay = 200ms,
                 .result = json{{"content", json::array({{{"type", "text"}, {"text", "3 hits"}}})}},
                 .before_answer = answer_after(events(), "weather")});
  tools->add("weather", ToolScript{.error = "Tool execution timed out after 30 seconds"});
  for (const auto& vendor : vendors()) {
    SCOPED_TRACE(vendor.name);
    use(vendor);
    events().clear();
    size_t first = server.request_count();
    // The first reply asks for both calls in one round. The second reply ends the turn in round
    // two.
    server.enqueue(vendor.tools({{"call_1", "search", json{{"q", "rust"}}},
                                 {"call_2", "weather", json{{"city", "Oslo"}}}}));
    server.enqueue(vendor.text("Done."));
    size_t items_before = items().size();

    auto result = run_turn("Look it up");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->total_rounds, 2u);
    EXPECT_EQ(result->total_tools_executed, 2u);
    EXPECT_TRUE(result->conversation_complete);
    ASSERT_EQ(result->tool_summary.size(), 2u);
    EXPECT_EQ(result->tool_summary[0].tool_name, "search");
    EXPECT_EQ(result->tool_summary[0].status, models::ToolExecutionStatus::kSuccess);
    EXPECT_EQ(result->tool_summary[1].description, "Tool execution timed out after 30 seconds");

    // Both starts come before either completion, so the calls run side by side rather than one
    // after the other.
    EXPECT_EQ(turn_events(),
              (std::vector<std::string>{"llm-content-received", "tool-execution-started",
                                        "tool-execution-started", "tool-execution-completed",
                                        "tool-execution-completed", "llm-content-received",
                                        "interaction-complete"}));
    auto contents = events().events_named("llm-content-received");
    // The first round's text is not final because tool calls follow it.
    EXPECT_EQ(contents[0].payload["isFinal"], false);
    EXPECT_EQ(contents[0].payload["content"], "Let me look.");
    EXPECT_EQ(contents[1].payload["interactionRound"], 2);
    auto started = events().events_named("tool-execution-started");
    EXPECT_EQ(started[0].payload["toolName"], "search");
    EXPECT_EQ(started[0].payload["parameters"], Json({{"q", "rust"}}));
    EXPECT_EQ(started[1].payload["toolName"], "weather");
    // The failing call ends first; the slow one after it.
    auto completed = events().events_named("tool-execution-completed");
    EXPECT_EQ(completed[0].payload["toolName"], "weather");
    EXPECT_EQ(completed[0].payload["errorMessage"], "Tool execution timed out after 30 seconds");
    EXPECT_EQ(completed[1].payload["resultData"]["content"][0]["text"], "3 hits");

    // user, assistant (round 1), one item per call in call order, assistant (round 2).
    auto stored = items();
    // Five items: user, round-one assistant, two tool items and the round-two assistant.
    ASSERT_EQ(stored.size(), items_before + 5);
    std::vector<models::ChatMessageItem> turn(stored.begin() + items_before, stored.end());
    EXPECT_EQ(turn[0].item_type, "user");
    EXPECT_EQ(turn[1].item_type, "assistant");
    EXPECT_EQ(turn[1].content, "Let me look.");
    EXPECT_EQ(turn[1].round_number, 1);
    EXPECT_EQ(turn[2].item_type, "tool_execution");
    EXPECT_EQ(turn[2].tool_name, "search");
    EXPECT_EQ(turn[2].item_id, "tool_exec_" + *turn[2].execution_id);
    // The item id is built from the execution id, and that id matches the event's toolExecutionId,
    // which ties the live card to the stored row.
    EXPECT_EQ(turn[2].execution_id, started[0].payload["toolExecutionId"].get<std::string>());
    EXPECT_EQ(turn[2].parameters, R"({"q":"rust"})");
    // The script gave "type" before "text", but the stored result has the keys in sorted order, as
    // nlohmann::json keeps object keys.
    EXPECT_EQ(turn[2].result, R"({"content":[{"text":"3 hits","type":"text"}]})");
    EXPECT_FALSE(turn[2].error);
    // The measured time includes the scripted 200 ms delay.
    EXPECT_GE(*turn[2].execution_time_ms, 200);
    EXPECT_EQ(turn[3].tool_name, "weather");
    EXPECT_FALSE(turn[3].result);
    EXPECT_EQ(turn[3].error, "Tool execution timed out after 30 seconds");
    // Tool items carry the round of the model reply that asked for them, so round 1 here.
    EXPECT_EQ(turn[3].round_number, 1);
    EXPECT_EQ(turn[4].item_type, "assistant");
    EXPECT_EQ(turn[4].content, "Done.");
    EXPECT_EQ(turn[4].round_number, 2);
    for (size_t i = 1; i < turn.size(); ++i) EXPECT_EQ(turn[i].sequence, turn[i - 1].sequence + 1);

    // The second request carries the model's turn and both results.
    ASSERT_EQ(server.request_count(), first + 2);
    std::string second = server.requests()[first + 1].body;
    EXPECT_NE(second.find("3 hits"), std::string::npos);
    EXPECT_NE(second.find("Tool execution timed out after 30 seconds"), std::string::npos);
    // The first request of this vendor's turn must list the tools, or the model could not have
    // called them.
    EXPECT_NE(request_body(first).dump().find("search"), std::string::npos)
        << "the tool list reaches the model";
  }
  // The Anthropic wire shows the exact blocks.
  json second = request_body(1);
  const json& messages = second["messages"];
  const json& results = messages.back();
  EXPECT_EQ(results["role"], "user");
  ASSERT_EQ(results["content"].size(), 2u);
  EXPECT_EQ(results["content"][0]["tool_use_id"], "call_1");
  EXPECT_EQ(results["content"][0]["is_error"], false);
  // The tool result is sent as JSON pretty-printed with a two-space indent, not in its compact
  // stored form.
  EXPECT_EQ(results["content"][0]["content"][0]["text"],
            "{\n  \"content\": [\n    {\n      \"text\": \"3 hits\",\n      \"type\": \"text\"\n   "
            " }\n  ]\n}");
  EXPECT_EQ(results["content"][1]["is_error"], true);
  // The assistant's tool-use turn is the message just before the results. Index 1 of its content
  // follows the text block at index 0.
  const json& assistant = messages[messages.size() - 2];
  EXPECT_EQ(assistant["role"], "assistant");
  EXPECT_EQ(assistant["content"][1]["type"], "tool_use");
  EXPECT_EQ(assistant["content"][1]["id"], "call_1");
}

TEST_F(ChatTurnTest, StopsAfterFifteenRounds) {
  tools->add("again", ToolScript{});
  for (int i = 0; i < 16; ++i)
    server.enqueue(vendors()[0].tools({{"call_" + std::to_string(i), "again", json::object()}}));
  testkit::LogCapture logs;
  auto result = run_turn("Loop");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(server.request_count(), 15u);
  EXPECT_EQ(result->total_rounds, 15u);
  EXPECT_EQ(result->total_tools_executed, 15u);
  EXPECT_FALSE(result->conversation_complete);
  EXPECT_TRUE(logs.contains(
      "⚠️ Interaction chain terminated after 15 rounds to prevent infinite loops"));
  // The 15th round's call ran and was stored.
  auto stored = items();
  // One user item plus fifteen rounds of assistant and tool item each: 1 + 15 × 2 = 31.
  ASSERT_EQ(stored.size(), 1u + 15 * 2);
  EXPECT_EQ(stored.back().item_type, "tool_execution");
  EXPECT_EQ(stored.back().round_number, 15);
}

TEST_F(ChatTurnTest, SecondTurnIsRefusedAndStoresNothing) {
  tools->add("hold", ToolScript{});
  // hold blocks "hold" until release(), and wait_started(1) makes sure the first turn is inside a
  // round and registered as running.
  tools->hold("hold");
  server.enqueue(vendors()[0].tools({{"call_1", "hold", json::object()}}));
  server.enqueue(vendors()[0].text("first done"));
  auto first = std::async(std::launch::async, [&] { return run_turn("First"); });
  ASSERT_TRUE(tools->wait_started(1));
  size_t stored = items().size();

  auto second = test_app().invoke("execute_llm_interaction", turn_args("Second"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "An interaction is already in progress for this conversation. Please wait for it to "
            "complete or cancel it first.");
  // The refused turn stored nothing, not even its user item.
  EXPECT_EQ(items().size(), stored);

  tools->release();
  auto result = first.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->total_rounds, 2u);
  // Two requests in all: the first turn's two rounds. The refused turn never reached the model.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(ChatTurnTest, CancelDuringTheProviderCall) {
  // slow_head delays the reply, and waiting for the request means the cancel lands while the
  // provider call is in flight.
  server.enqueue(fakes::slow_head(vendors()[0].text("too late")));
  auto turn = std::async(std::launch::async, [&] {
    return test_app().invoke("execute_llm_interaction", turn_args("Hi"));
  });
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  auto cancelled = test_app().invoke("cancel_llm_interaction", {{"conversationId", conversation}});
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  // A successful cancel answers the JSON literal null.
  EXPECT_EQ(*cancelled, "null");
  // A second cancel of the same turn is fine too.
  auto again = test_app().invoke("cancel_llm_interaction", {{"conversationId", conversation}});
  // The turn may already have ended by the second cancel, so either success or the
  // no-active-interaction error is accepted.
  EXPECT_TRUE(again || again.error().message() == kNoActiveInteraction);

  ASSERT_EQ(turn.wait_for(5s), std::future_status::ready);
  auto answer = turn.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Interaction cancelled");
  // Only the user item was stored, and the cancelled turn sent no events.
  EXPECT_EQ(item_kinds(), (std::vector<std::string>{"user"}));
  EXPECT_TRUE(turn_events().empty());

  // After the turn has ended, nothing is registered, so cancel fails.
  auto none = test_app().invoke("cancel_llm_interaction", {{"conversationId", conversation}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No active interaction found for this conversation");
}

TEST_F(ChatTurnTest, CancelDuringToolCalls) {
  tools->add("quick", ToolScript{.result = json{{"content", json::array()}}});
  // "quick" returns at once while "stuck" would run for 30 s. Waiting for both starts and one
  // completion means the cancel arrives while only "stuck" is running.
  tools->add("stuck", ToolScript{.delay = 30s});
  server.enqueue(vendors()[0].tools(
      {{"call_1", "quick", json::object()}, {"call_2", "stuck", json::object()}}));
  auto turn = std::async(std::launch::async, [&] { return run_turn("Go"); });
  ASSERT_TRUE(tools->wait_started(2));
  ASSERT_TRUE(events().wait_for("tool-execution-completed"));
  ASSERT_TRUE(test_app().invoke("cancel_llm_interaction", {{"conversationId", conversation}}));

  ASSERT_EQ(turn.wait_for(5s), std::future_status::ready);
  auto result = turn.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrorKind::kCancelled));
  EXPECT_EQ(result.error().message(), "Interaction cancelled");

  EXPECT_EQ(item_kinds(), (std::vector<std::string>{"user", "assistant", "tool_execution:quick",
                                                    "tool_execution:stuck", "system"}));
  auto stored = items();
  EXPECT_EQ(stored[2].result, R"({"content":[]})");
  // The call still running when the cancel came is stored with an error and no result.
  EXPECT_EQ(stored[3].error, "Cancelled by user");
  EXPECT_FALSE(stored[3].result);
  EXPECT_EQ(stored[4].content, "User cancelled interaction");
  EXPECT_EQ(stored[4].round_number, 1);
  EXPECT_TRUE(std::regex_match(stored[4].item_id, std::regex(R"(cancel_\d+)")));

  EXPECT_EQ(turn_events(),
            (std::vector<std::string>{"llm-content-received", "tool-execution-started",
                                      "tool-execution-started", "tool-execution-completed",
                                      "tool-execution-completed", "interaction-cancelled"}));
  auto cancelled = events().events_named("interaction-cancelled").at(0).payload;
  EXPECT_EQ(cancelled["interactionRound"], 1);
  // One cancelled tool: "quick" had already finished, only "stuck" was cut off.
  EXPECT_EQ(cancelled["cancelledTools"], 1);
  EXPECT_FALSE(app().state<InteractionState>().is_running(conversation));
  // A single request shows no second round was started after the cancel.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ChatTurnTest, ProviderErrorIsStoredAndReported) {
  // The API echoes the key and happens to say "cancelled": still an error turn.
  server.enqueue(fakes::anthropic_error(
      529, "overloaded_error",
      std::string("Overloaded; request cancelled for key ") + kAnthropicKey));
  auto answer = test_app().invoke("execute_llm_interaction", turn_args("Hi"));
  ASSERT_FALSE(answer);
  // rfind at position 0 checks only whether the message starts with the prefix.
  EXPECT_EQ(answer.error().message().rfind("Interaction failed: ", 0), 0u)
      << answer.error().message();
  EXPECT_EQ(answer.error().message().find(kAnthropicKey), std::string::npos);

  auto stored = items();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].item_type, "system");
  EXPECT_EQ(stored[1].level, "error");
  EXPECT_EQ(stored[1].round_number, 1);
  EXPECT_TRUE(std::regex_match(stored[1].item_id, std::regex(R"(system_\d+)")));
  // The stored text is the error message without its "Interaction failed: " prefix.
  EXPECT_EQ("Interaction failed: " + *stored[1].content, answer.error().message());
  EXPECT_EQ(stored[1].content->find(kAnthropicKey), std::string::npos);
  EXPECT_NE(stored[1].content->find("Overloaded"), std::string::npos);

  EXPECT_EQ(turn_events(), (std::vector<std::string>{"interaction-error"}));
  auto error = events().events_named("interaction-error").at(0).payload;
  EXPECT_EQ(error["errorType"], "api-error");
  EXPECT_EQ(error["interactionRound"], 1);
  EXPECT_EQ(error["context"], "Desk: " + desk);
  EXPECT_EQ(error["error"], *stored[1].content);
  // With a 529 status the failure is recorded at the status step, with the vendor reached and no
  // reason, exit status or signal.
  EXPECT_EQ(error["failure"], (Json{{"vendor", "anthropic"},
                                    {"step", "status"},
                                    {"statusCode", 529},
                                    {"unreachable", false},
                                    {"reason", nullptr},
                                    {"exitStatus", nullptr},
                                    {"signal", nullptr}}));
  // The stored notice keeps the same facts, so a reload words it the same.
  EXPECT_EQ(stored[1].metadata, "{\"failure\":" + error["failure"].dump() + "}");
}

TEST_F(ChatTurnTest, TheErrorEventSaysHowTheModelApiFailed) {
  // The interface words the failure by these fields, never by the text.
  // The head arrives, then the connection closes mid-body: the status
  // stands and the vendor was reached.
  CannedResponse cut;
  // No status is set on cut, so the head reports 200. A partial body then stops mid-object.
  cut.chunks = {"{\"id\":"};
  cut.drop_after_chunks = true;
  // The copy inherits drop_after_chunks, and only its status and partial chunk change.
  CannedResponse cut_error = cut;
  cut_error.status = 503;
  cut_error.chunks = {"{\"type\":\"error\",\"er"};
  struct Case {
    const char* name;
    CannedResponse reply;
    Json status_code;
    bool unreachable;
    Json reason;
  };
  // Plain error statuses give no reason. A cut connection gives reason "cut_off" whether its
  // status was 200 or 503.
  const Case cases[] = {
      {"server error", CannedResponse::json(500, {{"type", "error"}}), 500, false, nullptr},
      {"bad gateway", CannedResponse::text(502, "<html>bad gateway</html>"), 502, false, nullptr},
      {"connection cut", cut, 200, false, "cut_off"},
      {"connection cut after an error status", cut_error, 503, false, "cut_off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs against every vendor, so each wire format has to report the failure the same
    // way.
    for (const Vendor& vendor : vendors()) {
      SCOPED_TRACE(vendor.name);
      use(vendor);
      events().clear();
      server.enqueue(c.reply);
      auto answer = test_app().invoke("execute_llm_interaction", turn_args("Hi"));
      ASSERT_FALSE(answer);
      auto error = events().events_named("interaction-error").at(0).payload;
      EXPECT_EQ(error["failure"]["statusCode"], c.status_code);
      EXPECT_EQ(error["failure"]["unreachable"], c.unreachable);
      EXPECT_EQ(error["failure"]["reason"], c.reason);
      EXPECT_EQ(error["failure"]["vendor"], vendor.name);
    }
  }
}

// A server that answers a call with "isError": true failed it: the event
// and the stored item carry the server's text as the error and no result,
// so the failed card shows no raw answer, live or after a reload.
TEST_F(ChatTurnTest, AToolErrorAnswerIsStoredAsAnErrorWithoutResult) {
  tools->add(
      "lookup",
      ToolScript{.result =
                     json{{"content", json::array({{{"type", "text"}, {"text", "no such city"}}})},
                          {"isError", true}}});
  // The model asks for "lookup" once and then answers, so the turn itself succeeds despite the
  // tool's error.
  server.enqueue(vendors()[0].tools({{"call_1", "lookup", json{{"city", "Atlantis"}}}}));
  server.enqueue(vendors()[0].text("Sorry."));
  auto result = run_turn("Weather?");
  ASSERT_TRUE(result) << result.error().message();
  auto completed = events().events_named("tool-execution-completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].payload["success"], false);
  EXPECT_EQ(completed[0].payload["errorMessage"], "no such city");
  // resultData is present but null, rather than left out, so the card is told there is no raw
  // answer.
  ASSERT_TRUE(completed[0].payload.contains("resultData"));
  EXPECT_TRUE(completed[0].payload["resultData"].is_null()) << completed[0].payload.dump();
  auto stored = items();
  ASSERT_EQ(item_kinds(),
            (std::vector<std::string>{"user", "assistant", "tool_execution:lookup", "assistant"}));
  EXPECT_FALSE(stored[2].result) << *stored[2].result;
  EXPECT_EQ(stored[2].error, "no such city");
}

TEST_F(ChatTurnTest, ATurnCompletesWhenNoEventCanBeDelivered) {
  tools->add("echo", ToolScript{});
  server.enqueue(vendors()[0].tools({{"call_1", "echo", json::object()}}));
  server.enqueue(vendors()[0].text("Done"));
  // From here every event emission fails, so the turn can only finish if send failures are logged
  // instead of aborting it.
  events().set_fail(true);
  testkit::LogCapture logs;
  auto result = run_turn("Hi");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->total_rounds, 2u);
  EXPECT_EQ(item_kinds(),
            (std::vector<std::string>{"user", "assistant", "tool_execution:echo", "assistant"}));
  EXPECT_TRUE(logs.contains("Failed to emit LLM content event: "));
  EXPECT_TRUE(logs.contains("Failed to emit interaction complete event: "));
  // Four stored items (user, assistant, tool, assistant) give four failed announcements, one each.
  EXPECT_EQ(logs.count("Failed to announce stored item "), 4u);
}

TEST_F(ChatTurnTest, FailuresBeforeTheRounds) {
  // No key for the active provider: nothing stored, nothing registered.
  ok("clear_llm_api_key", {{"provider", "gemini"}});
  // The third argument rewrites the turn's dependencies. Here the active model is forced to a
  // Gemini one after its key was cleared.
  auto no_key = run_turn("Hi", Json::array(), [](ChatTurnDeps& deps) {
    deps.active_model = [] {
      return Result<llm_types::LLMModel>(llm_types::GeminiModel::Gemini25Pro);
    };
  });
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(),
            "Failed to get Google Gemini API key: Google Gemini API key not configured. Please add "
            "your API key in Settings.");
  auto no_model = run_turn("Hi", Json::array(), [](ChatTurnDeps& deps) {
    // The active-model lookup itself fails here, so the turn stops before even the key is looked
    // up.
    deps.active_model = [] { return Result<llm_types::LLMModel>(fail("no settings table")); };
  });
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().message(), "Failed to get active model: no settings table");
  // Neither early failure stored an item, sent an event, left the conversation marked running or
  // called the model.
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(events().events().empty());
  EXPECT_FALSE(app().state<InteractionState>().is_running(conversation));
  EXPECT_EQ(server.request_count(), 0u);

  // An unknown desk fails before the first round: round 0 everywhere.
  desk = "desk-missing";
  use(vendors()[0]);
  size_t before = items().size();
  auto missing = test_app().invoke("execute_llm_interaction", turn_args("Hi"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Interaction failed: Desk not found: desk-missing");
  auto stored = items();
  // Two items: the user's message and the error notice, both stored before any round.
  ASSERT_EQ(stored.size(), before + 2);
  EXPECT_EQ(stored.back().round_number, 0);
  auto error = events().events_named("interaction-error").at(0).payload;
  EXPECT_EQ(error["interactionRound"], 0);
  // A missing desk is not an API failure, so the error type is "unknown".
  EXPECT_EQ(error["errorType"], "unknown");
}

TEST_F(ChatTurnTest, AttachmentsOfEachKind) {
  testkit::TempDir files;
  auto dir = files.path() / "files";
  std::filesystem::create_directories(dir);
  // The user dropped the folder on the window (the rows below stand for
  // what the attach button added from it).
  testkit::choose(app(), {dir});
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  int n = 0;
  // Inserts one resource row and returns its id. The available flag defaults to true, and
  // file_type may be NULL.
  auto add = [&](const std::string& name, const std::string& path, const std::string& type,
                 std::optional<std::string> file_type, bool available = true) {
    std::string id = "res-" + std::to_string(++n);
    exec(
        "INSERT INTO resources (id, path, name, resource_type, file_type, is_available) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6)",
        {id, path, name, type, file_type, available});
    return id;
  };
  // The last id has no row at all, so it tests a lookup that finds nothing.
  std::vector<std::string> ids = {
      add("pic.PNG", write("pic.PNG", "\x89PNG"), "file_path", "image"),
      add("photo.jpg", write("photo.jpg", "\xff\xd8"), "file_path", "image"),
      add("doc.pdf", write("doc.pdf", "%PDF-1.7"), "file_path", "pdf"),
      add("notes.txt", write("notes.txt", "line one"), "file_path", "text"),
      add("table.csv", write("table.csv", "a,b\n1,2"), "file_path", "data"),
      add("blob.bin", write("blob.bin", "\x01\x02"), "file_path", std::nullopt),
      add("bad.txt", write("bad.txt", "\xff\xfe"), "file_path", "text"),
      add("gone.txt", write("gone.txt", "still here"), "file_path", "text", false),
      add("moved.txt", (dir / "moved.txt").string(), "file_path", "text"),
      add("link", dir.string() + "/url", "url", "text"),
      "res-unknown",
  };
  server.enqueue(vendors()[0].text("Seen"));
  auto answer = test_app().invoke("execute_llm_interaction", turn_args("Look", ids));
  ASSERT_TRUE(answer) << answer.error().message();

  json body = request_body(0);
  const json& content = body["messages"].back()["content"];
  ASSERT_TRUE(content.is_array());
  // Four blocks: the text, two images and the PDF. The other files become parts of the text.
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[0]["type"], "text");
  // The upper-case ".PNG" name still gets the PNG media type.
  EXPECT_EQ(content[1]["source"]["media_type"], "image/png");
  EXPECT_EQ(content[1]["source"]["data"], "iVBORw==");
  EXPECT_EQ(content[2]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ(content[3]["type"], "document");
  EXPECT_EQ(content[3]["source"]["media_type"], "application/pdf");
  std::string text = content[0]["text"];
  // Each part is looked for on its own, so the order of the parts in the text is not checked.
  for (const char* part :
       {"] - Look\n\n--- File: notes.txt ---\nline one\n\n",
        "--- File: table.csv (CSV data) ---\na,b\n1,2\n\n",
        "--- File: blob.bin ---\n[Binary file - cannot display content]\n\n",
        "--- File: bad.txt (could not be read: stream did not contain valid UTF-8) ---\n\n",
        "--- File: gone.txt ---\n[File no longer available at original location]\n\n",
        "--- File: moved.txt ---\n[File not found]\n\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text;
  // Neither the URL resource nor the id without a row adds anything to the text.
  EXPECT_EQ(text.find("link"), std::string::npos);

  auto user = items().at(0);
  EXPECT_EQ(user.content, "Look");
  // The user item keeps every id it was sent with, including ones that produced no content.
  EXPECT_EQ(*parse_json(*user.file_resource_ids), Json(ids));
}

// A file over its limit is left out with a note: the user's message is
// stored and sent with the other attachments.
TEST_F(ChatTurnTest, OversizedAttachmentIsLeftOutAndTheMessageGoes) {
  testkit::TempDir user;
  auto big = user.path() / "big.txt";
  // One byte over the limit. The note's 1048577 means the limit is 1048576 bytes, the "1 MB" in
  // the message.
  std::ofstream(big) << std::string(kMaxTextAttachmentBytes + 1, 'a');
  auto small = user.path() / "small.txt";
  std::ofstream(small) << "fits";
  testkit::choose(app(), {user.path()});
  exec(
      "INSERT INTO resources (id, path, name, resource_type, file_type) VALUES "
      "('big', ?1, 'big.txt', 'file_path', 'text'), ('small', ?2, 'small.txt', 'file_path', "
      "'text')",
      {big.string(), small.string()});
  server.enqueue(vendors()[0].text("Noted"));
  auto answer = test_app().invoke("execute_llm_interaction", turn_args("Read", {"big", "small"}));
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(server.request_count(), 1u);
  // Without image or PDF blocks the message is plain text.
  const std::string text = request_body(0)["messages"].back()["content"];
  EXPECT_NE(text.find("--- File: big.txt (not attached: Attachment too large: big.txt is 1048577 "
                      "bytes; text and data files may be at most 1 MB) ---"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("--- File: small.txt ---\nfits"), std::string::npos) << text;
  // No run of the oversized file's bytes reached the request.
  EXPECT_EQ(text.find("aaaa"), std::string::npos);
  ASSERT_FALSE(items().empty());
  EXPECT_EQ(items().at(0).content, "Read");
}

// A build that knows nothing of grants sent a file from a data folder this
// build then upgrades: from the upgrade on it is the sender's, and a turn
// here sends its bytes. (What such a build sends after the upgrade grants
// nothing: tests/commands/user_resource_reads_itest.cpp.)
TEST_F(ChatTurnTest, AFileSentFromAnOlderBuildBeforeTheUpgradeIsSentAfterIt) {
  testkit::TempDir home;
  auto notes = home.path() / "Trip" / "notes.txt";
  testkit::write_file(notes, "from the old build");
  exec(
      "INSERT INTO resources (id, path, name, resource_type, file_type) VALUES "
      "('sent-there', ?1, 'notes.txt', 'file_path', 'text')",
      {notes.string()});
  exec(
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
      "file_resource_ids) VALUES ('older-build', ?1, 'user', 1, '[\"sent-there\"]')",
      {conversation});
  // The folder as that build (schema 2, no lists of users' files) kept it.
  for (const char* step : {"DROP TABLE user_resource_grants", "DROP TABLE user_files_read_up_to",
                           "DROP TABLE user_resources",
                           "UPDATE app_settings SET value = '2' WHERE key = 'schema_version'"})
    exec(step);
  ASSERT_TRUE(db::init_db(test_app().app()));  // the upgrade
  server.enqueue(vendors()[0].text("Seen"));
  // The file was never chosen through choose(), so it is sent only because the upgrade credits
  // files that earlier messages had already sent.
  auto answer = test_app().invoke("execute_llm_interaction", turn_args("Again", {"sent-there"}));
  ASSERT_TRUE(answer) << answer.error().message();
  const std::string text = request_body(0)["messages"].back()["content"];
  EXPECT_NE(text.find("--- File: notes.txt ---\nfrom the old build"), std::string::npos) << text;
}

// What a turn sends is what the page may have: a resource row of a file
// this user never chose (another account's, named by its id) is not read,
// and the model gets the reason instead of its bytes.
TEST_F(ChatTurnTest, AFileTheUserNeverChoseIsNotSent) {
  testkit::TempDir theirs;
  auto secret = theirs.path() / "Private" / "diary.txt";
  testkit::write_file(secret, "dear diary");
  exec(
      "INSERT INTO resources (id, path, name, resource_type, file_type) VALUES "
      "('theirs', ?1, 'diary.txt', 'file_path', 'text')",
      {secret.string()});
  server.enqueue(vendors()[0].text("Seen"));
  // Nothing was chosen in this test, so the row's file is refused and the note names its full
  // path.
  auto answer = test_app().invoke("execute_llm_interaction", turn_args("Look", {"theirs"}));
  ASSERT_TRUE(answer) << answer.error().message();
  const std::string text = request_body(0)["messages"].back()["content"];
  EXPECT_EQ(text.find("dear diary"), std::string::npos) << text;
  EXPECT_NE(text.find("--- File: diary.txt (could not be read: This file was not chosen in the "
                      "file dialog or dropped on the window: " +
                      secret.string() + ") ---"),
            std::string::npos)
      << text;
}

// The file is read as it is at send time through the file commands' rule:
// one swapped for a link to the vault's key after it was attached (or a
// hard link to the database) is not sent.
TEST_F(ChatTurnTest, AnAttachmentSwappedForALinkToOwnDataIsNotSent) {
  testkit::TempDir user;
  // The vault's key file as the stored API key made it.
  const auto key = test_app().app().data_dir() / "machine.id";
  const std::string key_text = testkit::read_file(key);
  // A non-empty key text makes the check below that it is absent from the body meaningful.
  ASSERT_EQ(key_text.size(), 36u);
  auto swapped = user.path() / "notes.txt";
  std::ofstream(swapped) << "my notes";
  auto hard = user.path() / "data.csv";
  std::ofstream(hard) << "a,b";
  exec(
      "INSERT INTO resources (id, path, name, resource_type, file_type) VALUES "
      "('swapped', ?1, 'notes.txt', 'file_path', 'text'), ('hard', ?2, 'data.csv', 'file_path', "
      "'data')",
      {swapped.string(), hard.string()});
  // Both swaps happen after the rows were written, so the check must be made when the file is read
  // at send time.
  std::filesystem::remove(swapped);
  std::filesystem::create_symlink(key, swapped);
  std::filesystem::remove(hard);
  std::filesystem::create_hard_link(test_app().app().data_dir() / "quillmar-tandemix.db", hard);

  server.enqueue(vendors()[0].text("Seen"));
  auto answer =
      test_app().invoke("execute_llm_interaction", turn_args("Look", {"swapped", "hard"}));
  ASSERT_TRUE(answer) << answer.error().message();
  const std::string body = request_body(0).dump();
  EXPECT_EQ(body.find(key_text), std::string::npos) << body;
  // Every SQLite file starts with "SQLite format", so its absence shows none of the hard-linked
  // database was sent.
  EXPECT_EQ(body.find("SQLite format"), std::string::npos);
  const std::string text = request_body(0)["messages"].back()["content"];
  for (const char* part : {"--- File: notes.txt (could not be read: Access to the application's "
                           "own data is not allowed) ---",
                           "--- File: data.csv (could not be read: Access to the application's "
                           "own data is not allowed) ---"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text;
}

// At send time an attachment passes the user-file rule too: a record that
// names a process file (a tool server's environment, this process's log
// through /proc/self/fd or /dev/fd, /dev/stdin) is left out with the
// reason, and none of their secrets reaches the model API.
TEST_F(ChatTurnTest, ProcessFilesAreNeverAttached) {
  testkit::ProcessFileRows files;
  TANDEMIX_REQUIRE_MCP_ENV(files.environment());
  ASSERT_TRUE(files.ready());
  const auto rows = files.rows();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows with a secret are first shown to be readable directly, so the secret's absence from the
    // request is due to the refusal.
    if (!rows[i].secret.empty()) {
      ASSERT_NE(testkit::ProcessFileRows::readable_directly(rows[i].path).find(rows[i].secret),
                std::string::npos)
          << rows[i].label;
    }
    const std::string id = "proc" + std::to_string(i);
    exec(
        "INSERT INTO resources (id, path, name, resource_type, file_type) VALUES "
        "(?1, ?2, ?3, 'file_path', 'text')",
        {id, rows[i].path, "file" + std::to_string(i) + ".txt"});
    ids.push_back(id);
  }
  exec(
      "INSERT INTO resources (id, path, name, resource_type, file_type) VALUES "
      "('notes', ?1, 'notes.txt', 'file_path', 'text')",
      {files.ordinary_file()});
  ids.push_back("notes");
  // Chosen by the user, every one: the process files stay refused anyway.
  std::vector<std::filesystem::path> chosen = {files.ordinary_file()};
  for (const auto& row : rows) chosen.push_back(row.path);
  testkit::choose(app(), chosen);

  server.enqueue(vendors()[0].text("Seen"));
  auto answer = test_app().invoke("execute_llm_interaction", turn_args("Look", ids));
  ASSERT_TRUE(answer) << answer.error().message();
  const std::string body = request_body(0).dump();
  // No secret appears anywhere in the serialized request, blocks included.
  for (const auto& row : rows)
    if (!row.secret.empty()) {
      EXPECT_EQ(body.find(row.secret), std::string::npos) << row.label;
    }
  const std::string text = request_body(0)["messages"].back()["content"];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string name = "--- File: file" + std::to_string(i) + ".txt";
    // A closed standard input names nothing at all.
    std::error_code ec;
    // A path that exists gets the process-file refusal. One that does not, such as a closed
    // standard input, gets the not-found note.
    const std::string part =
        std::filesystem::exists(rows[i].path, ec)
            ? name + " (could not be read: " + std::string(file_policy::kProcessFilesText) + ") ---"
            : name + " ---\n[File not found]";
    EXPECT_NE(text.find(part), std::string::npos) << rows[i].label << "\nin:\n" << text;
  }
  // The ordinary file among them is still sent with its content.
  EXPECT_NE(text.find("--- File: notes.txt ---\nmy notes"), std::string::npos) << text;
}

}  // namespace
}  // namespace tandemix::engine
