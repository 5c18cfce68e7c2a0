#pragma once
// The vault commands of the interface: single credentials (store, read back,
// replace, delete, resolve, describe) and the vault as a whole (list, search,
// store a tool server's variables, remove unreferenced records).
//
// All run as tasks on the App's runner, each with its own connection and its
// own VaultManager. Every command that returns or changes a secret requires a
// signed-in user ("Not authenticated"); AuthState's lock is held only while
// the id is looked at. Secret values never reach a log line or an error text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accounts/auth_state.hpp"
#include "app/app.hpp"
#include "support/json_parse.hpp"
#include "support/result.hpp"
#include "vault/credential_store.hpp"

namespace tandemix::commands {

inline constexpr const char* kVaultCommandsTarget = "quillmar_tandemix::commands::vault";

using StringMap = std::map<std::string, std::string>;

Result<std::string> vault_store_credential(App& app, accounts::AuthState& auth, std::string value,
                                           std::string provider, std::string display_name,
                                           std::optional<Json> metadata);
// Counts the read (last_used, use_count) before decrypting.
Result<std::string> vault_get_credential(App& app, accounts::AuthState& auth, std::string vault_id);
Result<void> vault_update_credential(App& app, accounts::AuthState& auth, std::string vault_id,
                                     std::string value);
Result<void> vault_delete_credential(App& app, accounts::AuthState& auth, std::string vault_id);
Result<StringMap> vault_resolve_ids(App& app, accounts::AuthState& auth, StringMap vault_ids);
Result<vault::CredentialInfo> vault_get_credential_metadata(App& app, std::string vault_id);

Result<std::vector<vault::CredentialInfo>> vault_list_credentials(App& app);
Result<std::vector<vault::CredentialInfo>> vault_search_by_provider(App& app, std::string provider);
Result<StringMap> vault_store_mcp_env(App& app, accounts::AuthState& auth, StringMap env_vars,
                                      std::string desk_id, std::string server_name);
Result<std::uint32_t> vault_cleanup_orphaned(App& app, accounts::AuthState& auth);

}  // namespace tandemix::commands
