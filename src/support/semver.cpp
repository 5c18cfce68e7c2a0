/*
 * Parses Semantic Versioning 2.0.0 text into a SemVer by peeling parts off the end: first the
 * build after the first '+', then the pre-release after the first '-' of what remains, then three
 * dot-separated numbers. Two helpers check the pieces. Any failed check yields nullopt rather than
 * a partly filled value.
 */
#include "support/semver.hpp"

#include <charconv>

namespace tandemix {

namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Splits on '.' and requires every part to be non-empty and made only of ASCII letters, digits and
// '-', so a leading, trailing or doubled dot fails. With numeric_rules an all-digit part may not
// start with zero: "rc.01" fails, but "rc.0" and "0a" pass.
bool valid_identifiers(std::string_view text, bool numeric_rules) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      bool alnum =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_rules && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Example: "1.2.3-rc.1+b-5" gives build "b-5", pre "rc.1", then 1, 2 and 3. Cutting at '+' first
  // keeps a '-' inside the build metadata out of the pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    rest = rest.substr(0, dash);
  }
  // Two dots are required before the last number is read, so "1.2" fails here.
  auto d1 = rest.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(rest.substr(0, d1), v.major) ||
      !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(rest.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

}  // namespace tandemix
