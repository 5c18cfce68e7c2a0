// Nesting limits on outside JSON, and walks over values of any depth.
#include <gtest/gtest.h>

#include <string>

#include "graphql/global_servers.hpp"
#include "graphql/html_entities.hpp"
#include "kit/test_kit.hpp"
#include "main/bridge.hpp"
#include "support/json_parse.hpp"

namespace tandemix {
namespace {

// The refusal text each parser here must give; 256 levels is the deepest accepted.
constexpr const char* kTooDeep = "JSON nested deeper than 256 levels";

// `depth` levels of containers around `core`: "[[[core]]]" or
// {"a":{"a":core}}.
std::string nested(size_t depth, bool objects = false, std::string core = "1") {
  std::string out;
  // An object level adds `{"a":` and `}`, six bytes, the longer of the two forms, so the reserve
  // covers both.
  out.reserve(depth * 6 + core.size());
  for (size_t i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
  out += core;
  for (size_t i = 0; i < depth; ++i) out += objects ? "}" : "]";
  return out;
}

// A value far deeper than any parse would allow, built without recursion.
Json deep_value(size_t depth, const Json& core) {
  // Each level is an array holding one object whose "&amp;" key carries core and whose "z" key
  // holds the next array; depth 2 gives [{"&amp;":core,"z":[core]}].
  Json root = Json::array();
  Json* at = &root;
  for (size_t i = 1; i < depth; ++i) {
    at->push_back(Json::object());
    Json& object = at->back();
    object["&amp;"] = core;
    object["z"] = Json::array();
    // Later pushes go only to this newest array, so `at` and the reference above stay valid.
    at = &object["z"];
  }
  at->push_back(core);
  return root;
}

TEST(JsonDepth, ParsersAcceptUpToTheLimitAndRefuseBeyond) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The mixed row wraps 256 arrays in one object for 257; the sibling row reaches 256 twice inside
  // one array, so depth counts along a path, not in total.
  const Case cases[] = {
      {"256 arrays", nested(256), true},
      {"256 objects", nested(256, true), true},
      {"257 arrays", nested(257), false},
      {"257 objects", nested(257, true), false},
      {"mixed, 257", "{\"a\":" + nested(256) + "}", false},
      {"deep but closed early, siblings at 256", "[" + nested(255) + "," + nested(255) + "]", true},
      {"50,000 levels (~100 KB)", nested(50000), false},
      {"1,000,000 levels, never closed", std::string(1000000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ordered = parse_json(c.text);
    auto free = parse_free_json(c.text);
    auto free_ordered = parse_free_json_ordered(c.text);
    EXPECT_EQ(ordered.has_value(), c.accepted);
    EXPECT_EQ(free.has_value(), c.accepted);
    EXPECT_EQ(free_ordered.has_value(), c.accepted);
    if (!c.accepted) {
      // The unclosed million-bracket row also gets the depth message, so depth is refused before
      // the missing closers are noticed.
      for (const auto* refused : {&ordered.error(), &free.error(), &free_ordered.error()}) {
        EXPECT_EQ(refused->message(), kTooDeep);
        // Callers tell a nesting refusal from a syntax error by its kind.
        EXPECT_TRUE(refused->is(ErrorKind::kTooLarge));
      }
    }
  }
}

TEST(JsonDepth, FreeParserKeepsTheLastKeyAndNamesOnlyTheOffset) {
  // The repeated "b" keeps its last value 2; the error below names only an offset, none of the
  // body text.
  auto value = parse_free_json(R"({"b":1,"a":{"k":"secret"},"b":2})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"a":{"k":"secret"},"b":2})");
  auto broken = parse_free_json(R"({"key":"sk-secret-value" x})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "at byte 26");
}

// Where a syntax error stands comes as a number, not only in the text.
TEST(JsonDepth, TheDetailedFreeParserNamesTheOffsetOfASyntaxError) {
  struct Case {
    std::string text;
    std::string message;
    std::optional<std::size_t> at_byte;
  };
  // at_byte is set only for syntax errors; an out-of-range number or too deep a nesting carries no
  // offset.
  const std::vector<Case> cases = {
      {R"({"key":"sk-secret-value" x})", "at byte 26", 26},
      {R"({"content":[{"te)", "at byte 17", 17},
      {"1e400", "number out of range", std::nullopt},
      {std::string(300, '['), "JSON nested deeper than 256 levels", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_free_json_detailed(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().error.message(), c.message) << c.text;
    EXPECT_EQ(parsed.error().at_byte, c.at_byte) << c.text;
  }
  EXPECT_TRUE(parse_free_json_detailed("[1,2]"));
}

TEST(JsonDepth, WalksHandleAnyDepthIteratively) {
  // 100,000 levels: far past what recursion on the default stack survives.
  const Json deep = deep_value(100000, "x&amp;y");

  // Each walk must finish on 100,000 levels without exhausting the stack.
  Json normal = normalize_json(deep);
  Json sorted = graphql::sort_json_keys(deep);
  // (A copy of such a value would recurse: build a second one instead.)
  Json decoded = deep_value(100000, "x&amp;y");
  graphql::decode_html_entities_in_strings(decoded);

  // Walk down the three results side by side.
  const Json* n = &normal;
  const Json* s = &sorted;
  const Json* d = &decoded;
  size_t levels = 1;
  // deep_value's shape gives one object per level; levels starts at 1 for the root array, so
  // 99,999 objects bring it to 100,000.
  while (n->is_array() && n->size() == 1 && n->front().is_object()) {
    const Json& no = n->front();
    const Json& so = s->front();
    const Json& dobj = d->front();
    // With keys "&amp;" and "z", '&' sorts before 'z', so the sorted copy also starts with
    // "&amp;".
    ASSERT_EQ(no.begin().key(), "&amp;");
    ASSERT_EQ(so.begin().key(), "&amp;");
    ASSERT_EQ(dobj.begin().key(), "&amp;") << "keys are never decoded";
    ASSERT_EQ(dobj["&amp;"], "x&y");
    n = &no["z"];
    s = &so["z"];
    d = &dobj["z"];
    ++levels;
  }
  EXPECT_EQ(levels, 100000u);
  EXPECT_EQ(*n, Json::array({"x&amp;y"}));
  EXPECT_EQ(*d, Json::array({"x&y"}));
}

TEST(JsonDepth, NormalisingKeepsFirstPositionsAndLastValues) {
  // A repeated key keeps its first position with its last value, so b stays before a but holds 3;
  // sorted order compares bytes, putting "A" before "z" before the two-byte UTF-8 "é".
  const struct {
    const char* in;
    const char* first_seen;
    const char* sorted;
  } cases[] = {
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})", R"({"a":2,"b":3})"},
      {R"([{"z":[],"y":{}},{"c":{"e":1,"d":2,"e":3}}])", R"([{"z":[],"y":{}},{"c":{"e":3,"d":2}}])",
       R"([{"y":{},"z":[]},{"c":{"d":2,"e":3}}])"},
      {R"({"\u00e9":1,"z":2,"A":3})", R"({"é":1,"z":2,"A":3})", R"({"A":3,"z":2,"é":1})"},
      {"7", "7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Json doc = parse_json(c.in).value();
    EXPECT_EQ(normalize_json(doc).dump(), c.first_seen);
    EXPECT_EQ(normalize_json(doc, KeyOrder::kSorted).dump(), c.sorted);
  }
}

// The envelope and args count toward depth: 254 object levels plus the "{}" core inside them make
// 1 + 254 + 1 = 256 and go through, while 300 object levels are refused with a reply naming only
// the depth.
TEST(JsonDepth, DeepBridgeMessagesAreRefusedBeforeTheDispatcher) {
  testkit::TestApp app;
  const std::string messages[] = {
      R"({"cmd":"execute_magic_operation","args":{"operationType":"x","context":)" + nested(50000) +
          "}}",
      R"({"cmd":"get_environment","args":)" + nested(300, true, "{}") + "}",
  };
  for (const auto& message : messages) {
    std::string reply;
    bridge::handle_bridge_message(
        app.app(), "main", "tandemix://localhost/", message,
        [&reply](std::string envelope) { reply = std::move(envelope); }, [] {});
    EXPECT_EQ(reply,
              std::string(R"({"ok":false,"error":"invalid bridge message: )") + kTooDeep + "\"}");
  }
  // At the limit, the same call goes through.
  std::string reply;
  bridge::handle_bridge_message(
      app.app(), "main", "tandemix://localhost/",
      R"({"cmd":"get_environment","args":)" + nested(254, true, "{}") + "}",
      [&reply](std::string envelope) { reply = std::move(envelope); }, [] {});
  EXPECT_TRUE(reply.starts_with(R"({"ok":true,)")) << reply;
}

}  // namespace
}  // namespace tandemix
