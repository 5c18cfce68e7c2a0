// What the HTTP client accepts from a hostile or broken server: body sizes,
// deep JSON bodies, where a failed transfer stopped and what the exchange
// named as its cause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/endpoint_set.hpp"
#include "kit/fake_http_server.hpp"
#include "support/http.hpp"

namespace tandemix::http {
namespace {

using testkit::CannedResponse;
using testkit::FakeHttpServer;
using namespace std::chrono_literals;

// One mebibyte, 1,048,576 bytes; limits and sizes below are multiples of it, so the expected
// messages name whole MiB.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// A 200 reply of exactly `bytes` filler characters, so its length is declared up front and a
// refusal can come before any body is read.
CannedResponse sized(std::size_t bytes) {
  return CannedResponse::text(200, std::string(bytes, 'x'));
}

// Chunked, so no length is declared: the limit can only act while reading.
CannedResponse streamed(std::size_t chunks, std::size_t chunk_bytes) {
  CannedResponse canned;
  // The total is chunks × chunk_bytes: 40 × 64 KiB is 2.5 MiB, which places that row past its 2
  // MiB limit.
  canned.chunks.assign(chunks, std::string(chunk_bytes, 'y'));
  return canned;
}

// Each row gives either the exact refusal text or the body size that must arrive whole; exactly 1
// MiB against 1 MiB is accepted, so the limit is inclusive and one byte more is refused.
TEST(HttpLimits, BodySizeTable) {
  struct Case {
    const char* name;
    CannedResponse reply;
    std::size_t limit;
    std::optional<std::string> error;  // none: accepted whole
    std::size_t body_size = 0;
  };
  // The default-limit rows place kDefaultMaxBodyBytes between 31 MiB accepted and 33 MiB refused,
  // with the message naming 32 MiB; 200 × 64 KiB is 12.5 MiB against 1 MiB.
  const std::vector<Case> cases = {
      {"exactly at the limit", sized(kMiB), kMiB, std::nullopt, kMiB},
      {"declared length past the limit", sized(kMiB + 1), kMiB, "Response too large (limit 1 MiB)"},
      {"chunked past the limit", streamed(40, 64 * 1024), 2 * kMiB,
       "Response too large (limit 2 MiB)"},
      // Far more than the limit on offer: the transfer stops at the limit.
      {"stream far past the limit", streamed(200, 64 * 1024), kMiB,
       "Response too large (limit 1 MiB)"},
      {"default limit, 33 MiB body", sized(33 * kMiB), kDefaultMaxBodyBytes,
       "Response too large (limit 32 MiB)"},
      {"default limit, 31 MiB body", sized(31 * kMiB), kDefaultMaxBodyBytes, std::nullopt,
       31 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.enqueue(c.reply);
    Request request;
    request.url = server.url("/big");
    request.max_body_bytes = c.limit;
    auto response = send(request);
    if (c.error) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(), *c.error);
      // The kind is checked as well as the text, so a refusal is told apart from other failures
      // without matching wording.
      EXPECT_TRUE(response.error().is(ErrorKind::kTooLarge));
    } else {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->body.size(), c.body_size);
    }
    server.stop();
  }
}

// The reply declares a 2 MiB body against a 1 MiB limit; a HEAD answer has no body, so the
// declared length alone must not cause a size refusal.
TEST(HttpLimits, HeadIgnoresTheDeclaredLength) {
  FakeHttpServer server;
  server.on("HEAD", "/file", [](const testkit::RecordedRequest&) {
    CannedResponse canned = CannedResponse::text(200, std::string(2 * kMiB, 'z'));
    return canned;
  });
  Request request;
  request.method = "HEAD";
  request.url = server.url("/file");
  request.max_body_bytes = kMiB;
  auto response = send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
}

