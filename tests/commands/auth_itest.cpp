/*
 * Exercises sign-in, token storage, logout, check_auth and restore_session against a fresh TestApp
 * and its database. AuthTest seeds users, user_sessions and app_settings rows with plain SQL
 * through short-lived connections and reads them back the same way, while the in-memory AuthState
 * cells current_user_id and current_jwt are set and inspected directly. Tokens are built as three
 * dot-separated parts with a fixed signature marker, so tests can prove that marker never reaches
 * a log line or the stored setting. Several tests break the schema (dropped tables, a failing
 * trigger, disabled foreign keys) to pin what survives a failure in memory and on disk.
 */
#include <gtest/gtest.h>

#include "commands/auth.hpp"
#include "db/database.hpp"
#include "kit/test_kit.hpp"
#include "support/encoding.hpp"
#include "support/time.hpp"

namespace tandemix::commands {
namespace {

// Signature part of every made-up token. Tests search logs and stored values for it to show the
// token is never written out in the clear.
constexpr const char* kSignature = "SIGNATURE-never-logged";

// Joins a fixed header and the given payload, each base64url-encoded, with the marker signature.
// The payload is not checked, so tests can pass malformed JSON on purpose.
std::string make_token(const std::string& payload_json) {
  return base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(payload_json) +
         "." + kSignature;
}
// Token whose exp claim is now plus the given seconds; a negative value makes an already expired
// token.
std::string token_expiring_in(int64_t seconds) {
  return make_token(R"({"email":"ann@example.com","exp":)" +
                    std::to_string(now_unix_seconds() + seconds) + "}");
}

class AuthTest : public ::testing::Test {
 protected:
  App& app() { return m_app.app(); }
  accounts::AuthState& auth() { return app().state<accounts::AuthState>(); }
  // Each call opens its own connection to the app's database; the helpers below use one per
  // statement.
  db::Connection conn() { return std::move(*db::get_connection(app())); }

  // Inserts a user with display name "Display " plus the name and returns the new rowid. The
  // onboarding flag is stored as 1 or 0.
  int64_t add_user(const std::string& email, const std::string& name, bool onboarded = false) {
    auto c = conn();
    EXPECT_TRUE(
        c.execute("INSERT INTO users (email, name, display_name, onboarding_completed) VALUES (?1, "
                  "?2, ?3, ?4)",
                  {email, name, "Display " + name, onboarded ? 1 : 0}));
    return c.last_insert_rowid();
  }
  // Each session gets a distinct token tok-0, tok-1 and so on from m_next. last_accessed is stored
  // as given text, so tests control which session counts as newest.
  void add_session(int64_t user_id, const std::string& last_accessed, bool active = true) {
    auto c = conn();
    EXPECT_TRUE(
        c.execute("INSERT INTO user_sessions (user_id, session_token, is_active, last_accessed) "
                  "VALUES (?1, ?2, ?3, ?4)",
                  {user_id, "tok-" + std::to_string(m_next++), active, last_accessed}));
  }
  // Stores through the production path, so the value is sealed exactly as a real sign-in would
  // leave it.
  void store_token(const std::string& token) {
    auto c = conn();
    auto stored = accounts::store_backend_setting(app(), c, "jwt_token", token);
    ASSERT_TRUE(stored) << stored.error().message();
  }
  // INSERT OR REPLACE writes the raw value and bypasses sealing; tests use it to plant a
  // clear-text token or to overwrite a key.
  void put_setting(const std::string& key, const std::string& value) {
    auto c = conn();
    ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)",
                          {key, value}));
  }
  // Answers nullopt both when the key has no row and when its value is NULL. An empty string stays
  // distinct, which backend_keys_empty relies on.
  std::optional<std::string> setting(const std::string& key) {
    auto c = conn();
    auto v = c.query_row("SELECT value FROM app_settings WHERE key = ?1", {key},
                         [](const db::Row& r) { return r.get_opt_text(0); });
    if (!v) return std::nullopt;
    return *v;
  }
  void seed_backend_keys() {
    store_token(token_expiring_in(10 * 86400));
    put_setting("backend_user_id", "b-1");
    put_setting("backend_user_email", "ann@example.com");
    put_setting("organization_id", "org-1");
    put_setting("organization_name", "Org");
  }
  // True only if all five keys exist and hold the empty string: logout blanks these keys rather
  // than deleting them, and a missing row counts as not empty.
  bool backend_keys_empty() {
    for (const char* key : {"jwt_token", "backend_user_id", "backend_user_email", "organization_id",
                            "organization_name"}) {
      if (setting(key) != std::optional<std::string>("")) return false;
    }
    return true;
  }
  int64_t active_sessions(int64_t user_id) {
    auto c = conn();
    return *c.query_row(
        "SELECT COUNT(*) FROM user_sessions WHERE user_id = ?1 AND is_active = true", {user_id},
        [](const db::Row& r) { return r.get_i64(0); });
  }
  // Greatest last_accessed text over all of the user's sessions, active or not. A text comparison
  // orders correctly for the fixed-width stamp format the tests use.
  std::string last_accessed(int64_t user_id) {
    auto c = conn();
    return *c.query_row("SELECT MAX(last_accessed) FROM user_sessions WHERE user_id = ?1",
                        {user_id}, [](const db::Row& r) { return r.get_text(0); });
  }
  // Expected avatar URL: the endpoint base plus the raw email as seed, unescaped, so a + in the
  // address appears as is.
  std::string avatar(const std::string& email) {
    return app().endpoints().avatar_base_url + "/7.x/avataaars/svg?seed=" + email;
  }

  testkit::TestApp m_app;
  // Counter behind the distinct session tokens.
  int m_next = 0;
};

