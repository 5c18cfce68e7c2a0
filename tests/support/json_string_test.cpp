// append_json_string writes what dump_json writes for the same string, and
// refuses exactly the texts dump_json refuses (not UTF-8).
#include <gtest/gtest.h>

#include <random>

#include "support/json_parse.hpp"

namespace tandemix {
namespace {

// dump_json's text for `text`, or nothing when it refuses it.
std::optional<std::string> dumped(const std::string& text) {
  auto out = dump_json(Json(text));
  if (!out) return std::nullopt;
  return *out;
}

std::optional<std::string> appended(const std::string& text) {
  std::string out = "x";
  if (!append_json_string(out, text)) return std::nullopt;
  EXPECT_EQ(out[0], 'x') << "appends after what is there";
  return out.substr(1);
}

TEST(JsonStringTest, MatchesTheSerialiserOnATableOfTexts) {
  const std::vector<std::string> cases = {
      "",
      "plain words",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul \0 inside", 12),
      "\x01\x1f\x7f",
      "é ü ß — “quotes” ✓",
      "日本語のテキスト",
      "emoji 😀 and 𝄞",
      "\xEF\xBF\xBF \xF4\x8F\xBF\xBF",  // U+FFFF, U+10FFFF
      "{\"content\":[{\"type\":\"text\",\"text\":\"a\\nb\"}]}",
  };
  for (const auto& text : cases) {
    auto expected = dumped(text);
    ASSERT_TRUE(expected) << text;
    EXPECT_EQ(appended(text), expected) << text;
  }
}

TEST(JsonStringTest, EveryControlCharacterAndByteAgrees) {
  for (int byte = 0; byte < 256; ++byte) {
    std::string text = "a" + std::string(1, static_cast<char>(byte)) + "b";
    EXPECT_EQ(appended(text), dumped(text)) << "byte " << byte;
  }
}

TEST(JsonStringTest, RefusesWhatIsNotUtf8LikeTheSerialiser) {
  const std::vector<std::string> bad = {
      "\xC0\xAF",          // overlong
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",
      "\xC3",         // cut short
      "ok \xE2\x82",  // cut short at the end
      "\x80",         // lone continuation
      "\xFF",
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(dumped(text)) << "the serialiser accepts it";
    EXPECT_FALSE(appended(text));
  }
}

TEST(JsonStringTest, RandomBytesAgreeWithTheSerialiser) {
  std::mt19937 random(7);
  // Bytes drawn mostly from the interesting ranges.
  const std::vector<unsigned char> pool = {'a',  '"',  '\\', 0x00, 0x1F, 0x7F, 0x80, 0xBF, 0xC2,
                                           0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xA0, 0x90};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    size_t length = random() % 8;
    for (size_t i = 0; i < length; ++i)
      text.push_back(static_cast<char>(pool[random() % pool.size()]));
    EXPECT_EQ(appended(text), dumped(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace tandemix
