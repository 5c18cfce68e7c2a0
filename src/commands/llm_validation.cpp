#include "commands/llm_validation.hpp"

#include <fmt/format.h>

#include "llm/common.hpp"
#include "settings/app_settings.hpp"
#include "support/http.hpp"

namespace tandemix::commands {

namespace {

using llm::trim_trailing_slashes;

std::string status_text(llm_types::Vendor provider, long status) {
  // Anthropic answers 529 when it is overloaded; the status is its own.
  if (provider == llm_types::Vendor::Anthropic && status == 529) return "529 Overloaded";
  std::string_view reason = http::reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

// The vendor's model-listing request: it answers 200 to any working key and
// does not depend on a model id that the vendor may retire.
http::Request test_request(llm_types::Vendor provider, const std::string& api_key,
                           const EndpointSet& endpoints, std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = "GET";
  // One limit for the whole exchange, connecting included, so the message
  // below names the time actually waited.
  request.timeout = timeout;
  request.connect_timeout = timeout;
  switch (provider) {
    case llm_types::Vendor::Anthropic:
      request.url = trim_trailing_slashes(endpoints.anthropic_api_url) + "/v1/models";
      request.set_header("x-api-key", api_key);
      request.set_header("anthropic-version", "2023-06-01");
      break;
    case llm_types::Vendor::Gemini:
      // The key goes in a header: a URL may end up in error texts and logs.
      request.url = trim_trailing_slashes(endpoints.gemini_api_url) + "/v1beta/models";
      request.set_header("x-goog-api-key", api_key);
      break;
    case llm_types::Vendor::OpenAI:
      request.url = trim_trailing_slashes(endpoints.openai_api_url) + "/v1/models";
      request.set_bearer_token(api_key);
      break;
  }
  return request;
}

std::string failure_text(llm_types::Vendor provider, long status, const std::string& body) {
  // A 429 for a spent quota (OpenAI "insufficient_quota") will not pass by
  // waiting, unlike a rate limit.
  if (status == 429 && body.find("insufficient_quota") != std::string::npos) {
    return "Quota exceeded: check the plan and billing of this key";
  }
  if (provider == llm_types::Vendor::Gemini) {
    if (status == 400) {
      if (body.find("API_KEY_INVALID") != std::string::npos) return "Invalid API key";
      return "Bad request: " + body;
    }
    if (status == 429) return "Rate limit exceeded. Please try again later.";
    if (status == 403) return "API key does not have sufficient permissions";
  } else {
    if (status == 429) return "Rate limit exceeded. Please try again later.";
    if (status == 403) return "API key does not have sufficient permissions";
    if (status == 401) return "Invalid API key";
  }
  return fmt::format("API validation failed: {} - {}", status_text(provider, status), body);
}

}  // namespace

Result<bool> validate_llm_api_key(App& app, llm_types::Vendor provider, std::string api_key) {
  return check_llm_api_key(provider, api_key, app.endpoints(), kValidationTimeout);
}

Result<bool> check_llm_api_key(llm_types::Vendor provider, const std::string& api_key,
                               const EndpointSet& endpoints, std::chrono::milliseconds timeout) {
  if (!std::string_view(api_key).starts_with(tandemix::settings::api_key_prefix(provider))) {
    return fail(fmt::format("Invalid API key format for {}", llm_types::display_name(provider)),
                ErrorKind::kInvalidInput);
  }
  const char* header = provider == llm_types::Vendor::Anthropic ? "x-api-key"
                       : provider == llm_types::Vendor::Gemini  ? "x-goog-api-key"
                                                                : "Authorization";
  if (auto checked = llm::check_header_value(header, api_key); !checked) {
    return fail(checked.error().wrap("Failed to validate API key"));
  }

  // The check is a call of the vendor's API: its failures name the vendor
  // and keep what the exchange or the answer said, so the page words them
  // as a turn's.
  const std::string_view vendor = llm_types::wire_name(provider);
  auto response = http::send(test_request(provider, api_key, endpoints, timeout));
  if (!response) {
    const Error& error = response.error();
    if (error.is(ErrorKind::kTimeout)) {
      return fail(error
                      .retold(fmt::format(
                          "Failed to validate API key: no answer from {} within {} seconds",
                          llm_types::display_name(provider),
                          std::chrono::duration_cast<std::chrono::seconds>(timeout).count()))
                      .with_model_vendor(vendor));
    }
    return fail(
        error.retold(llm::redact_secret("Failed to validate API key: " + error.message(), api_key))
            .with_model_vendor(vendor));
  }
  if (response->ok()) return true;
  const std::string body = llm::body_text(*response);
  Error error(llm::redact_secret(failure_text(provider, response->status, body), api_key));
  error = error.with_http_status(static_cast<int>(response->status)).with_model_vendor(vendor);
  if (auto reason = llm::reply_reason(response->status, body)) error = error.with_reason(*reason);
  return fail(std::move(error));
}

}  // namespace tandemix::commands
