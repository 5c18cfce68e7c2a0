// The sign-in, onboarding, catalogue, link and desk-switch commands through
// the real dispatcher, on a temporary database, with a loopback GraphQL fake
// as the backend and a recording URL opener in place of the browser.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "commands/signin.hpp"
#include "db/database.hpp"
#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "oauth/pkce.hpp"
#include "oauth/url_text.hpp"
#include "support/encoding.hpp"
#include "support/http.hpp"
#include "support/time.hpp"

namespace tandemix::commands {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::CannedResponse;
using testkit::FakeHttpServer;
using namespace std::chrono_literals;

// Records every URL it is asked to open, under the mutex, before it checks the configured error. A
// failed open therefore still shows up in `urls()`. An empty `m_error` means success.
class RecordingOpener : public platform::Opener {
 public:
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lock(m_mutex);
    m_urls.push_back(url);
    if (!m_error.empty()) return fail(m_error);
    return {};
  }
  // Always fails, because these tests only open URLs and never paths.
  Result<void> open_path(const std::string&) override { return fail("not used"); }
  // Returns a copy taken under the lock, so callers can compare or index it without holding the
  // mutex.
  std::vector<std::string> urls() const {
    std::lock_guard lock(m_mutex);
    return m_urls;
  }
  // Makes every later `open_url` fail with this message. An empty string makes them succeed again.
  void fail_with(std::string error) { m_error = std::move(error); }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_urls;
  std::string m_error;
};

// Binds a loopback socket to port 0 so the kernel picks an unused port, reads the chosen port back
// with `getsockname`, and closes the socket. The port was free only at that moment. The OAuth
// fixture then hands it to the callback server.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // `getsockname` reports the port in network byte order, so it is converted to host order here.
  return ntohs(addr.sin_port);
}

// Builds a three-part dotted token whose middle part is the base64url of the claims' JSON. The
// first and last parts are fixed text, so only the payload varies between cases.
std::string jwt_with(const Json& claims) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64url_encode(claims.dump()) + ".c2ln";
}

// The user object the fake backend returns on sign-in. Its id, organisation id and organisation
// name are what the tests expect to land in `app_settings`. The first and last names are joined
// into the expected "name" field.
constexpr const char* kBackendUser =
    R"({"id":"u-1","email":"ann@example.com","firstName":"Ann","lastName":"Lee","role":"member",)"
    R"("organization":{"id":"o-1","name":"Org"}})";

// Wraps a token and a user into a GraphQL data answer under the given mutation field. For example,
// field "desktopLogin" and jwt "jwt-1" give
// `{"data":{"desktopLogin":{"jwt":"jwt-1","user":{...}}}}`. The jwt is pasted in unescaped.
std::string sign_in_answer(const char* field, const std::string& jwt = "jwt-1",
                           const std::string& user = kBackendUser) {
  return std::string(R"({"data":{")") + field + R"(":{"jwt":")" + jwt + R"(","user":)" + user +
         "}}}";
}

// Each test gets a fresh fake backend, a TestApp built against endpoints that point at it, and a
// RecordingOpener installed in the app in place of the platform opener.
class SigninTest : public ::testing::Test {
 protected:
  // The initializer passes `backend` to `endpoints_for`. This works only because `backend` is
  // declared before `app`, so it is already constructed when `app`'s constructor runs.
  SigninTest() : app(endpoints_for(backend)) {
    opener = std::make_shared<RecordingOpener>();
    app.app().set_opener(opener);
  }

  // Starts from the kit's loopback endpoints and overrides the backend URL with the fake's
  // /graphql path. It also sets a fixed auth URL, both client ids and an avatar base, which the
  // tests later compare as literal text.
  static EndpointSet endpoints_for(const FakeHttpServer& backend) {
    EndpointSet e = testkit::TestApp::loopback_endpoints();
    e.backend_url = backend.url("/graphql");
    e.google_auth_url = "https://accounts.example.test/o/oauth2/v2/auth";
    e.google_client_id_production = "prod-id.apps.example";
    e.google_client_id_development = "dev-id.apps.example";
    e.avatar_base_url = "https://avatars.example.test";
    return e;
  }

  // Queues one canned JSON answer on the fake backend. Tests queue an answer right before each
  // command that sends a request.
  void answer(int status, std::string body) {
    CannedResponse response = CannedResponse::text(status, std::move(body));
    response.content_type = "application/json";
    backend.enqueue(response);
  }

  accounts::AuthState& auth() { return app.app().state<accounts::AuthState>(); }
  oauth::OAuthState& oauth_state() { return app.app().state<oauth::OAuthState>(); }
  // The connection result is unwrapped directly, so every helper below assumes the test database
  // opens.
  db::Connection conn() { return db::get_connection(app.app()).value(); }

  // Reads one `app_settings` value. A failed lookup, a missing row and a NULL value all come back
  // as nullopt.
  std::optional<std::string> setting(const std::string& key) {
    auto c = conn();
    auto value = c.query_row("SELECT value FROM app_settings WHERE key = ?1", {key},
                             [](const db::Row& r) { return r.get_opt_text(0); });
    return value ? *value : std::nullopt;
  }
  // Returns the first column of the first row as an integer. It is used for COUNT(*) and for
  // comparisons such as `name = 'F'`, which SQL yields as 0 or 1.
  int64_t scalar(const std::string& sql) {
    auto c = conn();
    return c.query_row(sql, {}, [](const db::Row& r) { return r.get_i64(0); }).value();
  }
  // Reads the token through `accounts::load_jwt_token` rather than the raw setting. Comparing the
  // two shows the stored form differs from the token.
  std::optional<std::string> stored_jwt() {
    auto c = conn();
    return accounts::load_jwt_token(app.app(), c).value();
  }

  // Dispatches the named command and records a non-fatal failure carrying the error text. On
  // success it parses the answer as JSON. A failed call yields a null Json so the test can go on.
  Json invoke_ok(std::string_view name, const Json& args = Json::object()) {
    auto answer = app.invoke(name, args);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message());
    return answer ? parse_json(*answer).value() : Json();
  }
  // The mirror of `invoke_ok`: it expects a failure and returns its message, or an empty string
  // when the command unexpectedly succeeded.
  std::string invoke_error(std::string_view name, const Json& args = Json::object()) {
    auto answer = app.invoke(name, args);
    EXPECT_FALSE(answer) << name << " answered " << (answer ? *answer : "");
    return answer ? std::string() : answer.error().message();
  }

  // Declared before `app` so it exists when `app`'s constructor reads its URL. Members are
  // destroyed in reverse order, so `opener` and `app` go before the backend.
  FakeHttpServer backend;
  testkit::TestApp app;
  std::shared_ptr<RecordingOpener> opener;
};

