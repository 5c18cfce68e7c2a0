#include "commands/chat.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/analytics.hpp"
#include "db/database.hpp"
#include "logging/flow.hpp"
#include "logging/logger.hpp"
#include "models/interaction_events.hpp"
#include "support/ids.hpp"
#include "support/time.hpp"
#include "workspace/help_desk.hpp"

namespace tandemix::commands {
namespace {

constexpr const char* kDeskColumns =
    "SELECT id, name, description, category, integrations, theme, enriched_data, system_prompt, "
    "position, created_at FROM desks";
constexpr const char* kConversationColumns =
    "SELECT id, title, desk_id, created_at, message_count FROM conversations";

// The two time-stamp forms (RFC 3339 and CURRENT_TIMESTAMP) share columns,
// so orderings compare julianday() values, never the texts.

Result<Desk> read_desk(const db::Row& row) {
  Desk desk;
  desk.id = TRY(row.get_text(0));
  desk.name = TRY(row.get_text(1));
  desk.description = TRY(row.get_opt_text(2));
  desk.category = TRY(row.get_text(3));
  desk.integrations = TRY(row.get_text(4));
  desk.theme = TRY(row.get_opt_text(5));
  desk.enriched_data = TRY(row.get_opt_text(6));
  desk.system_prompt = TRY(row.get_opt_text(7));
  desk.position = TRY(row.get_i32(8));
  desk.created_at = TRY(row.get_text(9));
  return desk;
}

Result<Conversation> read_conversation(const db::Row& row) {
  Conversation conversation;
  conversation.id = TRY(row.get_i64(0));
  conversation.title = TRY(row.get_text(1));
  conversation.desk_id = TRY(row.get_text(2));
  conversation.created_at = TRY(row.get_text(3));
  conversation.message_count = TRY(row.get_i64(4));
  return conversation;
}

Result<models::ChatMessageItem> read_item(const db::Row& row) {
  models::ChatMessageItem item;
  item.item_id = TRY(row.get_text(0));
  item.conversation_id = TRY(row.get_i64(1));
  item.item_type = TRY(row.get_text(2));
  item.sequence = TRY(row.get_i64(3));
  item.round_number = TRY(row.get_opt_i64(4));
  item.content = TRY(row.get_opt_text(5));
  item.thoughts = TRY(row.get_opt_text(6));
  item.tool_name = TRY(row.get_opt_text(7));
  item.tool_use_id = TRY(row.get_opt_text(8));
  item.execution_id = TRY(row.get_opt_text(9));
  item.parameters = TRY(row.get_opt_text(10));
  item.result = TRY(row.get_opt_text(11));
  item.error = TRY(row.get_opt_text(12));
  item.execution_time_ms = TRY(row.get_opt_i64(13));
  item.level = TRY(row.get_opt_text(14));
  item.file_resource_ids = TRY(row.get_opt_text(15));
  item.created_at = TRY(row.get_text(16));
  return item;
}

// The signed-in user's id, holding the lock only while copying it.
Result<int64_t> copy_user_id(accounts::AuthState& auth) { return accounts::require_user(auth); }

VoidResult emit_conversation_updated(App& app, int64_t conversation_id, std::string title,
                                     int32_t message_count) {
  models::ConversationUpdatedEvent event{conversation_id, std::move(title), message_count};
  auto emitted = app.events().emit(models::kConversationUpdatedEvent, write_json(event));
  if (!emitted) return fail(emitted.error().message());
  return {};
}

// "abcdefgh…": enough of a session token to tell rows apart, never the token.
std::string mask_token(const std::string& token) {
  size_t bytes = 0;
  for (int chars = 0; bytes < token.size() && chars < 8; ++chars) {
    unsigned char lead = static_cast<unsigned char>(token[bytes]);
    size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : 4;
    bytes = std::min(token.size(), bytes + width);
  }
  return token.substr(0, bytes) + "…";
}

// Appends one dump section: every row through `line`, a row that cannot be
// read (or a failing step) as an ERROR line in its place.
template <class LineFn>
VoidResult dump_rows(db::Connection& conn, std::string_view sql, std::string& out, LineFn line) {
  auto stmt = TRY(conn.prepare_for_query(sql, {}));
  while (true) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      out += fmt::format("  ERROR: {}\n", conn.step_error().message());
      break;
    }
    Result<std::string> text = line(db::Row(stmt.get()));
    if (text)
      out += fmt::format("  {}\n", *text);
    else
      out += fmt::format("  ERROR: {}\n", text.error().message());
  }
  return {};
}

}  // namespace

