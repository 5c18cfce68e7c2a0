/*
 * Keeps the local sign-in records: `users` rows, `user_sessions` rows, the two AuthState cells and
 * the sealed backend token. complete_sign_in and sign_out run their statements in a transaction.
 * complete_sign_in commits its rows before filling AuthState, while sign_out empties AuthState
 * before it touches the database. restore_session picks the newest active session and ends every
 * other active one. It then loads the stored token through load_jwt_token and judges it with
 * check_jwt_expiry: a good token is restored, and a rejected one clears both the cells and the
 * rows. mask_token and i128_text only shape text for the dump and the logs.
 */
#include "accounts/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "db/database.hpp"
#include "db/row_dump.hpp"
#include "logging/logger.hpp"
#include "settings/app_settings.hpp"
#include "support/crypto.hpp"
#include "support/encoding.hpp"
#include "support/log_text.hpp"
#include "support/time.hpp"
#include "vault/vault_manager.hpp"

namespace tandemix::accounts {
namespace {

// The session bookkeeping logs under the session commands' target, as it
// always has.
constexpr const char* kTarget = "quillmar_tandemix::commands::auth";
// The one backend key that store_backend_setting seals; it is compared byte for byte, so any other
// spelling is stored as given.
constexpr std::string_view kJwtKey = "jwt_token";
constexpr const char* kSelectUserById =
    "SELECT id, email, name, display_name, onboarding_completed FROM users WHERE id = ?1";
constexpr const char* kSelectUserByEmail =
    "SELECT id, email, name, display_name, onboarding_completed FROM users WHERE email = ?1";
// The `id DESC` tie-break picks the row inserted last when two sessions share a `last_accessed`
// second; restore_session's cleanup subquery uses the same ordering, so it keeps the row this
// query returned.
constexpr const char* kNewestActiveSession =
    "SELECT user_id FROM user_sessions WHERE is_active = true ORDER BY last_accessed DESC, id DESC "
    "LIMIT 1";

// Renders an optional the way the log lines expect: `Some("text")` with the value quoted by
// debug_quoted, or `None`.
std::string optional_log(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

std::string optional_log(const std::optional<int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// Every session of the user, active or not, marked inactive.
Result<void> end_sessions(db::Connection& conn, int64_t user_id) {
  TRY(conn.execute("UPDATE user_sessions SET is_active = false WHERE user_id = ?1", {user_id}));
  return {};
}

// "abcdefgh…": enough of a session token to tell rows apart, never the token.
std::string mask_token(const std::string& token) {
  // Walks up to eight UTF-8 characters by their lead byte: below 0x80 is one byte, 110xxxxx two,
  // 1110xxxx three, anything else four. std::min stops a sequence cut short at the end from
  // running past the token. For "ab€cdefghij" the eighth character ends at byte 10, giving
  // "ab€cdefg…"; an empty token gives "…".
  size_t bytes = 0;
  for (int chars = 0; bytes < token.size() && chars < 8; ++chars) {
    unsigned char lead = static_cast<unsigned char>(token[bytes]);
    size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : 4;
    bytes = std::min(token.size(), bytes + width);
  }
  return token.substr(0, bytes) + "…";
}

// Column order must match kSelectUserById and kSelectUserByEmail; any unreadable column fails the
// whole row. has_account stays false here, and callers set it from AuthState.
Result<User> user_from_row(const App& app, const db::Row& row) {
  User user;
  user.id = TRY(row.get_i64(0));
  user.email = TRY(row.get_text(1));
  user.name = TRY(row.get_text(2));
  user.display_name = TRY(row.get_opt_text(3));
  user.onboarding_completed = TRY(row.get_bool(4));
  user.avatar_url = avatar_url_for(app, user.email);
  return user;
}

// A stored sealed token is standard Base64 of at least nonce + tag. Tokens
// in the clear always hold "." and so never decode as Base64.
bool looks_sealed(std::string_view stored) {
  // Any text that fails to decode counts as clear, so only a decodable value at least nonce plus
  // tag long is sent to open_text.
  auto bytes = base64_decode(stored);
  return bytes && bytes->size() >= kAesGcmNonceSize + kAesGcmTagSize;
}

// Builds the decimal digits from the least significant end. The magnitude is negated in unsigned
// arithmetic so the most negative value does not overflow. Example: -120 becomes u=120, digits
// "120", result "-120".
std::string i128_text(__int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  unsigned __int128 u =
      negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string digits;
  while (u) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

std::string avatar_url_for(const App& app, std::string_view email) {
  // The e-mail goes into the query string untouched; a "+" or "&" in it reaches the URL as is.
  return fmt::format("{}/7.x/avataaars/svg?seed={}", app.endpoints().avatar_base_url, email);
}

std::string user_log_form(const User& user) {
  // The doubled braces print literal `{` and `}` around the fields.
  return fmt::format(
      "User {{ id: {}, email: {}, name: {}, display_name: {}, avatar_url: {}, "
      "onboarding_completed: {} }}",
      user.id, debug_quoted(user.email), debug_quoted(user.name), optional_log(user.display_name),
      optional_log(user.avatar_url), user.onboarding_completed);
}

Result<User> read_user(const App& app, db::Connection& conn, int64_t user_id) {
  // A missing row or an unreadable column comes back as query_row's error; nothing is defaulted.
  return conn.query_row(kSelectUserById, {user_id},
                        [&](const db::Row& row) { return user_from_row(app, row); });
}

std::string sign_in_name(const std::optional<std::string>& first_name,
                         const std::optional<std::string>& last_name, std::string_view email) {
  if (first_name && last_name) return *first_name + " " + *last_name;
  if (first_name) return *first_name;
  if (last_name) return *last_name;
  return std::string(email.substr(0, email.find('@')));
}

Result<void> insert_session(db::Connection& conn, int64_t user_id) {
  // One user at a time: a session of someone else left active could be
  // restored at the next start beside this user's backend token.
  TRY(
      conn.execute("UPDATE user_sessions SET is_active = false WHERE is_active = true AND "
                   "user_id != ?1",
                   {user_id}));
  // Each session gets a fresh uuid_v4 token. This user's own older active sessions stay active
  // unless end_sessions ran first.
  TRY(conn.execute(
      "INSERT INTO user_sessions (user_id, session_token, is_active) VALUES (?1, ?2, true)",
      {user_id, uuid_v4()}));
  return {};
}

void adopt_session(AuthState& auth, int64_t user_id, const std::optional<std::string>& jwt) {
  // The id is set before the token, each under its own lock. Without `jwt`, current_jwt keeps
  // whatever it already held.
  auth.current_user_id.set(user_id);
  if (jwt) auth.current_jwt.set(*jwt);
}

Result<void> open_session(db::Connection& conn, AuthState& auth, int64_t user_id,
                          const std::optional<std::string>& jwt) {
  TRY(insert_session(conn, user_id));
  // AuthState is touched only after both statements succeeded.
  adopt_session(auth, user_id, jwt);
  return {};
}

Result<User> complete_sign_in(const App& app, db::Connection& conn, AuthState& auth,
                              const SignInRecord& record) {
  // The lookup and every write under one write lock: two sign-ins of a new
  // e-mail at once make one user, and a failure keeps nothing. AuthState is
  // filled once the rows are committed.
  auto tx = TRY(db::Transaction::begin(conn));
  auto found = conn.query_row(kSelectUserByEmail, {record.email},
                              [&](const db::Row& row) { return user_from_row(app, row); });
  User user;
  if (found) {
    user = std::move(*found);
    // Only name and last_login change; an existing display_name and onboarding flag are kept. The
    // in-memory name is updated to match rather than re-read.
    TRY(conn.execute("UPDATE users SET name = ?1, last_login = CURRENT_TIMESTAMP WHERE id = ?2",
                     {record.name, user.id}));
    user.name = record.name;
  } else {
    // Not found, or the lookup failed for another reason: insert; a clash
    // with an unreadable existing row fails here with the database's text.
    TRY(
        conn.execute("INSERT INTO users (email, name, display_name, onboarding_completed) VALUES "
                     "(?1, ?2, ?3, 0)",
                     {record.email, record.name, record.name}));
    // The rowid of the INSERT just run on this same connection, inside the open transaction.
    user.id = conn.last_insert_rowid();
    user.email = record.email;
    user.name = record.name;
    user.display_name = record.name;
    user.onboarding_completed = false;
    user.avatar_url = avatar_url_for(app, user.email);
  }
  // Ending sessions before insert_session matters: the other order would deactivate the session
  // just opened.
  if (record.end_older_sessions) TRY(end_sessions(conn, user.id));
  TRY(insert_session(conn, user.id));
  // Any earlier TRY returns before this commit, so AuthState below is filled only for committed
  // rows.
  TRY(tx.commit());
  adopt_session(auth, user.id, record.jwt);
  // Read after adopt_session. For the token login (no jwt) it reflects a token the cell already
  // held.
  user.has_account = holds_backend_token(auth);
  return user;
}

Result<User> complete_sign_in(const App& app, AuthState& auth, const SignInRecord& record) {
  auto conn = TRY(db::get_connection(app));
  return complete_sign_in(app, conn, auth, record);
}

Result<void> store_backend_setting(const App& app, db::Connection& conn, std::string_view key,
                                   std::string_view value) {
  std::string stored(value);
  if (key == kJwtKey) {
    // A vault is created per call; a vault or sealing failure returns before anything is written.
    auto vault = TRY(vault::VaultManager::create(app));
    stored = TRY(vault.seal_text(value));
  }
  return settings::write_setting(conn, key, stored);
}

Result<std::optional<std::string>> load_jwt_token(const App& app, db::Connection& conn) {
  auto stored = settings::read_stored_jwt(conn);
  if (!stored) {
    // Only kNotFound means "no token"; any other read error is passed on.
    if (stored.error().is(ErrorKind::kNotFound)) return std::optional<std::string>();
    return tl::unexpected(stored.error());
  }
  auto vault = TRY(vault::VaultManager::create(app));
  // For a value that looks sealed, a failure to open it is the caller's error, not "no token".
  if (looks_sealed(*stored)) return std::optional<std::string>(TRY(vault.open_text(*stored)));

  // A token kept in the clear by an earlier version: use it this once and
  // store it sealed from now on.
  auto sealed = vault.seal_text(*stored);
  auto rewritten = sealed ? settings::replace_stored_jwt(conn, *sealed)
                          : Result<void>(tl::unexpected(sealed.error()));
  // A failed rewrite is only logged, and the clear token is still answered; the row stays clear,
  // so the next load tries the rewrite again.
  if (rewritten) {
    TLOG_DEBUG(kTarget, "🔒 [AUTH] Stored JWT re-saved encrypted ({} bytes)", stored->size());
  } else {
    TLOG_WARN(kTarget, "⚠️ [AUTH] Could not re-save stored JWT encrypted: {}",
              rewritten.error().message());
  }
  return std::optional<std::string>(std::move(*stored));
}

Result<void> sign_out(const App& app, AuthState& auth) {
  // The state is cleared first and stays cleared whatever happens next.
  const std::optional<int64_t> user_id = auth.current_user_id.get();
  auth.current_user_id.set(std::nullopt);
  auth.current_jwt.set(std::nullopt);

  // The stored keys and the user's sessions go together: a half-done logout
  // would leave an active session without its token for the next start.
  auto conn = TRY(db::get_connection(app));
  auto tx = TRY(db::Transaction::begin(conn));
  auto cleared = settings::clear_backend_keys(conn);
  if (!cleared) return fail(cleared.error().wrap("Failed to clear auth data"));
  // With no one signed in, only the backend keys are cleared.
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

Result<std::optional<User>> restore_session(const App& app, AuthState& auth) {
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
    // Stepped by hand: SQLITE_DONE means no active session. Any other non-row code is logged and
    // answered as "no session", unlike a prepare failure, which is returned as an error.
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) {
      TLOG_INFO(kTarget, "ℹ️ [BACKEND_AUTH] No active session found in database");
      TLOG_INFO(kTarget, "🔍 [BACKEND_AUTH] AuthState.current_user_id remains: {}",
                optional_log(auth.current_user_id.get()));
      return std::optional<User>();
    }
    if (rc != SQLITE_ROW) {
      TLOG_ERROR(kTarget, "❌ [BACKEND_AUTH] Database query error: {}",
                 conn_a->step_error().message());
      return std::optional<User>();
    }
    // An unreadable user_id is also answered as "no session".
    auto id = db::Row(stmt->get()).get_i64(0);
    if (!id) {
      TLOG_ERROR(kTarget, "❌ [BACKEND_AUTH] Database query error: {}", id.error().message());
      return std::optional<User>();
    }
    user_id = *id;
  }
  TLOG_INFO(kTarget, "✅ [BACKEND_AUTH] Found active session for user_id: {}", user_id);

  // Databases of older builds may hold several active sessions (of one user
  // or of several, stamped in one second): only the restored one stays
  // active, so no other can be picked up beside this user's token later.
  auto ended = conn_a->execute(
      "UPDATE user_sessions SET is_active = false WHERE is_active = true AND id != (SELECT id "
      "FROM user_sessions WHERE is_active = true ORDER BY last_accessed DESC, id DESC LIMIT 1)");
  if (!ended) {
    TLOG_ERROR(kTarget, "❌ [BACKEND_AUTH] Failed to end older sessions: {}",
               ended.error().message());
    return tl::unexpected(ended.error());
  }
  // `*ended` is the number of rows changed; it is logged only when older sessions were actually
  // ended.
  if (*ended > 0)
    TLOG_INFO(kTarget, "🧹 [BACKEND_AUTH] Ended {} older active session(s)", *ended);

  // After the cleanup at most one active row remains, and its `last_accessed` becomes now.
  auto renewed = conn_a->execute(
      "UPDATE user_sessions SET last_accessed = CURRENT_TIMESTAMP WHERE user_id = ?1 AND is_active "
      "= true",
      {user_id});
  if (!renewed) {
    TLOG_ERROR(kTarget, "❌ [BACKEND_AUTH] Failed to update last_accessed: {}",
               renewed.error().message());
    return tl::unexpected(renewed.error());
  }
  // The id is set before the token is judged; the rejection path below clears it again.
  auth.current_user_id.set(user_id);

  {
    auto conn_b = TRY(db::get_connection(app));
    TLOG_INFO(kTarget, "🔍 [BACKEND_AUTH] Checking for stored JWT...");
    auto token = load_jwt_token(app, conn_b);
    // A load error is treated like "no token": the user is restored as a local user, and
    // has_account comes out false.
    if (!token || !token->has_value()) {
      TLOG_INFO(kTarget, "ℹ️ [BACKEND_AUTH] No JWT found in database");
    } else {
      TLOG_INFO(kTarget, "📦 [BACKEND_AUTH] Found JWT in database");
      if (check_jwt_expiry(**token, now_unix_seconds())) {
        auth.current_jwt.set(std::move(**token));
        TLOG_INFO(kTarget, "🔑 [BACKEND_AUTH] JWT restored from database");
      } else {
        TLOG_WARN(kTarget, "⚠️ [BACKEND_AUTH] JWT is invalid/expired, clearing session");
        auth.current_user_id.set(std::nullopt);
        // A rejected token must not stay usable in memory either.
        auth.current_jwt.set(std::nullopt);
        // Keys and sessions are cleared together or not at all; either way
        // this start goes on signed out.
        auto cleared = conn_b.transaction([&](db::Connection& tx_conn) -> Result<void> {
          TRY(settings::clear_backend_keys(tx_conn));
          TRY(end_sessions(tx_conn, user_id));
          return {};
        });
        // A failed clear is only logged; the answer is still "no session", and the cells stay
        // empty.
        if (!cleared) {
          TLOG_WARN(kTarget, "⚠️ [BACKEND_AUTH] Could not clear the rejected session: {}",
                    cleared.error().message());
        }
        return std::optional<User>();
      }
    }
  }

  // If this read fails, AuthState already holds the restored id and possibly the token.
  auto user = read_user(app, *conn_a, user_id);
  if (!user) {
    TLOG_ERROR(kTarget, "❌ [BACKEND_AUTH] Failed to get user details: {}", user.error().message());
    return tl::unexpected(user.error());
  }
  user->has_account = holds_backend_token(auth);
  TLOG_INFO(kTarget, "📤 [BACKEND_AUTH] Returning user: {}", user_log_form(*user));
  return std::optional<User>(std::move(*user));
}

Result<void> dump_sessions(db::Connection& conn, std::string& out) {
  // julianday orders by the parsed time rather than the stored text.
  return db::dump_rows(
      conn,
      "SELECT id, user_id, session_token, is_active, created_at, last_accessed FROM "
      "user_sessions ORDER BY julianday(last_accessed) DESC",
      out, [](const db::Row& row) -> Result<std::string> {
        int64_t id = TRY(row.get_i64(0));
        int64_t user_id = TRY(row.get_i64(1));
        // Token and timestamps are read as dump text; the token is masked before formatting.
        std::string token = TRY(db::dump_text(row, 2));
        bool is_active = TRY(row.get_bool(3));
        std::string created_at = TRY(db::dump_text(row, 4));
        std::string last_accessed = TRY(db::dump_text(row, 5));
        return fmt::format(
            "ID: {}, user_id: {}, session_token: '{}', is_active: {}, created_at: '{}', "
            "last_accessed: '{}'",
            id, user_id, mask_token(token), is_active, created_at, last_accessed);
      });
}

bool check_jwt_expiry(std::string_view token, int64_t now_unix_seconds) {
  size_t dots = 0;
  for (char c : token)
    if (c == '.') ++dots;
  // Exactly two dots: "a.b.c.d" and "a.b" are both rejected.
  if (dots != 2) {
    TLOG_WARN(kTarget, "⚠️ [AUTH] Invalid JWT format");
    return false;
  }
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  // The payload is the middle segment. For "h.p.s": first=1, second=3, so substr(2, 1) gives "p",
  // decoded as base64url.
  auto payload_bytes = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload_bytes) {
    TLOG_ERROR(kTarget, "❌ [AUTH] Failed to decode JWT payload");
    return false;
  }
  auto parsed = parse_json(*payload_bytes);
  if (!parsed) {
    TLOG_ERROR(kTarget, "❌ [AUTH] Failed to parse JWT payload as JSON");
    return false;
  }
  const Json payload = normalize_json(*parsed);
  // Collecting the claim names is skipped unless debug logging is on for this target.
  if (logging::enabled(logging::Level::kDebug, kTarget) && payload.is_object()) {
    // Claim names only: their values (e-mail, expiry) are part of the token.
    std::string names;
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (!names.empty()) names += ", ";
      names += it.key();
    }
    TLOG_DEBUG(kTarget, "🔍 [AUTH] JWT payload claims: [{}]", names);
  }

  std::optional<int64_t> exp;
  if (payload.is_object()) {
    auto it = payload.find("exp");
    if (it != payload.end()) {
      // An unsigned exp above the int64 maximum is left unset and rejected. A floating exp such as
      // 1.7e9 matches neither branch and is rejected too.
      if (it->is_number_unsigned()) {
        uint64_t u = it->get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          exp = static_cast<int64_t>(u);
      } else if (it->is_number_integer()) {
        exp = it->get<int64_t>();
      }
    }
  }
  if (!exp) {
    TLOG_WARN(kTarget, "⚠️ [AUTH] JWT has no expiry claim");
    return false;
  }

  // 128-bit so that extreme claims cannot overflow.
  const __int128 remaining = static_cast<__int128>(*exp) - now_unix_seconds;
  // Examples: exp = now + 259200 gives days 3 (info line); now + 86399 gives days 0 (warning "0
  // days"); now + 0 counts as expired.
  const __int128 days = remaining / 86400;  // truncates toward zero
  TLOG_INFO(kTarget, "🕐 [AUTH] JWT expiry check: exp={}, now={}, seconds_until_expiry={}", *exp,
            now_unix_seconds, i128_text(remaining));
  if (remaining < 1) {
    TLOG_ERROR(kTarget, "❌ [AUTH] JWT has expired ({} seconds ago)", i128_text(-remaining));
    return false;
  }
  if (days >= 3) {
    TLOG_INFO(kTarget, "✅ [AUTH] JWT is valid for {} more days", i128_text(days));
  } else {
    TLOG_WARN(kTarget, "⚠️ [AUTH] JWT expires in {} days ({} seconds)", i128_text(days),
              i128_text(remaining));
  }
  return true;
}

}  // namespace tandemix::accounts
