/*
 * Signs the user in three ways: email and password against the GraphQL backend, a pasted JWT whose
 * payload is read but not verified, or Google OAuth with PKCE through a loopback callback server.
 * It also answers onboarding, catalogue, link-opening and desk-switch commands. Each sign-in ends
 * in accounts::complete_sign_in, and the backend keys are written in one transaction by
 * store_backend_session or, for the token, by an inline transaction. The Google flow needs its
 * calls in order. start_google_oauth stores the verifier and redirect URI in OAuthState and
 * installs the callback attempt. poll_oauth_code reads the code that attempt delivers.
 * exchange_code_for_token then sends the code with the stored verifier and redirect URI to the
 * backend.
 */
#include "commands/signin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "accounts/users.hpp"
#include "config/app_config.hpp"
#include "db/database.hpp"
#include "graphql/auth_client.hpp"
#include "graphql/text.hpp"
#include "logging/flow.hpp"
#include "logging/logger.hpp"
#include "oauth/callback_server.hpp"
#include "oauth/pkce.hpp"
#include "oauth/url_text.hpp"
#include "settings/app_settings.hpp"
#include "support/crypto.hpp"
#include "support/encoding.hpp"
#include "support/time.hpp"
#include "support/url.hpp"
#include "workspace/counts.hpp"

