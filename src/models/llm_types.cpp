/*
 * Answers every per-model question from one constant table indexed by provider and by the model's
 * index within its provider, so display names, token limits, tool and vision flags and tiers all
 * come from the same row. Model ids and provider wire names come instead through enum_name.
 * Reading an LLMModel from JSON settles the provider first and then reads the model id against
 * only that provider's enumeration, so another provider's model id is refused rather than matched.
 * Writing always produces the object form.
 */
#include "models/llm_types.hpp"

#include <fmt/format.h>

namespace tandemix::llm_types {
namespace {

// One catalogue entry; kCatalogue holds nine of them, one for each provider and model.
struct CatalogueRow {
  std::string_view value_name;  // the enumeration value's name, for debug text
  std::string_view display;
  // Token counts that model_info copies unchanged into ModelInfo.
  std::uint64_t context_window;
  std::uint64_t max_output_tokens;
  bool supports_tools;
  bool supports_vision;
  // model_tier returns this alone without building a whole ModelInfo.
  ModelTier tier;
};

// Indexed [provider][model]; the only source of these figures.
constexpr CatalogueRow kCatalogue[3][3] = {
    {
        {"ClaudeSonnet45", "Claude Sonnet 4.5", 200000, 64000, true, true, ModelTier::Premium},
        {"ClaudeOpus41", "Claude Opus 4.1", 200000, 32000, true, true, ModelTier::Premium},
        {"ClaudeSonnet4", "Claude Sonnet 4", 200000, 64000, true, true, ModelTier::Balanced},
    },
    {
        {"Gemini25Pro", "Gemini 2.5 Pro", 2097152, 65536, true, true, ModelTier::Premium},
        {"Gemini25Flash", "Gemini 2.5 Flash", 1048576, 65536, true, true, ModelTier::Balanced},
        {"Gemini25FlashLite", "Gemini 2.5 Flash Lite", 1048576, 65536, true, true, ModelTier::Fast},
    },
    {
        {"GPT41", "GPT-4.1", 1000000, 32000, true, true, ModelTier::Balanced},
        {"GPT41Mini", "GPT-4.1 Mini", 1000000, 32000, true, true, ModelTier::Fast},
        {"O3", "O3", 200000, 100000, true, true, ModelTier::Premium},
    },
};

// Indexed by the Vendor value 0..2; these are the user-facing names display_name(Vendor) returns.
constexpr std::string_view kProviderDisplay[3] = {"Anthropic", "Google Gemini", "OpenAI"};
// The prefix debug_text writes: Gemini25Flash, for example, gives "Gemini(Gemini25Flash)".
constexpr std::string_view kAlternativeName[3] = {"Anthropic", "Gemini", "OpenAI"};

// The provider picks the outer array and model_index the inner one, so OpenAI's O3 (provider 2,
// index 2) reads kCatalogue[2][2]; the % 3 keeps the inner index inside the three rows.
const CatalogueRow& row_of(LLMModel model) {
  return kCatalogue[static_cast<int>(model.provider())][model.model_index() % 3];
}

// Reads the model's wire id against the enumeration of `provider`.
Result<LLMModel> read_model_for(Vendor provider, const Json& value) {
  // Each case decodes with its own provider's codec, so "o3" under provider "anthropic" fails in
  // the Anthropic codec, and that codec's error is returned as is.
  switch (provider) {
    case Vendor::Anthropic: {
      auto m = JsonCodec<AnthropicModel>::read(value);
      if (!m) return tl::unexpected(std::move(m).error());
      return LLMModel(*m);
    }
    case Vendor::Gemini: {
      auto m = JsonCodec<GeminiModel>::read(value);
      if (!m) return tl::unexpected(std::move(m).error());
      return LLMModel(*m);
    }
    case Vendor::OpenAI: {
      auto m = JsonCodec<OpenAIModel>::read(value);
      if (!m) return tl::unexpected(std::move(m).error());
      return LLMModel(*m);
    }
  }
  // Reached only when provider holds a value outside the three enumerators, since each named one
  // returns in its case.
  return json_detail::refuse("unknown provider");
}

}  // namespace

std::string_view wire_name(Vendor provider) { return enum_name(provider); }
std::string_view display_name(Vendor provider) {
  return kProviderDisplay[static_cast<int>(provider) % 3];
}

// The id comes through enum_name, while the display text below comes from the catalogue row.
std::string_view model_id(AnthropicModel model) { return enum_name(model); }
std::string_view model_id(GeminiModel model) { return enum_name(model); }
std::string_view model_id(OpenAIModel model) { return enum_name(model); }
// Each overload reaches its catalogue row by converting the model to LLMModel through the implicit
// provider-specific constructor.
std::string_view display_name(AnthropicModel model) { return row_of(LLMModel(model)).display; }
std::string_view display_name(GeminiModel model) { return row_of(LLMModel(model)).display; }
std::string_view display_name(OpenAIModel model) { return row_of(LLMModel(model)).display; }

// Each accessor checks the provider first, so gemini() on an Anthropic model yields nullopt even
// though m_index would cast to a valid GeminiModel.
std::optional<AnthropicModel> LLMModel::anthropic() const {
  if (m_provider != Vendor::Anthropic) return std::nullopt;
  return static_cast<AnthropicModel>(m_index);
}
std::optional<GeminiModel> LLMModel::gemini() const {
  if (m_provider != Vendor::Gemini) return std::nullopt;
  return static_cast<GeminiModel>(m_index);
}
std::optional<OpenAIModel> LLMModel::openai() const {
  if (m_provider != Vendor::OpenAI) return std::nullopt;
  return static_cast<OpenAIModel>(m_index);
}

// Dispatches on the stored provider, because m_index alone does not say which enumeration it
// indexes.
std::string_view LLMModel::model_id() const {
  switch (m_provider) {
    case Vendor::Anthropic:
      return llm_types::model_id(static_cast<AnthropicModel>(m_index));
    case Vendor::Gemini:
      return llm_types::model_id(static_cast<GeminiModel>(m_index));
    case Vendor::OpenAI:
      return llm_types::model_id(static_cast<OpenAIModel>(m_index));
  }
  // Reached only for a provider value outside the three enumerators; an empty view is returned
  // then.
  return {};
}

std::string_view LLMModel::display_name() const { return row_of(*this).display; }

// Anthropic index 0, for example, gives "Anthropic(ClaudeSonnet45)": the prefix from
// kAlternativeName, the name from the row's value_name.
std::string LLMModel::debug_text() const {
  return fmt::format("{}({})", kAlternativeName[static_cast<int>(m_provider) % 3],
                     row_of(*this).value_name);
}

// The order matches the enumeration values 0, 1, 2, so provider_models(p)[i].model_index() equals
// i.
std::array<LLMModel, 3> provider_models(Vendor provider) {
  switch (provider) {
    case Vendor::Anthropic:
      return {LLMModel(AnthropicModel::ClaudeSonnet45), LLMModel(AnthropicModel::ClaudeOpus41),
              LLMModel(AnthropicModel::ClaudeSonnet4)};
    case Vendor::Gemini:
      return {LLMModel(GeminiModel::Gemini25Pro), LLMModel(GeminiModel::Gemini25Flash),
              LLMModel(GeminiModel::Gemini25FlashLite)};
    case Vendor::OpenAI:
      return {LLMModel(OpenAIModel::GPT41), LLMModel(OpenAIModel::GPT41Mini),
              LLMModel(OpenAIModel::O3)};
  }
  // For a provider outside the three, this returns three default-constructed models, each provider
  // 0 with index 0.
  return {};
}

// The id is taken through LLMModel::model_id rather than the row; both views are copied into owned
// strings.
ModelInfo model_info(LLMModel model) {
  const CatalogueRow& row = row_of(model);
  ModelInfo info;
  info.provider = model.provider();
  info.model_id = std::string(model.model_id());
  info.display_name = std::string(row.display);
  info.context_window = row.context_window;
  info.max_output_tokens = row.max_output_tokens;
  info.supports_tools = row.supports_tools;
  info.supports_vision = row.supports_vision;
  info.tier = row.tier;
  return info;
}

ModelTier model_tier(LLMModel model) { return row_of(model).tier; }

// Array form: exactly two elements, provider then model, as in ["gemini","gemini-2.5-flash"]; a
// length of 1 or 3 is refused with the invalid_length reason before either element is read.
Result<LLMModel> read_llm_model(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 2)
      return json_detail::refuse(
          json_detail::invalid_length(value.size(), "an LLMModel of 2 elements"));
    auto provider = JsonCodec<Vendor>::read(value[0]);
    if (!provider) return tl::unexpected(std::move(provider).error());
    return read_model_for(*provider, value[1]);
  }
  // Any JSON type other than array or object is refused here.
  if (!value.is_object())
    return json_detail::refuse(json_detail::invalid_type(value, "an LLMModel"));

  // Keys may come in either order; the model id is held until the provider
  // is known. A key named twice is refused even when both values agree.
  std::optional<Vendor> provider;
  // Points into value, which outlives this call; it is only dereferenced before the return.
  const Json* model = nullptr;
  // Builds reasons such as "duplicate field `provider`" or "missing field `model`".
  auto field = [](std::string_view what, std::string_view key) {
    return json_detail::refuse(std::string(what) + " field `" + std::string(key) + "`");
  };
  // Keys other than provider and model are ignored; the provider is decoded as soon as it is seen,
  // so a bad provider value fails even when the model key is absent.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == kProviderKey) {
      if (provider) return field("duplicate", kProviderKey);
      auto read = JsonCodec<Vendor>::read(it.value());
      if (!read) return tl::unexpected(std::move(read).error());
      provider = *read;
    } else if (it.key() == kModelKey) {
      // Only the pointer is recorded here; the model value is decoded after the loop, once the
      // provider is known.
      if (model) return field("duplicate", kModelKey);
      model = &it.value();
    }
  }
  // A missing provider is reported before a missing model, so an empty object gives "missing field
  // `provider`".
  if (!provider) return field("missing", kProviderKey);
  if (!model) return field("missing", kModelKey);
  return read_model_for(*provider, *model);
}

// Always the object form, even for a value first read from the array form.
Json write_llm_model(LLMModel model) {
  Json out = Json::object();
  out[std::string(kProviderKey)] = std::string(wire_name(model.provider()));
  out[std::string(kModelKey)] = std::string(model.model_id());
  return out;
}

}  // namespace tandemix::llm_types
