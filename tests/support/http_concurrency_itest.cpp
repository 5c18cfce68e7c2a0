// The HTTP client against a real loopback server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "config/endpoint_set.hpp"
#include "kit/fake_http_server.hpp"
#include "support/http.hpp"

namespace tandemix::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::CannedResponse;
using testkit::FakeHttpServer;
using testkit::RecordedRequest;
using namespace std::chrono_literals;

// Generous: only proves the call came back at all, not how fast.
constexpr auto kReturnBound = 2s;

// Runs send on another thread and before_cancel on this one, then cancels and waits at most
// kReturnBound. status reports whether the call had returned by then.
Result<Response> send_async_and_cancel_when(const Request& request, CancelToken cancel,
                                            const std::function<void()>& before_cancel,
                                            std::future_status* status) {
  // request and cancel are captured by value, so the cancel() on this thread's token is expected
  // to reach the worker's copy.
  auto future = std::async(std::launch::async, [request, cancel] { return send(request, cancel); });
  before_cancel();
  cancel.cancel();
  *status = future.wait_for(kReturnBound);
  // get() blocks until send returns, even past the bound, so a hung send hangs the test instead of
  // leaving a thread behind.
  return future.get();
}

TEST(HttpClient, GetRoundTripRecordsRequestAndReadsResponse) {
  FakeHttpServer server;
  CannedResponse canned = CannedResponse::json(200, {{"items", {1, 2}}});
  canned.headers = {{"X-Reply", "yes"}};
  server.enqueue(canned);

  Request request;
  request.url = server.url("/v1/items?x=1&y=a%20b");
  // add_header returns the request, so the calls chain; a tab inside a value is allowed.
  request.add_header("X-Custom", "abc").add_header("X-Tabbed", "a\tb");
  auto response = send(request);

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->reason, "OK");
  EXPECT_TRUE(response->ok());
  // Header lookup ignores case, both here and on the recorded request.
  EXPECT_EQ(response->header("x-reply"), "yes");
  EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response->header("X-Absent"), std::nullopt);
  auto body = parse_json_body(*response);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, nlohmann::json({{"items", {1, 2}}}));

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].path, "/v1/items");
  // The server records path and query separately, and the percent-escape in the query arrives
  // unchanged.
  EXPECT_EQ(recorded[0].query, "x=1&y=a%20b");
  EXPECT_EQ(recorded[0].header("x-custom"), "abc");
  EXPECT_EQ(recorded[0].header("X-Tabbed"), "a\tb");
  // A GET without a body sends no Content-Type.
  EXPECT_EQ(recorded[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(recorded[0].body, "");
}

TEST(HttpClient, PostJsonWithBearerTokenReachesRouteHandler) {
  FakeHttpServer server;
  server.on("POST", "/echo", [](const RecordedRequest& request) {
    CannedResponse response = CannedResponse::json(201, nlohmann::json::parse(request.body));
    response.headers = {{"Location", "/echo/1"}};
    return response;
  });

  Request request;
  request.method = "POST";
  request.url = server.url("/echo");
  // set_json_body sets a JSON Content-Type, which the set_header call below replaces.
  request.set_json_body({{"name", "Zoë"}, {"n", 3}}).set_bearer_token("tok-123");
  request.set_header("content-type", "application/json; charset=utf-8");
  auto response = send(request);

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->reason, "Created");
  EXPECT_EQ(response->header("location"), "/echo/1");
  auto body = parse_json_body(*response);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["name"], "Zoë");
  EXPECT_EQ((*body)["n"], 3);

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  // The body is serialised compactly with keys in sorted order, as nlohmann::json's default object
  // gives, and the non-ASCII name is sent as raw UTF-8.
  EXPECT_EQ(recorded[0].body, R"({"n":3,"name":"Zoë"})");
  EXPECT_EQ(recorded[0].header("Authorization"), "Bearer tok-123");
  // set_header replaced the JSON helper's Content-Type instead of adding a second one.
  int content_types = 0;
  for (const auto& [name, value] : recorded[0].headers) {
    if (name == "Content-Type" || name == "content-type") ++content_types;
  }
  EXPECT_EQ(content_types, 1);
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json; charset=utf-8");
  // The client must not add an Expect header to a request that has a body.
  EXPECT_EQ(recorded[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, MethodsWithAndWithoutBody) {
  FakeHttpServer server;
  struct Case {
    std::string method;
    std::string body;
  };
  // DELETE is tried with and without a body and PATCH with an empty one, so each method must send
  // exactly the body it was given.
  const std::vector<Case> cases = {
      {"PUT", "data"}, {"PATCH", ""}, {"DELETE", ""}, {"DELETE", "why"}, {"OPTIONS", ""}};
  for (std::size_t i = 0; i < cases.size(); ++i) server.enqueue(CannedResponse::text(200, "done"));
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.url = server.url("/thing");
    request.body = c.body;
    auto response = send(request);
    ASSERT_TRUE(response) << c.method << ": " << response.error().message();
    EXPECT_EQ(response->body, "done") << c.method;
  }
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(recorded[i].method, cases[i].method);
    EXPECT_EQ(recorded[i].body, cases[i].body) << cases[i].method;
    // No body must not be mistaken for a form body.
    EXPECT_EQ(recorded[i].header("Content-Type"), std::nullopt) << cases[i].method;
  }
}

