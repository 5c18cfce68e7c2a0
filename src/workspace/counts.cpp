/*
 * Computes counts over conversations, message items, tool executions and recently used resources,
 * finds the Help Desk documentation resources, and builds a plain-text dump of the conversations
 * and sessions tables. Each function opens its own connection and runs only reads. Every COUNT(*)
 * query yields exactly one row, so an empty match answers 0 rather than a no-row error.
 */
#include "workspace/counts.hpp"

#include <fmt/format.h>

#include "accounts/session.hpp"
#include "db/database.hpp"
#include "db/row_dump.hpp"
#include "logging/logger.hpp"
#include "workspace/desks.hpp"
#include "workspace/help_desk.hpp"

namespace tandemix::workspace {

Result<DeskActivity> get_user_desk_activity(App& app, int64_t user_id, const std::string& desk_id) {
  auto conn = TRY(db::get_connection(app));
  // Bound as text; the column's integer affinity compares it as a number.
  std::string user_text = std::to_string(user_id);
  DeskActivity activity;
  // Counts only rows with this user and desk; a desk with no conversations answers 0.
  activity.conversations =
      TRY(conn.query_row("SELECT COUNT(*) FROM conversations WHERE user_id = ?1 AND desk_id = ?2",
                         {user_text, desk_id}, [](const db::Row& r) { return r.get_i64(0); }));
  // Items of every type count, reached through their conversation, so only items in this user's
  // conversations of this desk are included.
  activity.messages =
      TRY(conn.query_row("SELECT COUNT(*) FROM chat_message_items m \n"
                         "         JOIN conversations c ON m.conversation_id = c.id \n"
                         "         WHERE c.user_id = ?1 AND c.desk_id = ?2",
                         {user_text, desk_id}, [](const db::Row& r) { return r.get_i64(0); }));
  return activity;
}

Result<int64_t> get_desk_tool_calls_count(App& app, const std::string& desk_id) {
  auto conn = TRY(db::get_connection(app));
  // Only items of type 'tool_execution' count, across the conversations of every user in the desk.
  return conn.query_row(
      "SELECT COUNT(*) FROM chat_message_items cmi INNER JOIN conversations c ON "
      "cmi.conversation_id = c.id WHERE c.desk_id = ?1 AND cmi.item_type = 'tool_execution'",
      {desk_id}, [](const db::Row& row) { return row.get_i64(0); });
}

Result<int64_t> get_desk_resources_count(App& app) {
  auto conn = TRY(db::get_connection(app));
  // last_accessed is local time with its offset; julianday() compares instants.
  return conn.query_row(
      "SELECT COUNT(DISTINCT r.id) FROM resources r WHERE julianday(r.last_accessed) >= "
      "julianday('now', '-30 days')",
      {}, [](const db::Row& row) { return row.get_i64(0); });
}

Result<std::vector<std::string>> get_help_desk_resource_ids(App& app) {
  // One lookup per listed name; the array holds a single name, kHelpDeskDocName.
  static constexpr std::string_view kHelpDeskDocuments[] = {kHelpDeskDocName};
  auto conn = TRY(db::get_connection(app));
  std::vector<std::string> ids;
  for (std::string_view name : kHelpDeskDocuments) {
    // The '%' prefix matches any path ending with the name, and only resources marked available
    // qualify.
    auto id = conn.query_row("SELECT id FROM resources WHERE path LIKE ? AND is_available = 1",
                             {fmt::format("%{}", name)},
                             [](const db::Row& row) { return row.get_text(0); });
    if (id) {
      TLOG_INFO(kChatTarget, "📚 Found Help Desk resource: {} -> {}", name, *id);
      ids.push_back(std::move(*id));
    } else {
      // Any lookup failure, not only a missing row, is logged and the name skipped, so the
      // function fails only when the connection does.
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
  // The callback formats each row as one text line for dump_rows, which writes into out; a failed
  // column read stops the dump with that error.
  TRY(db::dump_rows(
      conn,
      "SELECT id, user_id, desk_id, title, created_at, updated_at, message_count FROM "
      "conversations ORDER BY julianday(created_at) DESC",
      out, [](const db::Row& row) -> Result<std::string> {
        int64_t id = TRY(row.get_i64(0));
        int64_t user_id = TRY(row.get_i64(1));
        std::string desk_id = TRY(db::dump_text(row, 2));
        std::string title = TRY(db::dump_text(row, 3));
        std::string created_at = TRY(db::dump_text(row, 4));
        std::string updated_at = TRY(db::dump_text(row, 5));
        int64_t message_count = TRY(row.get_i64(6));
        return fmt::format(
            "ID: {}, user_id: {}, desk_id: '{}', title: '{}', created_at: '{}', "
            "updated_at: '{}', message_count: {}",
            id, user_id, desk_id, title, created_at, updated_at, message_count);
      }));
  out += "\n=== USER_SESSIONS TABLE ===\n";
  // The sessions section is written by accounts::dump_sessions on the same connection into the
  // same string.
  TRY(accounts::dump_sessions(conn, out));
  return out;
}

}  // namespace tandemix::workspace
