// The launch of a local server: the command checks with their exact texts,
// the command line through the shipped runtime, and the environment the
// child really sees (echoed by the fixture server).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/test_kit.hpp"
#include "mcp/client.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/transport.hpp"

namespace tandemix::mcp::transport {
namespace {

using testkit::EnvGuard;
using testkit::fixture_config;
using testkit::McpTestEnvironment;
namespace fs = std::filesystem;

MCPServerConfig stdio(std::optional<std::string> command, std::vector<std::string> args,
                      std::map<std::string, std::string> env = {}) {
  MCPServerConfig config;
  config.name = "s";
  config.command = std::move(command);
  config.args = std::move(args);
  config.env = std::move(env);
  return config;
}

TEST(LaunchCommand, RefusalsTable) {
  McpTestEnvironment env;
  ASSERT_TRUE(env.ready());
  const std::string unsupported =
      "' is not supported. Only NPM packages can be used as MCP servers. Please use 'npx' to "
      "run NPM-based MCP servers.";
  struct Case {
    MCPServerConfig config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {stdio(std::nullopt, {}), "Stdio transport requires command"},
      {stdio("python3", {"x.py"}), "Command 'python3" + unsupported},
      {stdio("/usr/bin/node", {"x.js"}), "Command '/usr/bin/node" + unsupported},
      {stdio("NPX", {"pkg"}), "Command 'NPX" + unsupported},
      {stdio("npx.cmd", {"pkg"}), "Command 'npx.cmd" + unsupported},
      {stdio("npx", {"-y", "pkg;rm -rf /"}),
       "Security validation failed: Package name contains invalid character ';'. Only letters, "
       "numbers, @, /, -, and _ are allowed."},
      {stdio("npx", {"--registry=http://evil", "pkg"}),
       "Security validation failed: Invalid NPM package name format. Use lowercase letters, "
       "numbers, hyphens, underscores, and dots. Scoped packages should be in format "
       "@scope/package-name"},
      {stdio("node", {"server.js"}, {{"LD_PRELOAD", "x.so"}}),
       "Environment validation failed: Environment variable 'LD_PRELOAD' is not allowed for "
       "security reasons. This variable could be used to hijack program execution."},
      {stdio("npm", {"exec", "x"}, {{"npm_config_registry", "http://evil"}}),
       "Environment validation failed: Environment variable 'npm_config_registry' is not "
       "allowed for security reasons. This variable could be used to hijack program "
       "execution."},
  };
  for (const auto& c : cases) {
    auto command = create_transport_command(c.config, {});
    ASSERT_FALSE(command) << c.message;
    EXPECT_EQ(command.error().message(), c.message);
  }
  // The same checks as the commands run them (plain messages).
  auto plain = validate_launch_inputs(stdio("npx", {"-y", "Bad"}));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("Invalid NPM package name format."));
  EXPECT_TRUE(validate_launch_inputs(stdio("npx", {"-y"})));
  EXPECT_TRUE(validate_launch_inputs(stdio("node", {"a;b"})));
}

TEST(LaunchCommand, RuntimeMissing) {
  McpTestEnvironment env;
  EnvGuard runtime(kNodejsDirVariable, (env.root() / "no-runtime").string());
  auto command = create_transport_command(stdio("node", {"x.js"}), {});
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message(),
            "Bundled Node.js not found. This application requires bundled Node.js to run MCP "
            "servers.");
}

