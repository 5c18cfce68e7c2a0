// The three tool-schema cleaners: real-world MCP schemas from the fixture
// file through each provider's convert_tools (and, for Gemini, the
// declaration built per request), then the single rules as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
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

// Visits every schema below `schema` (properties, items, additionalProperties
// and the combinators), with the path to it.
void each_schema(const json& schema, const std::string& path,
                 const std::function<void(const json&, const std::string&)>& visit) {
  if (!schema.is_object()) return;
  visit(schema, path);
  if (auto properties = schema.find("properties");
      properties != schema.end() && properties->is_object()) {
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      each_schema(it.value(), path + "/properties/" + it.key(), visit);
    }
  }
  for (const char* key : {"items", "additionalProperties"}) {
    if (auto sub = schema.find(key); sub != schema.end())
      each_schema(*sub, path + "/" + key, visit);
  }
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    if (auto list = schema.find(key); list != schema.end() && list->is_array()) {
      for (size_t i = 0; i < list->size(); ++i) {
        each_schema((*list)[i], path + "/" + key + "/" + std::to_string(i), visit);
      }
    }
  }
}

// What each vendor documents, checked on every schema a provider sends.
void expect_vendor_subset(const json& parameters, std::string_view vendor) {
  static const std::set<std::string> gemini_fields = {
      "type",       "format",    "description", "nullable", "enum",    "items",
      "properties", "required",  "minItems",    "maxItems", "minimum", "maximum",
      "minLength",  "maxLength", "pattern",     "anyOf",    "title",   "propertyOrdering"};
  each_schema(parameters, "", [&](const json& schema, const std::string& path) {
    SCOPED_TRACE(std::string(vendor) + " at " + (path.empty() ? "/" : path));
    for (const char* reference : {"$ref", "$defs", "definitions", "$schema", "$id"}) {
      EXPECT_FALSE(schema.contains(reference)) << reference;
    }
    const json type = schema.value("type", json());
    EXPECT_FALSE(type.is_array() && type.size() < 2) << "one-element type list";
    if (vendor == "gemini") {
      for (auto it = schema.begin(); it != schema.end(); ++it) {
        EXPECT_TRUE(gemini_fields.contains(it.key())) << it.key();
      }
      EXPECT_TRUE(type.is_null() || (type.is_string() && type != "null")) << type;
      if (type == "array") {
        EXPECT_TRUE(schema.contains("items"));
      }
      if (schema.contains("enum")) {
        EXPECT_EQ(type, "string");
        for (const auto& value : schema["enum"]) EXPECT_TRUE(value.is_string());
      }
    }
    if (vendor == "openai") {
      for (const char* combinator : {"anyOf", "oneOf", "allOf"}) {
        EXPECT_FALSE(schema.contains(combinator)) << combinator;
      }
      bool array = type == "array" || (type.is_array() && std::find(type.begin(), type.end(),
                                                                    json("array")) != type.end());
      if (array) {
        EXPECT_TRUE(schema.contains("items"));
      }
      if (type == "object") {
        EXPECT_TRUE(schema.contains("properties"));
        if (schema["properties"].empty()) {
          EXPECT_NE(schema.value("additionalProperties", json()), json(false));
          EXPECT_FALSE(schema.contains("required"));
        }
      }
    }
  });
}

// Properties whose input schema was only a reference (or wrapped one) keep a
// type after cleaning.
void expect_referenced_parameters_typed(const json& input, const json& parameters,
                                        std::string_view vendor) {
  if (!input.contains("properties")) return;
  for (auto it = input["properties"].begin(); it != input["properties"].end(); ++it) {
    std::string text = it.value().dump();
    if (text.find("$ref") == std::string::npos) continue;
    SCOPED_TRACE(std::string(vendor) + " parameter " + it.key());
    const json& sent = parameters["properties"][it.key()];
    EXPECT_TRUE(sent.contains("type") || sent.contains("anyOf")) << sent.dump();
  }
}

