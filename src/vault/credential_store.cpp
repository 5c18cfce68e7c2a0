/*
 * Reads and updates rows of credentials_vault through the caller's connection, and turns each
 * selected row into a CredentialInfo. Every SELECT reuses kCredentialColumns, whose column order
 * read_credential reads by index. The search first checks the term, then normalizes it, then binds
 * four patterns to one statement.
 */
#include "vault/credential_store.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tandemix::vault {
namespace {

// encrypted_value is left out. The column positions 0 to 6 here are the indexes read_credential
// reads, so the two must change together.
constexpr std::string_view kCredentialColumns =
    "SELECT id, provider, display_name, metadata, datetime(created_at, 'localtime'), "
    "datetime(last_used, 'localtime'), use_count FROM credentials_vault";

Result<CredentialInfo> read_credential(const db::Row& row) {
  CredentialInfo info;
  info.id = TRY(row.get_text(0));
  info.provider = TRY(row.get_text(1));
  info.display_name = TRY(row.get_text(2));
  // Metadata that is NULL or is not parsable JSON leaves the field empty instead of failing the
  // row.
  if (auto text = TRY(row.get_opt_text(3))) {
    if (auto parsed = parse_json(*text)) info.metadata = normalize_json(*parsed);
  }
  info.created_at = TRY(row.get_text(4));
  info.last_used = TRY(row.get_opt_text(5));
  int64_t count = TRY(row.get_i64(6));
  // A count stored outside 0..4294967295, such as -1, fails the whole row as a database error
  // instead of wrapping.
  if (count < 0 || count > static_cast<int64_t>(UINT32_MAX))
    return fail(fmt::format("Integer {} out of range at index 6", count), ErrorKind::kDatabase);
  info.use_count = static_cast<std::uint32_t>(count);
  return info;
}

std::string lower_case(std::string_view text) {
  std::string out;
  // Lowercases with ICU's root locale, so non-ASCII letters change too, e.g. "ÄB" becomes "äb".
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

Result<CredentialInfo> credential_info(db::Connection& conn, std::string_view vault_id) {
  auto info = conn.query_row(std::string(kCredentialColumns) + " WHERE id = ?1", {vault_id},
                             read_credential);
  // Any failure of query_row, whether a missing row or a read error, is reported as not found.
  if (!info) return fail(fmt::format("Credential not found: {}", vault_id), ErrorKind::kNotFound);
  return std::move(*info);
}

Result<std::vector<CredentialInfo>> all_credentials(db::Connection& conn) {
  return conn.query_map(
      std::string(kCredentialColumns) + " ORDER BY last_used DESC, created_at DESC", {},
      read_credential);
}

Result<void> check_search_term(std::string_view provider) {
  // Every statement binds the term, so no word needs refusing; only what
  // cannot be a provider's name is: a control character, or a text longer
  // than any name.
  constexpr int32_t kMaxSearchChars = 100;
  const auto* bytes = reinterpret_cast<const uint8_t*>(provider.data());
  const auto length = static_cast<int32_t>(provider.size());
  int32_t chars = 0;
  // chars counts code points and is 100 when the 101st is decoded, so 100 characters pass and 101
  // fail. U8_NEXT gives a negative c for an ill-formed byte sequence.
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
  // Only ASCII space and hyphen change, after lowercasing: "My-Server X" becomes "my_server_x".
  for (char& c : out)
    if (c == ' ' || c == '-') c = '_';
  return out;
}

Result<std::vector<CredentialInfo>> find_credentials(db::Connection& conn,
                                                     std::string_view provider) {
  TRY(check_search_term(provider));
  const std::string normalized = normalize_provider(provider);
  // The term is not escaped for LIKE, so each underscore from normalization matches any one
  // character, and "my_server" also finds "my-server".
  const std::string contains = "%" + normalized + "%";
  const std::string after_quote = "%\"" + normalized + "%";
  // Unlike the other patterns, this one uses the raw term, so it matches a server_name value
  // stored exactly as typed.
  const std::string server_name = "%\"server_name\":\"" + std::string(provider) + "\"%";
  return conn.query_map(
      std::string(kCredentialColumns) +
          " WHERE LOWER(provider) = ?1 OR LOWER(provider) LIKE ?2 OR LOWER(display_name) LIKE ?2"
          " OR metadata LIKE ?3"
          " OR (provider = 'mcp_server' AND LOWER(display_name) LIKE ?2)"
          " OR (provider = 'mcp_server' AND metadata LIKE ?4)"
          " ORDER BY last_used DESC, created_at DESC",
      {normalized, contains, after_quote, server_name}, read_credential);
}

}  // namespace tandemix::vault
