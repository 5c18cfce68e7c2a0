#pragma once
// The records of the backend's GraphQL wire format. Requests are written
// (GraphQLRequest only); answers are read with the strict record readers:
// unknown keys skipped, a key given twice or a missing required key refused,
// optional keys absent or null, the array form accepted.
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace tandemix::graphql {

// The body of every request: {"query": document, "variables": {...}}.
struct GraphQLRequest {
  std::string query;
  Json variables;
};
inline auto json_fields(const GraphQLRequest*) {
  return std::make_tuple(json_field("query", &GraphQLRequest::query),
                         json_field("variables", &GraphQLRequest::variables));
}

struct GraphQLError {
  std::string message;
};
inline auto json_fields(const GraphQLError*) {
  return std::make_tuple(json_field("message", &GraphQLError::message));
}

// The answer envelope; absent and null mean the same for both keys.
template <class T>
struct GraphQLResponse {
  std::optional<T> data;
  std::optional<std::vector<GraphQLError>> errors;
};
template <class T>
auto json_fields(const GraphQLResponse<T>*) {
  return std::make_tuple(json_field("data", &GraphQLResponse<T>::data),
                         json_field("errors", &GraphQLResponse<T>::errors));
}

struct Organization {
  std::string id;
  std::string name;
};
inline auto json_fields(const Organization*) {
  return std::make_tuple(json_field("id", &Organization::id),
                         json_field("name", &Organization::name));
}

struct BackendUser {
  std::string id;
  std::string email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::string role;
  std::optional<Organization> organization;
};
inline auto json_fields(const BackendUser*) {
  return std::make_tuple(
      json_field("id", &BackendUser::id), json_field("email", &BackendUser::email),
      json_field("firstName", &BackendUser::first_name),
      json_field("lastName", &BackendUser::last_name), json_field("role", &BackendUser::role),
      json_field("organization", &BackendUser::organization));
}

// The answer of both sign-in mutations. `jwt` is the backend's sign-in
// token: a secret, never logged.
struct AuthPayload {
  std::string jwt;
  BackendUser user;
};
inline auto json_fields(const AuthPayload*) {
  return std::make_tuple(json_field("jwt", &AuthPayload::jwt),
                         json_field("user", &AuthPayload::user));
}

struct DesktopLoginResponse {
  AuthPayload desktop_login;
};
inline auto json_fields(const DesktopLoginResponse*) {
  return std::make_tuple(json_field("desktopLogin", &DesktopLoginResponse::desktop_login));
}

struct DesktopGoogleLoginResponse {
  AuthPayload desktop_google_login;
};
inline auto json_fields(const DesktopGoogleLoginResponse*) {
  return std::make_tuple(
      json_field("desktopGoogleLogin", &DesktopGoogleLoginResponse::desktop_google_login));
}

// The errors list in its debug form, as the Google sign-in reports it:
// [GraphQLError { message: "..." }, ...] with quotes, backslashes, control
// and format characters and combining marks escaped.
std::string debug_error_list(const std::vector<GraphQLError>& errors);

}  // namespace tandemix::graphql
