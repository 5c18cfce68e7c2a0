#pragma once
// What the tool-server tests share: a shipped-runtime tree built from the
// system's Node.js (symlinks, in a temporary folder), a temporary HOME, and
// configurations for the fixture servers of tests/fixtures.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/env_guard.hpp"
#include "kit/test_kit.hpp"
#include "mcp/transport.hpp"
#include "mcp/types.hpp"
#include "support/process.hpp"

namespace tandemix::testkit {

inline std::filesystem::path fixtures_dir() {
  return std::filesystem::path(TANDEMIX_SOURCE_DIR) / "tests" / "fixtures";
}
inline std::filesystem::path fixture_server_script() {
  return fixtures_dir() / "mcp" / "fixture_server.mjs";
}
inline std::filesystem::path npm_fixture_dir() { return fixtures_dir() / "npm"; }
inline bool npm_fixtures_installed() {
  return std::filesystem::exists(npm_fixture_dir() / "node_modules" / "@modelcontextprotocol" /
                                 "server-everything" / "package.json");
}

// The real path of the system's node, from PATH.
inline std::optional<std::filesystem::path> system_node() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string list = path;
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    std::string dir =
        list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::error_code ec;
    auto candidate = std::filesystem::path(dir) / "node";
    if (!dir.empty() && std::filesystem::exists(candidate, ec))
      return std::filesystem::canonical(candidate, ec);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// A temporary HOME and a shipped-runtime tree (bin/node, bin/npx, bin/npm,
// lib/node_modules/npm) made of links to the system's Node.js, pointed to by
// TANDEMIX_NODEJS_DIR for the life of the object.
class McpTestEnvironment {
 public:
  McpTestEnvironment()
      : m_home_guard("HOME", (m_dir.path() / "home").string()),
        m_xdg_guard("XDG_DATA_HOME", (m_dir.path() / "home" / ".local" / "share").string()),
        m_runtime_guard(mcp::transport::kNodejsDirVariable, (m_dir.path() / "nodejs").string()) {
    namespace fs = std::filesystem;
    fs::create_directories(m_dir.path() / "home");
    auto node = system_node();
    if (!node) return;
    fs::path runtime = m_dir.path() / "nodejs";
    fs::create_directories(runtime / "bin");
    fs::create_directories(runtime / "lib" / "node_modules");
    fs::create_symlink(*node, runtime / "bin" / "node");
    fs::path npm = node->parent_path().parent_path() / "lib" / "node_modules" / "npm";
    if (fs::exists(npm / "bin" / "npx-cli.js")) {
      fs::create_directory_symlink(npm, runtime / "lib" / "node_modules" / "npm");
      fs::create_symlink("../lib/node_modules/npm/bin/npx-cli.js", runtime / "bin" / "npx");
      fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", runtime / "bin" / "npm");
    }
    m_ready = true;
  }

  bool ready() const { return m_ready; }
  std::filesystem::path home() const { return m_dir.path() / "home"; }
  std::filesystem::path runtime() const { return m_dir.path() / "nodejs"; }
  const std::filesystem::path& root() const { return m_dir.path(); }

 private:
  TempDir m_dir;
  EnvGuard m_home_guard;
  EnvGuard m_xdg_guard;
  EnvGuard m_runtime_guard;
  bool m_ready = false;
};

// The fixtures' loopback npm registry (tests/fixtures/npm/registry.mjs): the
// packages of the fixtures' install, served to npm for as long as the object
// lives, with the application's npm config of `env` pointing at it. url()
// is empty when it did not start.
class FixtureRegistry {
 public:
  explicit FixtureRegistry(const McpTestEnvironment& env) {
    auto node = system_node();
    if (!node) return;
    process::Command command;
    command.program = node->string();
    command.args = {(npm_fixture_dir() / "registry.mjs").string()};
    auto child = process::ChildProcess::spawn(command);
    if (!child) return;
    m_child = std::move(*child);
    // Its first line is its address.
    std::string line;
    pollfd fd{m_child->stdout_fd(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 30000) > 0) {
      char buffer[256];
      ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
      if (got <= 0) break;
      line.append(buffer, static_cast<size_t>(got));
    }
    if (line.find('\n') == std::string::npos) return;
    m_url = line.substr(0, line.find('\n'));
    write_file(env.home() / ".local" / "share" / "Quillmar Tandemix" / "npmrc",
               "registry=" + m_url + "\n");
  }
  ~FixtureRegistry() {
    if (m_child) m_child->stop(std::chrono::milliseconds(2000));
  }
  FixtureRegistry(const FixtureRegistry&) = delete;
  FixtureRegistry& operator=(const FixtureRegistry&) = delete;

