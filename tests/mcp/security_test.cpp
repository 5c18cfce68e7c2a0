/*
 * Table-driven tests for the checks that vet how an MCP server is launched: the npm package name,
 * the package words in an npx or npm exec/x command line, the command as a whole, and the
 * environment variables passed to it. Each test pairs inputs with the exact expected error text,
 * or an empty string for "accepted", and compares messages verbatim. The package-name cases run
 * through expect_verdicts, while the runner, launch, command and environment tables loop over
 * their own Case structs. The same refusal is checked both through validate_npm_package and
 * through validate_package_arguments for every runner form.
 */
#include "mcp/security.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tandemix::mcp::security {
namespace {

// Shared refusal text for names that fail the overall name pattern: uppercase, a leading space or
// dot or dash, a malformed scope, a version looser than an exact pin, and names longer than 214
// characters.
const std::string kFormat =
    "Invalid NPM package name format. Use lowercase letters, numbers, hyphens, underscores, and "
    "dots. Scoped packages should be in format @scope/package-name";

// Builds the expected text for a refused character; std::string(1, c) inserts the character
// itself, so a newline appears raw inside the quotes.
std::string invalid_character(char c) {
  return "Package name contains invalid character '" + std::string(1, c) +
         "'. Only letters, numbers, @, /, -, and _ are allowed.";
}

// One name and its expected verdict, kept in a table so a failure prints the name that caused it.
struct NameCase {
  std::string name;
  std::string expected;  // empty: accepted
};

// Each name's verdict: accepted, or refused with the expected text.
void expect_verdicts(const std::vector<NameCase>& cases) {
  // Each case is checked in table order, and its name is streamed into every failure message.
  for (const auto& c : cases) {
    auto result = validate_npm_package(c.name);
    if (c.expected.empty()) {
      // gtest evaluates the streamed message only when the assertion fails, so result.error() is
      // read only when result holds an error.
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      // ASSERT_FALSE here returns from this helper only, not from the calling test, so later cases
      // in the table are skipped but the caller's own checks still run.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.expected) << c.name;
    }
  }
}

TEST(PackageCheck, Table) {
  // The expected texts fix the order of the checks. White space, including the ideographic space,
  // counts as empty before anything else is checked. In "a~b;c" the reported character is ';' even
  // though '~' comes first, so characters are tested in a fixed list order and not by position in
  // the name. "/../evil" reports traversal, not a leading separator, so the traversal test comes
  // first. The length limit is exact: 214 characters are accepted and 215 are refused.
  const std::vector<NameCase> cases = {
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
  expect_verdicts(cases);
}

// npm runs a spec ending in ".tgz", ".tar" or ".tar.gz" as a local archive,
// without asking the registry. Refused bare, with a path, a scope or a
// version, in any letter case, for every runner.
TEST(PackageCheck, ArchivesAreRefused) {
  // Expected text for every spec ending in an archive suffix.
  const std::string archive =
      "Package name cannot name an archive (.tgz, .tar or .tar.gz): npm would run a local file. "
      "Only packages from the registry can be used.";
  // The suffix is matched case-insensitively, with or without a path, scope or trailing exact
  // version. It beats the character check: "a;b.tgz" reports the archive, not ';'. Near-misses
  // such as "my.tgzip" or "evil.tar-gz" are ordinary names, while "dir/evil.tgzz" fails only the
  // format rule.
  const std::vector<NameCase> cases = {
      {"local-evil.tgz", archive},
      {"local-evil.tar", archive},
      {"local-evil.tar.gz", archive},
      {"local-evil.TGZ", archive},
      {"Evil.Tar.Gz", archive},
      {"./local-evil.tgz", archive},
      {"dir/local-evil.tar", archive},
      {"/tmp/local-evil.tar.gz", archive},
      {"@scope/evil.tgz", archive},
      {"@scope/evil.tar.gz", archive},
      {"local-evil.tgz@1.0.0", archive},
      {"@scope/evil.tar@1.0.0", archive},
      {"a;b.tgz", archive},
      // Names that only look alike are packages.
      {"tgz", ""},
      {"tar", ""},
      {"node-tar", ""},
      {"tar.gz-reader", ""},
      {"my.tgzip", ""},
      {"evil.tar-gz", ""},
      {"@scope/tar@1.0.0", ""},
      {"dir/evil.tgzz", kFormat},
  };
  expect_verdicts(cases);
  // The same archive text must come back when the spec sits inside a runner command line: after
  // -y, after "--", before a trailing flag, and through both npm exec and npm x.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"npx", {"-y", "local-evil.tgz"}},
           {"npx", {"--", "./local-evil.tar"}},
           {"npm", {"exec", "-y", "--", "local-evil.tar.gz", "--flag"}},
           {"npm", {"x", "@scope/evil.tgz@1.0.0"}}}) {
    auto result = validate_package_arguments(command, args);
    ASSERT_FALSE(result) << command << " " << args.back();
    EXPECT_EQ(result.error().message(), archive);
  }
}

