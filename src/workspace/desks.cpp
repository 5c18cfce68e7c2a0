/*
 * Stores and reads the desks table: listing, creating desks at the end of the position order,
 * updating, reordering and deleting them, plus lookups that join desks to their mcp_servers rows
 * by a LIKE pattern. Functions taking App open their own connection, and the ones taking a
 * connection run on the caller's. Every full-row read goes through read_desk with kDeskColumns, so
 * the column list and the index order must stay in step. Writes that must read a value consistent
 * with what they store, such as the new position or the updated row, run inside a db::Transaction.
 */
#include "workspace/desks.hpp"

#include <fmt/format.h>

#include "db/database.hpp"
#include "logging/flow.hpp"
#include "logging/logger.hpp"
#include "support/ids.hpp"
#include "support/time.hpp"
#include "workspace/help_desk.hpp"

namespace tandemix::workspace {
namespace {

// Column order here fixes the indexes read_desk uses; the WHERE and ORDER BY clauses are appended
// by callers.
constexpr const char* kDeskColumns =
    "SELECT id, name, description, category, integrations, theme, enriched_data, system_prompt, "
    "position, created_at FROM desks";

// The two time-stamp forms (RFC 3339 and CURRENT_TIMESTAMP) share columns,
// so orderings compare julianday() values, never the texts.

Result<Desk> read_desk(const db::Row& row) {
  // Description, theme, enriched_data and system_prompt are read as optional; the other columns
  // must hold a value of the expected type or the read fails.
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

}  // namespace

Result<std::vector<Desk>> get_desks(App& app) {
  TLOG_INFO(kChatTarget, "📚 Getting desks from database");
  auto conn = TRY(db::get_connection(app));
  // Desks sharing a position fall back to creation time, compared as julianday() values.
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
  // The position is read under the write lock: two desks created at once
  // never share one.
  auto tx = TRY(db::Transaction::begin(conn));
  // MAX over an empty table is NULL, so COALESCE gives the first desk position 0; with positions 0
  // to 4 stored, the new desk gets 5.
  int32_t position = TRY(conn.query_row("SELECT COALESCE(MAX(position), -1) + 1 FROM desks", {},
                                        [](const db::Row& row) { return row.get_i32(0); }));
  TRY(conn.execute(
      "INSERT INTO desks (id, name, description, category, integrations, theme, system_prompt, "
      "enriched_data, position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {id, name, description.value_or(""), category, "[]", "default", system_prompt.value_or(""),
       enriched_data.value_or(""), position}));
  TRY(tx.commit());
  // created_at is computed here after the commit rather than read back from the stored row.
  std::string created_at = format_utc_datetime(std::chrono::system_clock::now());
  logging::log_item_added(name, id);