// Both deep rows are refused at 256 levels, whether 50,000 bare levels or 300 inside an object,
// and the syntax row names only a byte offset; no expected message repeats body text.
TEST(HttpLimits, DeepJsonBodiesAreRefusedWithoutEchoingThem) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {std::string(50000, '[') + std::string(50000, ']'),
       "Response body is not valid JSON (JSON nested deeper than 256 levels)"},
      {R"({"a":)" + std::string(300, '[') + "\"sk-secret\"" + std::string(300, ']') + "}",
       "Response body is not valid JSON (JSON nested deeper than 256 levels)"},
      {R"({"token":"sk-secret" x})", "Response body is not valid JSON (at byte 22)"},
  };
  for (const auto& c : cases) {
    Response response;
    response.status = 200;
    response.body = c.body;
    auto parsed = parse_json_body(response);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  Response fine;
  // 256 levels still parses, so refusal starts at 257.
  fine.body = std::string(256, '[') + std::string(256, ']');
  EXPECT_TRUE(parse_json_body(fine));
}

// Where a failure came says whether the other side answered: once the
// final answer's status line is in, its status stands and it was reached.
TEST(HttpLimits, FailuresSayWhetherTheHeadHadArrivedAndWhy) {
  // after_head says whether the final status line arrived, http_status is 0 when no status stands,
  // unreachable says nothing answered, and reason carries a time-out or cut-off cause when one
  // applies.
  struct Case {
    const char* name;
    std::optional<CannedResponse> reply;  // none: nothing listens
    bool after_head;
    ErrorKind kind;
    int status;  // Error::http_status
    bool unreachable;
    std::optional<FailureReason> reason;
    bool follow_redirects = false;
  };
  // Against the 700 ms time-out, a 3 s delay always runs out; slow_body gets its head and first
  // chunk in, so its time-out lands after the head with 200 kept.
  CannedResponse slow_head = CannedResponse::text(200, "late");
  slow_head.delay = 3s;
  CannedResponse slow_body;
  slow_body.chunks = {"first part", "never in time"};
  slow_body.chunk_interval = 3s;
  // 100 × 64 KiB is 6.25 MiB against 1 MiB; this row expects status 0 and no reason, only
  // kTooLarge.
  CannedResponse too_big = streamed(100, 64 * 1024);
  // The head arrives with 503, then the connection drops mid-body; cut_success repeats it with
  // 200, so both show the status standing once the head was in.
  CannedResponse cut_error;
  cut_error.status = 503;
  cut_error.content_type = "application/json";
  cut_error.chunks = {"{\"type\":\"error\",\"er"};
  cut_error.drop_after_chunks = true;
  CannedResponse cut_success = cut_error;
  cut_success.status = 200;
  // A declared length the body never reaches: libcurl's "transfer closed
  // with N bytes remaining to read".
  CannedResponse cut_short = cut_success;
  cut_short.declared_length = 4000;
  const std::string refused_url =
      "http://127.0.0.1:" + std::to_string(refusing_loopback_port()) + "/x";
  // With redirects followed, the 302 head is not the final answer, so this row expects after_head
  // false, status 0 and unreachable.
  CannedResponse to_nowhere = CannedResponse::text(302, "");
  to_nowhere.headers = {{"Location", refused_url}};
  constexpr auto kTimeout = FailureReason::kTimeout;
  constexpr auto kCutOff = FailureReason::kCutOff;
  const Case cases[] = {
      {"connection refused", std::nullopt, false, ErrorKind::kNetwork, 0, true, std::nullopt},
      {"time-out before the head", slow_head, false, ErrorKind::kTimeout, 0, true, kTimeout},
      {"time-out while reading the body", slow_body, true, ErrorKind::kTimeout, 200, false,
       kTimeout},
      {"body past the limit", too_big, true, ErrorKind::kTooLarge, 0, false, std::nullopt},
      {"cut off after a 503 head", cut_error, true, ErrorKind::kNetwork, 503, false, kCutOff},
      {"cut off after a 200 head", cut_success, true, ErrorKind::kNetwork, 200, false, kCutOff},
      {"shorter than its declared length", cut_short, true, ErrorKind::kNetwork, 200, false,
       kCutOff},
      {"redirected to a refused address", to_nowhere, false, ErrorKind::kNetwork, 0, true,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    Request request;
    request.timeout = 700ms;
    request.max_body_bytes = kMiB;
    request.follow_redirects = c.follow_redirects;
    if (c.reply) {
      server.enqueue(*c.reply);
      request.url = server.url("/x");
    } else {
      request.url = refused_url;
    }
    auto response = send_detailed(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().after_head, c.after_head);
    EXPECT_EQ(response.error().error.kind(), c.kind);
    EXPECT_EQ(response.error().error.http_status(), c.status);
    EXPECT_EQ(response.error().error.unreachable(), c.unreachable);
    EXPECT_EQ(response.error().error.reason(), c.reason);
    // Only this row checks wording, to show the transport's own text survives into the message.
    if (std::string_view(c.name) == "shorter than its declared length") {
      EXPECT_NE(response.error().error.message().find("bytes remaining"), std::string::npos)
          << response.error().error.message();
    }
    server.stop();
  }
}

// What a status alone says of who answered: a redirect or a network's
// sign-in demand is never an API's own answer.
TEST(HttpLimits, StatusesThatNameNoApi) {
  // Redirect statuses and 511 give kNotVendor; 304, though 3xx, gives no reason.
  for (long status : {301L, 302L, 303L, 307L, 308L, 511L})
    EXPECT_EQ(status_reason(status), FailureReason::kNotVendor) << status;
  for (long status : {200L, 204L, 304L, 400L, 401L, 403L, 404L, 429L, 500L, 503L, 529L})
    EXPECT_EQ(status_reason(status), std::nullopt) << status;
}

// A redirect that is not followed says which scheme it led to.
TEST(HttpLimits, ARefusedRedirectNamesItsScheme) {
  FakeHttpServer server;
  const std::vector<std::pair<std::string, std::string>> locations = {
      {"file:///etc/passwd",
       "Refused to follow a redirect to a URL of scheme file; only http and https redirects are "
       "followed"},
      {"data:,hello",
       "Refused to follow a redirect to a URL of scheme data; only http and https redirects are "
       "followed"},
      {"FTP://127.0.0.1:9/x",
       "Refused to follow a redirect to a URL of scheme ftp; only http and https redirects are "
       "followed"},
  };
  for (const auto& [location, error] : locations) {
    // The init-capture copies the location into the handler, which the server keeps after this
    // iteration ends.
    server.on("GET", "/moved", [location = location](const auto&) {
      CannedResponse r = CannedResponse::text(302, "");
      r.headers = {{"Location", location}};
      return r;
    });
    Request request;
    request.url = server.url("/moved");
    request.follow_redirects = true;
    auto answer = send(request);
    ASSERT_FALSE(answer) << location;
    // The FTP row shows the scheme is named lower-cased.
    EXPECT_EQ(answer.error().message(), error) << location;
    EXPECT_EQ(answer.error().reason(), FailureReason::kNotVendor) << location;
  }
  // From https (the fakes speak plain http, so the text is asked directly).
  EXPECT_EQ(redirect_refused_text("https://releases.example/a", "http://mirror.example/a"),
            kRedirectDowngradeText);
  // From an https origin only https is accepted, so the wording narrows; an http target gets the
  // separate downgrade text.
  EXPECT_EQ(
      redirect_refused_text("https://releases.example/a", "file:///etc/passwd"),
      "Refused to follow a redirect to a URL of scheme file; only https redirects are followed");
  // A location whose scheme cannot be read is named only as another scheme, so none of its bytes
  // reach the message.
  EXPECT_EQ(redirect_refused_text("https://releases.example/a", "\x1b[31m:x"),
            "Refused to follow a redirect to a URL of another scheme; only https redirects "
            "are followed");
}

}  // namespace
}  // namespace tandemix::http
