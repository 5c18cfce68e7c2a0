#pragma once
// Local sign-in records: the `users` and `user_sessions` rows (every
// statement on those two tables is in src/accounts), the managed AuthState,
// and what the five backend keys mean (their rows live in the settings
// service). The sign-in flows (e-mail, token, Google), onboarding and the
// session commands share the bookkeeping here; so do services that need the
// signed-in user.
//
// Threading: every function may run on the UI thread (sync commands) or a
// worker (async sign-in flows). AuthState cells are locked one at a time, for
// one read or write each; no lock is held across database work.
//
// The backend's sign-in token ("jwt_token") is a secret: it is stored sealed
// with the vault's cipher and read back through it. It never reaches a log
// line or an error text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/auth_state.hpp"
#include "app/app.hpp"
#include "db/connection.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::accounts {

// The signed-in user as the interface receives it. The avatar URL is always
// derived from the e-mail, never stored.
struct User {
  int64_t id = 0;
  std::string email;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  bool onboarding_completed = false;
  // Signed in with a backend account (a backend sign-in token is held), as
  // opposed to a local user: the interface offers the backend's features
  // (the tool-server catalogue) by this, not by reading error texts.
  bool has_account = false;

  bool operator==(const User&) const = default;
};
inline auto json_fields(const User*) {
  return std::make_tuple(json_field("id", &User::id), json_field("email", &User::email),
                         json_field("name", &User::name),
                         json_field("displayName", &User::display_name),
                         json_field("avatarUrl", &User::avatar_url),
                         json_field("onboardingCompleted", &User::onboarding_completed),
                         json_field("hasAccount", &User::has_account));
}

// Whether AuthState holds a backend sign-in token (see User::has_account).
inline bool holds_backend_token(AuthState& auth) { return auth.current_jwt.get().has_value(); }

// `User { id: 1, email: "a@b", name: "A", display_name: Some("A"), ... }`.
std::string user_log_form(const User& user);
// {avatar base}/7.x/avataaars/svg?seed={email}, the e-mail not encoded.
std::string avatar_url_for(const App& app, std::string_view email);
// The user row by id ("SELECT id, email, name, display_name,
// onboarding_completed FROM users WHERE id = ?1"), with its avatar URL.
Result<User> read_user(const App& app, db::Connection& conn, int64_t user_id);

// ----- sign-in bookkeeping (shared by the sign-in flows) -----

struct SignInRecord {
  std::string email;  // as the backend (or the token) names it
  std::string name;   // the name to store (see sign_in_name)
  // The backend's token: put into AuthState.current_jwt when present (e-mail
  // login and Google). Absent for the token login, which leaves the cell.
  std::optional<std::string> jwt;
  // Deactivate the user's older sessions first (e-mail and token login);
  // Google sign-in keeps them.
  bool end_older_sessions = true;
};

// The name stored for a backend user: "first last", the one present (an
// empty text counts as present), or the e-mail's part before its first "@".
std::string sign_in_name(const std::optional<std::string>& first_name,
                         const std::optional<std::string>& last_name, std::string_view email);

// Upserts the user by e-mail, optionally ends older sessions, opens a new
// session, fills AuthState and answers the User. The statements form one
// transaction: a failing one answers the database error's text, keeps
// nothing and leaves AuthState untouched.
Result<User> complete_sign_in(const App& app, db::Connection& conn, AuthState& auth,
                              const SignInRecord& record);
// Same on a connection of its own (an open failure answers its text).
Result<User> complete_sign_in(const App& app, AuthState& auth, const SignInRecord& record);

// Session row plus AuthState for a user row the caller inserted itself
// (onboarding): a new active session, then current_user_id, then
// current_jwt when `jwt` is given.
Result<void> open_session(db::Connection& conn, AuthState& auth, int64_t user_id,
                          const std::optional<std::string>& jwt = std::nullopt);
// The two halves of open_session, for callers that write the session row in
// their own transaction and fill AuthState only after it committed.
Result<void> insert_session(db::Connection& conn, int64_t user_id);
void adopt_session(AuthState& auth, int64_t user_id,
                   const std::optional<std::string>& jwt = std::nullopt);

// ----- the five backend keys -----

// INSERT OR REPLACE of one backend key. "jwt_token" is sealed with the vault
// cipher first; every other key is stored as given. The error is the vault's
// or the database's own text (the flows add their "Failed to store X: ").
Result<void> store_backend_setting(const App& app, db::Connection& conn, std::string_view key,
                                   std::string_view value);
// The stored sign-in token, or nothing when none is stored (empty value or no
// row). A token found in the clear (written before tokens were sealed) is
// accepted and rewritten sealed. Fails when the row cannot be read or the
// sealed value cannot be opened.
Result<std::optional<std::string>> load_jwt_token(const App& app, db::Connection& conn);

// ----- the session commands' work -----

// Clears AuthState first (it stays cleared whatever happens next), then, in
// one transaction, empties the backend keys and ends the user's active
// sessions.
Result<void> sign_out(const App& app, AuthState& auth);
// The newest active session's user, signed in again: its sessions renewed,
// its stored token restored when it is still valid. An expired or unreadable
// token ends the session (keys emptied, sessions ended) and answers none.
// Logs every step under the session commands' target.
Result<std::optional<User>> restore_session(const App& app, AuthState& auth);

// Appends the diagnostic dump's session lines ("  ID: …" per row, newest
// access first, "  ERROR: …" for a row that cannot be read). Tokens appear
// masked: their first eight characters and "…".
Result<void> dump_sessions(db::Connection& conn, std::string& out);

// The expiry check of a stored token, with its log lines. True when the
// token has three dot-separated parts, a decodable JSON payload and an
// integer "exp" at least one second after `now_unix_seconds`.
bool check_jwt_expiry(std::string_view token, int64_t now_unix_seconds);

}  // namespace tandemix::accounts
