#pragma once
// The client of the backend's GraphQL endpoint: builds the request envelope,
// posts it, judges the answer and reads it into typed records.
//
// One AuthClient serves one command: build it with from_config, run one
// operation, drop it. It keeps no connection, token or answer between
// operations, so any number may run at once on different threads. Every
// operation blocks its (worker) thread for one HTTP exchange; none retries.
#include <chrono>
#include <string>
#include <vector>

#include "graphql/global_servers.hpp"
#include "graphql/records.hpp"
#include "support/result.hpp"

namespace tandemix {
class App;
}

namespace tandemix::graphql {

inline constexpr const char* kLogTarget = "quillmar_tandemix::graphql::auth";

struct ClientLimits {
  // Total time of a request, connecting included; every operation but the
  // e-mail login uses it.
  std::chrono::milliseconds total{3000};
  // The e-mail login's own total limit (the backend may be slow to check a
  // password).
  std::chrono::milliseconds login{30000};
};

class AuthClient {
 public:
  AuthClient(std::string graphql_url, ClientLimits limits = {});

  // The backend address from a fresh AppConfig (which logs its line).
  static AuthClient from_config(const App& app);

  const std::string& graphql_url() const { return m_graphql_url; }

  // E-mail and password sign-in (mutation DesktopLogin). Error messages:
  // "Network error: {e}", "Authentication failed: {status}", "Invalid
  // response from server", the first GraphQL error's message, "No data
  // returned from login".
  Result<AuthPayload> desktop_login(const std::string& email, const std::string& password) const;

  // Exchange of a Google authorization code (mutation DesktopGoogleLogin).
  // Error messages: "Failed to connect to server", "Authentication failed:
  // {status}", "Invalid response from server", "Authentication failed:
  // {debug list}", "No data returned from Google login".
  Result<AuthPayload> desktop_google_login(const std::string& code,
                                           const std::string& code_verifier,
                                           const std::string& redirect_uri) const;

  // The catalogue of global tool servers (query GetGlobalServers), with the
  // sign-in token as bearer. Writes no log line for its failures; messages:
  // "Network error: {e}", "Failed to read response: {e}", "Invalid
  // response: {e}", the first GraphQL error's message, "No data returned".
  Result<std::vector<GlobalServer>> get_global_servers(const std::string& token) const;

 private:
  std::string m_graphql_url;
  ClientLimits m_limits;
};

// The request body of an operation, compact JSON: {"query":...,"variables":...}.
std::string request_body(std::string_view document, const Json& variables);

}  // namespace tandemix::graphql
