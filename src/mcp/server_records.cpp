/*
 * Stores, lists, updates and deletes the desks' tool-server rows, keeping each server's
 * environment variables and headers as vault records whose ids sit in the row's id-map columns,
 * while the plain env and headers columns are written empty. add_server and update_server write
 * the vault records and the row inside one transaction, and update_server and delete_server delete
 * the records the row no longer names. The deleted ids are logged only after the transaction
 * returns. Reads for display go through read_server, which masks every value. A connect calls
 * read_launch and then resolve_launch, which fetches the plain values from the vault.
 */
#include "mcp/server_records.hpp"

#include <fmt/format.h>

#include <set>

#include "db/database.hpp"
#include "logging/flow.hpp"
#include "logging/logger.hpp"
#include "mcp/frames.hpp"
#include "mcp/package_install.hpp"
#include "mcp/security.hpp"
#include "mcp/transport.hpp"
#include "support/time.hpp"
#include "vault/credential_store.hpp"
#include "workspace/desks.hpp"

namespace tandemix::mcp::records {
namespace {

using StringMap = std::map<std::string, std::string>;

// Log target of the "Deleted credential" lines written after update_server and delete_server.
constexpr const char* kVaultTarget = "quillmar_tandemix::vault";

// read_server depends on this column order: 8 args, 9 env, 12 headers, 13 env vault ids, 14 header
// vault ids. Adding or reordering a column means changing those indexes.
constexpr std::string_view kServerColumns =
    "SELECT id, desk_id, name, transport_type, is_active, created_at, updated_at, "
    "command, args, env, working_dir, url, headers, credential_vault_ids, headers_vault_ids "
    "FROM mcp_servers";

// A stored JSON column read leniently: NULL, a non-text value or text that
// does not parse as the wanted shape gives the empty value.
template <class T>
T lenient_column(const db::Row& row, int index) {
  auto text = row.get_opt_text(index);
  // A read error, NULL and empty text all give T{}, so the '' that add and update write into env
  // and headers reads back as an empty map.
  if (!text || !*text || (*text)->empty()) return T{};
  auto parsed = parse_json(**text);
  if (!parsed) return T{};
  auto value = read_json<T>(*parsed);
  return value ? std::move(*value) : T{};
}

// Every name of the plain map and of the id map, each with the mask.
StringMap masked(const StringMap& plain, const StringMap& ids) {
  StringMap out;
  // Values never reach the result. For example, plain {A: x} and ids {A: 1, B: 2} give {A: mask,
  // B: mask}, and a name present in both maps appears once.
  for (const auto& entry : plain) out[entry.first] = std::string(kMaskedValue);
  for (const auto& entry : ids) out[entry.first] = std::string(kMaskedValue);
  return out;
}

// Scalar columns are strict, so one unreadable value fails the whole row through TRY. JSON columns
// are lenient, and the shown env and headers are the union of the names in the plain column and in
// the id map.
Result<MCPServer> read_server(const db::Row& row) {
  MCPServer server;
  server.id = ServerId(TRY(row.get_i64(0)));
  server.desk_id = TRY(row.get_text(1));
  server.name = TRY(row.get_text(2));
  server.transport_type = TRY(row.get_text(3));
  server.is_active = TRY(row.get_bool(4));
  server.created_at = TRY(row.get_text(5));
  server.updated_at = TRY(row.get_text(6));
  server.command = TRY(row.get_opt_text(7));
  server.args = lenient_column<std::vector<std::string>>(row, 8);
  server.env = masked(lenient_column<StringMap>(row, 9), lenient_column<StringMap>(row, 13));
  server.working_dir = TRY(row.get_opt_text(10));
  server.url = TRY(row.get_opt_text(11));
  server.headers = masked(lenient_column<StringMap>(row, 12), lenient_column<StringMap>(row, 14));
  return server;
}

Result<std::string> json_text(const Json& value) { return dump_json(value); }

// One vault record per header, as add and update store them.
Result<std::string> store_header(db::Connection& conn, const vault::VaultManager& vault,
                                 const std::string& desk_id, const std::string& server_name,
                                 const std::string& header, const std::string& value) {
  // The vault record carries desk, header and server names as metadata; the header value itself is
  // passed only as the stored value.
  Json metadata = {{"desk_id", desk_id}, {"header_name", header}, {"server_name", server_name}};
  auto id =
      vault.store_value(conn, value, server_name,
                        fmt::format("{} - {} header ({})", server_name, header, desk_id), metadata);
  if (!id) return fail(id.error().wrap("Failed to store header"));
  return std::move(*id);
}

Result<std::string> store_env_var(db::Connection& conn, const vault::VaultManager& vault,
                                  const std::string& desk_id, const std::string& server_name,
                                  const std::string& name, const std::string& value) {
  // Reuses the batch call with a one-entry map and picks the new id out of its answer by the same
  // name.
  auto ids = vault.store_env_vars(conn, {{name, value}}, desk_id, server_name);
  if (!ids) return fail(ids.error().wrap("Failed to store env vars"));
  return ids->at(name);
}

}  // namespace

Result<void> check_launch_settings(const MCPServerConfig& config) {
  // Only stdio configurations are checked; any other transport type passes.
  if (config.transport_type != TransportType::kStdio) return {};
  return transport::validate_launch_inputs(config);
}

Result<AddedServer> add_server(const App& app, const vault::VaultManager& vault,
                               const std::string& desk_id, const MCPServerConfig& config) {
  auto conn = TRY(db::get_connection(app));
  int64_t id = 0;
  // The vault writes and the INSERT share the transaction `tx`, so a failure in any TRY returns an
  // error from the lambda before the row exists.
  TRY(conn.transaction([&](db::Connection& tx) -> Result<void> {
    StringMap env_ids;
    // The env records are stored in one batch call, only when there are variables. Headers get one
    // vault call each.
    if (!config.env.empty())
      env_ids = TRY_WRAP(vault.store_env_vars(tx, config.env, desk_id, config.name),
                         "Failed to store env vars");
    StringMap header_ids;
    for (const auto& [header, value] : config.headers)
      header_ids[header] = TRY(store_header(tx, vault, desk_id, config.name, header, value));
    // Parameters 6 and 10 (plain env and headers) are bound to "", so only the id maps carry the
    // secrets. An absent command, working_dir or url is stored as "", not NULL.
    TRY(
        tx.execute("INSERT INTO mcp_servers (desk_id, name, transport_type, command, args, env, "
                   "credential_vault_ids, working_dir, url, headers, headers_vault_ids) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                   {desk_id, config.name, transport_type_db_text(config.transport_type),
                    config.command.value_or(""), TRY(json_text(write_json(config.args))), "",
                    TRY(json_text(write_json(env_ids))), config.working_dir.value_or(""),
                    config.url.value_or(""), "", TRY(json_text(write_json(header_ids)))}));
    // The new row id is captured inside the lambda because the transaction's result carries no
    // value.
    id = tx.last_insert_rowid();
    return {};
  }));
  logging::log_item_added(bounded_text(config.name, 200), bounded_text(desk_id, 200));

