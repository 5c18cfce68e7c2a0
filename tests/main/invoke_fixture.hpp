#pragma once
// tandemix-invoke in line mode, driven line by line over pipes, with a
// stand-in Node.js runtime (TANDEMIX_NODEJS_DIR): its bin/node, bin/npm and
// bin/npx are shell scripts that record their arguments and the
// descriptors they were started with, then end. A server launched through
// them never answers, so what they recorded tells whether (and how) the
// application launched anything.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/test_kit.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace tandemix::testkit {

class StandInRuntime {
 public:
  StandInRuntime() {
    std::filesystem::create_directories(bin());
    for (const char* name : {"node", "npm", "npx"}) {
      const auto script = bin() / name;
      std::ofstream(script) << "#!/bin/sh\n"
                               "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                               "exec ls -l /proc/self/fd > \"$0.fds\"\n";
      ::chmod(script.c_str(), 0755);
    }
  }
  std::filesystem::path root() const { return m_dir.path(); }
  std::filesystem::path bin() const { return m_dir.path() / "bin"; }
  // Whether bin/node ran (npm and npx run as node with their script).
  bool launched() const { return std::filesystem::exists(bin() / "node.args"); }
  std::string arguments() const { return read_file(bin() / "node.args"); }
  // The descriptors bin/node was started with, without the one `ls` opened
  // to read /proc/self/fd.
  std::vector<int> descriptors() const {
    static const std::regex entry(R"((\d+) -> (.*)$)");
    static const std::regex own_listing(R"(/proc/\d+/fd)");
    std::vector<int> found;
    std::istringstream lines(read_file(bin() / "node.fds"));
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, entry)) continue;
      if (std::regex_match(match[2].str(), own_listing)) continue;
      found.push_back(std::stoi(match[1].str()));
    }
    return found;
  }
  std::string listing() const { return read_file(bin() / "node.fds"); }

 private:
  TempDir m_dir;
};

class InvokeLines {
 public:
  InvokeLines(const std::filesystem::path& data_dir, const std::string& origin,
              const StandInRuntime& runtime) {
    process::Command command;
    command.program = TANDEMIX_INVOKE_PATH;
    command.args = {"--data-dir", data_dir.string(), "--origin", origin};
    command.set = {{"TANDEMIX_NODEJS_DIR", runtime.root().string()}};
    command.unset = {"TANDEMIX_LOG"};
    auto child = process::ChildProcess::spawn(command);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return;
    m_child = std::move(*child);
    // Logs are drained so the tool never blocks on a full pipe.
    m_drain = std::thread([this] {
      char buffer[4096];
      for (ssize_t got; (got = ::read(m_child->stderr_fd(), buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(m_log_mutex);
        m_log.append(buffer, static_cast<size_t>(got));
      }
    });
  }
  ~InvokeLines() {
    if (!m_child) return;
    m_child->stop(std::chrono::milliseconds(5000), std::chrono::milliseconds(1000));
    if (m_drain.joinable()) m_drain.join();
  }

  bool started() const { return m_child != nullptr; }

  void send(const std::string& command, const Json& args) {
    std::string line = command + " " + args.dump() + "\n";
    ASSERT_TRUE(
        m_child->write_stdin(line, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
  // The next answer line ("ok …" / "error …"); event lines are passed over.
  std::string answer() {
    while (auto line = next_line())
      if (!line->starts_with("event ")) return *line;
    return "(output ended)";
  }
  std::string call(const std::string& command, const Json& args) {
    send(command, args);
    return answer();
  }
  Json ok(const std::string& command, const Json& args) {
    std::string line = call(command, args);
    EXPECT_TRUE(line.starts_with("ok ")) << command << ": " << line;
    if (!line.starts_with("ok ")) return Json();
    auto parsed = parse_json(line.substr(3));
    return parsed ? *parsed : Json();
  }
  std::string log() {
    std::lock_guard lock(m_log_mutex);
    return m_log;
  }

 private:
  std::optional<std::string> next_line() {
    while (true) {
      if (auto newline = m_pending.find('\n'); newline != std::string::npos) {
        std::string line = m_pending.substr(0, newline);
        m_pending.erase(0, newline + 1);
        return line;
      }
      pollfd fd{m_child->stdout_fd(), POLLIN, 0};
      if (::poll(&fd, 1, 60000) <= 0) return std::nullopt;
      char buffer[4096];
      ssize_t got = ::read(m_child->stdout_fd(), buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      m_pending.append(buffer, static_cast<size_t>(got));
    }
  }

  std::unique_ptr<process::ChildProcess> m_child;
  std::thread m_drain;
  std::mutex m_log_mutex;
  std::string m_log;
  std::string m_pending;
};

// A Stdio server configuration in the interface's JSON form.
inline Json stdio_config(const std::string& command, std::vector<std::string> args,
                         Json env = Json::object()) {
  return Json{{"name", "stand-in"},      {"transport_type", "Stdio"}, {"command", command},
              {"args", std::move(args)}, {"env", std::move(env)},     {"working_dir", nullptr},
              {"url", nullptr},          {"headers", Json::object()}};
}

}  // namespace tandemix::testkit
