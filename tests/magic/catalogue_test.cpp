// The operation catalogue, the model per provider and tier, the provider
// choice and the forced tool definitions.
#include "magic/catalogue.hpp"

#include <gtest/gtest.h>

#include <set>

#include "magic/text.hpp"
#include "magic/tools.hpp"

namespace tandemix::magic {
namespace {

using llm_types::Vendor;
using nlohmann::json;

TEST(MagicCatalogue, RecordsTiersAndTools) {
  struct Row {
    const char* name;
    float temperature;
    std::uint32_t max_tokens;
    const char* tier;
    std::optional<std::string_view> tool;
    const char* instruction_start;
  };
  const Row rows[] = {
      {"ConversationTitle", 0.3f, 100, "fast", std::nullopt,
       "You are a conversation title generator."},
      {"DataExport", 0.2f, 8000, "premium", std::nullopt,
       "You are a data format conversion expert."},
      {"PreviewAsDash", 0.5f, 6000, "premium", std::nullopt,
       "You are a data visualization specialist."},
      {"AnalyzeBugReport", 0.4f, 2000, "fast", "create_bug_report",
       "You are an expert bug analysis assistant for a desktop application with MCP (Model "
       "Context Protocol) server integrations."},
      {"ConversationToComponents", 0.3f, 2000, "balanced", "generate_workflow_components",
       "You are a workflow extraction expert."},
      {"ConversationToPrompt", 0.3f, 1500, "balanced", "generate_workflow_prompt",
       "You are a workflow extraction expert."},
      {"WorkspaceEnrich", 0.6f, 2000, "fast", "enrich_workspace",
       "You are a workspace enrichment assistant."},
      // Any other text: the first record, the fast tier, no tool.
      {"conversationtitle", 0.3f, 100, "fast", std::nullopt, "You are a conversation title"},
      {"WorkspaceEnricH", 0.3f, 100, "fast", std::nullopt, "You are a conversation title"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const MagicOperationConfig& config = get_system_instruction(row.name);
    EXPECT_EQ(config.temperature, row.temperature);
    EXPECT_EQ(config.max_tokens, row.max_tokens);
    EXPECT_EQ(config.system_prompt.rfind(row.instruction_start, 0), 0u);
    EXPECT_EQ(tier_for_operation(row.name), row.tier);
    EXPECT_EQ(forced_tool_name(row.name), row.tool);
  }
  EXPECT_TRUE(get_system_instruction("WorkspaceEnrich")
                  .system_prompt.ends_with("You MUST use the enrich_workspace tool to return your "
                                           "response with all required fields."));
}

TEST(MagicCatalogue, ModelByProviderAndTier) {
  const std::tuple<Vendor, const char*, const char*> cases[] = {
      {Vendor::Anthropic, "fast", "claude-sonnet-4-5-20250929"},
      {Vendor::Anthropic, "balanced", "claude-sonnet-4-20250514"},
      {Vendor::Anthropic, "premium", "claude-opus-4-1-20250805"},
      {Vendor::Anthropic, "Premium", "claude-sonnet-4-5-20250929"},
      {Vendor::Anthropic, "", "claude-sonnet-4-5-20250929"},
      {Vendor::Gemini, "fast", "gemini-2.5-flash"},
      {Vendor::Gemini, "balanced", "gemini-2.5-flash"},
      {Vendor::Gemini, "premium", "gemini-2.5-pro"},
      {Vendor::OpenAI, "fast", "gpt-4.1-mini"},
      {Vendor::OpenAI, "balanced", "gpt-4.1"},
      {Vendor::OpenAI, "premium", "o3"},
  };
  for (const auto& [provider, tier, model] : cases) {
    SCOPED_TRACE(std::string(llm_types::wire_name(provider)) + "/" + tier);
    EXPECT_EQ(get_model_for_provider(provider, tier).model_id(), model);
  }
}

TEST(MagicCatalogue, ProviderChoiceTakesTheFirstReadableKey) {
  auto lookup_with = [](std::vector<Vendor> readable) {
    return [readable](Vendor provider) -> Result<std::string> {
      for (auto p : readable)
        if (p == provider) return std::string("key");
      return fail("no key");
    };
  };
  EXPECT_EQ(get_configured_provider(lookup_with({Vendor::OpenAI, Vendor::Gemini})), Vendor::Gemini);
  EXPECT_EQ(get_configured_provider(lookup_with({Vendor::OpenAI, Vendor::Anthropic})),
            Vendor::Anthropic);
  auto none = get_configured_provider(lookup_with({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "No LLM provider configured. Please add an API key in Settings to use magic "
            "operations.");
}

TEST(MagicCatalogue, AliasesAndCaps) {
  const std::pair<const char*, std::optional<const char*>> aliases[] = {
      {"claude-sonnet-4-5", "claude-sonnet-4-5-20250929"},
      {"claude-opus-4-1", "claude-opus-4-1-20250805"},
      {"claude-sonnet-4", "claude-sonnet-4-20250514"},
      {"gemini-2.5-pro", "gemini-2.5-pro"},
      {"gemini-2.5-flash", "gemini-2.5-flash"},
      {"gpt-4.1", "gpt-4.1"},
      {"gpt-4.1-mini", "gpt-4.1-mini"},
      {"o3", "o3"},
      {"gemini-2.5-flash-lite", std::nullopt},
      {"O3", std::nullopt},
      {"claude-sonnet-4-5-20250929", std::nullopt},
  };
  for (const auto& [alias, model] : aliases) {
    SCOPED_TRACE(alias);
    auto found = model_for_alias(alias);
    EXPECT_EQ(found.has_value(), model.has_value());
    if (found && model) {
      EXPECT_EQ(found->model_id(), *model);
    }
  }
  EXPECT_EQ(capped_max_tokens(llm_types::AnthropicModel::ClaudeOpus41, 40000), 32000u);
  EXPECT_EQ(capped_max_tokens(llm_types::GeminiModel::Gemini25Pro, 70000), 65536u);
  EXPECT_EQ(capped_max_tokens(llm_types::OpenAIModel::O3, 100001), 100000u);
  EXPECT_EQ(capped_max_tokens(llm_types::OpenAIModel::GPT41, 0), 0u);
}

TEST(MagicCatalogue, NumberForms) {
  const std::tuple<float, const char*, const char*> cases[] = {
      {0.3f, "0.3", "0.3"},
      {2.0f, "2.0", "2"},
      {0.5f, "0.5", "0.5"},
      {0.00001f, "1e-5", "0.00001"},
      {1e16f, "1e16", "10000000000000000"},
      {-1.5f, "-1.5", "-1.5"},
      {0.0f, "0.0", "0"},
      {123456789.0f, "123456790.0", "123456790"},
  };
  for (const auto& [value, debug, plain] : cases) {
    EXPECT_EQ(f32_debug(value), debug);
    EXPECT_EQ(f32_plain(value), plain);
  }
  EXPECT_EQ(debug_string("say \"hi\"\\ it's\n"), R"("say \"hi\"\\ it's\n")");
  EXPECT_EQ(quoted_text("/tmp/it's"), R"("/tmp/it\'s")");
  EXPECT_EQ(quoted_text(std::string("a\x01\xff", 3)), R"("a\u{1}\xFF")");
}

// Every member of a schema, recursively, must be one of the keywords the
// definitions use (or a property name inside "properties").
void expect_known_keywords(const json& schema, const std::string& where) {
  static const std::set<std::string> kKeywords = {
      "type",     "description", "properties", "required", "items", "minItems",
      "maxItems", "minLength",   "maxLength",  "pattern",  "enum",  "additionalProperties",
      "default"};
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    EXPECT_TRUE(kKeywords.count(it.key())) << where << "." << it.key();
    if (it.key() == "properties")
      for (auto p = it->begin(); p != it->end(); ++p)
        expect_known_keywords(*p, where + "." + p.key());
    if (it.key() == "items") expect_known_keywords(*it, where + "[]");
  }
}

TEST(MagicTools, DefinitionsCarryTheirSchemas) {
  for (const char* name : {"create_bug_report", "generate_workflow_prompt",
                           "generate_workflow_components", "enrich_workspace"}) {
    SCOPED_TRACE(name);
    auto full = forced_tool_definition(name);
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)["name"], name);
    EXPECT_EQ(full->size(), 3u);
    EXPECT_EQ((*full)["input_schema"]["type"], "object");
    EXPECT_FALSE((*full)["input_schema"].contains("description"));
    expect_known_keywords((*full)["input_schema"], name);
    auto short_form = advanced_tool_definition(name);
    ASSERT_TRUE(short_form);
    // Same names, types, bounds and required lists.
    EXPECT_EQ((*short_form)["input_schema"]["required"], (*full)["input_schema"]["required"]);
  }
  EXPECT_FALSE(forced_tool_definition("other"));

  const json bug = *forced_tool_definition("create_bug_report");
  EXPECT_EQ(bug["input_schema"]["required"],
            json::array({"ticketName", "problemSummary", "potentialSolution"}));
  EXPECT_EQ(bug["input_schema"]["properties"]["problemSummary"]["minLength"], 50);
  EXPECT_EQ(bug["input_schema"]["properties"]["potentialSolution"]["maxLength"], 800);

  const json components = *forced_tool_definition("generate_workflow_components");
  const json& resource = components["input_schema"]["properties"]["resources"]["items"];
  EXPECT_EQ(resource["required"],
            json::array({"name", "type", "description", "source", "contentTemplate"}));
  EXPECT_EQ(resource["properties"]["contentTemplate"],
            (json{{"type", "object"},
                  {"description", "Example structure or actual content of the resource"},
                  {"additionalProperties", true}}));
  EXPECT_EQ(resource["properties"]["autoSave"]["default"], true);
  EXPECT_EQ(resource["properties"]["type"]["enum"],
            json::array({"tool_params", "query", "config", "schema", "filter"}));
  EXPECT_EQ(components["input_schema"]["properties"]["workflow"],
            forced_tool_definition("generate_workflow_prompt")
                ->at("input_schema")["properties"]["workflow"]);

  const json enrich = *forced_tool_definition("enrich_workspace");
  const json& starters = enrich["input_schema"]["properties"]["workflowStarters"];
  EXPECT_EQ(starters["minItems"], 5);
  EXPECT_EQ(starters["maxItems"], 5);
  EXPECT_EQ(starters["items"], (json{{"type", "string"}}));

  const json short_bug = *advanced_tool_definition("create_bug_report");
  EXPECT_EQ(short_bug["description"], "Generate a structured bug report analysis");
  EXPECT_EQ(short_bug["input_schema"]["properties"]["ticketName"],
            (json{{"type", "string"}, {"minLength", 10}, {"maxLength", 100}}));
  const json short_prompt = *advanced_tool_definition("generate_workflow_prompt");
  EXPECT_EQ(short_prompt["input_schema"]["properties"]["workflow"],
            (json{{"type", "object"},
                  {"required", {"summary", "stages"}},
                  {"properties",
                   {{"summary",
                     {{"type", "string"},
                      {"maxLength", 200},
                      {"description", "One-sentence explanation of workflow"}}},
                    {"stages",
                     {{"type", "array"},
                      {"minItems", 1},
                      {"maxItems", 10},
                      {"items", {{"type", "string"}}}}}}}}));
  EXPECT_EQ(forced_tool_choice("enrich_workspace"),
            (json{{"type", "tool"}, {"name", "enrich_workspace"}}));
}

}  // namespace
}  // namespace tandemix::magic
