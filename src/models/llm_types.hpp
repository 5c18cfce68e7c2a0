#pragma once
// The closed model vocabulary: three providers, three models each, the
// provider+model selection `LLMModel`, tiers and the fixed catalogue
// `ModelInfo`. Pure values; no I/O; safe from any thread.
//
// Wire forms (JSON): a provider is its wire name ("anthropic", "gemini",
// "openai"); a model enumeration value is its wire id; an LLMModel is
// {"provider":…,"model":…} (also read from ["provider","model"]); a tier is
// "fast"/"balanced"/"premium"; a ModelInfo is an object with its eight keys
// in declared order. Every comparison of a wire text is exact.
//
// `llm_types::Vendor` names the provider kind; the provider interface of
// the LLM layer is a different thing and lives in its own namespace.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/json.hpp"

namespace tandemix::llm_types {

enum class Vendor : std::uint8_t { Anthropic = 0, Gemini = 1, OpenAI = 2 };

enum class AnthropicModel : std::uint8_t {
  ClaudeSonnet45 = 0,
  ClaudeOpus41 = 1,
  ClaudeSonnet4 = 2
};
enum class GeminiModel : std::uint8_t { Gemini25Pro = 0, Gemini25Flash = 1, Gemini25FlashLite = 2 };
enum class OpenAIModel : std::uint8_t { GPT41 = 0, GPT41Mini = 1, O3 = 2 };

enum class ModelTier : std::uint8_t { Fast = 0, Balanced = 1, Premium = 2 };

inline constexpr std::array<Vendor, 3> kAllProviders = {Vendor::Anthropic, Vendor::Gemini,
                                                        Vendor::OpenAI};

// "anthropic", "gemini", "openai": JSON and settings-key form.
std::string_view wire_name(Vendor provider);
// "Anthropic", "Google Gemini", "OpenAI": user-facing messages and logs.
std::string_view display_name(Vendor provider);

// The provider's own model names ("claude-sonnet-4-5-20250929", ...).
std::string_view model_id(AnthropicModel model);
std::string_view model_id(GeminiModel model);
std::string_view model_id(OpenAIModel model);
// What the interface shows ("Claude Sonnet 4.5", ...).
std::string_view display_name(AnthropicModel model);
std::string_view display_name(GeminiModel model);
std::string_view display_name(OpenAIModel model);

// A provider together with one of its own models. Every value names one of
// the nine catalogue rows; no other combination can be built. Two bytes,
// copied freely.
class LLMModel {
 public:
  // Claude Sonnet 4.5: the value a default-constructed model holds.
  constexpr LLMModel() = default;
  constexpr LLMModel(AnthropicModel model)  // NOLINT(google-explicit-constructor)
      : m_provider(Vendor::Anthropic), m_index(static_cast<std::uint8_t>(model)) {}
  constexpr LLMModel(GeminiModel model)  // NOLINT(google-explicit-constructor)
      : m_provider(Vendor::Gemini), m_index(static_cast<std::uint8_t>(model)) {}
  constexpr LLMModel(OpenAIModel model)  // NOLINT(google-explicit-constructor)
      : m_provider(Vendor::OpenAI), m_index(static_cast<std::uint8_t>(model)) {}

  constexpr Vendor provider() const { return m_provider; }
  // The model's index within its provider's enumeration (0..2).
  constexpr std::uint8_t model_index() const { return m_index; }

  // The alternative's model, or nothing when the model is another provider's.
  std::optional<AnthropicModel> anthropic() const;
  std::optional<GeminiModel> gemini() const;
  std::optional<OpenAIModel> openai() const;

  std::string_view model_id() const;
  std::string_view display_name() const;
  // "Anthropic(ClaudeSonnet45)": the alternative and the model value's name.
  std::string debug_text() const;

  constexpr bool operator==(const LLMModel&) const = default;

