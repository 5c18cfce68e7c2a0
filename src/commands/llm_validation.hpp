#pragma once
// validate_llm_api_key: asks the provider whether a key works before the
// settings screen saves it: the key's prefix, then the vendor's
// model-listing request with it (GET /v1/models for Anthropic and OpenAI,
// GET /v1beta/models for Gemini). Async command: blocks its worker thread for at most
// kValidationTimeout. Nothing is stored or logged.
#include <chrono>
#include <string>

#include "app/app.hpp"
#include "models/llm_types.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

inline constexpr std::chrono::seconds kValidationTimeout{30};

// True when the provider accepts the key (any 2xx). Otherwise the message the
// screen shows: "Invalid API key format for {Display}", "Invalid API key",
// "API key does not have sufficient permissions", "Rate limit exceeded.
// Please try again later.", "Quota exceeded: check the plan and billing of
// this key" (a 429 naming "insufficient_quota"), "Bad request: {body}", "API validation failed:
// {status} - {body}", "Failed to validate API key: {e}". Needs no signed-in
// user. The base addresses come from app.endpoints().
Result<bool> validate_llm_api_key(App& app, llm_types::Vendor provider, std::string api_key);

// The command's body with the addresses and the time limit as parameters.
Result<bool> check_llm_api_key(llm_types::Vendor provider, const std::string& api_key,
                               const EndpointSet& endpoints, std::chrono::milliseconds timeout);

}  // namespace tandemix::commands
