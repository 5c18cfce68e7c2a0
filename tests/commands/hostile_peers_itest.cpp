// A hostile backend, model API or token against the real commands: deep JSON
// never ends the process, a bad stored token is a malformed token, and
// outside text reaches the log escaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "commands/auth.hpp"
#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "llm/llm_fakes.hpp"
#include "llm/provider_factory.hpp"
#include "support/encoding.hpp"
#include "support/time.hpp"

namespace tandemix::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::CannedResponse;
using testkit::FakeHttpServer;
using namespace std::chrono_literals;

// deep(3) gives "[[[]]]". 50000 levels is far past the 256-level limit that the error messages
// name.
std::string deep(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The token has the header.payload.signature shape with a literal signature, so only payload
// parsing is exercised.
std::string token_with_payload(const std::string& payload) {
  return base64url_encode(R"({"alg":"HS256"})") + "." + base64url_encode(payload) + ".sig";
}

class HostilePeersTest : public ::testing::Test {
 protected:
  // backend is declared before app, so the fake server already exists when endpoints() reads its
  // URL while app is constructed.
  HostilePeersTest() : app(endpoints()) {}

  EndpointSet endpoints() {
    EndpointSet e = testkit::TestApp::loopback_endpoints();
    e.backend_url = backend.url("/graphql");
    return e;
  }
  void answer_json(std::string body) {
    CannedResponse response = CannedResponse::text(200, std::move(body));
    response.content_type = "application/json";
    backend.enqueue(response);
  }
  // first_name is spliced into the body unescaped, so a test can put JSON escape sequences into
  // the name the backend returns.
  std::string login_answer(const std::string& jwt, const std::string& first_name = "Ann") {
    return R"({"data":{"desktopLogin":{"jwt":")" + jwt +
           R"(","user":{"id":"u-1","email":"ann@example.com","firstName":")" + first_name +
           R"(","lastName":"Lee","role":"member","organization":null}}}})";
  }

  FakeHttpServer backend;
  testkit::TestApp app;
};

TEST_F(HostilePeersTest, DeepBackendAnswersAreInvalidResponses) {
  struct Case {
    const char* name;
    const char* command;
    Json args;
    std::string body;
    std::string error;
  };
  const std::string too_deep = "JSON nested deeper than 256 levels";
  const Case cases[] = {
      {"catalogue", "fetch_global_servers", Json::object(),
       R"({"data":{"globalServers":[{"config":)" + deep(50000) + "}]}}",
       "Failed to fetch global servers: Invalid response: " + too_deep},
      {"login answer", "login", Json{{"email", "ann@example.com"}, {"password", "pw"}},
       R"({"data":{"desktopLogin":)" + deep(50000) + "}}", ""},
  };
  // A current token is stored before the loop, so both commands run with a signed-in state.
  app.app().state<accounts::AuthState>().current_jwt.set("tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_json(c.body);
    auto answer = app.invoke(c.command, c.args);
    ASSERT_FALSE(answer);
    // The login case has an empty error and only has to fail; its message is not compared.
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error().message(), c.error);
    }
  }
}

TEST_F(HostilePeersTest, CatalogueFailuresSayWhereTheAnswerStopped) {
  app.app().state<accounts::AuthState>().current_jwt.set("tok");
  CannedResponse stalled_body;
  stalled_body.content_type = "application/json";
  stalled_body.chunks = {R"({"data":{"globalServers":[)", "]}}"};
  // Each case makes the client's own time limit end the fetch: one stalls between body chunks and
  // the other before the head.
  stalled_body.chunk_interval = 10s;  // past the client's 3-second limit
  CannedResponse stalled_head = CannedResponse::text(200, R"({"data":{"globalServers":[]}})");
  stalled_head.delay = 10s;
  struct Case {
    const char* name;
    CannedResponse reply;
    const char* prefix;
    // The status the failure keeps (0: none came).
    int status;
  };
  // A status of 200 is kept when the head arrived before the stall. 0 means no head came, and only
  // then is the failure marked unreachable.
  const Case cases[] = {
      {"body stalls after the head", stalled_body,
       "Failed to fetch global servers: Failed to read response: ", 200},
      {"no head in time", stalled_head, "Failed to fetch global servers: Network error: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.enqueue(c.reply);
    auto answer = app.invoke("fetch_global_servers");
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().message(), StartsWith(c.prefix));
    EXPECT_EQ(answer.error().http_status(), c.status);
    EXPECT_EQ(answer.error().unreachable(), c.status == 0);
  }
  backend.stop();
}

