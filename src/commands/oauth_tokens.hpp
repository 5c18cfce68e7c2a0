#pragma once
// Forgetting the OAuth sign-ins of local tool servers: they keep their tokens
// as JSON files under ~/.mcp. Clearing deletes every *.json regular file in
// that tree (folders stay) and reconnects every desk's servers so that they
// sign in afresh.
//
// ~/.mcp may be a link the user made to keep the tokens elsewhere: the
// folder it leads to is used, judged like one standing there (one of
// another account is refused, one others could write in is tightened); a
// link another account made there is refused. Below
// it the walk never follows a symbolic link (links are left alone, wherever
// they point), deletes only regular files and never leaves the file system
// that ~/.mcp lives on. It runs inside the command's task; no lock is held.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

// Connects one desk's active servers; answers the names that connected.
using DeskReconnect = std::function<Result<std::vector<std::string>>(const std::string& desk_id)>;

// Deletes the *.json regular files under `dir` (at any depth), appending each
// file's own name to `deleted` and counting it. The first listing or deletion
// failure ends the walk; what was deleted stays deleted.
Result<void> delete_json_files_recursive(const std::filesystem::path& dir,
                                         std::vector<std::string>& deleted, std::uint32_t& count);

// The command's body with the reconnect step given by the caller.
Result<std::string> clear_mcp_oauth_tokens_with(App& app, const DeskReconnect& reconnect);

}  // namespace tandemix::commands
