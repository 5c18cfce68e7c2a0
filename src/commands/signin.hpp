#pragma once
// The sign-in flows against the backend (e-mail and password, a token the
// interface passes in, Google with PKCE and the loopback callback), the
// onboarding steps, the backend's catalogue of global tool servers, external
// links and the desk-switch log line.
//
// The local bookkeeping of a sign-in (user upsert, session, AuthState, the
// backend keys) is shared with the session commands in commands/auth.hpp.
// Secrets (passwords, tokens, the authorization code, the PKCE verifier)
// never reach a log line or an error text; their lengths may.
//
// Threading: the sync commands run on the UI thread and do short database
// work only; the async ones run on worker threads and may wait on the
// network. None holds an AuthState or OAuthState lock across I/O.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/auth_state.hpp"
#include "app/app.hpp"
#include "commands/auth.hpp"
#include "graphql/global_servers.hpp"
#include "oauth/oauth_state.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

// ----- e-mail and token login -----

Result<accounts::User> login(App& app, accounts::AuthState& auth, std::string email,
                             std::string password);
// Reads e-mail and name from the token's payload. The token's signature is
// the backend's business; a payload without an integer "exp", or with one
// that has passed, is refused before anything is stored.
Result<accounts::User> login_with_token(App& app, accounts::AuthState& auth, std::string token);

// ----- Google sign-in -----

Result<void> start_google_oauth(App& app, oauth::OAuthState& oauth_state);
Result<std::optional<std::string>> poll_oauth_code(oauth::OAuthState& oauth_state);
Result<accounts::User> exchange_code_for_token(App& app, accounts::AuthState& auth,
                                               oauth::OAuthState& oauth_state, std::string code);

// The authorization URL: the endpoint with client_id, redirect_uri,
// response_type, scope, code_challenge, code_challenge_method, access_type,
// prompt and state appended, form-encoded. Fails with "Failed to parse auth
// URL: {reason}" when the endpoint is no absolute URL.
Result<std::string> build_authorization_url(std::string_view endpoint, std::string_view client_id,
                                            std::string_view redirect_uri,
                                            std::string_view challenge, std::string_view state);
// The client id by environment: "prod"/"production" choose the production
// id, anything else the development one (exact, case-sensitive).
std::string google_client_id(const EndpointSet& endpoints, std::string_view environment);

// ----- onboarding -----

enum class OnboardingStatus {
  kNeedsFullOnboarding,
  kNeedsApiKeys,
  kNeedsFirstDesk,
  kOnboardingComplete
};
inline auto json_enum_names(const OnboardingStatus*) {
  return std::array{
      std::pair{OnboardingStatus::kNeedsFullOnboarding, std::string_view("needsFullOnboarding")},
      std::pair{OnboardingStatus::kNeedsApiKeys, std::string_view("needsApiKeys")},
      std::pair{OnboardingStatus::kNeedsFirstDesk, std::string_view("needsFirstDesk")},
      std::pair{OnboardingStatus::kOnboardingComplete, std::string_view("onboardingComplete")}};
}

Result<OnboardingStatus> check_onboarding_status(App& app, accounts::AuthState& auth);
Result<accounts::User> create_onboarding_user(App& app, accounts::AuthState& auth, std::string name,
                                              std::string email);
Result<void> update_user_display_name(App& app, accounts::AuthState& auth,
                                      std::string display_name);
Result<void> complete_onboarding(App& app, accounts::AuthState& auth);

// ----- catalogue, links, desk switch -----

Result<std::vector<graphql::GlobalServer>> fetch_global_servers(App& app,
                                                                accounts::AuthState& auth);

// Only http and https URLs with a host, and mailto URLs, are handed to the
// system; the scheme is compared case-insensitively.
bool is_openable_url(std::string_view url);
Result<void> open_external_url(App& app, std::string url);

Result<void> log_desk_switch(App& app, accounts::AuthState& auth, std::string desk_name,
                             std::string desk_id);

}  // namespace tandemix::commands
