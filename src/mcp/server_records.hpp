#pragma once
// The stored tool servers of the desks (`mcp_servers` rows) and the MCP error
// history (`mcp_errors`).
//
// Secrets stay encrypted: a server's environment variables and headers are
// kept as vault records, and the row holds only their ids (name -> vault id)
// with its plain `env` and `headers` columns left empty. Rows and records are
// written in one transaction, so a failed write leaves no stray record and a
// concurrent vault clean-up never sees a record without its row. What the
// interface receives shows every variable and header by name with its value
// masked; plain values come out only through resolve_launch for a connect.
//
// Every function taking an App opens its own short-lived connection; the
// reads for other services at the end run on the caller's. Nothing is
// cached. Safe from any thread. Connecting and disconnecting belong to the registry:
// callers disconnect a server before they update or delete its row.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "db/staged_rows.hpp"
#include "mcp/types.hpp"
#include "support/result.hpp"
#include "vault/vault_manager.hpp"

namespace tandemix::mcp::records {

// The value shown in place of a stored secret. Sent back unchanged in an
// update, it keeps the stored value of that name.
inline constexpr std::string_view kMaskedValue = "••••••••";

// The launch-settings check of stdio configurations: the npm package that
// "npx" would run, then the environment. HTTP configurations pass unchecked.
Result<void> check_launch_settings(const MCPServerConfig& config);

struct AddedServer {
  MCPServer server;
  std::string workspace_type;  // the desk's category, "Personal" when unknown
};

// Stores the secrets in the vault and inserts the row. The result shows the configuration as given,
// values masked.
Result<AddedServer> add_server(const App& app, const vault::VaultManager& vault,
                               const std::string& desk_id, const MCPServerConfig& config);

// The desk's servers, newest first, inactive ones included.
Result<std::vector<MCPServer>> list_servers(const App& app, const std::string& desk_id);

// The desk a server belongs to ("Query returned no rows" when none).
Result<std::string> server_desk(const App& app, ServerId server_id);

// Replaces a server's settings. Secrets go through the vault as in add:
// changed values get new records, values sent back masked keep their record,
// and the records no longer named are deleted. Drops the server's cached
// capability rows. Returns the row as stored.
Result<MCPServer> update_server(const App& app, const vault::VaultManager& vault,
                                ServerId server_id, const MCPServerConfig& config);

// The name and desk of a server about to be deleted, when it has a row.
struct ServerIdentity {
  std::string name;
  std::optional<std::string> desk_id;  // none when no row was found
};
// "server-{id}" when no row is found; fails only when the database cannot be
// opened or the statement prepared.
Result<ServerIdentity> server_identity(const App& app, ServerId server_id);

// Deletes the row (its capability and error rows go with it) and the vault
// records it names, in one transaction. An id without a row is no failure.
Result<void> delete_server(const App& app, ServerId server_id);

// Removes the npm installs of packages that no stored server launches
// (transport::remove_unused_installs): a package stays installed only while
// a server uses it. Fails, removing nothing, when the servers cannot be
// read. Answers how many were removed.
Result<size_t> remove_unused_installs(const App& app);

// Appends to the MCP error history; no server id is stored as NULL.
Result<void> log_error(const App& app, const std::string& desk_id,
                       std::optional<ServerId> server_id, const std::string& error_type,
                       const std::string& error_message,
                       const std::optional<std::string>& stack_trace);

// What a connect needs of a stored, active server of the desk: the launch
// settings and the vault ids of its variables and headers.
struct StoredLaunch {
  MCPServerConfig config;
  std::map<std::string, std::string> env_ids;
  std::map<std::string, std::string> header_ids;
};
// "Query returned no rows" for an unknown id, a server of another desk or an
// inactive one; "Invalid column type ..." for a column it cannot read.
Result<StoredLaunch> read_launch(const App& app, const std::string& desk_id, ServerId server_id);
// The launch settings with the stored secrets in place (no vault is built
// when the server has none). Errors: the vault's own text, "Failed to resolve
// env vars from vault: …", "Failed to resolve headers from vault: …".
Result<MCPServerConfig> resolve_launch(const App& app, StoredLaunch stored);

// ----- reads for the vault's clean-up and other services, on the caller's connection -----

// A server's two id-map columns as stored (NULL as none).
struct StoredIdMaps {
  ServerId id;
  std::string name;
  std::optional<std::string> env_ids;
  std::optional<std::string> header_ids;
};
// Every server's, for the clean-up of unreferenced vault records
// (mcp/credential_uses.hpp).
Result<std::vector<StoredIdMaps>> stored_id_maps(db::Connection& conn);

// An active server's launch command as stored, `args` as its JSON text.
struct ServerCommandRow {
  std::string name;
  std::optional<std::string> command;
  std::optional<std::string> args;
};
// The desk's active servers, for the feedback report.
db::StagedRows<ServerCommandRow> active_server_commands(db::Connection& conn,
                                                        const std::string& desk_id);

}  // namespace tandemix::mcp::records