// ----- bookkeeping -----

TEST_F(AuthTest, SignInCreatesThenUpdatesTheUser) {
  // The first sign-in creates the user with display name equal to name and fills AuthState with
  // the new id and the given token. The trailing true is the flag that, as shown below, ends this
  // user's older sessions.
  auto first = accounts::complete_sign_in(
      app(), auth(), {"ann+tag@example.com", "Ann", std::string("jwt-1"), true});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(auth().current_user_id.get(), first->id);
  EXPECT_EQ(auth().current_jwt.get(), "jwt-1");
  // Field names and their order in the serialised user are fixed, and hasAccount is true because a
  // token is now held.
  EXPECT_EQ(write_json(*first).dump(),
            R"({"id":)" + std::to_string(first->id) +
                R"(,"email":"ann+tag@example.com","name":"Ann","displayName":"Ann","avatarUrl":")" +
                avatar("ann+tag@example.com") +
                R"(","onboardingCompleted":false,"hasAccount":true})");

  {
    auto c = conn();
    // Edited behind the app's back: a custom display name and a non-boolean onboarding value. The
    // next sign-in must keep the display name and read any non-zero value as completed.
    ASSERT_TRUE(
        c.execute("UPDATE users SET display_name = 'Annie', onboarding_completed = 7 WHERE id = ?1",
                  {first->id}));
  }
  // Token login: ends the older session, leaves the token cell alone.
  auto second = accounts::complete_sign_in(app(), auth(),
                                           {"ann+tag@example.com", "Ann B", std::nullopt, true});
  ASSERT_TRUE(second);
  // The same email maps to the same row: name is refreshed, display_name is not.
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->name, "Ann B");
  EXPECT_EQ(second->display_name, "Annie");
  EXPECT_TRUE(second->onboarding_completed);
  // A sign-in without a token leaves current_jwt at the earlier value.
  EXPECT_EQ(auth().current_jwt.get(), "jwt-1");
  // The true flag ended the older session, so exactly one is active.
  EXPECT_EQ(active_sessions(first->id), 1);
  {
    auto c = conn();
    // The refreshed name and a set last_login are read straight from the row.
    auto row =
        c.query_row("SELECT name, last_login IS NOT NULL FROM users WHERE id = ?1", {first->id},
                    [](const db::Row& r) -> Result<std::pair<std::string, bool>> {
                      return std::pair{TRY(r.get_text(0)), TRY(r.get_bool(1))};
                    });
    EXPECT_EQ(row->first, "Ann B");
    EXPECT_TRUE(row->second);
  }

  // Google: older sessions stay active.
  ASSERT_TRUE(accounts::complete_sign_in(
      app(), auth(), {"ann+tag@example.com", "Ann", std::string("jwt-2"), false}));
  // With the flag false, each sign-in adds an active session and keeps the user's older ones: 1 +
  // 2 = 3. The latest token becomes current.
  ASSERT_TRUE(accounts::complete_sign_in(
      app(), auth(), {"ann+tag@example.com", "Ann", std::string("jwt-3"), false}));
  EXPECT_EQ(active_sessions(first->id), 3);
  EXPECT_EQ(auth().current_jwt.get(), "jwt-3");
}