// ----- e-mail login -----

TEST_F(SigninTest, LoginStoresKeysAndSignsTheBackendUserIn) {
  answer(200, sign_in_answer("desktopLogin"));
  // The local user id is 1, the first users row. The backend's own id "u-1" goes only to
  // `app_settings`. `hasAccount` is true after a backend sign-in.
  Json user = invoke_ok("login", {{"email", "Ann@Example.COM"}, {"password", "s3cret"}});
  EXPECT_EQ(user.dump(),
            R"({"id":1,"email":"ann@example.com","name":"Ann Lee","displayName":"Ann Lee",)"
            R"("avatarUrl":"https://avatars.example.test/7.x/avataaars/svg?seed=ann@example.com",)"
            R"("onboardingCompleted":false,"hasAccount":true})");
  EXPECT_EQ(auth().current_user_id.get(), 1);
  EXPECT_EQ(auth().current_jwt.get(), "jwt-1");
  EXPECT_EQ(stored_jwt(), "jwt-1");
  EXPECT_NE(setting("jwt_token"), "jwt-1");  // sealed, not in the clear
  EXPECT_EQ(setting("backend_user_id"), "u-1");
  EXPECT_EQ(setting("organization_id"), "o-1");
  EXPECT_EQ(setting("organization_name"), "Org");
  // Password login leaves `backend_user_email` unset, unlike the token and OAuth sign-ins further
  // down.
  EXPECT_FALSE(setting("backend_user_email"));
  // The typed password reaches the backend in the body of the first request.
  EXPECT_EQ(backend.requests().at(0).body.find("\"password\":\"s3cret\"") != std::string::npos,
            true);

  // A second login ends the first session.
  answer(200, sign_in_answer("desktopLogin", "jwt-2"));
  // The same e-mail maps to the same users row, so the user count stays 1 while the earlier
  // session is deactivated.
  invoke_ok("login", {{"email", "ann@example.com"}, {"password", "s3cret"}});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_sessions WHERE is_active = 1"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(stored_jwt(), "jwt-2");
}

TEST_F(SigninTest, LoginWithoutOrganisationKeepsTheEarlierOne) {
  answer(200, sign_in_answer("desktopLogin"));
  // The typed e-mail "a" does not matter here; the backend's answer decides which user is stored.
  invoke_ok("login", {{"email", "a"}, {"password", "p"}});
  // The second backend user has no organisation and no first or last name.
  answer(200,
         sign_in_answer("desktopLogin", "jwt-2", R"({"id":"u-2","email":"jo@x.io","role":"r"})"));
  Json user = invoke_ok("login", {{"email", "jo@x.io"}, {"password", "p"}});
  EXPECT_EQ(user["name"], "jo");
  EXPECT_EQ(setting("backend_user_id"), "u-2");
  // An answer without an organisation leaves the previous organisation settings in place rather
  // than clearing them.
  EXPECT_EQ(setting("organization_id"), "o-1");
  EXPECT_EQ(setting("organization_name"), "Org");
}

TEST_F(SigninTest, EveryLoginFailureIsInvalidEmailOrPasswordAndWritesNothing) {
  // Captures log lines written while it lives, so the assertions below can search them.
  testkit::LogCapture logs;
  // Three kinds of failure follow: an HTTP 401, an HTTP 200 that carries GraphQL errors, and a
  // stopped backend that cannot be reached. All three reach the user as the same text.
  answer(401, R"({"errors":[{"message":"bad"}]})");
  EXPECT_EQ(invoke_error("login", {{"email", "a"}, {"password", "wrong-pw"}}),
            "Invalid email or password");
  answer(200, R"({"errors":[{"message":"Invalid credentials"}]})");
  EXPECT_EQ(invoke_error("login", {{"email", "a"}, {"password", "wrong-pw"}}),
            "Invalid email or password");
  backend.stop();
  EXPECT_EQ(invoke_error("login", {{"email", "a"}, {"password", "wrong-pw"}}),
            "Invalid email or password");
  // The backend's own error message is logged even though the user only sees the generic text.
  EXPECT_TRUE(logs.contains("❌ [AUTH] GraphQL login failed: Invalid credentials"));
  EXPECT_FALSE(logs.contains("wrong-pw"));
  // `value_or("").size()` is zero both for a missing setting and for an empty one.
  EXPECT_FALSE(setting("jwt_token").value_or("").size());
  EXPECT_FALSE(auth().current_user_id.get());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 0);
}

