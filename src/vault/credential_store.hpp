#pragma once
// The vault's rows as the interface sees them: credential descriptions (never
// the secret), use counting and the provider search; and the statements
// other services run on `credentials_vault` inside their own transactions.
// Which desks use a record, and which records nothing names, are known only
// above the tool servers' rows (mcp/credential_uses.hpp).
//
// Every function works on the caller's connection and keeps no state; callers
// open one connection per command. The secret column is never read here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::vault {

// One vault record's description.
struct CredentialInfo {
  std::string id;
  std::string provider;
  std::string display_name;
  std::optional<Json> metadata;  // the stored JSON; none when NULL or unreadable
  std::string created_at;        // local time, "YYYY-MM-DD HH:MM:SS"
  std::optional<std::string> last_used;
  std::uint32_t use_count = 0;
  std::vector<std::string> used_in_desks;  // filled by mcp/credential_uses.hpp
};

inline auto json_fields(const CredentialInfo*) {
  return std::make_tuple(json_field("id", &CredentialInfo::id),
                         json_field("provider", &CredentialInfo::provider),
                         json_field("displayName", &CredentialInfo::display_name),
                         json_field("metadata", &CredentialInfo::metadata),
                         json_field("createdAt", &CredentialInfo::created_at),
                         json_field("lastUsed", &CredentialInfo::last_used),
                         json_field("useCount", &CredentialInfo::use_count),
                         json_field("usedInDesks", &CredentialInfo::used_in_desks));
}

// Counts one read of the record: last_used now, use_count + 1. An id with no
// row changes nothing and is no failure.
Result<void> count_credential_use(db::Connection& conn, std::string_view vault_id);
// Stamps the record's updated_at; an id with no row is no failure.
Result<void> touch_credential(db::Connection& conn, std::string_view vault_id);
// Deletes the record; returns how many rows went (0 or 1).
Result<int64_t> delete_credential(db::Connection& conn, std::string_view vault_id);
// Every record's id.
Result<std::vector<std::string>> credential_ids(db::Connection& conn);

// One record's description, its desks left empty. A missing or unreadable
// row is "Credential not found: {id}".
Result<CredentialInfo> credential_info(db::Connection& conn, std::string_view vault_id);

// Every record, last read first (never read ones after all read ones, newest
// first), their desks left empty.
Result<std::vector<CredentialInfo>> all_credentials(db::Connection& conn);

// The search term check: no control character and at most 100 characters
// (anything else can be a provider's name). Its failure text is the
// interface's.
Result<void> check_search_term(std::string_view provider);
// Lower case (full Unicode), blanks and dashes as underscores.
std::string normalize_provider(std::string_view provider);
// Records whose provider, display name or metadata match the term (see
// check_search_term, which it applies first), in the order of
// all_credentials, their desks left empty.
Result<std::vector<CredentialInfo>> find_credentials(db::Connection& conn,
                                                     std::string_view provider);

}  // namespace tandemix::vault