  // The answer is built from the arguments, so an absent optional argument stays absent here.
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

Result<Desk> update_desk(App& app, const std::string& desk_id, const std::string& name,
                         const std::string& category, const std::optional<std::string>& description,
                         const std::optional<std::string>& system_prompt) {
  auto conn = TRY(db::get_connection(app));
  // The answer is the row as this update left it, read before the commit.
  auto tx = TRY(db::Transaction::begin(conn));
  TRY(
      conn.execute("UPDATE desks SET name = ?1, category = ?2, description = ?3, system_prompt = "
                   "?4 WHERE id = ?5",
                   {name, category, description, system_prompt, desk_id}));
  // Read back inside the same transaction, so the answer is the row exactly as this update left
  // it.
  auto desk = conn.query_row(fmt::format("{} WHERE id = ?1", kDeskColumns), {desk_id}, read_desk);
  // Only a no-row result is held back; any other read failure returns before the commit.
  if (!desk && !desk.error().is(ErrorKind::kNotFound)) return fail(desk.error());
  TRY(tx.commit());
  TLOG_INFO(kChatTarget, "📝 Updated desk: {} ({})", name, desk_id);
  // Reached only when the id matched no desk, after the no-op update has been committed and the
  // line logged.
  if (!desk) return fail("Desk not found", ErrorKind::kNotFound);
  return std::move(*desk);
}

Result<void> update_desk_positions(App& app, const std::vector<DeskPosition>& positions) {
  auto conn = TRY(db::get_connection(app));
  auto tx = TRY(db::Transaction::begin(conn));
  // Entries apply in order, so a repeated id keeps its last position, and an id with no desk
  // changes nothing without failing.
  for (const auto& entry : positions) {
    auto updated =
        conn.execute("UPDATE desks SET position = ?1 WHERE id = ?2", {entry.position, entry.id});
    // Returning here skips the commit, so none of this call's earlier position changes are kept.
    if (!updated)
      return fail(fmt::format("Failed to update position for desk {}: {}", entry.id,
                              updated.error().message()));
  }
  if (auto committed = tx.commit(); !committed)
    return fail(fmt::format("Failed to commit position updates: {}", committed.error().message()));
  TLOG_INFO(kChatTarget, "✅ Updated positions for {} desks", positions.size());
  return {};
}

Result<void> delete_desk(App& app, const std::string& desk_id,
                         const std::function<void()>& before_delete) {
  // The lookup runs on its own connection; a failed lookup is returned as is, before any check.
  auto desk = TRY(get_desk_by_id(app, desk_id));
  if (!desk) return fail("Desk not found", ErrorKind::kNotFound);
  if (desk->name == kHelpDeskName) return fail("Cannot delete the Help Desk");
  // Runs only once the desk exists and is not the Help Desk, and before the DELETE, so the desk's
  // rows are still present for it.
  if (before_delete) before_delete();

  auto conn = TRY(db::get_connection(app));
  // execute answers the number of removed rows; 0 means the desk was gone by the time the DELETE
  // ran.
  int64_t deleted = TRY(conn.execute("DELETE FROM desks WHERE id = ?1", {desk_id}));
  if (deleted == 0) return fail("Desk not found", ErrorKind::kNotFound);
  TLOG_INFO(kChatTarget, "🗑️ Deleted desk: {} ({})", desk->name, desk_id);
  return {};
}

Result<std::optional<Desk>> get_desk_by_id(App& app, const std::string& desk_id) {
  auto conn = TRY(db::get_connection(app));
  auto desk = conn.query_row(fmt::format("{} WHERE id = ?1", kDeskColumns), {desk_id}, read_desk);
  if (!desk) {
    // A missing row becomes an empty optional; every other failure stays an error.
    if (desk.error().is(ErrorKind::kNotFound)) return std::optional<Desk>();
    return fail(desk.error());
  }
  return std::optional<Desk>(std::move(*desk));
}

Result<std::string> get_desk_category(db::Connection& conn, const std::string& desk_id) {
  // An unknown id passes the no-row error through unchanged.
  return conn.query_row("SELECT category FROM desks WHERE id = ?1", {desk_id},
                        [](const db::Row& row) { return row.get_text(0); });
}

Result<std::vector<std::string>> desk_names_with_server_ids_like(db::Connection& conn,
                                                                 std::string_view ids_pattern) {
  // The one bound pattern ?1 is matched against both id columns; DISTINCT reduces a desk with
  // several matching servers to one name.
  return conn.query_map(
      "SELECT DISTINCT d.name FROM desks d JOIN mcp_servers m ON m.desk_id = d.id "
      "WHERE m.credential_vault_ids LIKE ?1 OR m.headers_vault_ids LIKE ?1",
      {ids_pattern}, [](const db::Row& row) { return row.get_text(0); });
}

Result<std::vector<CredentialUse>> desk_servers_with_ids_like(db::Connection& conn,
                                                              std::string_view ids_pattern) {
  // DISTINCT applies to the whole (desk name, desk id, server name) triple, so a desk appears once
  // per matching server name.
  return conn.query_map(
      "SELECT DISTINCT d.name, d.id, m.name as server_name FROM desks d "
      "JOIN mcp_servers m ON m.desk_id = d.id WHERE m.credential_vault_ids LIKE ?1 OR "
      "m.headers_vault_ids LIKE ?1",
      {ids_pattern}, [](const db::Row& row) -> Result<CredentialUse> {
        return CredentialUse{TRY(row.get_text(0)), TRY(row.get_text(1)), TRY(row.get_text(2))};
      });
}

}  // namespace tandemix::workspace
