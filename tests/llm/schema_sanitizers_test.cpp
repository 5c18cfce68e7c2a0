// The three tool-schema cleaners: real-world MCP schemas from the fixture
// file through each provider's convert_tools (and, for Gemini, the
// declaration built per request), then the single rules as tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/test_kit.hpp"
#include "llm/claude_provider.hpp"
#include "llm/gemini_provider.hpp"
#include "llm/openai_provider.hpp"

namespace tandemix::llm {
namespace {

using nlohmann::json;

json load_fixture(const char* name) {
  auto path = std::filesystem::path(TANDEMIX_SOURCE_DIR) / "tests/fixtures/llm" / name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

provider::ToolSpec spec_from(const json& tool) {
  provider::ToolSpec spec;
  spec.name = tool.at("name").get<std::string>();
  if (tool.at("description").is_string())
    spec.description = tool.at("description").get<std::string>();
  spec.input_schema = tool.at("inputSchema");
  return spec;
}

std::vector<std::string> warnings(const testkit::LogCapture& logs, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& record : logs.records()) {
    if (record.level == logging::Level::kWarn && record.target == target) {
      out.push_back(record.message);
    }
  }
  return out;
}

ClaudeProvider claude() { return ClaudeProvider(ClaudeApiClient("sk-ant-test", {})); }
GeminiProvider gemini() { return GeminiProvider("AIza-test", {}); }
OpenAIProvider openai() { return OpenAIProvider("sk-test", {}); }

TEST(SchemaSanitizers, RealWorldMcpSchemasForEveryProvider) {
  json fixture = load_fixture("mcp_tool_schemas.json");
  ASSERT_FALSE(fixture["cases"].empty());
  for (const auto& c : fixture["cases"]) {
    SCOPED_TRACE(c["case"].get<std::string>());
    provider::ToolSpec spec = spec_from(c["tool"]);
    const json description = c["tool"]["description"];

    {
      testkit::LogCapture logs;
      auto tools = claude().convert_tools({spec});
      ASSERT_EQ(tools.size(), 1u);
      EXPECT_EQ(
          tools[0],
          (json{{"name", spec.name}, {"description", description}, {"input_schema", c["claude"]}}));
      EXPECT_EQ(warnings(logs, "quillmar_tandemix::llm::claude_provider"),
                c["claude_warnings"].get<std::vector<std::string>>());
    }
    {
      testkit::LogCapture logs;
      auto items = gemini().convert_tools({spec});
      ASSERT_EQ(items.size(), 1u);
      // The item keeps the schema as given; cleaning happens per request.
      EXPECT_EQ(items[0], (json{{"name", spec.name},
                                {"description", description},
                                {"parameters", spec.input_schema}}));
      json declaration = GeminiProvider::build_function_declaration(items[0]);
      EXPECT_EQ(
          declaration,
          (json{{"name", spec.name}, {"description", description}, {"parameters", c["gemini"]}}));
      EXPECT_EQ(warnings(logs, "quillmar_tandemix::llm::gemini_provider"),
                c["gemini_warnings"].get<std::vector<std::string>>());
    }
    {
      auto tools = openai().convert_tools({spec});
      ASSERT_EQ(tools.size(), 1u);
      EXPECT_EQ(
          tools[0],
          (json{
              {"type", "function"},
              {"function",
               {{"name", spec.name}, {"description", description}, {"parameters", c["openai"]}}}}));
      // Cleaning a cleaned schema changes nothing.
      json again = c["openai"];
      OpenAIProvider::sanitize_schema_for_openai(again);
      EXPECT_EQ(again, c["openai"]);
    }
  }
}

TEST(SchemaSanitizers, ToolListsKeepInputOrder) {
  std::vector<provider::ToolSpec> specs = {{"b_tool", "B", json::object()},
                                           {"a_tool", std::nullopt, json(nullptr)}};
  auto c = claude().convert_tools(specs);
  auto g = gemini().convert_tools(specs);
  auto o = openai().convert_tools(specs);
  ASSERT_EQ(c.size(), 2u);
  ASSERT_EQ(g.size(), 2u);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(c[0]["name"], "b_tool");
  EXPECT_EQ(c[1]["name"], "a_tool");
  EXPECT_TRUE(c[1]["description"].is_null());
  // A schema that is not an object passes through unchanged.
  EXPECT_TRUE(c[1]["input_schema"].is_null());
  EXPECT_EQ(g[1]["name"], "a_tool");
  EXPECT_TRUE(g[1]["description"].is_null());
  EXPECT_EQ(o[1]["function"]["name"], "a_tool");
  EXPECT_TRUE(o[1]["function"]["description"].is_null());
  EXPECT_TRUE(o[1]["function"]["parameters"].is_null());
  EXPECT_TRUE(claude().convert_tools({}).empty());
  // Keys serialise in ascending byte order.
  EXPECT_EQ(
      o[0].dump(),
      R"({"function":{"description":"B","name":"b_tool","parameters":{}},"type":"function"})");
}

struct Case {
  const char* name;
  json input;
  json expected;
  std::vector<std::string> warnings;
};

TEST(ClaudeSanitizer, Rules) {
  const std::string nested_any = "⚠️ Removing 'anyOf' from nested schema (may cause issues)";
  const std::vector<Case> cases = {
      {"top-level oneOf removed",
       {{"oneOf", json::array()}, {"type", "object"}},
       {{"type", "object"}},
       {"⚠️ Removing 'oneOf' from top-level schema (not supported by Claude API)"}},
      {"anyOf inside a property removed",
       {{"properties", {{"p", {{"anyOf", json::array({{{"type", "string"}}})}}}}}},
       {{"properties", {{"p", json::object()}}}},
       {nested_any}},
      {"allOf inside items removed",
       {{"items", {{"allOf", json::array()}, {"type", "string"}}}},
       {{"items", {{"type", "string"}}}},
       {"⚠️ Removing 'allOf' from nested schema (may cause issues)"}},
      {"string|null",
       {{"type", {"string", "null"}}},
       {{"type", "string"}},
       {"⚠️ Converting multi-type array [\"string\",\"null\"] to single type"}},
      {"null|string",
       {{"type", {"null", "string"}}},
       {{"type", "string"}},
       {"⚠️ Converting multi-type array [\"null\",\"string\"] to single type"}},
      {"single null stays an array", {{"type", {"null"}}}, {{"type", {"null"}}}, {}},
      {"null|null becomes string",
       {{"type", {"null", "null"}}},
       {{"type", "string"}},
       {"⚠️ Converting multi-type array [\"null\",\"null\"] to single type"}},
      {"integer|string",
       {{"type", {"integer", "string"}}},
       {{"type", "integer"}},
       {"⚠️ Converting multi-type array [\"integer\",\"string\"] to single type"}},
      {"file becomes string silently", {{"type", "file"}}, {{"type", "string"}}, {}},
      {"unknown type",
       {{"type", "date"}},
       {{"type", "string"}},
       {"⚠️ Unknown JSON Schema type 'date', defaulting to 'string'"}},
      {"oneOf inside default is not looked at",
       {{"default", {{"oneOf", json::array()}}}},
       {{"default", {{"oneOf", json::array()}}}},
       {}},
      {"additionalProperties false stays",
       {{"additionalProperties", false}},
       {{"additionalProperties", false}},
       {}},
      {"additionalProperties schema sanitised",
       {{"additionalProperties", {{"type", "file"}}}},
       {{"additionalProperties", {{"type", "string"}}}},
       {}},
      {"properties that is not an object is kept",
       {{"properties", "x"}},
       {{"properties", "x"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture logs;
    json before = c.input;
    EXPECT_EQ(ClaudeProvider::sanitize_json_schema_recursive(c.input, true), c.expected);
    EXPECT_EQ(c.input, before);  // the input is not changed
    EXPECT_EQ(warnings(logs, "quillmar_tandemix::llm::claude_provider"), c.warnings);
  }
  EXPECT_EQ(ClaudeProvider::sanitize_json_schema_recursive(json(nullptr), true), json(nullptr));
  // An array of schemas is walked element by element, as nested schemas.
  EXPECT_EQ(ClaudeProvider::sanitize_json_schema_recursive(
                json::array({{{"oneOf", 1}, {"type", "file"}}}), true),
            json::array({{{"type", "string"}}}));
}

TEST(GeminiSanitizer, Rules) {
  const std::vector<Case> cases = {
      {"string|null nullable",
       {{"type", {"string", "null"}}},
       {{"type", "string"}, {"nullable", true}},
       {}},
      {"null|integer nullable",
       {{"type", {"null", "integer"}}},
       {{"type", "integer"}, {"nullable", true}},
       {}},
      {"string|number first wins", {{"type", {"string", "number"}}}, {{"type", "string"}}, {}},
      {"three elements take the first",
       {{"type", {"null", "string", "number"}}},
       {{"type", "null"}},
       {}},
      {"null|null", {{"type", {"null", "null"}}}, {{"type", "string"}, {"nullable", true}}, {}},
      {"uri format dropped", {{"type", "string"}, {"format", "uri"}}, {{"type", "string"}}, {}},
      {"date-time kept",
       {{"type", "string"}, {"format", "date-time"}},
       {{"type", "string"}, {"format", "date-time"}},
       {}},
      {"enum format kept",
       {{"type", "string"}, {"format", "enum"}},
       {{"type", "string"}, {"format", "enum"}},
       {}},
      {"int64 under integer kept",
       {{"type", "integer"}, {"format", "int64"}},
       {{"type", "integer"}, {"format", "int64"}},
       {}},
      {"keywords removed",
       {{"type", "number"},
        {"minimum", 0},
        {"maximum", 9},
        {"exclusiveMinimum", 0},
        {"exclusiveMaximum", 9},
        {"default", 1},
        {"optional", true},
        {"anyOf", json::array()}},
       {{"type", "number"}},
       {}},
      {"nested objects cleaned at every level",
       {{"items", {{"properties", {{"x", {{"type", {"string", "null"}}, {"default", "a"}}}}}}}},
       {{"items", {{"properties", {{"x", {{"type", "string"}, {"nullable", true}}}}}}}},
       {}},
      {"parameters named like keywords survive",
       {{"properties", {{"default", {{"type", "string"}}}, {"optional", {{"type", "boolean"}}}}},
        {"required", {"default"}}},
       {{"properties", {{"default", {{"type", "string"}}}, {"optional", {{"type", "boolean"}}}}},
        {"required", {"default"}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture logs;
    json schema = c.input;
    GeminiProvider::clean_schema_for_gemini(schema);
    EXPECT_EQ(schema, c.expected);
    EXPECT_EQ(warnings(logs, "quillmar_tandemix::llm::gemini_provider"), c.warnings);
  }
}

json numbered_enum(size_t count) {
  json values = json::array();
  for (size_t i = 0; i < count; ++i) values.push_back("Zone/" + std::to_string(i));
  return values;
}

TEST(GeminiSanitizer, EnumsAreCutTo120Values) {
  for (size_t count : {size_t{120}, size_t{121}, size_t{400}}) {
    SCOPED_TRACE(count);
    testkit::LogCapture logs;
    json schema = {
        {"type", "object"},
        {"properties", {{"timezone", {{"type", "string"}, {"enum", numbered_enum(count)}}}}}};
    GeminiProvider::clean_schema_for_gemini(schema);
    const json& values = schema["properties"]["timezone"]["enum"];
    ASSERT_EQ(values.size(), std::min<size_t>(count, 120));
    EXPECT_EQ(values.front(), "Zone/0");
    EXPECT_EQ(values.back(), "Zone/" + std::to_string(std::min<size_t>(count, 120) - 1));
    auto logged = warnings(logs, "quillmar_tandemix::llm::gemini_provider");
    if (count > 120) {
      EXPECT_EQ(logged, (std::vector<std::string>{"Truncating enum with " + std::to_string(count) +
                                                  " values to 120 for Gemini compatibility"}));
    } else {
      EXPECT_TRUE(logged.empty());
    }
  }
}

// A pydantic-style schema with a long Literal behind "$ref" and a long inline
// enum (language and currency codes are common in real servers): only the
// Gemini declaration cuts enums; Claude keeps them whole, OpenAI drops the
// "$ref" but keeps every value.
TEST(SchemaSanitizers, LongEnumsThroughEveryProvider) {
  const json language = {{"type", "string"}, {"enum", numbered_enum(150)}};
  const json schema = {
      {"type", "object"},
      {"$defs", {{"Language", language}}},
      {"properties",
       {{"source", {{"$ref", "#/$defs/Language"}}},
        {"currency", {{"type", "string"}, {"enum", numbered_enum(121)}}}}},
      {"required", {"source"}},
  };
  const provider::ToolSpec spec{"translate", "Translate text", schema};

  {
    testkit::LogCapture logs;
    auto tools = claude().convert_tools({spec});
    EXPECT_EQ(tools.at(0)["input_schema"], schema);
    EXPECT_TRUE(warnings(logs, "quillmar_tandemix::llm::claude_provider").empty());
  }
  {
    testkit::LogCapture logs;
    json declaration = GeminiProvider::build_function_declaration(gemini().convert_tools({spec})[0]);
    const json& parameters = declaration["parameters"];
    EXPECT_EQ(parameters["$defs"]["Language"]["enum"], numbered_enum(120));
    EXPECT_EQ(parameters["properties"]["currency"]["enum"], numbered_enum(120));
    EXPECT_EQ(parameters["properties"]["source"], (json{{"$ref", "#/$defs/Language"}}));
    EXPECT_EQ(warnings(logs, "quillmar_tandemix::llm::gemini_provider"),
              (std::vector<std::string>{
                  "Truncating enum with 150 values to 120 for Gemini compatibility",
                  "Truncating enum with 121 values to 120 for Gemini compatibility"}));
  }
  {
    auto tools = openai().convert_tools({spec});
    const json& parameters = tools.at(0)["function"]["parameters"];
    EXPECT_EQ(parameters["properties"]["source"], json::object());
    EXPECT_EQ(parameters["properties"]["currency"]["enum"], numbered_enum(121));
    EXPECT_EQ(parameters["$defs"]["Language"], language);  // definitions are not visited
    EXPECT_EQ(parameters["additionalProperties"], false);
  }
}

TEST(GeminiSanitizer, FunctionDeclarations) {
  // Arrays without items get string items at the first level only; the
  // top-level $schema and additionalProperties go, a nested one stays.
  json item = {{"name", "t"},
               {"description", nullptr},
               {"parameters",
                {{"$schema", "x"},
                 {"additionalProperties", false},
                 {"type", "object"},
                 {"properties",
                  {{"list", {{"type", "array"}}},
                   {"obj",
                    {{"type", "object"},
                     {"additionalProperties", false},
                     {"properties", {{"deep", {{"type", "array"}}}}}}}}}}}};
  json declaration = GeminiProvider::build_function_declaration(item);
  EXPECT_EQ(declaration["parameters"],
            (json{{"type", "object"},
                  {"properties",
                   {{"list", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                    {"obj",
                     {{"type", "object"},
                      {"additionalProperties", false},
                      {"properties", {{"deep", {{"type", "array"}}}}}}}}}}));
  EXPECT_TRUE(declaration["description"].is_null());

  // Anthropic-shaped tools (as the magic operations pass them).
  json anthropic = {
      {"name", "enrich_workspace"},
      {"description", "Enrich"},
      {"input_schema",
       {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}, {"minimum", 1}}}}}}}};
  EXPECT_EQ(
      GeminiProvider::build_function_declaration(anthropic),
      (json{{"name", "enrich_workspace"},
            {"description", "Enrich"},
            {"parameters", {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}}}}));
  // Neither shape: null parameters and name.
  EXPECT_EQ(GeminiProvider::build_function_declaration(json::object()),
            (json{{"name", nullptr}, {"description", nullptr}, {"parameters", nullptr}}));
}

TEST(OpenAISanitizer, Rules) {
  const std::vector<Case> cases = {
      {"nullable pair stays", {{"type", {"string", "null"}}}, {{"type", {"string", "null"}}}, {}},
      {"three with null take first non-null",
       {{"type", {"null", "integer", "string"}}},
       {{"type", "integer"}},
       {}},
      {"pair without null takes first", {{"type", {"string", "number"}}}, {{"type", "string"}}, {}},
      {"all null", {{"type", {"null", "null", "null"}}}, {{"type", "string"}}, {}},
      {"single object stays an array", {{"type", {"object"}}}, {{"type", {"object"}}}, {}},
      {"object from a type list gets object keys",
       {{"type", {"object", "string", "null"}}},
       {{"type", "object"},
        {"properties", json::object()},
        {"additionalProperties", false},
        {"required", json::array()}},
       {}},
      {"combinators and $ref removed, alternatives not merged",
       {{"anyOf", json::array({{{"type", "string"}}})}, {"$ref", "#/x"}, {"description", "d"}},
       {{"description", "d"}},
       {}},
      {"object with array property",
       {{"type", "object"}, {"properties", {{"p", {{"type", "array"}}}}}},
       {{"type", "object"},
        {"properties", {{"p", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
        {"additionalProperties", false},
        {"required", json::array()}},
       {}},
      {"present keys keep their values",
       {{"type", "object"},
        {"properties", {{"a", {{"type", "string"}}}, {"b", {{"type", "string"}}}}},
        {"required", {"a"}},
        {"additionalProperties", true}},
       {{"type", "object"},
        {"properties", {{"a", {{"type", "string"}}}, {"b", {{"type", "string"}}}}},
        {"required", {"a"}},
        {"additionalProperties", true}},
       {}},
      {"items list cleaned element by element",
       {{"type", "array"},
        {"items", json::array({{{"type", "object"}}, {{"anyOf", 1}, {"type", "array"}}})}},
       {{"type", "array"},
        {"items", json::array({{{"type", "object"},
                                {"properties", json::object()},
                                {"additionalProperties", false},
                                {"required", json::array()}},
                               {{"type", "array"}, {"items", {{"type", "string"}}}}})}},
       {}},
      {"additionalProperties schema not visited",
       {{"additionalProperties", {{"anyOf", 1}}}},
       {{"additionalProperties", {{"anyOf", 1}}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json schema = c.input;
    OpenAIProvider::sanitize_schema_for_openai(schema);
    EXPECT_EQ(schema, c.expected);
    OpenAIProvider::sanitize_schema_for_openai(schema);
    EXPECT_EQ(schema, c.expected) << "not idempotent";
  }
  json scalar = 5;
  OpenAIProvider::sanitize_schema_for_openai(scalar);
  EXPECT_EQ(scalar, 5);
}

}  // namespace
}  // namespace tandemix::llm