namespace tandemix::commands {
namespace {

// Log target passed to every TLOG call in this file.
constexpr const char* kTarget = "quillmar_tandemix::commands::auth";

// Random bytes behind the `state` of the authorization URL (256 bits).
constexpr size_t kStateBytes = 32;

// Runs one backend-key write, prefixing its failure as the flows name it.
Result<void> store_key(const App& app, db::Connection& conn, std::string_view key,
                       std::string_view value, std::string_view failure_prefix) {
  auto stored = accounts::store_backend_setting(app, conn, key, value);
  // The failure reads prefix plus the store's message, e.g. "Failed to store JWT: " followed by
  // that message.
  if (!stored) return fail(std::string(failure_prefix) + stored.error().message());
  return {};
}

// Stores the backend session a sign-in returned, on its own connection: the
// JWT, the user's id (and email when `with_email`) and the organisation when
// the user has one.
Result<void> store_backend_session(const App& app, const std::string& jwt,
                                   const graphql::BackendUser& user, bool with_email) {
  // A connection of its own, separate from the one each caller later hands to complete_sign_in.
  auto conn = TRY(db::get_connection(app));
  // The keys describe one session: they land together or not at all.
  auto tx = TRY(db::Transaction::begin(conn));
  // Any TRY below returns before tx.commit() is reached.
  TRY(store_key(app, conn, "jwt_token", jwt, "Failed to store JWT: "));
  TRY(store_key(app, conn, "backend_user_id", user.id, "Failed to store user ID: "));
  // login passes false and exchange_code_for_token passes true, so only the Google path writes the
  // email here.
  if (with_email) {
    TRY(store_key(app, conn, "backend_user_email", user.email, "Failed to store email: "));
  }
  // Without an organisation the two organisation keys are not written at all.
  if (user.organization) {
    TRY(store_key(app, conn, "organization_id", user.organization->id, "Failed to store org ID: "));
    TRY(store_key(app, conn, "organization_name", user.organization->name,
                  "Failed to store org name: "));
  }
  TRY(tx.commit());
  TLOG_INFO(kTarget, "💾 [AUTH] JWT and user info stored in database");
  return {};
}

// The `exp` claim as a signed 64-bit integer; floats, texts and larger
// numbers do not count.
std::optional<int64_t> exp_claim(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("exp");
  if (it == payload.end()) return std::nullopt;
  // is_number_integer is also true for unsigned values, so those are split off; a value held as
  // signed fits int64_t as is.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  // An unsigned value is accepted only up to INT64_MAX; 2^63 yields nullopt.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(it->get<uint64_t>());
  return std::nullopt;
}

// Returns a pointer into `value`, valid only while that Json lives unchanged; nullptr for a
// non-object, an absent key or a non-string member.
const std::string* string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// ----- e-mail and token login -----

Result<accounts::User> login(App& app, accounts::AuthState& auth, std::string email,
                             std::string password) {
  TLOG_INFO(kTarget, "🔐 [AUTH] Attempting GraphQL login for {}", email);
  auto client = graphql::AuthClient::from_config(app);
  auto payload = client.desktop_login(email, password);
  // Every backend failure, whatever its cause, reaches the caller as "Invalid email or password";
  // the real message goes only to the log.
  if (!payload) {
    TLOG_ERROR(kTarget, "❌ [AUTH] GraphQL login failed: {}", payload.error().message());
    return fail("Invalid email or password");
  }
  TLOG_INFO(kTarget, "✅ [AUTH] GraphQL login successful, storing JWT");
  const graphql::BackendUser& backend_user = payload->user;
  // The session keys commit here, before complete_sign_in runs on another connection, so a failure
  // there does not take them back.
  TRY(store_backend_session(app, payload->jwt, backend_user, false));
  auto conn = TRY(db::get_connection(app));
  // The JWT travels in the record as well; login passes true as the last field, the Google
  // exchange false.
  accounts::SignInRecord record{
      backend_user.email,
      accounts::sign_in_name(backend_user.first_name, backend_user.last_name, backend_user.email),
      payload->jwt, true};
  accounts::User user = TRY(accounts::complete_sign_in(app, conn, auth, record));
  TLOG_INFO(kTarget, "🔐 [AUTH] User {} logged in successfully with GraphQL", user.email);
  return user;
}

Result<accounts::User> login_with_token(App& app, accounts::AuthState& auth, std::string token) {
  TLOG_INFO(kTarget, "🎫 [AUTH] Attempting login with JWT token");
  // Exactly two dots, i.e. three segments: "h.p.s" passes, "h.p" and "h.p.s.x" fail; empty
  // segments are not refused here.
  if (std::count(token.begin(), token.end(), '.') != 2) return fail("Invalid token format");
  size_t first_dot = token.find('.');
  size_t second_dot = token.find('.', first_dot + 1);
  // The payload is the text between the dots: for "h.p.s", first_dot is 1 and second_dot is 3, so
  // substr(2, 1) gives "p".
  std::string_view segment =
      std::string_view(token).substr(first_dot + 1, second_dot - first_dot - 1);

  auto bytes = base64url_decode(segment);
  if (!bytes) return fail("Failed to decode token: " + bytes.error().message());
  // Checked before parsing so a payload that is not UTF-8 gets its own message.
  if (auto bad = graphql::utf8_error(*bytes)) return fail("Invalid token payload: " + *bad);
  auto parsed = parse_json(*bytes);
  if (!parsed) return fail("Failed to parse token payload: " + parsed.error().message());
  // Claims given twice count with their last value.
  Json claims = normalize_json(*parsed);

  // The email claim must be a JSON string; a number or null counts as missing.
  const std::string* email_claim = string_member(claims, "email");
  if (!email_claim) return fail("Token missing email");
  std::string email = *email_claim;
  std::string name;
  // Name falls back from "name" to "firstName" to the email's local part.
  if (const std::string* n = string_member(claims, "name")) {
    name = *n;
  } else if (const std::string* first = string_member(claims, "firstName")) {
    name = *first;
  } else {
    name = email.substr(0, email.find('@'));
  }

  // Nothing checks this token's signature here, so at least refuse one that
  // can no longer be valid instead of storing it and failing at next start.
  auto exp = exp_claim(claims);
  if (!exp) return fail("Token has no expiry claim");
  // "exp - now < 1" written without the subtraction, which overflows for
  // claims near the bottom of the 64-bit range.
  if (*exp <= now_unix_seconds()) return fail("Token has expired");

  {
    // Scoped so this connection and transaction end before the sign-in below takes its own
    // connection.
    auto conn = TRY(db::get_connection(app));
    auto tx = TRY(db::Transaction::begin(conn));
    // Only the token and email are written; no user id or organisation keys come from this path.
    TRY(store_key(app, conn, "jwt_token", token, "Failed to store JWT: "));
    TRY(store_key(app, conn, "backend_user_email", email, "Failed to store email: "));
    TRY(tx.commit());
    TLOG_INFO(kTarget, "💾 [AUTH] JWT stored in database");
  }
  auto conn = TRY(db::get_connection(app));
  accounts::User user = TRY(accounts::complete_sign_in(
      app, conn, auth, accounts::SignInRecord{email, name, std::nullopt, true}));
  TLOG_INFO(kTarget, "✅ [AUTH] User {} logged in successfully with JWT token", user.email);
  return user;
}

// ----- Google sign-in -----

std::string google_client_id(const EndpointSet& endpoints, std::string_view environment) {
  // Exact, case-sensitive match; "Production", "staging" or an empty environment all get the
  // development client id.
  if (environment == "prod" || environment == "production")
    return endpoints.google_client_id_production;
  return endpoints.google_client_id_development;
}

Result<std::string> build_authorization_url(std::string_view endpoint, std::string_view client_id,
                                            std::string_view redirect_uri,
                                            std::string_view challenge, std::string_view state) {
  // A bare "accounts.example/auth" has no scheme and is refused as relative.
  if (!url::starts_with_scheme(endpoint))
    return fail("Failed to parse auth URL: relative URL without a base");
  auto parsed = url::parse(endpoint);
  if (!parsed) return fail("Failed to parse auth URL: invalid URL");
  if (parsed->irregular_slashes || url::host(*parsed).empty())
    return fail("Failed to parse auth URL: empty host");

  std::string base(endpoint);
  std::string fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  // Fixed parameter order; PKCE uses S256 and `state` is the value the callback server was started
  // with.
  const std::pair<std::string_view, std::string_view> params[] = {
      {"client_id", client_id},
      {"redirect_uri", redirect_uri},
      {"response_type", "code"},
      {"scope", "openid email profile"},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"access_type", "offline"},
      {"prompt", "consent"},
      {"state", state},
  };
  // Appended to a query the endpoint may already carry.
  if (base.find('?') == std::string::npos) {
    base += '?';
  } else if (base.back() != '?' && base.back() != '&') {
    base += '&';
  }
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) base += '&';
    first = false;
    // Names and values both go through form_urlencode, so the space-separated scope and the
    // redirect URI are escaped.
    base += oauth::form_urlencode(name);
    base += '=';
    base += oauth::form_urlencode(value);
  }
  return base + fragment;
}

