#pragma once
// The `users` rows beyond sign-in: onboarding (a local user made from a name
// and an e-mail, the display name, the completion mark) and the reads other
// services need of the users (the feedback report's contact, the Help Desk
// seeding's list of users still without their seeded conversations).
//
// Threading: any thread. Functions taking an App open a short-lived
// connection of their own; the others run on the caller's. AuthState cells
// are locked one at a time and never across database work.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/auth_state.hpp"
#include "accounts/session.hpp"
#include "app/app.hpp"
#include "db/connection.hpp"
#include "db/staged_rows.hpp"
#include "support/result.hpp"

namespace tandemix::accounts {

// ----- onboarding -----

struct OnboardingState {
  std::optional<std::string> display_name;
  bool onboarding_completed = false;
};
// The user row's onboarding columns ("Query returned no rows" for an unknown id).
Result<OnboardingState> read_onboarding_state(db::Connection& conn, int64_t user_id);

// Signs in the local user of `email`: the existing one (its stored name kept)
// or a new row with `name`, plus a new session, under one write lock; fills
// AuthState once the rows are committed.
Result<User> sign_in_local_user(const App& app, AuthState& auth, std::string name,
                                std::string email);
Result<void> set_display_name(const App& app, int64_t user_id, std::string_view display_name);
Result<void> mark_onboarding_completed(const App& app, int64_t user_id);

// ----- reads for other services -----

struct UserContact {
  std::string name;
  std::string email;
};
// The user of the most recently used active session (at most one row).
db::StagedRows<UserContact> newest_active_user_contact(db::Connection& conn);

// The users that have none of the Help Desk's five seeded conversations
// (titles as workspace/help_desk seeds them) in a desk named "Help Desk".
Result<std::vector<int64_t>> user_ids_without_help_desk_seed(db::Connection& conn);

}  // namespace tandemix::accounts
