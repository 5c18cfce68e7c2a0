#pragma once
// The vault's records as the tool servers and settings name them: the desks
// whose servers use a record (the "used by" lists of the credential
// descriptions) and the removal of records nothing names. This knowledge
// needs the servers' rows and the settings together, so it lives here, above
// both the vault and the server records, rather than in the vault.
//
// Every function works on the caller's connection and keeps no state; callers
// open one connection per command. Safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "support/result.hpp"
#include "vault/credential_store.hpp"

namespace tandemix::mcp {

// Names of the desks with a tool server whose variable or header ids mention
// the id, each name once, in no fixed order.
Result<std::vector<std::string>> desk_names_using(db::Connection& conn, std::string_view vault_id);

// One record's description with the names of the desks whose tool servers
// name it (each name once). A missing or unreadable row is "Credential not
// found: {id}".
Result<vault::CredentialInfo> credential_metadata(db::Connection& conn, std::string_view vault_id);

// Every record, last read first (never read ones after all read ones, newest
// first), each with its desks.
Result<std::vector<vault::CredentialInfo>> list_credentials(db::Connection& conn);

// The vault's provider search (vault::find_credentials). Each record lists
// the desk of every differently named server that uses it.
Result<std::vector<vault::CredentialInfo>> search_credentials(db::Connection& conn,
                                                              std::string_view provider);

// Removes every record that no tool server's variable or header id map and
// no "..._vault_id" setting names. The references are read and the records
// removed in one transaction, so a record stored and referenced by a
// concurrent writer is never lost. When any server's id map cannot be read,
// nothing is removed and the error names the server. Returns how many went.
Result<std::uint32_t> remove_unreferenced_credentials(db::Connection& conn);

}  // namespace tandemix::mcp
