#pragma once
// tandemix-invoke driven from a test: the process in line mode with pipes on
// its three streams, its log drained, optionally with a stand-in Node.js
// runtime; the model API faked on a loopback origin; the processes found by
// a marker in their command line.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_http_server.hpp"
#include "kit/process_table.hpp"
#include "kit/test_kit.hpp"
#include "support/json_parse.hpp"
#include "support/process.hpp"

namespace tandemix::testkit {

namespace fs = std::filesystem;

// A stand-in Node.js runtime (TANDEMIX_NODEJS_DIR): its bin/node, bin/npm
// and bin/npx are shell scripts that record their arguments and the
// descriptors they were started with, then end. A server launched through
// them never answers, so what they recorded tells whether (and how) the
// application launched anything.
class StandInRuntime {
 public:
  StandInRuntime() {
    fs::create_directories(bin());
    for (const char* name : {"node", "npm", "npx"}) {
      const auto script = bin() / name;
      std::ofstream(script) << "#!/bin/sh\n"
                               "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                               "exec ls -l /proc/self/fd > \"$0.fds\"\n";
      ::chmod(script.c_str(), 0755);
    }
  }
  fs::path root() const { return m_dir.path(); }
  fs::path bin() const { return m_dir.path() / "bin"; }
  // Whether bin/node ran (npm and npx run as node with their script).
  bool launched() const { return fs::exists(bin() / "node.args"); }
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

// tandemix-invoke in line mode. Answers are read line by line; event lines
// met on the way are kept for wait_for_event(), a rejection's facts line
// for failure().
class InvokeProcess {
 public:
  InvokeProcess(const fs::path& data_dir, const std::string& origin)
      : InvokeProcess(data_dir, origin, std::nullopt) {}
  InvokeProcess(const fs::path& data_dir, const std::string& origin, const StandInRuntime& runtime)
      : InvokeProcess(data_dir, origin, runtime.root()) {}
  ~InvokeProcess() {
    if (!m_child) return;
    m_child->stop(std::chrono::milliseconds(5000), std::chrono::milliseconds(1000));
    if (m_drain.joinable()) m_drain.join();
  }
  InvokeProcess(const InvokeProcess&) = delete;
  InvokeProcess& operator=(const InvokeProcess&) = delete;

  bool started() const { return m_child != nullptr; }

