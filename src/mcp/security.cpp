#include "mcp/security.hpp"

#include <algorithm>
#include <array>
#include <span>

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

// Variables that make the runtime or what it starts load code or
// configuration from a path, or run a command of their own: OpenSSL (a
// config's provider section names a shared library), glibc, node, npm (its
// locations and the programs it calls), git (npm fetches git dependencies)
// and the shells npm runs scripts with; and the other interpreters that
// packages start (node-gyp runs Python): Python, Perl, Ruby, Java, .NET and
// corepack's package managers. Refused in any letter case. What
// users set for their servers stays allowed: API keys, HTTP(S)_PROXY,
// NO_PROXY, NODE_EXTRA_CA_CERTS.
constexpr std::string_view kCodeLoadingNames[] = {"NODE_OPTIONS",
                                                  "NODE_PATH",
                                                  "BASH_ENV",
                                                  "OPENSSL_CONF",
                                                  "OPENSSL_CONF_INCLUDE",
                                                  "OPENSSL_MODULES",
                                                  "OPENSSL_ENGINES",
                                                  "GCONV_PATH",
                                                  "LOCPATH",
                                                  "NLSPATH",
                                                  "GLIBC_TUNABLES",
                                                  "NODE_REPL_EXTERNAL_MODULE",
                                                  "NODE_V8_COVERAGE",
                                                  "NODE_REDIRECT_WARNINGS",
                                                  "NODE_REPL_HISTORY",
                                                  "NODE_ICU_DATA",
                                                  "NODE_COMPILE_CACHE",
                                                  "NODE_PRESERVE_SYMLINKS",
                                                  "NODE_PRESERVE_SYMLINKS_MAIN",
                                                  "PREFIX",
                                                  "NPM_EXECPATH",
                                                  "NPM_NODE_EXECPATH",
                                                  "COREPACK_HOME",
                                                  "GIT_SSH",
                                                  "GIT_SSH_COMMAND",
                                                  "GIT_EXEC_PATH",
                                                  "GIT_ASKPASS",
                                                  "SSH_ASKPASS",
                                                  "GIT_PROXY_COMMAND",
                                                  "GIT_EXTERNAL_DIFF",
                                                  "GIT_TEMPLATE_DIR",
                                                  "GIT_DIR",
                                                  "GIT_PAGER",
                                                  "GIT_EDITOR",
                                                  "SHELLOPTS",
                                                  "BASHOPTS",
                                                  "PS4",
                                                  "RUBYOPT",
                                                  "RUBYLIB",
                                                  "PERLLIB",
                                                  "JAVA_TOOL_OPTIONS",
                                                  "_JAVA_OPTIONS",
                                                  "JDK_JAVA_OPTIONS",
                                                  "DOTNET_STARTUP_HOOKS"};

// Prefixes of such families, in any letter case: npm reads every
// npm_config_* variable as its configuration (registry, script shell,
// prefix, ...), git every GIT_CONFIG* one (core.sshCommand, ...), bash
// defines exported functions from BASH_FUNC_*, Python reads PYTHON*
// (PYTHONPATH, PYTHONSTARTUP, PYTHONHOME, ...), Perl PERL5* (PERL5OPT,
// PERL5LIB, PERL5DB) and corepack COREPACK_* (which manager it fetches, from
// where).
constexpr std::string_view kCodeLoadingPrefixes[] = {"npm_config_", "git_config", "bash_func_",
                                                     "python",      "perl5",      "corepack_"};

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

bool equals_ci(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char a = text[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != upper[i]) return false;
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

namespace {

// npx's rule on the words after a runner: the first, or the second when the
// first is exactly "-y"; npm's own "--" may stand before it ("exec -- pkg",
// "exec -y -- pkg"), and is no package. The package's index in `words`.
std::optional<std::size_t> package_index(std::span<const std::string> words) {
  std::size_t at = 0;
  if (at < words.size() && words[at] == "-y") ++at;
  if (at < words.size() && words[at] == "--") ++at;
  if (at >= words.size()) return std::nullopt;
  return at;
}

std::optional<std::string> first_package(std::span<const std::string> words) {
  auto at = package_index(words);
  if (!at) return std::nullopt;
  return words[*at];
}

// npm reads options anywhere and expands abbreviations of its sub-commands
// ("exe" is exec, "cre" is create), and every other sub-command may fetch or
// run code of its own (install, explore, run). Only the two spellings of its
// runner, first and alone, are taken; npx's rule then applies to the rest.
bool is_npm_runner_form(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "exec" || args[0] == "x");
}

}  // namespace

std::vector<std::string> package_arguments(std::string_view command,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> packages;
  if (command == "npx") {
    if (auto package = first_package(args)) packages.push_back(*package);
    return packages;
  }
  if (command != "npm" || !is_npm_runner_form(args)) return packages;
  if (auto package = first_package(std::span(args).subspan(1))) packages.push_back(*package);
  // npm exec also takes its packages from --package / -p (until "--").
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    const std::string& word = args[i];
    if (word.starts_with("--package=")) {
      packages.push_back(word.substr(std::string_view("--package=").size()));
    } else if (word == "--package" || word == "-p") {
      packages.push_back(i + 1 < args.size() ? args[i + 1] : "");
    }
  }
  return packages;
}