// A failure after the user insert rolls back the whole sign-in. Both AuthState cells stay as they
// were, and the SQLite error text is passed through unchanged.
TEST_F(AuthTest, FailedSignInLeavesAuthStateAlone) {
  auth().current_user_id.set(42);
  {
    auto c = conn();
    ASSERT_TRUE(c.execute("DROP TABLE user_sessions"));
  }
  auto result = accounts::complete_sign_in(app(), auth(),
                                           {"new@example.com", "New", std::string("jwt"), true});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no such table: user_sessions");
  EXPECT_EQ(auth().current_user_id.get(), 42);
  EXPECT_FALSE(auth().current_jwt.get());
  // One transaction: the user row inserted before the failing statement is gone too.
  auto c = conn();
  EXPECT_EQ(
      *c.query_row("SELECT COUNT(*) FROM users", {}, [](const db::Row& r) { return r.get_i64(0); }),
      0);
}

// A stored token is sealed: the stored text has neither a dot nor the signature marker, and
// load_jwt_token gives back the original.
TEST_F(AuthTest, SignInTokenIsStoredSealedAndReadBack) {
  const std::string token = token_expiring_in(86400 * 9);
  store_token(token);
  auto stored = setting("jwt_token");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find('.'), std::string::npos);
  EXPECT_EQ(stored->find(kSignature), std::string::npos);
  auto c = conn();
  EXPECT_EQ(accounts::load_jwt_token(app(), c)->value_or(""), token);

  // Other backend keys stay as they are.
  ASSERT_TRUE(accounts::store_backend_setting(app(), c, "backend_user_id", "b-7"));
  // Other backend keys are stored as plain text.
  EXPECT_EQ(setting("backend_user_id"), "b-7");

  // A token left in the clear is accepted once and re-saved sealed.
  put_setting("jwt_token", token);
  testkit::LogCapture logs;
  EXPECT_EQ(accounts::load_jwt_token(app(), c)->value_or(""), token);
  // The first read replaced the clear value with a sealed one, and the second read then decodes
  // that sealed value.
  EXPECT_NE(*setting("jwt_token"), token);
  EXPECT_EQ(setting("jwt_token")->find('.'), std::string::npos);
  EXPECT_EQ(accounts::load_jwt_token(app(), c)->value_or(""), token);
  // Reading and re-sealing logs nothing that contains the signature.
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find(kSignature), std::string::npos) << m;

  // An empty stored value loads successfully as no token, not as an error.
  put_setting("jwt_token", "");
  auto none = accounts::load_jwt_token(app(), c);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// ----- logout and check_auth -----

