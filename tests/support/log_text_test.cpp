/*
 * Table of inputs run through log_safe and debug_quoted. The quoted form adds surrounding quotes
 * and also escapes quote and backslash, which log_safe leaves as they are.
 */
#include "support/log_text.hpp"

#include <gtest/gtest.h>

namespace tandemix {
namespace {

TEST(LogText, EscapesEverythingThatCouldForgeOrHideALine) {
  struct Case {
    std::string in;
    const char* safe;
    const char* quoted;
  };
  const Case cases[] = {
      {"/callback?code=1", "/callback?code=1", "\"/callback?code=1\""},
      {"a\nFAKE ERROR line", "a\\nFAKE ERROR line", "\"a\\nFAKE ERROR line\""},
      {"a\r\n\t", "a\\r\\n\\t", "\"a\\r\\n\\t\""},
      {std::string("nul\0x", 5), "nul\\0x", "\"nul\\0x\""},
      {"esc\x1b[2Jbell\x07", "esc\\u{1b}[2Jbell\\u{7}", "\"esc\\u{1b}[2Jbell\\u{7}\""},
      {"del\x7f", "del\\u{7f}", "\"del\\u{7f}\""},
      {"c1\xc2\x9b", "c1\\u{9b}", "\"c1\\u{9b}\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u{2028}ps\\u{2029}", "\"ls\\u{2028}ps\\u{2029}\""},
      {"bad\xff\xfe", "bad\\xff\\xfe", "\"bad\\xff\\xfe\""},
      {"cut\xe2\x82", "cut\\xe2\\x82", "\"cut\\xe2\\x82\""},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf", "\"overlong\\xc0\\xaf\""},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80", "\"surrogate\\xed\\xa0\\x80\""},
      {"quote\" back\\slash", "quote\" back\\slash", "\"quote\\\" back\\\\slash\""},
      {"caf\xc3\xa9 \xf0\x9f\x94\x91", "caf\xc3\xa9 \xf0\x9f\x94\x91",
       "\"caf\xc3\xa9 \xf0\x9f\x94\x91\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.safe);
    EXPECT_EQ(log_safe(c.in), c.safe);
    EXPECT_EQ(debug_quoted(c.in), c.quoted);
  }
}

}  // namespace
}  // namespace tandemix
