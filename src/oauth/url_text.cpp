/*
 * Decodes, encodes, splits and redacts the URL text of the OAuth callback, mostly by scanning
 * bytes directly.
 */
#include "oauth/url_text.hpp"

#include <fmt/format.h>

#include "graphql/text.hpp"
#include "support/url.hpp"

namespace tandemix::oauth {
namespace {
// What the provider sends back that would let another reader finish the
// sign-in; the other keys (scope, error) stay readable in the log.
constexpr std::string_view kSecretKeys[] = {"code", "state"};
}  // namespace

std::string percent_decode(std::string_view raw) {
  std::string out = url::percent_decode(raw);
  // For example, "%FF" decodes to the lone byte 0xFF, which is not UTF-8, so "%FF" comes back as
  // it was.
  if (!graphql::is_valid_utf8(out)) return std::string(raw);
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop reads unsigned bytes, so a byte such as 0xE9 is formatted as "%E9" and not as a
  // negative number.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // For example, "/" becomes "%2F".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string_view query_of(std::string_view target) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view rest = target.substr(question + 1);
  auto next = rest.find('?');
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  // With "<=" the empty piece after a trailing "&" is still visited: "a=1&" yields "a=1" and then
  // an empty piece, which is dropped.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      // For example, "code=x=y" keeps "x" as the value.
      if (auto next = value.find('='); next != std::string_view::npos)
        value = value.substr(0, next);
      params.emplace_back(std::string(piece.substr(0, eq)), std::string(value));
    }
    start = end + 1;
  }
  return params;
}

std::string redact_target(std::string_view target) {
  // Only the values of these keys are masked, so the path and the other parameters stay in the
  // log.
  return url::mask_secrets(target, kSecretKeys);
}

}  // namespace tandemix::oauth