TEST_F(AuthTest, LogoutClearsEverything) {
  // Logout ends only the current user's sessions, clears both AuthState cells, blanks the five
  // backend keys and logs two lines. The other user's active session is untouched.
  const int64_t ann = add_user("ann@example.com", "Ann");
  const int64_t bob = add_user("bob@example.com", "Bob");
  add_session(ann, "2025-01-01 00:00:00");
  add_session(ann, "2025-01-02 00:00:00");
  add_session(bob, "2025-01-02 00:00:00");
  seed_backend_keys();
  auth().current_user_id.set(ann);
  auth().current_jwt.set("jwt");

  testkit::LogCapture logs;
  EXPECT_EQ(*m_app.invoke("logout"), "null");
  EXPECT_FALSE(auth().current_user_id.get());
  EXPECT_FALSE(auth().current_jwt.get());
  EXPECT_TRUE(backend_keys_empty());
  EXPECT_EQ(active_sessions(ann), 0);
  EXPECT_EQ(active_sessions(bob), 1);
  EXPECT_TRUE(logs.contains("🗑️ [AUTH] JWT and user info cleared from database"));
  EXPECT_TRUE(logs.contains("🔐 [AUTH] User " + std::to_string(ann) +
                            " logged out successfully, sessions cleared"));

  // Without a user: keys cleared again, sessions untouched, no row created.
  logs.clear();
  // With no current user, only the keys are blanked: no session changes and no per-user log line.
  put_setting("backend_user_id", "b-2");
  EXPECT_EQ(*m_app.invoke("logout"), "null");
  EXPECT_EQ(setting("backend_user_id"), "");
  EXPECT_EQ(active_sessions(bob), 1);
  EXPECT_FALSE(logs.contains("logged out successfully"));
}

// When the settings rows never existed, logout does not insert blank ones.
TEST_F(AuthTest, LogoutWithoutTheRowsCreatesNone) {
  EXPECT_EQ(*m_app.invoke("logout"), "null");
  EXPECT_FALSE(setting("jwt_token"));
  EXPECT_FALSE(setting("organization_name"));
}

// Even when clearing storage fails, the in-memory sign-in is dropped. The error wraps the SQLite
// message with a fixed prefix.
TEST_F(AuthTest, LogoutFailureStillClearsTheState) {
  auth().current_user_id.set(1);
  auth().current_jwt.set("jwt");
  {
    auto c = conn();
    ASSERT_TRUE(c.execute("DROP TABLE app_settings"));
  }
  auto answer = m_app.invoke("logout");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Failed to clear auth data: no such table: app_settings");
  EXPECT_FALSE(auth().current_user_id.get());
  EXPECT_FALSE(auth().current_jwt.get());
}

// A trigger makes every session update abort. The stored keys and the session are both still there
// afterwards, so logout's writes are committed together or not at all, while current_user_id is
// still cleared in memory.
TEST_F(AuthTest, LogoutStoresAllOrNothing) {
  const int64_t ann = add_user("ann@example.com", "Ann");
  add_session(ann, "2025-01-01 00:00:00");
  seed_backend_keys();
  auth().current_user_id.set(ann);
  {
    auto c = conn();
    ASSERT_TRUE(
        c.execute_batch("CREATE TRIGGER fail_session BEFORE UPDATE ON user_sessions "
                        "BEGIN SELECT RAISE(ABORT, 'disk I/O error (simulated)'); END;"));
  }
  auto answer = m_app.invoke("logout");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "disk I/O error (simulated)");
  // Nothing stored changed: the next start still finds the session and its keys.
  EXPECT_FALSE(backend_keys_empty());
  EXPECT_EQ(active_sessions(ann), 1);
  EXPECT_FALSE(auth().current_user_id.get());
}

