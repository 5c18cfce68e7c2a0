#pragma once
// The chat turn commands: `execute_llm_interaction` runs one turn through
// the interaction engine and answers its completion record;
// `cancel_llm_interaction` signals a conversation's running turn.
//
// Both are asynchronous (task runner workers). The engine's services are
// wired here from the App: the workspace store, the desk's tool servers
// (MCPRegistry), the analytics sender and the provider factory.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "engine/chat_turn.hpp"
#include "engine/interaction_state.hpp"
#include "mcp/registry.hpp"
#include "models/interaction_events.hpp"
#include "support/json_parse.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

Result<models::InteractionCompleteEvent> execute_llm_interaction(
    App& app, mcp::MCPRegistry& registry, engine::InteractionState& state, std::string content,
    std::vector<std::string> file_resource_ids, int64_t conversation_id,
    std::vector<Json> conversation_history, std::string desk_id);

Result<void> cancel_llm_interaction(engine::InteractionState& state, int64_t conversation_id);

// The engine's services over this App and registry, as the command wires
// them. Tests use it to run turns with a substitute tool executor.
struct EngineWiring {
  std::unique_ptr<engine::ChatStore> store;
  std::shared_ptr<engine::ToolExecutor> tools;
  std::unique_ptr<engine::ToolUsageSink> usage;
};
EngineWiring wire_engine(App& app, mcp::MCPRegistry& registry);
engine::ChatTurnDeps chat_turn_deps(App& app, engine::InteractionState& state,
                                    EngineWiring& wiring);

}  // namespace tandemix::commands
