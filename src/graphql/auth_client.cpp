#include "graphql/auth_client.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "config/app_config.hpp"
#include "graphql/documents.hpp"
#include "graphql/html_entities.hpp"
#include "graphql/text.hpp"
#include "logging/logger.hpp"
#include "support/http.hpp"

namespace tandemix::graphql {
namespace {

// "401 Unauthorized"; codes without a registered phrase as Rust-style
// "599 <unknown status code>".
std::string status_text(long status) {
  auto phrase = http::reason_phrase(status);
  if (phrase.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, phrase);
}

std::string body_of(const http::Response& response) {
  return decode_body_text(response.body, response.header("Content-Type").value_or(""));
}

http::Request post(const std::string& url, std::string body, std::chrono::milliseconds limit) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.set_header("Content-Type", "application/json");
  request.body = std::move(body);
  // The limit covers connecting as well, so the connect phase gets no
  // shorter cap of its own.
  request.timeout = limit;
  request.connect_timeout = limit;
  return request;
}

template <class T>
Result<GraphQLResponse<T>> read_envelope(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error().message());
  auto read = read_json<GraphQLResponse<T>>(*parsed);
  if (!read) return fail(read.error());
  return std::move(*read);
}

// Replaces the secret inputs of the code exchange by their lengths, so the
// request can be logged.
Json masked_google_variables(const std::string& code, const std::string& code_verifier,
                             const std::string& redirect_uri) {
  Json input = Json::object();
  input["code"] = fmt::format("<{} chars>", code.size());
  input["codeVerifier"] = fmt::format("<{} chars>", code_verifier.size());
  input["redirectUri"] = redirect_uri;
  Json variables = Json::object();
  variables["input"] = std::move(input);
  return variables;
}

}  // namespace

std::string debug_error_list(const std::vector<GraphQLError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ", ";
    out += "GraphQLError { message: ";
    out += debug_quote(errors[i].message);
    out += " }";
  }
  out += "]";
  return out;
}

std::string request_body(std::string_view document, const Json& variables) {
  Json body = write_json(GraphQLRequest{std::string(document), variables});
  // Inputs come from parsed JSON and compiled-in texts, so they are valid
  // UTF-8; a failure here would be a programming error, sent as-is.
  auto text = dump_json(body);
  return text ? std::move(*text) : std::string("{}");
}

AuthClient::AuthClient(std::string graphql_url, ClientLimits limits)
    : m_graphql_url(std::move(graphql_url)), m_limits(limits) {}

AuthClient AuthClient::from_config(const App& app) {
  AppConfig config = AppConfig::load(app.endpoints());
  return AuthClient(std::move(config.backend_url));
}

Result<AuthPayload> AuthClient::desktop_login(const std::string& email,
                                              const std::string& password) const {
  TLOG_INFO(kLogTarget, "🔐 [GRAPHQL_AUTH] Desktop login attempt to: {}", m_graphql_url);
  Json variables = Json::object();
  variables["email"] = email;
  variables["password"] = password;

  auto response = http::send(
      post(m_graphql_url, request_body(kDesktopLoginDocument, variables), m_limits.login));
  if (!response) {
    TLOG_ERROR(kLogTarget, "❌ [GRAPHQL_AUTH] Network error: {}", response.error().message());
    return fail("Network error: " + response.error().message(), response.error().kind());
  }
  if (!response->ok()) {
    std::string status = status_text(response->status);
    TLOG_ERROR(kLogTarget, "❌ [GRAPHQL_AUTH] HTTP {}: {}", status, body_of(*response));
    return fail("Authentication failed: " + status);
  }
  auto envelope = read_envelope<DesktopLoginResponse>(body_of(*response));
  if (!envelope) {
    TLOG_ERROR(kLogTarget, "❌ [GRAPHQL_AUTH] Failed to parse response: {}",
               envelope.error().message());
    return fail("Invalid response from server");
  }
  if (envelope->errors && !envelope->errors->empty()) {
    const std::string& message = envelope->errors->front().message;
    TLOG_ERROR(kLogTarget, "❌ [GRAPHQL_AUTH] GraphQL error: {}", message);
    return fail(message);
  }
  if (!envelope->data) {
    TLOG_ERROR(kLogTarget, "❌ [GRAPHQL_AUTH] No data in response");
    return fail("No data returned from login");
  }
  return std::move(envelope->data->desktop_login);
}