Result<void> start_google_oauth(App& app, oauth::OAuthState& oauth_state) {
  TLOG_INFO(kTarget, "🌐 [AUTH] Starting Google login");
  // A new attempt ends the previous one: its server frees its port and its
  // waiter stops, so a late callback cannot land in this attempt.
  oauth_state.stop_attempt();
  // Cleared so nothing from the previous attempt is used for this one: a poll returns nullopt
  // until this attempt's server delivers a code.
  oauth_state.auth_code->set(std::nullopt);
  oauth_state.code_verifier->set(std::nullopt);
  oauth_state.redirect_uri->set(std::nullopt);

  auto pkce = oauth::pkce::generate_pkce_pair();
  TLOG_INFO(kTarget, "🔐 [AUTH] PKCE generated - verifier length: {}, challenge length: {}",
            pkce.code_verifier.size(), pkce.code_challenge.size());
  // Stored before the server starts; if the start fails, redirect_uri stays empty and a later
  // exchange fails with "Redirect URI not found".
  oauth_state.code_verifier->set(pkce.code_verifier);

  // The state is 32 random bytes in base64url, passed to the callback server along with the stored
  // callback options.
  std::string state = base64url_encode(random_bytes(kStateBytes));
  auto server = oauth::start_oauth_server(state, oauth_state.callback_options.get());
  if (!server) {
    TLOG_ERROR(kTarget, "❌ [AUTH] Failed to start callback server: {}", server.error().message());
    return fail(server.error());
  }
  uint16_t port = (*server)->port();
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}", port);
  oauth_state.redirect_uri->set(redirect_uri);
  TLOG_INFO(kTarget, "🔐 [AUTH] OAuth configuration:");
  TLOG_INFO(kTarget, "   🌐 Redirect URI: {}", redirect_uri);
  TLOG_INFO(kTarget, "   🔓 Server port: {}", port);

  // The attempt takes ownership of the server and shares the auth_code cell it fills.
  auto attempt = std::make_unique<oauth::SignInAttempt>(std::move(*server), oauth_state.auth_code);
  std::unique_ptr<oauth::SignInAttempt> displaced;
  // The swap happens under the attempt lock; the previous occupant is only moved out here.
  oauth_state.attempt.with([&](std::unique_ptr<oauth::SignInAttempt>& current) {
    displaced = std::move(current);
    current = std::move(attempt);
  });
  // Only a start racing this one can have left an attempt here; stop it
  // outside the lock.
  if (displaced) displaced->stop();

  // A fresh AppConfig is loaded just to read the environment that selects the client id.
  AppConfig config = AppConfig::load(app.endpoints());
  std::string client_id = google_client_id(app.endpoints(), config.environment);
  std::string url = TRY(build_authorization_url(app.endpoints().google_auth_url, client_id,
                                                redirect_uri, pkce.code_challenge, state));
  TLOG_INFO(kTarget, "🔗 [AUTH] Authorization URL constructed");
  TLOG_INFO(kTarget, "   🎯 Provider: Google OAuth 2.0");
  TLOG_INFO(kTarget, "   🌐 Environment: {}", config.environment);
  TLOG_INFO(kTarget, "   📋 Scopes: openid email profile");
  TLOG_INFO(kTarget, "   🔐 PKCE method: S256");
  // Checked first so the masking work runs only when debug logging is on for this target.
  if (logging::enabled(logging::Level::kDebug, kTarget)) {
    // The state stays out of the log; the rest of the URL is public.
    constexpr std::string_view kSecretKeys[] = {"state"};
    TLOG_DEBUG(kTarget, "   🌐 Full URL: {}", url::mask_secrets(url, kSecretKeys));
  }

  TLOG_INFO(kTarget, "🌐 [AUTH] Opening system browser for authentication...");
  platform::Opener* opener = app.opener();
  // A missing opener is turned into an ordinary failure so both cases share the message below.
  Result<void> opened =
      opener ? opener->open_url(url) : Result<void>(fail("no URL opener is available"));
  if (!opened) {
    TLOG_ERROR(kTarget, "❌ [AUTH] Failed to open browser: {}", opened.error().message());
    return fail("Failed to open browser: " + opened.error().message());
  }
  TLOG_INFO(kTarget, "✅ [AUTH] Browser opened successfully");
  TLOG_INFO(kTarget, "⏳ [AUTH] Waiting for user to complete authentication...");
  TLOG_INFO(kTarget, "   The callback server will timeout after 10 minutes");
  return {};
}