  // A failed category lookup is not an error here; it falls back to "Personal" below.
  auto category = workspace::get_desk_category(conn, desk_id);

  AddedServer added;
  added.workspace_type = category ? *category : "Personal";
  MCPServer& server = added.server;
  server.id = ServerId(id);
  server.desk_id = desk_id;
  server.name = config.name;
  server.transport_type = std::string(transport_type_db_text(config.transport_type));
  server.is_active = true;
  // Both timestamps are made locally instead of read back, so they can differ slightly from the
  // row's stored created_at.
  server.created_at = now_rfc3339_utc();
  server.updated_at = now_rfc3339_utc();
  server.command = config.command;
  server.args = config.args;
  // With an empty id map, masking just replaces each given value under its own name.
  server.env = masked(config.env, {});
  server.working_dir = config.working_dir;
  server.url = config.url;
  server.headers = masked(config.headers, {});
  return added;
}

Result<std::vector<MCPServer>> list_servers(const App& app, const std::string& desk_id) {
  auto conn = TRY(db::get_connection(app));
  return conn.query_map(
      std::string(kServerColumns) + " WHERE desk_id = ?1 ORDER BY created_at DESC", {desk_id},
      read_server);
}

Result<std::string> server_desk(const App& app, ServerId server_id) {
  auto conn = TRY(db::get_connection(app));
  return conn.query_row("SELECT desk_id FROM mcp_servers WHERE id = ?1", {server_id.value()},
                        [](const db::Row& row) { return row.get_text(0); });
}