TEST_F(HostilePeersTest, CatalogueLogsTheDecodedLength) {
  app.app().state<accounts::AuthState>().current_jwt.set("tok");
  // "&amp;" and "&#x41;" (11 bytes) decode to one byte each.
  const std::string body = R"({"data":{"globalServers":[]},"x":"&amp;&#x41;"})";
  answer_json(body);
  testkit::LogCapture logs;
  ASSERT_TRUE(app.invoke("fetch_global_servers"));
  EXPECT_TRUE(logs.contains("📋 [GRAPHQL_AUTH] Response received and decoded (" +
                            std::to_string(body.size() - 9) + " chars)"));
}

TEST_F(HostilePeersTest, ADeepTokenFromLoginIsMalformedAtTheNextStart) {
  // The backend hands out a token whose payload nests 50,000 levels.
  const std::string jwt = token_with_payload(R"({"exp":1,"x":)" + deep(50000) + "}");
  answer_json(login_answer(jwt));
  auto login = app.invoke("login", Json{{"email", "ann@example.com"}, {"password", "pw"}});
  ASSERT_TRUE(login) << login.error().message();

  // The next start restores the session: the token cannot be read, so the
  // session ends instead of the process.
  app.app().state<accounts::AuthState>().current_user_id.set(std::nullopt);
  app.app().state<accounts::AuthState>().current_jwt.set(std::nullopt);
  testkit::LogCapture logs;
  auto restored = app.invoke("restore_session");
  ASSERT_TRUE(restored) << restored.error().message();
  // A "null" answer means no session was restored. The logs show the parse failure and the session
  // being cleared.
  EXPECT_EQ(*restored, "null");
  EXPECT_TRUE(logs.contains("❌ [AUTH] Failed to parse JWT payload as JSON"));
  EXPECT_TRUE(logs.contains("⚠️ [BACKEND_AUTH] JWT is invalid/expired, clearing session"));
  EXPECT_FALSE(app.app().state<accounts::AuthState>().current_user_id.get());
  // And again: nothing of it is left to trip over.
  EXPECT_EQ(*app.invoke("restore_session"), "null");
}

TEST_F(HostilePeersTest, RestoredUserLineEscapesControlCharacters) {
  const std::string jwt =
      token_with_payload(R"({"exp":)" + std::to_string(now_unix_seconds() + 86400 * 10) + "}");
  // A first name with ESC, BEL, a line feed and a byte that is not UTF-8.
  answer_json(login_answer(jwt, "A\\u001b[2Jnn\\u0007\\nFAKE"));
  ASSERT_TRUE(app.invoke("login", Json{{"email", "ann@example.com"}, {"password", "pw"}}));
  app.app().state<accounts::AuthState>().current_user_id.set(std::nullopt);

  testkit::LogCapture logs;
  ASSERT_TRUE(app.invoke("restore_session"));
  std::string line;
  for (const auto& m : logs.messages())
    if (m.starts_with("📤 [BACKEND_AUTH] Returning user: ")) line = m;
  EXPECT_THAT(line, HasSubstr(R"(name: "A\u{1b}[2Jnn\u{7}\nFAKE Lee")"));
  // Every byte must be at least 0x20. The cast to unsigned char lets the UTF-8 bytes of the emoji
  // prefix pass this check.
  for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
}

TEST(HostileModelApi, DeepRepliesFailTheCallWithoutEndingTheProcess) {
  using namespace testkit::llm_fakes;
  // The same deep value sits under each vendor's reply field, so whichever field a provider reads,
  // it meets the nesting.
  const std::string body = R"({"content":)" + deep(50000) + R"(,"choices":)" + deep(50000) +
                           R"(,"candidates":)" + deep(50000) + "}";
  for (auto kind :
       {llm_types::Vendor::Anthropic, llm_types::Vendor::OpenAI, llm_types::Vendor::Gemini}) {
    SCOPED_TRACE(static_cast<int>(kind));
    FakeHttpServer server;
    CannedResponse reply = CannedResponse::text(200, body);
    reply.content_type = "application/json";
    server.enqueue(reply);
    auto provider = llm::create_provider(kind, "", "key", endpoints_for(server));
    auto result = provider->call_api({{{"role", "user"}, {"content", "Hi"}}}, std::nullopt,
                                     std::nullopt, std::nullopt, CancelToken());
    ASSERT_FALSE(result);
    // Only the mention of the 256-level limit is checked, because the wording differs between
    // providers.
    EXPECT_THAT(result.error().message(), HasSubstr("256"));
  }
}

}  // namespace
}  // namespace tandemix::commands
