// AuthClient against a loopback GraphQL fake that answers in the backend's
// envelope.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graphql/auth_client.hpp"
#include "graphql/documents.hpp"
#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "logging/logger.hpp"

namespace tandemix::graphql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::CannedResponse;
using testkit::FakeHttpServer;
using namespace std::chrono_literals;

// The user object every successful fake answer carries. Its lastName is null and its organization
// is present, so parsing must accept a null last name and keep a nested organization.
constexpr const char* kUser =
    R"({"id":"u-1","email":"ann@example.com","firstName":"Ann","lastName":null,"role":"member",)"
    R"("organization":{"id":"o-1","name":"Org"}})";

// Builds the backend's envelope for one operation. For example, "desktopLogin" gives
// {"data":{"desktopLogin":{"jwt":"jwt-1","user":{...}}}}. The field must be the one the client
// reads for that operation, or the answer reads as missing data.
std::string login_data(const char* field) {
  return std::string(R"({"data":{")") + field + R"(":{"jwt":"jwt-1","user":)" + kUser + "}}}";
}

// The document as a JSON string: its only characters that need escaping are
// the line feeds.
std::string json_quoted(std::string_view document) {
  // Only line feeds are escaped, so the expected bodies hold only while the documents contain no
  // quote or backslash.
  std::string out = "\"";
  for (char c : document) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// Each client() call builds a fresh AuthClient from the current limits. A test that changes limits
// before calling client() therefore gets the new limits.
class AuthClientTest : public ::testing::Test {
 protected:
  AuthClient client() const { return AuthClient(server.url("/graphql"), limits); }
  // Queues exactly one canned answer. Each client call consumes one, so every call a test makes
  // needs its own answer() first.
  void answer(int status, std::string body, std::string content_type = "application/json") {
    CannedResponse response = CannedResponse::text(status, std::move(body));
    response.content_type = std::move(content_type);
    server.enqueue(response);
  }

  FakeHttpServer server;
  ClientLimits limits;
};

// The body is compared byte for byte: the e-mail keeps its capitals, the quote in the password is
// escaped as \", and the non-ASCII letter goes out unescaped.
TEST_F(AuthClientTest, DesktopLoginSendsTheExactBodyAndReadsThePayload) {
  answer(200, login_data("desktopLogin"));
  auto payload = client().desktop_login("Ann@Example.com", "pa\"ss wörd");
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(payload->jwt, "jwt-1");
  EXPECT_EQ(payload->user.email, "ann@example.com");
  EXPECT_EQ(payload->user.first_name, "Ann");
  // A JSON null lastName becomes an empty optional rather than an empty string.
  EXPECT_FALSE(payload->user.last_name);
  EXPECT_EQ(payload->user.organization->id, "o-1");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/graphql");
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            "{\"query\":" + json_quoted(kDesktopLoginDocument) +
                ",\"variables\":{\"email\":\"Ann@Example.com\",\"password\":\"pa\\\"ss wörd\"}}");
}

// The three arguments travel inside one "input" object under camelCase keys, unlike the e-mail
// login's flat variables.
TEST_F(AuthClientTest, DesktopGoogleLoginSendsTheInputObject) {
  answer(200, login_data("desktopGoogleLogin"));
  auto payload = client().desktop_google_login("4/0Abc", "verifier-x", "http://127.0.0.1:8080");
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(payload->jwt, "jwt-1");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            "{\"query\":" + json_quoted(kDesktopGoogleLoginDocument) +
                ",\"variables\":{\"input\":{\"code\":\"4/0Abc\",\"codeVerifier\":\"verifier-x\","
                "\"redirectUri\":\"http://127.0.0.1:8080\"}}}");
}

// One body is judged by both login operations, because the two report some of the same answers
// differently.
struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  // Expected outcome: empty means success.
  std::string login_error;
  std::string google_error;
};

// Replaces only the first "%F" with the operation's field name; a template without "%F", such as
// the HTML bodies, passes through unchanged. For example, {"data":{"%F":...}} with "desktopLogin"
// becomes {"data":{"desktopLogin":...}}.
std::string both(const char* data_template, const char* field) {
  std::string text = data_template;
  auto at = text.find("%F");
  if (at != std::string::npos) text.replace(at, 2, field);
  return text;
}

