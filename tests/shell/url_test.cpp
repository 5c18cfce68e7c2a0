/*
 * Table tests for the URL parser: the scheme, host and path each accepted input yields, the inputs
 * it must refuse, and which ports it drops as defaults.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

namespace tandemix::url {
namespace {

TEST(Url, ParsesSchemeAndHostAsTheStandardDoes) {
  struct Case {
    const char* input;
    const char* scheme;
    // std::nullopt means the URL has no authority at all, as in "scheme:path"; an empty string
    // means an authority whose host is empty, as after "///".
    std::optional<std::string> host;
    const char* path;
  };
  // Schemes are lowercased in every case. The http, https and file cases also get lowercased
  // hosts, normalised numeric IPv4, compressed IPv6 and non-ASCII hosts in punycode, while other
  // schemes keep the host's case. Surrounding whitespace is stripped, and a file URL's localhost
  // becomes an empty host.
  const Case cases[] = {
      {"quillmar://login", "quillmar", "login", ""},
      {"quillmar://auth-success/", "quillmar", "auth-success", "/"},
      {"quillmar://auth-success?code=1#x", "quillmar", "auth-success", ""},
      {"QUILLMAR://login", "quillmar", "login", ""},
      {"quillmar://LOGIN", "quillmar", "LOGIN", ""},  // opaque hosts keep their case
      {"quillmar:login", "quillmar", std::nullopt, "login"},
      {"quillmar:///login", "quillmar", "", "/login"},
      {"quillmar://login:8080/x", "quillmar", "login", "/x"},
      {"HTTPS://Example.COM/a", "https", "example.com", "/a"},
      {"https:example.com", "https", "example.com", ""},
      {"http://127.1/", "http", "127.0.0.1", "/"},
      {"http://0x7f.0.0.1/", "http", "127.0.0.1", "/"},
      {"http://[::1]:80/", "http", "[::1]", "/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http", "[2001:db8::1:0:0:1]", "/"},
      {"http://b\xc3\xbc"
       "cher.de/",
       "http", "xn--bcher-kva.de", "/"},
      {"  mailto:someone@example.com \n", "mailto", std::nullopt, "someone@example.com"},
      {"file:///etc/hosts", "file", "", "/etc/hosts"},
      {"file://localhost/etc/hosts", "file", "", "/etc/hosts"},
      {"tandemix://localhost/index.html", "tandemix", "localhost", "/index.html"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->scheme, c.scheme) << c.input;
    EXPECT_EQ(u->host, c.host) << c.input;
    EXPECT_EQ(u->path, c.path) << c.input;
  }
}

TEST(Url, ReportsFailureWhereTheStandardDoes) {
  for (const char* bad :
       {"", "login", "//login", "1quillmar://login", "quillmar//login", "http://", "https:///",
        "http://exa mple.com/", "quillmar://lo gin", "quillmar://a<b", "http://user@/",
        "http://example.com:99999/", "http://example.com:8o/", "http://[::1/",
        "http://[1:2:3:4:5:6:7:8:9]/", "http://1.2.3.256/", "http://1.2.3.4.5/",
        "http://exa%20mple.com/", "quillmar://:80/"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

// A port equal to the scheme's default is dropped and port stays empty, so 443 vanishes for https
// but is kept for a scheme that has no default.
TEST(Url, DropsDefaultPorts) {
  EXPECT_FALSE(parse("https://example.com:443/")->port);
  EXPECT_EQ(parse("https://example.com:8443/")->port, 8443);
  EXPECT_EQ(parse("quillmar://login:443")->port, 443);
}

}  // namespace
}  // namespace tandemix::url