Result<MCPServer> update_server(const App& app, const vault::VaultManager& vault,
                                ServerId server_id, const MCPServerConfig& config) {
  auto conn = TRY(db::get_connection(app));
  MCPServer stored;
  std::vector<std::string> replaced;
  TRY(conn.transaction([&](db::Connection& tx) -> Result<void> {
    struct Old {
      std::string desk_id;
      StringMap env, env_ids, headers, header_ids;
    };
    // The old row is read inside the same transaction; an unknown id makes query_row fail, and the
    // update stops before any vault write.
    Old old = TRY(tx.query_row(
        "SELECT desk_id, env, credential_vault_ids, headers, headers_vault_ids FROM mcp_servers "
        "WHERE id = ?1",
        {server_id.value()}, [](const db::Row& row) -> Result<Old> {
          return Old{TRY(row.get_text(0)), lenient_column<StringMap>(row, 1),
                     lenient_column<StringMap>(row, 2), lenient_column<StringMap>(row, 3),
                     lenient_column<StringMap>(row, 4)};
        }));

    // A value sent back masked keeps what is stored under its name.
    StringMap env_ids;
    // Each name takes one of three paths. A masked value whose name has an old vault id reuses
    // that id. A masked value with only an old plain value gets a new record of that plain value.
    // Anything else is stored as given. Example: old ids {TOKEN: v1}, sent {TOKEN: mask, DEBUG:
    // "1"} give {TOKEN: v1, DEBUG: new id}; names not sent are dropped.
    for (const auto& [name, value] : config.env) {
      if (value == kMaskedValue && old.env_ids.count(name)) {
        env_ids[name] = old.env_ids.at(name);
      } else {
        const std::string& plain =
            value == kMaskedValue && old.env.count(name) ? old.env.at(name) : value;
        // New records are filed under the stored desk and the new server name.
        env_ids[name] = TRY(store_env_var(tx, vault, old.desk_id, config.name, name, plain));
      }
    }
    StringMap header_ids;
    for (const auto& [header, value] : config.headers) {
      if (value == kMaskedValue && old.header_ids.count(header)) {
        header_ids[header] = old.header_ids.at(header);
      } else {
        const std::string& plain =
            value == kMaskedValue && old.headers.count(header) ? old.headers.at(header) : value;
        header_ids[header] = TRY(store_header(tx, vault, old.desk_id, config.name, header, plain));
      }
    }

    // env and headers are set to '', so a row that held plain values keeps them afterwards only
    // through the vault ids just written. updated_at comes from the database clock.
    TRY(tx.execute(
        "UPDATE mcp_servers SET name = ?1, transport_type = ?2, command = ?3, args = ?4, "
        "env = '', credential_vault_ids = ?5, working_dir = ?6, url = ?7, headers = '', "
        "headers_vault_ids = ?8, updated_at = CURRENT_TIMESTAMP WHERE id = ?9",
        {config.name, transport_type_db_text(config.transport_type), config.command.value_or(""),
         TRY(json_text(write_json(config.args))), TRY(json_text(write_json(env_ids))),
         config.working_dir.value_or(""), config.url.value_or(""),
         TRY(json_text(write_json(header_ids))), server_id.value()}));
    // The server's capability rows are dropped in the same transaction as the settings change.
    TRY(tx.execute("DELETE FROM mcp_server_capabilities WHERE server_id = ?1",
                   {server_id.value()}));

    // An id kept by either new map survives. Example: old {TOKEN: v1, KEY: v2}, new {TOKEN: v1,
    // DEBUG: v3}: only v2 is deleted.
    std::set<std::string> kept;
    for (const auto& entry : env_ids) kept.insert(entry.second);
    for (const auto& entry : header_ids) kept.insert(entry.second);
    for (const auto* ids : {&old.env_ids, &old.header_ids}) {
      for (const auto& entry : *ids) {
        if (kept.count(entry.second)) continue;
        TRY(vault::delete_credential(tx, entry.second));
        // Ids are collected here and logged after the transaction, so no line is written for a
        // deletion that a rollback undid.
        replaced.push_back(entry.second);
      }
    }
    // The row is read back through read_server, so the answer is masked and carries the database's
    // updated_at.
    stored = TRY(tx.query_row(std::string(kServerColumns) + " WHERE id = ?1", {server_id.value()},
                              read_server));
    return {};
  }));
  for (const auto& id : replaced)
    TLOG_INFO(kVaultTarget, "🗑️ [Vault] Deleted credential: {}", id);
  logging::log_mcp_update(bounded_text(stored.name, 200), stored.id);
  return stored;
}