TEST(SchemaSanitizers, RealWorldMcpSchemasForEveryProvider) {
  json fixture = load_fixture("mcp_tool_schemas.json");
  ASSERT_FALSE(fixture["cases"].empty());
  for (const auto& c : fixture["cases"]) {
    SCOPED_TRACE(c["case"].get<std::string>());
    provider::ToolSpec spec = spec_from(c["tool"]);
    const json description = c["tool"]["description"];
    const json& input = spec.input_schema;

    {
      testkit::LogCapture logs;
      auto tools = claude().convert_tools({spec});
      ASSERT_EQ(tools.size(), 1u);
      json expected = {{"name", spec.name}, {"input_schema", c["claude"]}};
      if (description.is_string()) expected["description"] = description;
      EXPECT_EQ(tools[0], expected);
      EXPECT_EQ(warnings(logs, "quillmar_tandemix::llm::claude_provider"),
                c["claude_warnings"].get<std::vector<std::string>>());
      expect_vendor_subset(tools[0]["input_schema"], "claude");
      expect_referenced_parameters_typed(input, tools[0]["input_schema"], "claude");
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
      json expected = {{"name", spec.name}, {"parameters", c["gemini"]}};
      if (description.is_string()) expected["description"] = description;
      EXPECT_EQ(declaration, expected);
      EXPECT_EQ(warnings(logs, "quillmar_tandemix::llm::gemini_provider"),
                c["gemini_warnings"].get<std::vector<std::string>>());
      expect_vendor_subset(declaration["parameters"], "gemini");
      expect_referenced_parameters_typed(input, declaration["parameters"], "gemini");
    }
    {
      auto tools = openai().convert_tools({spec});
      ASSERT_EQ(tools.size(), 1u);
      json function = {{"name", spec.name}, {"parameters", c["openai"]}};
      if (description.is_string()) function["description"] = description;
      EXPECT_EQ(tools[0], (json{{"type", "function"}, {"function", function}}));
      expect_vendor_subset(tools[0]["function"]["parameters"], "openai");
      expect_referenced_parameters_typed(input, tools[0]["function"]["parameters"], "openai");
      // Cleaning a cleaned schema changes nothing.
      json again = c["openai"];
      OpenAIProvider::sanitize_schema_for_openai(again);
      EXPECT_EQ(again, c["openai"]);
    }
  }
}

