#pragma once
// The Help Desk command; the desk, its tutorial conversations and the
// documentation registration live in workspace/help_desk.hpp.
#include "accounts/auth_state.hpp"
#include "app/app.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

// Makes sure the Help Desk exists and holds the signed-in user's tutorial
// conversations; registers the documentation when it seeds. Runs on the
// calling (main) thread; holds the AuthState lock only while copying the id.
Result<void> create_help_desk_for_current_user(App& app, accounts::AuthState& auth);

}  // namespace tandemix::commands
