#pragma once
// The credential vault: secrets (LLM API keys, tool-server variables and
// headers, the backend sign-in token) stored AES-256-GCM encrypted in the
// `credentials_vault` table, referred to everywhere else by vault id.
//
// The key comes from the per-installation "machine.id" file in the data
// folder and fixed constants (no user password). Deriving it costs 100,000
// PBKDF2 rounds, so it is computed once per process for a given machine.id
// content and cached; a replaced machine.id gives a new key, and records
// sealed under the old one fail to decrypt. Records are sealed under the id
// as the file holds it (a line break after it included); a record that key
// does not open is tried under the other forms of the same id an earlier
// build or a hand edit may have sealed it under: without its one line
// break, and in lower case (the form the vault writes).
//
// A VaultManager holds only the key; it is immutable, cheap to copy and safe
// to use from any thread. Every table operation opens its own connection on
// the application's database and closes it before returning. Values, keys and
// derived texts never reach a log line or an error text; ids and lengths do.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "support/json_parse.hpp"
#include "support/result.hpp"

namespace tandemix::vault {

inline constexpr const char* kMachineIdFileName = "machine.id";

class VaultManager {
 public:
  // Reads (or, on first use, creates) machine.id in the data folder and
  // builds the cipher with the derived key.
  static Result<VaultManager> create(const App& app);
  // The same cipher for a known installation id as the file holds it (tests,
  // diagnosis).
  static VaultManager from_machine_id(std::string_view machine_id);

  // The password text derived from machine.id (64 lowercase hex digits);
  // creates the file when it is missing.
  static Result<std::string> get_master_password(const App& app);
  static std::string derive_password_from_machine_id(std::string_view machine_id);

  // Record bytes: 12-byte nonce, ciphertext, 16-byte tag. encrypt draws a
  // fresh random nonce; encrypt_with_nonce exists for known-answer checks.
  Result<std::string> encrypt(std::string_view value) const;
  Result<std::string> encrypt_with_nonce(std::string_view value, std::string_view nonce) const;
  Result<std::string> decrypt(std::string_view record) const;

  // The stored text form (standard Base64 of the record bytes) and back, with
  // the same checks get_value applies (Base64, length, tag, UTF-8).
  Result<std::string> seal_text(std::string_view value) const;
  Result<std::string> open_text(std::string_view stored) const;

  // Table operations.
  Result<std::string> store_value(const App& app, std::string_view value, std::string_view provider,
                                  std::string_view display_name,
                                  const std::optional<Json>& metadata) const;
  Result<std::string> get_value(const App& app, std::string_view vault_id) const;
  Result<void> update_value(const App& app, std::string_view vault_id,
                            std::string_view new_value) const;
  Result<void> delete_value(const App& app, std::string_view vault_id) const;
  // One record per variable of a tool server; returns variable -> vault id.
  // Records stored before a failure stay.
  Result<std::map<std::string, std::string>> store_env_vars(
      const App& app, const std::map<std::string, std::string>& env_vars, std::string_view desk_id,
      std::string_view server_name) const;
  // The same two on the caller's connection, so that the records and the
  // row that names them can be written in one transaction.
  Result<std::string> store_value(db::Connection& conn, std::string_view value,
                                  std::string_view provider, std::string_view display_name,
                                  const std::optional<Json>& metadata) const;
  Result<std::map<std::string, std::string>> store_env_vars(
      db::Connection& conn, const std::map<std::string, std::string>& env_vars,
      std::string_view desk_id, std::string_view server_name) const;
  // name -> vault id into name -> value; the first failure ends the call.
  Result<std::map<std::string, std::string>> resolve_vault_ids(
      const App& app, const std::map<std::string, std::string>& vault_ids) const;
  // Deletes every record whose id is not referenced; returns how many went.
  Result<std::uint32_t> cleanup_orphaned_entries(
      const App& app, const std::vector<std::string>& referenced_ids) const;

 private:
  VaultManager(std::string key, std::vector<std::string> other_passwords)
      : m_key(std::move(key)), m_other_passwords(std::move(other_passwords)) {}
  static Result<std::string> store_sealed(db::Connection& conn, std::string_view sealed,
                                          std::string_view provider, std::string_view display_name,
                                          const std::optional<Json>& metadata);
  std::string m_key;  // 32 bytes, of the id as held: every record is sealed under it
  // The passwords of the id's other forms, tried in order when m_key does
  // not open a record (see above).
  std::vector<std::string> m_other_passwords;
};

// "machine.id" in `data_dir`: read whole, or created exclusively (0600) when
// absent so that concurrent first uses agree on one id. I/O error texts are
// the error's own; an empty file, one that does not hold a UUID (hex digits
// of either case, optionally with one line break after it) and the nil
// UUID fail with "Invalid machine.id: ...", so nothing is sealed under a
// guessable key. The id is answered as the file holds it, line break
// included.
Result<std::string> read_or_create_machine_id(const std::filesystem::path& data_dir);

}  // namespace tandemix::vault