// ----- token login -----

TEST_F(SigninTest, TokenLoginTakesEmailAndNameFromThePayload) {
  // The name is chosen in this order: a string "name" claim, then "firstName", then the part of
  // the e-mail before '@', or the whole e-mail when it has no '@'. A non-string "name" such as 5
  // is skipped.
  struct Case {
    Json claims;
    const char* name;
  } cases[] = {
      {{{"email", "ann@x.io"}}, "ann"},
      {{{"email", "ann@x.io"}, {"firstName", "Ann"}}, "Ann"},
      {{{"email", "ann@x.io"}, {"name", 5}, {"firstName", "Ann"}}, "Ann"},
      {{{"email", "ann@x.io"}, {"name", "Ann Full"}, {"firstName", "Ann"}}, "Ann Full"},
      {{{"email", "noat"}}, "noat"},
  };
  for (auto& c : cases) {
    // Each case gets an expiry an hour ahead, because tokens without a numeric expiry are refused.
    c.claims["exp"] = now_unix_seconds() + 3600;
    Json user = invoke_ok("login_with_token", {{"token", jwt_with(c.claims)}});
    EXPECT_EQ(user["name"], c.name) << c.claims.dump();
  }
  // Each token login overwrites `backend_user_email`, so the last case's e-mail remains.
  EXPECT_EQ(setting("backend_user_email"), "noat");
  // One active session: the last sign-in's ("noat", user 2), as one user is
  // signed in at a time.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_sessions WHERE is_active = 1"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_sessions WHERE is_active = 1 AND user_id = 2"), 1);
  EXPECT_FALSE(auth().current_jwt.get());  // the token login leaves it
  EXPECT_TRUE(auth().current_user_id.get());
}

TEST_F(SigninTest, TokenLoginRefusesBadTokensBeforeWritingAnything) {
  Json no_exp = {{"email", "a@b"}};
  Json expired = {{"email", "a@b"}, {"exp", now_unix_seconds() - 5}};
  // An expiry equal to now counts as expired, so the expiry must lie strictly in the future.
  Json exp_now = {{"email", "a@b"}, {"exp", now_unix_seconds()}};
  Json exp_text = {{"email", "a@b"}, {"exp", "9999999999"}};
  Json exp_float = {{"email", "a@b"}, {"exp", 9999999999.5}};
  // This value does not fit a signed 64-bit integer and is treated like a missing expiry. The
  // signed 64-bit minimum below is accepted as a number and counts as expired.
  Json exp_huge = parse_json(R"({"email":"a@b","exp":18446744073709551615})").value();
  Json exp_lowest = parse_json(R"({"email":"a@b","exp":-9223372036854775808})").value();
  // Has no expiry, but it is only used with a trailing '=' appended, so decoding fails before the
  // claims are read.
  std::string good_payload = base64url_encode(R"({"email":"a@b"})");
  // The cases cover, in turn, the dot-separated part count (exactly three), base64url decoding,
  // the payload text, JSON parsing, a string e-mail in an object, presence of an integer expiry,
  // and expiry against the clock.
  struct Case {
    std::string token;
    std::string error;  // ending in ": " means a prefix
  } cases[] = {
      {"only.two", "Invalid token format"},
      {"a.b.c.d", "Invalid token format"},
      {"h." + good_payload + "=.s", "Failed to decode token: "},
      {"h.*.s", "Failed to decode token: "},
      {"h." + base64url_encode("{\"email\":\"\xFF\"}") + ".s", "Invalid token payload: "},
      {"h." + base64url_encode("not json") + ".s", "Failed to parse token payload: "},
      {jwt_with(Json{{"email", 5}, {"exp", now_unix_seconds() + 60}}), "Token missing email"},
      {jwt_with(Json::array({"a@b"})), "Token missing email"},
      {jwt_with(no_exp), "Token has no expiry claim"},
      {jwt_with(exp_text), "Token has no expiry claim"},
      {jwt_with(exp_float), "Token has no expiry claim"},
      {jwt_with(exp_huge), "Token has no expiry claim"},
      {jwt_with(expired), "Token has expired"},
      {jwt_with(exp_now), "Token has expired"},
      {jwt_with(exp_lowest), "Token has expired"},
  };
  for (const auto& c : cases) {
    std::string error = invoke_error("login_with_token", {{"token", c.token}});
    // Messages ending in ": " carry a detail from the decoder or parser that the test does not
    // pin, so only the prefix is compared.
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(error, StartsWith(c.error)) << c.token;
    } else {
      EXPECT_EQ(error, c.error) << c.token;
    }
  }
  // None of the fifteen refusals wrote a token, an e-mail or a signed-in user.
  EXPECT_EQ(setting("jwt_token").value_or(""), "");
  EXPECT_EQ(setting("backend_user_email").value_or(""), "");
  EXPECT_FALSE(auth().current_user_id.get());
}

