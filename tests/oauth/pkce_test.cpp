// PKCE pair and the URL text rules of the callback server.
#include "oauth/pkce.hpp"

#include <gtest/gtest.h>

#include <set>

#include "oauth/url_text.hpp"

namespace tandemix::oauth {
namespace {

// Fifty pairs are made, and each must have a 128-character alphanumeric verifier. Each challenge
// must be 43 characters with no '=', '+' or '/', the unpadded base64url length of a 32-byte
// SHA-256 digest. The challenge must also equal code_challenge of its own verifier, and all fifty
// verifiers must differ.
TEST(Pkce, VerifierAndChallengeHaveTheirShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto pair = pkce::generate_pkce_pair();
    ASSERT_EQ(pair.code_verifier.size(), 128u);
    for (char c : pair.code_verifier) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    ASSERT_EQ(pair.code_challenge.size(), 43u);
    EXPECT_EQ(pair.code_challenge.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(pair.code_challenge, pkce::code_challenge(pair.code_verifier));
    seen.insert(pair.code_verifier);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Pkce, ChallengeIsRfc7636S256) {
  // Appendix B of RFC 7636.
  EXPECT_EQ(pkce::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, EveryAlphabetCharacterTurnsUp) {
  std::set<char> chars;
  for (int i = 0; i < 20; ++i)
    for (char c : pkce::generate_pkce_pair().code_verifier) chars.insert(c);
  // Across 20 verifiers, 2560 characters in all, every one of the 62 letters and digits must
  // appear.
  EXPECT_EQ(chars.size(), 62u);
}

TEST(UrlText, PercentDecode) {
  struct Case {
    const char* raw;
    const char* decoded;
  } cases[] = {
      {"4%2F0Abc", "4/0Abc"}, {"a+b", "a+b"},   {"%zz%4", "%zz%4"}, {"%e2%9c%93", "\xE2\x9C\x93"},
      {"%FF%FE", "%FF%FE"},   {"100%", "100%"}, {"", ""},           {"%41%6a", "Aj"},
  };
  // '+' is not turned into a space, broken or cut-off escapes stay as written, and lower-case hex
  // is accepted. %FF%FE is kept undecoded while %e2%9c%93 decodes to one character.
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.raw), c.decoded) << c.raw;
}

TEST(UrlText, FormUrlencode) {
  // Spaces become '+', and other bytes get %XX with upper-case hex. Only '-', '_', '.', '*' and
  // alphanumerics stay as they are; '~' is escaped.
  EXPECT_EQ(form_urlencode("openid email profile"), "openid+email+profile");
  EXPECT_EQ(form_urlencode("http://127.0.0.1:8080"), "http%3A%2F%2F127.0.0.1%3A8080");
  EXPECT_EQ(form_urlencode("a-b_c.d*e~f"), "a-b_c.d*e%7Ef");
  EXPECT_EQ(form_urlencode("\xC3\xA9"), "%C3%A9");
}

TEST(UrlText, QueryAndParameters) {
  EXPECT_EQ(query_of("/?code=a&b=c"), "code=a&b=c");
  // The query ends at a second '?'. In a pair, the value stops at the next '='. A part with no '='
  // and an empty part are dropped, while an empty key is kept. Case and repeated keys are kept in
  // order.
  EXPECT_EQ(query_of("/?x=1?code=abc"), "x=1");
  EXPECT_EQ(query_of("/favicon.ico"), "");
  using Params = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_query("code=a=b"), (Params{{"code", "a"}}));
  EXPECT_EQ(parse_query("a=&flag&b=2&&=v"), (Params{{"a", ""}, {"b", "2"}, {"", "v"}}));
  EXPECT_EQ(parse_query("Code=x&code=y&code=z"),
            (Params{{"Code", "x"}, {"code", "y"}, {"code", "z"}}));
  EXPECT_EQ(parse_query(""), Params{});
}

TEST(UrlText, RedactTargetHidesCodeAndState) {
  // Only the code and state values become ***, and other parameters are untouched. A code after a
  // second '?' is still hidden, even though query_of ignores it.
  EXPECT_EQ(redact_target("/?code=4%2F0Abc&scope=email&state=xyz"),
            "/?code=***&scope=email&state=***");
  EXPECT_EQ(redact_target("/cb"), "/cb");
  EXPECT_EQ(redact_target("/?x=1?code=abc"), "/?x=1?code=***");
}

}  // namespace
}  // namespace tandemix::oauth
