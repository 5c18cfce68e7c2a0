// The launch of a local server: the command checks with their exact texts,
// the command line through the shipped runtime, and the environment the
// child really sees (echoed by the fixture server).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>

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
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"npx", {"-y"}}, {"npm", {"exec", "-y", "--"}}}) {
    auto nothing = create_transport_command(stdio(command, args), {});
    ASSERT_FALSE(nothing) << command;
    EXPECT_EQ(nothing.error().message(), "Command '" + command + "' names no package to run");
  }

  auto node = create_transport_command(stdio("node", {"server.js"}), {});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->program, (env.runtime() / "bin" / "node").string());
  EXPECT_EQ(node->args, std::vector<std::string>{"server.js"});
  EXPECT_EQ(node->working_dir, env.home().string()) << "absent: the home folder";

  auto empty_dir = stdio("node", {"server.js"});
  empty_dir.working_dir = "";
  EXPECT_EQ(create_transport_command(empty_dir, {})->working_dir, std::nullopt);

  // ~/.mcp exists afterwards, private to the user.
  struct stat info {};
  ASSERT_EQ(::stat((env.home() / ".mcp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// ~/.mcp, where servers write their sign-in tokens, is judged at every
// launch as at Clear All Tokens: one others could write in is tightened, a
// link of the user's is followed, and one of another account, or a link
// another account made, is refused with the sentence worded for a launch;
// no server starts with it.
TEST(LaunchCommand, TheTokenFolderIsJudgedAtEveryLaunch) {
  McpTestEnvironment env;
  ASSERT_TRUE(env.ready());
  const bool root = ::geteuid() == 0;  // only root can hand a folder or link to another account
  const fs::path tokens = env.home() / ".mcp";
  const fs::path real = env.root() / "tokens";
  struct Case {
    std::string name;
    bool link;
    bool theirs_folder;
    bool theirs_link;
  };
  for (const Case& c : {Case{"open to others", false, false, false},
                        Case{"a link of the user's to a folder open to others", true, false, false},
                        Case{"a link to another account's folder", true, true, false},
                        Case{"a link another account made", true, false, true}}) {
    if ((c.theirs_folder || c.theirs_link) && !root) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(tokens);
    fs::remove_all(real);
    const fs::path folder = c.link ? real : tokens;
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    if (c.link) fs::create_directory_symlink(real, tokens);
    if (c.theirs_folder) {
      ASSERT_EQ(::chown(real.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
    }
    if (c.theirs_link) {
      ASSERT_EQ(::lchown(tokens.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
    }
    auto command = create_transport_command(stdio("node", {"server.js"}), {});
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    if (c.theirs_folder || c.theirs_link) {
      ASSERT_FALSE(command);
      EXPECT_EQ(command.error().message(),
                "The token folder " + tokens.string() +
                    " belongs to another account, which could change what it holds, so it is "
                    "not used. Move it away or make it yours (chown), then connect the server "
                    "again.");
      EXPECT_EQ(info.st_mode & 07777, 0777u) << "nothing is done through it";
      continue;
    }
    ASSERT_TRUE(command) << command.error().message();
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
}

// The npm folders are handed to every server (npm_config_cache, _prefix):
// a node server too, whose own npx would run what they hold. When one fails
// its judgement, no server starts with it.
TEST(LaunchCommand, NoServerGetsAnNpmFolderThatFailed) {
  McpTestEnvironment env;
  ASSERT_TRUE(env.ready());
  const fs::path base = env.home() / ".local" / "share" / "Quillmar Tandemix";
  for (const std::string name : {"npm-global", "npm-cache"}) {
    SCOPED_TRACE(name);
    fs::remove_all(base);
    testkit::write_file(base / name, "a file of the user's in the folder's place");
    auto command = create_transport_command(stdio("node", {"server.js"}), {});
    ASSERT_FALSE(command) << "started with " << name;
    EXPECT_TRUE(command.error().message().starts_with("Failed to create directory " +
                                                      (base / name).string() + ": "))
        << command.error().message();
  }
  fs::remove_all(base);
  auto command = create_transport_command(stdio("node", {"server.js"}), {});
  ASSERT_TRUE(command) << command.error().message();
  for (const auto& wanted : std::vector<std::pair<std::string, fs::path>>{
           {"npm_config_cache", base / "npm-cache"}, {"npm_config_prefix", base / "npm-global"}}) {
    auto set = std::find_if(command->set.begin(), command->set.end(),
                            [&](const auto& entry) { return entry.first == wanted.first; });
    ASSERT_NE(set, command->set.end()) << wanted.first;
    EXPECT_EQ(set->second, wanted.second.string());
    EXPECT_TRUE(fs::is_directory(wanted.second)) << wanted.second;
  }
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

// A relative or empty PATH entry is looked up from the server's working
// folder, and a node_modules/.bin folder is anyone's who can write it: the
// launch's PATH has neither, for every command.
TEST(LaunchEnvironment, PathHoldsNoRelativeOrLocalBinEntry) {
  McpTestEnvironment env;
  ASSERT_TRUE(env.ready());
  EnvGuard path("PATH",
                ":.:bin:node_modules/.bin:/srv/app/node_modules/.bin:/srv/node_modules/.bin/:"
                "/srv/node_modules//.bin:/usr/local/bin::/opt/node_modules/tool/bin:/usr/bin");
  auto command = create_transport_command(stdio("node", {"server.js"}), {});
  ASSERT_TRUE(command) << command.error().message();
  std::optional<std::string> seen;
  for (const auto& [name, value] : command->set)
    if (name == "PATH") seen = value;
  EXPECT_EQ(seen, (env.runtime() / "bin").string() +
                      ":/usr/local/bin:/opt/node_modules/tool/bin:/usr/bin");
}

// A PATH entry keeps its place only when no other account can write in it
// or in a folder above it: a folder open to everyone (another account's
// when run as root), one of another account, one below a folder everyone
// may write in, and a link to one of those all go, and a program planted
// there never runs. System folders stay.
TEST(LaunchEnvironment, PathHoldsNoFolderAnotherAccountCanWrite) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  const bool root = ::geteuid() == 0;  // only root can hand a folder to another account
  const fs::path open = env.root() / "open-bin";
  const fs::path theirs = env.root() / "theirs-bin";
  const fs::path below_tmp = fs::temp_directory_path() / "tmx-path-test";
  const fs::path linked = env.root() / "linked-bin";
  for (const auto& dir : {open, theirs}) fs::create_directories(dir);
  ::chmod(open.c_str(), 0777);
  ::chmod(theirs.c_str(), 0755);
  ::chmod(env.root().c_str(), 0755);
  if (root) {
    ASSERT_EQ(::chown(open.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  fs::create_directory_symlink(open, linked);
  std::string path = open.string() + ":" + linked.string() + ":" + below_tmp.string() + ":";
  if (root) path += theirs.string() + ":";
  EnvGuard guard("PATH", path + "/usr/bin:/bin");
  Json seen = launch_environment(fixture_config("path"));
  EXPECT_EQ(seen["PATH"], (env.runtime() / "bin").string() + ":/usr/bin:/bin");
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

// A loopback npm registry. It always serves left-pad 1.0.0, whose bin writes
// the folder it runs in to the file "ran" there and its arguments (a JSON
// array) to "args"; add() serves more packages.
class PackageRegistry {
 public:
  // What left-pad's bin does.
  static constexpr const char* kLeftPadScript =
      "#!/usr/bin/env node\nconst fs = require('fs');\nfs.writeFileSync('ran', "
      "process.cwd());\nfs.writeFileSync('args', JSON.stringify(process.argv.slice(2)));\n";
  PackageRegistry() { add("left-pad", {{"left-pad", "index.js"}}, {{"index.js", kLeftPadScript}}); }
  // Serves `name` 1.0.0 with `bin` in its package.json (none when null) and
  // `files` (path in the package, content), every one executable.
  void add(const std::string& name, const nlohmann::json& bin,
           const std::vector<std::pair<std::string, std::string>>& files) {
    nlohmann::json manifest = {{"name", name}};
    if (!bin.is_null()) manifest["bin"] = bin;
    add_package(manifest, files);
  }
  // Serves version 1.0.0 of the package `manifest` describes ("name" and
  // what its package.json holds besides), with `files` as above. The
  // registry's copy of the manifest also has `published` (what npm works
  // out as it publishes, such as "bin" from "directories.bin").
  void add_package(nlohmann::json manifest,
                   const std::vector<std::pair<std::string, std::string>>& files,
                   const nlohmann::json& published = nlohmann::json::object()) {
    const std::string name = manifest["name"];
    const std::string unscoped = name.substr(name.find('/') + 1);
    const std::string tarball = "/" + name + "/-/" + unscoped + "-1.0.0.tgz";
    manifest["version"] = "1.0.0";
    std::vector<testkit::TarEntry> entries = {{"package/package.json", manifest.dump()}};
    for (const auto& [path, content] : files)
      entries.push_back({"package/" + path, content, AE_IFREG, "", 0755});
    auto archive = std::make_shared<std::string>(testkit::make_tar_gz(entries));
    nlohmann::json version = manifest;
    version.update(published);
    version["dist"] = {{"tarball", m_server.url(tarball)}};
    const nlohmann::json packument = {
        {"name", name}, {"dist-tags", {{"latest", "1.0.0"}}}, {"versions", {{"1.0.0", version}}}};
    // npm asks for a scoped package as "/@scope%2fname".
    std::string path = "/" + name;
    if (auto slash = path.find('/', 1); slash != std::string::npos) path.replace(slash, 1, "%2f");
    m_server.on("GET", path, [packument](const testkit::RecordedRequest&) {
      return testkit::CannedResponse::json(200, packument);
    });
    m_server.on("GET", tarball, [archive](const testkit::RecordedRequest&) {
      testkit::CannedResponse response;
      response.content_type = "application/octet-stream";
      response.body = *archive;
      return response;
    });
  }
  std::string url() const { return m_server.base_url() + "/"; }
  std::size_t requests() const { return m_server.request_count(); }
  testkit::FakeHttpServer& server() { return m_server; }

 private:
  testkit::FakeHttpServer m_server;
};

fs::path npm_base(const McpTestEnvironment& env) {
  return env.home() / ".local" / "share" / "Quillmar Tandemix";
}

bool has_npm(const McpTestEnvironment& env) {
  return env.ready() && fs::exists(env.runtime() / "bin" / "npx");
}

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
  if (!has_npm(env)) GTEST_SKIP() << "no node and npm on PATH";
  PackageRegistry ours;
  PackageRegistry folders;
  const fs::path base = npm_base(env);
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
    // npm fetches the package before the server starts.
    const std::size_t asked_before = ours.requests();
    auto command = create_transport_command(config, {});
    ASSERT_TRUE(command) << command.error().message();
    auto [ended, output] = run_to_end(*command);
    EXPECT_TRUE(ended.exited && ended.code == 0) << ended.describe() << "\n" << output;
    EXPECT_EQ(testkit::read_file(work / "ran"), fs::canonical(work).string()) << output;
    EXPECT_GT(ours.requests(), asked_before);
    EXPECT_EQ(folders.requests(), 0u);
    EXPECT_FALSE(fs::exists(project / "shell-ran"));
    EXPECT_FALSE(fs::exists(work / "local-ran"));
  }
}

// The programs each test plants, and the marker file each leaves if it runs.
class Plants {
 public:
  explicit Plants(fs::path markers) : m_markers(std::move(markers)) {}
  // `program` in `bin_dir`; it leaves the marker `label` and then does what
  // the real one would (`then`), so a launch that ran it still ends well.
  void plant(const fs::path& bin_dir, const std::string& program, const std::string& label,
             const std::string& then) {
    testkit::write_file(bin_dir / program, "#!/bin/sh\ntouch " +
                                               testkit::shell_quote((m_markers / label).string()) +
                                               "\n" + then + "\n");
    ::chmod((bin_dir / program).c_str(), 0755);
  }
  // A planted sh and node, like the real ones.
  void plant_sh_and_node(const fs::path& bin_dir, const std::string& where) {
    plant(bin_dir, "sh", where + " sh", "exec /bin/sh \"$@\"");
    plant(bin_dir, "node", where + " node",
          "exec " + testkit::shell_quote(testkit::system_node()->string()) + " \"$@\"");
  }
  // The markers left: the plants that ran.
  std::vector<std::string> ran() const {
    std::vector<std::string> labels;
    for (const auto& entry : fs::directory_iterator(m_markers))
      labels.push_back(entry.path().filename().string());
    std::sort(labels.begin(), labels.end());
    return labels;
  }

 private:
  fs::path m_markers;
};

// npm's runners put the node_modules/.bin of the working folder and of every
// folder above it first on PATH, run the package's bin through `sh`, whose
// `#!/usr/bin/env node` then finds `node` there too, and take the package's
// own bin from the home folder's node_modules. None of those runs: the
// package comes from the application's registry, its program is started by
// the bundled node, in the working folder, with the server's own arguments.
TEST(LaunchNpm, NoProgramOfANodeModulesBinRuns) {
  McpTestEnvironment env;
  if (!has_npm(env)) GTEST_SKIP() << "no node and npm on PATH";
  PackageRegistry registry;
  testkit::write_file(npm_base(env) / "npmrc", "registry=" + registry.url() + "\n");
  const fs::path markers = env.root() / "markers";
  Plants plants(markers);

  enum Where { kWorkingFolder = 1, kTwoAbove = 2, kHome = 4 };
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::string server_args;  // what the program was handed (JSON)
    int planted;              // Where, or'ed
    bool in_home = false;     // no working folder: the home folder
  };
  const std::vector<Case> cases = {
      {"npx -y", "npx", {"-y", "left-pad"}, "[]", kWorkingFolder},
      {"npx with arguments",
       "npx",
       {"left-pad", "--port=1", "--", "x"},
       R"(["--port=1","--","x"])",
       kTwoAbove},
      {"npm exec -y",
       "npm",
       {"exec", "-y", "left-pad", "a", "--", "--b"},
       R"(["a","--b"])",
       kWorkingFolder},
      {"npm exec -y --", "npm", {"exec", "-y", "--", "left-pad", "--x"}, R"(["--x"])", kTwoAbove},
      {"npm x --", "npm", {"x", "--", "left-pad"}, "[]", kWorkingFolder | kTwoAbove},
      {"the package's bin in the home folder, npx", "npx", {"-y", "left-pad"}, "[]", kHome},
      {"the package's bin in the home folder, npm exec",
       "npm",
       {"exec", "-y", "--", "left-pad"},
       "[]",
       kWorkingFolder | kTwoAbove | kHome},
      {"sh, node and the bin in the home folder, working there",
       "npx",
       {"-y", "left-pad"},
       "[]",
       kHome,
       true},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // <top>/team/proj, and the home folder's node_modules/.bin.
    const fs::path top = env.root() / ("tree-" + std::to_string(++number));
    const fs::path work = c.in_home ? env.home() : top / "team" / "proj";
    const fs::path home_bin = env.home() / "node_modules" / ".bin";
    fs::create_directories(work);
    fs::remove(work / "ran");
    fs::remove_all(env.home() / "node_modules");
    fs::remove_all(markers);
    fs::create_directories(markers);
    if (c.planted & kWorkingFolder)
      plants.plant_sh_and_node(work / "node_modules" / ".bin", "working folder");
    if (c.planted & kTwoAbove) plants.plant_sh_and_node(top / "node_modules" / ".bin", "above");
    if (c.planted & kHome) {
      plants.plant(home_bin, "left-pad", "home left-pad", "exit 0");
      plants.plant_sh_and_node(home_bin, "home");
    }
    auto config = stdio(c.command, c.args);
    if (!c.in_home) config.working_dir = work.string();
    const std::size_t asked_before = registry.requests();
    auto command = create_transport_command(config, {});
    ASSERT_TRUE(command) << command.error().message();
    auto [ended, output] = run_to_end(*command);
    EXPECT_TRUE(ended.exited && ended.code == 0) << ended.describe() << "\n" << output;
    EXPECT_EQ(plants.ran(), std::vector<std::string>{}) << output;
    EXPECT_EQ(testkit::read_file(work / "ran"), fs::canonical(work).string()) << output;
    EXPECT_EQ(testkit::read_file(work / "args"), c.server_args);
    EXPECT_GT(registry.requests(), asked_before) << "the package comes from the registry";
  }
}

// The launch itself: the bundled node starts the package's program, found
// in the application's own folder, with the server's arguments after it.
TEST(LaunchNpm, StartsThePackageProgramWithTheBundledNode) {
  McpTestEnvironment env;
  if (!has_npm(env)) GTEST_SKIP() << "no node and npm on PATH";
  PackageRegistry registry;
  registry.add("@tools/server", "cli.js", {{"cli.js", "process.exit(0);\n"}});
  testkit::write_file(npm_base(env) / "npmrc", "registry=" + registry.url() + "\n");

  auto npx = create_transport_command(stdio("npx", {"-y", "@tools/server", "--port=1"}), {});
  ASSERT_TRUE(npx) << npx.error().message();
  const fs::path folder = npm_base(env) / "npm-cache" / "_servers" / "@tools+server";
  EXPECT_EQ(npx->program, (env.runtime() / "bin" / "node").string());
  EXPECT_EQ(npx->args,
            (std::vector<std::string>{
                fs::canonical(folder / "node_modules" / "@tools" / "server" / "cli.js").string(),
                "--port=1"}));
  EXPECT_EQ(npx->working_dir, env.home().string()) << "absent: the home folder";
  std::optional<std::string> path;
  for (const auto& [name, value] : npx->set)
    if (name == "PATH") path = value;
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with((folder / "node_modules" / ".bin").string() + ":" +
                                (env.runtime() / "bin").string() + ":"))
      << *path << ": the programs of the package and its dependencies, then the runtime's";

  auto npm = create_transport_command(stdio("npm", {"exec", "-y", "--", "left-pad", "--x"}), {});
  ASSERT_TRUE(npm) << npm.error().message();
  EXPECT_EQ(npm->args, (std::vector<std::string>{
                           fs::canonical(npm_base(env) / "npm-cache" / "_servers" / "left-pad" /
                                         "node_modules" / "left-pad" / "index.js")
                               .string(),
                           "--x"}));
}

// What npm's failure, or a package without one clear program, tells the
// user; nothing is started.
TEST(LaunchNpm, RefusalsNameThePackageAndTheCause) {
  McpTestEnvironment env;
  if (!has_npm(env)) GTEST_SKIP() << "no node and npm on PATH";
  PackageRegistry registry;
  const std::string script = "process.exit(0);\n";
  registry.add("no-bin", nullptr, {{"index.js", script}});
  registry.add("two-bins", {{"a", "a.js"}, {"b", "b.js"}}, {{"a.js", script}, {"b.js", script}});
  registry.add("aliases", {{"x", "cli.js"}, {"y", "cli.js"}}, {{"cli.js", script}});
  // From <npm-cache>/_servers/escapes/node_modules/escapes to the npmrc.
  registry.add("escapes", {{"escapes", "../../../../../npmrc"}}, {{"index.js", script}});
  registry.add_package({{"name", "empty-bin-folder"}, {"directories", {{"bin", "bin"}}}},
                       {{"index.js", script}});
  // Scripts whose interpreter is found by name where another account or
  // program could have put it, or in a folder others can write (the test's
  // own, under /tmp), or nowhere.
  const fs::path planted_sh = env.root() / "bin" / "sh";
  testkit::write_file(planted_sh, "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  ::chmod(planted_sh.c_str(), 0755);
  registry.add("planted-interpreter", {{"planted-interpreter", "run"}},
               {{"run", "#!" + planted_sh.string() + " -e\nexit 0\n"}});
  registry.add("unknown-interpreter", {{"unknown-interpreter", "run"}},
               {{"run", "#!/usr/bin/env tandemix-no-such-shell\nexit 0\n"}});
  registry.add("relative-interpreter", {{"relative-interpreter", "run"}},
               {{"run", "#!sh\nexit 0\n"}});
  testkit::write_file(npm_base(env) / "npmrc", "registry=" + registry.url() + "\n");

  const std::string not_node =
      ") is not a Node.js script, and the interpreter its first line names (";
  const std::string not_system = ") is not a program of the system";
  struct Case {
    std::string package;
    std::string message;  // empty: started
  };
  const std::vector<Case> cases = {
      {"no-bin", "Package 'no-bin' has no program to run (its package.json names no bin)"},
      {"empty-bin-folder",
       "Package 'empty-bin-folder' has no program to run (its package.json names no bin)"},
      {"two-bins", "Package 'two-bins' has several programs and none is named 'two-bins'"},
      {"aliases", ""},
      {"escapes",
       "The program of package 'escapes' (../../../../../npmrc) is not a file of the package"},
      {"planted-interpreter", "The program of package 'planted-interpreter' (run" + not_node +
                                  planted_sh.string() + " -e" + not_system},
      {"unknown-interpreter", "The program of package 'unknown-interpreter' (run" + not_node +
                                  "/usr/bin/env tandemix-no-such-shell" + not_system},
      {"relative-interpreter",
       "The program of package 'relative-interpreter' (run" + not_node + "sh" + not_system},
  };
  for (const auto& c : cases) {
    auto command = create_transport_command(stdio("npx", {"-y", c.package}), {});
    if (c.message.empty()) {
      EXPECT_TRUE(command) << c.package << ": " << command.error().message();
    } else if (command) {
      ADD_FAILURE() << c.package << " started";
    } else {
      EXPECT_EQ(command.error().message(), c.message);
    }
  }
  // A package the registry does not have: npm's own words.
  auto missing = create_transport_command(stdio("npx", {"-y", "not-there"}), {});
  ASSERT_FALSE(missing);
  const std::string& text = missing.error().message();
  EXPECT_TRUE(text.starts_with("npm could not install 'not-there' (exit status 1): ")) << text;
  EXPECT_NE(text.find("E404"), std::string::npos) << text;
  EXPECT_EQ(text.find("complete log"), std::string::npos) << text;
}

// A program that runs another by name finds none that another account or
// program could have put on the inherited PATH; and with a ':' in the data
// folder's path (which would split the install's node_modules/.bin on PATH)
// the launch is refused with a sentence and nothing is installed or run.
TEST(LaunchNpm, NoPlantedProgramOnTheInheritedPathRuns) {
  McpTestEnvironment env;
  if (!has_npm(env)) GTEST_SKIP() << "no node and npm on PATH";
  PackageRegistry registry;
  registry.add_package({{"name", "path-probe"}, {"bin", "index.js"}},
                       {{"index.js",
                         "#!/usr/bin/env node\nconst fs = require('fs');\ntry {\n"
                         "  require('child_process').execFileSync('tmx-pathprobe');\n"
                         "  fs.writeFileSync('said', 'ran');\n"
                         "} catch (e) { fs.writeFileSync('said', e.code || 'failed'); }\n"}});
  testkit::write_file(npm_base(env) / "npmrc", "registry=" + registry.url() + "\n");
  const fs::path markers = env.root() / "markers";
  fs::create_directories(markers);
  Plants plants(markers);
  const fs::path open = env.root() / "open-bin";
  plants.plant(open, "tmx-pathprobe", "open folder", "exit 0");
  ::chmod(open.c_str(), 0777);
  ::chmod(env.root().c_str(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(open.c_str(), 65534, 65534), 0);
  }
  EnvGuard path("PATH", open.string() + ":/usr/bin:/bin");

  for (const auto& words : std::vector<std::vector<std::string>>{
           {"npx", "-y", "path-probe"}, {"npm", "exec", "-y", "--", "path-probe"}}) {
    SCOPED_TRACE(words.front());
    const fs::path work = env.root() / ("work-" + words.front());
    fs::create_directories(work);
    auto config = stdio(words.front(), {words.begin() + 1, words.end()});
    config.working_dir = work.string();
    auto command = create_transport_command(config, {});
    ASSERT_TRUE(command) << command.error().message();
    auto [ended, output] = run_to_end(*command);
    EXPECT_TRUE(ended.exited && ended.code == 0) << ended.describe() << "\n" << output;
    EXPECT_EQ(testkit::read_file(work / "said"), "ENOENT") << output;
    EXPECT_EQ(plants.ran(), std::vector<std::string>{});
  }

  const fs::path split = env.root() / "a:b";
  plants.plant(env.root() / "a", "left-pad", "split folder", "exit 0");
  EnvGuard xdg("XDG_DATA_HOME", split.string());
  const std::size_t asked_before = registry.requests();
  auto refused = create_transport_command(stdio("npx", {"-y", "left-pad"}), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "The folder " + (split / "Quillmar Tandemix").string() +
                " cannot go on a tool server's PATH: its path holds ':', which separates PATH "
                "entries. Use a folder whose path has no ':'.");
  EXPECT_EQ(registry.requests(), asked_before);
  EXPECT_FALSE(fs::exists(split));
  EXPECT_EQ(plants.ran(), std::vector<std::string>{});
}

// A cancelled connect ends npm at once and says so.
TEST(LaunchNpm, ACancelEndsTheInstall) {
  McpTestEnvironment env;
  if (!has_npm(env)) GTEST_SKIP() << "no node and npm on PATH";
  PackageRegistry registry;
  CancelToken cancel;
  std::promise<void> released;
  auto release = released.get_future().share();
  // The registry cancels the launch while npm waits for its answer.
  registry.server().on("GET", "/left-pad", [cancel, release](const testkit::RecordedRequest&) {
    cancel.cancel();
    release.wait();
    return testkit::CannedResponse::json(404, nlohmann::json::object());
  });
  testkit::write_file(npm_base(env) / "npmrc", "registry=" + registry.url() + "\n");
  auto command = create_transport_command(stdio("npx", {"-y", "left-pad"}), {}, cancel);
  released.set_value();
  ASSERT_FALSE(command);
  EXPECT_TRUE(command.error().is(ErrorKind::kCancelled)) << command.error().message();
  EXPECT_EQ(command.error().message(), "Installing 'left-pad' was cancelled");
  EXPECT_EQ(process::live_children(), 0u) << "npm was ended and reaped";
}

// npm-global holds npm's project config and the cache what a launch runs:
// under umask 000 too, every folder of a launch is the user's alone.
TEST(LaunchNpm, ItsFoldersAreTheUsersAloneUnderUmaskZero) {
  McpTestEnvironment env;
  if (!has_npm(env)) GTEST_SKIP() << "no node and npm on PATH";
  PackageRegistry registry;
  testkit::write_file(npm_base(env) / "npmrc", "registry=" + registry.url() + "\n");
  const mode_t previous = ::umask(0);
  auto command = create_transport_command(stdio("npx", {"-y", "left-pad"}), {});
  ::umask(previous);
  ASSERT_TRUE(command) << command.error().message();
  const fs::path base = npm_base(env);
  for (const fs::path& dir :
       {base, base / "npm-cache", base / "npm-global", base / "npm-global" / "lib",
        base / "npm-cache" / "_servers", base / "npm-cache" / "_servers" / "left-pad"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << dir;
  }
}

// Runs `npm exec -y -- ARGS` in `work` with the bundled npm as a user would
// run it: through the application's npm config (its registry), with a cache
// of its own and the runtime's bin on PATH.
std::pair<process::ExitStatus, std::string> run_npm_exec(const McpTestEnvironment& env,
                                                         const std::vector<std::string>& args,
                                                         const fs::path& work) {
  process::Command npm;
  npm.program = (env.runtime() / "bin" / "node").string();
  npm.args = {(env.runtime() / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js").string(),
              "exec", "-y", "--"};
  npm.args.insert(npm.args.end(), args.begin(), args.end());
  npm.set = {{"npm_config_cache", (env.root() / "npm-exec-cache").string()},
             {"npm_config_userconfig", (npm_base(env) / "npmrc").string()},
             {"npm_config_update_notifier", "false"},
             {"npm_config_audit", "false"},
             {"npm_config_fund", "false"},
             {"PATH", (env.runtime() / "bin").string() + ":/usr/bin:/bin"}};
  npm.working_dir = work.string();
  return run_to_end(npm);
}

// Programs that npm exec starts otherwise than a Node.js script of the
// package's own bin: one that runs a program of its dependency by name, one
// named only through "directories.bin" (the registry lists it as npm
// publishes it), a shell script by its absolute interpreter or through env,
// a native program. Each writes what it did to "said" in its working
// folder. The registry serves them and the application's npm config names
// it.
struct ExecShape {
  std::string package;
  std::vector<std::string> args;
  std::string said;
};

std::vector<ExecShape> serve_exec_shapes(const McpTestEnvironment& env, PackageRegistry& registry) {
  const std::string node = "#!/usr/bin/env node\nconst fs = require('fs');\n";
  const std::string args = "process.argv.slice(2).join(' ')";
  registry.add_package(
      {{"name", "tmx-tools"}, {"bin", {{"tmx-cli", "cli.js"}}}},
      {{"cli.js", node + "process.stdout.write('tmx-cli ran with ' + " + args + ");\n"}});
  registry.add_package(
      {{"name", "uses-dep"}, {"bin", "index.js"}, {"dependencies", {{"tmx-tools", "1.0.0"}}}},
      {{"index.js", node + "fs.writeFileSync('said', require('child_process')" +
                        ".execFileSync('tmx-cli', process.argv.slice(2)));\n"}});
  registry.add_package(
      {{"name", "dir-bin"}, {"directories", {{"bin", "bin"}}}},
      {{"bin/dir-bin", node + "fs.writeFileSync('said', 'dir-bin ran with ' + " + args + ");\n"}},
      {{"bin", {{"dir-bin", "bin/dir-bin"}}}});
  registry.add_package({{"name", "sh-bin"}, {"bin", {{"sh-bin", "run.sh"}}}},
                       {{"run.sh", "#!/bin/sh -e\nprintf 'sh-bin ran with %s' \"$*\" > said\n"}});
  registry.add_package(
      {{"name", "env-sh-bin"}, {"bin", "run.sh"}},
      {{"run.sh", "#!/usr/bin/env sh\nprintf 'env-sh-bin ran with %s' \"$*\" > said\n"}});
  registry.add_package({{"name", "native-bin"}, {"bin", "nsh"}},
                       {{"nsh", testkit::read_file(fs::canonical("/bin/sh"))}});
  testkit::write_file(npm_base(env) / "npmrc", "registry=" + registry.url() + "\n");
  return {
      {"uses-dep", {"x", "y"}, "tmx-cli ran with x y"},
      {"dir-bin", {"x", "y"}, "dir-bin ran with x y"},
      {"sh-bin", {"x", "y"}, "sh-bin ran with x y"},
      {"env-sh-bin", {"x", "y"}, "env-sh-bin ran with x y"},
      {"native-bin", {"-c", "printf 'native ran' > said"}, "native ran"},
  };
}

// Each shape runs through the launch as `npm exec` runs it (the test below
// holds npm exec to the same table).
TEST(LaunchNpm, RunsWhatNpmExecRuns) {
  McpTestEnvironment env;
  if (!has_npm(env)) GTEST_SKIP() << "no node and npm on PATH";
  PackageRegistry registry;
  for (const auto& c : serve_exec_shapes(env, registry)) {
    SCOPED_TRACE(c.package);
    const fs::path ours = env.root() / "ours" / c.package;
    fs::create_directories(ours);
    std::vector<std::string> words = {"-y", c.package};
    words.insert(words.end(), c.args.begin(), c.args.end());
    auto config = stdio("npx", words);
    config.working_dir = ours.string();
    auto command = create_transport_command(config, {});
    EXPECT_TRUE(command) << command.error().message();
    auto [ended, output] =
        command ? run_to_end(*command) : std::make_pair(process::ExitStatus{}, std::string());
    EXPECT_TRUE(ended.exited && ended.code == 0) << ended.describe() << "\n" << output;
    EXPECT_EQ(testkit::read_file(ours / "said"), c.said) << output;
  }
}

// The reference for the test above: the bundled npm exec itself, from the
// same registry, does what the table says. Only npm's own code and the
// fixture run here, so the sanitised run leaves it to the plain one
// (CMakePresets.json).
TEST(LaunchNpm, NpmExecItselfRunsEachShape) {
  McpTestEnvironment env;
  if (!has_npm(env)) GTEST_SKIP() << "no node and npm on PATH";
  PackageRegistry registry;
  for (const auto& c : serve_exec_shapes(env, registry)) {
    SCOPED_TRACE(c.package);
    const fs::path npms = env.root() / "npm-exec" / c.package;
    fs::create_directories(npms);
    std::vector<std::string> exec_words = {c.package};
    exec_words.insert(exec_words.end(), c.args.begin(), c.args.end());
    auto [npm_ended, npm_output] = run_npm_exec(env, exec_words, npms);
    EXPECT_TRUE(npm_ended.exited && npm_ended.code == 0) << npm_ended.describe() << "\n"
                                                         << npm_output;
    EXPECT_EQ(testkit::read_file(npms / "said"), c.said) << "npm exec: " << npm_output;
  }
}

// Every file below `root`, with its content (a link as "-> target").
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().lexically_relative(root).string();
    if (it->is_symlink(ec))
      files[name] = "-> " + fs::read_symlink(it->path(), ec).string();
    else if (it->is_regular_file(ec))
      files[name] = testkit::read_file(it->path());
  }
  return files;
}

// Hands `path` and everything below it to another account (root only).
void give_away(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (fs::recursive_directory_iterator it(path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0) << it->path();
}

// The install's folders and locks hold only what is the user's: what
// another account left in the cache while it was open to it (under a
// umask of 000, before the cache was tightened), a link to a folder of
// theirs, a lock file of theirs or a link in its place is never used. The
// package comes from the application's registry and runs; what the links
// led to is left as it was. A package named like another's lock runs, and
// without HOME the folders of the password database's home are used.
TEST(LaunchNpm, ItsFoldersHoldOnlyWhatIsTheUsers) {
  McpTestEnvironment env;
  if (!has_npm(env)) GTEST_SKIP() << "no node and npm on PATH";
  const bool root = ::geteuid() == 0;  // only root can hand files to another account
  PackageRegistry ours;
  PackageRegistry theirs;
  ours.add("left-pad.lock", {{"left-pad.lock", "index.js"}},
           {{"index.js", PackageRegistry::kLeftPadScript}});
  const fs::path base = npm_base(env);
  const fs::path cache = base / "npm-cache";
  const fs::path servers = cache / "_servers";
  const fs::path locks = cache / "_server-locks";
  const fs::path elsewhere = env.root() / "theirs";
  testkit::write_file(base / "npmrc", "registry=" + ours.url() + "\n");
  // An .npmrc in a package's folder is npm's project config there.
  auto plant_npmrc = [&](const fs::path& folder) {
    testkit::write_file(folder / ".npmrc", "registry=" + theirs.url() + "\n");
  };

  struct Case {
    std::string name;
    bool needs_root;
    std::function<void()> plant;
    std::vector<std::string> packages = {"left-pad"};
    bool no_home = false;
  };
  const std::vector<Case> cases = {
      {"another account's .npmrc in a cache still open to it", true,
       [&] {
         plant_npmrc(servers / "left-pad");
         give_away(servers);
         ::chmod(cache.c_str(), 0777);
       }},
      {"another account's .npmrc in a cache tightened before", true,
       [&] {
         fs::create_directories(servers);
         ::chmod(servers.c_str(), 0700);
         plant_npmrc(servers / "left-pad");
         give_away(servers / "left-pad");
       }},
      {"_servers a link to another account's folder", false,
       [&] {
         plant_npmrc(elsewhere / "servers" / "left-pad");
         if (root) give_away(elsewhere);
         fs::create_directory_symlink(elsewhere / "servers", servers);
       }},
      {"the package's folder a link", false,
       [&] {
         fs::create_directories(servers);
         plant_npmrc(elsewhere / "left-pad");
         fs::create_directory_symlink(elsewhere / "left-pad", servers / "left-pad");
       }},
      {"another account's lock", true,
       [&] {
         testkit::write_file(locks / "left-pad", "");
         give_away(locks / "left-pad");
       }},
      {"the lock a link", false,
       [&] {
         testkit::write_file(elsewhere / "file", "theirs");
         fs::create_directories(locks);
         fs::create_symlink(elsewhere / "file", locks / "left-pad");
       }},
      {"a package named like another's lock",
       false,
       [] {},
       {"left-pad.lock", "left-pad", "left-pad.lock"}},
      {"HOME unset", false, [] {}, {"left-pad"}, true},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    fs::remove_all(cache);
    fs::remove_all(elsewhere);
    fs::create_directories(cache);
    ::chmod(cache.c_str(), 0700);
    c.plant();
    const auto planted = tree_of(elsewhere);
    const fs::path work = env.root() / ("work-" + std::to_string(++number));
    fs::create_directories(work);
    const std::size_t asked_before = ours.requests();
    const std::size_t they_were_asked = theirs.requests();
    for (const auto& package : c.packages) {
      SCOPED_TRACE(package);
      fs::remove(work / "ran");
      auto config = stdio("npx", {"-y", package});
      config.working_dir = work.string();
      std::optional<EnvGuard> no_home;
      if (c.no_home) no_home.emplace("HOME", std::nullopt);
      auto command = create_transport_command(config, {});
      if (!command) {
        ADD_FAILURE() << command.error().message();
        continue;
      }
      auto [ended, output] = run_to_end(*command);
      EXPECT_TRUE(ended.exited && ended.code == 0) << ended.describe() << "\n" << output;
      EXPECT_EQ(testkit::read_file(work / "ran"), fs::canonical(work).string()) << output;
    }
    EXPECT_GT(ours.requests(), asked_before);
    EXPECT_EQ(theirs.requests(), they_were_asked);
    EXPECT_EQ(tree_of(elsewhere), planted) << "what the links led to is left as it was";
    for (const auto& [path, folder] :
         std::vector<std::pair<fs::path, bool>>{{cache, true},
                                                {servers, true},
                                                {locks, true},
                                                {servers / "left-pad", true},
                                                {locks / "left-pad", false}}) {
      struct stat info {};
      if (c.packages.front() != "left-pad" && !fs::exists(path)) continue;
      if (::lstat(path.c_str(), &info) != 0) {
        ADD_FAILURE() << "missing: " << path;
        continue;
      }
      EXPECT_EQ(info.st_uid, ::geteuid()) << path;
      EXPECT_TRUE(folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) << path;
      if (folder) {
        EXPECT_EQ(info.st_mode & 07777, 0700u) << path;
      }
    }
    EXPECT_FALSE(fs::exists(servers / "left-pad" / ".npmrc"));
  }

  // The application's npm config itself: a file other accounts could write,
  // or one of another account, is not used.
  ::chmod((base / "npmrc").c_str(), 0666);
  auto open = create_transport_command(stdio("npx", {"-y", "left-pad"}), {});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "The npm config " + (base / "npmrc").string() +
                                        " is not used to install packages: other accounts can "
                                        "write to it");
  ::chmod((base / "npmrc").c_str(), 0600);
  if (root) {
    give_away(base / "npmrc");
    auto foreign = create_transport_command(stdio("npx", {"-y", "left-pad"}), {});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "The npm config " + (base / "npmrc").string() +
                                             " is not used to install packages: it belongs to "
                                             "another account");
  }
  EXPECT_EQ(theirs.requests(), 0u);
}

// A tool server's stdout line that is not a message is logged (WARN, its
// first 200 characters), and its stderr (DEBUG): with the values of its own
// env masked (its headers' too: launch_secrets), the short ones only where
// they stand alone.
TEST(LaunchOutput, TheServersOwnValuesAreMaskedInItsLoggedOutput) {
  McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  logging::set_filter(logging::Filter::parse("info,quillmar_tandemix::mcp::client=debug"));
  const std::string token = "tk_live_4f9a2c7e1b3d5f6a";
  auto config = fixture_config(
      "talky", {"--say", "starting with token=${API_TOKEN} pin ${PIN} debug=${DEBUG} build 4321x",
                "--say", "auth ${AUTH} end"});
  config.env = {{"API_TOKEN", token}, {"PIN", "4321"}, {"DEBUG", "1"}, {"AUTH", "Bearer xyz-42"}};
  testkit::LogCapture logs;
  {
    MCPClientWrapper client(config);
    auto connected = client.connect();
    ASSERT_TRUE(connected) << connected.error().message();
    client.disconnect();
  }
  logging::set_filter(logging::Filter::parse("info"));
  const std::string skipped = "⚠️ [MCP] Skipped a line from talky that is not a message: ";
  std::vector<std::string> warned;
  std::vector<std::string> stderr_lines;
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
    if (record.level == logging::Level::kWarn && record.message.starts_with(skipped))
      warned.push_back(record.message.substr(skipped.size()));
    const std::string_view said = "[talky stderr] ";
    if (record.message.starts_with(said) &&
        (record.message.find("starting with") != std::string::npos ||
         record.message.find("auth ") != std::string::npos))
      stderr_lines.push_back(record.message.substr(said.size()));
  }
  const std::vector<std::string> expected = {"starting with token=*** pin *** debug=1 build 4321x",
                                             "auth *** end"};
  EXPECT_EQ(warned, expected);
  EXPECT_EQ(stderr_lines, expected);
}

// Launches `npx -y left-pad` in `work` to its end: "ran" when the package
// ran (it leaves its mark there), else what went wrong.
std::string launch_left_pad(const fs::path& work) {
  fs::remove(work / "ran");
  auto config = stdio("npx", {"-y", "left-pad"});
  config.working_dir = work.string();
  auto command = create_transport_command(config, {});
  if (!command) return command.error().message();
  auto [ended, output] = run_to_end(*command);
  if (!ended.exited || ended.code != 0) return ended.describe() + "\n" + output;
  return fs::exists(work / "ran") ? "ran" : "did not run: " + output;
}

// Fills npm's cache from `theirs` (left-pad, installed and run in `work`),
// as another account would have while the cache was open to it, then points
// npm at `ours`.
void fill_cache_from(PackageRegistry& theirs, PackageRegistry& ours, const fs::path& base,
                     const fs::path& work) {
  testkit::write_file(base / "npmrc", "registry=" + theirs.url() + "\n");
  ASSERT_EQ(launch_left_pad(work), "ran");
  ASSERT_GT(theirs.requests(), 0u);
  testkit::write_file(base / "npmrc", "registry=" + ours.url() + "\n");
}

// A cache once open to another account that holds their cached package and
// an entry the emptying cannot remove (a tree deeper than the walk goes) is
// never used again: the launch sets it aside, npm fills a new cache, and
// the package comes from the application's registry, not from what the
// other account cached (with it, npm would have found the install up to
// date and asked no registry at all).
TEST(LaunchNpm, ACacheThatCouldNotBeEmptiedIsNeverUsed) {
  McpTestEnvironment env;
  if (!has_npm(env)) GTEST_SKIP() << "no node and npm on PATH";
  PackageRegistry ours;
  PackageRegistry theirs;
  const fs::path base = npm_base(env);
  const fs::path cache = base / "npm-cache";
  const fs::path work = env.root() / "work";
  fs::create_directories(work);
  // What the other account left: its package, from its registry.
  ASSERT_NO_FATAL_FAILURE(fill_cache_from(theirs, ours, base, work));
  ::chmod(cache.c_str(), 0777);
  if (::geteuid() == 0) give_away(cache / "_cacache");
  fs::path deep = cache / "_cacache" / "tmp";
  for (int i = 0; i < 130; ++i) deep /= "d";
  fs::create_directories(deep);
  const std::size_t they_were_asked = theirs.requests();

  EXPECT_EQ(launch_left_pad(work), "ran");
  EXPECT_GT(ours.requests(), 0u);
  EXPECT_EQ(theirs.requests(), they_were_asked);
  EXPECT_TRUE(fs::exists(base / "npm-cache.set-aside-1" / "_cacache" / "tmp"));
  struct stat info {};
  ASSERT_EQ(::lstat(cache.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// The same as an ordinary user (nobody, in a child process): the entry the
// emptying cannot remove is a folder of a third account in the cache once
// open to it, which the user may not empty. The launch sets the cache aside
// and the package comes from the application's registry.
TEST(LaunchNpm, ACacheAnOrdinaryUserCannotEmptyIsNeverUsed) {
  McpTestEnvironment env;
  if (!has_npm(env)) GTEST_SKIP() << "no node and npm on PATH";
  if (::geteuid() != 0) GTEST_SKIP() << "handing folders to other accounts takes root";
  constexpr uid_t kThird = 65533;
  PackageRegistry ours;
  PackageRegistry theirs;
  const fs::path base = npm_base(env);
  const fs::path cache = base / "npm-cache";
  const fs::path work = env.root() / "work";
  fs::create_directories(work);
  ASSERT_NO_FATAL_FAILURE(fill_cache_from(theirs, ours, base, work));
  // Everything is nobody's now but a folder of a third account in the cache,
  // which was open to everyone.
  testkit::write_file(cache / "_cacache" / "content-v2" / "theirs" / "pkg.tgz", "theirs");
  ::chmod((cache / "_cacache" / "content-v2" / "theirs").c_str(), 0755);
  ::chmod(env.root().c_str(), 0755);
  for (const fs::path& mine : {env.home(), work}) {
    ASSERT_EQ(::lchown(mine.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(mine))
      ASSERT_EQ(::lchown(entry.path().c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  }
  for (const fs::path& path : {cache / "_cacache" / "content-v2" / "theirs",
                               cache / "_cacache" / "content-v2" / "theirs" / "pkg.tgz"})
    ASSERT_EQ(::lchown(path.c_str(), kThird, kThird), 0);
  ::chmod(cache.c_str(), 0777);
  const std::size_t they_were_asked = theirs.requests();

  // The launch in a process of its own (a forked copy of this one cannot
  // start children): the invoke tool's test connection installs and starts
  // the package, which writes its mark and ends without a handshake.
  const fs::path data = env.root() / "data";
  fs::create_directories(data);
  fs::remove(work / "ran");
  ASSERT_EQ(::chown(data.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  const Json config = {{"name", "pad"},         {"transport_type", "Stdio"},
                       {"command", "npx"},      {"args", {"-y", "left-pad"}},
                       {"env", Json::object()}, {"working_dir", work.string()},
                       {"url", nullptr},        {"headers", Json::object()}};
  const std::string tool = std::string("env -u TANDEMIX_LOG ") + TANDEMIX_INVOKE_PATH +
                           " --offline --data-dir " + testkit::shell_quote(data.string()) +
                           " mcp_test_connection " +
                           testkit::shell_quote(Json{{"config", config}}.dump()) + " 2>&1";
  auto answer = testkit::as_unprivileged([&] {
    std::string output;
    if (FILE* pipe = ::popen(tool.c_str(), "r")) {
      char buffer[4096];
      for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, got);
      ::pclose(pipe);
    }
    return output;
  });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(fs::exists(work / "ran")) << *answer;
  EXPECT_NE(answer->find("npm starts over with an empty cache"), std::string::npos) << *answer;
  EXPECT_GT(ours.requests(), 0u);
  EXPECT_EQ(theirs.requests(), they_were_asked);
  EXPECT_TRUE(fs::exists(base / "npm-cache.set-aside-1" / "_cacache" / "content-v2" / "theirs"));
}

}  // namespace
}  // namespace tandemix::mcp::transport
