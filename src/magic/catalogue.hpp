#pragma once
// The seven magic operations: their static records (temperature, system
// instruction, output-token limit), tiers, answer kinds and forced tools,
// the provider used for every operation and the model per provider and
// tier. Pure lookups over immutable statics: safe from any thread.
//
// Operation names are matched exactly and case-sensitively; there is no
// trimming or case folding anywhere.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models/llm_types.hpp"
#include "support/result.hpp"

namespace tandemix::magic {

inline constexpr const char* kTarget = "quillmar_tandemix::magic";

enum class Operation : std::uint8_t {
  ConversationTitle,
  DataExport,
  PreviewAsDash,
  AnalyzeBugReport,
  ConversationToComponents,
  ConversationToPrompt,
  WorkspaceEnrich,
};

struct MagicOperationConfig {
  std::optional<float> temperature;
  std::string_view system_prompt;
  std::uint32_t max_tokens = 0;
};

// The operation of that exact name, or nothing.
std::optional<Operation> find_operation(std::string_view operation_type);
std::string_view operation_name(Operation operation);

// The operation's record; any other text gets the ConversationTitle record.
const MagicOperationConfig& get_system_instruction(std::string_view operation_type);

// "premium" for DataExport and PreviewAsDash, "balanced" for the two
// conversation-to-workflow operations, "fast" for every other text.
std::string_view tier_for_operation(std::string_view operation_type);

// The forced tool of the four structured operations; nothing for the text
// operations and for unknown names.
std::optional<std::string_view> forced_tool_name(std::string_view operation_type);

// The provider's model for a tier text: "balanced" and "premium" exactly,
// any other text selects the fast model. Never fails.
llm_types::LLMModel get_model_for_provider(llm_types::Vendor provider, std::string_view tier);

// Reads a provider's API key; an error when none can be read.
using ApiKeyLookup = std::function<Result<std::string>(llm_types::Vendor)>;

inline constexpr std::string_view kNoProviderConfigured =
    "No LLM provider configured. Please add an API key in Settings to use magic operations.";

// The first of anthropic, gemini, openai whose key can be read (the key is
// dropped here; the run reads it again). Failed lookups are silent.
Result<llm_types::Vendor> get_configured_provider(const ApiKeyLookup& lookup);

// The model of one of the eight aliases the advanced operation accepts
// ("claude-sonnet-4-5", "o3", ...); nothing for any other text.
std::optional<llm_types::LLMModel> model_for_alias(std::string_view alias);

// The output-token limit a request carries: the smaller of the asked limit
// and the model's own output cap.
std::uint32_t capped_max_tokens(llm_types::LLMModel model, std::uint32_t asked);

}  // namespace tandemix::magic
