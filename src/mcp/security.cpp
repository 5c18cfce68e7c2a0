#include "mcp/security.hpp"

#include <array>

namespace tandemix::mcp::security {

namespace {

// In this order: the first one found names the package-name failure.
constexpr std::array<char, 21> kForbiddenCharacters = {';', '&',  '|', '`',  '$', '\n', '\r',
                                                       '(', ')',  '{', '}',  '[', ']',  '<',
                                                       '>', '\\', '"', '\'', '*', '?',  '~'};

constexpr std::array<std::string_view, 15> kBlockedNames = {
    "PATH", "HOME", "USER", "SHELL", "LOGNAME", "IFS", "NODE_PATH", "NODE_OPTIONS", "LD_PRELOAD",
    "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES",
    // Read by shells at start-up and by node's TLS stack.
    "BASH_ENV", "ENV", "NODE_TLS_REJECT_UNAUTHORIZED"};

constexpr std::string_view kNpmConfigPrefix = "npm_config_";

bool is_unicode_space_at(std::string_view text, size_t at, size_t& width) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = byte(at);
  width = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  if (c == 0xC2 && at + 1 < text.size() && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) {
    width = 2;
    return true;
  }
  if (c == 0xE1 && at + 2 < text.size() && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) {
    width = 3;  // U+1680
    return true;
  }
  if (c == 0xE2 && at + 2 < text.size()) {
    unsigned char b1 = byte(at + 1), b2 = byte(at + 2);
    width = 3;
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return true;                              // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b1 == 0x81 && b2 == 0x9F) return true;  // U+205F
  }
  if (c == 0xE3 && at + 2 < text.size() && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) {
    width = 3;  // U+3000
    return true;
  }
  return false;
}

// Whether the text is nothing but (Unicode) white space.
bool blank(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t width = 1;
    if (!is_unicode_space_at(text, at, width)) return false;
    at += width;
  }
  return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// An exact version: digits "." digits "." digits, with an optional
// pre-release or build part of letters, digits, "." and "-".
bool is_exact_version(std::string_view version) {
  size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    size_t start = at;
    while (at < version.size() && version[at] >= '0' && version[at] <= '9') ++at;
    if (at == start) return false;
    if (part < 2) {
      if (at >= version.size() || version[at] != '.') return false;
      ++at;
    }
  }
  if (at == version.size()) return true;
  if (version[at] != '-' && version[at] != '+') return false;
  ++at;
  if (at == version.size()) return false;
  for (; at < version.size(); ++at) {
    char c = version[at];
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> package_argument(std::string_view command,
                                            const std::vector<std::string>& args) {
  if (command != "npx" || args.empty()) return std::nullopt;
  if (args[0] == "-y") {
    if (args.size() < 2) return std::nullopt;
    return args[1];
  }
  return args[0];
}

bool is_valid_package_component(std::string_view component) {
  if (component.empty()) return false;
  char first = component.front();
  bool first_ok = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                  (first >= '0' && first <= '9');
  if (!first_ok) return false;
  for (char c : component) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_npm_package_format(std::string_view name) {
  if (name.size() > 214) return false;
  // An exact version pin after the name: the last "@" that is not the
  // scope's leading one.
  std::string_view bare = name;
  size_t version_at = name.rfind('@');
  if (version_at != std::string_view::npos && version_at > 0) {
    if (!is_exact_version(name.substr(version_at + 1))) return false;
    bare = name.substr(0, version_at);
  }
  if (bare.empty() || bare.front() != '@') return is_valid_package_component(bare);
  std::string_view rest = bare.substr(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  if (rest.find('/', slash + 1) != std::string_view::npos) return false;
  return is_valid_package_component(rest.substr(0, slash)) &&
         is_valid_package_component(rest.substr(slash + 1));
}

Result<void> validate_npm_package(std::string_view package_name) {
  if (blank(package_name)) return fail("Package name cannot be empty", ErrorKind::kInvalidInput);
  for (char c : kForbiddenCharacters) {
    if (package_name.find(c) != std::string_view::npos)
      return fail("Package name contains invalid character '" + std::string(1, c) +
                      "'. Only letters, numbers, @, /, -, and _ are allowed.",
                  ErrorKind::kInvalidInput);
  }
  if (package_name.find("..") != std::string_view::npos)
    return fail("Package name cannot contain directory traversal patterns (..)",
                ErrorKind::kInvalidInput);
  if (package_name.starts_with("/"))
    return fail("Package name cannot start with path separators", ErrorKind::kInvalidInput);
  if (!is_valid_npm_package_format(package_name))
    return fail(
        "Invalid NPM package name format. Use lowercase letters, numbers, hyphens, underscores, "
        "and dots. Scoped packages should be in format @scope/package-name",
        ErrorKind::kInvalidInput);
  return {};
}

Result<void> validate_env_vars(const std::map<std::string, std::string>& env_vars) {
  for (const auto& [name, value] : env_vars) {
    bool blocked = false;
    for (auto blocked_name : kBlockedNames) blocked = blocked || name == blocked_name;
    // npm reads every npm_config_* variable, in any letter case, as its
    // configuration (registry, script shell, ...).
    blocked = blocked || starts_with_ci(name, kNpmConfigPrefix);
    if (blocked)
      return fail("Environment variable '" + name +
                      "' is not allowed for security reasons. This variable could be used to "
                      "hijack program execution.",
                  ErrorKind::kInvalidInput);
    if (name.starts_with("LD_") || name.starts_with("DYLD_"))
      return fail("Environment variable '" + name +
                      "' is blocked. Variables starting with LD_ or DYLD_ can affect dynamic "
                      "linking.",
                  ErrorKind::kInvalidInput);
    for (char c : kForbiddenCharacters) {
      if (name.find(c) != std::string::npos)
        return fail("Environment variable name '" + name + "' contains invalid characters",
                    ErrorKind::kInvalidInput);
    }
    bool shell = value.find_first_of(";&|`") != std::string::npos ||
                 value.find("$(") != std::string::npos || value.find("${") != std::string::npos;
    if (shell)
      return fail("Environment variable '" + name +
                      "' contains shell metacharacters in its value. This could be used for "
                      "command injection.",
                  ErrorKind::kInvalidInput);
    if (value.find_first_of("\n\r") != std::string::npos)
      return fail("Environment variable '" + name +
                      "' contains newline characters which could break parsing",
                  ErrorKind::kInvalidInput);
  }
  return {};
}

}  // namespace tandemix::mcp::security
