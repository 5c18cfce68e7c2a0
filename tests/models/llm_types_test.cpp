/*
 * Checks the LLM model types against their JSON forms and their catalogue. It covers provider
 * names, reading an LLMModel from an object or a two-item array with exact error texts, and
 * writing then reading back each model of each provider. It also covers each provider's model
 * order and names, and the ModelInfo rows. Reading goes through parse_json and then
 * read_json<LLMModel>. Writing goes through write_json and dump, so the expected texts also fix
 * key order. A failed read is checked against a fragment of its message, not the whole text.
 */
#include "models/llm_types.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tandemix::llm_types {
namespace {

// A parse failure is recorded as a non-fatal failure that names the text. A default Json is then
// returned, so the case still runs and fails when it is read.
Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

TEST(LlmTypes, ProviderNames) {
  EXPECT_EQ(wire_name(Vendor::Anthropic), "anthropic");
  EXPECT_EQ(wire_name(Vendor::Gemini), "gemini");
  EXPECT_EQ(wire_name(Vendor::OpenAI), "openai");
  EXPECT_EQ(display_name(Vendor::Anthropic), "Anthropic");
  EXPECT_EQ(display_name(Vendor::Gemini), "Google Gemini");
  EXPECT_EQ(display_name(Vendor::OpenAI), "OpenAI");
  EXPECT_EQ(write_json(Vendor::Gemini).dump(), R"("gemini")");
}

TEST(LlmTypes, ReadingModels) {
  struct Case {
    const char* json;
    std::optional<LLMModel> expected;  // nothing: must fail
    const char* reason_fragment;       // for failures
  };
  // Each case gives either the model to expect or, when that is empty, a fragment that must appear
  // in the error. Together they require that key order and extra unknown keys do not matter and
  // that a "model" key nested in another value is ignored. They also require that ids and provider
  // names are matched exactly, with case and spaces, and that a repeated field is refused.
  const Case cases[] = {
      {R"({"model":"o3","provider":"openai"})", LLMModel(OpenAIModel::O3), ""},
      {R"({"provider":"gemini","model":"gemini-2.5-flash","note":1})",
       LLMModel(GeminiModel::Gemini25Flash), ""},
      {R"({"provider":"gemini","note":{"model":"x"},"model":"gemini-2.5-flash-lite"})",
       LLMModel(GeminiModel::Gemini25FlashLite), ""},
      {R"(["anthropic","claude-opus-4-1-20250805"])", LLMModel(AnthropicModel::ClaudeOpus41), ""},
      {R"(["openai","gpt-4.1-mini"])", LLMModel(OpenAIModel::GPT41Mini), ""},
      // Model of another provider: listed with that provider's own ids.
      {R"({"provider":"anthropic","model":"gemini-2.5-pro"})", std::nullopt,
       "unknown variant `gemini-2.5-pro`, expected one of `claude-sonnet-4-5-20250929`, "
       "`claude-opus-4-1-20250805`, `claude-sonnet-4-20250514`"},
      {R"({"model":"gpt-4.1","provider":"gemini"})", std::nullopt,
       "expected one of `gemini-2.5-pro`, `gemini-2.5-flash`, `gemini-2.5-flash-lite`"},
      {R"({"provider":"Anthropic","model":"claude-sonnet-4-20250514"})", std::nullopt,
       "unknown variant `Anthropic`, expected one of `anthropic`, `gemini`, `openai`"},
      {R"({"provider":"openai","model":"O3"})", std::nullopt, "unknown variant `O3`"},
      {R"({"provider":"openai","model":" o3"})", std::nullopt, "unknown variant ` o3`"},
      {R"({"provider":"openai"})", std::nullopt, "missing field `model`"},
      {R"({"model":"o3"})", std::nullopt, "missing field `provider`"},
      {R"({"provider":"openai","model":"gpt-4.1","model":"o3"})", std::nullopt,
       "duplicate field `model`"},
      {R"({"provider":"openai","provider":"openai","model":"o3"})", std::nullopt,
       "duplicate field `provider`"},
      {R"({"provider":"openai","model":5})", std::nullopt, "invalid type: integer `5`"},
      {R"(["openai"])", std::nullopt, "invalid length 1"},
      {R"(["openai","o3","x"])", std::nullopt, "invalid length 3"},
      {R"(["o3","openai"])", std::nullopt, "unknown variant `o3`"},
      {R"("openai")", std::nullopt, "invalid type: string"},
      {R"(null)", std::nullopt, "invalid type: null"},
  };
  // The array form is read by position, provider then model, with exactly two items, so
  // ["o3","openai"] fails on "o3" as a provider.
  for (const auto& c : cases) {
    auto read = read_json<LLMModel>(parse(c.json));
    if (c.expected) {
      // ASSERT rather than EXPECT ends the test before *read is dereferenced on a failed read.
      ASSERT_TRUE(read) << c.json << ": " << read.error().message();
      EXPECT_EQ(*read, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_NE(read.error().message().find(c.reason_fragment), std::string::npos)
          << c.json << ": " << read.error().message();
    }
  }
}

TEST(LlmTypes, WritingRoundTripsAllNineModels) {
  // The written object puts provider before model, and its model value is the provider's wire id.
  EXPECT_EQ(write_json(LLMModel(AnthropicModel::ClaudeSonnet45)).dump(),
            R"({"provider":"anthropic","model":"claude-sonnet-4-5-20250929"})");
  // Collecting ids in a set makes the final count of 9 fail if two models share an id or a
  // provider lists fewer models.
  std::set<std::string> ids;
  for (auto provider : kAllProviders) {
    for (auto model : provider_models(provider)) {
      // Each model listed by provider_models must report the provider it was listed under.
      EXPECT_EQ(model.provider(), provider);
      Json written = write_json(model);
      auto back = read_json<LLMModel>(written);
      ASSERT_TRUE(back) << written.dump();
      EXPECT_EQ(*back, model);
      ids.insert(std::string(model.model_id()));
    }
  }
  EXPECT_EQ(ids.size(), 9u);
}

TEST(LlmTypes, ProviderModelOrderAndNames) {
  // The index order of provider_models is part of the contract: for Gemini it is pro, flash,
  // flash-lite.
  auto gemini = provider_models(Vendor::Gemini);
  EXPECT_EQ(gemini[0].model_id(), "gemini-2.5-pro");
  EXPECT_EQ(gemini[1].model_id(), "gemini-2.5-flash");
  EXPECT_EQ(gemini[2].model_id(), "gemini-2.5-flash-lite");
  EXPECT_EQ(gemini[2].display_name(), "Gemini 2.5 Flash Lite");
  EXPECT_EQ(LLMModel(OpenAIModel::GPT41).display_name(), "GPT-4.1");
  EXPECT_EQ(LLMModel(AnthropicModel::ClaudeSonnet4).model_id(), "claude-sonnet-4-20250514");
  // debug_text is the vendor's enum name with the model's enum name in parentheses, not the wire
  // id.
  EXPECT_EQ(LLMModel(AnthropicModel::ClaudeSonnet45).debug_text(), "Anthropic(ClaudeSonnet45)");
  EXPECT_EQ(LLMModel(GeminiModel::Gemini25FlashLite).debug_text(), "Gemini(Gemini25FlashLite)");
  EXPECT_EQ(LLMModel(OpenAIModel::GPT41Mini).debug_text(), "OpenAI(GPT41Mini)");
  // The accessor for the model's own vendor gives the model back; the accessor of another vendor
  // is empty.
  EXPECT_EQ(LLMModel(OpenAIModel::O3).openai(), OpenAIModel::O3);
  EXPECT_FALSE(LLMModel(OpenAIModel::O3).anthropic());
  EXPECT_NE(LLMModel(OpenAIModel::GPT41), LLMModel(AnthropicModel::ClaudeSonnet45));
}

TEST(LlmTypes, Catalogue) {
  struct Row {
    LLMModel model;
    uint64_t context;
    uint64_t max_output;
    ModelTier tier;
  };
  // Each row gives a model's context window, output limit and tier; every model must also support
  // tools and vision.
  const Row rows[] = {
      {AnthropicModel::ClaudeSonnet45, 200000, 64000, ModelTier::Premium},
      {AnthropicModel::ClaudeOpus41, 200000, 32000, ModelTier::Premium},
      {AnthropicModel::ClaudeSonnet4, 200000, 64000, ModelTier::Balanced},
      {GeminiModel::Gemini25Pro, 2097152, 65536, ModelTier::Premium},
      {GeminiModel::Gemini25Flash, 1048576, 65536, ModelTier::Balanced},
      {GeminiModel::Gemini25FlashLite, 1048576, 65536, ModelTier::Fast},
      {OpenAIModel::GPT41, 1000000, 32000, ModelTier::Balanced},
      {OpenAIModel::GPT41Mini, 1000000, 32000, ModelTier::Fast},
      {OpenAIModel::O3, 200000, 100000, ModelTier::Premium},
  };
  for (const auto& r : rows) {
    ModelInfo info = model_info(r.model);
    // The info's provider, id and display name must agree with the LLMModel's own accessors, and
    // model_tier must give the same tier as the info.
    EXPECT_EQ(info.provider, r.model.provider());
    EXPECT_EQ(info.model_id, r.model.model_id());
    EXPECT_EQ(info.display_name, r.model.display_name());
    EXPECT_EQ(info.context_window, r.context) << info.model_id;
    EXPECT_EQ(info.max_output_tokens, r.max_output) << info.model_id;
    EXPECT_TRUE(info.supports_tools);
    EXPECT_TRUE(info.supports_vision);
    EXPECT_EQ(info.tier, r.tier) << info.model_id;
    EXPECT_EQ(model_tier(r.model), r.tier);
  }
}

TEST(LlmTypes, ModelInfoJsonKeyOrder) {
  // Comparing the whole dump fixes the camelCase keys, their order and the lower-case tier text.
  EXPECT_EQ(write_json(model_info(OpenAIModel::GPT41Mini)).dump(),
            R"({"provider":"openai","modelId":"gpt-4.1-mini","displayName":"GPT-4.1 Mini",)"
            R"("contextWindow":1000000,"maxOutputTokens":32000,"supportsTools":true,)"
            R"("supportsVision":true,"tier":"fast"})");
}

}  // namespace
}  // namespace tandemix::llm_types
