/*
 * Builds the fixed table of platform commands the page may call and decides each call against it.
 * add_module turns each module's grants into rules for local pages in window "main",
 * access_authority wraps them once per process, and resolve_call checks deny rules, then allow
 * rules, using label_glob_match.
 */
#include "app_context/access_rights.hpp"

#include <utility>

namespace tandemix::app_context {

namespace {

// One granted command and the number of identical rules add_module creates for it.
struct Grant {
  const char* name;
  int rules;  // one rule per permission that grants the command
};

// Module -> granted commands: the platform calls the page makes, and no
// other (the page never sends the file system's other commands, the
// two-step download and install, event or window calls). A count above one
// means several permissions grant the same command; the rules are
// identical.
constexpr Grant kApp[] = {{"version", 1}};
constexpr Grant kDialog[] = {{"ask", 1}, {"confirm", 1}, {"open", 2}};
constexpr Grant kFs[] = {{"read_file", 3}};
constexpr Grant kProcess[] = {{"restart", 1}};
constexpr Grant kShell[] = {{"open", 1}};
constexpr Grant kUpdater[] = {{"check", 2}, {"download_and_install", 2}};

// Each grant becomes the key "plugin:<module>|<name>"; for example {"open", 2} in kDialog yields
// two rules under "plugin:dialog|open".
template <std::size_t N>
void add_module(ResolvedRights& rights, std::string_view module, const Grant (&grants)[N]) {
  for (const auto& grant : grants) {
    std::string key = "plugin:";
    key += module;
    key += '|';
    key += grant.name;
    auto& rules = rights.allowed_commands[key];
    for (int i = 0; i < grant.rules; ++i) {
      CommandRule rule;
      rule.origin = CallOrigin::Kind::kLocal;
      rule.window_patterns = {"main"};
      rules.push_back(std::move(rule));
    }
  }
}

// One bracket class starting at pattern[i] == '['; sets `matched` and returns
// the index just past ']', or npos when the class is not closed.
std::size_t match_class(std::string_view pattern, std::size_t i, char c, bool& matched) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
    negate = true;
    ++j;
  }
  bool found = false;
  // first lets a ']' right after '[' or '[!' count as a member instead of closing the class.
  bool first = true;
  while (j < pattern.size() && (first || pattern[j] != ']')) {
    first = false;
    char lo = pattern[j];
    // A '-' followed by ']' is a literal member, not a range, so "[a-]" matches 'a' or '-'.
    if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
      char hi = pattern[j + 2];
      if (lo <= c && c <= hi) found = true;
      j += 3;
    } else {
      if (lo == c) found = true;
      ++j;
    }
  }
  if (j >= pattern.size()) return std::string_view::npos;
  // A match inside a negated class fails: "[!a-c]" against 'x' finds nothing, so matched is true.
  matched = found != negate;
  return j + 1;
}

}  // namespace

bool label_glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with single-star backtracking: linear in practice and
  // never recursive.
  std::size_t p = 0, t = 0;
  // star_p and star_t remember the last '*' and where in the text it started, so a later mismatch
  // can retry from there.
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        star_p = p++;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == '[') {
        bool matched = false;
        std::size_t next = match_class(pattern, p, text[t], matched);
        if (next != std::string_view::npos) {
          if (matched) {
            p = next;
            ++t;
            continue;
          }
        } else if (text[t] == '[') {
          ++p;
          ++t;
          continue;
        }
      } else if (pc == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    // On a mismatch the last star swallows one more text character and matching resumes after it;
    // with "m*n" against "main" the star grows to cover "ai" before 'n' matches.
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

ResolvedRights build_resolved_rights() {
  ResolvedRights rights;
  add_module(rights, "app", kApp);
  add_module(rights, "dialog", kDialog);
  add_module(rights, "fs", kFs);
  add_module(rights, "process", kProcess);
  add_module(rights, "shell", kShell);
  add_module(rights, "updater", kUpdater);
  return rights;
}

const AccessAuthority& access_authority() {
  // A function-local static, initialized once even with concurrent first calls.
  static const AccessAuthority authority(build_resolved_rights());
  return authority;
}

std::optional<std::vector<CommandRule>> AccessAuthority::resolve_call(
    std::string_view command, std::string_view window_label, std::string_view webview_label,
    const CallOrigin& origin) const {
  // A matching deny rule refuses the call regardless of any allow rule.
  if (auto denied = m_rights.denied_commands.find(std::string(command));
      denied != m_rights.denied_commands.end()) {
    for (const auto& rule : denied->second) {
      // Local rules match any local origin; remote rules also need their URL pattern to match the
      // caller's address.
      bool origin_ok =
          rule.origin == origin.kind && (rule.origin == CallOrigin::Kind::kLocal ||
                                         label_glob_match(rule.remote_url_pattern, origin.url));
      if (!origin_ok) continue;
      for (const auto& pattern : rule.window_patterns)
        if (label_glob_match(pattern, window_label)) return std::nullopt;
      for (const auto& pattern : rule.webview_patterns)
        if (label_glob_match(pattern, webview_label)) return std::nullopt;
    }
  }
  auto allowed = m_rights.allowed_commands.find(std::string(command));
  if (allowed == m_rights.allowed_commands.end()) return std::nullopt;
  std::vector<CommandRule> selected;
  for (const auto& rule : allowed->second) {
    bool origin_ok =
        rule.origin == origin.kind && (rule.origin == CallOrigin::Kind::kLocal ||
                                       label_glob_match(rule.remote_url_pattern, origin.url));
    if (!origin_ok) continue;
    // A rule admits the call if any of its web view or window patterns matches the caller's
    // labels.
    bool label_ok = false;
    for (const auto& pattern : rule.webview_patterns)
      if (label_glob_match(pattern, webview_label)) label_ok = true;
    for (const auto& pattern : rule.window_patterns)
      if (label_glob_match(pattern, window_label)) label_ok = true;
    if (label_ok) selected.push_back(rule);
  }
  if (selected.empty()) return std::nullopt;
  return selected;
}

std::string acl_refusal_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace tandemix::app_context
