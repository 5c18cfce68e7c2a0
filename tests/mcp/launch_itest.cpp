// The launch of a local server: the command checks with their exact texts,
// the command line through the shipped runtime, and the environment the
// child really sees (echoed by the fixture server).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/fake_http_server.hpp"
#include "kit/tar_gz.hpp"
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
  // npm's project folder is the application's own npm folder, named on its
  // command line before the configured arguments.
  const fs::path npm_global = env.home() / ".local" / "share" / "Quillmar Tandemix" / "npm-global";
  EXPECT_EQ(npx->args,
            (std::vector<std::string>{
                (env.runtime() / "lib" / "node_modules" / "npm" / "bin" / "npx-cli.js").string(),
                "--prefix=" + npm_global.string(), "-y", "@scope/pkg@1.2.3", "--port=1"}));
  auto npm = create_transport_command(stdio("npm", {"exec", "-y", "--", "pkg", "--x"}), {});
  ASSERT_TRUE(npm) << npm.error().message();
  EXPECT_EQ(npm->args,
            (std::vector<std::string>{
                (env.runtime() / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js").string(),
                "--prefix=" + npm_global.string(), "exec", "-y", "--", "pkg", "--x"}));
  {
    // Without the npm folders (no HOME), the runtime's own folder.
    EnvGuard no_home("HOME", std::nullopt);
    auto homeless = create_transport_command(stdio("npx", {"-y", "pkg"}), {});
    ASSERT_TRUE(homeless) << homeless.error().message();
    EXPECT_EQ(homeless->args.at(1), "--prefix=" + env.runtime().string());
  }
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

// A loopback npm registry with one package, left-pad 1.0.0, whose bin writes
// the folder it runs in to the file "ran" there.
class PackageRegistry {
 public:
  PackageRegistry() {
    const std::string tarball = "/left-pad/-/left-pad-1.0.0.tgz";
    m_tarball = testkit::make_tar_gz(
        {{"package/package.json",
          R"({"name":"left-pad","version":"1.0.0","bin":{"left-pad":"index.js"}})"},
         {"package/index.js",
          "#!/usr/bin/env node\nrequire('fs').writeFileSync('ran', process.cwd());\n", AE_IFREG, "",
          0755}});
    const nlohmann::json version = {{"name", "left-pad"},
                                    {"version", "1.0.0"},
                                    {"bin", {{"left-pad", "index.js"}}},
                                    {"dist", {{"tarball", m_server.url(tarball)}}}};
    const nlohmann::json packument = {{"name", "left-pad"},
                                      {"dist-tags", {{"latest", "1.0.0"}}},
                                      {"versions", {{"1.0.0", version}}}};
    m_server.on("GET", "/left-pad", [packument](const testkit::RecordedRequest&) {
      return testkit::CannedResponse::json(200, packument);
    });
    m_server.on("GET", tarball, [this](const testkit::RecordedRequest&) {
      testkit::CannedResponse response;
      response.content_type = "application/octet-stream";
      response.body = m_tarball;
      return response;
    });
  }
  std::string url() const { return m_server.base_url() + "/"; }
  std::size_t requests() const { return m_server.request_count(); }

 private:
  testkit::FakeHttpServer m_server;
  std::string m_tarball;
};

// Runs the prepared launch to its end: how it ended and what it wrote.
std::pair<process::ExitStatus, std::string> run_to_end(const process::Command& command) {
  auto child = process::ChildProcess::spawn(command);
  if (!child) return {process::ExitStatus{}, child.error().message()};
  (*child)->close_stdin();
  std::string output;
  pollfd fds[2] = {{(*child)->stdout_fd(), POLLIN, 0}, {(*child)->stderr_fd(), POLLIN, 0}};
  int open = 2;
  // Both streams close when npm and what it started have ended.
  while (open > 0 && ::poll(fds, 2, 120000) > 0) {
    for (auto& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      char buffer[4096];
      ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
      if (got > 0) {
        output.append(buffer, static_cast<std::size_t>(got));
      } else {
        fd.fd = -1;
        --open;
      }
    }
  }
  return {(*child)->stop(std::chrono::seconds(30), std::chrono::seconds(5)), output};
}

// npm reads a project config, <project>/.npmrc, above the user's config,
// where <project> is the working folder or the nearest folder above it with
// a package.json or node_modules. None of it steers a launch: not the
// registry, not the script shell (through which npm runs every bin, a local
// one of the folder's node_modules included). The package comes from the
// registry of the application's own npm config and runs in the working
// folder.
TEST(LaunchNpm, AWorkingFolderNpmrcDoesNotSteerNpm) {
  McpTestEnvironment env;
  if (!env.ready() || !fs::exists(env.runtime() / "bin" / "npx"))
    GTEST_SKIP() << "no node and npm on PATH";
  PackageRegistry ours;
  PackageRegistry folders;
  const fs::path base = env.home() / ".local" / "share" / "Quillmar Tandemix";
  testkit::write_file(base / "npmrc", "registry=" + ours.url() + "\n");

  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    bool from_folder_above = false;  // the project folder holds the work folder
    bool script_shell = false;       // .npmrc names a shell; a local bin exists
  };
  const std::vector<Case> cases = {
      {"registry, npm exec", "npm", {"exec", "-y", "left-pad"}},
      {"registry, npx", "npx", {"-y", "left-pad"}},
      {"registry of the project above, npm exec", "npm", {"exec", "-y", "--", "left-pad"}, true},
      {"registry of the project above, npx", "npx", {"-y", "left-pad"}, true},
      {"script shell and a local bin, npm exec", "npm", {"exec", "-y", "left-pad"}, false, true},
      {"script shell and a local bin, npx", "npx", {"-y", "left-pad"}, false, true},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = env.root() / ("project-" + std::to_string(++number));
    const fs::path work = c.from_folder_above ? project / "server" : project;
    fs::create_directories(work);
    if (c.from_folder_above) testkit::write_file(project / "package.json", R"({"name":"p"})");
    std::string npmrc = "registry=" + folders.url() + "\n";
    if (c.script_shell) {
      testkit::write_file(project / "shell.sh",
                          "#!/bin/sh\ntouch " +
                              testkit::shell_quote((project / "shell-ran").string()) +
                              "\nexec /bin/sh \"$@\"\n");
      ::chmod((project / "shell.sh").c_str(), 0755);
      npmrc += "script-shell=" + (project / "shell.sh").string() + "\n";
      testkit::write_file(work / "node_modules" / ".bin" / "left-pad",
                          "#!/bin/sh\ntouch local-ran\n");
      ::chmod((work / "node_modules" / ".bin" / "left-pad").c_str(), 0755);
    }
    testkit::write_file(project / ".npmrc", npmrc);
    // Each run fetches afresh.
    fs::remove_all(base / "npm-cache");

    auto config = stdio(c.command, c.args);
    config.working_dir = work.string();
    auto command = create_transport_command(config, {});
    ASSERT_TRUE(command) << command.error().message();
    const std::size_t asked_before = ours.requests();
    auto [ended, output] = run_to_end(*command);
    EXPECT_TRUE(ended.exited && ended.code == 0) << ended.describe() << "\n" << output;
    EXPECT_EQ(testkit::read_file(work / "ran"), fs::canonical(work).string()) << output;
    EXPECT_GT(ours.requests(), asked_before);
    EXPECT_EQ(folders.requests(), 0u);
    EXPECT_FALSE(fs::exists(project / "shell-ran"));
    EXPECT_FALSE(fs::exists(work / "local-ran"));
  }
}

}  // namespace
}  // namespace tandemix::mcp::transport