TEST(HttpClient, NonSuccessStatusIsAResponseNotAnError) {
  FakeHttpServer server;
  // 599 has no reason phrase, so reason comes back empty. Each of these statuses is still a
  // successful send, with a body and headers, whose ok() is false.
  const std::vector<std::pair<int, std::string>> cases = {{404, "Not Found"},
                                                          {418, "I'm a teapot"},
                                                          {429, "Too Many Requests"},
                                                          {503, "Service Unavailable"},
                                                          {599, ""}};
  // All responses are queued first and then served in order, one for each request below.
  for (const auto& [status, reason] : cases) {
    CannedResponse canned = CannedResponse::text(status, "body of " + std::to_string(status));
    canned.headers = {{"Retry-After", "7"}};
    server.enqueue(canned);
  }
  for (const auto& [status, reason] : cases) {
    Request request;
    request.url = server.url("/x");
    auto response = send(request);
    ASSERT_TRUE(response) << status;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->reason, reason);
    EXPECT_FALSE(response->ok()) << status;
    EXPECT_EQ(response->body, "body of " + std::to_string(status));
    EXPECT_EQ(response->header("retry-after"), "7");
  }
}

// With no route and no queued reply, the fake server answers 404 instead of failing the send.
TEST(HttpClient, UnscriptedRequestGetsNotFound) {
  FakeHttpServer server;
  Request request;
  request.url = server.url("/nothing");
  auto response = send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
}

TEST(HttpClient, RedirectsFollowedOnlyWhenAsked) {
  FakeHttpServer server;
  server.on("GET", "/old", [](const RecordedRequest&) {
    CannedResponse response = CannedResponse::text(302, "moved");
    response.headers = {{"Location", "/new"}, {"X-Hop", "first"}};
    return response;
  });
  server.on("GET", "/new",
            [](const RecordedRequest&) { return CannedResponse::text(200, "arrived"); });

  Request request;
  request.url = server.url("/old");
  // By default the 302 itself is returned, with its Location header.
  auto stayed = send(request);
  ASSERT_TRUE(stayed);
  EXPECT_EQ(stayed->status, 302);
  EXPECT_EQ(stayed->header("Location"), "/new");

  request.follow_redirects = true;
  auto followed = send(request);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  // Only the final response's headers are kept.
  EXPECT_EQ(followed->header("X-Hop"), std::nullopt);
  // There are three requests in all: the unfollowed /old, then /old and /new for the followed
  // send.
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClient, StreamedChunkedBodyIsAssembled) {
  FakeHttpServer server;
  CannedResponse canned;
  // The chunks are sent with a pause between them, so the response uses chunked transfer encoding;
  // the client must join them into one body.
  canned.chunks = {"alpha,", "beta,", "gamma"};
  canned.chunk_interval = 20ms;
  server.enqueue(canned);

  Request request;
  request.url = server.url("/stream");
  auto response = send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "alpha,beta,gamma");
  EXPECT_EQ(response->header("Transfer-Encoding"), "chunked");
}