// ----- Google sign-in -----

struct AuthorizationUrl {
  std::string base;
  std::vector<std::pair<std::string, std::string>> params;  // raw (encoded)
  // Returns the raw value of the first matching key, or an empty string when the key is absent.
  std::string param(const std::string& key) const {
    for (const auto& [k, v] : params)
      if (k == key) return v;
    return {};
  }
};

// Splits at the first '?'. If there is none, `find` gives npos, the base is the whole URL, and
// npos + 1 wraps to 0, so the query is the whole text as well.
AuthorizationUrl split_url(const std::string& url) {
  auto question = url.find('?');
  return AuthorizationUrl{url.substr(0, question), oauth::parse_query(url.substr(question + 1))};
}

// Plays the browser's redirect by sending a request with the given query to the loopback callback
// server. It returns the page body, or the transport error's message, so tests can match either.
std::string call_back(uint16_t port, const std::string& query) {
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/?" + query;
  auto response = http::send(request);
  return response ? response->body : response.error().message();
}

// Picks two free loopback ports and installs them, in that order, as the callback server's
// candidate ports, along with 60s, before any sign-in starts.
class GoogleSigninTest : public SigninTest {
 protected:
  GoogleSigninTest() {
    first_port = free_port();
    second_port = free_port();
    oauth_state().callback_options.set(
        oauth::CallbackServerOptions{{first_port, second_port}, 60s});
  }

  // Starts a sign-in and answers the authorization URL the browser got.
  AuthorizationUrl start() {
    // Counting the URLs first lets `start()` be called repeatedly while still checking that
    // exactly one URL was opened per attempt.
    size_t before = opener->urls().size();
    EXPECT_EQ(invoke_ok("start_google_oauth").dump(), "null");
    auto urls = opener->urls();
    EXPECT_EQ(urls.size(), before + 1);
    // If nothing was opened, "?" yields an empty base and no params, so later checks fail instead
    // of indexing an empty vector.
    return split_url(urls.empty() ? std::string("?") : urls.back());
  }

  // Polls up to 200 times, 25 ms apart (about five seconds), for the code delivered by the
  // callback. It returns null if none arrives.
  Json poll_until_code() {
    for (int i = 0; i < 200; ++i) {
      Json code = invoke_ok("poll_oauth_code");
      if (!code.is_null()) return code;
      std::this_thread::sleep_for(25ms);
    }
    return Json();
  }

  uint16_t first_port = 0;
  uint16_t second_port = 0;
};

TEST_F(GoogleSigninTest, FullFlowFromStartToSignedInUser) {
  AuthorizationUrl url = start();
  // The verifier is read after `start()`; the code challenge in the URL must be derived from it.
  std::string verifier = oauth_state().code_verifier->get().value();
  EXPECT_EQ(url.base, "https://accounts.example.test/o/oauth2/v2/auth");
  std::vector<std::string> keys;
  for (const auto& [k, v] : url.params) keys.push_back(k);
  // Compared as a vector, so both the set of parameters and their order are fixed.
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                            "code_challenge", "code_challenge_method",
                                            "access_type", "prompt", "state"}));
  EXPECT_EQ(url.param("client_id"),
            "prod-id.apps.example");  // the compiled-in environment is production
  // The redirect URI uses the first candidate port and is percent-encoded inside the URL. The
  // state stores it unencoded, as checked below.
  EXPECT_EQ(url.param("redirect_uri"), "http%3A%2F%2F127.0.0.1%3A" + std::to_string(first_port));
  EXPECT_EQ(url.param("response_type"), "code");
  EXPECT_EQ(url.param("scope"), "openid+email+profile");
  EXPECT_EQ(url.param("code_challenge"), oauth::pkce::code_challenge(verifier));
  EXPECT_EQ(url.param("code_challenge_method"), "S256");
  EXPECT_EQ(url.param("access_type"), "offline");
  EXPECT_EQ(url.param("prompt"), "consent");
  EXPECT_GE(url.param("state").size(), 22u);  // at least 128 bits of base64url
  EXPECT_EQ(oauth_state().redirect_uri->get(), "http://127.0.0.1:" + std::to_string(first_port));

  // Before any callback, polling answers null rather than failing.
  EXPECT_EQ(invoke_ok("poll_oauth_code").dump(), "null");
  // The code arrives percent-encoded in the callback query ("4%2F0Abc") and is handed out decoded
  // as "4/0Abc".
  EXPECT_THAT(call_back(first_port, "code=4%2F0Abc&scope=email&state=" + url.param("state")),
              HasSubstr("Login Successful"));
  EXPECT_EQ(poll_until_code(), "4/0Abc");
  EXPECT_EQ(invoke_ok("poll_oauth_code"), "4/0Abc");  // not emptied by polling

  answer(200, sign_in_answer("desktopGoogleLogin", "jwt-g"));
  Json user = invoke_ok("exchange_code_for_token", {{"code", "4/0Abc"}});
  EXPECT_EQ(user["email"], "ann@example.com");
  EXPECT_EQ(user["name"], "Ann Lee");
  EXPECT_EQ(user["onboardingCompleted"], false);
  // The exchange sends the code, the stored verifier and the same redirect URI as GraphQL
  // variables under "input". The two sides are compared as dumped text.
  Json sent = parse_json(backend.requests().back().body).value();
  Json expected_input = Json::object();
  expected_input["code"] = "4/0Abc";
  expected_input["codeVerifier"] = verifier;
  expected_input["redirectUri"] = "http://127.0.0.1:" + std::to_string(first_port);
  EXPECT_EQ(sent["variables"].dump(), Json({{"input", expected_input}}).dump());
  EXPECT_EQ(auth().current_jwt.get(), "jwt-g");
  EXPECT_EQ(stored_jwt(), "jwt-g");
  EXPECT_EQ(setting("backend_user_id"), "u-1");
  EXPECT_EQ(setting("backend_user_email"), "ann@example.com");
  EXPECT_EQ(setting("organization_name"), "Org");

  // A second Google sign-in of the same user keeps the first session active.
  answer(200, sign_in_answer("desktopGoogleLogin", "jwt-g2"));
  invoke_ok("exchange_code_for_token", {{"code", "another"}});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_sessions WHERE is_active = 1"), 2);
}

