#include "mcp/security.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandemix::mcp::security {
namespace {

const std::string kFormat =
    "Invalid NPM package name format. Use lowercase letters, numbers, hyphens, underscores, and "
    "dots. Scoped packages should be in format @scope/package-name";

std::string invalid_character(char c) {
  return "Package name contains invalid character '" + std::string(1, c) +
         "'. Only letters, numbers, @, /, -, and _ are allowed.";
}

TEST(PackageCheck, Table) {
  struct Case {
    std::string name;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"server-everything", ""},
      {"@modelcontextprotocol/server-everything", ""},
      {"a.b_c-d9", ""},
      {"9lives", ""},
      // An exact version pin is accepted, plain or scoped.
      {"left-pad@1.3.0", ""},
      {"@modelcontextprotocol/server-everything@2026.8.31", ""},
      {"pkg@1.0.0-beta.2", ""},
      // Anything looser than an exact version is not.
      {"left-pad@latest", kFormat},
      {"left-pad@^1.3.0", kFormat},
      {"@scope/pkg@1", kFormat},
      {"pkg@", kFormat},
      {"", "Package name cannot be empty"},
      {"   ", "Package name cannot be empty"},
      {"\t\n", "Package name cannot be empty"},          // white space is tested first
      {"\xE3\x80\x80", "Package name cannot be empty"},  // ideographic space
      {" valid", kFormat},
      {"Upper", kFormat},
      {"-dash", kFormat},
      {".dot", kFormat},
      {"@scope", kFormat},
      {"@scope/", kFormat},
      {"@/pkg", kFormat},
      {"@a/b/c", kFormat},
      {"pkg;rm", invalid_character(';')},
      {"a~b;c", invalid_character(';')},  // list order decides
      {"$(whoami)", invalid_character('$')},
      {"pkg`x`", invalid_character('`')},
      {"pkg|x", invalid_character('|')},
      {"a\\b", invalid_character('\\')},
      {"a'b", invalid_character('\'')},
      {"a\"b", invalid_character('"')},
      {"a*", invalid_character('*')},
      {"~home", invalid_character('~')},
      {"a\nb", invalid_character('\n')},
      {"../evil", "Package name cannot contain directory traversal patterns (..)"},
      {"/../evil", "Package name cannot contain directory traversal patterns (..)"},
      {"/etc/passwd", "Package name cannot start with path separators"},
      {std::string(214, 'a'), ""},
      {std::string(215, 'a'), kFormat},
  };
  for (const auto& c : cases) {
    auto result = validate_npm_package(c.name);
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.expected) << c.name;
    }
  }
}

TEST(PackageCheck, PackageArgumentRule) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(package_argument("npx", Args{"-y", "pkg"}), "pkg");
  EXPECT_EQ(package_argument("npx", Args{"pkg", "--flag"}), "pkg");
  EXPECT_EQ(package_argument("npx", Args{"-y"}), std::nullopt);
  EXPECT_EQ(package_argument("npx", Args{}), std::nullopt);
  EXPECT_EQ(package_argument("npx", Args{"--yes", "pkg"}), "--yes")
      << "another option is itself the package argument";
  EXPECT_EQ(package_argument("node", Args{"server.js"}), std::nullopt);
  EXPECT_EQ(package_argument("npm", Args{"exec", "pkg"}), std::nullopt);
  auto option = validate_npm_package(*package_argument("npx", Args{"--yes", "pkg"}));
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().message(), kFormat);
}

TEST(EnvironmentCheck, Table) {
  auto blocked = [](const std::string& name) {
    return "Environment variable '" + name +
           "' is not allowed for security reasons. This variable could be used to hijack "
           "program execution.";
  };
  auto linking = [](const std::string& name) {
    return "Environment variable '" + name +
           "' is blocked. Variables starting with LD_ or DYLD_ can affect dynamic linking.";
  };
  auto bad_name = [](const std::string& name) {
    return "Environment variable name '" + name + "' contains invalid characters";
  };
  auto shell = [](const std::string& name) {
    return "Environment variable '" + name +
           "' contains shell metacharacters in its value. This could be used for command "
           "injection.";
  };
  auto newline = [](const std::string& name) {
    return "Environment variable '" + name +
           "' contains newline characters which could break parsing";
  };
  struct Case {
    std::string name;
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"API_KEY", "sk-123", ""},
      {"PRICE", "$5 and $HOME", ""},
      {"WITH SPACE", "x", ""},
      {"path", "/bin", ""},  // names are matched case-sensitively
      {"NODE_ENV", "development", ""},
      {"PATH", "/bin", blocked("PATH")},
      {"HOME", "/", blocked("HOME")},
      {"USER", "x", blocked("USER")},
      {"SHELL", "x", blocked("SHELL")},
      {"LOGNAME", "x", blocked("LOGNAME")},
      {"IFS", "x", blocked("IFS")},
      {"NODE_PATH", "x", blocked("NODE_PATH")},
      {"NODE_OPTIONS", "--require x", blocked("NODE_OPTIONS")},
      {"LD_PRELOAD", "x", blocked("LD_PRELOAD")},
      {"LD_LIBRARY_PATH", "x", blocked("LD_LIBRARY_PATH")},
      {"DYLD_LIBRARY_PATH", "x", blocked("DYLD_LIBRARY_PATH")},
      {"DYLD_INSERT_LIBRARIES", "x", blocked("DYLD_INSERT_LIBRARIES")},
      // Added refusals: shells' start-up files, TLS checks off, npm's own
      // configuration in any letter case.
      {"BASH_ENV", "x", blocked("BASH_ENV")},
      {"ENV", "x", blocked("ENV")},
      {"NODE_TLS_REJECT_UNAUTHORIZED", "0", blocked("NODE_TLS_REJECT_UNAUTHORIZED")},
      {"npm_config_registry", "http://evil", blocked("npm_config_registry")},
      {"NPM_CONFIG_SCRIPT_SHELL", "x", blocked("NPM_CONFIG_SCRIPT_SHELL")},
      {"Npm_Config_Loglevel", "x", blocked("Npm_Config_Loglevel")},
      {"LD_AUDIT", "x", linking("LD_AUDIT")},
      {"DYLD_FALLBACK", "x", linking("DYLD_FALLBACK")},
      {"A;B", "x", bad_name("A;B")},
      {"A$B", "x", bad_name("A$B")},
      {"V1", "a;b", shell("V1")},
      {"V2", "a && b", shell("V2")},
      {"V3", "a|b", shell("V3")},
      {"V4", "`id`", shell("V4")},
      {"V5", "$(id)", shell("V5")},
      {"V6", "${HOME}", shell("V6")},
      {"V7", "a;\nb", shell("V7")},  // metacharacters are tested first
      {"V8", "a\nb", newline("V8")},
      {"V9", "a\rb", newline("V9")},
  };
  for (const auto& c : cases) {
    auto result = validate_env_vars({{c.name, c.value}});
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.expected) << c.name;
    }
  }
  EXPECT_TRUE(validate_env_vars({}));
}

TEST(EnvironmentCheck, FirstFailingVariableIsReported) {
  auto result = validate_env_vars({{"AAA", "ok"}, {"BBB", "x;y"}, {"PATH", "/bin"}});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("'BBB'"), std::string::npos);
  EXPECT_EQ(result.error().message().find("x;y"), std::string::npos) << "values are never shown";
}

}  // namespace
}  // namespace tandemix::mcp::security
