#pragma once
// Builds the provider object the chat engine and the magic operations call.
// The model the user chose is the model every request carries; temperature
// and output-token limit are optional overrides (each provider's own
// defaults apply without them). Base addresses come from the EndpointSet,
// so tests point them at loopback fakes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/endpoint_set.hpp"
#include "llm/provider.hpp"
#include "models/llm_types.hpp"

namespace tandemix::llm {

struct ProviderOverrides {
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
};

// Anthropic -> ClaudeProvider, Gemini -> GeminiProvider, OpenAI ->
// OpenAIProvider, each sending `model`'s wire id. Never fails.
std::unique_ptr<provider::LLMProvider> create_provider(llm_types::LLMModel model,
                                                       std::string api_key,
                                                       const EndpointSet& endpoints,
                                                       ProviderOverrides overrides = {});

// Same, for a model id given as text (sent exactly as given; an empty id
// takes the provider's own default).
std::unique_ptr<provider::LLMProvider> create_provider(llm_types::Vendor kind, std::string model_id,
                                                       std::string api_key,
                                                       const EndpointSet& endpoints,
                                                       ProviderOverrides overrides = {});

// A 32-bit temperature as the double with its shortest decimal form (0.3f
// gives 0.3, not 0.30000001192092896), so the request shows what was asked.
double temperature_from_f32(float value);

}  // namespace tandemix::llm