Result<AuthPayload> AuthClient::desktop_google_login(const std::string& code,
                                                     const std::string& code_verifier,
                                                     const std::string& redirect_uri) const {
  TLOG_INFO(kLogTarget, "🔄 [GRAPHQL_AUTH] Exchanging Google auth code with backend at: {}",
            m_graphql_url);
  Json input = Json::object();
  input["code"] = code;
  input["codeVerifier"] = code_verifier;
  input["redirectUri"] = redirect_uri;
  Json variables = Json::object();
  variables["input"] = std::move(input);
  if (logging::enabled(logging::Level::kDebug, kLogTarget)) {
    auto shown = dump_json(masked_google_variables(code, code_verifier, redirect_uri), 2);
    // Indented JSON: its line breaks are the dump's own (a string's are escaped).
    TLOG_DEBUG(kLogTarget, "📋 [GRAPHQL_AUTH] Request payload: {}",
               logging::Lines{shown.value_or("{}")});
  }

  auto response = http::send(
      post(m_graphql_url, request_body(kDesktopGoogleLoginDocument, variables), m_limits.total));
  if (!response) {
    TLOG_ERROR(kLogTarget, "❌ [GRAPHQL_AUTH] Network error during Google login: {}",
               response.error().message());
    return fail("Failed to connect to server", response.error().kind());
  }
  if (!response->ok()) {
    std::string status = status_text(response->status);
    TLOG_ERROR(kLogTarget, "❌ [GRAPHQL_AUTH] HTTP {}: {}", status, body_of(*response));
    return fail("Authentication failed: " + status);
  }
  auto envelope = read_envelope<DesktopGoogleLoginResponse>(body_of(*response));
  if (!envelope) {
    TLOG_ERROR(kLogTarget, "❌ [GRAPHQL_AUTH] Failed to parse response: {}",
               envelope.error().message());
    return fail("Invalid response from server");
  }
  // Unlike the e-mail login, an errors list counts even when it is empty.
  if (envelope->errors) {
    std::string list = debug_error_list(*envelope->errors);
    TLOG_ERROR(kLogTarget, "❌ [GRAPHQL_AUTH] GraphQL errors: {}", list);
    return fail("Authentication failed: " + list);
  }
  if (!envelope->data) {
    TLOG_ERROR(kLogTarget, "❌ [GRAPHQL_AUTH] No data in response");
    return fail("No data returned from Google login");
  }
  return std::move(envelope->data->desktop_google_login);
}

Result<std::vector<GlobalServer>> AuthClient::get_global_servers(const std::string& token) const {
  TLOG_INFO(kLogTarget, "🌐 [GRAPHQL_AUTH] Fetching global servers");
  http::Request request =
      post(m_graphql_url, request_body(kGetGlobalServersDocument, Json::object()), m_limits.total);
  request.set_bearer_token(token);

  // The status is not judged: the backend's errors arrive in the envelope
  // whatever the status, and anything else fails as an invalid answer.
  // Every failure once an answer arrived keeps its status, so the page
  // tells a backend that answered (an error, a gateway's page) from a
  // network that failed, and names the status.
  auto response = http::send_detailed(request);
  if (!response) {
    // Once the answer's head is in, what fails is reading its body.
    const auto& failure = response.error();
    return fail(failure.error.retold(
        (failure.after_head ? "Failed to read response: " : "Network error: ") +
        failure.error.message()));
  }
  const auto answered = [status = static_cast<int>(response->status)](Error error) {
    return fail(error.with_http_status(status));
  };
  std::string text = body_of(*response);

  // The answer is parsed as JSON first and character references are decoded
  // inside its string values only: decoding the raw text would let an
  // encoded quote end a JSON string early. The logged size is that of the
  // whole text decoded.
  TLOG_INFO(kLogTarget, "📋 [GRAPHQL_AUTH] Response received and decoded ({} chars)",
            decode_html_entities(text).size());
  auto parsed = parse_json(text);
  if (!parsed) return answered(Error("Invalid response: " + parsed.error().message()));
  decode_html_entities_in_strings(*parsed);

  auto envelope = read_json<GraphQLResponse<GetGlobalServersResponse>>(*parsed);
  if (!envelope) return answered(envelope.error().wrap("Invalid response"));
  if (envelope->errors && !envelope->errors->empty())
    return answered(Error(envelope->errors->front().message));
  if (!envelope->data) return answered(Error("No data returned"));
  return std::move(envelope->data->global_servers);
}

}  // namespace tandemix::graphql
