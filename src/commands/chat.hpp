#pragma once
// Workspace commands: desks, conversations, chat message items, the
// workspace counts and the diagnostic dump, over the store in src/workspace.
//
// The store opens a short-lived connection per operation; database failures
// are answered with SQLite's own text. Commands run on the thread that
// delivers the call. update_desk and delete_desk hold
// AuthState.current_user_id for their whole run; the two user-bound
// conversation commands hold it only while copying the id.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts/auth_state.hpp"
#include "app/app.hpp"
#include "mcp/registry.hpp"
#include "models/chat_types.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "workspace/conversations.hpp"
#include "workspace/desks.hpp"

namespace tandemix::commands {

// ----- desks -----

Result<std::vector<workspace::Desk>> get_desks(App& app);
Result<workspace::Desk> create_desk(App& app, std::string name,
                                    std::optional<std::string> description, std::string category,
                                    std::optional<std::string> system_prompt,
                                    std::optional<std::string> enriched_data);
inline constexpr std::string_view kDeskUpdatedEvent = "desk-updated";
// Emits "desk-updated" with the stored desk; an emit failure is the error
// (the desk stays changed).
Result<workspace::Desk> update_desk(App& app, accounts::AuthState& auth, std::string desk_id,
                                    std::string name, std::string category,
                                    std::optional<std::string> description,
                                    std::optional<std::string> system_prompt);
Result<void> update_desk_positions(App& app, std::vector<workspace::DeskPosition> positions);
Result<void> delete_desk(App& app, accounts::AuthState& auth, mcp::MCPRegistry& registry,
                         std::string desk_id);

// ----- conversations -----

// The answer of create_conversation_for_desk: {"id": …}.
struct CreatedConversation {
  int64_t id = 0;
};

inline auto json_fields(const CreatedConversation*) {
  return std::make_tuple(json_field("id", &CreatedConversation::id));
}

// The signed-in user's conversations of the desk, most recently updated first.
Result<std::vector<workspace::Conversation>> get_conversations_for_desk(App& app,
                                                                        accounts::AuthState& auth,
                                                                        std::string desk_id);
// A "New Chat" conversation; fires the "conversation_created" usage event.
Result<CreatedConversation> create_conversation_for_desk(App& app, accounts::AuthState& auth,
                                                         std::string desk_id);
Result<workspace::Conversation> get_conversation(App& app, int64_t id);
// Emits "conversation-updated"; an emit failure is the command's error (the
// title stays changed).
Result<void> update_conversation_title(App& app, int64_t id, std::string title);
Result<void> delete_conversation(App& app, int64_t id);

// ----- chat message items -----

// Stores the item through workspace::store_chat_message_item (answers null).
Result<void> save_chat_message_item(App& app, models::ChatMessageItem item);
// The conversation's items as the answer's JSON text, written straight from
// the rows (see workspace::load_chat_message_items_json).
Result<JsonText> load_chat_message_items(App& app, int64_t conversation_id);

// ----- counts and dump -----

Result<int64_t> get_desk_tool_calls_count(App& app, std::string desk_id);
// Resources are one pool for the application: desk_id is accepted, not used.
Result<int64_t> get_desk_resources_count(App& app, std::string desk_id);
Result<std::vector<std::string>> get_help_desk_resource_ids(App& app);
// Plain-text dump of conversations and sessions; session tokens are masked.
Result<std::string> debug_database_contents(App& app);

}  // namespace tandemix::commands
