// The schema preparation all three providers share: references inlined,
// definition sections removed, pydantic's wrappers unwrapped, and bounded
// on hostile input.
#include "llm/tool_schema.hpp"

#include <gtest/gtest.h>

#include "llm/claude_provider.hpp"
#include "llm/common.hpp"
#include "llm/gemini_provider.hpp"
#include "llm/openai_provider.hpp"

namespace tandemix::llm {
namespace {

using nlohmann::json;

// Each case is an input schema and the exact result expected from prepare_tool_schema, and each
// states one rule. SCOPED_TRACE puts the case's name on any failure, so a mismatch shows which
// rule broke.
TEST(PrepareToolSchema, Rules) {
  struct Case {
    const char* name;
    json input;
    json expected;
  };
  // Shared by the first case, whose expected output shows how keys merge: "type" and "enum" come
  // from this definition, but the referencing node's own "title" ("P") replaces the definition's
  // "Priority" and its "default" is kept.
  const json node_def = {{"type", "string"}, {"title", "Priority"}, {"enum", {"low", "high"}}};
  // Some cases need a closer look. In the pointer case, "~1" decodes to "/" and "%20" to a space.
  // In the oneOf case, the type is taken from the first branch that is not null ("string",
  // skipping the leading null) and only when the node has no type yet and a branch has one. In the
  // last object case, "$defs", "$ref" and "$schema" appear only as property names or inside
  // default and enum values, so they are data and must survive.
  const std::vector<Case> cases = {
      {"$defs reference inlined, keys beside it win, $defs removed",
       {{"type", "object"},
        {"$defs", {{"Priority", node_def}}},
        {"properties",
         {{"p", {{"$ref", "#/$defs/Priority"}, {"title", "P"}, {"default", "low"}}}}}},
       {{"type", "object"},
        {"properties",
         {{"p",
           {{"type", "string"}, {"title", "P"}, {"enum", {"low", "high"}}, {"default", "low"}}}}}}},
      {"draft-07 definitions, $schema and $id removed",
       {{"$schema", "http://json-schema.org/draft-07/schema#"},
        {"$id", "urn:x"},
        {"definitions", {{"n", {{"type", "integer"}}}}},
        {"properties", {{"count", {{"$ref", "#/definitions/n"}}}}}},
       {{"properties", {{"count", {{"type", "integer"}}}}}}},
      {"pointer into properties (zod's repeated schemas)",
       {{"properties",
         {{"a", {{"type", "array"}, {"items", {{"type", "object"}, {"required", {"id"}}}}}},
          {"b", {{"type", "array"}, {"items", {{"$ref", "#/properties/a/items"}}}}}}}},
       {{"properties",
         {{"a", {{"type", "array"}, {"items", {{"type", "object"}, {"required", {"id"}}}}}},
          {"b", {{"type", "array"}, {"items", {{"type", "object"}, {"required", {"id"}}}}}}}}}},
      {"escaped pointer tokens",
       {{"$defs", {{"a/b", {{"type", "string"}}}, {"c d", {{"type", "number"}}}}},
        {"properties", {{"x", {{"$ref", "#/$defs/a~1b"}}}, {"y", {{"$ref", "#/$defs/c%20d"}}}}}},
       {{"properties", {{"x", {{"type", "string"}}}, {"y", {{"type", "number"}}}}}}},
      {"unresolvable references dropped",
       {{"properties",
         {{"remote", {{"$ref", "https://example.com/s.json"}, {"description", "d"}}},
          {"missing", {{"$ref", "#/$defs/Nope"}}}}}},
       {{"properties", {{"remote", {{"description", "d"}}}, {"missing", json::object()}}}}},
      {"one-element allOf merged, the schema's keys win",
       {{"$defs", {{"Owner", {{"type", "object"}, {"description", "An owner"}}}}},
        {"properties",
         {{"owner", {{"allOf", {{{"$ref", "#/$defs/Owner"}}}}, {"description", "Who owns it"}}}}}},
       {{"properties", {{"owner", {{"type", "object"}, {"description", "Who owns it"}}}}}}},
      {"anyOf with null becomes a nullable type",
       {{"properties",
         {{"due",
           {{"anyOf", {{{"type", "string"}, {"format", "date-time"}}, {{"type", "null"}}}},
            {"default", nullptr},
            {"title", "Due"}}}}}},
       {{"properties",
         {{"due",
           {{"type", {"string", "null"}},
            {"format", "date-time"},
            {"default", nullptr},
            {"title", "Due"}}}}}}},
      {"anyOf of a reference and null",
       {{"$defs", {{"Owner", {{"type", "object"}, {"properties", {{"e", {{"type", "string"}}}}}}}}},
        {"properties", {{"o", {{"anyOf", {{{"$ref", "#/$defs/Owner"}}, {{"type", "null"}}}}}}}}},
       {{"properties",
         {{"o", {{"type", {"object", "null"}}, {"properties", {{"e", {{"type", "string"}}}}}}}}}}},
      {"oneOf keeps its first branch's type",
       {{"properties",
         {{"id", {{"oneOf", {{{"type", "null"}}, {{"type", "string"}}, {{"type", "number"}}}}}},
          {"typed", {{"type", "integer"}, {"oneOf", {{{"type", "string"}}}}}},
          {"untyped", {{"oneOf", {{{"const", 1}}}}}}}}},
       {{"properties",
         {{"id",
           {{"type", "string"},
            {"oneOf", {{{"type", "null"}}, {{"type", "string"}}, {{"type", "number"}}}}}},
          {"typed", {{"type", "integer"}, {"oneOf", {{{"type", "string"}}}}}},
          {"untyped", {{"oneOf", {{{"const", 1}}}}}}}}}},
      {"real unions are left alone",
       {{"anyOf", {{{"type", "string"}}, {{"type", "number"}}, {{"type", "null"}}}}},
       {{"anyOf", {{{"type", "string"}}, {{"type", "number"}}, {{"type", "null"}}}}}},
      {"one-element type list",
       {{"type", {"object"}}, {"properties", {{"n", {{"type", {"integer"}}}}}}},
       {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}}},
      {"names and values are not keywords",
       {{"properties",
         {{"$defs", {{"type", "string"}}},
          {"definitions", {{"type", "string"}}},
          {"$id", {{"type", "string"}}},
          {"opt", {{"default", {{"$ref", "#/x"}}}, {"enum", {{{"$schema", 1}}}}}}}}},
       {{"properties",
         {{"$defs", {{"type", "string"}}},
          {"definitions", {{"type", "string"}}},
          {"$id", {{"type", "string"}}},
          {"opt", {{"default", {{"$ref", "#/x"}}}, {"enum", {{{"$schema", 1}}}}}}}}}},
      {"not an object", json(nullptr), json(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole JSON trees are compared, so any extra key fails the case as surely as a missing one,
    // such as a "$defs" left behind.
    EXPECT_EQ(prepare_tool_schema(c.input), c.expected);
  }
}

// The definition Node refers to itself through children.items. Preparing the schema must still
// end, by expanding the reference a fixed number of times and then cutting it.
TEST(PrepareToolSchema, RecursiveReferencesAreCut) {
  const json schema = {
      {"$defs",
       {{"Node",
         {{"type", "object"},
          {"description", "A tree node"},
          {"properties",
           {{"name", {{"type", "string"}}},
            {"children", {{"type", "array"}, {"items", {{"$ref", "#/$defs/Node"}}}}}}}}}}},
      {"type", "object"},
      {"properties", {{"root", {{"$ref", "#/$defs/Node"}}}}},
  };
  json prepared = prepare_tool_schema(schema);
  // Walks down root, children.items, children.items, ... as long as a level still has
  // "properties", which marks it as a full expansion of Node.
  const json* node = &prepared["properties"]["root"];
  size_t expanded = 0;
  while (node->contains("properties")) {
    EXPECT_EQ((*node)["description"], "A tree node");
    EXPECT_EQ((*node)["properties"]["name"], (json{{"type", "string"}}));
    node = &(*node)["properties"]["children"]["items"];
    ++expanded;
  }
  // Exactly kMaxReferenceRepeats levels are fully expanded. The next level is the cut form, in
  // which "properties" is dropped but the definition's "type" and "description" are kept.
  EXPECT_EQ(expanded, kMaxReferenceRepeats);
  EXPECT_EQ(*node, (json{{"type", "object"}, {"description", "A tree node"}}));

  // A reference to the whole document is cut the same way.
  json self = prepare_tool_schema(
      {{"type", "object"}, {"properties", {{"next", {{"$ref", "#"}, {"description", "More"}}}}}});
  EXPECT_EQ(
      self["properties"]["next"]["properties"]["next"]["properties"]["next"]["properties"]["next"],
      (json{{"type", "object"}, {"description", "More"}}));
}

// Two ways a schema could make preparation blow up, reference fan-out and deep nesting. Each must
// end in a small result.
TEST(PrepareToolSchema, HostileSchemasStayBounded) {
  // Thirty definitions, each referring to the next twice: 2^30 expansions
  // if nothing stopped them.
  json defs = json::object();
  for (int i = 0; i < 30; ++i) {
    const std::string next = "#/$defs/D" + std::to_string(i + 1);
    defs["D" + std::to_string(i)] = {
        {"type", "object"}, {"properties", {{"a", {{"$ref", next}}}, {"b", {{"$ref", next}}}}}};
  }
  defs["D30"] = {{"type", "string"}};
  // Expanding D0 fully would give 2^30 leaves. The size check below shows that the repeat limit
  // keeps the output to a bounded size.
  json prepared = prepare_tool_schema({{"$defs", defs}, {"$ref", "#/$defs/D0"}});
  EXPECT_EQ(prepared["type"], "object");
  EXPECT_LT(prepared.dump().size(), 200'000u);

  // A schema nested 50,000 levels deep (about 600 KB of text) is replaced,
  // for every provider, instead of being walked.
  std::string text;
  // Each pass opens one object and one "items" value. The innermost "{}" and the 50,000 closing
  // braces then balance the text.
  for (int i = 0; i < 50000; ++i) text += R"({"type":"array","items":)";
  text += "{}" + std::string(50000, '}');
  provider::ToolSpec spec;
  spec.name = "deep";
  spec.input_schema = json::parse(text);
  // The parsed value is deeper than kMaxJsonDepth. That is the condition under which preparation
  // returns a bare object schema instead of recursing into it.
  EXPECT_TRUE(json_deeper_than(spec.input_schema, kMaxJsonDepth));
  EXPECT_EQ(prepare_tool_schema(spec.input_schema), (json{{"type", "object"}}));
  std::vector<provider::ToolSpec> specs;
  specs.push_back(std::move(spec));
  // Each provider's tool conversion falls back to the same bare object schema for an over-deep
  // input. The OpenAI form also carries an empty "properties" object.
  EXPECT_EQ(ClaudeProvider(ClaudeApiClient("k", {})).convert_tools(specs)[0]["input_schema"],
            (json{{"type", "object"}}));
  EXPECT_EQ(OpenAIProvider("k", {}).convert_tools(specs)[0]["function"]["parameters"],
            (json{{"type", "object"}, {"properties", json::object()}}));
  auto items = GeminiProvider("k", {}).convert_tools(specs);
  EXPECT_EQ(GeminiProvider::build_function_declaration(items[0])["parameters"],
            (json{{"type", "object"}}));

  // Within the JSON limit but deeper than any real schema: cut to {}.
  json nested = {{"type", "string"}};
  // 100 array levels wrap a string. This stays under the JSON depth limit but goes past
  // kMaxSchemaNesting, so only the nesting cut applies.
  for (int i = 0; i < 100; ++i) nested = json{{"type", "array"}, {"items", std::move(nested)}};
  json cut = prepare_tool_schema(nested);
  size_t levels = 0;
  // Counts the levels that still have "items". There are kMaxSchemaNesting + 1 of them, and below
  // that the schema has been cut.
  for (const json* at = &cut; at->contains("items"); at = &(*at)["items"]) ++levels;
  EXPECT_EQ(levels, kMaxSchemaNesting + 1);
}

}  // namespace
}  // namespace tandemix::llm