// check_auth and get_current_user give the same JSON for the current user, and check_auth answers
// null when there is none.
TEST_F(AuthTest, CheckAuthAndGetCurrentUser) {
  EXPECT_EQ(*m_app.invoke("check_auth"), "null");
  const int64_t ann = add_user("ann@example.com", "Ann", true);
  auth().current_user_id.set(ann);
  const std::string expected =
      R"({"id":)" + std::to_string(ann) +
      R"(,"email":"ann@example.com","name":"Ann","displayName":"Display Ann","avatarUrl":")" +
      avatar("ann@example.com") + R"(","onboardingCompleted":true,"hasAccount":false})";
  EXPECT_EQ(*m_app.invoke("check_auth"), expected);
  EXPECT_EQ(*m_app.invoke("get_current_user"), expected);
  // Holding a backend sign-in token is what makes an account user.
  auth().current_jwt.set("jwt-1");
  // hasAccount follows current_jwt alone: the same user becomes an account user once a token is
  // held.
  EXPECT_EQ(parse_json(*m_app.invoke("check_auth"))->at("hasAccount"), true);
  auth().current_jwt.set(std::nullopt);

  // A missing row answers null and keeps the id.
  auth().current_user_id.set(999);
  EXPECT_EQ(*m_app.invoke("check_auth"), "null");
  // The unknown id stays set after the null answer.
  EXPECT_EQ(auth().current_user_id.get(), 999);
}

// With no user, check_auth answers null before opening any database, so the removed data directory
// is not recreated. With a user id set, get_current_user fails with SQLite's open error.
TEST_F(AuthTest, CheckAuthOpensNoDatabaseWithoutAUser) {
  std::filesystem::remove_all(app().data_dir());
  EXPECT_EQ(*m_app.invoke("check_auth"), "null");
  EXPECT_FALSE(std::filesystem::exists(app().data_dir()));
  auth().current_user_id.set(1);
  auto answer = m_app.invoke("get_current_user");
  ASSERT_FALSE(answer);
  // rfind at position 0 checks that the message starts with the text.
  EXPECT_EQ(answer.error().message().rfind("unable to open database file", 0), 0u)
      << answer.error().message();
}

// ----- restore_session -----

TEST_F(AuthTest, RestoreWithoutSessionKeepsTheState) {
  // With no active session, restore_session logs exactly these five lines in this order and leaves
  // the existing user id as is.
  auth().current_user_id.set(7);
  testkit::LogCapture logs;
  EXPECT_EQ(*m_app.invoke("restore_session"), "null");
  EXPECT_EQ(auth().current_user_id.get(), 7);
  const std::vector<std::string> expected = {
      "🔄 [BACKEND_AUTH] restore_session called",
      "🔍 [BACKEND_AUTH] Current AuthState.current_user_id before restore: Some(7)",
      "🔍 [BACKEND_AUTH] Executing query: SELECT user_id FROM user_sessions WHERE is_active = true "
      "ORDER BY "
      "last_accessed DESC, id DESC LIMIT 1",
      "ℹ️ [BACKEND_AUTH] No active session found in database",
      "🔍 [BACKEND_AUTH] AuthState.current_user_id remains: Some(7)",
  };
  // Whole-list equality also rules out any extra log line.
  EXPECT_EQ(logs.messages(), expected);
}