std::optional<std::string> package_argument(std::string_view command,
                                            const std::vector<std::string>& args) {
  auto packages = package_arguments(command, args);
  if (packages.empty()) return std::nullopt;
  return packages.front();
}

std::optional<PackageLaunch> package_launch(std::string_view command,
                                            const std::vector<std::string>& args) {
  std::span<const std::string> words(args);
  if (command == "npm" && is_npm_runner_form(args))
    words = words.subspan(1);
  else if (command != "npx")
    return std::nullopt;
  auto at = package_index(words);
  if (!at) return std::nullopt;
  PackageLaunch launch{words[*at], {}};
  // npx puts npm's "--" before the package itself.
  bool options_ended = command == "npx" || (*at > 0 && words[*at - 1] == "--");
  for (const std::string& word : words.subspan(*at + 1)) {
    if (!options_ended && word == "--") {
      options_ended = true;
      continue;
    }
    launch.args.push_back(word);
  }
  return launch;
}

Error unsupported_command(std::string_view command) {
  return Error("Command '" + std::string(command) +
                   "' is not supported. Only NPM packages can be used as MCP servers. Please "
                   "use 'npx' to run NPM-based MCP servers.",
               ErrorKind::kInvalidInput);
}

Result<void> validate_command(std::string_view command, const std::vector<std::string>& args) {
  if (command != "npx" && command != "npm" && command != "node")
    return fail(unsupported_command(command));
  if (command == "npm" && !is_npm_runner_form(args)) return fail(unsupported_command(command));
  return {};
}

namespace {

// npm exec reads options anywhere on its line, also after the package
// (--registry, --userconfig, --script-shell, --node-options): only a "--"
// hands the rest to the package. npx takes them as the package's own.
Result<void> refuse_npm_options_after_package(const std::vector<std::string>& args) {
  const auto words = std::span(args).subspan(std::min<std::size_t>(args.size(), 1));
  auto at = package_index(words);
  if (!at) return {};
  // After a "--" before the package, every later word is the server's.
  if (*at > 0 && words[*at - 1] == "--") return {};
  const std::size_t package_at = *at + 1;
  for (std::size_t i = package_at + 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") return {};
    if (!word.starts_with("-")) continue;
    // The option's name only: a value may be a token.
    std::string name = word.substr(0, std::min(word.find('='), std::size_t{64}));
    for (char& c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return fail("Option '" + name +
                    "' after the package would be read by npm itself. Put '--' between the "
                    "package and the server's own arguments.",
                ErrorKind::kInvalidInput);
  }
  return {};
}

}  // namespace

Result<void> validate_package_arguments(std::string_view command,
                                        const std::vector<std::string>& args) {
  if (command == "npm" && is_npm_runner_form(args)) TRY(refuse_npm_options_after_package(args));
  for (const auto& package : package_arguments(command, args)) TRY(validate_npm_package(package));
  return {};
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

namespace {

bool ends_with_ci(std::string_view text, std::string_view lower_suffix) {
  return text.size() >= lower_suffix.size() &&
         starts_with_ci(text.substr(text.size() - lower_suffix.size()), lower_suffix);
}

// npm reads a spec ending in ".tgz", ".tar" or ".tar.gz" (any letter case) as
// a local archive and runs it without asking the registry. Such a name is
// refused with a version suffix too: one edit away from being a file.
bool names_an_archive(std::string_view spec) {
  auto archive = [](std::string_view text) {
    return ends_with_ci(text, ".tgz") || ends_with_ci(text, ".tar") ||
           ends_with_ci(text, ".tar.gz");
  };
  size_t version_at = spec.rfind('@');
  return archive(spec) || (version_at != std::string_view::npos && version_at > 0 &&
                           archive(spec.substr(0, version_at)));
}

}  // namespace

Result<void> validate_npm_package(std::string_view package_name) {
  if (blank(package_name)) return fail("Package name cannot be empty", ErrorKind::kInvalidInput);
  if (names_an_archive(package_name))
    return fail(
        "Package name cannot name an archive (.tgz, .tar or .tar.gz): npm would run a local "
        "file. Only packages from the registry can be used.",
        ErrorKind::kInvalidInput);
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
    for (auto loading : kCodeLoadingNames) blocked = blocked || equals_ci(name, loading);
    for (auto prefix : kCodeLoadingPrefixes) blocked = blocked || starts_with_ci(name, prefix);
    if (blocked)
      return fail("Environment variable '" + name +
                      "' is not allowed for security reasons. This variable could be used to "
                      "hijack program execution.",
                  ErrorKind::kInvalidInput);
    if (starts_with_ci(name, "ld_") || starts_with_ci(name, "dyld_"))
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