TEST_F(GoogleSigninTest, SecretsStayOutOfTheLog) {
  // Debug level turns on the most detailed logging, so any secret written at any level would be
  // captured.
  auto saved = logging::Filter::parse("debug");
  logging::set_filter(saved);
  testkit::LogCapture logs;
  AuthorizationUrl url = start();
  call_back(first_port, "code=CODE-SECRET-42&state=" + url.param("state"));
  poll_until_code();
  answer(200, sign_in_answer("desktopGoogleLogin", "JWT-SECRET-99"));
  invoke_ok("exchange_code_for_token", {{"code", "CODE-SECRET-42"}});
  // Restores the info level so the debug filter does not leak into other tests.
  logging::set_filter(logging::Filter::parse("info"));
  std::string verifier = oauth_state().code_verifier->get().value();
  for (const auto& message : logs.messages()) {
    EXPECT_THAT(message, Not(HasSubstr("CODE-SECRET")));
    EXPECT_THAT(message, Not(HasSubstr("JWT-SECRET")));
    // Only the first ten characters of the verifier are searched, which is enough to catch it
    // logged whole or cut short.
    EXPECT_THAT(message, Not(HasSubstr(verifier.substr(0, 10))));
    EXPECT_THAT(message, Not(HasSubstr(url.param("state"))));
  }
  // Lengths are logged instead of values: 14 is the length of "CODE-SECRET-42", and 128 is the
  // verifier's length.
  EXPECT_TRUE(logs.contains("   📏 Authorization code length: 14 chars"));
  EXPECT_TRUE(logs.contains("   📏 PKCE verifier length: 128 chars"));
}

TEST_F(GoogleSigninTest, ANewAttemptEndsThePreviousOneSoPortsNeverRunOut) {
  AuthorizationUrl first = start();
  // Nine attempts in all against two candidate ports; the later attempts could only bind if each
  // new attempt released the previous attempt's port.
  for (int i = 0; i < 6; ++i) start();
  AuthorizationUrl last = start();
  // Each attempt rebinds the first port of the list.
  EXPECT_EQ(oauth_state().redirect_uri->get(), "http://127.0.0.1:" + std::to_string(first_port));
  // Each attempt draws a new state, so a callback can be matched to the attempt that issued it.
  EXPECT_NE(first.param("state"), last.param("state"));
  // A late callback of an abandoned attempt is refused by the new server.
  EXPECT_THAT(call_back(first_port, "code=stale&state=" + first.param("state")),
              HasSubstr("Authentication Failed"));
  // The refused callback delivered no code, so polling still answers null.
  EXPECT_EQ(invoke_ok("poll_oauth_code").dump(), "null");
  EXPECT_THAT(call_back(first_port, "code=fresh&state=" + last.param("state")),
              HasSubstr("Login Successful"));
  EXPECT_EQ(poll_until_code(), "fresh");
}

TEST_F(GoogleSigninTest, StartFailures) {
  // The opener's own error text follows the fixed prefix.
  opener->fail_with("no browser here");
  EXPECT_EQ(invoke_error("start_google_oauth"), "Failed to open browser: no browser here");
  // Without any opener installed, a distinct message is returned.
  app.app().set_opener(nullptr);
  EXPECT_EQ(invoke_error("start_google_oauth"),
            "Failed to open browser: no URL opener is available");

  // Both ports busy: the server's own text; the verifier is set, the
  // redirect URI is not, so an exchange cannot run.
  oauth_state().stop_attempt();
  int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0),
      b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  for (auto [fd, port] : {std::pair{a, first_port}, std::pair{b, second_port}}) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind must succeed, otherwise the test would not be holding both ports busy.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 1);
  }
  EXPECT_THAT(invoke_error("start_google_oauth"),
              StartsWith("Failed to start callback server on any port: Some("));
  ::close(a);
  ::close(b);
  // The verifier was stored before the server failed to start. The exchange then fails on the
  // missing redirect URI instead.
  EXPECT_TRUE(oauth_state().code_verifier->get());
  EXPECT_EQ(invoke_error("exchange_code_for_token", {{"code", "c"}}), "Redirect URI not found");
}

