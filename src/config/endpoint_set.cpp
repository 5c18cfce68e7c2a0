#include "config/endpoint_set.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "config/endpoints.hpp"
#include "support/os.hpp"
#include "support/url.hpp"

namespace tandemix {
namespace {

// A bare "http://HOST:PORT" on this machine, written in the parser's own
// form: the text replaces the scheme and authority of every address as is.
bool is_loopback_origin(std::string_view origin) {
  auto parsed = url::parse(origin);
  if (!parsed || parsed->scheme != "http" || !parsed->port || !url::is_loopback(*parsed))
    return false;
  return origin == fmt::format("http://{}:{}", *parsed->host, *parsed->port);
}

// The address with its scheme and authority replaced by `origin`; a text
// that is not a URL (an unset address) stays.
void replace_origin(std::string& address, std::string_view origin) {
  auto parsed = url::parse(address);
  if (!parsed || parsed->opaque_path) return;
  std::string moved(origin);
  moved += parsed->path;
  if (parsed->query) moved += "?" + *parsed->query;
  if (parsed->fragment) moved += "#" + *parsed->fragment;
  address = std::move(moved);
}

}  // namespace

EndpointSet with_test_origin(EndpointSet e, std::string_view origin) {
  if (!is_loopback_origin(origin)) return e;
  for (std::string* url :
       {&e.backend_url, &e.web_app_url, &e.analytics_us_url, &e.analytics_eu_url,
        &e.google_auth_url, &e.anthropic_api_url, &e.openai_api_url, &e.gemini_api_url,
        &e.feedback_webhook_url, &e.update_endpoint, &e.avatar_base_url})
    replace_origin(*url, origin);
  return e;
}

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
  if (kTestEndpointOverride) {
    if (const char* origin = std::getenv("TANDEMIX_TEST_ORIGIN"))
      return with_test_origin(e, origin);
  }
  return e;
}

EndpointSet with_test_update_key(EndpointSet e) {
  if (const char* key = std::getenv("TANDEMIX_TEST_UPDATE_PUBKEY"); key && *key)
    e.update_pubkey = key;
  return e;
}

int refusing_loopback_port() {
  // Bound and never listening, held until the process ends: a connection
  // there is refused at once, and no other program can take the port (it
  // would need SO_REUSEADDR on both sockets), whatever runs on the machine.
  static const int port = [] {
    UniqueFd reserved(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!reserved) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(reserved.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(reserved.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return 0;
    reserved.release();  // stays open on purpose, for the life of the process
    return static_cast<int>(ntohs(address.sin_port));
  }();
  return port;
}

EndpointSet EndpointSet::offline() {
  EndpointSet e = compiled();
  // Port 0 when no socket could be made: no connection can reach it either.
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing_loopback_port());
  e.backend_url = dead + "/graphql";
  e.web_app_url = dead + "/app";
  e.analytics_us_url = dead + "/analytics";
  e.analytics_eu_url = dead + "/analytics";
  e.google_auth_url = dead + "/oauth";
  e.anthropic_api_url = dead;
  e.openai_api_url = dead;
  e.gemini_api_url = dead;
  e.feedback_webhook_url = dead + "/webhook";
  e.update_endpoint = dead + "/update";
  e.avatar_base_url = dead + "/avatars";
  return e;
}

}  // namespace tandemix