// Together the cases fix the order of judgement: status, then JSON, then errors, then data, then
// the payload's shape. A non-empty errors list beats data. The e-mail login reports the first
// message, while the Google login reports the whole list in debug form and also fails on an empty
// list. A null errors list counts as absent for both.
TEST_F(AuthClientTest, JudgesEachAnswerInOrder) {
  // A user without a role and a user whose id is a number must both be rejected as invalid, so
  // role is required and id must be a string.
  const std::string user_no_role = R"({"id":"1","email":"e"})";
  const std::string user_numeric_id = R"({"id":1,"email":"e","role":"r"})";
  const AnswerCase cases[] = {
      {"401 with errors", 401, R"({"errors":[{"message":"bad password"}]})",
       "Authentication failed: 401 Unauthorized", "Authentication failed: 401 Unauthorized"},
      {"500 html", 500, "<html>oops</html>", "Authentication failed: 500 Internal Server Error",
       "Authentication failed: 500 Internal Server Error"},
      {"not json", 200, "<html>", "Invalid response from server", "Invalid response from server"},
      {"errors and data", 200,
       R"({"errors":[{"message":"Wrong \"pw\"","path":["x"]},{"message":"second"}],"data":{"%F":{"jwt":"j","user":)" +
           std::string(kUser) + "}}}",
       "Wrong \"pw\"",
       "Authentication failed: [GraphQLError { message: \"Wrong \\\"pw\\\"\" }, GraphQLError { "
       "message: \"second\" }]"},
      {"empty errors and data", 200,
       R"({"errors":[],"data":{"%F":{"jwt":"j","user":)" + std::string(kUser) + "}}}", "",
       "Authentication failed: []"},
      {"null errors and data", 200,
       R"({"errors":null,"data":{"%F":{"jwt":"j","user":)" + std::string(kUser) + "}}}", "", ""},
      {"data null", 200, R"({"data":null})", "No data returned from login",
       "No data returned from Google login"},
      {"nothing", 200, R"({})", "No data returned from login",
       "No data returned from Google login"},
      {"user without role", 200, R"({"data":{"%F":{"jwt":"j","user":)" + user_no_role + "}}}",
       "Invalid response from server", "Invalid response from server"},
      {"numeric user id", 200, R"({"data":{"%F":{"jwt":"j","user":)" + user_numeric_id + "}}}",
       "Invalid response from server", "Invalid response from server"},
      {"error entry without message", 200, R"({"errors":[{"msg":"x"}]})",
       "Invalid response from server", "Invalid response from server"},
      {"extra keys", 200,
       R"({"extensions":{"t":1},"data":{"%F":{"jwt":"j","user":{"id":"1","email":"e","role":"r","x":[1]}}}})",
       "", ""},
  };
  // Each pass queues two answers for its two calls, keeping the queue in step with the requests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, both(c.body.c_str(), "desktopLogin"));
    auto login = client().desktop_login("e", "p");
    if (c.login_error.empty()) {
      EXPECT_TRUE(login) << login.error().message();
    } else {
      ASSERT_FALSE(login);
      EXPECT_EQ(login.error().message(), c.login_error);
    }
    answer(c.status, both(c.body.c_str(), "desktopGoogleLogin"));
    auto google = client().desktop_google_login("c", "v", "r");
    if (c.google_error.empty()) {
      EXPECT_TRUE(google) << google.error().message();
    } else {
      ASSERT_FALSE(google);
      EXPECT_EQ(google.error().message(), c.google_error);
    }
  }
}

// A failing status keeps the backend's text out of the returned message. The body appears only in
// the logged line, next to the status and its reason phrase.
TEST_F(AuthClientTest, StatusBodyReachesOnlyTheLog) {
  testkit::LogCapture logs;
  answer(401, R"({"errors":[{"message":"secret detail"}]})");
  auto login = client().desktop_login("e", "p");
  ASSERT_FALSE(login);
  EXPECT_THAT(login.error().message(), Not(HasSubstr("secret detail")));
  EXPECT_TRUE(logs.contains(
      R"(❌ [GRAPHQL_AUTH] HTTP 401 Unauthorized: {"errors":[{"message":"secret detail"}]})"));
}

