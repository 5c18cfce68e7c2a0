// The run-time origin override of test builds: which origins count and what
// each address keeps.
#include "config/endpoint_set.hpp"

#include <gtest/gtest.h>

#include "config/endpoints.hpp"

namespace tandemix {
namespace {

EndpointSet sample() {
  EndpointSet e;
  e.backend_url = "http://127.0.0.1:9/graphql";
  e.web_app_url = "https://app.example.test";
  e.anthropic_api_url = "http://127.0.0.1:9/anthropic";
  e.update_endpoint = "http://127.0.0.1:9/update/{{target}}/{{current_version}}";
  e.google_auth_url = "https://auth.example.test/o/oauth2/v2/auth?x=1";
  e.analytics_api_key = "Q-US-1";
  e.environment = "production";
  return e;
}

TEST(EndpointSetTest, LoopbackOriginReplacesEveryOrigin) {
  for (const char* origin : {"http://127.0.0.1:41234", "http://localhost:1", "http://[::1]:65535",
                             "http://127.0.0.2:8080"}) {
    EndpointSet e = with_test_origin(sample(), origin);
    std::string o = origin;
    EXPECT_EQ(e.backend_url, o + "/graphql");
    EXPECT_EQ(e.web_app_url, o);
    EXPECT_EQ(e.anthropic_api_url, o + "/anthropic");
    EXPECT_EQ(e.update_endpoint, o + "/update/{{target}}/{{current_version}}");
    // Only the origin of the auth URL is swapped; its path and query string come through
    // unchanged.
    EXPECT_EQ(e.google_auth_url, o + "/o/oauth2/v2/auth?x=1");
    // Keys and names are not addresses.
    EXPECT_EQ(e.analytics_api_key, "Q-US-1");
    EXPECT_EQ(e.environment, "production");
  }
}

TEST(EndpointSetTest, AnythingButAPlainLoopbackOriginIsIgnored) {
  // Each entry differs from an accepted origin in one way: an empty or missing port, a path,
  // https, a non-loopback host, a non-digit or over-65535 port, userinfo or a suffix that moves
  // the real host elsewhere, uppercase, a longer IPv6 spelling, a trailing slash or query, or
  // leading whitespace.
  for (const char* origin :
       {"", "http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:80/x", "https://127.0.0.1:1",
        "http://example.test:80", "http://127.0.0.1:8x", "http://127.0.0.1:123456",
        "http://localhost.example.test:80", "http://127.0.0.1@evil.test:1",
        "http://127.0.0.1.example.test:1", "http://127.evil:1", "http://LOCALHOST:1",
        "http://[0:0::1]:1", "http://127.0.0.1:1/", "http://127.0.0.1:1?x",
        " http://127.0.0.1:1"}) {
    EndpointSet e = with_test_origin(sample(), origin);
    EXPECT_EQ(e.backend_url, "http://127.0.0.1:9/graphql") << origin;
    EXPECT_EQ(e.web_app_url, "https://app.example.test") << origin;
  }
}

TEST(EndpointSetTest, OrdinaryBuildsNeverHonourTheOverride) {
  // The test is skipped in test builds, where the override is compiled in. Otherwise the variable
  // is set to a valid loopback origin and removed afterwards, so later tests do not see it.
  if (endpoints::kTestEndpointOverride) GTEST_SKIP() << "a test build";
  ::setenv("TANDEMIX_TEST_ORIGIN", "http://127.0.0.1:1", 1);
  // compiled() must still give the built-in backend address even with a valid origin in the
  // environment.
  EXPECT_EQ(EndpointSet::compiled().backend_url, endpoints::kBackendUrl);
  ::unsetenv("TANDEMIX_TEST_ORIGIN");
}

}  // namespace
}  // namespace tandemix