TEST_F(GoogleSigninTest, ExchangeNeedsAPendingSignIn) {
  // With no attempt started, the verifier check comes first and fails.
  EXPECT_EQ(invoke_error("exchange_code_for_token", {{"code", "c"}}), "PKCE verifier not found");
  start();
  // The HTTP status line appears in the message, not the GraphQL error text.
  answer(401, R"({"errors":[{"message":"invalid_grant"}]})");
  EXPECT_EQ(invoke_error("exchange_code_for_token", {{"code", "c"}}),
            "Failed to exchange authorization code: Authentication failed: 401 Unauthorized");
  // A 200 answer with an empty errors array still fails, and the array is printed as it came.
  answer(200, R"({"errors":[]})");
  EXPECT_EQ(invoke_error("exchange_code_for_token", {{"code", "c"}}),
            "Failed to exchange authorization code: Authentication failed: []");
  EXPECT_FALSE(auth().current_user_id.get());
}

// Only the exact lowercase "production" or "prod" select the production id; anything else,
// including "Production" and "", selects development.
TEST(GoogleAuthorization, ClientIdByEnvironment) {
  EndpointSet e;
  e.google_client_id_production = "prod";
  e.google_client_id_development = "dev";
  EXPECT_EQ(google_client_id(e, "production"), "prod");
  EXPECT_EQ(google_client_id(e, "prod"), "prod");
  EXPECT_EQ(google_client_id(e, "Production"), "dev");
  EXPECT_EQ(google_client_id(e, "development"), "dev");
  EXPECT_EQ(google_client_id(e, ""), "dev");
}

TEST(GoogleAuthorization, UrlBuilding) {
  // The base already has a query, so the parameters are appended after it with '&'. Spaces are
  // encoded as '+' and ':' and '/' are percent-encoded.
  auto url = build_authorization_url("https://a.test/auth?hd=x.com", "id 1",
                                     "http://127.0.0.1:8080", "ch", "st");
  ASSERT_TRUE(url);
  EXPECT_EQ(
      *url,
      "https://a.test/auth?hd=x.com&client_id=id+1&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080"
      "&response_type=code&scope=openid+email+profile&code_challenge=ch&code_challenge_method=S256"
      "&access_type=offline&prompt=consent&state=st");
  // A base that does not parse as an absolute URL is refused with the parser's message behind a
  // fixed prefix.
  auto bad = build_authorization_url("not a url", "i", "r", "c", "s");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Failed to parse auth URL: relative URL without a base");
  // An https URL with an empty host is also refused.
  EXPECT_FALSE(build_authorization_url("https:///path", "i", "r", "c", "s"));
}

// ----- onboarding -----

TEST_F(SigninTest, OnboardingStatusTable) {
  // The rules behind the table: no non-empty key among the three means `needsApiKeys`. With a key,
  // the status is `onboardingComplete` when the completed flag is 1 or a display name is present
  // (even ""). Otherwise it is `needsFullOnboarding`.
  struct Case {
    int completed;
    const char* display_name;  // nullptr: NULL
    const char* anthropic;
    const char* gemini;
    const char* openai;  // nullptr: no row
    const char* status;
  } cases[] = {
      {1, nullptr, "", "", nullptr, "needsApiKeys"},
      {1, "Ann", "", "", nullptr, "needsApiKeys"},
      {1, nullptr, "vault-a", "", nullptr, "onboardingComplete"},
      {0, nullptr, "vault-a", "", nullptr, "needsFullOnboarding"},
      {0, "Ann", "vault-a", "", nullptr, "onboardingComplete"},
      {0, "", "", "", nullptr, "needsApiKeys"},
      {0, "Ann", "", "", "vault-o", "onboardingComplete"},
      {0, "Ann", "", "vault-g", nullptr, "onboardingComplete"},
      {0, "Ann", "", "", "", "needsApiKeys"},
  };
  auto c = conn();
  ASSERT_TRUE(c.execute("INSERT INTO users (email, name) VALUES ('a@b', 'A')"));
  // Signs in as the single users row, id 1, without going through a login.
  auth().current_user_id.set(1);
  for (const auto& row : cases) {
    // Each row rewrites the user's flag and display name, so no case depends on the one before.
    ASSERT_TRUE(
        c.execute("UPDATE users SET onboarding_completed = ?1, display_name = ?2 WHERE id = 1",
                  {row.completed,
                   row.display_name ? db::SqlParam(row.display_name) : db::SqlParam(nullptr)}));
    ASSERT_TRUE(
        c.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES "
                  "('anthropic_api_key_vault_id', ?1)",
                  {row.anthropic}));
    ASSERT_TRUE(c.execute(
        "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('gemini_api_key_vault_id', ?1)",
        {row.gemini}));
    // The openai key is deleted and then inserted only when given, so both a missing row and an
    // empty value are covered.
    ASSERT_TRUE(c.execute("DELETE FROM app_settings WHERE key = 'openai_api_key_vault_id'"));
    if (row.openai) {
      ASSERT_TRUE(
          c.execute("INSERT INTO app_settings (key, value) VALUES ('openai_api_key_vault_id', ?1)",
                    {row.openai}));
    }
    EXPECT_EQ(invoke_ok("check_onboarding_status"), row.status)
        << row.completed << " " << (row.display_name ? row.display_name : "NULL");
  }
}