TEST(HttpClient, InvalidHeadersAreRefusedBeforeSending) {
  FakeHttpServer server;
  struct Case {
    std::string label;
    std::string name;
    std::string value;
    std::string named_in_message;
  };
  // Each bad header must be refused as invalid input. The message names the header, escaped when
  // it holds a control character, and never includes the value.
  const std::vector<Case> cases = {
      {"CR in value", "X-Key", "secret\rX", "X-Key"},
      {"LF in value", "X-Key", "secret\nInjected: 1", "X-Key"},
      {"CRLF in value", "Authorization", "Bearer secret\r\nX: y", "Authorization"},
      {"NUL in value", "X-Key", std::string("secret\0tail", 11), "X-Key"},
      {"other control char in value", "X-Key", "secret\x01", "X-Key"},
      {"DEL in value", "X-Key", "secret\x7f", "X-Key"},
      {"space in name", "X Key", "secret", "X Key"},
      {"colon in name", "X-Key:", "secret", "X-Key:"},
      {"LF in name", "X-Key\nInjected", "secret", "X-Key\\x0aInjected"},
      {"empty name", "", "secret", "\"\""},
  };
  for (const auto& c : cases) {
    Request request;
    request.url = server.url("/never");
    request.add_header("X-Fine", "ok").add_header(c.name, c.value);
    auto response = send(request);
    ASSERT_FALSE(response) << c.label;
    EXPECT_EQ(response.error().kind(), ErrorKind::kInvalidInput) << c.label;
    EXPECT_THAT(response.error().message(), HasSubstr(c.named_in_message)) << c.label;
    EXPECT_THAT(response.error().message(), Not(HasSubstr("secret"))) << c.label;
    // validate_header rejects each of these pairs on its own as well.
    EXPECT_EQ(validate_header(c.name, c.value).has_value(), false) << c.label;
  }

  Request bad_method;
  // A method containing CRLF would inject a second request line, so it is refused as invalid input
  // too.
  bad_method.method = "GET /x HTTP/1.1\r\nX:";
  bad_method.url = server.url("/never");
  auto refused = send(bad_method);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidInput);

  // Give any stray connection time to show up before concluding none came.
  std::this_thread::sleep_for(100ms);
  // A count of zero shows that none of the refused requests reached the server.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, OnlyHttpSchemesAreFetched) {
  // Non-HTTP schemes and unparsable text are refused as invalid input rather than as a network
  // error.
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "not a url"}) {
    Request request;
    request.url = url;
    auto response = send(request);
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind(), ErrorKind::kInvalidInput) << url;
  }
}

TEST(HttpClient, SlowServerGivesTimeout) {
  FakeHttpServer server;
  CannedResponse canned = CannedResponse::text(200, "late");
  canned.delay = 2s;
  server.enqueue(canned);

  Request request;
  request.url = server.url("/slow");
  // The 300 ms overall timeout is far below the server's 2 s delay, so the call ends with kTimeout
  // and a non-empty message.
  request.timeout = 300ms;
  auto response = send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kTimeout);
  EXPECT_FALSE(response.error().message().empty());
}

TEST(HttpClient, RefusedConnectionIsANetworkErrorWithoutTheQuery) {
  // A port this process holds without listening: refused on any machine.
  Request request;
  // The query holds a key that must not leak: the error describes the failure without the URL's
  // query.
  request.url =
      "http://127.0.0.1:" + std::to_string(refusing_loopback_port()) + "/v1/x?key=sk-very-secret";
  auto response = send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kNetwork);
  EXPECT_FALSE(response.error().message().empty());
  EXPECT_THAT(response.error().message(), Not(HasSubstr("sk-very-secret")));
}

TEST(HttpClient, CancelledBeforeSendingSendsNothing) {
  FakeHttpServer server;
  server.enqueue(CannedResponse::text(200, "never"));
  // A token cancelled in advance stops send, and the server sees no request within 100 ms.
  CancelToken cancel;
  cancel.cancel();
  Request request;
  request.url = server.url("/x");
  auto response = send(request, cancel);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(response.error().message(), "Request cancelled");
  EXPECT_FALSE(server.wait_for_requests(1, 100ms));
}