// package_argument takes the first word after skipping "-y" only. Any other option, "--yes"
// included, is itself returned as the package. It returns nullopt when no word follows and for
// commands other than npx.
TEST(PackageCheck, PackageArgumentRule) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(package_argument("npx", Args{"-y", "pkg"}), "pkg");
  EXPECT_EQ(package_argument("npx", Args{"pkg", "--flag"}), "pkg");
  EXPECT_EQ(package_argument("npx", Args{"-y"}), std::nullopt);
  EXPECT_EQ(package_argument("npx", Args{}), std::nullopt);
  EXPECT_EQ(package_argument("npx", Args{"--yes", "pkg"}), "--yes")
      << "another option is itself the package argument";
  EXPECT_EQ(package_argument("node", Args{"server.js"}), std::nullopt);
  // The dereference relies on the engaged result checked two lines above. The option word then
  // fails the name check with the format text, so "--yes pkg" is refused rather than silently
  // skipped.
  auto option = validate_npm_package(*package_argument("npx", Args{"--yes", "pkg"}));
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().message(), kFormat);
}

// Every package-runner form names its packages by npx's rule, and git, URL,
// tarball and file specs fail with npx's texts.
TEST(PackageCheck, RunnerFormsTable) {
  using Args = std::vector<std::string>;
  // packages lists, in order, every word package_arguments treats as a package spec.
  struct Case {
    std::string command;
    Args args;
    Args packages;
  };
  // Option forms report more than one word: "--package=file:../x" yields the whole word and then
  // its value, and "-p ./pkg.tgz" yields "-p" and then the path. One "--" directly after exec, x
  // or npx's options is skipped, and the word after it is the package even if it starts with '-'.
  // npm with an option before exec, or with any other sub-command, yields an empty list.
  const std::vector<Case> cases = {
      {"npx", {"-y", "pkg"}, {"pkg"}},
      {"npm", {"exec", "pkg"}, {"pkg"}},
      {"npm", {"x", "-y", "pkg", "--flag"}, {"pkg"}},
      {"npm", {"exec", "--yes", "git+https://example.invalid/a/b"}, {"--yes"}},
      {"npm", {"exec", "--package=file:../x", "--", "bin"}, {"--package=file:../x", "file:../x"}},
      {"npm", {"x", "-p", "./pkg.tgz", "bin"}, {"-p", "./pkg.tgz"}},
      {"npm", {"exec"}, {}},
      // npm's own "--" ends its options; it is no package.
      {"npm", {"exec", "--", "left-pad"}, {"left-pad"}},
      {"npm", {"exec", "-y", "--", "left-pad", "--x"}, {"left-pad"}},
      {"npm", {"x", "-y", "--"}, {}},
      {"npm", {"exec", "--", "-y", "left-pad"}, {"-y"}},
      {"npx", {"--", "left-pad"}, {"left-pad"}},
      {"npx", {"-y", "--", "left-pad", "--port=1"}, {"left-pad"}},
      // No other npm form names packages: they are refused as a whole.
      {"npm", {"--yes", "exec", "git+https://example.invalid/a/b"}, {}},
      {"npm", {"--prefix", "/p", "x", "pkg"}, {}},
      {"npm", {"init", "tool"}, {}},
      {"npm", {"create", "github:a/b"}, {}},
      {"npm", {"-p", "./pkg.tgz", "exec", "bin"}, {}},
      {"npm", {"start"}, {}},
      {"npm", {"run", "build", "--", "exec", "pkg"}, {}},
      {"node", {"exec", "pkg"}, {}},
      {"node", {"server.js"}, {}},
  };
  // Vector equality also checks order and length, so an extra or reordered word fails.
  for (const auto& c : cases) EXPECT_EQ(package_arguments(c.command, c.args), c.packages);

  // Git, URL, shorthand, file and tarball specs, each appended after every runner prefix below.
  const std::vector<std::string> specs = {"git+https://example.invalid/a/b.git",
                                          "https://example.invalid/p.tgz",
                                          "github:a/b",
                                          "a/b",
                                          "file:../pkg",
                                          "./pkg.tgz"};
  // An empty prefix stands for npx itself; any other prefix is run through npm.
  for (const auto& runner : std::vector<Args>{{}, {"exec"}, {"x", "-y"}, {"exec", "-y"}}) {
    for (const auto& spec : specs) {
      Args args = runner;
      args.push_back(spec);
      const std::string command = runner.empty() ? "npx" : "npm";
      auto via_runner = validate_package_arguments(command, args);
      ASSERT_FALSE(via_runner) << command << " " << spec;
      auto via_npx = validate_package_arguments("npx", Args{spec});
      ASSERT_FALSE(via_npx) << spec;
      // The refusal text through any runner must equal the text npx alone gives for the same spec,
      // so all forms share one set of messages.
      EXPECT_EQ(via_runner.error().message(), via_npx.error().message()) << spec;
    }
  }
  // An exact scoped pin after npm exec -y passes, and node with a script passes because it names
  // no package.
  EXPECT_TRUE(validate_package_arguments("npm", Args{"exec", "-y", "@scope/pkg@1.2.3"}));
  EXPECT_TRUE(validate_package_arguments("node", Args{"./server.js"}));
}

