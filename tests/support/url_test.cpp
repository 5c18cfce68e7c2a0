/*
 * Checks the URL helpers against the WHATWG URL Standard's results: scheme, host, port and path
 * from parse, host rendering and loopback tests, serialization, irregular slashes, scheme
 * detection, percent decoding, mapping to local file paths, and masking of secret values. parse
 * returns a result that tests as a bool and is dereferenced on success. Every other helper except
 * starts_with_scheme, percent_decode and the masking functions works on that parsed value, so
 * their answers follow from how the parser normalised the host.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

namespace tandemix::url {
namespace {

TEST(Url, ParsesSchemeAndHostAsTheStandardDoes) {
  struct Case {
    const char* input;
    const char* scheme;
    std::optional<std::string> host;
    const char* path;
  };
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

// Rejected: no scheme, a scheme starting with a digit, a special scheme with an empty host, spaces
// or forbidden characters in a host, a port above 65535 or with letters, bad IPv6 or IPv4 numbers,
// percent-encoded space in a host, and a port with no host.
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

// port is empty when it equals the scheme's default. 443 is the default only for https, so the
// custom scheme keeps it.
TEST(Url, DropsDefaultPorts) {
  EXPECT_FALSE(parse("https://example.com:443/")->port);
  EXPECT_EQ(parse("https://example.com:8443/")->port, 8443);
  EXPECT_EQ(parse("quillmar://login:443")->port, 443);
}

// Loopback is decided on the address the parser finds, never on how the text
// begins. IPv4-mapped ::ffff:127.x.y.z counts: a connection to it reaches the
// IPv4 loopback.
TEST(Url, HostAndLoopbackByAddress) {
  struct Case {
    const char* input;
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1/", "127.0.0.1", true},
      {"http://127.0.0.1:8080/mcp", "127.0.0.1", true},
      {"http://127.255.255.254/", "127.255.255.254", true},
      {"http://127.1/", "127.0.0.1", true},
      {"http://0x7f.0.0.1/", "127.0.0.1", true},
      {"http://2130706433/", "127.0.0.1", true},
      {"http://128.0.0.1/", "128.0.0.1", false},
      {"http://126.255.255.255/", "126.255.255.255", false},
      {"http://0.0.0.0/", "0.0.0.0", false},
      {"http://127.0.0.1.example.com/", "127.0.0.1.example.com", false},
      {"http://127.0.0.1.attacker.invalid:8080/", "127.0.0.1.attacker.invalid", false},
      {"http://127.evil/", "127.evil", false},
      {"http://localhost/", "localhost", true},
      {"http://LOCALHOST:3000/", "localhost", true},
      {"http://LocalHost/", "localhost", true},
      {"http://localhost.example.com/", "localhost.example.com", false},
      {"http://user:pw@127.0.0.1/", "127.0.0.1", true},
      {"http://127.0.0.1@evil.com/", "evil.com", false},
      {"http://127.0.0.1:80@evil.com:80/", "evil.com", false},
      {"http://[::1]/", "::1", true},
      {"http://[::1]:8080/", "::1", true},
      {"http://[0:0::1]/", "::1", true},
      {"http://[0:0:0:0:0:0:0:1]/", "::1", true},
      {"http://[::ffff:127.0.0.1]/", "::ffff:7f00:1", true},
      {"http://[::FFFF:7F00:1]/", "::ffff:7f00:1", true},
      {"http://[::ffff:128.0.0.1]/", "::ffff:8000:1", false},
      {"http://[::127.0.0.1]/", "::7f00:1", false},
      {"http://[::2]/", "::2", false},
      {"http://[::]/", "::", false},
      {"http://[2001:DB8::1]/", "2001:db8::1", false},
      {"HTTPS://EXAMPLE.COM:8443/", "example.com", false},
      {"tandemix://localhost/index.html", "localhost", true},
      {"quillmar://LOGIN", "login", false},
      {"mailto:someone@127.0.0.1", "", false},
      // Slashes other URL readers may take differently: never loopback.
      {"http://127.0.0.1\\@evil.com/", "127.0.0.1", false},
      {"http://evil.com\\@127.0.0.1/", "evil.com", false},
      {"http:\\\\127.0.0.1/", "127.0.0.1", false},
      {"http:/127.0.0.1/", "127.0.0.1", false},
      {"http:///127.0.0.1/", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse(c.input);
    ASSERT_TRUE(u);
    // host() prints IPv6 without brackets, unlike the parsed field in the first test, and writes
    // IPv4-mapped addresses as hex groups.
    EXPECT_EQ(host(*u), c.host);
    EXPECT_EQ(is_loopback(*u), c.loopback);
  }
}

// Written back with the host the parser read, so that what a caller judged
// on the parsed URL is what another reader of the text connects to.
TEST(Url, SerializeWritesTheParsedHost) {
  // Trailing dots on IPv4 hosts vanish because the number form is what is written; decimal
  // 2130706433 becomes dotted, and port 80, the http default, is dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1.:8080/mcp?x=1#f", "http://127.0.0.1:8080/mcp?x=1#f"},
      {"http://2130706433./mcp", "http://127.0.0.1/mcp"},
      {"http://0x7f.1.:9/", "http://127.0.0.1:9/"},
      {"HTTP://LocalHost:80/a", "http://localhost/a"},
      {"http://u:p@[0:0::1]:5/", "http://u:p@[::1]:5/"},
      {"https://example.com", "https://example.com"},
  };
  for (const auto& [input, expected] : cases) {
    auto parsed = url::parse(input);
    ASSERT_TRUE(parsed) << input;
    EXPECT_EQ(url::serialize(*parsed), expected) << input;
  }
}

// Two forward slashes before the host are regular, and so are three for file. For a special
// scheme, one or three slashes, a backslash among them, or a backslash right after the host counts
// as irregular; a backslash later in the path does not.
TEST(Url, IrregularSlashesAroundTheHost) {
  for (const char* plain : {"http://a/", "https://a/b\\c", "file:///etc/hosts", "quillmar://a/b"})
    EXPECT_FALSE(parse(plain)->irregular_slashes) << plain;
  for (const char* irregular : {"http:/a", "http:///a", "http:\\\\a", "http:/\\a", "https://a\\b",
                                "https://a\\@b/", "file:\\\\/etc"})
    EXPECT_TRUE(parse(irregular)->irregular_slashes) << irregular;
}

// Needs an ASCII letter first, then letters, digits, +, - or ., then a colon; a leading space
// fails.
TEST(Url, StartsWithScheme) {
  for (const char* yes : {"http:", "a+b-c.d:x", "Mailto:x"}) EXPECT_TRUE(starts_with_scheme(yes));
  for (const char* no : {"", " http://a", "1a:", "http", "//a", "h t:"})
    EXPECT_FALSE(starts_with_scheme(no)) << no;
}

// Only complete %XX escapes with hex digits of either case decode. Stray or short escapes stay as
// written, + stays +, and %00 yields a real NUL byte.
TEST(Url, PercentDecode) {
  EXPECT_EQ(percent_decode("%41%4a%4A"), "AJJ");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a%00b"), std::string("a\0b", 3));
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

// A path is given only when the path is absolute, the host is empty or localhost in any case,
// there is no port or user-info, and the slashes are regular, under any scheme. Query and fragment
// are dropped, and the path is percent-decoded.
TEST(Url, ToFilePathTable) {
  struct Case {
    const char* input;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///etc/hosts", "/etc/hosts"},
      {"file://localhost/etc/hosts", "/etc/hosts"},
      {"file://LOCALHOST/a%20b", "/a b"},
      {"file:/etc/hosts", "/etc/hosts"},
      {"file:///a?x=1#top", "/a"},
      {"file:///a%00b", std::string("/a\0b", 4)},  // the caller refuses it
      {"file:///%zz", "/%zz"},
      {"file://example.com/etc/hosts", std::nullopt},  // another machine's
      {"file:etc/hosts", std::nullopt},                // not absolute
      {"https://localhost/etc/hosts", "/etc/hosts"},   // any scheme
      {"https://localhost", std::nullopt},             // no path
      {"https://localhost:8443/etc/hosts", std::nullopt},
      {"https://user@localhost/etc/hosts", std::nullopt},
      {"http:/etc/hosts", std::nullopt},  // "etc" is the host
      {"http:\\\\localhost/etc/hosts", std::nullopt},
      {"ab:///etc/hosts", "/etc/hosts"},
      {"ab://Localhost/etc/hosts", "/etc/hosts"},
      {"ab://host/etc/hosts", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(to_file_path(*u), c.path) << c.input;
  }
}

// Empty keys mean every value is secret; named keys mask only exact, case-sensitive matches.
// User-info is masked either way.
TEST(UrlSecrets, MaskTable) {
  constexpr std::string_view kCodeAndState[] = {"code", "state"};
  struct Case {
    std::string_view text;
    SecretKeys keys;
    std::string_view masked;
  };
  const Case cases[] = {
      // Every value secret: user-info, every value and every bare piece go.
      {"https://user:pw@example.com:8443/mcp?key=abc&x=1#top",
       {},
       "https://***@example.com:8443/mcp?key=***&x=***#top"},
      {"http://127.0.0.1:3001/mcp", {}, "http://127.0.0.1:3001/mcp"},
      {"https://h/x?token=abc", {}, "https://h/x?token=***"},
      {"https://h/x?sk-secret&empty=&&", {}, "https://h/x?***&empty=***&&"},
      {"https://h/x?a=1?b=2", {}, "https://h/x?a=***?b=***"},
      {"https://h/x?a=b=c#k=v", {}, "https://h/x?a=***#k=v"},
      {"https://h/x#part?a=1", {}, "https://h/x#part?a=1"},  // all fragment
      {"https://u@h?x=1", {}, "https://***@h?x=***"},
      {"https://h/@x", {}, "https://h/@x"},  // "@" in the path
      {"--url=https://u:p@h/", {}, "--url=https://***@h/"},
      {"/cb?next=https://u:p@h/", {}, "/cb?next=***"},
      {"x=1", {}, "x=1"},  // no query
      {"", {}, ""},
      // Named keys only: the others stay readable, user-info still goes.
      {"/?code=4%2F0Abc&scope=email&state=xyz", kCodeAndState, "/?code=***&scope=email&state=***"},
      {"/cb", kCodeAndState, "/cb"},
      {"/?x=1?code=abc", kCodeAndState, "/?x=1?code=***"},
      {"/?code=a=b", kCodeAndState, "/?code=***"},
      {"/?Code=x&codes=y&flag&code", kCodeAndState, "/?Code=x&codes=y&flag&code"},
      {"https://u:p@h/?state=s&prompt=consent", kCodeAndState,
       "https://***@h/?state=***&prompt=consent"},
  };
  // The query starts at the first ? and ends at #, and each later ? starts a new pair. A value
  // runs to the next & or ?, so a=b=c masks as one value.
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text, c.keys), c.masked) << c.text;

  // mask_query takes bare query text. Every value is secret unless keys are given, and a piece
  // with no = is masked whole.
  EXPECT_EQ(mask_query("x=1&y=a%20b"), "x=***&y=***");
  EXPECT_EQ(mask_query("sk-secret"), "***");
  EXPECT_EQ(mask_query(""), "");
  EXPECT_EQ(mask_query("code=1&scope=email", kCodeAndState), "code=***&scope=email");
}

}  // namespace
}  // namespace tandemix::url
