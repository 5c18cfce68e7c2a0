/*
 * Links vault records to the tool servers and settings that name them. Desk use is found by
 * handing a LIKE pattern built from the vault id to the workspace queries. Metadata, listing and
 * search attach the desk names they find to each record, and search also logs every match. The
 * clean-up collects every id named in the servers' stored variable and header id maps and in the
 * settings, then deletes every other vault id inside one transaction. It logs the deletions only
 * after that transaction has returned success.
 */
#include "mcp/credential_uses.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "logging/logger.hpp"
#include "mcp/server_records.hpp"
#include "settings/app_settings.hpp"
#include "support/log_text.hpp"
#include "workspace/desks.hpp"

namespace tandemix::mcp {
namespace {

// The listing and search lines belong to the vault commands' log area, the
// clean-up's to the vault's.
constexpr const char* kCommandsTarget = "quillmar_tandemix::commands::vault";
constexpr const char* kVaultTarget = "quillmar_tandemix::vault";

// `quoted` without the surrounding quotes.
std::string printable(std::string_view text) {
  // Drops the first and last characters, the quotes debug_quoted adds; any escapes inside are
  // kept.
  std::string q = debug_quoted(text);
  return q.substr(1, q.size() - 2);
}

// Matches any stored text that contains the id anywhere: "abc" gives "%abc%".
std::string like_pattern_for_id(std::string_view vault_id) { return fmt::format("%{}%", vault_id); }

// A stored id map (name -> vault id): NULL and the empty text hold none.
Result<std::vector<std::string>> ids_of_map(const std::optional<std::string>& text) {
  std::vector<std::string> ids;
  // A NULL or empty column yields no ids rather than an error, so a server without a map does not
  // block the clean-up.
  if (!text || text->empty()) return ids;
  auto parsed = parse_json(*text);
  // The parser's message is carried up, and remove_unreferenced_credentials then names the server
  // in its error.
  if (!parsed) return fail(parsed.error().message());
  auto map = read_json<std::map<std::string, std::string>>(*parsed);
  if (!map) return fail(map.error());
  // Only the values, the vault ids, are kept; the names are dropped.
  for (auto& [name, id] : *map) ids.push_back(std::move(id));
  return ids;
}

}  // namespace

Result<std::vector<std::string>> desk_names_using(db::Connection& conn, std::string_view vault_id) {
  return workspace::desk_names_with_server_ids_like(conn, like_pattern_for_id(vault_id));
}

Result<vault::CredentialInfo> credential_metadata(db::Connection& conn, std::string_view vault_id) {
  auto info = TRY(vault::credential_info(conn, vault_id));
  // A failing desk query fails the whole call even though the record itself was read.
  info.used_in_desks = TRY(desk_names_using(conn, vault_id));
  return info;
}

Result<std::vector<vault::CredentialInfo>> list_credentials(db::Connection& conn) {
  auto credentials = TRY(vault::all_credentials(conn));
  // One desk query per record; the first failure ends the listing.
  for (auto& credential : credentials)
    credential.used_in_desks = TRY(desk_names_using(conn, credential.id));
  return credentials;
}

Result<std::vector<vault::CredentialInfo>> search_credentials(db::Connection& conn,
                                                              std::string_view provider) {
  auto credentials = TRY(vault::find_credentials(conn, provider));
  for (auto& credential : credentials) {
    TLOG_INFO(kCommandsTarget, "🔍 [Vault] Looking for desk associations for credential: {} ({})",
              credential.id, printable(credential.display_name));
    const std::string pattern = like_pattern_for_id(credential.id);
    TLOG_INFO(kCommandsTarget, "🔍 [Vault] Searching with pattern: {}", pattern);
    // Reads one row per matching server, so a desk appears in used_in_desks once for each of its
    // matching server rows.
    auto rows = TRY(workspace::desk_servers_with_ids_like(conn, pattern));
    std::string names;
    for (auto& row : rows) {
      TLOG_INFO(kCommandsTarget, "🔍 [Vault] Found desk: {} (id: {}) via server: {}",
                printable(row.desk_name), printable(row.desk_id), printable(row.server_name));
      if (!names.empty()) names += ", ";
      // The quoted names are only for the summary log line; the list gets the plain name.
      names += debug_quoted(row.desk_name);
      credential.used_in_desks.push_back(std::move(row.desk_name));
    }
    TLOG_INFO(kCommandsTarget, "🔍 [Vault] Credential {} has {} desk associations: [{}]",
              credential.id, credential.used_in_desks.size(), names);
  }
  TLOG_INFO(kCommandsTarget, "🔍 [Vault] Searched for provider '{}', found {} credentials", provider,
            credentials.size());
  return credentials;
}

Result<std::uint32_t> remove_unreferenced_credentials(db::Connection& conn) {
  std::vector<std::string> removed;
  // The references are read and the deletions made on the same transaction handle, and any failure
  // returned here makes the whole call fail before anything is logged.
  TRY(conn.transaction([&](db::Connection& tx) -> Result<void> {
    std::set<std::string> keep;
    auto servers = TRY(records::stored_id_maps(tx));
    for (const auto& server : servers) {
      // Variable and header maps of every server feed one keep set.
      for (const auto* column : {&server.env_ids, &server.header_ids}) {
        auto ids = ids_of_map(*column);
        // An unreadable map aborts the clean-up instead of counting as empty, because an empty
        // reading would delete the ids it names.
        if (!ids)
          return fail(fmt::format(
              "the credential ids of tool server {} ({}) cannot be read ({}); nothing was removed",
              server.id.value(), printable(server.name), ids.error().message()));
        keep.insert(ids->begin(), ids->end());
      }
    }
    // Ids named by settings are kept as well.
    auto named = TRY(settings::referenced_vault_ids(tx));
    keep.insert(named.begin(), named.end());

    auto all_ids = TRY(vault::credential_ids(tx));
    for (const auto& id : all_ids) {
      // Only ids absent from both sources are deleted.
      if (keep.count(id)) continue;
      TRY(vault::delete_credential(tx, id));
      removed.push_back(id);
    }
    return {};
  }));
  for (const auto& id : removed) {
    TLOG_INFO(kVaultTarget, "🗑️ [Vault] Deleted credential: {}", id);
    TLOG_INFO(kVaultTarget, "🧹 [Vault] Cleaned up orphaned entry: {}", id);
  }
  return static_cast<std::uint32_t>(removed.size());
}

}  // namespace tandemix::mcp