// With the server stopped, the e-mail login and the catalogue report "Network error: " plus a
// detail, while the Google login reports a fixed text.
TEST_F(AuthClientTest, UnreachableBackend) {
  std::string dead = server.url("/graphql");
  server.stop();
  AuthClient gone(dead, limits);
  auto login = gone.desktop_login("e", "p");
  ASSERT_FALSE(login);
  EXPECT_THAT(login.error().message(), StartsWith("Network error: "));
  auto google = gone.desktop_google_login("c", "v", "r");
  ASSERT_FALSE(google);
  EXPECT_EQ(google.error().message(), "Failed to connect to server");
  auto servers = gone.get_global_servers("t");
  ASSERT_FALSE(servers);
  EXPECT_THAT(servers.error().message(), StartsWith("Network error: "));
}

// The e-mail login has its own, longer limit; every other operation uses the
// client's total limit. Shortened here (300 ms vs. 10 s) with a backend that
// answers after one second.
TEST_F(AuthClientTest, LoginOutlastsTheTotalLimitOthersDoNot) {
  // Set before any client() call, so the clients built below use a 300 ms total limit and a 10 s
  // login limit. The fake's one-second delay exceeds the first but not the second.
  limits = ClientLimits{300ms, 10s};
  auto slow = [&](std::string body) {
    CannedResponse response = CannedResponse::text(200, std::move(body));
    response.content_type = "application/json";
    response.delay = 1s;
    server.enqueue(response);
  };
  slow(login_data("desktopLogin"));
  auto login = client().desktop_login("e", "p");
  EXPECT_TRUE(login) << login.error().message();

  slow(login_data("desktopGoogleLogin"));
  auto google = client().desktop_google_login("c", "v", "r");
  ASSERT_FALSE(google);
  // A Google login that runs out of time reports the same text as a refused connection.
  EXPECT_EQ(google.error().message(), "Failed to connect to server");

  slow(R"({"data":{"globalServers":[]}})");
  auto servers = client().get_global_servers("t");
  ASSERT_FALSE(servers);
  EXPECT_THAT(servers.error().message(), StartsWith("Network error: "));
}

// A default-constructed ClientLimits must give a total limit of 3 s and a login limit of 30 s.
TEST_F(AuthClientTest, DefaultLimitsAreThreeAndThirtySeconds) {
  ClientLimits defaults;
  EXPECT_EQ(defaults.total, 3s);
  EXPECT_EQ(defaults.login, 30s);
}

TEST_F(AuthClientTest, GoogleDebugLogShowsLengthsNotSecrets) {
  // Turns on debug for the graphql target so the request payload is logged at all. The filter is
  // reset to "info" before the assertion, so a failed login does not leave debug logging on for
  // later tests.
  auto saved = logging::Filter::parse("info,quillmar_tandemix::graphql=debug");
  logging::set_filter(saved);
  testkit::LogCapture logs;
  answer(200, login_data("desktopGoogleLogin"));
  auto google = client().desktop_google_login("CODE-SECRET-123", "VERIFIER-SECRET-456789",
                                              "http://127.0.0.1:8090");
  logging::set_filter(logging::Filter::parse("info"));
  ASSERT_TRUE(google);
  // The code is logged only as its length: "CODE-SECRET-123" has 15 characters. The loop below
  // checks that neither secret appears in any message.
  EXPECT_TRUE(logs.contains(
      "📋 [GRAPHQL_AUTH] Request payload: {\n  \"input\": {\n    \"code\": \"<15 chars>\""));
  for (const auto& message : logs.messages()) {
    EXPECT_THAT(message, Not(HasSubstr("CODE-SECRET")));
    EXPECT_THAT(message, Not(HasSubstr("VERIFIER-SECRET")));
  }
}

// ----- the catalogue -----