// ----- desks -----

Result<std::vector<Desk>> get_desks(App& app) {
  TLOG_INFO(kChatTarget, "📚 Getting desks from database");
  auto conn = TRY(db::get_connection(app));
  auto desks = TRY(conn.query_map(
      fmt::format("{} ORDER BY position ASC, julianday(created_at) ASC", kDeskColumns), {},
      read_desk));
  TLOG_INFO(kChatTarget, "📚 Found {} desks", desks.size());
  return desks;
}

Result<Desk> create_desk(App& app, std::string name, std::optional<std::string> description,
                         std::string category, std::optional<std::string> system_prompt,
                         std::optional<std::string> enriched_data) {
  auto conn = TRY(db::get_connection(app));
  // Strictly increasing: two desks made in the same millisecond get different ids.
  std::string id = fmt::format("desk-{}", next_unique_millis());
  int32_t position = TRY(conn.query_row("SELECT COALESCE(MAX(position), -1) + 1 FROM desks", {},
                                        [](const db::Row& row) { return row.get_i32(0); }));
  TRY(conn.execute(
      "INSERT INTO desks (id, name, description, category, integrations, theme, system_prompt, "
      "enriched_data, position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {id, name, description.value_or(""), category, "[]", "default", system_prompt.value_or(""),
       enriched_data.value_or(""), position}));
  std::string created_at = format_utc_datetime(std::chrono::system_clock::now());
  logging::log_item_added(name, id);

  Desk desk;
  desk.id = std::move(id);
  desk.name = std::move(name);
  desk.description = std::move(description);
  desk.category = std::move(category);
  desk.integrations = "[]";
  desk.theme = "default";
  desk.enriched_data = std::move(enriched_data);
  desk.system_prompt = std::move(system_prompt);
  desk.position = position;
  desk.created_at = std::move(created_at);
  return desk;
}

Result<Desk> update_desk(App& app, accounts::AuthState& auth, std::string desk_id, std::string name,
                         std::string category, std::optional<std::string> description,
                         std::optional<std::string> system_prompt) {
  auto signed_in = auth.current_user_id.lock();
  if (!*signed_in) return fail("Not authenticated");

  auto conn = TRY(db::get_connection(app));
  TRY(
      conn.execute("UPDATE desks SET name = ?1, category = ?2, description = ?3, system_prompt = "
                   "?4 WHERE id = ?5",
                   {name, category, description, system_prompt, desk_id}));
  TLOG_INFO(kChatTarget, "📝 Updated desk: {} ({})", name, desk_id);

  auto desk = TRY(get_desk_by_id(app, desk_id));
  if (!desk) return fail("Desk not found", ErrorKind::kNotFound);
  auto emitted = app.events().emit("desk-updated", write_json(*desk));
  if (!emitted)
    return fail(fmt::format("Failed to emit desk-updated event: {}", emitted.error().message()));
  return std::move(*desk);
}

