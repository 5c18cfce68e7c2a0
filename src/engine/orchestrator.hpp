#pragma once
// One chat turn from the stored user message to the final answer: rounds of
// one provider call each; a round whose reply asks for tools runs them all at
// once (ToolExecutionManager), stores one item per call and feeds the results
// to the next round. At most kMaxRounds provider calls per turn.
//
// Ownership and threading: one orchestrator per turn, owned by the turn's
// worker and used only there; it owns the provider object. The services it
// references belong to the App and outlive it. It never reads the cancel
// signal itself: every provider call and tool phase gets the turn's token.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/ports.hpp"
#include "engine/tool_execution.hpp"
#include "llm/provider.hpp"
#include "models/interaction_events.hpp"
#include "platform/platform.hpp"
#include "support/cancel.hpp"
#include "support/result.hpp"
#include "support/tasks.hpp"

namespace tandemix::engine {

inline constexpr const char* kEngineTarget = "quillmar_tandemix::commands::llm_interaction";
inline constexpr uint32_t kMaxRounds = 15;

// The App's services the engine runs on. All must outlive the turn; `usage`
// may be null.
struct EngineServices {
  platform::EventSink* events = nullptr;
  TaskRunner* tasks = nullptr;
  ChatStore* store = nullptr;
  std::shared_ptr<ToolExecutor> tools;  // shared with tool tasks that outlive a round
  ToolUsageSink* usage = nullptr;
};

// What the chain keeps of each finished round.
struct InteractionRound {
  std::vector<models::ToolExecutionTracker> tool_executions;
  bool is_final = false;
};

class InteractionOrchestrator {
 public:
  // `api_key` is used only to mask the key out of error texts that leave the
  // engine (some APIs echo it).
  InteractionOrchestrator(std::unique_ptr<provider::LLMProvider> provider, EngineServices services,
                          std::string desk_id, int64_t conversation_id, CancelToken cancel,
                          std::string api_key = {});

  // Runs the rounds. Fails with the provider's error (kind kCancelled when
  // the turn was cancelled during the call), with kCancelled "Tool execution
  // cancelled by user" after a cancel during the tool calls (the round's
  // items, the cancellation item and "interaction-cancelled" are done by
  // then), or with a storing/desk failure.
  Result<models::InteractionCompleteEvent> execute_interaction_chain(
      const std::string& message_text, std::vector<nlohmann::json> conversation_history,
      const std::vector<nlohmann::json>& content_blocks);

  // Stores the "system_{ms}" error item (failures ignored) and emits
  // "interaction-error" with the current round; both carry the failure's
  // facts (the failed model call's, else the error's own).
  void emit_interaction_error_event(const Error& error, models::InteractionErrorType type,
                                    std::optional<std::string> context);

  // Stores the "cancel_{ms}" item ("User cancelled interaction") and emits
  // "interaction-cancelled" with the current round; once per turn. The
  // tool-phase cancellation does it itself; the chat turn asks for it when
  // the page that ran the turn was lost, whatever phase was cut short.
  void record_cancellation(uint32_t cancelled_tools);

  uint32_t current_round() const { return m_current_round; }
  int64_t conversation_id() const { return m_conversation_id; }
  const std::optional<std::string>& current_assistant_message_id() const {
    return m_current_assistant_message_id;
  }

 private:
  void emit(const models::InteractionEvent& event, const char* failure_text);
  models::ChatMessageItem new_item(std::string item_id, std::string item_type) const;
  std::string masked(std::string text) const;
  Result<models::InteractionCompleteEvent> complete(const std::vector<InteractionRound>& rounds,
                                                    uint32_t tools_executed);
  Result<void> store_tool_items(const std::vector<models::ToolExecutionTracker>& trackers);

  std::unique_ptr<provider::LLMProvider> m_provider;
  EngineServices m_services;
  ToolExecutionManager m_tool_manager;
  std::string m_desk_id;
  int64_t m_conversation_id;
  CancelToken m_cancel;
  std::string m_api_key;
  uint32_t m_current_round = 0;
  bool m_cancellation_recorded = false;
  std::optional<std::string> m_current_assistant_message_id;
  // The facts of the model call that failed, when one did.
  std::optional<models::FailureFacts> m_failure;
};

}  // namespace tandemix::engine
