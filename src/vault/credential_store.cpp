#include "vault/credential_store.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <set>

#include "logging/logger.hpp"
#include "mcp/server_records.hpp"
#include "settings/app_settings.hpp"
#include "support/log_text.hpp"
#include "workspace/desks.hpp"

namespace tandemix::vault {
namespace {

// The listing and search lines belong to the vault commands' log area.
constexpr const char* kCommandsTarget = "quillmar_tandemix::commands::vault";
constexpr const char* kVaultTarget = "quillmar_tandemix::vault";

constexpr std::string_view kCredentialColumns =
    "SELECT id, provider, display_name, metadata, datetime(created_at, 'localtime'), "
    "datetime(last_used, 'localtime'), use_count FROM credentials_vault";

// `quoted` without the surrounding quotes.
std::string printable(std::string_view text) {
  std::string q = debug_quoted(text);
  return q.substr(1, q.size() - 2);
}

Result<CredentialInfo> read_credential(const db::Row& row) {
  CredentialInfo info;
  info.id = TRY(row.get_text(0));
  info.provider = TRY(row.get_text(1));
  info.display_name = TRY(row.get_text(2));
  if (auto text = TRY(row.get_opt_text(3))) {
    if (auto parsed = parse_json(*text)) info.metadata = normalize_json(*parsed);
  }
  info.created_at = TRY(row.get_text(4));
  info.last_used = TRY(row.get_opt_text(5));
  int64_t count = TRY(row.get_i64(6));
  if (count < 0 || count > static_cast<int64_t>(UINT32_MAX))
    return fail(fmt::format("Integer {} out of range at index 6", count), ErrorKind::kDatabase);
  info.use_count = static_cast<std::uint32_t>(count);
  return info;
}

std::string like_pattern_for_id(std::string_view vault_id) { return fmt::format("%{}%", vault_id); }

// A stored id map (name -> vault id): NULL and the empty text hold none.
Result<std::vector<std::string>> ids_of_map(const std::optional<std::string>& text) {
  std::vector<std::string> ids;
  if (!text || text->empty()) return ids;
  auto parsed = parse_json(*text);
  if (!parsed) return fail(parsed.error().message());
  auto map = read_json<std::map<std::string, std::string>>(*parsed);
  if (!map) return fail(map.error());
  for (auto& [name, id] : *map) ids.push_back(std::move(id));
  return ids;
}

std::string lower_case(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

Result<void> count_credential_use(db::Connection& conn, std::string_view vault_id) {
  TRY(conn.execute(
      "UPDATE credentials_vault SET last_used = CURRENT_TIMESTAMP, use_count = use_count + 1 "
      "WHERE id = ?1",
      {vault_id}));
  return {};
}

Result<void> touch_credential(db::Connection& conn, std::string_view vault_id) {
  TRY(conn.execute("UPDATE credentials_vault SET updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                   {vault_id}));
  return {};
}

Result<int64_t> delete_credential(db::Connection& conn, std::string_view vault_id) {
  return conn.execute("DELETE FROM credentials_vault WHERE id = ?1", {vault_id});
}

Result<std::vector<std::string>> credential_ids(db::Connection& conn) {
  return conn.query_map("SELECT id FROM credentials_vault", {},
                        [](const db::Row& row) { return row.get_text(0); });
}

Result<std::vector<std::string>> desk_names_using(db::Connection& conn, std::string_view vault_id) {
  return workspace::desk_names_with_server_ids_like(conn, like_pattern_for_id(vault_id));
}

Result<CredentialInfo> credential_metadata(db::Connection& conn, std::string_view vault_id) {
  auto info = conn.query_row(std::string(kCredentialColumns) + " WHERE id = ?1", {vault_id},
                             read_credential);
  if (!info) return fail(fmt::format("Credential not found: {}", vault_id), ErrorKind::kNotFound);
  info->used_in_desks = TRY(desk_names_using(conn, vault_id));
  return std::move(*info);
}

Result<std::vector<CredentialInfo>> list_credentials(db::Connection& conn) {
  auto credentials = TRY(
      conn.query_map(std::string(kCredentialColumns) + " ORDER BY last_used DESC, created_at DESC",
                     {}, read_credential));
  for (auto& credential : credentials)
    credential.used_in_desks = TRY(desk_names_using(conn, credential.id));
  return credentials;
}

Result<void> check_search_term(std::string_view provider) {
  // Every statement binds the term, so no word needs refusing; only what
  // cannot be a provider's name is: a control character, or a text longer
  // than any name.
  constexpr int32_t kMaxSearchChars = 100;
  const auto* bytes = reinterpret_cast<const uint8_t*>(provider.data());
  const auto length = static_cast<int32_t>(provider.size());
  int32_t chars = 0;
  for (int32_t i = 0; i < length; ++chars) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || u_charType(c) == U_CONTROL_CHAR || chars >= kMaxSearchChars)
      return fail(
          "Provider parameter contains invalid characters. Only alphanumeric characters, "
          "spaces, dashes, and underscores are allowed.",
          ErrorKind::kInvalidInput);
  }
  return {};
}

std::string normalize_provider(std::string_view provider) {
  std::string out = lower_case(provider);
  for (char& c : out)
    if (c == ' ' || c == '-') c = '_';
  return out;
}

Result<std::vector<CredentialInfo>> search_credentials(db::Connection& conn,
                                                       std::string_view provider) {
  TRY(check_search_term(provider));
  const std::string normalized = normalize_provider(provider);
  const std::string contains = "%" + normalized + "%";
  const std::string after_quote = "%\"" + normalized + "%";
  const std::string server_name = "%\"server_name\":\"" + std::string(provider) + "\"%";
  auto credentials = TRY(conn.query_map(
      std::string(kCredentialColumns) +
          " WHERE LOWER(provider) = ?1 OR LOWER(provider) LIKE ?2 OR LOWER(display_name) LIKE ?2"
          " OR metadata LIKE ?3"
          " OR (provider = 'mcp_server' AND LOWER(display_name) LIKE ?2)"
          " OR (provider = 'mcp_server' AND metadata LIKE ?4)"
          " ORDER BY last_used DESC, created_at DESC",
      {normalized, contains, after_quote, server_name}, read_credential));

  for (auto& credential : credentials) {
    TLOG_INFO(kCommandsTarget, "🔍 [Vault] Looking for desk associations for credential: {} ({})",
              credential.id, printable(credential.display_name));
    const std::string pattern = like_pattern_for_id(credential.id);
    TLOG_INFO(kCommandsTarget, "🔍 [Vault] Searching with pattern: {}", pattern);
    auto rows = TRY(workspace::desk_servers_with_ids_like(conn, pattern));
    std::string names;
    for (auto& row : rows) {
      TLOG_INFO(kCommandsTarget, "🔍 [Vault] Found desk: {} (id: {}) via server: {}",
                printable(row.desk_name), printable(row.desk_id), printable(row.server_name));
      if (!names.empty()) names += ", ";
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
  TRY(conn.transaction([&](db::Connection& tx) -> Result<void> {
    std::set<std::string> keep;
    auto servers = TRY(mcp::records::stored_id_maps(tx));
    for (const auto& server : servers) {
      for (const auto* column : {&server.env_ids, &server.header_ids}) {
        auto ids = ids_of_map(*column);
        if (!ids)
          return fail(fmt::format(
              "the credential ids of tool server {} ({}) cannot be read ({}); nothing was removed",
              server.id.value(), printable(server.name), ids.error().message()));
        keep.insert(ids->begin(), ids->end());
      }
    }
    auto named = TRY(settings::referenced_vault_ids(tx));
    keep.insert(named.begin(), named.end());

    auto all_ids = TRY(credential_ids(tx));
    for (const auto& id : all_ids) {
      if (keep.count(id)) continue;
      TRY(delete_credential(tx, id));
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

}  // namespace tandemix::vault
