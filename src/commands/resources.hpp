#pragma once
// The file resource commands over the store in workspace/resources.hpp.
// Every command here is asynchronous: it runs on a task-runner worker with a
// connection of its own and shares no state in memory with other commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts/auth_state.hpp"
#include "app/app.hpp"
#include "support/result.hpp"
#include "workspace/resources.hpp"

namespace tandemix::commands {

// Adds a file the page may have (file_policy/grants.hpp: chosen by the user,
// in the compiled scope, already theirs, or a Help Desk document); any
// other path is refused with file_policy::not_chosen_text. A newly added
// file fires the "file_attached" usage event (never waited for).
Result<workspace::Resource> add_or_get_resource(App& app, std::string file_path);
Result<workspace::Resource> get_resource(App& app, std::string resource_id);
// The signed-in user's own files ("Not authenticated" when nobody is).
Result<std::vector<workspace::Resource>> list_resources(
    App& app, accounts::AuthState& auth, std::optional<workspace::ResourceFilter> filter);
Result<uint32_t> verify_resources(App& app);
// Takes the resource out of the signed-in user's own files.
Result<void> remove_resource(App& app, accounts::AuthState& auth, std::string resource_id);
Result<std::vector<workspace::Resource>> get_conversation_resources(App& app,
                                                                    int64_t conversation_id);

}  // namespace tandemix::commands
