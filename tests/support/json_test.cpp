/*
 * Tests for the JSON layer. parse_json rejects malformed text and keeps duplicate object keys, and
 * normalize_json collapses them. read_json converts a parsed document into typed values: it is
 * strict about types and ranges and gives fixed error sentences. Records are described by
 * json_fields and enums by json_enum_names, and these drive both reading and writing. dump_json
 * reports invalid UTF-8 as an error value instead of throwing.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace tandemix {
namespace {

// A record with a required text, a required integer and an optional note, used by the record read
// and write tests.
struct Sample {
  std::string name;
  int64_t count = 0;
  std::optional<std::string> note;
};
inline auto json_fields(const Sample*) {
  // The tuple's order is the order write_json emits keys in, and the positions the array form
  // binds to.
  return std::make_tuple(json_field("name", &Sample::name), json_field("count", &Sample::count),
                         json_field("note", &Sample::note));
}

enum class Color { kRed, kGreen };
// The wire names are lowercase, and the enum test expects matching to be exact, so "Green" is
// refused.
inline auto json_enum_names(const Color*) {
  return std::array{std::pair{Color::kRed, std::string_view("red")},
                    std::pair{Color::kGreen, std::string_view("green")}};
}

// On a parse failure this fails the current test but still returns a null Json, so a case that
// expects read_json to fail is not hidden by a parser failure.
Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

TEST(JsonParse, RefusesTrailingGarbageAndKeepsDuplicateKeys) {
  EXPECT_FALSE(parse_json("{} x"));
  EXPECT_FALSE(parse_json("{\"a\":1,}"));
  EXPECT_FALSE(parse_json(""));
  Json doc = parse(R"({"a":1,"b":{"c":[1,2,{"d":true}]},"a":2})");
  // Three entries: "a":1, "b" and "a":2. normalize_json keeps "a" in its first place but with the
  // last value, 2, as the dump shows.
  ASSERT_EQ(doc.size(), 3u);  // both "a" entries kept
  Json normal = normalize_json(doc);
  EXPECT_EQ(normal.size(), 2u);
  EXPECT_EQ(normal["a"], 2);
  EXPECT_EQ(normal.dump(), R"({"a":2,"b":{"c":[1,2,{"d":true}]}})");
}

TEST(JsonRead, Integers) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // The INT64 limits are accepted and one above them is refused. "5.0" and "1e3" are refused even
  // though they are whole, so a number written with a fraction or an exponent never reads as an
  // integer.
  const Case cases[] = {
      {"5", true, 5},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},  // out of range
      {"5.0", false, 0},                  // fraction
      {"5.5", false, 0},
      {"\"5\"", false, 0},  // digits in a string
      {"true", false, 0},
      {"null", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    auto r = read_json<int64_t>(parse(c.text));
    EXPECT_EQ(bool(r), c.ok) << c.text;
    // Checking r here means an unexpected failure is reported once by the line above, instead of
    // dereferencing an error.
    if (c.ok && r) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
  // Narrower targets check their range: 2^31 does not fit int32 and -1 does not fit uint32.
  EXPECT_FALSE(read_json<int32_t>(parse("2147483648")));
  EXPECT_TRUE(read_json<int32_t>(parse("-2147483648")));
  EXPECT_FALSE(read_json<uint32_t>(parse("-1")));
  EXPECT_EQ(read_json<int64_t>(parse("\"5\"")).error().message(),
            "invalid type: string \"5\", expected i64");
}

TEST(JsonRead, TextAndOptional) {
  EXPECT_FALSE(read_json<std::string>(parse("5")));
  EXPECT_FALSE(read_json<std::string>(parse("null")));
  EXPECT_EQ(*read_json<std::string>(parse("\"x\"")), "x");
  auto empty = read_json<std::optional<std::string>>(parse("null"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  EXPECT_FALSE(read_json<std::optional<std::string>>(parse("3")));
}

TEST(JsonRead, RecordsInObjectAndArrayForm) {
  // The unknown key "extra" is ignored, key order does not matter, and the absent optional note
  // reads as empty.
  auto obj = read_json<Sample>(parse(R"({"count":3,"name":"a","extra":[1]})"));
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(obj->name, "a");
  EXPECT_EQ(obj->count, 3);
  EXPECT_FALSE(obj->note);

  // The array form binds by position: "b" goes to name, 4 to count and "n" to note.
  auto arr = read_json<Sample>(parse(R"(["b", 4, "n"])"));
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->name, "b");
  EXPECT_EQ(arr->note, "n");

  struct Bad {
    const char* text;
    const char* reason;
  };
  const Bad bad[] = {
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","count":"1"})", "invalid type: string \"1\", expected i64"},
      {R"(["a", 1])", "invalid length 2, expected struct Sample with 3 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct Sample"},
  };
  for (const auto& b : bad) {
    auto r = read_json<Sample>(parse(b.text));
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.reason) << b.text;
  }
}

TEST(JsonWrite, RecordsKeepDeclaredOrderAndNullForEmpty) {
  Sample s{"x", 2, std::nullopt};
  EXPECT_EQ(write_json(s).dump(), R"({"name":"x","count":2,"note":null})");
}

TEST(JsonEnum, ReadsWireNamesOnly) {
  EXPECT_EQ(*read_json<Color>(parse("\"green\"")), Color::kGreen);
  auto bad = read_json<Color>(parse("\"Green\""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown variant `Green`, expected one of `red`, `green`");
  EXPECT_EQ(write_json(Color::kRed), "red");
}

TEST(JsonRead, MapsAndLists) {
  // Unlike records, maps do not treat duplicate keys as an error: the later "a" wins, giving "2".
  auto m = read_json<std::map<std::string, std::string>>(parse(R"({"a":"1","a":"2","b":"3"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), "2");
  EXPECT_FALSE((read_json<std::map<std::string, std::string>>(parse(R"({"a":1})"))));
  EXPECT_FALSE(read_json<std::vector<int64_t>>(parse("[1,\"2\"]")));
  EXPECT_EQ(read_json<std::vector<int64_t>>(parse("[1,2]"))->size(), 2u);
}

TEST(JsonDump, InvalidUtf8IsAnErrorNotAThrow) {
  Json bad = std::string("\xff\xfe");
  auto text = dump_json(bad);
  EXPECT_FALSE(text);
}

}  // namespace
}  // namespace tandemix
