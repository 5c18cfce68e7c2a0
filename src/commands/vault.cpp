/*
 * Implements the vault commands declared in the header. Each command that touches a secret first
 * checks for a signed-in user, then builds a VaultManager and, where records change, opens a
 * database connection. Failures from the manager or the record functions come back wrapped with a
 * prefix naming the step that failed. Reads of metadata, the list and the search skip the user
 * check and the manager, and go to the credential records through the `mcp` functions alone.
 */
#include "commands/vault.hpp"

#include "commands/analytics.hpp"
#include "db/database.hpp"
#include "logging/logger.hpp"
#include "mcp/credential_uses.hpp"
#include "vault/vault_manager.hpp"

namespace tandemix::commands {
namespace {

constexpr const char* kTarget = kVaultCommandsTarget;

// The inner error's text behind the command's own prefix.
tl::unexpected<Error> prefixed(std::string_view prefix, const Error& error) {
  return fail(error.wrap(prefix));
}

}  // namespace

Result<std::string> vault_store_credential(App& app, accounts::AuthState& auth, std::string value,
                                           std::string provider, std::string display_name,
                                           std::optional<Json> metadata) {
  // The user check comes before the manager is built, so an unauthenticated call fails without
  // touching the machine key or the database.
  TRY(accounts::require_user(auth));
  auto vault = TRY(vault::VaultManager::create(app));
  auto id = TRY(vault.store_value(app, value, provider, display_name, metadata));
  // Only the display name and provider are logged; the value never appears.
  TLOG_INFO(kTarget, "✅ [Vault] Stored credential: {} ({})", display_name, provider);
  track_credential_stored(app, provider);
  return id;
}

Result<std::string> vault_get_credential(App& app, accounts::AuthState& auth,
                                         std::string vault_id) {
  TRY(accounts::require_user(auth));
  auto vault = TRY(vault::VaultManager::create(app));
  auto conn = TRY(db::get_connection(app));
  // A failed count returns before anything is decrypted, so the read is refused. A count that
  // succeeds stays in place even when the decryption below then fails.
  if (auto counted = vault::count_credential_use(conn, vault_id); !counted)
    return prefixed("Failed to update usage stats", counted.error());
  auto value = vault.get_value(app, vault_id);
  if (!value) return prefixed("Failed to retrieve credential", value.error());
  return std::move(*value);
}

Result<void> vault_update_credential(App& app, accounts::AuthState& auth, std::string vault_id,
                                     std::string value) {
  TRY(accounts::require_user(auth));
  auto vault = TRY(vault::VaultManager::create(app));
  // The secret is replaced first and the record touched afterwards. When the touch fails, the new
  // value is already stored and the error reads "Failed to update metadata".
  if (auto updated = vault.update_value(app, vault_id, value); !updated)
    return prefixed("Failed to update credential", updated.error());
  auto conn = TRY(db::get_connection(app));
  if (auto touched = vault::touch_credential(conn, vault_id); !touched)
    return prefixed("Failed to update metadata", touched.error());
  return {};
}

Result<void> vault_delete_credential(App& app, accounts::AuthState& auth, std::string vault_id) {
  TRY(accounts::require_user(auth));
  auto vault = TRY(vault::VaultManager::create(app));
  // The stored value is removed before its record. When the record's removal fails, the command
  // reports "Failed to delete metadata" with the value already gone.
  if (auto deleted = vault.delete_value(app, vault_id); !deleted)
    return prefixed("Failed to delete credential", deleted.error());
  auto conn = TRY(db::get_connection(app));
  if (auto gone = vault::delete_credential(conn, vault_id); !gone)
    return prefixed("Failed to delete metadata", gone.error());
  TLOG_INFO(kTarget, "🗑️ [Vault] Deleted credential: {}", vault_id);
  return {};
}

Result<StringMap> vault_resolve_ids(App& app, accounts::AuthState& auth, StringMap vault_ids) {
  TRY(accounts::require_user(auth));
  auto vault = TRY(vault::VaultManager::create(app));
  auto values = vault.resolve_vault_ids(app, vault_ids);
  if (!values) return prefixed("Failed to resolve vault IDs", values.error());
  return std::move(*values);
}

// No user check is made here: only the record's description is returned, never its secret.
Result<vault::CredentialInfo> vault_get_credential_metadata(App& app, std::string vault_id) {
  auto conn = TRY(db::get_connection(app));
  return mcp::credential_metadata(conn, vault_id);
}

Result<std::vector<vault::CredentialInfo>> vault_list_credentials(App& app) {
  auto conn = TRY(db::get_connection(app));
  return mcp::list_credentials(conn);
}

Result<std::vector<vault::CredentialInfo>> vault_search_by_provider(App& app,
                                                                    std::string provider) {
  // The term is checked before the database is opened.
  TRY(vault::check_search_term(provider));
  auto conn = TRY(db::get_connection(app));
  return mcp::search_credentials(conn, provider);
}

Result<StringMap> vault_store_mcp_env(App& app, accounts::AuthState& auth, StringMap env_vars,
                                      std::string desk_id, std::string server_name) {
  TRY(accounts::require_user(auth));
  auto vault = TRY(vault::VaultManager::create(app));
  auto ids = vault.store_env_vars(app, env_vars, desk_id, server_name);
  // Errors from storing the variables carry their own prefix, so the caller can tell them apart
  // from the manager's creation errors, which pass through unchanged.
  if (!ids) return prefixed("Failed to store env vars", ids.error());
  return std::move(*ids);
}

Result<std::uint32_t> vault_cleanup_orphaned(App& app, accounts::AuthState& auth) {
  TRY(accounts::require_user(auth));
  // Built for its checks (readable machine.id) like every vault command,
  // although removing records needs no key.
  TRY(vault::VaultManager::create(app));
  auto conn = TRY(db::get_connection(app));
  auto removed = mcp::remove_unreferenced_credentials(conn);
  if (!removed) return prefixed("Failed to cleanup", removed.error());
  return *removed;
}

}  // namespace tandemix::commands
