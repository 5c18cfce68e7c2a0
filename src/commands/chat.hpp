#pragma once
// Workspace data: desks, conversations, chat message items, the workspace
// counts and the diagnostic dump.
//
// Every operation opens its own short-lived connection on the application's
// database and drops it before returning; database failures are answered
// with SQLite's own text. Commands run on the thread that delivers the call
// (the chat engine calls the item functions from its own task). update_desk
// and delete_desk hold AuthState.current_user_id for their whole run; the
// two user-bound conversation commands hold it only while copying the id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/auth_state.hpp"
#include "app/app.hpp"
#include "db/connection.hpp"
#include "models/chat_types.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

inline constexpr const char* kChatTarget = "quillmar_tandemix::commands::chat";

// ----- desks -----

struct Desk {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string category;
  std::string integrations;  // stored JSON text, e.g. "[]"
  std::optional<std::string> theme;
  std::optional<std::string> enriched_data;
  std::optional<std::string> system_prompt;
  int32_t position = 0;
  std::string created_at;
};

inline auto json_fields(const Desk*) {
  return std::make_tuple(
      json_field("id", &Desk::id), json_field("name", &Desk::name),
      json_field("description", &Desk::description), json_field("category", &Desk::category),
      json_field("integrations", &Desk::integrations), json_field("theme", &Desk::theme),
      json_field("enrichedData", &Desk::enriched_data),
      json_field("systemPrompt", &Desk::system_prompt), json_field("position", &Desk::position),
      json_field("createdAt", &Desk::created_at));
}

struct DeskPosition {
  std::string id;
  int32_t position = 0;
};

inline auto json_fields(const DeskPosition*) {
  return std::make_tuple(json_field("id", &DeskPosition::id),
                         json_field("position", &DeskPosition::position));
}

Result<std::vector<Desk>> get_desks(App& app);
Result<Desk> create_desk(App& app, std::string name, std::optional<std::string> description,
                         std::string category, std::optional<std::string> system_prompt,
                         std::optional<std::string> enriched_data);
Result<Desk> update_desk(App& app, accounts::AuthState& auth, std::string desk_id, std::string name,
                         std::string category, std::optional<std::string> description,
                         std::optional<std::string> system_prompt);
// All positions of one call are stored together or not at all.
VoidResult update_desk_positions(App& app, std::vector<DeskPosition> positions);
// Refuses the Help Desk, recognised by its exact name kHelpDeskName (not by
// id): "Cannot delete the Help Desk". The database then
// removes the desk's conversations, items, prompts and tool-server rows.
VoidResult delete_desk(App& app, accounts::AuthState& auth, std::string desk_id);

// Not a command: an absent desk is an empty result, not an error.
Result<std::optional<Desk>> get_desk_by_id(App& app, const std::string& desk_id);

// ----- conversations -----

struct Conversation {
  int64_t id = 0;
  std::string title;
  std::string desk_id;
  std::string created_at;
  int64_t message_count = 0;
};

inline auto json_fields(const Conversation*) {
  return std::make_tuple(json_field("id", &Conversation::id),
                         json_field("title", &Conversation::title),
                         json_field("deskId", &Conversation::desk_id),
                         json_field("createdAt", &Conversation::created_at),
                         json_field("messageCount", &Conversation::message_count));
}

// The answer of create_conversation_for_desk: {"id": …}.
struct CreatedConversation {
  int64_t id = 0;
};

inline auto json_fields(const CreatedConversation*) {
  return std::make_tuple(json_field("id", &CreatedConversation::id));
}

// The signed-in user's conversations of the desk, most recently updated first.
Result<std::vector<Conversation>> get_conversations_for_desk(App& app, accounts::AuthState& auth,
                                                             std::string desk_id);
// A "New Chat" conversation; fires the "conversation_created" usage event.
Result<CreatedConversation> create_conversation_for_desk(App& app, accounts::AuthState& auth,
                                                         std::string desk_id);
Result<Conversation> get_conversation(App& app, int64_t id);
// Emits "conversation-updated"; an emit failure is the command's error (the
// title stays changed).
VoidResult update_conversation_title(App& app, int64_t id, std::string title);
VoidResult delete_conversation(App& app, int64_t id);

// ----- chat message items -----

// Stores the item and returns the sequence it was stored with. The sequence
// is taken and the row inserted in one write transaction per call: the
// item's own sequence is kept when it lies above every stored sequence of
// the conversation, otherwise the item gets MAX + 1, so concurrent writers
// (the chat engine and the interface) never store the same number twice.
// Then raises the conversation's count and time stamp and emits
// "conversation-updated"; an emit failure is the error, the rows stay.
Result<int64_t> store_chat_message_item(App& app, const models::ChatMessageItem& item);
// The command form of store_chat_message_item (answers null).
VoidResult save_chat_message_item(App& app, models::ChatMessageItem item);
Result<std::vector<models::ChatMessageItem>> load_chat_message_items(App& app,
                                                                     int64_t conversation_id);
// MAX(sequence) + 1, or 1 for a conversation without items or when the
// query fails. Does not reserve the number.
int64_t get_next_sequence(db::Connection& conn, int64_t conversation_id);

// ----- counts and dump -----

Result<int64_t> get_desk_tool_calls_count(App& app, std::string desk_id);
// Resources are one pool for the application: desk_id is accepted, not used.
Result<int64_t> get_desk_resources_count(App& app, std::string desk_id);
Result<std::vector<std::string>> get_help_desk_resource_ids(App& app);
// Plain-text dump of conversations and sessions; session tokens are masked.
Result<std::string> debug_database_contents(App& app);

}  // namespace tandemix::commands