// Each case stores a new token and session and restores from empty memory. The user and token are
// loaded, last_accessed is refreshed, and the expiry line depends on whole days left.
TEST_F(AuthTest, RestoreWithValidTokens) {
  struct Case {
    int64_t seconds_left;
    std::string line;  // the expiry verdict's line
  };
  // Days are counted down to whole days: 5 days plus an hour logs 5, and 3 days still counts as
  // valid, while 1 day or less gets the warning with the expiry time after the parenthesis.
  const Case cases[] = {
      {5 * 86400 + 3600, "✅ [AUTH] JWT is valid for 5 more days"},
      {3 * 86400 + 3600, "✅ [AUTH] JWT is valid for 3 more days"},
      {86400 + 3600, "⚠️ [AUTH] JWT expires in 1 days ("},
      {3600, "⚠️ [AUTH] JWT expires in 0 days ("},
  };
  const int64_t ann = add_user("ann@example.com", "Ann");
  for (const auto& c : cases) {
    // Each round adds another old session; the check after the loop shows restores leave only one
    // active.
    add_session(ann, "2020-01-01 00:00:00");
    const std::string token = token_expiring_in(c.seconds_left);
    store_token(token);
    // Memory is emptied so both cells can only be filled from the database.
    auth().current_user_id.set(std::nullopt);
    auth().current_jwt.set(std::nullopt);

    testkit::LogCapture logs;
    auto answer = m_app.invoke("restore_session");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(parse_json(*answer)->at("email"), "ann@example.com");
    EXPECT_EQ(auth().current_user_id.get(), ann);
    EXPECT_EQ(auth().current_jwt.get(), token);
    EXPECT_NE(last_accessed(ann), "2020-01-01 00:00:00");
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
    for (const char* line :
         {"🔍 [BACKEND_AUTH] Current AuthState.current_user_id before restore: None",
          "🔍 [BACKEND_AUTH] Checking for stored JWT...", "📦 [BACKEND_AUTH] Found JWT in database",
          "🔑 [BACKEND_AUTH] JWT restored from database", "🕐 [AUTH] JWT expiry check: exp="}) {
      EXPECT_TRUE(logs.contains(line)) << line;
    }
    EXPECT_TRUE(
        logs.contains("✅ [BACKEND_AUTH] Found active session for user_id: " + std::to_string(ann)));
    EXPECT_TRUE(logs.contains(
        "📤 [BACKEND_AUTH] Returning user: User { id: " + std::to_string(ann) +
        R"(, email: "ann@example.com", name: "Ann", display_name: Some("Display Ann"), )"
        R"(avatar_url: Some(")" +
        avatar("ann@example.com") + R"("), onboarding_completed: false })"));
    // The signature marker appears in no logged line, even though the whole token was read and
    // checked.
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find(kSignature), std::string::npos) << m;
  }
  // Restored again and again: the same user each time, one session active.
  EXPECT_EQ(active_sessions(ann), 1);
}

// An active session with no stored token still restores the user, and the in-memory token is left
// alone rather than cleared.
TEST_F(AuthTest, RestoreWithoutStoredTokenKeepsTheTokenCell) {
  const int64_t ann = add_user("ann@example.com", "Ann");
  add_session(ann, "2025-01-01 00:00:00");
  auth().current_jwt.set("in-memory");
  testkit::LogCapture logs;
  auto answer = m_app.invoke("restore_session");
  ASSERT_TRUE(answer);
  EXPECT_NE(*answer, "null");
  EXPECT_TRUE(logs.contains("ℹ️ [BACKEND_AUTH] No JWT found in database"));
  EXPECT_EQ(auth().current_user_id.get(), ann);
  EXPECT_EQ(auth().current_jwt.get(), "in-memory");
}