VoidResult update_desk_positions(App& app, std::vector<DeskPosition> positions) {
  auto conn = TRY(db::get_connection(app));
  TRY(conn.execute("BEGIN"));
  for (const auto& entry : positions) {
    auto updated =
        conn.execute("UPDATE desks SET position = ?1 WHERE id = ?2", {entry.position, entry.id});
    if (!updated) {
      (void)conn.execute("ROLLBACK");
      return fail(fmt::format("Failed to update position for desk {}: {}", entry.id,
                              updated.error().message()));
    }
  }
  auto committed = conn.execute("COMMIT");
  if (!committed) {
    (void)conn.execute("ROLLBACK");
    return fail(fmt::format("Failed to commit position updates: {}", committed.error().message()));
  }
  TLOG_INFO(kChatTarget, "✅ Updated positions for {} desks", positions.size());
  return {};
}

VoidResult delete_desk(App& app, accounts::AuthState& auth, std::string desk_id) {
  auto signed_in = auth.current_user_id.lock();
  if (!*signed_in) return fail("Not authenticated");

  auto desk = TRY(get_desk_by_id(app, desk_id));
  if (!desk) return fail("Desk not found", ErrorKind::kNotFound);
  if (desk->name == workspace::kHelpDeskName) return fail("Cannot delete the Help Desk");

  auto conn = TRY(db::get_connection(app));
  int64_t deleted = TRY(conn.execute("DELETE FROM desks WHERE id = ?1", {desk_id}));
  if (deleted == 0) return fail("Desk not found", ErrorKind::kNotFound);
  TLOG_INFO(kChatTarget, "🗑️ Deleted desk: {} ({})", desk->name, desk_id);
  return {};
}

Result<std::optional<Desk>> get_desk_by_id(App& app, const std::string& desk_id) {
  auto conn = TRY(db::get_connection(app));
  auto desk = conn.query_row(fmt::format("{} WHERE id = ?1", kDeskColumns), {desk_id}, read_desk);
  if (!desk) {
    if (desk.error().is(ErrorKind::kNotFound)) return std::optional<Desk>();
    return fail(desk.error());
  }
  return std::optional<Desk>(std::move(*desk));
}

// ----- conversations -----

Result<std::vector<Conversation>> get_conversations_for_desk(App& app, accounts::AuthState& auth,
                                                             std::string desk_id) {
  int64_t user_id = TRY(copy_user_id(auth));
  auto conn = TRY(db::get_connection(app));
  auto conversations = TRY(conn.query_map(
      fmt::format("{} WHERE user_id = ?1 AND desk_id = ?2 ORDER BY julianday(updated_at) DESC",
                  kConversationColumns),
      {user_id, desk_id}, read_conversation));

  std::vector<std::pair<int64_t, int64_t>> counts;
  counts.reserve(conversations.size());
  for (const auto& c : conversations) counts.emplace_back(c.id, c.message_count);
  logging::log_conversations_loaded(desk_id, conversations.size(), counts);
  return conversations;
}

