/*
 * Forwards desk, conversation, chat item and count requests to the workspace store, adding the
 * sign-in check, events and analytics that some of them need. update_desk and delete_desk require
 * a signed-in user and keep the AuthState guard alive for the whole call. The user-bound
 * conversation commands copy the id through require_user first. create_conversation_for_desk reads
 * the desk's workspace type before inserting, then reports the creation as a first one when there
 * were no earlier conversations.
 */
#include "commands/chat.hpp"

#include <fmt/format.h>

#include "commands/analytics.hpp"
#include "db/database.hpp"
#include "workspace/chat_items.hpp"
#include "workspace/counts.hpp"

namespace tandemix::commands {

// ----- desks -----

Result<std::vector<workspace::Desk>> get_desks(App& app) { return workspace::get_desks(app); }

Result<workspace::Desk> create_desk(App& app, std::string name,
                                    std::optional<std::string> description, std::string category,
                                    std::optional<std::string> system_prompt,
                                    std::optional<std::string> enriched_data) {
  return workspace::create_desk(app, std::move(name), std::move(description), std::move(category),
                                std::move(system_prompt), std::move(enriched_data));
}

Result<workspace::Desk> update_desk(App& app, accounts::AuthState& auth, std::string desk_id,
                                    std::string name, std::string category,
                                    std::optional<std::string> description,
                                    std::optional<std::string> system_prompt) {
  // The guard lives until return, so the signed-in id cannot change while the desk is updated and
  // the event is emitted; an empty id means nobody is signed in, and nothing is touched.
  auto signed_in = auth.current_user_id.lock();
  if (!*signed_in) return fail("Not authenticated");

  auto desk = TRY(workspace::update_desk(app, desk_id, name, category, description, system_prompt));
  // The payload is the desk the store returned, serialized to JSON, so listeners see the stored
  // values rather than the arguments.
  auto emitted = app.events().emit(std::string(kDeskUpdatedEvent), write_json(desk));
  if (!emitted)
    return fail(fmt::format("Failed to emit desk-updated event: {}", emitted.error().message()));
  return desk;
}

Result<void> update_desk_positions(App& app, std::vector<workspace::DeskPosition> positions) {
  return workspace::update_desk_positions(app, positions);
}

// The registry cleanup is handed to the store as a callback rather than run here, so
// workspace::delete_desk decides when it runs; the sign-in guard is held across both.
Result<void> delete_desk(App& app, accounts::AuthState& auth, mcp::MCPRegistry& registry,
                         std::string desk_id) {
  auto signed_in = auth.current_user_id.lock();
  if (!*signed_in) return fail("Not authenticated");
  // The desk's servers hold the vault's secrets in their environment; none
  // may outlive the desk.
  return workspace::delete_desk(app, desk_id,
                                [&] { registry.forget_desk(app.events(), app.tasks(), desk_id); });
}

// ----- conversations -----

Result<std::vector<workspace::Conversation>> get_conversations_for_desk(App& app,
                                                                        accounts::AuthState& auth,
                                                                        std::string desk_id) {
  // The lock is held only while the id is copied.
  int64_t user_id = TRY(accounts::require_user(auth));
  return workspace::get_conversations_for_desk(app, user_id, desk_id);
}

Result<CreatedConversation> create_conversation_for_desk(App& app, accounts::AuthState& auth,
                                                         std::string desk_id) {
  int64_t user_id = TRY(accounts::require_user(auth));
  // One connection serves both the type lookup and the insert.
  auto conn = TRY(db::get_connection(app));

  // Read before the insert and used only for the usage event.
  std::string workspace_type = workspace_type_for_desk(conn, desk_id);
  auto created = TRY(workspace::insert_new_conversation(conn, user_id, desk_id));

  // A count of 0 earlier conversations flags this as a first conversation in the usage event; for
  // example, 3 earlier ones give false.
  track_conversation_created(app, std::move(workspace_type), created.earlier_conversations == 0);
  return CreatedConversation{created.id};
}

Result<workspace::Conversation> get_conversation(App& app, int64_t id) {
  return workspace::get_conversation(app, id);
}

Result<void> update_conversation_title(App& app, int64_t id, std::string title) {
  // The count the store answers is passed on into the conversation-updated event together with the
  // new title.
  int32_t count = TRY(workspace::update_conversation_title(app, id, title));
  return workspace::emit_conversation_updated(app, id, std::move(title), count);
}

Result<void> delete_conversation(App& app, int64_t id) {
  return workspace::delete_conversation(app, id);
}

// ----- chat message items -----

Result<void> save_chat_message_item(App& app, models::ChatMessageItem item) {
  // The store's result value is dropped; the command answers only success or the error.
  TRY(workspace::store_chat_message_item(app, item));
  return {};
}

Result<JsonText> load_chat_message_items(App& app, int64_t conversation_id) {
  return workspace::load_chat_message_items_json(app, conversation_id);
}

// ----- counts and dump -----

Result<int64_t> get_desk_tool_calls_count(App& app, std::string desk_id) {
  return workspace::get_desk_tool_calls_count(app, desk_id);
}

Result<int64_t> get_desk_resources_count(App& app, std::string desk_id) {
  (void)desk_id;
  // The cast to void only silences the unused-parameter warning for desk_id.
  return workspace::get_desk_resources_count(app);
}

Result<std::vector<std::string>> get_help_desk_resource_ids(App& app) {
  return workspace::get_help_desk_resource_ids(app);
}

Result<std::string> debug_database_contents(App& app) {
  return workspace::debug_database_contents(app);
}

}  // namespace tandemix::commands