// A oneOf parameter reaches every vendor with its first branch's type, never
// as an empty schema.
TEST(SchemaSanitizers, OneOfParametersKeepATypeForEveryVendor) {
  provider::ToolSpec spec{
      "pick", "Pick",
      json{{"type", "object"},
           {"properties", {{"id", {{"oneOf", {{{"type", "string"}}, {{"type", "integer"}}}}}}}}}};
  testkit::LogCapture logs;
  EXPECT_EQ(claude().convert_tools({spec})[0]["input_schema"]["properties"]["id"]["type"],
            "string");
  json declaration = GeminiProvider::build_function_declaration(gemini().convert_tools({spec})[0]);
  EXPECT_EQ(declaration["parameters"]["properties"]["id"]["type"], "string");
  EXPECT_EQ(openai().convert_tools({spec})[0]["function"]["parameters"]["properties"]["id"]["type"],
            "string");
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
  // A tool without a description goes without the key, for every provider.
  EXPECT_FALSE(c[1].contains("description"));
  // A schema that is not an object passes through unchanged.
  EXPECT_TRUE(c[1]["input_schema"].is_null());
  EXPECT_EQ(g[1]["name"], "a_tool");
  EXPECT_TRUE(g[1]["description"].is_null());
  EXPECT_EQ(o[1]["function"]["name"], "a_tool");
  EXPECT_FALSE(o[1]["function"].contains("description"));
  EXPECT_FALSE(GeminiProvider::build_function_declaration(g[1]).contains("description"));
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
      {"three elements take the first non-null",
       {{"type", {"null", "string", "number"}}},
       {{"type", "string"}, {"nullable", true}},
       {}},
      {"null|null", {{"type", {"null", "null"}}}, {{"type", "string"}, {"nullable", true}}, {}},
      {"unknown type names become string", {{"type", "file"}}, {{"type", "string"}}, {}},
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
      {"undocumented integer format dropped",
       {{"type", "integer"}, {"format", "uint32"}},
       {{"type", "integer"}},
       {}},
      {"keys outside the API's Schema removed, bounds kept",
       {{"type", "number"},
        {"minimum", 0},
        {"maximum", 9},
        {"exclusiveMinimum", 0},
        {"exclusiveMaximum", 9},
        {"default", 1},
        {"optional", true},
        {"examples", {1, 2}},
        {"$comment", "c"},
        {"multipleOf", 2},
        {"oneOf", json::array()},
        {"allOf", json::array()}},
       {{"type", "number"}, {"minimum", 0}, {"maximum", 9}},
       {}},
      {"the documented subset stays",
       {{"type", "array"},
        {"title", "T"},
        {"description", "d"},
        {"nullable", true},
        {"minItems", 1},
        {"maxItems", 3},
        {"items", {{"type", "string"}, {"minLength", 1}, {"maxLength", 9}, {"pattern", "^a"}}}},
       {{"type", "array"},
        {"title", "T"},
        {"description", "d"},
        {"nullable", true},
        {"minItems", 1},
        {"maxItems", 3},
        {"items", {{"type", "string"}, {"minLength", 1}, {"maxLength", 9}, {"pattern", "^a"}}}},
       {}},
      {"const becomes a one-value enum",
       {{"type", "string"}, {"const", "replace"}},
       {{"type", "string"}, {"enum", {"replace"}}},
       {}},
      {"enum without a type is a string enum",
       {{"enum", {"a", "b"}}},
       {{"type", "string"}, {"enum", {"a", "b"}}},
       {}},
      {"null in an enum is nullable",
       {{"type", "string"}, {"enum", {"a", nullptr}}},
       {{"type", "string"}, {"enum", {"a"}}, {"nullable", true}},
       {}},
      {"enums of other values are dropped",
       {{"type", "integer"}, {"enum", {1, 2}}, {"const", 1}},
       {{"type", "integer"}},
       {}},
      {"nested objects cleaned at every level",
       {{"items",
         {{"properties",
           {{"x",
             {{"type", {"string", "null"}},
              {"default", "a"},
              {"additionalProperties", false},
              {"propertyNames", {{"pattern", "^x"}}}}}}},
          {"additionalProperties", false}}}},
       {{"items", {{"properties", {{"x", {{"type", "string"}, {"nullable", true}}}}}}}},
       {}},
      {"arrays get string items at every depth",
       {{"type", "object"},
        {"properties",
         {{"grid", {{"type", "array"}, {"items", {{"type", "array"}}}}},
          {"pair", {{"type", "array"}, {"items", json::array({{{"type", "integer"}}})}}}}}},
       {{"type", "object"},
        {"properties",
         {{"grid",
           {{"type", "array"}, {"items", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
          {"pair", {{"type", "array"}, {"items", {{"type", "integer"}}}}}}}},
       {}},
      {"anyOf kept with cleaned alternatives, null alternatives become nullable",
       {{"anyOf",
         {{{"type", "string"}, {"format", "uri"}},
          {{"type", "integer"}, {"default", 1}},
          {{"type", "null"}}}}},
       {{"anyOf", {{{"type", "string"}}, {{"type", "integer"}}}}, {"nullable", true}},
       {}},
      {"a single alternative left is merged in",
       {{"description", "When"},
        {"anyOf", {{{"type", "string"}, {"description", "x"}}, {{"type", "null"}}}}},
       {{"description", "When"}, {"type", "string"}, {"nullable", true}},
       {}},
      {"parameters named like keywords survive",
       {{"properties",
         {{"default", {{"type", "string"}}},
          {"optional", {{"type", "boolean"}}},
          {"additionalProperties", {{"type", "string"}}}}},
        {"required", {"default"}}},
       {{"properties",
         {{"default", {{"type", "string"}}},
          {"optional", {{"type", "boolean"}}},
          {"additionalProperties", {{"type", "string"}}}}},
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
// enum (language and currency codes are common in real servers): the
// reference is inlined for every provider; only the Gemini declaration cuts
// enums, Claude and OpenAI keep every value.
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
  const json inlined = {
      {"type", "object"},
      {"properties", {{"source", language}, {"currency", schema["properties"]["currency"]}}},
      {"required", {"source"}},
  };

  {
    testkit::LogCapture logs;
    auto tools = claude().convert_tools({spec});
    EXPECT_EQ(tools.at(0)["input_schema"], inlined);
    EXPECT_TRUE(warnings(logs, "quillmar_tandemix::llm::claude_provider").empty());
  }
  {
    testkit::LogCapture logs;
    json declaration =
        GeminiProvider::build_function_declaration(gemini().convert_tools({spec})[0]);
    const json& parameters = declaration["parameters"];
    EXPECT_FALSE(parameters.contains("$defs"));
    EXPECT_EQ(parameters["properties"]["source"],
              (json{{"type", "string"}, {"enum", numbered_enum(120)}}));
    EXPECT_EQ(parameters["properties"]["currency"]["enum"], numbered_enum(120));
    EXPECT_EQ(warnings(logs, "quillmar_tandemix::llm::gemini_provider"),
              (std::vector<std::string>{
                  "Truncating enum with 121 values to 120 for Gemini compatibility",
                  "Truncating enum with 150 values to 120 for Gemini compatibility"}));
  }
  {
    auto tools = openai().convert_tools({spec});
    const json& parameters = tools.at(0)["function"]["parameters"];
    EXPECT_EQ(parameters["properties"]["source"], language);
    EXPECT_EQ(parameters["properties"]["currency"]["enum"], numbered_enum(121));
    EXPECT_FALSE(parameters.contains("$defs"));
    EXPECT_EQ(parameters["additionalProperties"], false);
  }
}

TEST(GeminiSanitizer, FunctionDeclarations) {
  // Arrays without items get string items at every depth; $schema and
  // additionalProperties go at every depth.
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
                      {"properties",
                       {{"deep", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}}}}}}));
  // A tool without a description goes without the key.
  EXPECT_FALSE(declaration.contains("description"));

  // Anthropic-shaped tools (as the magic operations pass them).
  json anthropic = {
      {"name", "enrich_workspace"},
      {"description", "Enrich"},
      {"input_schema",
       {{"type", "object"},
        {"properties", {{"n", {{"type", "integer"}, {"minimum", 1}, {"default", 2}}}}}}}};
  EXPECT_EQ(GeminiProvider::build_function_declaration(anthropic),
            (json{{"name", "enrich_workspace"},
                  {"description", "Enrich"},
                  {"parameters",
                   {{"type", "object"},
                    {"properties", {{"n", {{"type", "integer"}, {"minimum", 1}}}}}}}}));
  // Neither shape: null parameters and name.
  EXPECT_EQ(GeminiProvider::build_function_declaration(json::object()),
            (json{{"name", nullptr}, {"parameters", nullptr}}));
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
      {"object from a type list without properties stays open",
       {{"type", {"object", "string", "null"}}},
       {{"type", "object"}, {"properties", json::object()}},
       {}},
      {"free-form object stays open",
       {{"type", "object"}, {"description", "Any labels"}},
       {{"type", "object"}, {"description", "Any labels"}, {"properties", json::object()}},
       {}},
      {"record of strings keeps its value schema",
       {{"type", "object"}, {"additionalProperties", {{"type", "array"}}}},
       {{"type", "object"},
        {"properties", json::object()},
        {"additionalProperties", {{"type", "array"}, {"items", json::object()}}}},
       {}},
      {"nullable array gets items",
       {{"type", {"array", "null"}}},
       {{"type", {"array", "null"}}, {"items", json::object()}},
       {}},
      {"array from a longer type list gets items",
       {{"type", {"array", "string", "integer"}}},
       {{"type", "array"}, {"items", json::object()}},
       {}},
      {"combinators and $ref removed, alternatives not merged",
       {{"anyOf", json::array({{{"type", "string"}}})}, {"$ref", "#/x"}, {"description", "d"}},
       {{"description", "d"}},
       {}},
      {"object with array property",
       {{"type", "object"}, {"properties", {{"p", {{"type", "array"}}}}}},
       {{"type", "object"},
        {"properties", {{"p", {{"type", "array"}, {"items", json::object()}}}}},
        {"additionalProperties", false},
        {"required", json::array()}},
       {}},
      {"arrays of arrays of objects, every level",
       {{"type", "array"},
        {"items",
         {{"type", "array"},
          {"items", {{"type", "object"}, {"properties", {{"tags", {{"type", "array"}}}}}}}}}},
       {{"type", "array"},
        {"items",
         {{"type", "array"},
          {"items",
           {{"type", "object"},
            {"properties", {{"tags", {{"type", "array"}, {"items", json::object()}}}}},
            {"additionalProperties", false},
            {"required", json::array()}}}}}},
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
        {"items", json::array({{{"type", "object"}, {"properties", json::object()}},
                               {{"type", "array"}, {"items", json::object()}}})}},
       {}},
      {"additionalProperties schema cleaned",
       {{"additionalProperties", {{"anyOf", 1}}}},
       {{"additionalProperties", json::object()}},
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
