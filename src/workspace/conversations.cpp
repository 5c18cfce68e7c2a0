/*
 * Reads and writes the rows of the conversations table and announces title changes to pages. Every
 * function taking App opens its own connection through db::get_connection, while
 * insert_new_conversation writes through the caller's connection so it can share that caller's
 * transaction. All full-row reads map rows with read_conversation, whose column indexes follow
 * kConversationColumns, so the two must change together. update_conversation_title returns the
 * stored message count, which matches the message_count argument of emit_conversation_updated.
 */
#include "workspace/conversations.hpp"

#include <fmt/format.h>

#include "db/database.hpp"
#include "logging/flow.hpp"
#include "models/interaction_events.hpp"
#include "support/time.hpp"

namespace tandemix::workspace {
namespace {

// Shared SELECT prefix that callers extend with WHERE and ORDER BY clauses; its column order fixes
// the indexes read_conversation reads.
constexpr const char* kConversationColumns =
    "SELECT id, title, desk_id, created_at, message_count FROM conversations";

// Maps one row in kConversationColumns order; a column of the wrong type stops the mapping and TRY
// returns that error.
Result<Conversation> read_conversation(const db::Row& row) {
  Conversation conversation;
  conversation.id = TRY(row.get_i64(0));
  conversation.title = TRY(row.get_text(1));
  conversation.desk_id = TRY(row.get_text(2));
  conversation.created_at = TRY(row.get_text(3));
  conversation.message_count = TRY(row.get_i64(4));
  return conversation;
}

}  // namespace

Result<std::vector<Conversation>> get_conversations_for_desk(App& app, int64_t user_id,
                                                             const std::string& desk_id) {
  auto conn = TRY(db::get_connection(app));
  // Most recently updated first; the ordering compares julianday() values, not the stored text.
  auto conversations = TRY(conn.query_map(
      fmt::format("{} WHERE user_id = ?1 AND desk_id = ?2 ORDER BY julianday(updated_at) DESC",
                  kConversationColumns),
      {user_id, desk_id}, read_conversation));

  // Builds (id, message_count) pairs for the flow log only; the returned vector is left unchanged.
  std::vector<std::pair<int64_t, int64_t>> counts;
  counts.reserve(conversations.size());
  for (const auto& c : conversations) counts.emplace_back(c.id, c.message_count);
  logging::log_conversations_loaded(desk_id, conversations.size(), counts);
  return conversations;
}

Result<NewConversation> insert_new_conversation(db::Connection& conn, int64_t user_id,
                                                const std::string& desk_id) {
  // Counts every conversation the user has in all desks, taken before the insert, so a user's
  // first conversation sees 0.
  auto existing = conn.query_row("SELECT COUNT(*) FROM conversations WHERE user_id = ?1", {user_id},
                                 [](const db::Row& row) { return row.get_i64(0); });
  // A failed count is not an error: it becomes 0 and the insert still goes ahead.
  int64_t earlier_conversations = existing ? *existing : 0;

  std::string now = now_rfc3339_utc();
  TRY(
      conn.execute("INSERT INTO conversations (user_id, desk_id, title, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   {user_id, desk_id, "New Chat", now, now}));
  // last_insert_rowid is read on the same connection straight after the insert, so it names this
  // row.
  return NewConversation{conn.last_insert_rowid(), earlier_conversations};
}

Result<Conversation> get_conversation(App& app, int64_t id) {
  auto conn = TRY(db::get_connection(app));
  auto conversation = conn.query_row(fmt::format("{} WHERE id = ?1", kConversationColumns), {id},
                                     read_conversation);
  if (!conversation) {
    // Swaps the lower layer's no-row error for the message callers see; any other failure passes
    // through unchanged.
    if (conversation.error().is(ErrorKind::kNotFound))
      return fail("Conversation not found", ErrorKind::kNotFound);
    return fail(conversation.error());
  }
  return std::move(*conversation);
}

Result<int32_t> update_conversation_title(App& app, int64_t id, const std::string& title) {
  auto conn = TRY(db::get_connection(app));
  // The count answered is the one stored with this title: no item saved in
  // between can make the announcement disagree with the row.
  auto tx = TRY(db::Transaction::begin(conn));
  TRY(conn.execute("UPDATE conversations SET title = ?1 WHERE id = ?2", {title, id}));
  // Read inside the transaction, so the count belongs to the row as just titled; an unknown id
  // updates nothing and then fails here with the no-row error, before the commit.
  int32_t count = TRY(conn.query_row("SELECT message_count FROM conversations WHERE id = ?1", {id},
                                     [](const db::Row& row) { return row.get_i32(0); }));
  TRY(tx.commit());
  return count;
}

Result<void> delete_conversation(App& app, int64_t id) {
  auto conn = TRY(db::get_connection(app));
  // An id with no row is not an error; the number of deleted rows is not checked.
  TRY(conn.execute("DELETE FROM conversations WHERE id = ?1", {id}));
  return {};
}

Result<void> emit_conversation_updated(App& app, int64_t conversation_id, std::string title,
                                       int32_t message_count) {
  models::ConversationUpdatedEvent event{conversation_id, std::move(title), message_count};
  // The payload is the event's JSON; an emit failure is turned into a plain error that keeps only
  // its message.
  auto emitted = app.events().emit(models::kConversationUpdatedEvent, write_json(event));
  if (!emitted) return fail(emitted.error().message());
  return {};
}

}  // namespace tandemix::workspace