TEST_F(SigninTest, OnboardingStatusErrors) {
  EXPECT_EQ(invoke_error("check_onboarding_status"), "Not authenticated");
  auth().current_user_id.set(42);
  // A signed-in id with no users row surfaces the database's no-rows error.
  EXPECT_EQ(invoke_error("check_onboarding_status"), "Query returned no rows");
}

TEST_F(SigninTest, CreateOnboardingUserSignsTheNewUserIn) {
  auto c = conn();
  ASSERT_TRUE(c.execute("INSERT INTO users (email, name) VALUES ('first@x', 'F')"));
  ASSERT_TRUE(c.execute("INSERT INTO user_sessions (user_id, session_token) VALUES (1, 't1')"));
  auth().current_user_id.set(1);

  // The name is stored untrimmed and the e-mail as typed. Unlike backend sign-ins, `hasAccount` is
  // false and `displayName` is null.
  Json user = invoke_ok("create_onboarding_user", {{"name", " Bo "}, {"email", "Bo+1@x.io"}});
  EXPECT_EQ(user.dump(),
            R"({"id":2,"email":"Bo+1@x.io","name":" Bo ","displayName":null,)"
            R"("avatarUrl":"https://avatars.example.test/7.x/avataaars/svg?seed=Bo+1@x.io",)"
            R"("onboardingCompleted":false,"hasAccount":false})");
  // The new user becomes the signed-in user in place of user 1.
  EXPECT_EQ(auth().current_user_id.get(), 2);
  // One user at a time: the first user's session ended.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_sessions WHERE is_active = 1"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_sessions WHERE is_active = 1 AND user_id = 2"), 1);
}

