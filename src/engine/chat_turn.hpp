#pragma once
// One chat turn as the interface asks for it: attachments, model and key,
// the busy check, the user's stored item, the rounds, and the turn's answer
// or error report ("interaction-error" and a stored system item).
//
// Runs on the command's worker thread and blocks until the turn ends;
// turns of different conversations run at the same time.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/interaction_state.hpp"
#include "engine/orchestrator.hpp"
#include "llm/provider.hpp"
#include "models/interaction_events.hpp"
#include "models/llm_types.hpp"
#include "support/result.hpp"

namespace tandemix::engine {

inline constexpr const char* kAlreadyInProgress =
    "An interaction is already in progress for this conversation. Please wait for it to complete "
    "or cancel it first.";
inline constexpr const char* kInteractionCancelled = "Interaction cancelled";
inline constexpr const char* kNoActiveInteraction =
    "No active interaction found for this conversation";

struct ChatTurnRequest {
  std::string content;
  std::vector<std::string> file_resource_ids;
  int64_t conversation_id = 0;
  std::vector<nlohmann::json> conversation_history;
  std::string desk_id;
};

// The settings and the provider factory, as the command wires them.
struct ChatTurnDeps {
  EngineServices services;
  InteractionState* state = nullptr;
  std::function<Result<llm_types::LLMModel>()> active_model;
  std::function<Result<std::string>(llm_types::Vendor)> api_key;
  // Builds the provider for the active model: the model is the one sent.
  std::function<std::unique_ptr<provider::LLMProvider>(llm_types::LLMModel, std::string api_key)>
      make_provider;
};

// The turn's completion record, or the interface's error text: "Interaction
// cancelled" (kind kCancelled) for a cancelled turn, "Interaction failed:
// {cause}" after the error report, or the early failures (attachments, model,
// key, busy, user item) before anything ran.
Result<models::InteractionCompleteEvent> run_chat_turn(ChatTurnRequest request, ChatTurnDeps& deps);

// "api-error" when the text contains "API", else "tool-error" when it
// contains "tool", else "unknown" (case-sensitive).
models::InteractionErrorType classify_error(const std::string& text);

}  // namespace tandemix::engine
