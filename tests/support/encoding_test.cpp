/*
 * Tests the base64, base64url and hex codecs: known vectors in both directions, round trips of
 * every byte value, an exhaustive check that only canonical text decodes, and the exact error
 * message for each kind of refused input. base64url here is the unpadded URL alphabet, and both
 * decoders reject any text that is not the unique encoding of its bytes.
 */
#include "support/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tandemix {
namespace {

// One byte string with its padded standard encoding and its unpadded URL encoding.
struct Vector {
  std::string bytes;
  std::string standard;
  std::string url;
};

// RFC 4648 section 10, plus bytes that land on "+" / "/" and "-" / "_".
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {std::string("\x00\x00\x00", 3), "AAAA", "AAAA"},
    {"\xff\xff\xff\xfe", "/////g==", "_____g"},
};

TEST(Base64, KnownVectorsEncodeAndDecode) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(base64_encode(v.bytes), v.standard);
    EXPECT_EQ(base64url_encode(v.bytes), v.url);
    auto standard = base64_decode(v.standard);
    ASSERT_TRUE(standard) << standard.error().message();
    EXPECT_EQ(*standard, v.bytes);
    auto url = base64url_decode(v.url);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, v.bytes);
  }
}

// Suffixes of the 0..255 string give every length from 0 to 256, so each remainder modulo 3 occurs
// and each byte value appears in some input.
TEST(Base64, RoundTripsEveryByteAtEveryLengthRemainder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t len = 0; len <= all.size(); len += 1) {
    const std::string bytes = all.substr(all.size() - len);
    ASSERT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
    ASSERT_EQ(base64url_decode(base64url_encode(bytes)).value(), bytes);
  }
}

// Whatever decodes must be the one canonical encoding of its result: checked
// over every text of up to 6 characters from a small alphabet that mixes
// padding, both alphabets' extra characters and characters whose low bits are
// zero or not.
TEST(Base64, OnlyCanonicalTextDecodes) {
  // A, Q and g have their low four bits clear while h does not; / is standard-only, - and _ are
  // URL-only, and = is padding.
  const std::string symbols = "AQgh/-=_";
  std::size_t accepted_standard = 0;
  std::size_t accepted_url = 0;
  for (std::size_t len = 0; len <= 6; ++len) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < len; ++i) count *= symbols.size();
    for (std::size_t n = 0; n < count; ++n) {
      std::string text;
      // Writes n in base 8, least significant digit first, so each n from 0 to 8^len - 1 gives a
      // distinct text of exactly len characters.
      for (std::size_t i = 0, rest = n; i < len; ++i, rest /= symbols.size()) {
        text += symbols[rest % symbols.size()];
      }
      if (auto bytes = base64_decode(text)) {
        ++accepted_standard;
        // Re-encoding must give back the exact text, which rules out accepting padding variants or
        // stray low bits.
        ASSERT_EQ(base64_encode(*bytes), text);
      }
      if (auto bytes = base64url_decode(text)) {
        ++accepted_url;
        ASSERT_EQ(base64url_encode(*bytes), text);
      }
    }
  }
  // Guards against a decoder that refuses everything.
  EXPECT_GT(accepted_standard, 100u);
  EXPECT_GT(accepted_url, 100u);
}

struct Refusal {
  std::string text;
  std::string message;
};

TEST(Base64, StandardDecodeRefusesNonCanonicalText) {
  // Standard decoding requires padding to a multiple of four. The messages tell apart a bad
  // length, misplaced padding, a last symbol whose unused low bits are set, and a symbol outside
  // the alphabet, giving its byte value and offset.
  const Refusal cases[] = {
      {"Zg", "Invalid input length."},                     // padding left out
      {"Zg=", "Invalid input length."},                    // padding cut short
      {"Zm9vY", "Invalid input length."},                  // impossible length
      {"Zg===", "Invalid input length."},                  // padding too long
      {"Z===", "Invalid padding"},                         // three "=" never occur
      {"====", "Invalid padding"},                         // nothing but padding
      {"Zg==Zg==", "Invalid padding"},                     // padding in the middle
      {"Zm=8", "Invalid padding"},                         // "=" before data
      {"Zm8==", "Invalid input length."},                  // extra "=" after "="
      {"Zm9v====", "Invalid padding"},                     // padding where none belongs
      {"Zm9vYg=a", "Invalid padding"},                     // data after "="
      {"Zm9vYm==", "Invalid last symbol 109, offset 5."},  // "m" leaves bits set
      {"Zh==", "Invalid last symbol 104, offset 1."},      // "h" leaves bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},       // "9" leaves bits set
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"-_8=", "Invalid symbol 45, offset 0."},  // URL alphabet
      {"Zm9\xff", "Invalid symbol 255, offset 3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = base64_decode(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(result.error().is(ErrorKind::kInvalidInput));
  }
}

TEST(Base64, UrlDecodeRefusesPaddingStandardAlphabetAndTrailingBits) {
  // The URL decoder refuses any padding, the + and / symbols, and lengths that leave one symbol
  // over (1 mod 4); it keeps the same trailing-bit rule.
  const Refusal cases[] = {
      {"Zg==", "Invalid padding"},
      {"Zm8=", "Invalid padding"},
      {"+/8", "Invalid symbol 43, offset 0."},
      {"_/8", "Invalid symbol 47, offset 1."},
      {"Z", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm9", "Invalid last symbol 57, offset 2."},
      {"Zm9v.", "Invalid symbol 46, offset 4."},
      {"Zm9v\r\n", "Invalid symbol 13, offset 4."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = base64url_decode(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(result.error().is(ErrorKind::kInvalidInput));
  }
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode(std::string("\x00\x01\xab\xff\x7f", 5)), "0001abff7f");
  EXPECT_EQ(hex_decode("0001ABff7f").value(), std::string("\x00\x01\xab\xff\x7f", 5));
  EXPECT_EQ(hex_decode("").value(), "");
  // An odd length, non-hex digits, a leading space and a 0x prefix are each refused rather than
  // skipped.
  for (const char* bad : {"abc", "0g", "zz", " 0", "0x00"}) {
    SCOPED_TRACE(bad);
    auto result = hex_decode(bad);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrorKind::kInvalidInput));
  }
}

}  // namespace
}  // namespace tandemix
