#include "oauth/url_text.hpp"

#include <fmt/format.h>

#include "graphql/text.hpp"

namespace tandemix::oauth {
namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_secret_key(std::string_view key) { return key == "code" || key == "state"; }
}  // namespace

std::string percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_digit(raw[i + 1]);
      int lo = hex_digit(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += raw[i];
  }
  if (!graphql::is_valid_utf8(out)) return std::string(raw);
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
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
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      if (auto next = value.find('='); next != std::string_view::npos)
        value = value.substr(0, next);
      params.emplace_back(std::string(piece.substr(0, eq)), std::string(value));
    }
    start = end + 1;
  }
  return params;
}

std::string redact_target(std::string_view target) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view rest = target.substr(question + 1);
  size_t start = 0;
  bool first = true;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("&?", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view piece = rest.substr(start, end - start);
    if (!first) out += rest[start - 1];
    first = false;
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && is_secret_key(piece.substr(0, eq))) {
      out += piece.substr(0, eq + 1);
      out += fmt::format("<{} chars>", piece.size() - eq - 1);
    } else {
      out += piece;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace tandemix::oauth