 private:
  Vendor m_provider = Vendor::Anthropic;
  std::uint8_t m_index = 0;
};

// The provider's three models in enumeration order.
std::array<LLMModel, 3> provider_models(Vendor provider);

struct ModelInfo {
  Vendor provider = Vendor::Anthropic;
  std::string model_id;
  std::string display_name;
  std::uint64_t context_window = 0;
  std::uint64_t max_output_tokens = 0;
  bool supports_tools = false;
  bool supports_vision = false;
  ModelTier tier = ModelTier::Fast;

  bool operator==(const ModelInfo&) const = default;
};

// The catalogue entry of a model. Never fails.
ModelInfo model_info(LLMModel model);
ModelTier model_tier(LLMModel model);

// ----- JSON -----

inline auto json_enum_names(const Vendor*) {
  return std::array{std::pair{Vendor::Anthropic, std::string_view("anthropic")},
                    std::pair{Vendor::Gemini, std::string_view("gemini")},
                    std::pair{Vendor::OpenAI, std::string_view("openai")}};
}
inline auto json_enum_names(const AnthropicModel*) {
  return std::array{
      std::pair{AnthropicModel::ClaudeSonnet45, std::string_view("claude-sonnet-4-5-20250929")},
      std::pair{AnthropicModel::ClaudeOpus41, std::string_view("claude-opus-4-1-20250805")},
      std::pair{AnthropicModel::ClaudeSonnet4, std::string_view("claude-sonnet-4-20250514")}};
}
inline auto json_enum_names(const GeminiModel*) {
  return std::array{
      std::pair{GeminiModel::Gemini25Pro, std::string_view("gemini-2.5-pro")},
      std::pair{GeminiModel::Gemini25Flash, std::string_view("gemini-2.5-flash")},
      std::pair{GeminiModel::Gemini25FlashLite, std::string_view("gemini-2.5-flash-lite")}};
}
inline auto json_enum_names(const OpenAIModel*) {
  return std::array{std::pair{OpenAIModel::GPT41, std::string_view("gpt-4.1")},
                    std::pair{OpenAIModel::GPT41Mini, std::string_view("gpt-4.1-mini")},
                    std::pair{OpenAIModel::O3, std::string_view("o3")}};
}
inline auto json_enum_names(const ModelTier*) {
  return std::array{std::pair{ModelTier::Fast, std::string_view("fast")},
                    std::pair{ModelTier::Balanced, std::string_view("balanced")},
                    std::pair{ModelTier::Premium, std::string_view("premium")}};
}

inline auto json_fields(const ModelInfo*) {
  return std::make_tuple(json_field("provider", &ModelInfo::provider),
                         json_field("modelId", &ModelInfo::model_id),
                         json_field("displayName", &ModelInfo::display_name),
                         json_field("contextWindow", &ModelInfo::context_window),
                         json_field("maxOutputTokens", &ModelInfo::max_output_tokens),
                         json_field("supportsTools", &ModelInfo::supports_tools),
                         json_field("supportsVision", &ModelInfo::supports_vision),
                         json_field("tier", &ModelInfo::tier));
}

// The keys of an LLMModel's object form.
inline constexpr std::string_view kProviderKey = "provider";
inline constexpr std::string_view kModelKey = "model";

// Reads an LLMModel from its object or array form; the reason on failure.
Result<LLMModel> read_llm_model(const Json& value);
// {"provider":…,"model":…}, keys in that order.
Json write_llm_model(LLMModel model);

}  // namespace tandemix::llm_types

namespace tandemix {
template <>
struct JsonCodec<llm_types::LLMModel> {
  static Result<llm_types::LLMModel> read(const Json& value) {
    return llm_types::read_llm_model(value);
  }
  static Json write(const llm_types::LLMModel& model) { return llm_types::write_llm_model(model); }
  static JsonShape shape() {
    return {"LLMModel",
            {{llm_types::kProviderKey, &json_shape<llm_types::Vendor>},
             {llm_types::kModelKey, nullptr}},
            {}};
  }
};
}  // namespace tandemix