Result<std::optional<std::string>> poll_oauth_code(oauth::OAuthState& oauth_state) {
  // Reads without clearing, so repeated polls return the same code until a new start clears it.
  return oauth_state.auth_code->get();
}

Result<accounts::User> exchange_code_for_token(App& app, accounts::AuthState& auth,
                                               oauth::OAuthState& oauth_state, std::string code) {
  TLOG_INFO(kTarget, "🔄 [AUTH] Starting token exchange process...");
  // The verifier and redirect URI are read but left in place.
  std::optional<std::string> verifier = oauth_state.code_verifier->get();
  if (!verifier) {
    TLOG_ERROR(kTarget, "❌ [AUTH] PKCE verifier not found in state");
    return fail("PKCE verifier not found");
  }
  std::optional<std::string> redirect_uri = oauth_state.redirect_uri->get();
  if (!redirect_uri) {
    TLOG_ERROR(kTarget, "❌ [AUTH] Redirect URI not found in state");
    return fail("Redirect URI not found");
  }
  TLOG_INFO(kTarget, "✅ [AUTH] Retrieved OAuth state from memory");
  // Only lengths are logged, never the code or verifier themselves.
  TLOG_INFO(kTarget, "   📏 Authorization code length: {} chars", code.size());
  TLOG_INFO(kTarget, "   📏 PKCE verifier length: {} chars", verifier->size());
  TLOG_INFO(kTarget, "   🌐 Redirect URI: {}", *redirect_uri);

  auto client = graphql::AuthClient::from_config(app);
  TLOG_INFO(kTarget, "📤 [AUTH] Sending token exchange request to backend...");
  // The redirect URI must match the one sent in the authorization URL, which is why it comes from
  // state and is not rebuilt.
  auto payload = client.desktop_google_login(code, *verifier, *redirect_uri);
  if (!payload) {
    TLOG_ERROR(kTarget, "❌ [AUTH] Token exchange failed: {}", payload.error().message());
    return fail("Failed to exchange authorization code: " + payload.error().message());
  }
  const graphql::BackendUser& backend_user = payload->user;
  TLOG_INFO(kTarget, "✅ [AUTH] Token exchange successful!");
  TLOG_INFO(kTarget, "   📧 User email: {}", backend_user.email);

  auto conn = TRY(db::get_connection(app));
  accounts::SignInRecord record{
      backend_user.email,
      accounts::sign_in_name(backend_user.first_name, backend_user.last_name, backend_user.email),
      payload->jwt, false};
  // The order is the reverse of login: the user is signed in first and the session keys, with the
  // email, are written after, so a failure storing them comes after sign-in has completed.
  accounts::User user = TRY(accounts::complete_sign_in(app, conn, auth, record));
  TRY(store_backend_session(app, payload->jwt, backend_user, true));
  TLOG_INFO(kTarget, "✅ [AUTH] Google login successful for {}", user.email);
  return user;
}

