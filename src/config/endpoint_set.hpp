#pragma once
// The outside addresses as one value. compiled() gives the build's
// constants; tests replace members with loopback fakes.
#include <string>
#include <string_view>

namespace tandemix {

struct EndpointSet {
  std::string backend_url;
  std::string web_app_url;
  std::string environment;
  std::string analytics_us_url;
  std::string analytics_eu_url;
  std::string analytics_api_key;
  std::string google_auth_url;
  std::string google_client_id_production;
  std::string google_client_id_development;
  std::string anthropic_api_url;
  std::string openai_api_url;
  std::string gemini_api_url;
  std::string feedback_webhook_url;
  std::string update_endpoint;
  std::string update_pubkey;
  std::string avatar_base_url;

  // The build's constants. In a test build (kTestEndpointOverride) a loopback
  // origin in TANDEMIX_TEST_ORIGIN replaces every address's origin.
  static EndpointSet compiled();
  // The compiled set with every outside address pointing at
  // refusing_loopback_port(), so nothing leaves the machine and every call
  // fails at once (tools and tests).
  static EndpointSet offline();
};

// `set` with the scheme, host and port of every outside address replaced by
// `origin`, paths kept. Only a plain loopback origin with its port is taken
// ("http://127.0.0.1:PORT", "http://localhost:PORT", "http://[::1]:PORT", any
// address url::is_loopback accepts, written as the URL parser writes it);
// anything else answers `set` unchanged.
EndpointSet with_test_origin(EndpointSet set, std::string_view origin);

// `set` with the update signing key taken from TANDEMIX_TEST_UPDATE_PUBKEY
// when that is set (Base64 of a minisign public-key file). Called only by
// executables built with TANDEMIX_TEST_UPDATE_KEY_OVERRIDE (test builds), so
// a test can sign an update with a key pair it makes.
EndpointSet with_test_update_key(EndpointSet set);

// A loopback port that this process reserved on first use and never listens
// on: connections to it are refused on any machine.
int refusing_loopback_port();

}  // namespace tandemix
