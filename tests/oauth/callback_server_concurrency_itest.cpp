// The loopback callback server driven with real HTTP requests on real ports.
// Port lists are made of ports free at the time of the test, so tests never
// depend on 8080 and friends being free on the machine.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/test_kit.hpp"
#include "oauth/callback_server.hpp"
#include "oauth/oauth_state.hpp"
#include "support/http.hpp"

namespace tandemix::oauth {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Every test starts its server with this state, and with_state appends it so that a request
// matches.
constexpr const char* kState = "S7ate-value_0123456789abcdefghijklmnopqrstu";

// A listening socket on 127.0.0.1 (port 0: any free port).
class Listener {
 public:
  // Binding to port 0 lets the kernel choose a port, and getsockname reads the chosen port back. A
  // failed bind or listen throws, so a test never goes on with an unbound socket.
  explicit Listener(uint16_t port = 0) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_fd, 4) != 0)
      throw std::runtime_error("test listener failed");
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
  }
  // The destructor closes the socket, which releases the port when the Listener goes out of scope.
  ~Listener() { close(); }
  // Setting m_fd to -1 makes a second close, including the destructor's, do nothing.
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  uint16_t port() const { return m_port; }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// The temporary Listener is destroyed at the end of this expression, so the port is released
// before the caller binds it.
uint16_t free_port() { return Listener().port(); }

