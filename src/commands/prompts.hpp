#pragma once
// The prompt commands over the store in workspace/prompts.hpp. The signed-in
// user is only a gate: every command holds AuthState.current_user_id for its
// whole run (so two prompt commands never overlap).
#include <cstdint>
#include <string>
#include <vector>

#include "accounts/auth_state.hpp"
#include "app/app.hpp"
#include "support/result.hpp"
#include "workspace/prompts.hpp"

namespace tandemix::commands {

// Fires the "prompt_created" usage event.
Result<workspace::Prompt> create_prompt(App& app, accounts::AuthState& auth,
                                        workspace::CreatePromptRequest request);
// Newest first.
Result<std::vector<workspace::Prompt>> get_prompts_for_desk(App& app, accounts::AuthState& auth,
                                                            std::string desk_id);
Result<workspace::Prompt> update_prompt(App& app, accounts::AuthState& auth,
                                        workspace::UpdatePromptRequest request);
// An id without a row is no error.
Result<void> delete_prompt(App& app, accounts::AuthState& auth, int64_t prompt_id);

}  // namespace tandemix::commands