Result<ServerIdentity> server_identity(const App& app, ServerId server_id) {
  auto conn = TRY(db::get_connection(app));
  auto found =
      conn.query_row("SELECT name, desk_id FROM mcp_servers WHERE id = ?1", {server_id.value()},
                     [](const db::Row& row) -> Result<ServerIdentity> {
                       return ServerIdentity{TRY(row.get_text(0)), TRY(row.get_text(1))};
                     });
  // Any failure of query_row, a missing row included, gives the fallback name with no desk. Only a
  // failed get_connection reaches the caller.
  if (!found) return ServerIdentity{fmt::format("server-{}", server_id.value()), std::nullopt};
  return std::move(*found);
}

Result<void> delete_server(const App& app, ServerId server_id) {
  auto conn = TRY(db::get_connection(app));
  std::vector<std::string> removed;
  TRY(conn.transaction([&](db::Connection& tx) -> Result<void> {
    using Maps = std::pair<StringMap, StringMap>;
    // The id maps are read before the DELETE, and this result is not passed through TRY.
    auto maps = tx.query_row(
        "SELECT credential_vault_ids, headers_vault_ids FROM mcp_servers WHERE id = ?1",
        {server_id.value()}, [](const db::Row& row) -> Result<Maps> {
          return Maps{lenient_column<StringMap>(row, 0), lenient_column<StringMap>(row, 1)};
        });
    TRY(tx.execute("DELETE FROM mcp_servers WHERE id = ?1", {server_id.value()}));
    // `maps` holds an error both for a missing row and for a failed read; in either case the
    // DELETE above stands and no vault record is touched.
    if (!maps) return {};  // no row: nothing else to remove
    for (const auto* ids : {&maps->first, &maps->second}) {
      for (const auto& entry : *ids) {
        auto gone = TRY(vault::delete_credential(tx, entry.second));
        // Unlike update_server, only ids whose deletion removed something (count above zero) are
        // logged.
        if (gone > 0) removed.push_back(entry.second);
      }
    }
    return {};
  }));
  for (const auto& id : removed)
    TLOG_INFO(kVaultTarget, "🗑️ [Vault] Deleted credential: {}", id);
  return {};
}

Result<void> log_error(const App& app, const std::string& desk_id,
                       std::optional<ServerId> server_id, const std::string& error_type,
                       const std::string& error_message,
                       const std::optional<std::string>& stack_trace) {
  auto conn = TRY(db::get_connection(app));
  TRY(conn.execute(
      "INSERT INTO mcp_errors (desk_id, server_id, error_type, error_message, stack_trace) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      {desk_id, server_id ? db::SqlParam(server_id->value()) : db::SqlParam(nullptr), error_type,
       error_message, stack_trace.value_or("")}));
  return {};
}

Result<StoredLaunch> read_launch(const App& app, const std::string& desk_id, ServerId server_id) {
  auto conn = TRY(db::get_connection(app));
  // The desk and is_active conditions make another desk's server or an inactive one look like a
  // missing row.
  return conn.query_row(
      "SELECT name, transport_type, command, args, env, credential_vault_ids, working_dir, url, "
      "headers, headers_vault_ids FROM mcp_servers WHERE id = ?1 AND desk_id = ?2 AND "
      "is_active = true",
      {server_id.value(), desk_id}, [](const db::Row& row) -> Result<StoredLaunch> {
        StoredLaunch out;
        auto transport_text = TRY(row.get_text(1));
        auto transport = transport_type_from_db(transport_text);
        // Transport text that transport_type_from_db does not know becomes a type error for column
        // 1.
        if (!transport) return tl::unexpected(row.type_error(1));
        out.config.transport_type = *transport;
        auto args_text = TRY(row.get_text(3));
        // args are read leniently: text that does not parse, or has another shape, leaves the
        // default args.
        if (auto parsed = parse_json(args_text)) {
          if (auto args = read_json<std::vector<std::string>>(*parsed)) out.config.args = *args;
        }
        // A non-empty id map wins; the plain column is then not read.
        out.env_ids = lenient_column<StringMap>(row, 5);
        if (out.env_ids.empty()) out.config.env = lenient_column<StringMap>(row, 4);
        out.header_ids = lenient_column<StringMap>(row, 9);
        if (out.header_ids.empty()) out.config.headers = lenient_column<StringMap>(row, 8);
        out.config.name = TRY(row.get_text(0));
        // These columns are read as required text, so an absent command, stored by add as "",
        // comes back as an engaged optional holding "".
        out.config.command = TRY(row.get_text(2));
        out.config.working_dir = TRY(row.get_text(6));
        out.config.url = TRY(row.get_text(7));
        return out;
      });
}