TEST(HttpClient, CancelWhileWaitingForTheHead) {
  FakeHttpServer server;
  CannedResponse canned = CannedResponse::text(200, "late");
  canned.delay = 5s;
  server.enqueue(canned);

  Request request;
  request.url = server.url("/slow-head");
  std::future_status status{};
  // The cancel fires only after the server has recorded the request, so it lands while the client
  // waits for the delayed response head.
  auto response = send_async_and_cancel_when(
      request, CancelToken(), [&] { ASSERT_TRUE(server.wait_for_requests(1, 5s)); }, &status);
  // ready means send returned within kReturnBound of the cancel instead of waiting out the 5 s
  // delay.
  EXPECT_EQ(status, std::future_status::ready);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(response.error().message(), "Request cancelled");
}

TEST(HttpClient, CancelWhileReadingASlowBody) {
  FakeHttpServer server;
  CannedResponse canned;
  canned.chunks.assign(100, "tick\n");
  canned.chunk_interval = 100ms;  // 10 s in all
  server.enqueue(canned);

  Request request;
  request.url = server.url("/slow-body");
  std::future_status status{};
  // Waiting 300 ms after the request lets a few of the 100 ms chunks arrive, so the cancel lands
  // mid-body; partial data must still give kCancelled, not a short success.
  auto response = send_async_and_cancel_when(
      request, CancelToken(),
      [&] {
        ASSERT_TRUE(server.wait_for_requests(1, 5s));
        std::this_thread::sleep_for(300ms);  // let a few chunks arrive
      },
      &status);
  EXPECT_EQ(status, std::future_status::ready);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kCancelled);
}

// A loopback listener that never accepts and whose accept queue is full:
// the kernel drops further SYNs, so a client's connect stays pending.
class StalledListener {
 public:
  StalledListener() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The zeroed address binds port 0, so the kernel picks a free port, which getsockname reads
    // back; a backlog of 0 keeps the accept queue as small as the kernel allows.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 0) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot set up the stalled listener";
      return;
    }
    m_port = ntohs(address.sin_port);
    // Four non-blocking connects fill the tiny queue. Their results are ignored, and the sockets
    // stay open until the destructor so the queue stays full.
    for (int i = 0; i < 4; ++i) {
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      m_fillers.push_back(filler);
    }
    // Gives the fillers' handshakes time to settle before the test connects.
    std::this_thread::sleep_for(100ms);
  }
  ~StalledListener() {
    for (int fd : m_fillers) ::close(fd);
    ::close(m_listener);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/x"; }

 private:
  int m_listener = -1;
  int m_port = 0;
  std::vector<int> m_fillers;
};

TEST(HttpClient, ConnectTimeoutAndCancelWhileConnecting) {
  StalledListener listener;

  Request request;
  request.url = listener.url();
  // Only connect_timeout is short, so kTimeout shows that it bounds the pending connect itself,
  // well inside the 5 s overall timeout.
  request.connect_timeout = 200ms;
  request.timeout = 5s;
  auto timed_out = send(request);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::kTimeout);

  // With a long connect timeout, only the cancel after 200 ms can end the pending connect.
  request.connect_timeout = 10s;
  std::future_status status{};
  auto response = send_async_and_cancel_when(
      request, CancelToken(), [] { std::this_thread::sleep_for(200ms); }, &status);
  EXPECT_EQ(status, std::future_status::ready);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kCancelled);
}

TEST(HttpClient, ReasonPhraseTable) {
  // Covers common and rarer reason phrases; unassigned codes and values outside 100..599 give an
  // empty string.
  const std::vector<std::pair<long, std::string_view>> cases = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {413, "Payload Too Large"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      {0, ""},
      {99, ""},
      {306, ""},
      {419, ""},
      {509, ""},
      {600, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(HttpClient, ParseJsonBodyErrorDoesNotEchoTheBody) {
  Response response;
  // A malformed JSON body holding a secret: the parse error must mention neither the secret nor
  // the text around the point of failure.
  response.body = R"({"token": "sk-secret" oops)";
  auto parsed = parse_json_body(response);
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), Not(HasSubstr("sk-secret")));
  EXPECT_THAT(parsed.error().message(), Not(HasSubstr("oops")));
}

}  // namespace
}  // namespace tandemix::http
