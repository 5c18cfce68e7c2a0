#pragma once
// The session commands (logout, check_auth, get_current_user,
// restore_session) over the account bookkeeping in accounts/session.hpp.
//
// Threading: sync commands on the UI thread. AuthState cells are locked one
// at a time; no lock is held across database work. The stored sign-in token
// never reaches a log line or an error text.
#include <cstdint>
#include <optional>

#include "accounts/auth_state.hpp"
#include "accounts/session.hpp"
#include "app/app.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

Result<void> logout(App& app, accounts::AuthState& auth);
Result<std::optional<accounts::User>> check_auth(App& app, accounts::AuthState& auth);
Result<std::optional<accounts::User>> get_current_user(App& app, accounts::AuthState& auth);
Result<std::optional<accounts::User>> restore_session(App& app, accounts::AuthState& auth);

}  // namespace tandemix::commands
