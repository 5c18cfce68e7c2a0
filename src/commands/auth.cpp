#include "commands/auth.hpp"

#include <fmt/format.h>

#include "db/database.hpp"
#include "logging/logger.hpp"
#include "support/time.hpp"

namespace tandemix::commands {
namespace {

constexpr const char* kTarget = "quillmar_tandemix::commands::auth";
constexpr const char* kNewestActiveSession =
    "SELECT user_id FROM user_sessions WHERE is_active = true ORDER BY last_accessed DESC LIMIT 1";

std::string optional_log(const std::optional<int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

}  // namespace

// ----- commands -----

Result<void> logout(App& app, accounts::AuthState& auth) {
  // The state is cleared first and stays cleared whatever happens next.
  const std::optional<int64_t> user_id = auth.current_user_id.get();
  auth.current_user_id.set(std::nullopt);
  auth.current_jwt.set(std::nullopt);

  // The stored keys and the user's sessions go together: a half-done logout
  // would leave an active session without its token for the next start.
  auto conn = TRY(db::get_connection(app));
  auto tx = TRY(db::Transaction::begin(conn));
  auto cleared = accounts::clear_backend_keys(conn);
  if (!cleared) return fail(cleared.error().wrap("Failed to clear auth data"));
  if (user_id) {
    TRY(conn.execute(
        "UPDATE user_sessions SET is_active = false WHERE user_id = ?1 AND is_active = true",
        {*user_id}));
  }
  TRY(tx.commit());
  TLOG_INFO(kTarget, "🗑️ [AUTH] JWT and user info cleared from database");
  if (!user_id) return {};

  TLOG_INFO(kTarget, "🔐 [AUTH] User {} logged out successfully, sessions cleared", *user_id);
  return {};
}

Result<std::optional<accounts::User>> check_auth(App& app, accounts::AuthState& auth) {
  const std::optional<int64_t> user_id = auth.current_user_id.get();
  if (!user_id) return std::optional<accounts::User>();
  auto conn = TRY(db::get_connection(app));
  auto user = accounts::read_user(app, conn, *user_id);
  if (!user) return std::optional<accounts::User>();
  return std::optional<accounts::User>(std::move(*user));
}

Result<std::optional<accounts::User>> get_current_user(App& app, accounts::AuthState& auth) {
  return check_auth(app, auth);
}

Result<std::optional<accounts::User>> restore_session(App& app, accounts::AuthState& auth) {
  TLOG_INFO(kTarget, "🔄 [BACKEND_AUTH] restore_session called");
  TLOG_INFO(kTarget, "🔍 [BACKEND_AUTH] Current AuthState.current_user_id before restore: {}",
            optional_log(auth.current_user_id.get()));

  auto conn_a = db::get_connection(app);
  if (!conn_a) {
    TLOG_ERROR(kTarget, "❌ [BACKEND_AUTH] Failed to get database connection: {}",
               conn_a.error().message());
    return tl::unexpected(conn_a.error());
  }

  TLOG_INFO(kTarget, "🔍 [BACKEND_AUTH] Executing query: {}", kNewestActiveSession);
  int64_t user_id = 0;
  {
    auto stmt = conn_a->prepare_for_query(kNewestActiveSession, {});
    if (!stmt) {
      TLOG_ERROR(kTarget, "❌ [BACKEND_AUTH] Failed to prepare statement: {}",
                 stmt.error().message());
      return tl::unexpected(stmt.error());
    }
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) {
      TLOG_INFO(kTarget, "ℹ️ [BACKEND_AUTH] No active session found in database");
      TLOG_INFO(kTarget, "🔍 [BACKEND_AUTH] AuthState.current_user_id remains: {}",
                optional_log(auth.current_user_id.get()));
      return std::optional<accounts::User>();
    }
    if (rc != SQLITE_ROW) {
      TLOG_ERROR(kTarget, "❌ [BACKEND_AUTH] Database query error: {}",
                 conn_a->step_error().message());
      return std::optional<accounts::User>();
    }
    auto id = db::Row(stmt->get()).get_i64(0);
    if (!id) {
      TLOG_ERROR(kTarget, "❌ [BACKEND_AUTH] Database query error: {}", id.error().message());
      return std::optional<accounts::User>();
    }
    user_id = *id;
  }
  TLOG_INFO(kTarget, "✅ [BACKEND_AUTH] Found active session for user_id: {}", user_id);

  auto renewed = conn_a->execute(
      "UPDATE user_sessions SET last_accessed = CURRENT_TIMESTAMP WHERE user_id = ?1 AND is_active "
      "= true",
      {user_id});
  if (!renewed) {
    TLOG_ERROR(kTarget, "❌ [BACKEND_AUTH] Failed to update last_accessed: {}",
               renewed.error().message());
    return tl::unexpected(renewed.error());
  }
  auth.current_user_id.set(user_id);

  {
    auto conn_b = TRY(db::get_connection(app));
    TLOG_INFO(kTarget, "🔍 [BACKEND_AUTH] Checking for stored JWT...");
    auto token = accounts::load_jwt_token(app, conn_b);
    if (!token || !token->has_value()) {
      TLOG_INFO(kTarget, "ℹ️ [BACKEND_AUTH] No JWT found in database");
    } else {
      TLOG_INFO(kTarget, "📦 [BACKEND_AUTH] Found JWT in database");
      if (accounts::check_jwt_expiry(**token, now_unix_seconds())) {
        auth.current_jwt.set(std::move(**token));
        TLOG_INFO(kTarget, "🔑 [BACKEND_AUTH] JWT restored from database");
      } else {
        TLOG_WARN(kTarget, "⚠️ [BACKEND_AUTH] JWT is invalid/expired, clearing session");
        auth.current_user_id.set(std::nullopt);
        // A rejected token must not stay usable in memory either.
        auth.current_jwt.set(std::nullopt);
        // Keys and sessions are cleared together or not at all; either way
        // this start goes on signed out.
        auto cleared = conn_b.transaction([&](db::Connection& tx_conn) -> VoidResult {
          TRY(accounts::clear_backend_keys(tx_conn));
          TRY(tx_conn.execute("UPDATE user_sessions SET is_active = false WHERE user_id = ?1",
                              {user_id}));
          return {};
        });
        if (!cleared) {
          TLOG_WARN(kTarget, "⚠️ [BACKEND_AUTH] Could not clear the rejected session: {}",
                    cleared.error().message());
        }
        return std::optional<accounts::User>();
      }
    }
  }

  auto user = accounts::read_user(app, *conn_a, user_id);
  if (!user) {
    TLOG_ERROR(kTarget, "❌ [BACKEND_AUTH] Failed to get user details: {}", user.error().message());
    return tl::unexpected(user.error());
  }
  TLOG_INFO(kTarget, "📤 [BACKEND_AUTH] Returning user: {}", accounts::user_log_form(*user));
  return std::optional<accounts::User>(std::move(*user));
}

}  // namespace tandemix::commands