// Each bad or expired token makes restore answer null and log its own reason plus a common line.
// It also clears both AuthState cells, blanks the backend keys and ends the user's session. The
// cases pin the rules: exactly three parts, an unpadded base64url payload, valid JSON, and exp
// only as an integer within signed 64-bit range on an object payload.
TEST_F(AuthTest, RestoreRejectsBadTokensAndClearsTheSession) {
  // Header reused by the hand-built tokens of the format cases.
  const std::string good_header = base64url_encode(R"({"alg":"HS256"})");
  struct Case {
    std::string name;
    std::string token;
    std::string line;
  };
  const Case cases[] = {
      {"expired", token_expiring_in(-100), "❌ [AUTH] JWT has expired ("},
      {"two parts", good_header + "." + base64url_encode(R"({"exp":9999999999})"),
       "⚠️ [AUTH] Invalid JWT format"},
      {"four parts", token_expiring_in(86400 * 9) + ".x", "⚠️ [AUTH] Invalid JWT format"},
      {"padded payload", good_header + ".eyJleHAiOjk5OTk5OTk5OTl9fQ==.sig",
       "❌ [AUTH] Failed to decode JWT payload"},
      {"not base64url", good_header + ".e+J/.sig", "❌ [AUTH] Failed to decode JWT payload"},
      {"not json", make_token("not json"), "❌ [AUTH] Failed to parse JWT payload as JSON"},
      {"exp as string", make_token(R"({"exp":"9999999999"})"),
       "⚠️ [AUTH] JWT has no expiry claim"},
      {"exp as float", make_token(R"({"exp":9999999999.0})"),
       "⚠️ [AUTH] JWT has no expiry claim"},
      {"exp too large", make_token(R"({"exp":9223372036854775808})"),
       "⚠️ [AUTH] JWT has no expiry claim"},
      {"no exp", make_token(R"({"email":"a@b"})"), "⚠️ [AUTH] JWT has no expiry claim"},
      {"array payload", make_token(R"([1,2])"), "⚠️ [AUTH] JWT has no expiry claim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t user = add_user(c.name + "@example.com", c.name);
    // A far-future stamp makes this session the newest, whatever earlier cases left behind.
    add_session(user, "2030-01-01 00:00:00");
    seed_backend_keys();
    store_token(c.token);
    auth().current_user_id.set(std::nullopt);
    // A stale token in memory must be cleared too, not just left unset.
    auth().current_jwt.set("stale-token");

    testkit::LogCapture logs;
    EXPECT_EQ(*m_app.invoke("restore_session"), "null");
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
    EXPECT_TRUE(logs.contains("⚠️ [BACKEND_AUTH] JWT is invalid/expired, clearing session"));
    EXPECT_FALSE(logs.contains("Returning user"));
    EXPECT_FALSE(auth().current_user_id.get());
    EXPECT_FALSE(auth().current_jwt.get());
    EXPECT_TRUE(backend_keys_empty());
    EXPECT_EQ(active_sessions(user), 0);
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find(kSignature), std::string::npos) << m;
  }
}

// Inactive sessions are skipped even when newer. Only the chosen session's last_accessed is
// refreshed; the inactive one keeps its stamp.
TEST_F(AuthTest, RestorePicksTheNewestActiveSession) {
  const int64_t ann = add_user("ann@example.com", "Ann");
  const int64_t bob = add_user("bob@example.com", "Bob");
  add_session(ann, "2025-01-01 00:00:00");
  add_session(bob, "2025-03-01 00:00:00");
  add_session(ann, "2025-09-01 00:00:00", false);  // inactive: ignored
  auto answer = m_app.invoke("restore_session");
  ASSERT_TRUE(answer);
  EXPECT_EQ(parse_json(*answer)->at("id"), bob);
  EXPECT_EQ(last_accessed(ann), "2025-09-01 00:00:00");
  EXPECT_NE(last_accessed(bob), "2025-03-01 00:00:00");
}

// Two sign-ins within one second share a stamp: the later session wins,
// and the earlier user's session is no longer active anyway.
TEST_F(AuthTest, RestorePicksTheLaterOfTwoSessionsWithOneStamp) {
  const int64_t ann = add_user("ann@example.com", "Ann");
  const int64_t bob = add_user("bob@example.com", "Bob");
  add_session(bob, "2025-03-01 00:00:00");
  add_session(ann, "2025-03-01 00:00:00");
  auto answer = m_app.invoke("restore_session");
  ASSERT_TRUE(answer);
  EXPECT_EQ(parse_json(*answer)->at("id"), ann);
  // Restoring also deactivates the other active session that shared the stamp.
  EXPECT_EQ(active_sessions(ann), 1);
  EXPECT_EQ(active_sessions(bob), 0);

  ASSERT_TRUE(accounts::complete_sign_in(app(), auth(),
                                         {"bob@example.com", "Bob", std::string("jwt-b"), true}));
  // A sign-in with the true flag ends the other user's active session.
  EXPECT_EQ(active_sessions(ann), 0);
  EXPECT_EQ(active_sessions(bob), 1);
  // Even with the flag false, another user's sessions are ended; only the signing-in user's own
  // older sessions would be kept.
  ASSERT_TRUE(accounts::complete_sign_in(app(), auth(),
                                         {"ann@example.com", "Ann", std::string("jwt-a"), false}));
  EXPECT_EQ(active_sessions(bob), 0);
  EXPECT_EQ(active_sessions(ann), 1);
}

