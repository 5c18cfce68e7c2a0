#pragma once
// Every outside address the application talks to, compiled in from the CMake
// cache (cmake/Endpoints.cmake). Components take their base URL as a
// parameter; only start-up and command wiring read these constants.
#include <string_view>

namespace tandemix::endpoints {

extern const std::string_view kBackendUrl;
extern const std::string_view kWebAppUrl;
extern const std::string_view kEnvironment;
extern const std::string_view kAnalyticsUsUrl;
extern const std::string_view kAnalyticsEuUrl;
extern const std::string_view kAnalyticsApiKey;
extern const std::string_view kGoogleAuthUrl;
extern const std::string_view kGoogleClientIdProduction;
extern const std::string_view kGoogleClientIdDevelopment;
extern const std::string_view kAnthropicApiUrl;
extern const std::string_view kOpenAiApiUrl;
extern const std::string_view kGeminiApiUrl;
extern const std::string_view kFeedbackWebhookUrl;
extern const std::string_view kUpdateEndpoint;
extern const std::string_view kUpdatePubkey;
extern const std::string_view kAvatarBaseUrl;
// True only in test builds (TANDEMIX_TEST_ENDPOINT_OVERRIDE): the run may move
// every outside address to a loopback origin of its choosing.
extern const bool kTestEndpointOverride;
// True when this table is a test's (loopback addresses, a test update key,
// or the override above): such a build must never ship, and says so first.
extern const bool kTestTable;

}  // namespace tandemix::endpoints