  const std::string& url() const { return m_url; }

 private:
  std::unique_ptr<process::ChildProcess> m_child;
  std::string m_url;
};

// A fixture script of tests/fixtures/mcp that serves streamable HTTP, run
// by the system's node with `args`, on a loopback port it picks and reports
// on stderr as "FIXTURE_PORT <n>" (everything_http.mjs; fixture_server.mjs
// with --http). Its output is drained so it never blocks; it is stopped
// with the object. port() is 0 when it did not start within a minute.
class FixtureHttpServer {
 public:
  FixtureHttpServer(const std::string& script, std::vector<std::string> args = {}) {
    auto node = system_node();
    if (!node) return;
    process::Command command;
    command.program = node->string();
    command.args = {(fixtures_dir() / "mcp" / script).string()};
    for (auto& arg : args) command.args.push_back(std::move(arg));
    auto child = process::ChildProcess::spawn(command);
    if (!child) return;
    m_child = std::move(*child);
    std::string seen;
    char buffer[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && m_port == 0) {
      pollfd fds[2] = {{m_child->stderr_fd(), POLLIN, 0}, {m_child->stdout_fd(), POLLIN, 0}};
      if (::poll(fds, 2, 200) <= 0) continue;
      if (fds[1].revents) (void)::read(m_child->stdout_fd(), buffer, sizeof buffer);
      if (!fds[0].revents) continue;
      ssize_t got = ::read(m_child->stderr_fd(), buffer, sizeof buffer);
      if (got <= 0) break;
      seen.append(buffer, static_cast<size_t>(got));
      if (auto at = seen.find("FIXTURE_PORT "); at != std::string::npos) {
        auto end = seen.find('\n', at);
        if (end != std::string::npos) m_port = std::stoi(seen.substr(at + 13, end - at - 13));
      }
    }
    m_drain = std::thread([this] {
      char sink[4096];
      while (true) {
        pollfd fds[2] = {{m_child->stderr_fd(), POLLIN, 0}, {m_child->stdout_fd(), POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0 || m_stop) break;
        bool open = false;
        for (auto& fd : fds)
          if (fd.revents && ::read(fd.fd, sink, sizeof sink) > 0) open = true;
        if (!open && (fds[0].revents || fds[1].revents)) break;
      }
    });
  }
  ~FixtureHttpServer() {
    if (m_child) m_child->stop(std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
    m_stop = true;
    if (m_drain.joinable()) m_drain.join();
  }
  FixtureHttpServer(const FixtureHttpServer&) = delete;
  FixtureHttpServer& operator=(const FixtureHttpServer&) = delete;

  int port() const { return m_port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/mcp"; }

 private:
  std::unique_ptr<process::ChildProcess> m_child;
  std::thread m_drain;
  std::atomic<bool> m_stop{false};
  int m_port = 0;
};

// A stdio configuration that runs our fixture server through "node".
inline mcp::MCPServerConfig fixture_config(const std::string& name,
                                           std::vector<std::string> flags = {}) {
  mcp::MCPServerConfig config;
  config.name = name;
  config.transport_type = mcp::TransportType::kStdio;
  config.command = "node";
  config.args.push_back(fixture_server_script().string());
  config.args.push_back("--label");
  config.args.push_back(name);
  for (auto& flag : flags) config.args.push_back(std::move(flag));
  return config;
}

// A stdio configuration of the reference server through "node".
inline mcp::MCPServerConfig everything_config() {
  mcp::MCPServerConfig config;
  config.name = "everything";
  config.transport_type = mcp::TransportType::kStdio;
  config.command = "node";
  config.args = {(npm_fixture_dir() / "node_modules" / "@modelcontextprotocol" /
                  "server-everything" / "dist" / "index.js")
                     .string(),
                 "stdio"};
  return config;
}

// The text of the first content block of a tool result.
inline std::string first_text(const Json& result) {
  if (!result.is_object() || !result.contains("content") || result["content"].empty()) return {};
  const auto& block = result["content"][0];
  return block.contains("text") && block["text"].is_string() ? block["text"].get<std::string>()
                                                             : std::string();
}

#define TANDEMIX_REQUIRE_MCP_ENV(env)                            \
  do {                                                           \
    if (!(env).ready()) GTEST_SKIP() << "no node on PATH";       \
    if (!::tandemix::testkit::npm_fixtures_installed())          \
      GTEST_SKIP() << "npm fixtures missing: run scripts/setup"; \
  } while (0)

}  // namespace tandemix::testkit