// What npm hands the package's program: npx every word after the package;
// npm exec drops the first "--" after it (its own end of options) unless one
// stood before the package.
TEST(PackageCheck, PackageLaunchTable) {
  using Args = std::vector<std::string>;
  // package is nullopt when no launch is expected; server_args is what the package's program would
  // receive.
  struct Case {
    std::string command;
    Args args;
    std::optional<std::string> package;
    Args server_args;
  };
  // Worked examples. "npm exec -y pkg a -- --x --" gives {a, --x, --}: only the first "--" after
  // the package is dropped. "npm exec -y -- pkg --x -- b" keeps {--x, --, b} because a "--" stood
  // before the package. npx keeps every word after the package, "--" included.
  const std::vector<Case> cases = {
      {"npx", {"-y", "pkg"}, "pkg", {}},
      {"npx", {"pkg", "--port=1", "a"}, "pkg", {"--port=1", "a"}},
      {"npx", {"-y", "pkg", "--", "--x"}, "pkg", {"--", "--x"}},
      {"npx", {"-y", "--", "pkg", "--", "b"}, "pkg", {"--", "b"}},
      {"npm", {"exec", "-y", "pkg", "a", "--", "--x", "--"}, "pkg", {"a", "--x", "--"}},
      {"npm", {"x", "pkg"}, "pkg", {}},
      {"npm", {"exec", "-y", "--", "pkg", "--x", "--", "b"}, "pkg", {"--x", "--", "b"}},
      {"npm", {"exec", "--", "@s/pkg@1.2.3", "--"}, "@s/pkg@1.2.3", {"--"}},
      {"npx", {"-y"}, std::nullopt, {}},
      {"npm", {"exec", "-y", "--"}, std::nullopt, {}},
      {"npm", {"start", "pkg"}, std::nullopt, {}},
      {"node", {"pkg"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto launch = package_launch(c.command, c.args);
    // Presence is asserted before the fields are read, so 292 never dereferences an empty
    // optional; the argument count streamed into the message tells the cases apart.
    ASSERT_EQ(launch.has_value(), c.package.has_value()) << c.command << " " << c.args.size();
    if (!launch) continue;
    EXPECT_EQ(launch->package, *c.package);
    EXPECT_EQ(launch->args, c.server_args) << c.command << " " << c.args.size();
  }
}

// npm is run only as "npm exec" or "npm x" first and alone: its
// abbreviations, options before the sub-command and every other sub-command
// fetch or run code past the package check.
TEST(PackageCheck, NpmFormsOtherThanItsRunnerAreRefused) {
  using Args = std::vector<std::string>;
  // The generic refusal shared by every npm form other than exec or x given first.
  const std::string unsupported =
      "Command 'npm' is not supported. Only NPM packages can be used as MCP servers. Please use "
      "'npx' to run NPM-based MCP servers.";
  // Covers abbreviations such as "exe" and "cre", uppercase "EXEC", a lookalike "exec-pkg", any
  // option before the sub-command, other sub-commands, and no arguments at all.
  const std::vector<Args> refused = {
      {"exe", "--yes", "file:/tmp/pkg"},
      {"ini", "tool"},
      {"cre", "tool"},
      {"crea", "tool"},
      {"init", "tool"},
      {"create", "tool"},
      {"--registry=http://127.0.0.1:9/", "exec", "-y", "pkg"},
      {"--script-shell=/tmp/sh", "exec", "-y", "pkg"},
      {"--node-options=--require=/tmp/x.js", "exec", "-y", "pkg"},
      {"--userconfig=/tmp/npmrc", "exec", "-y", "pkg"},
      {"-c", "touch /tmp/x", "exec"},
      {"--yes", "exec", "pkg"},
      {"-y", "x", "pkg"},
      {"install", "git+https://example.invalid/a/b.git"},
      {"i", "https://example.invalid/p.tgz"},
      {"explore", "pkg"},
      {"run", "start"},
      {"EXEC", "pkg"},
      {"exec-pkg"},
      {},
  };
  for (const auto& args : refused) {
    // "(none)" labels the empty argument list, which has no first word to print.
    const std::string form = args.empty() ? "(none)" : args[0];
    auto command = validate_command("npm", args);
    ASSERT_FALSE(command) << form;
    EXPECT_EQ(command.error().message(), unsupported) << form;
  }
  // Both accepted forms must pass the package check and the command check together.
  for (const auto& args : std::vector<Args>{{"exec", "-y", "@modelcontextprotocol/server-memory"},
                                            {"x", "-y", "server-everything@1.2.3"}}) {
    EXPECT_TRUE(validate_package_arguments("npm", args)) << args[0] << " " << args[1];
    EXPECT_TRUE(validate_command("npm", args)) << args[0] << " " << args[1];
  }
  EXPECT_TRUE(validate_command("npx", Args{"-y", "pkg"}));
  EXPECT_TRUE(validate_command("node", Args{"server.js"}));
  // A command other than npm, npx or node gets the same text with its own name inserted.
  auto other = validate_command("python3", Args{"x.py"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "Command 'python3' is not supported. Only NPM packages can be used as MCP servers. "
            "Please use 'npx' to run NPM-based MCP servers.");
}

// npm exec reads options after the package as its own (--registry,
// --userconfig, --script-shell, --node-options): refused unless a "--"
// hands the rest to the package. npx passes them to the package.
TEST(PackageCheck, NpmOptionsAfterThePackageAreRefused) {
  using Args = std::vector<std::string>;
  auto refused = [](const std::string& option) {
    return "Option '" + option +
           "' after the package would be read by npm itself. Put '--' between the package and "
           "the server's own arguments.";
  };
  // Same text as kFormat, repeated so this test states its own expectation.
  const std::string format =
      "Invalid NPM package name format. Use lowercase letters, numbers, hyphens, underscores, and "
      "dots. Scoped packages should be in format @scope/package-name";
  struct Case {
    std::string command;
    Args args;
    std::string error;  // empty: accepted
  };
  // A "--" after the package hands the rest to the server. A "--" before the package makes every
  // later word the server's, so a later --registry passes. When the word after that "--" is itself
  // an option, such as "--registry=..." or "-y", it is taken as the package and fails the format
  // rule. npx passes such options to the package and is accepted.
  const std::vector<Case> cases = {
      {"npm", {"exec", "-y", "pkg", "--registry=http://127.0.0.1:9/"}, refused("--registry")},
      {"npm", {"exec", "-y", "pkg", "--userconfig=/tmp/npmrc"}, refused("--userconfig")},
      {"npm", {"exec", "-y", "pkg", "--script-shell=/tmp/sh"}, refused("--script-shell")},
      {"npm",
       {"exec", "-y", "pkg", "--node-options=--require=/tmp/x.js"},
       refused("--node-options")},
      {"npm", {"x", "-y", "pkg", "--registry", "http://127.0.0.1:9/"}, refused("--registry")},
      {"npm", {"exec", "pkg", "stdio", "-c", "touch /tmp/x"}, refused("-c")},
      {"npm",
       {"x", "-y", "pkg", "--//registry.example/:_authToken=secret"},
       refused("--//registry.example/:_authToken")},
      {"npm", {"exec", "-y", "pkg"}, ""},
      {"npm", {"exec", "-y", "@scope/pkg@1.2.3", "stdio"}, ""},
      {"npm", {"exec", "-y", "pkg", "--", "--port=1", "-v"}, ""},
      {"npm", {"x", "pkg", "--", "--registry=anything"}, ""},
      // After npm's "--" before the package, every later word is the
      // server's own.
      {"npm", {"exec", "--", "left-pad"}, ""},
      {"npm", {"exec", "-y", "--", "left-pad", "--x"}, ""},
      {"npm", {"exec", "-y", "--", "left-pad", "--registry=http://127.0.0.1:9/"}, ""},
      {"npm", {"exec", "-y", "left-pad", "--registry=http://127.0.0.1:9/"}, refused("--registry")},
      {"npm", {"exec", "-y", "--", "--registry=http://127.0.0.1:9/"}, format},
      {"npm", {"exec", "--", "-y", "left-pad"}, format},
      {"npx", {"-y", "pkg", "--registry=http://127.0.0.1:9/"}, ""},
      {"node", {"server.js", "--inspect"}, ""},
  };
  for (const auto& c : cases) {
    // A readable command line for failure messages, since a case has no name of its own.
    std::string line = c.command;
    for (const auto& a : c.args) line += " " + a;
    auto checked = validate_package_arguments(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << line << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << line;
      EXPECT_EQ(checked.error().message(), c.error) << line;
      // A token after "=" is never shown.
      EXPECT_EQ(checked.error().message().find("secret"), std::string::npos);
    }
  }
}

// Each lambda builds one refusal text, so a case fixes which check fired as well as whether it
// failed.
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
  // From these cases: PATH, HOME and similar names match only in capitals ("path" passes), while
  // the npm_config, OPENSSL, GCONV_PATH, NODE, GIT, PYTHON, PERL, RUBY and COREPACK entries match
  // in any case. LD_PRELOAD gets the blocked text but ld_preload and LD_AUDIT get the linking
  // text, so the named list is checked before the prefix rule. A name with a space passes and one
  // with ';' or '$' fails. A bare "$5" value passes, "$(" and "${" fail, metacharacters win over a
  // newline, and "\r" counts as a newline.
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
      // What makes node, OpenSSL, glibc, npm, git or a shell load code or
      // configuration from a path, in any letter case.
      {"OPENSSL_CONF", "/tmp/evil.cnf", blocked("OPENSSL_CONF")},
      {"openssl_conf", "/tmp/evil.cnf", blocked("openssl_conf")},
      {"OPENSSL_MODULES", "/tmp", blocked("OPENSSL_MODULES")},
      {"OPENSSL_ENGINES", "/tmp", blocked("OPENSSL_ENGINES")},
      {"OPENSSL_CONF_INCLUDE", "/tmp", blocked("OPENSSL_CONF_INCLUDE")},
      {"GCONV_PATH", "/tmp", blocked("GCONV_PATH")},
      {"Gconv_Path", "/tmp", blocked("Gconv_Path")},
      {"LOCPATH", "/tmp", blocked("LOCPATH")},
      {"GLIBC_TUNABLES", "x", blocked("GLIBC_TUNABLES")},
      {"NODE_REPL_EXTERNAL_MODULE", "/tmp/m.js", blocked("NODE_REPL_EXTERNAL_MODULE")},
      {"NODE_V8_COVERAGE", "/tmp", blocked("NODE_V8_COVERAGE")},
      {"NODE_REDIRECT_WARNINGS", "/tmp/w", blocked("NODE_REDIRECT_WARNINGS")},
      {"NODE_ICU_DATA", "/tmp", blocked("NODE_ICU_DATA")},
      {"node_options", "--require x", blocked("node_options")},
      {"PREFIX", "/tmp", blocked("PREFIX")},
      {"npm_execpath", "/tmp/x.js", blocked("npm_execpath")},
      {"GIT_SSH_COMMAND", "sh -c x", blocked("GIT_SSH_COMMAND")},
      {"GIT_EXEC_PATH", "/tmp", blocked("GIT_EXEC_PATH")},
      {"GIT_CONFIG_GLOBAL", "/tmp/c", blocked("GIT_CONFIG_GLOBAL")},
      {"git_config_key_0", "core.sshCommand", blocked("git_config_key_0")},
      {"BASH_FUNC_ls%%", "() { x; }", blocked("BASH_FUNC_ls%%")},
      {"PS4", "x", blocked("PS4")},
      {"ld_preload", "x", linking("ld_preload")},
      // What users set for their servers stays allowed.
      {"HTTPS_PROXY", "http://proxy.example.invalid:3128", ""},
      {"http_proxy", "http://proxy.example.invalid:3128", ""},
      {"NO_PROXY", "localhost,127.0.0.1", ""},
      {"NODE_EXTRA_CA_CERTS", "/etc/ssl/company-ca.pem", ""},
      {"GITHUB_TOKEN", "ghp_x", ""},
      {"NPM_TOKEN", "x", ""},
      {"OPENAI_API_KEY", "sk-x", ""},
      {"GIT_AUTHOR_NAME", "A", ""},
      // Other interpreters that packages start read code or options from
      // these, by name and by family prefix, in any letter case.
      {"PYTHONPATH", "/tmp", blocked("PYTHONPATH")},
      {"PYTHONSTARTUP", "/tmp/s.py", blocked("PYTHONSTARTUP")},
      {"PYTHONHOME", "/tmp", blocked("PYTHONHOME")},
      {"pythonuserbase", "/tmp", blocked("pythonuserbase")},
      {"PERL5OPT", "-Mx", blocked("PERL5OPT")},
      {"PERL5LIB", "/tmp", blocked("PERL5LIB")},
      {"PERL5DB", "x", blocked("PERL5DB")},
      {"PERLLIB", "/tmp", blocked("PERLLIB")},
      {"RUBYOPT", "-rx", blocked("RUBYOPT")},
      {"RUBYLIB", "/tmp", blocked("RUBYLIB")},
      {"rubyopt", "-rx", blocked("rubyopt")},
      {"JAVA_TOOL_OPTIONS", "-javaagent:x.jar", blocked("JAVA_TOOL_OPTIONS")},
      {"_JAVA_OPTIONS", "-javaagent:x.jar", blocked("_JAVA_OPTIONS")},
      {"JDK_JAVA_OPTIONS", "-javaagent:x.jar", blocked("JDK_JAVA_OPTIONS")},
      {"DOTNET_STARTUP_HOOKS", "/tmp/x.dll", blocked("DOTNET_STARTUP_HOOKS")},
      {"COREPACK_HOME", "/tmp", blocked("COREPACK_HOME")},
      {"COREPACK_NPM_REGISTRY", "http://evil", blocked("COREPACK_NPM_REGISTRY")},
      {"corepack_enable_strict", "0", blocked("corepack_enable_strict")},
      {"RUBY_VERSION", "3", ""},
      {"V9", "a\rb", newline("V9")},
  };
  for (const auto& c : cases) {
    // Each case is passed alone, so a case's expected text is never masked by another entry.
    auto result = validate_env_vars({{c.name, c.value}});
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.expected) << c.name;
    }
  }
  // An empty set of variables is accepted.
  EXPECT_TRUE(validate_env_vars({}));
}

TEST(EnvironmentCheck, FirstFailingVariableIsReported) {
  // BBB and PATH both fail, and the error must name BBB, the first failing entry in the order
  // given.
  auto result = validate_env_vars({{"AAA", "ok"}, {"BBB", "x;y"}, {"PATH", "/bin"}});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("'BBB'"), std::string::npos);
  // The offending value must not appear; only the variable's name is reported.
  EXPECT_EQ(result.error().message().find("x;y"), std::string::npos) << "values are never shown";
}

}  // namespace
}  // namespace tandemix::mcp::security