  void send(const std::string& command, const Json& args) {
    std::string line = command + " " + args.dump() + "\n";
    ASSERT_TRUE(
        m_child->write_stdin(line, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
  // The next answer line ("ok …" / "error …").
  std::string answer() {
    m_failure.reset();
    while (auto line = next_line()) {
      if (line->starts_with("event ")) {
        m_events.push_back(*line);
        continue;
      }
      if (line->starts_with("failure ")) {
        auto facts = parse_json(line->substr(8));
        EXPECT_TRUE(facts) << *line;
        if (facts) m_failure = std::move(*facts);
        continue;
      }
      return *line;
    }
    return "(output ended)";
  }
  // The facts printed with the last answer, when it was a rejection that
  // carried any.
  const std::optional<Json>& failure() const { return m_failure; }
  std::string call(const std::string& command, const Json& args) {
    send(command, args);
    return answer();
  }
  Json ok(const std::string& command, const Json& args = Json::object()) {
    std::string line = call(command, args);
    EXPECT_TRUE(line.starts_with("ok ")) << command << ": " << line;
    if (!line.starts_with("ok ")) return Json();
    auto parsed = parse_json(line.substr(3));
    EXPECT_TRUE(parsed) << command << ": " << line;
    return parsed ? *parsed : Json();
  }
  // Reads event lines until one starts with `prefix`.
  bool wait_for_event(const std::string& prefix) {
    for (const auto& event : m_events)
      if (event.starts_with(prefix)) return true;
    while (auto line = next_line()) {
      m_events.push_back(*line);
      if (line->starts_with(prefix)) return true;
    }
    return false;
  }
  // The payload of the first event named `name` not taken yet, waiting for
  // it; null when the output ends first.
  Json take_event(const std::string& name) {
    const std::string prefix = "event " + name + " ";
    if (!wait_for_event(prefix)) return Json();
    auto it = std::find_if(m_events.begin(), m_events.end(),
                           [&](const std::string& line) { return line.starts_with(prefix); });
    auto payload = parse_json(it->substr(prefix.size()));
    m_events.erase(it);
    EXPECT_TRUE(payload) << name;
    return payload ? *payload : Json();
  }
  // What it logged so far.
  std::string log() {
    std::lock_guard lock(m_log_mutex);
    return m_log;
  }

  // SIGKILL to the process alone (not to what it started), then waits for
  // its end.
  void kill_now() {
    ASSERT_EQ(::kill(m_child->pid(), SIGKILL), 0);
    auto ended = wait_for_end();
    EXPECT_TRUE(!ended.exited && ended.signal == SIGKILL) << ended.describe();
  }
  // Closes its input and waits for a normal end: the exit status, or -1
  // when a signal ended it.
  int finish() {
    m_child->close_stdin();
    auto ended = wait_for_end();
    return ended.exited ? ended.code : -1;
  }

 private:
  InvokeProcess(const fs::path& data_dir, const std::string& origin,
                std::optional<fs::path> nodejs_dir) {
    process::Command command;
    command.program = TANDEMIX_INVOKE_PATH;
    command.args = {"--data-dir", data_dir.string(), "--origin", origin};
    // A home of its own beside the data folder: a launch makes folders in
    // the home it finds (~/.mcp, the npm folders), never in the user's.
    const fs::path home = data_dir.parent_path() / (data_dir.filename().string() + "-home");
    fs::create_directories(home);
    command.set = {{"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / ".local" / "share").string()}};
    if (nodejs_dir) command.set.emplace_back("TANDEMIX_NODEJS_DIR", nodejs_dir->string());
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
  // Not reaped here: the destructor's stop() reaps it.
  process::ExitStatus wait_for_end() {
    while (true) {
      if (auto ended = m_child->poll_exit()) return *ended;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::unique_ptr<process::ChildProcess> m_child;
  std::thread m_drain;
  std::mutex m_log_mutex;
  std::string m_log;
  std::string m_pending;
  std::vector<std::string> m_events;
  std::optional<Json> m_failure;
};

// A Stdio server configuration in the interface's JSON form.
inline Json stdio_config(const std::string& command, std::vector<std::string> args,
                         Json env = Json::object()) {
  return Json{{"name", "stand-in"},      {"transport_type", "Stdio"}, {"command", command},
              {"args", std::move(args)}, {"env", std::move(env)},     {"working_dir", nullptr},
              {"url", nullptr},          {"headers", Json::object()}};
}

// The model API's answers in order, on its own path (the analytics sends
// reach the same fake origin). The server stops with the script: its
// handler threads use the script's replies.
class ModelScript {
 public:
  explicit ModelScript(testkit::FakeHttpServer& server) : m_server(server) {
    server.on("POST", "/v1/messages", [this](const testkit::RecordedRequest&) {
      std::lock_guard lock(m_mutex);
      if (m_replies.empty()) return testkit::CannedResponse::text(500, "no scripted reply");
      auto reply = m_replies.front();
      m_replies.erase(m_replies.begin());
      return reply;
    });
  }
  ModelScript(const ModelScript&) = delete;
  ModelScript& operator=(const ModelScript&) = delete;
  ~ModelScript() { m_server.stop(); }
  void add(testkit::CannedResponse reply) {
    std::lock_guard lock(m_mutex);
    m_replies.push_back(std::move(reply));
  }

 private:
  testkit::FakeHttpServer& m_server;
  std::mutex m_mutex;
  std::vector<testkit::CannedResponse> m_replies;
};

}  // namespace tandemix::testkit
