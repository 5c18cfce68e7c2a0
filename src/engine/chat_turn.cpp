/*
 * Runs one chat turn from request to result. It loads attachments, resolves the active model and
 * its key, registers the conversation as busy, and stores the user's item. It then hands the
 * rounds to an InteractionOrchestrator and turns the outcome into the turn's answer, cancellation
 * or error report. TurnRegistration ties the busy entry in InteractionState to the function's
 * scope, and its release tells whether the starting page was lost meanwhile.
 */
#include "engine/chat_turn.hpp"

#include "engine/attachments.hpp"
#include "logging/logger.hpp"
#include "support/crypto.hpp"
#include "support/ids.hpp"
#include "support/time.hpp"

namespace tandemix::engine {

models::InteractionErrorType classify_error(const std::string& text) {
  // Checked in order, so a text naming both gives the API type: "API tool timeout" yields
  // kApiError.
  if (text.find("API") != std::string::npos) return models::InteractionErrorType::kApiError;
  if (text.find("tool") != std::string::npos) return models::InteractionErrorType::kToolError;
  return models::InteractionErrorType::kUnknown;
}

namespace {

void log_attached(const std::vector<std::string>& names) {
  if (names.empty()) return;
  TLOG_INFO(kEngineTarget, "📎 Attached resources ({}):", names.size());
  // At most ten names are listed; with 13 names the log shows ten lines and "... and 3 more".
  for (size_t i = 0; i < names.size() && i < 10; ++i) TLOG_INFO(kEngineTarget, "  └─ {}", names[i]);
  if (names.size() > 10) TLOG_INFO(kEngineTarget, "  └─ ... and {} more", names.size() - 10);
}

// Removes the turn's entry on every way out of the rounds.
class TurnRegistration {
 public:
  TurnRegistration(InteractionState& state, int64_t conversation_id, CancelToken token)
      : m_state(state), m_conversation_id(conversation_id), m_token(std::move(token)) {}
  ~TurnRegistration() { release(); }
  // True when the turn was abandoned with its page.
  bool release() {
    // Once m_active is false, end is not called again, so the destructor after an explicit release
    // does nothing.
    bool abandoned = m_active && m_state.end(m_conversation_id, m_token);
    m_active = false;
    return abandoned;
  }
  TurnRegistration(const TurnRegistration&) = delete;
  TurnRegistration& operator=(const TurnRegistration&) = delete;
  const CancelToken& token() const { return m_token; }

 private:
  InteractionState& m_state;
  int64_t m_conversation_id;
  CancelToken m_token;
  bool m_active = true;
};

}  // namespace

Result<models::InteractionCompleteEvent> run_chat_turn(ChatTurnRequest request,
                                                       ChatTurnDeps& deps) {
  const int64_t conversation_id = request.conversation_id;
  TLOG_INFO(kEngineTarget,
            "🚀 Executing LLM interaction for desk: {} conversation: {} with {} files",
            request.desk_id, conversation_id, request.file_resource_ids.size());

  // Attachments, model and key are resolved before the busy check, so their failures never
  // register the conversation.
  auto attachments = TRY(load_attachments(*deps.services.store, request.file_resource_ids));
  log_attached(attachments.names);

  auto model = deps.active_model();
  if (!model) {
    TLOG_ERROR(kEngineTarget, "❌ Failed to get active model: {}", model.error().message());
    return fail(model.error().wrap("Failed to get active model"));
  }
  auto api_key = deps.api_key(model->provider());
  if (!api_key) {
    auto action =
        fmt::format("Failed to get {} API key", llm_types::display_name(model->provider()));
    TLOG_ERROR(kEngineTarget, "❌ {}: {}", action, api_key.error().message());
    return fail(api_key.error().wrap(action));
  }

  std::string message_text =
      message_text_for_model(format_local_datetime(std::chrono::system_clock::now()),
                             request.content, attachments.text_parts);
  TLOG_DEBUG(kEngineTarget, "Added timestamp prefix to user message");

  // The busy check comes before the user's item is stored: a refused second
  // turn leaves nothing behind.
  auto token = deps.state->try_begin(conversation_id);
  if (!token) {
    TLOG_WARN(kEngineTarget, "⚠️ Interaction already in progress for conversation: {}",
              conversation_id);
    return fail(kAlreadyInProgress);
  }
  // From here every return removes the entry through the destructor, including the return when the
  // user item cannot be stored.
  TurnRegistration registration(*deps.state, conversation_id, *token);

  models::ChatMessageItem user_item;
  user_item.item_id = fmt::format("user_{}_{}", next_unique_millis(), random_u32());
  user_item.conversation_id = conversation_id;
  user_item.item_type = "user";
  user_item.sequence = 1;
  user_item.content = request.content;
  if (!request.file_resource_ids.empty())
    user_item.file_resource_ids = nlohmann::json(request.file_resource_ids).dump();
  user_item.created_at = now_rfc3339_utc();
  if (auto saved = deps.services.store->save_item(user_item); !saved) {
    TLOG_ERROR(kEngineTarget, "❌ Failed to save user message: {}", saved.error().message());
    return fail(saved.error().wrap("Failed to save user message"));
  }

  // A copy of the key stays with the orchestrator, which redacts it from error texts, while the
  // original moves into the provider.
  const std::string key = *api_key;
  InteractionOrchestrator orchestrator(deps.make_provider(*model, std::move(*api_key)),
                                       deps.services, request.desk_id, conversation_id,
                                       registration.token(), key);
  auto outcome = orchestrator.execute_interaction_chain(
      message_text, std::move(request.conversation_history), attachments.blocks);
  // Released before the outcome is handled, so the conversation is free before the cancellation or
  // error report is written. The returned flag decides whether the cancellation still needs
  // storing.
  const bool abandoned = registration.release();
  if (outcome) {
    TLOG_DEBUG(kEngineTarget, "Interaction completed successfully for desk: {}", request.desk_id);
    return outcome;
  }

  // Cancellation is recognised by its kind only: an API error whose text
  // happens to say "cancelled" is an ordinary failure.
  if (outcome.error().is(ErrorKind::kCancelled)) {
    TLOG_DEBUG(kEngineTarget, "Interaction cancelled for desk: {}", request.desk_id);
    // Nobody saw this turn end: leave the cancellation in the store (once;
    // a cut tool phase has stored it already) so a reloaded page shows it.
    if (abandoned) orchestrator.record_cancellation(0);
    // Whatever the cancelled error said, the caller gets this fixed text with kind kCancelled.
    return fail(Error::cancelled(kInteractionCancelled));
  }
  // The event and classify_error get the unwrapped cause; only the caller's error carries the
  // "Interaction failed" prefix.
  const std::string text = outcome.error().message();
  Error error = outcome.error().wrap("Interaction failed");
  TLOG_ERROR(kEngineTarget, "❌ {}", error.message());
  orchestrator.emit_interaction_error_event(outcome.error(), classify_error(text),
                                            "Desk: " + request.desk_id);
  return fail(std::move(error));
}

}  // namespace tandemix::engine
