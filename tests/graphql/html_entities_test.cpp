// HTML character references as the catalogue answer carries them.
#include "graphql/html_entities.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tandemix::graphql {
namespace {

// Sorted order plus adjacent_find finding no equal neighbours proves every name occurs once, since
// in a sorted table any duplicate would sit next to its twin.
TEST(HtmlEntities, TableHoldsTheSemicolonNamesSortedAndUnique) {
  auto table = named_references();
  EXPECT_EQ(table.size(), 2125u);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  EXPECT_EQ(std::adjacent_find(table.begin(), table.end(),
                               [](const auto& a, const auto& b) { return a.name == b.name; }),
            table.end());
}

// The input and the exact bytes decode_html_entities must return for it; non-ASCII output is
// spelled as escaped UTF-8 bytes.
struct DecodeCase {
  const char* input;
  const char* expected;
};

class HtmlDecode : public ::testing::TestWithParam<DecodeCase> {};

// Each DecodeCase listed below runs as its own instance of this test.
TEST_P(HtmlDecode, Decodes) {
  EXPECT_EQ(decode_html_entities(GetParam().input), GetParam().expected);
}

// The cases show that a reference must end in a semicolon and name a known entity or a valid code
// point, or it is kept verbatim. Decoding resumes after each consumed reference, so in "&amp;lt;"
// only "&amp;" is decoded and "lt;" stays literal. In "&&amp;" the first "&" starts no reference
// and is copied as is.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlDecode,
    ::testing::Values(DecodeCase{"Tom &amp; Jerry", "Tom & Jerry"},
                      DecodeCase{"&lt;b&gt; &quot;q&quot; &apos;", "<b> \"q\" '"},
                      DecodeCase{"&AMP;&Aacute;&aacute;", "&\xC3\x81\xC3\xA1"},
                      // Names with two code points.
                      DecodeCase{"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},
                      DecodeCase{"&#65;&#x42;&#X43;&#0000068;", "ABCD"},
                      DecodeCase{"&#x1F600;", "\xF0\x9F\x98\x80"},
                      // Not references: no semicolon, unknown name, bad or out-of-range numbers.
                      DecodeCase{"AT&T &amp rock", "AT&T &amp rock"},
                      DecodeCase{"&notaname; &;", "&notaname; &;"},
                      DecodeCase{"&#xD800; &#x110000; &#99999999999; &#; &#x;",
                                 "&#xD800; &#x110000; &#99999999999; &#; &#x;"},
                      // One pass only: the replacement is not read again.
                      DecodeCase{"&amp;lt;", "&lt;"}, DecodeCase{"&&amp;", "&&"},
                      DecodeCase{"trailing &", "trailing &"}, DecodeCase{"", ""}));

// The parsed document is rewritten in place: object keys and numbers stay as they are, and nested
// arrays and objects are walked.
TEST(HtmlEntities, DecodesInsideStringValuesOnly) {
  auto doc = parse_json(R"({"a&amp;b": "x &amp; y", "n": 5, "list": ["&lt;", {"k": "&quot;"}]})");
  ASSERT_TRUE(doc);
  decode_html_entities_in_strings(*doc);
  // The decoded quote reappears escaped only because dump_json escapes it when writing the string.
  EXPECT_EQ(dump_json(*doc).value(), R"({"a&amp;b":"x & y","n":5,"list":["<",{"k":"\""}]})");
}

}  // namespace
}  // namespace tandemix::graphql
