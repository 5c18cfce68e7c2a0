/*
 * Maps a vendor to its provider object. The configured base address is joined to the vendor's
 * fixed path after its trailing slashes are trimmed, and the temperature and token overrides pass
 * through unchanged. The catalogue-model overload only forwards the model's vendor and wire id to
 * the vendor overload, so both overloads build the same objects. temperature_from_f32 turns a
 * 32-bit temperature into a double by way of its shortest decimal text.
 */
#include "llm/provider_factory.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "llm/claude_provider.hpp"
#include "llm/common.hpp"
#include "llm/gemini_provider.hpp"
#include "llm/openai_provider.hpp"

namespace tandemix::llm {

std::unique_ptr<provider::LLMProvider> create_provider(llm_types::LLMModel model,
                                                       std::string api_key,
                                                       const EndpointSet& endpoints,
                                                       ProviderOverrides overrides) {
  return create_provider(model.provider(), std::string(model.model_id()), std::move(api_key),
                         endpoints, overrides);
}

std::unique_ptr<provider::LLMProvider> create_provider(llm_types::Vendor kind, std::string model_id,
                                                       std::string api_key,
                                                       const EndpointSet& endpoints,
                                                       ProviderOverrides overrides) {
  // OpenAI breaks out of the switch instead of returning inside it. The construction after the
  // switch therefore also serves any Vendor value the cases do not name, and the function always
  // returns a provider.
  switch (kind) {
    case llm_types::Vendor::Anthropic:
      return std::make_unique<ClaudeProvider>(ClaudeApiClient(
          std::move(api_key), ClaudeClientConfig{
                                  .model_id = std::move(model_id),
                                  .api_url = trim_trailing_slashes(endpoints.anthropic_api_url) +
                                             std::string(ClaudeApiClient::kMessagesPath),
                                  .temperature = overrides.temperature,
                                  .max_tokens = overrides.max_tokens,
                              }));
    case llm_types::Vendor::Gemini:
      return std::make_unique<GeminiProvider>(
          std::move(api_key), GeminiConfig{
                                  .model_id = std::move(model_id),
                                  .base_url = trim_trailing_slashes(endpoints.gemini_api_url) +
                                              std::string(GeminiProvider::kVersionPath),
                                  .temperature = overrides.temperature,
                                  .max_tokens = overrides.max_tokens,
                              });
    case llm_types::Vendor::OpenAI:
      break;
  }
  return std::make_unique<OpenAIProvider>(
      std::move(api_key), OpenAIConfig{
                              .model_id = std::move(model_id),
                              .base_url = trim_trailing_slashes(endpoints.openai_api_url) +
                                          std::string(OpenAIProvider::kVersionPath),
                              .temperature = overrides.temperature,
                              .max_tokens = overrides.max_tokens,
                          });
}

// The end pointer is ignored, so strtod reads whatever prefix fmt wrote. Non-finite values survive
// the round trip because fmt writes "inf" or "nan" and strtod reads both back.
double temperature_from_f32(float value) {
  // fmt prints the shortest text that reads back as the same float.
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

}  // namespace tandemix::llm