Result<CreatedConversation> create_conversation_for_desk(App& app, accounts::AuthState& auth,
                                                         std::string desk_id) {
  int64_t user_id = TRY(copy_user_id(auth));
  auto conn = TRY(db::get_connection(app));

  std::string workspace_type = workspace_type_for_desk(conn, desk_id);
  auto existing = conn.query_row("SELECT COUNT(*) FROM conversations WHERE user_id = ?1", {user_id},
                                 [](const db::Row& row) { return row.get_i64(0); });
  int64_t earlier_conversations = existing ? *existing : 0;

  std::string now = now_rfc3339_utc();
  TRY(
      conn.execute("INSERT INTO conversations (user_id, desk_id, title, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   {user_id, desk_id, "New Chat", now, now}));
  int64_t id = conn.last_insert_rowid();

  track_conversation_created(app, std::move(workspace_type), earlier_conversations == 0);
  return CreatedConversation{id};
}

Result<Conversation> get_conversation(App& app, int64_t id) {
  auto conn = TRY(db::get_connection(app));
  auto conversation = conn.query_row(fmt::format("{} WHERE id = ?1", kConversationColumns), {id},
                                     read_conversation);
  if (!conversation) {
    if (conversation.error().is(ErrorKind::kNotFound))
      return fail("Conversation not found", ErrorKind::kNotFound);
    return fail(conversation.error());
  }
  return std::move(*conversation);
}

VoidResult update_conversation_title(App& app, int64_t id, std::string title) {
  auto conn = TRY(db::get_connection(app));
  TRY(conn.execute("UPDATE conversations SET title = ?1 WHERE id = ?2", {title, id}));
  int32_t count = TRY(conn.query_row("SELECT message_count FROM conversations WHERE id = ?1", {id},
                                     [](const db::Row& row) { return row.get_i32(0); }));
  return emit_conversation_updated(app, id, std::move(title), count);
}

VoidResult delete_conversation(App& app, int64_t id) {
  auto conn = TRY(db::get_connection(app));
  TRY(conn.execute("DELETE FROM conversations WHERE id = ?1", {id}));
  return {};
}

// ----- chat message items -----

Result<int64_t> store_chat_message_item(App& app, const models::ChatMessageItem& item) {
  auto conn = TRY(db::get_connection(app));

  // BEGIN IMMEDIATE takes the write lock before MAX(sequence) is read, so no
  // other writer can take the same number in between.
  int64_t sequence = item.sequence;
  TRY(conn.transaction([&](db::Connection& tx) -> VoidResult {
    auto max =
        tx.query_row("SELECT MAX(sequence) FROM chat_message_items WHERE conversation_id = ?1",
                     {item.conversation_id}, [](const db::Row& row) { return row.get_opt_i64(0); });
    if (!max) return fail(max.error());
    if (*max && **max >= sequence) sequence = **max + 1;
    TRY(tx.execute(
        "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
        "round_number, content, thoughts, tool_name, tool_use_id, execution_id, parameters, "
        "result, error, execution_time_ms, level, file_resource_ids) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        {item.item_id, item.conversation_id, item.item_type, sequence, item.round_number,
         item.content, item.thoughts, item.tool_name, item.tool_use_id, item.execution_id,
         item.parameters, item.result, item.error, item.execution_time_ms, item.level,
         item.file_resource_ids}));
    return {};
  }));

  TRY(conn.execute(
      "UPDATE conversations SET updated_at = CURRENT_TIMESTAMP, message_count = message_count + 1 "
      "WHERE id = ?1",
      {item.conversation_id}));
  struct TitleAndCount {
    std::string title;
    int32_t count;
  };
  auto row =
      TRY(conn.query_row("SELECT title, message_count FROM conversations WHERE id = ?1",
                         {item.conversation_id}, [](const db::Row& r) -> Result<TitleAndCount> {
                           return TitleAndCount{TRY(r.get_text(0)), TRY(r.get_i32(1))};
                         }));
  TRY(emit_conversation_updated(app, item.conversation_id, std::move(row.title), row.count));
  return sequence;
}

VoidResult save_chat_message_item(App& app, models::ChatMessageItem item) {
  TRY(store_chat_message_item(app, item));
  return {};
}

Result<std::vector<models::ChatMessageItem>> load_chat_message_items(App& app,
                                                                     int64_t conversation_id) {
  auto conn = TRY(db::get_connection(app));
  return conn.query_map(
      "SELECT item_id, conversation_id, item_type, sequence, round_number, content, thoughts, "
      "tool_name, tool_use_id, execution_id, parameters, result, error, execution_time_ms, level, "
      "file_resource_ids, created_at FROM chat_message_items WHERE conversation_id = ?1 "
      "ORDER BY sequence ASC",
      {conversation_id}, read_item);
}

int64_t get_next_sequence(db::Connection& conn, int64_t conversation_id) {
  auto max =
      conn.query_row("SELECT MAX(sequence) FROM chat_message_items WHERE conversation_id = ?1",
                     {conversation_id}, [](const db::Row& row) { return row.get_opt_i64(0); });
  if (!max || !*max) return 1;
  return **max + 1;
}

// ----- counts and dump -----

Result<int64_t> get_desk_tool_calls_count(App& app, std::string desk_id) {
  auto conn = TRY(db::get_connection(app));
  return conn.query_row(
      "SELECT COUNT(*) FROM chat_message_items cmi INNER JOIN conversations c ON "
      "cmi.conversation_id = c.id WHERE c.desk_id = ?1 AND cmi.item_type = 'tool_execution'",
      {desk_id}, [](const db::Row& row) { return row.get_i64(0); });
}

Result<int64_t> get_desk_resources_count(App& app, std::string desk_id) {
  (void)desk_id;
  auto conn = TRY(db::get_connection(app));
  // last_accessed is local time with its offset; julianday() compares instants.
  return conn.query_row(
      "SELECT COUNT(DISTINCT r.id) FROM resources r WHERE julianday(r.last_accessed) >= "
      "julianday('now', '-30 days')",
      {}, [](const db::Row& row) { return row.get_i64(0); });
}

Result<std::vector<std::string>> get_help_desk_resource_ids(App& app) {
  static constexpr std::string_view kHelpDeskDocuments[] = {workspace::kHelpDeskDocName};
  auto conn = TRY(db::get_connection(app));
  std::vector<std::string> ids;
  for (std::string_view name : kHelpDeskDocuments) {
    auto id = conn.query_row("SELECT id FROM resources WHERE path LIKE ? AND is_available = 1",
                             {fmt::format("%{}", name)},
                             [](const db::Row& row) { return row.get_text(0); });
    if (id) {
      TLOG_INFO(kChatTarget, "📚 Found Help Desk resource: {} -> {}", name, *id);
      ids.push_back(std::move(*id));
    } else {
      TLOG_WARN(kChatTarget, "⚠️ Help Desk resource not found: {} - {}", name,
                id.error().message());
    }
  }
  TLOG_INFO(kChatTarget, "📚 Returning {} Help Desk resource IDs", ids.size());
  return ids;
}

Result<std::string> debug_database_contents(App& app) {
  auto conn = TRY(db::get_connection(app));
  std::string out = "=== CONVERSATIONS TABLE ===\n";
  TRY(dump_rows(conn,
                "SELECT id, user_id, desk_id, title, created_at, updated_at, message_count FROM "
                "conversations ORDER BY julianday(created_at) DESC",
                out, [](const db::Row& row) -> Result<std::string> {
                  int64_t id = TRY(row.get_i64(0));
                  int64_t user_id = TRY(row.get_i64(1));
                  std::string desk_id = TRY(row.get_text(2));
                  std::string title = TRY(row.get_text(3));
                  std::string created_at = TRY(row.get_text(4));
                  std::string updated_at = TRY(row.get_text(5));
                  int64_t message_count = TRY(row.get_i64(6));
                  return fmt::format(
                      "ID: {}, user_id: {}, desk_id: '{}', title: '{}', created_at: '{}', "
                      "updated_at: '{}', message_count: {}",
                      id, user_id, desk_id, title, created_at, updated_at, message_count);
                }));
  out += "\n=== USER_SESSIONS TABLE ===\n";
  TRY(dump_rows(conn,
                "SELECT id, user_id, session_token, is_active, created_at, last_accessed FROM "
                "user_sessions ORDER BY julianday(last_accessed) DESC",
                out, [](const db::Row& row) -> Result<std::string> {
                  int64_t id = TRY(row.get_i64(0));
                  int64_t user_id = TRY(row.get_i64(1));
                  std::string token = TRY(row.get_text(2));
                  bool is_active = TRY(row.get_bool(3));
                  std::string created_at = TRY(row.get_text(4));
                  std::string last_accessed = TRY(row.get_text(5));
                  return fmt::format(
                      "ID: {}, user_id: {}, session_token: '{}', is_active: {}, created_at: '{}', "
                      "last_accessed: '{}'",
                      id, user_id, mask_token(token), is_active, created_at, last_accessed);
                }));
  return out;
}

}  // namespace tandemix::commands