std::string catalogue_entry(const char* description) {
  // The description is spliced in raw, so callers pass a JSON literal: a quoted string, or 5 to
  // make an entry invalid. The config object holds an HTML entity and keys out of order on
  // purpose.
  return std::string(R"({"id":"s1","name":"Files","description":)") + description +
         R"(,"category":"c","status":"active","projectId":"p","organizationId":"o","createdBy":"u",)"
         R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-02","npmPackageName":"@x/files",)"
         R"("npmVersion":"1.0.0","templateId":"t","toolsInfo":{"count":2,"summary":"s","list":["a"]},)"
         R"("config":{"b":1,"a":"R&amp;D"}})";
}

TEST_F(AuthClientTest, GlobalServersSendsTheBearerTokenAndDecodesStrings) {
  // The description is JSON-decoded first and then has its HTML entities decoded. The named
  // entities and the numeric reference become the characters and UTF-8 bytes in the expectation
  // below.
  answer(200, std::string(R"({"data":{"globalServers":[)") +
                  catalogue_entry(R"("Tom &amp; Jerry say &quot;hi&quot; &#x263A;")") + "]}}");
  auto servers = client().get_global_servers("tok-1");
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->size(), 1u);
  // The encoded quotes survive inside the JSON string.
  EXPECT_EQ((*servers)[0].description, "Tom & Jerry say \"hi\" \xE2\x98\xBA");
  // Strings inside config are entity-decoded too, and the dump lists its keys sorted ("a" before
  // "b").
  EXPECT_EQ(dump_json((*servers)[0].config.value).value(), R"({"a":"R&D","b":1})");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The catalogue query sends an empty variables object and carries the token only in the
  // Authorization header.
  EXPECT_EQ(requests[0].body,
            "{\"query\":" + json_quoted(kGetGlobalServersDocument) + ",\"variables\":{}}");
}

// Unlike the logins, a failing status here still surfaces the backend's first error message when
// one is present. A body that is not JSON, or any one malformed entry, fails the whole list as
// "Invalid response: ".
TEST_F(AuthClientTest, GlobalServersAnswerCases) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // prefix; empty: success
  };
  const Case cases[] = {
      {"401 with an error entry", 401, R"({"errors":[{"message":"Token expired"}]})",
       "Token expired"},
      {"502 html page", 502, "<html><body>Bad gateway</body></html>", "Invalid response: "},
      {"errors win over data", 200, R"({"errors":[{"message":"M"}],"data":{"globalServers":[]}})",
       "M"},
      {"empty errors list", 200, R"({"errors":[],"data":{"globalServers":[]}})", ""},
      {"no data", 200, R"({"errors":[]})", "No data returned"},
      {"entry without config", 200,
       R"({"data":{"globalServers":[{"id":"s","name":"n","description":"d","category":"c","status":"s",)"
       R"("projectId":"p","organizationId":"o","createdBy":"u","createdAt":"a","updatedAt":"b",)"
       R"("npmPackageName":"x","npmVersion":"1","templateId":"t","toolsInfo":{"count":1,"summary":"s","list":[]}}]}})",
       "Invalid response: "},
      {"a single bad entry fails all", 200,
       std::string(R"({"data":{"globalServers":[)") + catalogue_entry("\"ok\"") + "," +
           catalogue_entry("5") + "]}}",
       "Invalid response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, c.body);
    auto servers = client().get_global_servers("t");
    if (c.error.empty()) {
      ASSERT_TRUE(servers) << servers.error().message();
      EXPECT_TRUE(servers->empty());
    } else {
      ASSERT_FALSE(servers);
      // A trailing space marks an expected prefix, since those messages end in a detail that
      // varies. Any other expected text must match exactly.
      if (c.error.back() == ' ') {
        EXPECT_THAT(servers.error().message(), StartsWith(c.error));
      } else {
        EXPECT_EQ(servers.error().message(), c.error);
      }
      // The backend answered: the status goes with the failure, never as
      // a network that failed.
      EXPECT_EQ(servers.error().http_status(), c.status);
      // Every case here reached the fake, so none may be classed as unreachable, whatever its
      // status.
      EXPECT_FALSE(servers.error().unreachable());
    }
  }
}

}  // namespace
}  // namespace tandemix::graphql