// ----- onboarding -----

Result<OnboardingStatus> check_onboarding_status(App& app, accounts::AuthState& auth) {
  // The connection is taken before the sign-in check, so a database failure is reported even when
  // nobody is signed in.
  auto conn = TRY(db::get_connection(app));
  int64_t user_id = TRY(accounts::require_user(auth));
  accounts::OnboardingState row = TRY(accounts::read_onboarding_state(conn, user_id));
  bool has_api_key = TRY(tandemix::settings::has_any_api_key(app));

  // Decision table. Completed with a key gives complete, completed without one gives needs keys,
  // not completed without a display name gives full onboarding, not completed with a name and a
  // key gives complete, and a name without a key gives needs keys.
  if (row.onboarding_completed) {
    if (has_api_key) {
      TLOG_INFO(kTarget, "✅ [ONBOARDING] User {} has completed onboarding with valid API key",
                user_id);
      return OnboardingStatus::kOnboardingComplete;
    }
    TLOG_INFO(kTarget,
              "🔑 [ONBOARDING] User {} marked as complete but missing API key, needs API key setup",
              user_id);
    return OnboardingStatus::kNeedsApiKeys;
  }
  // The display-name check comes before the key check, so a user with keys but no name still needs
  // full onboarding.
  if (!row.display_name) {
    TLOG_INFO(kTarget, "👤 [ONBOARDING] User {} needs to set display name", user_id);
    return OnboardingStatus::kNeedsFullOnboarding;
  }
  if (has_api_key) {
    TLOG_INFO(kTarget, "✅ [ONBOARDING] Onboarding complete - user_id: {}, has_api_key: {}", user_id,
              has_api_key);
    return OnboardingStatus::kOnboardingComplete;
  }
  TLOG_INFO(kTarget,
            "🔑 [ONBOARDING] User {} has display name but no API keys - needs API key setup",
            user_id);
  return OnboardingStatus::kNeedsApiKeys;
}