// Databases of older builds: two active sessions with one stamp, of one
// user or of two. A restore leaves exactly the restored one active, and the
// next restore finds the same user.
TEST_F(AuthTest, RestoreLeavesExactlyOneActiveSession) {
  struct Case {
    const char* name;
    bool same_user;
  };
  // Two restores per case: the first deactivates the tied duplicate and the older row, and the
  // second must pick the same user. The tie on stamps is broken by id, so the later-inserted row,
  // second's, wins.
  for (const Case& c : {Case{"one user", true}, Case{"two users", false}}) {
    SCOPED_TRACE(c.name);
    const int64_t first = add_user(std::string(c.name) + "-a@example.com", "A");
    const int64_t second =
        c.same_user ? first : add_user(std::string(c.name) + "-b@example.com", "B");
    add_session(first, "2024-05-01 10:00:00");
    add_session(second, "2024-05-01 10:00:00");
    add_session(first, "2024-04-01 10:00:00");
    for (int round = 0; round < 2; ++round) {
      auto answer = m_app.invoke("restore_session");
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(parse_json(*answer)->at("id"), second);
      auto c2 = conn();
      EXPECT_EQ(*c2.query_row("SELECT COUNT(*) FROM user_sessions WHERE is_active = true", {},
                              [](const db::Row& r) { return r.get_i64(0); }),
                1);
      EXPECT_EQ(active_sessions(second), 1);
    }
    // Deactivates every session so the next case starts with none active.
    ASSERT_TRUE(conn().execute("UPDATE user_sessions SET is_active = false"));
  }
}

// Three failure paths of restore. A session whose user row is gone returns an error but leaves the
// id set in memory. A non-text-compatible user_id is logged and answered with null. A missing
// table fails at prepare and is returned as an error.
TEST_F(AuthTest, RestoreFailures) {
  // The user row is gone: the error's text, AuthState stays filled.
  {
    auto c = conn();
    // With foreign keys off, the session may reference user 55, which has no row.
    ASSERT_TRUE(c.execute("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(
        c.execute("INSERT INTO user_sessions (user_id, session_token) VALUES (55, 'orphan')"));
  }
  {
    testkit::LogCapture logs;
    auto answer = m_app.invoke("restore_session");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Query returned no rows");
    EXPECT_TRUE(
        logs.contains("❌ [BACKEND_AUTH] Failed to get user details: Query returned no rows"));
    // The id was set in memory before the user lookup failed, and it is not rolled back.
    EXPECT_EQ(auth().current_user_id.get(), 55);
  }
  // A session row whose user id is not an integer: logged, answered null.
  {
    auto c = conn();
    // Foreign key enforcement is a per-connection setting in SQLite, so each new connection must
    // turn it off again.
    ASSERT_TRUE(c.execute("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(c.execute("UPDATE user_sessions SET user_id = 'x'"));
    testkit::LogCapture logs;
    EXPECT_EQ(*m_app.invoke("restore_session"), "null");
    EXPECT_TRUE(logs.contains(
        "❌ [BACKEND_AUTH] Database query error: Invalid column type Text at index: 0"));
  }
  // The statement cannot be prepared.
  {
    auto c = conn();
    ASSERT_TRUE(c.execute("DROP TABLE user_sessions"));
    testkit::LogCapture logs;
    auto answer = m_app.invoke("restore_session");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "no such table: user_sessions");
    EXPECT_TRUE(logs.contains(
        "❌ [BACKEND_AUTH] Failed to prepare statement: no such table: user_sessions"));
  }
}

}  // namespace
}  // namespace tandemix::commands
