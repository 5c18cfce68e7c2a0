/*
 * Drives the model-and-tools loop of one chat turn. execute_interaction_chain builds the user
 * message and reads the desk's system prompt. It then repeats rounds: call the model with the
 * tools connected now, store the assistant item, run the requested tools in parallel, store each
 * tool item, and append the calls and results to the history. The loop ends on a reply without
 * tool calls, at kMaxRounds, on cancellation or on failure. The round counter and the last
 * model-call failure facts are members, so record_cancellation and emit_interaction_error_event,
 * called afterwards by run_chat_turn, report the round that was running.
 */
#include "engine/orchestrator.hpp"

#include <algorithm>

#include "llm/common.hpp"
#include "logging/flow.hpp"
#include "logging/logger.hpp"
#include "support/ids.hpp"
#include "support/time.hpp"

namespace tandemix::engine {

namespace {

bool blank(const std::string& text) {
  // Space and the ASCII controls from tab to carriage return count as blank; an empty text counts
  // as blank too, so an empty prompt is not sent.
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Compact JSON text for a stored column; invalid UTF-8 inside is replaced
// rather than failing the store.
std::string compact(const nlohmann::json& value) {
  // Indent -1 gives a single line; ensure_ascii false keeps non-ASCII characters as UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

InteractionOrchestrator::InteractionOrchestrator(std::unique_ptr<provider::LLMProvider> provider,
                                                 EngineServices services, std::string desk_id,
                                                 int64_t conversation_id, CancelToken cancel,
                                                 std::string api_key)
    : m_provider(std::move(provider)),
      m_services(services),
      m_tool_manager(*services.events, *services.tasks, services.tools, services.usage,
                     conversation_id),
      m_desk_id(std::move(desk_id)),
      m_conversation_id(conversation_id),
      m_cancel(std::move(cancel)),
      m_api_key(std::move(api_key)) {}

void InteractionOrchestrator::record_cancellation(uint32_t cancelled_tools) {
  // Guarded so that a cancellation already stored by the tool phase is not stored again when
  // run_chat_turn records one for an abandoned page.
  if (m_cancellation_recorded) return;
  m_cancellation_recorded = true;
  auto cancel_item = new_item(fmt::format("cancel_{}", next_unique_millis()), "system");
  cancel_item.content = "User cancelled interaction";
  cancel_item.round_number = m_current_round;
  if (auto stored = m_services.store->save_item(cancel_item); !stored)
    TLOG_ERROR(kEngineTarget, "Failed to save cancellation: {}", stored.error().message());
  // Emitted even if saving failed; the null failure text means a failed emit is not logged.
  emit(models::InteractionCancelledEvent{m_conversation_id, m_current_round, cancelled_tools},
       nullptr);
}

std::string InteractionOrchestrator::masked(std::string text) const {
  if (m_api_key.empty()) return text;
  return llm::redact_secret(std::move(text), m_api_key);
}

void InteractionOrchestrator::emit(const models::InteractionEvent& event,
                                   const char* failure_text) {
  auto emitted = m_services.events->emit(models::event_name(event), models::to_json(event));
  if (!emitted && failure_text)
    TLOG_ERROR(kEngineTarget, "{}: {}", failure_text, emitted.error().message());
}

models::ChatMessageItem InteractionOrchestrator::new_item(std::string item_id,
                                                          std::string item_type) const {
  models::ChatMessageItem item;
  item.item_id = std::move(item_id);
  item.conversation_id = m_conversation_id;
  item.item_type = std::move(item_type);
  item.sequence = 1;  // the store takes the next number with the insert
  item.created_at = now_rfc3339_utc();
  return item;
}

Result<void> InteractionOrchestrator::store_tool_items(
    const std::vector<models::ToolExecutionTracker>& trackers) {
  for (const auto& tracker : trackers) {
    auto item = new_item("tool_exec_" + tracker.execution_id, "tool_execution");
    item.round_number = m_current_round;
    item.tool_name = tracker.tool_name;
    item.tool_use_id = tracker.tool_use_id;
    item.execution_id = tracker.execution_id;
    item.parameters = compact(tracker.parameters);
    // The error text is kept only for trackers in error status; the result and the failure facts
    // are stored whenever present.
    if (tracker.status == models::ToolExecutionStatus::kError) item.error = tracker.error;
    if (tracker.result) item.result = compact(*tracker.result);
    // Its card is worded from these, as a connection's failure is.
    if (tracker.failure) item.metadata = models::metadata_text(*tracker.failure);
    item.execution_time_ms = static_cast<int64_t>(tracker.execution_time_ms);
    auto saved = m_services.store->save_item(item);
    // Stops at the first save that fails; items saved before it stay stored.
    if (!saved) return fail(saved.error().wrap("Failed to save tool execution"));
  }
  return {};
}

Result<models::InteractionCompleteEvent> InteractionOrchestrator::execute_interaction_chain(
    const std::string& message_text, std::vector<nlohmann::json> conversation_history,
    const std::vector<nlohmann::json>& content_blocks) {
  TLOG_DEBUG(kEngineTarget, "Starting interaction chain for desk: {} with {} images", m_desk_id,
             content_blocks.size());

  std::vector<nlohmann::json> messages = std::move(conversation_history);
  // Without blocks the content is the plain text; with blocks it becomes an array with the text
  // first, then the image and PDF blocks in order.
  if (content_blocks.empty()) {
    messages.push_back({{"role", "user"}, {"content", message_text}});
  } else {
    nlohmann::json content = nlohmann::json::array();
    content.push_back({{"type", "text"}, {"text", message_text}});
    for (const auto& block : content_blocks) content.push_back(block);
    messages.push_back({{"role", "user"}, {"content", std::move(content)}});
  }

  auto desk = m_services.store->find_desk(m_desk_id);
  if (!desk) return fail(desk.error().wrap("Failed to get desk"));
  if (!*desk) return fail(Error::not_found("Desk not found: " + m_desk_id));
  std::optional<std::string> system_prompt;
  // A missing or blank prompt is left out of the call.
  if ((*desk)->system_prompt && !blank(*(*desk)->system_prompt))
    system_prompt = (*desk)->system_prompt;

  std::vector<InteractionRound> rounds;
  uint32_t tools_executed = 0;
  // What the last round offered. Once every server that a round called has
  // ended, the next round still defines those tools but lets the model call
  // none of them: its history holds their calls, and a request whose
  // history holds tool calls must define tools (Anthropic refuses it
  // otherwise).
  std::optional<std::vector<nlohmann::json>> offered_before;

  while (true) {
    ++m_current_round;
    const uint32_t round = m_current_round;
    TLOG_DEBUG(kEngineTarget, "Starting interaction round {}", round);
    // Each round offers the tools of the servers connected now: a server
    // that ended in an earlier round (its process gone, its address no
    // longer reached) is not offered again.
    std::optional<std::vector<nlohmann::json>> tool_definitions;
    std::optional<nlohmann::json> tool_choice;
    // Example: round 1 offers tool A; if A's server ends, round 2 finds no tools, resends round
    // 1's definitions, and sets a choice that allows no call.
    if (auto tools = m_services.tools->desk_tools(m_desk_id); !tools.empty()) {
      tool_definitions = m_provider->convert_tools(tools);
      offered_before = tool_definitions;
    } else if (offered_before) {
      tool_definitions = offered_before;
      tool_choice = llm::no_tool_choice();
    }

    auto reply =
        m_provider->call_api(messages, tool_definitions, system_prompt, tool_choice, m_cancel);
    if (!reply) {
      const llm_types::Vendor vendor = m_provider->model().provider();
      // The key is redacted from the message here, so neither the log nor the rejection shows it.
      Error error = reply.error().retold(masked(reply.error().message()));
      // The turn's rejection names the vendor too, so it carries the same
      // facts as the error event.
      if (!error.is(ErrorKind::kCancelled))
        error = error.with_model_vendor(llm_types::wire_name(vendor));
      // Kept so the later error report carries this call's facts rather than generic ones.
      m_failure = models::model_call_facts(error, vendor);
      TLOG_ERROR(kEngineTarget, "❌ LLM API call failed in round {}: {}", round, error.message());
      return fail(std::move(error));
    }
    // A reply without tool calls ends the chain, and its content event is marked final.
    const bool is_final = reply->tool_calls.empty();
    emit(models::LLMContentEvent{m_conversation_id, reply->content, round, is_final,
                                 reply->thoughts},
         "Failed to emit LLM content event");

    auto assistant =
        new_item(fmt::format("assistant_{}_{}", next_unique_millis(), round), "assistant");
    assistant.content = reply->content;
    assistant.thoughts = reply->thoughts;
    assistant.round_number = round;

    if (is_final) {
      auto saved = m_services.store->save_item(assistant);
      if (!saved) return fail(saved.error().wrap("Failed to save assistant message"));
      if (reply->thoughts)
        emit(models::LLMThoughtsEvent{m_conversation_id, *reply->thoughts, round},
             "Failed to emit LLM thoughts event");
      messages.push_back({{"role", "assistant"}, {"content", reply->content}});
      rounds.push_back(InteractionRound{{}, true});
      TLOG_DEBUG(kEngineTarget, "Interaction chain complete after {} rounds", round);
      return complete(rounds, tools_executed);
    }

    if (reply->thoughts)
      emit(models::LLMThoughtsEvent{m_conversation_id, *reply->thoughts, round},
           "Failed to emit LLM thoughts event");
    // Holds the id of the assistant item whose tools are running; it is cleared once their results
    // join the history.
    m_current_assistant_message_id = assistant.item_id;
    auto saved = m_services.store->save_item(assistant);
    if (!saved) return fail(saved.error().wrap("Failed to save assistant message with tools"));

    for (const auto& call : reply->tool_calls) {
      // Checked after the assistant item is stored: a call without an id or a name fails the turn
      // before any tool runs.
      if (call.id.empty()) return fail("Invalid tool calls: Tool call missing ID");
      if (call.name.empty()) return fail("Invalid tool calls: Tool call missing name");
    }

    auto phase = m_tool_manager.execute_tools_parallel(reply->tool_calls, m_desk_id, m_cancel);
    if (phase.cancelled) {
      TLOG_DEBUG(kEngineTarget, "Tool execution cancelled in round {}", round);
      // Finished calls keep their results; the others are stored as
      // cancelled. Failures to store are only logged: the turn is ending.
      if (auto stored = store_tool_items(phase.trackers); !stored)
        TLOG_ERROR(kEngineTarget, "{}", stored.error().message());
      record_cancellation(phase.cancelled_tools);
      return fail(Error::cancelled(kToolExecutionCancelled));
    }

    // Counts every tracker of the phase, failed ones included.
    tools_executed += static_cast<uint32_t>(phase.trackers.size());
    TRY(store_tool_items(phase.trackers));

    // The provider rebuilds the assistant content with its tool calls in its own format; next
    // comes one user message holding a result block per tracker, in tracker order.
    messages.push_back(
        {{"role", "assistant"},
         {"content", m_provider->reconstruct_content(reply->content, reply->tool_calls)}});
    nlohmann::json results = nlohmann::json::array();
    for (const auto& tracker : phase.trackers)
      results.push_back(provider::ToolResultForApi::from(tracker).to_block());
    messages.push_back({{"role", "user"}, {"content", std::move(results)}});
    m_current_assistant_message_id.reset();
    rounds.push_back(InteractionRound{std::move(phase.trackers), false});

    // Checked only after a tool round, so a turn makes at most kMaxRounds model calls; stopping
    // here leaves conversation_complete false.
    if (m_current_round >= kMaxRounds) {
      TLOG_WARN(kEngineTarget,
                "⚠️ Interaction chain terminated after 15 rounds to prevent infinite loops");
      return complete(rounds, tools_executed);
    }
  }
}

Result<models::InteractionCompleteEvent> InteractionOrchestrator::complete(
    const std::vector<InteractionRound>& rounds, uint32_t tools_executed) {
  models::InteractionCompleteEvent event;
  event.conversation_id = m_conversation_id;
  event.total_rounds = m_current_round;
  event.total_tools_executed = tools_executed;
  // True when the last round was final; an empty list also counts as complete.
  event.conversation_complete = rounds.empty() || rounds.back().is_final;
  size_t succeeded = 0;
  size_t failed = 0;
  for (const auto& round : rounds) {
    for (const auto& tracker : round.tool_executions) {
      event.tool_summary.push_back(tracker.to_summary());
      // Any status other than success counts as failed.
      if (tracker.status == models::ToolExecutionStatus::kSuccess)
        ++succeeded;
      else
        ++failed;
    }
  }
  emit(event, "Failed to emit interaction complete event");
  logging::log_interaction_complete(m_current_round, tools_executed, succeeded, failed);
  return event;
}

void InteractionOrchestrator::emit_interaction_error_event(const Error& error,
                                                           models::InteractionErrorType type,
                                                           std::optional<std::string> context) {
  // Redacted once, and the same text goes to the stored item and the event.
  std::string text = masked(error.message());
  auto item = new_item(fmt::format("system_{}", next_unique_millis()), "system");
  item.round_number = m_current_round;
  item.content = text;
  item.level = "error";
  // A failure outside the model call (storing, the desk) has facts of its own.
  const models::FailureFacts facts =
      m_failure.value_or(models::failure_facts(error, models::FailureStep::kOther));
  item.metadata = models::metadata_text(facts);
  if (auto saved = m_services.store->save_item(item); !saved)
    TLOG_DEBUG(kEngineTarget, "Error item not stored: {}", saved.error().message());
  models::InteractionErrorEvent event{m_conversation_id,  text, type, m_current_round,
                                      std::move(context), facts};
  auto emitted = m_services.events->emit(
      "interaction-error", models::to_json(models::InteractionEvent(std::move(event))));
  if (!emitted)
    TLOG_ERROR(kEngineTarget, "Failed to emit interaction error event: {}",
               emitted.error().message());
}

}  // namespace tandemix::engine