// Returns -1 when nothing accepts the connection, which the tests use to check that a stopped
// server no longer listens.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `head` as is and reads the whole answer (the server closes).
std::string raw_exchange(uint16_t port, const std::string& head) {
  int fd = connect_to(port);
  // A failed connect yields a marker text, so matchers on the answer fail with a readable value.
  if (fd < 0) return "<connect failed>";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Reading goes on until the server closes (recv gives 0), an error occurs, or 10 seconds pass
  // with no data.
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string get(uint16_t port, const std::string& target) {
  // The target is sent exactly as given, with no encoding, and only a Host header is added.
  return raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The 60 s default keeps the server alive for the whole of a test; only the deadline tests pass a
// shorter one.
CallbackServerOptions options_for(std::vector<uint16_t> ports,
                                  std::chrono::milliseconds deadline = 60s) {
  CallbackServerOptions options;
  options.ports = std::move(ports);
  options.deadline = deadline;
  return options;
}

std::shared_ptr<CallbackServer> start_on_free_port(std::chrono::milliseconds deadline = 60s) {
  auto server = start_oauth_server(kState, options_for({free_port()}, deadline));
  // Throwing stops a test that needs a server, and the error message is shown.
  if (!server) throw std::runtime_error(server.error().message());
  return *server;
}

// The slot stays empty until a request with a code and the matching state is accepted.
std::optional<std::string> slot_of(const CallbackServer& server) {
  return server.code_slot()->get();
}

constexpr const char* kSuccessTitle = "<title>Login Successful - Quillmar Tandemix</title>";
constexpr const char* kErrorTitle = "<title>Authentication Failed - Quillmar Tandemix</title>";
// This is the start of the reply to requests with neither a code nor an error: status 500 and no
// body.
constexpr const char* kEmpty500 = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n";

std::string with_state(const std::string& target) { return target + "&state=" + kState; }

TEST(CallbackServer, FallsBackWhenTheFirstPortIsBusy) {
  Listener busy;
  uint16_t next = free_port();
  auto server = start_oauth_server(kState, options_for({busy.port(), next}));
  ASSERT_TRUE(server) << server.error().message();
  // When the first listed port is busy, the next listed port is taken.
  EXPECT_EQ((*server)->port(), next);
  EXPECT_EQ((*server)->address(), "127.0.0.1:" + std::to_string(next));
}

TEST(CallbackServer, FailsWhenEveryPortIsBusy) {
  testkit::LogCapture logs;
  Listener a, b;
  auto server = start_oauth_server(kState, options_for({a.port(), b.port()}));
  ASSERT_FALSE(server);
  EXPECT_THAT(server.error().message(),
              AllOf(StartsWith("Failed to start callback server on any port: Some("),
                    HasSubstr("Address already in use"), EndsWith(")")));
  // The log must name the tried ports in the order they were listed.
  EXPECT_TRUE(logs.contains("❌ [OAUTH] Failed to bind to any port"));
  EXPECT_TRUE(logs.contains("   Tried ports: [" + std::to_string(a.port()) + ", " +
                            std::to_string(b.port()) + "]"));
}

TEST(CallbackServer, DefaultPortListAndDeadline) {
  CallbackServerOptions defaults;
  EXPECT_EQ(defaults.ports, (std::vector<uint16_t>{8080, 8090, 8091, 8092, 3000, 3001}));
  EXPECT_EQ(defaults.deadline, 600s);
}

TEST(CallbackServer, CodeWithMatchingStateGetsTheSuccessPageAndStops) {
  testkit::LogCapture logs;
  auto server = start_on_free_port();
  // Through the project's HTTP client, as a browser would send it.
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(server->port()) +
                with_state("/?code=4%2F0Abc&scope=email");
  auto response = http::send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Content-Type"), "text/html");
  EXPECT_THAT(response->body, AllOf(HasSubstr(kSuccessTitle), HasSubstr("quillmar://auth-success"),
                                    HasSubstr("Welcome to Quillmar Tandemix")));
  // The code is stored percent-decoded, so 4%2F0Abc is stored as 4/0Abc.
  EXPECT_EQ(slot_of(*server), "4/0Abc");
  EXPECT_TRUE(server->wait_stopped(5s));
  EXPECT_TRUE(logs.contains("🔚 [OAUTH] Callback server shutting down (success)"));
  // The logged length is that of the decoded code: "4/0Abc" has 6 characters.
  EXPECT_TRUE(logs.contains("   📏 Code length: 6 characters"));
  // No log line may hold any part of the code or the state.
  for (const auto& message : logs.messages()) {
    EXPECT_THAT(message, Not(HasSubstr("0Abc")));
    EXPECT_THAT(message, Not(HasSubstr(kState)));
  }
  // The port is free again at once.
  auto again = start_oauth_server(kState, options_for({server->port()}));
  ASSERT_TRUE(again) << again.error().message();
}

TEST(CallbackServer, CodeWithoutTheRightStateIsRefusedAndTheServerKeepsListening) {
  auto server = start_on_free_port();
  // The state must match exactly, the key "state" is case-sensitive, and a missing or empty state
  // is refused. Each refusal gets a 200 error page rather than a 500.
  const std::string refused[] = {
      "/?code=abc",
      "/?code=abc&state=",
      "/?code=abc&state=wrong",
      std::string("/?code=abc&state=") + kState + "x",
      std::string("/?code=abc&State=") + kState,
      // The query ends at the second "?", so the state is not part of it.
      std::string("/?code=abc?state=") + kState,
  };
  for (const auto& target : refused) {
    std::string answer = get(server->port(), target);
    EXPECT_THAT(answer, AllOf(StartsWith("HTTP/1.1 200 OK\r\n"), HasSubstr(kErrorTitle))) << target;
    EXPECT_FALSE(server->is_stopped()) << target;
    EXPECT_FALSE(slot_of(*server)) << target;
  }
  // A correct request after all the refusals still succeeds, so the refusals left the server
  // listening.
  EXPECT_THAT(get(server->port(), with_state("/?code=abc")), HasSubstr(kSuccessTitle));
  EXPECT_EQ(slot_of(*server), "abc");
}

TEST(CallbackServer, RequestsWithoutCodeOrErrorGetAnEmpty500) {
  auto server = start_on_free_port();
  // "/?x=1?code=abc" has the query "x=1" only, and "codex" is not the key "code", so none of these
  // requests carries a code.
  const std::string unanswered[] = {"/favicon.ico", "/?x=1?code=abc", "/?scope=email&state=x",
                                    "/?codex=1"};
  for (const auto& target : unanswered) {
    EXPECT_THAT(get(server->port(), target), StartsWith(kEmpty500)) << target;
    EXPECT_FALSE(server->is_stopped()) << target;
  }
  // A target that is not a path, and a request line that is not HTTP.
  EXPECT_THAT(raw_exchange(server->port(), "GET * HTTP/1.1\r\nHost: x\r\n\r\n"),
              StartsWith(kEmpty500));
  EXPECT_THAT(raw_exchange(server->port(), "garbage\r\n\r\n"), StartsWith(kEmpty500));
  EXPECT_FALSE(server->is_stopped());
  EXPECT_FALSE(slot_of(*server));
}

TEST(CallbackServer, CodeValueRules) {
  struct Case {
    const char* target;
    const char* code;
  } cases[] = {
      {"/?code=a=b", "a"},       {"/?code=a+b", "a+b"},
      {"/?error=x&code=y", "y"}, {"/cb/path?code=%E2%9C%93", "\xE2\x9C\x93"},
      {"/?code=%FF", "%FF"},     {"/?code=first&code=second", "first"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh server, because a success stops it. The cases check that the value
    // ends at the next '=', that '+' stays '+', and that an error key before the code still allows
    // success. They also check that a path may come before the query, that %FF is kept as written,
    // and that the first code wins.
    auto server = start_on_free_port();
    EXPECT_THAT(get(server->port(), with_state(c.target)), HasSubstr(kSuccessTitle)) << c.target;
    EXPECT_EQ(slot_of(*server), c.code) << c.target;
  }
}

TEST(CallbackServer, ProviderErrorWithStateShowsTheErrorPageAndStops) {
  testkit::LogCapture logs;
  auto server = start_on_free_port();
  // With the matching state, a provider error gets a 200 error page that does not echo the error
  // value. The server then stops and leaves the code slot empty.
  std::string answer = get(server->port(), with_state("/?error=access_denied"));
  EXPECT_THAT(answer, AllOf(StartsWith("HTTP/1.1 200 OK\r\n"),
                            HasSubstr("Content-Type: text/html\r\n"), HasSubstr(kErrorTitle),
                            HasSubstr("Common Solutions"), Not(HasSubstr("access_denied"))));
  EXPECT_TRUE(server->wait_stopped(5s));
  EXPECT_FALSE(slot_of(*server));
  EXPECT_TRUE(logs.contains("   Error: access_denied"));
  EXPECT_TRUE(logs.contains("   Description: No description provided"));
  EXPECT_TRUE(logs.contains("🔚 [OAUTH] Callback server shutting down (error)"));
}

TEST(CallbackServer, ProviderErrorDescriptionIsDecoded) {
  testkit::LogCapture logs;
  auto server = start_on_free_port();
  get(server->port(), with_state("/?error_description=User%20said%20no&error=access%5Fdenied"));
  EXPECT_TRUE(server->wait_stopped(5s));
  EXPECT_TRUE(logs.contains("   Error: access%5Fdenied"));
  EXPECT_TRUE(logs.contains("   Description: User said no"));
}

TEST(CallbackServer, ProviderErrorWithoutStateDoesNotStopIt) {
  auto server = start_on_free_port();
  // Without the state, the error page is still sent but the server keeps listening.
  EXPECT_THAT(get(server->port(), "/?error=access_denied"), HasSubstr(kErrorTitle));
  EXPECT_FALSE(server->is_stopped());
}

TEST(CallbackServer, StopsAtTheDeadlineWithoutAnyRequest) {
  testkit::LogCapture logs;
  // The 200 ms deadline still logs a timeout "after 10 minutes", so that text does not follow the
  // configured deadline. Afterwards nothing accepts on the port.
  auto server = start_on_free_port(200ms);
  ASSERT_TRUE(server->wait_stopped(10s));
  EXPECT_TRUE(logs.contains("❌ [OAUTH] Callback server timeout after 10 minutes"));
  EXPECT_TRUE(logs.contains("🛑 [OAUTH] Callback server stopped"));
  EXPECT_EQ(connect_to(server->port()), -1);
}

TEST(CallbackServer, AnIdleConnectionDoesNotBlockTheCallback) {
  auto server = start_on_free_port();
  int idle = connect_to(server->port());
  ASSERT_GE(idle, 0);
  ::send(idle, "GET /?co", 8, MSG_NOSIGNAL);  // a head that never completes
  EXPECT_THAT(get(server->port(), with_state("/?code=late")), HasSubstr(kSuccessTitle));
  EXPECT_EQ(slot_of(*server), "late");
  ::close(idle);
}

TEST(CallbackServer, StopEndsItAndFreesThePort) {
  auto server = start_on_free_port();
  uint16_t port = server->port();
  server->stop();
  EXPECT_TRUE(server->is_stopped());
  // stop frees the port before it returns, so a connect right after it fails.
  EXPECT_EQ(connect_to(port), -1);
  server->stop();  // idempotent
}

// ----- the code waiter of a sign-in attempt -----

TEST(SignInAttempt, WaiterMovesTheCodeIntoAuthCode) {
  // The attempt holds the server and a waiter that moves the accepted code into auth_code.
  // wait_waiter_done tells whether the waiter ended within the timeout.
  auto auth_code = std::make_shared<TextCell>();
  SignInAttempt attempt(start_on_free_port(), auth_code);
  EXPECT_THAT(get(attempt.server().port(), with_state("/?code=moved")), HasSubstr(kSuccessTitle));
  ASSERT_TRUE(attempt.wait_waiter_done(5s));
  EXPECT_EQ(auth_code->get(), "moved");
}

TEST(SignInAttempt, WaiterEndsWhenItsServerEndsWithoutACode) {
  auto auth_code = std::make_shared<TextCell>();
  // The server stops at its 200 ms deadline with no code, which must also end the waiter and leave
  // auth_code empty.
  SignInAttempt attempt(start_on_free_port(200ms), auth_code);
  ASSERT_TRUE(attempt.wait_waiter_done(10s));
  EXPECT_FALSE(auth_code->get());
}

TEST(SignInAttempt, StopEndsServerAndWaiter) {
  auto auth_code = std::make_shared<TextCell>();
  SignInAttempt attempt(start_on_free_port(), auth_code);
  attempt.stop();
  EXPECT_TRUE(attempt.server().is_stopped());
  // A wait with zero timeout already succeeds, so the waiter has ended by the time stop returns.
  EXPECT_TRUE(attempt.wait_waiter_done(0ms));
}

}  // namespace
}  // namespace tandemix::oauth

namespace tandemix::oauth {
namespace {

TEST(CallbackServer, RequestTextReachesTheLogEscaped) {
  testkit::LogCapture logs;
  // The first request puts a raw newline and an ESC byte into the target. The second puts encoded
  // CR, LF and ESC into the error fields.
  auto server = start_on_free_port();
  // A local process tries to forge a log line through the request target and
  // the provider's error fields.
  raw_exchange(server->port(),
               "GET /?x=1\n2026-01-01 ERROR forged\x1b[2J HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  get(server->port(), with_state("/?error=no%0Aforged&error_description=a%0D%0Ab%1B%5B2J"));
  ASSERT_TRUE(server->wait_stopped(5s));
  EXPECT_TRUE(logs.contains("   🛣️ Path: /?x=1\\n2026-01-01 ERROR forged\\u{1b}[2J"));
  // The error value is logged undecoded, so %0A stays as text. The description is decoded first
  // and then escaped.
  EXPECT_TRUE(logs.contains("   Error: no%0Aforged"));
  EXPECT_TRUE(logs.contains("   Description: a\\r\\nb\\u{1b}[2J"));
  // No byte of any logged message may be below 0x20.
  for (const auto& message : logs.messages()) {
    for (char c : message) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << message;
  }
}

}  // namespace
}  // namespace tandemix::oauth
