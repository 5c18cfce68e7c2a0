/*
 * Thin command wrappers over the accounts module. Logout and session restore delegate to it
 * directly, while check_auth reads the signed-in user's row and marks whether a backend token is
 * held.
 */
#include "commands/auth.hpp"

#include "db/database.hpp"

namespace tandemix::commands {

Result<void> logout(App& app, accounts::AuthState& auth) { return accounts::sign_out(app, auth); }

Result<std::optional<accounts::User>> check_auth(App& app, accounts::AuthState& auth) {
  const std::optional<int64_t> user_id = auth.current_user_id.get();
  // Not signed in is an empty answer, not an error.
  if (!user_id) return std::optional<accounts::User>();
  auto conn = TRY(db::get_connection(app));
  auto user = accounts::read_user(app, conn, *user_id);
  // A missing user row also gives an empty answer; only a failed connection is an error,
  // propagated by TRY.
  if (!user) return std::optional<accounts::User>();
  user->has_account = accounts::holds_backend_token(auth);
  return std::optional<accounts::User>(std::move(*user));
}

Result<std::optional<accounts::User>> get_current_user(App& app, accounts::AuthState& auth) {
  return check_auth(app, auth);
}

Result<std::optional<accounts::User>> restore_session(App& app, accounts::AuthState& auth) {
  return accounts::restore_session(app, auth);
}

}  // namespace tandemix::commands