// Coming back without an account after signing out: the same e-mail signs the
// stored user in again, name and onboarding state as stored, a fresh session.
TEST_F(SigninTest, CreateOnboardingUserWithAKnownEmailSignsThatUserIn) {
  auto c = conn();
  ASSERT_TRUE(
      c.execute("INSERT INTO users (email, name, display_name, onboarding_completed) "
                "VALUES ('first@x', 'F', 'Fi', 1)"));
  ASSERT_TRUE(c.execute("INSERT INTO users (email, name) VALUES ('Bo+1@x.io', 'Bo')"));

  // The supplied name "Other" is ignored; the stored row is returned as it stands.
  Json user = invoke_ok("create_onboarding_user", {{"name", "Other"}, {"email", "first@x"}});
  EXPECT_EQ(user["id"], 1);
  EXPECT_EQ(user["name"], "F");
  EXPECT_EQ(user["displayName"], "Fi");
  EXPECT_EQ(user["onboardingCompleted"], true);
  EXPECT_EQ(auth().current_user_id.get(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 2);
  // The stored name is still "F", so the existing row was not overwritten.
  EXPECT_EQ(scalar("SELECT name = 'F' FROM users WHERE id = 1"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_sessions WHERE user_id = 1 AND is_active = 1"), 1);

  // Again for the other user: the e-mail must match exactly (the column's
  // own uniqueness), so a different case is a new user.
  EXPECT_EQ(invoke_ok("create_onboarding_user", {{"name", "X"}, {"email", "Bo+1@x.io"}})["id"], 2);
  EXPECT_EQ(auth().current_user_id.get(), 2);
  // The same e-mail in a different case creates a third row.
  EXPECT_EQ(invoke_ok("create_onboarding_user", {{"name", "Y"}, {"email", "bo+1@x.io"}})["id"], 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 3);
}

TEST_F(SigninTest, DisplayNameAndCompletion) {
  EXPECT_EQ(invoke_error("update_user_display_name", {{"displayName", "x"}}), "Not authenticated");
  EXPECT_EQ(invoke_error("complete_onboarding"), "Not authenticated");
  auto c = conn();
  ASSERT_TRUE(c.execute("INSERT INTO users (email, name) VALUES ('a@b', 'A')"));
  auth().current_user_id.set(1);
  // An empty display name is accepted and stored as an empty string.
  EXPECT_EQ(invoke_ok("update_user_display_name", {{"displayName", ""}}).dump(), "null");
  EXPECT_EQ(invoke_ok("check_onboarding_status"), "needsApiKeys");  // "" counts as set
  EXPECT_EQ(invoke_ok("complete_onboarding").dump(), "null");
  // `complete_onboarding` sets the completed flag to 1 on the signed-in user's row.
  EXPECT_EQ(scalar("SELECT onboarding_completed FROM users WHERE id = 1"), 1);
  // A signed-in id without a row: nothing changes, no error.
  auth().current_user_id.set(99);
  EXPECT_EQ(invoke_ok("update_user_display_name", {{"displayName", "Z"}}).dump(), "null");
  EXPECT_EQ(invoke_ok("complete_onboarding").dump(), "null");
  // The update on the missing id 99 touched no row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE display_name = 'Z'"), 0);
}

// ----- catalogue -----

TEST_F(SigninTest, CatalogueNeedsTheBackendToken) {
  EXPECT_EQ(invoke_error("fetch_global_servers"), "Not authenticated");
  // Without a backend token, the command fails before sending any request.
  EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(SigninTest, CatalogueAnswersAndFailures) {
  auth().current_jwt.set("tok");
  answer(200, R"({"data":{"globalServers":[]}})");
  EXPECT_EQ(invoke_ok("fetch_global_servers").dump(), "[]");
  // The token comes from `current_jwt` and is sent as a bearer header.
  EXPECT_EQ(backend.requests().back().header("Authorization"), "Bearer tok");

  answer(401, R"({"errors":[{"message":"Token expired"}]})");
  // The backend's GraphQL error message follows the fixed prefix.
  EXPECT_EQ(invoke_error("fetch_global_servers"), "Failed to fetch global servers: Token expired");
  // A non-JSON body yields an "Invalid response" error whose detail is left unpinned.
  CannedResponse html = CannedResponse::text(502, "<html>Bad gateway</html>");
  html.content_type = "text/html";
  backend.enqueue(html);
  EXPECT_THAT(invoke_error("fetch_global_servers"),
              StartsWith("Failed to fetch global servers: Invalid response: "));
}

// ----- links -----

TEST(OpenableUrl, AllowList) {
  // Only http and https with a non-empty host, and mailto, pass, with the scheme in any case.
  // Schemeless, relative, host-less and all other schemes fail.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com", true},
      {"HTTP://Example.com/a?b#c", true},
      {"https://user@host:8443/x", true},
      {"http://[::1]:8080/", true},
      {"mailto:someone@example.com", true},
      {"MAILTO:x", true},
      {"http:/example.com", false},
      {"http://", false},
      {"https://:443/x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"quillmar://auth-success", false},
      {"ftp://example.com", false},
      {"data:text/html,hi", false},
      {"not a url", false},
      {"", false},
      {"//example.com", false},
      {"/usr/bin/xterm", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.allowed) << c.url;
}

TEST_F(SigninTest, OpenExternalUrl) {
  EXPECT_EQ(invoke_ok("open_external_url", {{"url", "https://quillmar.app/docs?a=1"}}).dump(),
            "null");
  // Refused URLs never reach the opener, as the recorded list below shows.
  EXPECT_EQ(invoke_error("open_external_url", {{"url", "file:///etc/passwd"}}),
            "Failed to open URL: unsupported scheme");
  EXPECT_EQ(invoke_error("open_external_url", {{"url", "no url"}}),
            "Failed to open URL: unsupported scheme");
  // Only the allowed URL was recorded.
  EXPECT_EQ(opener->urls(), std::vector<std::string>{"https://quillmar.app/docs?a=1"});
  opener->fail_with("no handler");
  // Once a URL is allowed, the opener's own failure text is passed through after the prefix.
  EXPECT_EQ(invoke_error("open_external_url", {{"url", "mailto:a@b"}}),
            "Failed to open URL: no handler");
  app.app().set_opener(nullptr);
  EXPECT_EQ(invoke_error("open_external_url", {{"url", "https://x.io"}}),
            "Failed to open URL: no URL opener is available");
}

// ----- desk switch -----

TEST_F(SigninTest, DeskSwitchCountsOnlyTheUsersConversationsInTheDesk) {
  testkit::LogCapture logs;
  // When not signed in, the command is refused and nothing is logged.
  EXPECT_EQ(invoke_error("log_desk_switch", {{"deskName", "Work"}, {"deskId", "desk-1"}}),
            "Not authenticated");
  EXPECT_FALSE(logs.contains("Switched to"));

  auto c = conn();
  // User 7 has conversations 1 and 2 in desk-1. Conversation 3 belongs to user 8 and conversation
  // 4 lies in desk-2. The ids assume a fresh table numbered from 1.
  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO desks (id, name, category, integrations) VALUES ('desk-1', 'Work', 'c', '[]');"
      "INSERT INTO desks (id, name, category, integrations) VALUES ('desk-2', 'Home', 'c', '[]');"
      "INSERT INTO conversations (user_id, desk_id) VALUES (7, 'desk-1');"
      "INSERT INTO conversations (user_id, desk_id) VALUES (7, 'desk-1');"
      "INSERT INTO conversations (user_id, desk_id) VALUES (8, 'desk-1');"
      "INSERT INTO conversations (user_id, desk_id) VALUES (7, 'desk-2');"
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence) VALUES "
      "('i1', 1, 'user', 1);"
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence) VALUES "
      "('i2', 1, 'assistant', 2);"
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence) VALUES "
      "('i3', 2, 'user', 1);"
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence) VALUES "
      "('i4', 3, 'user', 1);"
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence) VALUES "
      "('i5', 4, 'user', 1);"));
  auth().current_user_id.set(7);
  EXPECT_EQ(invoke_ok("log_desk_switch", {{"deskName", "Work"}, {"deskId", "desk-1"}}).dump(),
            "null");
  // Two conversations, with 2 + 1 items, give "2 conversations, 3 messages". Items of
  // conversations 3 and 4 are left out.
  EXPECT_TRUE(logs.contains("🏢 Switched to \"Work\" (2 conversations, 3 messages)"));
  // An unknown desk id is not an error; it simply counts zero.
  EXPECT_EQ(invoke_ok("log_desk_switch", {{"deskName", "Nowhere"}, {"deskId", "desk-none"}}).dump(),
            "null");
  EXPECT_TRUE(logs.contains("🏢 Switched to \"Nowhere\" (0 conversations, 0 messages)"));
}

}  // namespace
}  // namespace tandemix::commands
