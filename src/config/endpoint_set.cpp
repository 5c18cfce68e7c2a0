#include "config/endpoint_set.hpp"

#include "config/endpoints.hpp"

namespace tandemix {

EndpointSet EndpointSet::compiled() {
  using namespace endpoints;
  EndpointSet e;
  e.backend_url = kBackendUrl;
  e.web_app_url = kWebAppUrl;
  e.environment = kEnvironment;
  e.analytics_us_url = kAnalyticsUsUrl;
  e.analytics_eu_url = kAnalyticsEuUrl;
  e.analytics_api_key = kAnalyticsApiKey;
  e.google_auth_url = kGoogleAuthUrl;
  e.google_client_id_production = kGoogleClientIdProduction;
  e.google_client_id_development = kGoogleClientIdDevelopment;
  e.anthropic_api_url = kAnthropicApiUrl;
  e.openai_api_url = kOpenAiApiUrl;
  e.gemini_api_url = kGeminiApiUrl;
  e.feedback_webhook_url = kFeedbackWebhookUrl;
  e.update_endpoint = kUpdateEndpoint;
  e.update_pubkey = kUpdatePubkey;
  e.avatar_base_url = kAvatarBaseUrl;
  return e;
}

EndpointSet EndpointSet::offline() {
  EndpointSet e = compiled();
  // Port 9 (discard) on loopback: nothing listens, so a call fails at once.
  const std::string dead = "http://127.0.0.1:9";
  e.backend_url = dead + "/graphql";
  e.analytics_us_url = dead + "/analytics";
  e.analytics_eu_url = dead + "/analytics";
  e.google_auth_url = dead + "/oauth";
  e.anthropic_api_url = dead;
  e.openai_api_url = dead;
  e.gemini_api_url = dead;
  e.feedback_webhook_url = dead + "/webhook";
  e.update_endpoint = dead + "/update";
  return e;
}

}  // namespace tandemix
