#include "accounts/users.hpp"

#include "db/database.hpp"
#include "logging/logger.hpp"

namespace tandemix::accounts {
namespace {

// Onboarding logs under the sign-in commands' target, as it always has.
constexpr const char* kTarget = "quillmar_tandemix::commands::auth";

constexpr std::string_view kActiveUserContactQuery =
    "SELECT u.name, u.email \n         FROM users u \n         JOIN user_sessions s ON u.id = "
    "s.user_id \n         WHERE s.is_active = 1 \n         ORDER BY s.last_accessed DESC, s.id "
    "DESC \n    "
    "     LIMIT 1";

constexpr std::string_view kUsersWithoutSeedQuery =
    "SELECT DISTINCT id FROM users\n"
    "         WHERE NOT EXISTS (\n"
    "             SELECT 1 FROM conversations\n"
    "             WHERE user_id = users.id\n"
    "             AND desk_id IN (SELECT id FROM desks WHERE name = 'Help Desk')\n"
    "             AND title IN ('What are workspaces?', 'What are MCP servers?', 'What are "
    "prompts?', 'What are resources?', 'Getting started guide')\n"
    "         )";
static_assert(kUsersWithoutSeedQuery.size() == 368);

}  // namespace

Result<OnboardingState> read_onboarding_state(db::Connection& conn, int64_t user_id) {
  return conn.query_row("SELECT display_name, onboarding_completed FROM users WHERE id = ?1",
                        {user_id}, [](const db::Row& r) -> Result<OnboardingState> {
                          return OnboardingState{TRY(r.get_opt_text(0)), TRY(r.get_bool(1))};
                        });
}

Result<User> sign_in_local_user(const App& app, AuthState& auth, std::string name,
                                std::string email) {
  auto conn = TRY(db::get_connection(app));
  // Lookup, user row and session row under one write lock: the same e-mail
  // sent twice at once makes one user, and AuthState is filled only after
  // the rows are committed.
  auto tx = TRY(db::Transaction::begin(conn));
  // Someone who used the application without an account, signed out and
  // comes back the same way gets their own user again (its stored name kept)
  // instead of a failed insert: the data is this OS account's own.
  auto existing = conn.query_row("SELECT id FROM users WHERE email = ?1", {email},
                                 [](const db::Row& r) { return r.get_i64(0); });
  if (existing) {
    TRY(insert_session(conn, *existing));
    auto user = TRY(read_user(app, conn, *existing));
    TRY(tx.commit());
    adopt_session(auth, *existing);
    user.has_account = holds_backend_token(auth);
    TLOG_INFO(kTarget, "👋 [ONBOARDING] Signed in existing user {} during onboarding", *existing);
    return user;
  }
  if (!existing.error().is(ErrorKind::kNotFound)) return tl::unexpected(existing.error());
  TRY(conn.execute("INSERT INTO users (email, name) VALUES (?1, ?2)", {email, name}));
  int64_t user_id = conn.last_insert_rowid();
  TRY(insert_session(conn, user_id));
  TRY(tx.commit());
  adopt_session(auth, user_id);
  TLOG_INFO(kTarget, "🎉 [ONBOARDING] Created user {} during onboarding", email);
  User user;
  user.id = user_id;
  user.avatar_url = avatar_url_for(app, email);
  user.email = std::move(email);
  user.name = std::move(name);
  user.onboarding_completed = false;
  user.has_account = holds_backend_token(auth);
  return user;
}

Result<void> set_display_name(const App& app, int64_t user_id, std::string_view display_name) {
  auto conn = TRY(db::get_connection(app));
  TRY(conn.execute("UPDATE users SET display_name = ?1 WHERE id = ?2", {display_name, user_id}));
  return {};
}

Result<void> mark_onboarding_completed(const App& app, int64_t user_id) {
  auto conn = TRY(db::get_connection(app));
  TRY(conn.execute("UPDATE users SET onboarding_completed = 1 WHERE id = ?1", {user_id}));
  return {};
}

db::StagedRows<UserContact> newest_active_user_contact(db::Connection& conn) {
  return db::read_rows(conn, kActiveUserContactQuery, {},
                       [](const db::Row& row) -> Result<UserContact> {
                         return UserContact{TRY(row.get_text(0)), TRY(row.get_text(1))};
                       });
}

Result<std::vector<int64_t>> user_ids_without_help_desk_seed(db::Connection& conn) {
  return conn.query_map(kUsersWithoutSeedQuery, {},
                        [](const db::Row& row) { return row.get_i64(0); });
}

}  // namespace tandemix::accounts
