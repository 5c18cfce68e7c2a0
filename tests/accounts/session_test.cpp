/*
 * Tests two account helpers. The first is the display name chosen at sign-in from optional first
 * and last names, or else from the email. The second is the JWT expiry check, which reads the exp
 * claim from a token made by make_token and logs one of three outcome lines. Each expiry case
 * builds a token whose exp lies a given number of seconds from a fixed now. It then compares both
 * the returned validity and the captured log text, including the debug line carrying exp, now and
 * the difference.
 */
#include "accounts/session.hpp"

#include <gtest/gtest.h>

#include "kit/test_kit.hpp"
#include "support/encoding.hpp"

namespace tandemix::accounts {
namespace {

// Joins the Base64url header and payload with a fixed third segment; the valid cases below pass
// with it, so check_jwt_expiry decides on the payload's exp.
std::string make_token(const std::string& payload_json) {
  return base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(payload_json) +
         ".SIGNATURE";
}

TEST(SignInName, Rules) {
  using O = std::optional<std::string>;
  EXPECT_EQ(sign_in_name(O("First"), O("Last"), "x@y"), "First Last");
  EXPECT_EQ(sign_in_name(std::nullopt, O("Last"), "x@y"), "Last");
  EXPECT_EQ(sign_in_name(O("First"), std::nullopt, "x@y"), "First");
  // A present but empty name still counts as given: an empty first name with no last name yields
  // an empty string, not the email's local part.
  EXPECT_EQ(sign_in_name(O(""), std::nullopt, "jo@y"), "");
  // Two present empty names are still joined by their separating space.
  EXPECT_EQ(sign_in_name(O(""), O(""), "jo@y"), " ");
  // With no names the email is cut at its first @, so "jo@y@z" gives "jo"; text with no @ is kept
  // whole.
  EXPECT_EQ(sign_in_name(std::nullopt, std::nullopt, "jo@y@z"), "jo");
  EXPECT_EQ(sign_in_name(std::nullopt, std::nullopt, "no-at-sign"), "no-at-sign");
}

TEST(JwtExpiry, Boundaries) {
  constexpr int64_t kNow = 1'700'000'000;
  struct Case {
    int64_t remaining;
    bool valid;
    std::string line;
  };
  // remaining is exp minus now. Zero already counts as expired. Below 259200 seconds (three days)
  // the warning shows whole days rounded down, so 259199 gives 2. From three days on, the check
  // passes with the day count, 30 days plus 5 seconds giving 30.
  const Case cases[] = {
      {-5, false, "❌ [AUTH] JWT has expired (5 seconds ago)"},
      {0, false, "❌ [AUTH] JWT has expired (0 seconds ago)"},
      {1, true, "⚠️ [AUTH] JWT expires in 0 days (1 seconds)"},
      {259199, true, "⚠️ [AUTH] JWT expires in 2 days (259199 seconds)"},
      {259200, true, "✅ [AUTH] JWT is valid for 3 more days"},
      {30 * 86400 + 5, true, "✅ [AUTH] JWT is valid for 30 more days"},
  };
  for (const auto& c : cases) {
    const std::string token = make_token(R"({"exp":)" + std::to_string(kNow + c.remaining) + "}");
    // Declared inside the loop so each case checks the lines logged while its own capture object
    // is alive.
    testkit::LogCapture logs;
    EXPECT_EQ(check_jwt_expiry(token, kNow), c.valid) << c.remaining;
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
    EXPECT_TRUE(
        logs.contains("🕐 [AUTH] JWT expiry check: exp=" + std::to_string(kNow + c.remaining) +
                      ", now=1700000000, seconds_until_expiry=" + std::to_string(c.remaining)));
  }
  testkit::LogCapture logs;
  // exp is the lowest int64 value, so seconds ago is 1700000000 minus it, 9223372038554775808.
  // That is above the int64 maximum, so the expected line needs the difference taken without
  // signed wrap-around.
  EXPECT_FALSE(check_jwt_expiry(make_token(R"({"exp":-9223372036854775808})"), kNow));
  EXPECT_TRUE(logs.contains("❌ [AUTH] JWT has expired (9223372038554775808 seconds ago)"));
}

}  // namespace
}  // namespace tandemix::accounts