TEST(LaunchCommand, ProgramArgumentsAndWorkingFolder) {
  McpTestEnvironment env;
  ASSERT_TRUE(env.ready());
  auto npx = create_transport_command(stdio("npx", {"-y", "@scope/pkg@1.2.3", "--port=1"}), {});
  ASSERT_TRUE(npx) << npx.error().message();
  EXPECT_EQ(npx->program, (env.runtime() / "bin" / "node").string());
  EXPECT_EQ(npx->args,
            (std::vector<std::string>{
                (env.runtime() / "lib" / "node_modules" / "npm" / "bin" / "npx-cli.js").string(),
                "-y", "@scope/pkg@1.2.3", "--port=1"}));
  EXPECT_EQ(npx->working_dir, env.home().string()) << "absent: the home folder";

  auto node = create_transport_command(stdio("node", {"server.js"}), {});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->program, (env.runtime() / "bin" / "node").string());
  EXPECT_EQ(node->args, std::vector<std::string>{"server.js"});

  auto empty_dir = stdio("node", {"server.js"});
  empty_dir.working_dir = "";
  EXPECT_EQ(create_transport_command(empty_dir, {})->working_dir, std::nullopt);

  // ~/.mcp exists afterwards, private to the user.
  struct stat info {};
  ASSERT_EQ(::stat((env.home() / ".mcp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Each client launches from the resource folder it was handed (its App's),
// so two Apps in one process never share one: the runtime lives at
// <resource folder>/nodejs, here the environment's root.
TEST(LaunchCommand, EachClientUsesTheResourceFolderItIsGiven) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  EnvGuard no_override(kNodejsDirVariable, std::nullopt);
  MCPClientWrapper bundled(fixture_config("bundled"), env.root());
  auto connected = bundled.connect();
  EXPECT_TRUE(connected) << connected.error().message();
  bundled.disconnect();
  MCPClientWrapper elsewhere(fixture_config("elsewhere"), env.root() / "home");
  auto refused = elsewhere.connect();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Bundled Node.js not found"), std::string::npos)
      << refused.error().message();
}

Json launch_environment(const MCPServerConfig& config) {
  MCPClientWrapper client(config);
  auto connected = client.connect();
  EXPECT_TRUE(connected) << connected.error().message();
  if (!connected) return Json();
  auto result = client.call_tool("env", Json::object());
  EXPECT_TRUE(result) << result.error().message();
  client.disconnect();
  auto parsed = parse_json(testkit::first_text(*result));
  return parsed ? normalize_json(*parsed) : Json();
}

TEST(LaunchEnvironment, WhatTheChildSees) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  EnvGuard user("USER", "tester");
  EnvGuard path("PATH", "/usr/bin:/bin");
  auto config = fixture_config("env");
  config.env = {{"FIXTURE_SECRET", "s3cret"}, {"NODE_ENV", "development"}};
  Json seen = launch_environment(config);
  const fs::path base = env.home() / ".local" / "share" / "Quillmar Tandemix";
  EXPECT_EQ(seen["HOME"], env.home().string());
  EXPECT_EQ(seen["USER"], "tester");
  EXPECT_EQ(seen["PATH"], (env.runtime() / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(seen["cwd"], fs::canonical(env.home()).string());
  EXPECT_EQ(seen["npm_config_cache"], (base / "npm-cache").string());
  EXPECT_EQ(seen["npm_config_prefix"], (base / "npm-global").string());
  EXPECT_EQ(seen["npm_config_userconfig"], (base / "npmrc").string());
  EXPECT_EQ(seen["npm_config_globalconfig"], "/dev/null");
  EXPECT_EQ(seen["npm_config_yes"], "true");
  EXPECT_EQ(seen["npm_config_loglevel"], "warn");
  EXPECT_EQ(seen["NODE_ENV"], "development") << "the configuration's own value wins";
  EXPECT_EQ(seen["FIXTURE_SECRET"], "s3cret");
}

TEST(LaunchEnvironment, WithoutPath) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  Json seen;
  {
    EnvGuard path("PATH", std::nullopt);
    seen = launch_environment(fixture_config("pathless"));
  }
  EXPECT_EQ(seen["PATH"], (env.runtime() / "bin").string() + ":/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(LaunchEnvironment, HomeComesFromThePasswordDatabaseWhenUnset) {
  auto passwd_home = process::home_from_passwd();
  ASSERT_TRUE(passwd_home) << "this user has a home in the password database";
  {
    EnvGuard home("HOME", std::nullopt);
    EXPECT_EQ(launch_home(), passwd_home) << "never /tmp";
  }
  {
    EnvGuard home("HOME", "relative/home");
    EXPECT_EQ(launch_home(), passwd_home);
  }
  EnvGuard home("HOME", "/some/home");
  EXPECT_EQ(launch_home(), std::optional<std::string>("/some/home"));
}

}  // namespace
}  // namespace tandemix::mcp::transport
