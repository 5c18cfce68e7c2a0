/*
 * Resolves the signed-in user id, failing when there is none, and hands it to
 * workspace::ensure_help_desk.
 */
#include "commands/help_desk.hpp"

#include "workspace/help_desk.hpp"

namespace tandemix::commands {

Result<void> create_help_desk_for_current_user(App& app, accounts::AuthState& auth) {
  const int64_t user_id = TRY(accounts::require_user(auth));
  return workspace::ensure_help_desk(app, user_id);
}

}  // namespace tandemix::commands
