// The strict UTF-8 checks and character-boundary arithmetic.
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tandemix {
namespace {

TEST(Utf8, BoundariesAndValidation) {
  EXPECT_TRUE(is_valid_utf8("plain é 😀"));
  EXPECT_EQ(first_invalid_utf8("ab\xc0\x80"), 2u);         // overlong
  EXPECT_EQ(first_invalid_utf8("\xed\xa0\x80"), 0u);       // surrogate
  EXPECT_EQ(first_invalid_utf8("a\xf4\x90\x80\x80"), 1u);  // above U+10FFFF
  EXPECT_EQ(first_invalid_utf8("abc\xe2\x82"), 3u);        // truncated
  // é takes two bytes and 😀 four, so a two-character prefix is six bytes; the suffix offset counts
  // two characters back from the end.
  const std::string text = "é😀abcdé";
  EXPECT_EQ(text.substr(0, utf8_prefix_bytes(text, 2)), "é😀");
  EXPECT_EQ(text.substr(utf8_suffix_offset(text, 2)), "dé");
  EXPECT_EQ(utf8_length(text), 7u);
  // Asking for more characters than exist clamps to the whole string.
  EXPECT_EQ(utf8_prefix_bytes("ab", 4), 2u);
  EXPECT_EQ(utf8_suffix_offset("ab", 4), 0u);
}

}  // namespace
}  // namespace tandemix
