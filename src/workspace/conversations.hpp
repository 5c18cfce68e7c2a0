#pragma once
// Conversations: the rows of `conversations`, per user and desk, and the
// "conversation-updated" announcement.
//
// Every function taking the application handle opens its own short-lived
// connection and drops it before returning; the ones taking a connection
// write through it. Database failures are answered with SQLite's own text.
// Any thread; no lock of their own.
#include <cstdint>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::workspace {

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

// The user's conversations of the desk, most recently updated first; logs
// the conversations-loaded flow line.
Result<std::vector<Conversation>> get_conversations_for_desk(App& app, int64_t user_id,
                                                             const std::string& desk_id);

struct NewConversation {
  int64_t id = 0;
  // The user's conversations before this one (0 when the count fails).
  int64_t earlier_conversations = 0;
};
// Inserts a "New Chat" conversation of the user in the desk.
Result<NewConversation> insert_new_conversation(db::Connection& conn, int64_t user_id,
                                                const std::string& desk_id);

// "Conversation not found" (kind kNotFound) when no row has the id.
Result<Conversation> get_conversation(App& app, int64_t id);
// Stores the title; answers the conversation's message count.
Result<int32_t> update_conversation_title(App& app, int64_t id, const std::string& title);
Result<void> delete_conversation(App& app, int64_t id);

// Emits "conversation-updated" with the id, title and count to every page;
// a failed emit is the error, with the sink's text.
Result<void> emit_conversation_updated(App& app, int64_t conversation_id, std::string title,
                                       int32_t message_count);

}  // namespace tandemix::workspace