Result<MCPServerConfig> resolve_launch(const App& app, StoredLaunch stored) {
  // A server with no vault ids is returned as read_launch built it, with its plain values, and no
  // vault is created.
  if (stored.env_ids.empty() && stored.header_ids.empty()) return std::move(stored.config);
  auto vault = TRY(vault::VaultManager::create(app));
  if (!stored.env_ids.empty()) {
    auto env = vault.resolve_vault_ids(app, stored.env_ids);
    if (!env) return fail(env.error().wrap("Failed to resolve env vars from vault"));
    stored.config.env = std::move(*env);
  }
  if (!stored.header_ids.empty()) {
    auto headers = vault.resolve_vault_ids(app, stored.header_ids);
    if (!headers) return fail(headers.error().wrap("Failed to resolve headers from vault"));
    stored.config.headers = std::move(*headers);
    // The client sends these only over https or to a loopback address.
    for (const auto& [header, id] : stored.header_ids)
      stored.config.secret_header_names.push_back(header);
  }
  return std::move(stored.config);
}

Result<std::vector<StoredIdMaps>> stored_id_maps(db::Connection& conn) {
  // The id maps are returned as raw JSON text, unparsed, so the caller decides how to treat bad
  // text.
  return conn.query_map("SELECT id, name, credential_vault_ids, headers_vault_ids FROM mcp_servers",
                        {}, [](const db::Row& row) -> Result<StoredIdMaps> {
                          return StoredIdMaps{ServerId(TRY(row.get_i64(0))), TRY(row.get_text(1)),
                                              TRY(row.get_opt_text(2)), TRY(row.get_opt_text(3))};
                        });
}

Result<size_t> remove_unused_installs(const App& app) {
  auto base = transport::npm_base_dir();
  // Without an npm base directory nothing is read and the count is 0.
  if (!base) return 0;
  auto conn = TRY(db::get_connection(app));
  // Inactive servers too: switched on again, they start from their install.
  auto packages =
      TRY(conn.query_map("SELECT command, args FROM mcp_servers", {},
                         [](const db::Row& row) -> Result<std::optional<std::string>> {
                           auto command = TRY(row.get_opt_text(0));
                           // A row with a NULL command, or one package_launch does not recognize,
                           // contributes no package.
                           if (!command) return std::nullopt;
                           auto launch = security::package_launch(
                               *command, lenient_column<std::vector<std::string>>(row, 1));
                           if (!launch) return std::nullopt;
                           return std::move(launch->package);
                         }));
  std::vector<std::string> in_use;
  for (auto& package : packages)
    if (package) in_use.push_back(std::move(*package));
  // The count of removals comes from transport::remove_unused_installs, given every package still
  // named by a row.
  return transport::remove_unused_installs(*base, in_use);
}

db::StagedRows<ServerCommandRow> active_server_commands(db::Connection& conn,
                                                        const std::string& desk_id) {
  // Rows are handed over as read_rows stages them; command and args stay as stored, NULL included.
  return db::read_rows(
      conn, "SELECT name, command, args FROM mcp_servers WHERE desk_id = ?1 AND is_active = 1",
      {desk_id}, [](const db::Row& row) -> Result<ServerCommandRow> {
        return ServerCommandRow{TRY(row.get_text(0)), TRY(row.get_opt_text(1)),
                                TRY(row.get_opt_text(2))};
      });
}

}  // namespace tandemix::mcp::records