Result<accounts::User> create_onboarding_user(App& app, accounts::AuthState& auth, std::string name,
                                              std::string email) {
  // Runs with no sign-in check; the name and email go to the local sign-in unchanged.
  return accounts::sign_in_local_user(app, auth, std::move(name), std::move(email));
}

Result<void> update_user_display_name(App& app, accounts::AuthState& auth,
                                      std::string display_name) {
  int64_t user_id = TRY(accounts::require_user(auth));
  // The name is passed as given; an empty name is not refused here.
  TRY(accounts::set_display_name(app, user_id, display_name));
  TLOG_INFO(kTarget, "✨ [ONBOARDING] Updated display name for user {}: {}", user_id, display_name);
  return {};
}

Result<void> complete_onboarding(App& app, accounts::AuthState& auth) {
  int64_t user_id = TRY(accounts::require_user(auth));
  TRY(accounts::mark_onboarding_completed(app, user_id));
  TLOG_INFO(kTarget, "🎉 [ONBOARDING] Completed onboarding for user {}", user_id);
  return {};
}

// ----- catalogue, links, desk switch -----

Result<std::vector<graphql::GlobalServer>> fetch_global_servers(App& app,
                                                                accounts::AuthState& auth) {
  TLOG_INFO(kTarget, "🌐 [AUTH] Fetching global servers");
  // Being signed in is judged by the presence of current_jwt, not by the user id.
  std::optional<std::string> token = auth.current_jwt.get();
  if (!token) return fail("Not authenticated");
  auto client = graphql::AuthClient::from_config(app);
  auto servers = client.get_global_servers(*token);
  if (!servers) {
    TLOG_ERROR(kTarget, "❌ [AUTH] Failed to fetch global servers: {}", servers.error().message());
    // wrap adds "Failed to fetch global servers" as context to the client's error.
    return fail(servers.error().wrap("Failed to fetch global servers"));
  }
  return servers;
}

bool is_openable_url(std::string_view text) {
  // Judged on the text as it goes to the opener: no blanks around it.
  if (!url::starts_with_scheme(text)) return false;
  auto parsed = url::parse(text);
  if (!parsed) return false;
  if (parsed->scheme == "mailto") return true;
  if (parsed->scheme == "http" || parsed->scheme == "https")
    return !parsed->irregular_slashes && !url::host(*parsed).empty();
  // Every other scheme, such as file, ftp or a custom one, is refused.
  return false;
}

Result<void> open_external_url(App& app, std::string url) {
  TLOG_INFO(kTarget, "🌐 [AUTH] Opening external URL: {}", url);
  // The page may ask for any text here; only web and mail links go to the
  // system's handlers (a file: or custom-scheme URL could start programs).
  if (!is_openable_url(url)) return fail("Failed to open URL: unsupported scheme");
  platform::Opener* opener = app.opener();
  // Refused after the scheme check, so an unsupported URL fails with the scheme message even when
  // no opener exists.
  if (!opener) return fail("Failed to open URL: no URL opener is available");
  auto opened = opener->open_url(url);
  if (!opened) return fail("Failed to open URL: " + opened.error().message());
  return {};
}

Result<void> log_desk_switch(App& app, accounts::AuthState& auth, std::string desk_name,
                             std::string desk_id) {
  int64_t user_id = TRY(accounts::require_user(auth));
  // The activity is read for this user and desk; desk_name is used only in the log line.
  auto activity = TRY(workspace::get_user_desk_activity(app, user_id, desk_id));
  logging::log_desk_switch_with_stats(
      desk_name, desk_id, static_cast<size_t>(activity.conversations), activity.messages);
  return {};
}

}  // namespace tandemix::commands
