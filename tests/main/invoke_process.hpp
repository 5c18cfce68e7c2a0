#pragma once
// tandemix-invoke driven from a test: the process in line mode with pipes on
// both ends, the model API faked on a loopback origin, and the processes
// found by a marker in their command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/fake_http_server.hpp"
#include "support/json.hpp"

extern char** environ;

namespace tandemix::testkit {

namespace fs = std::filesystem;
using nlohmann::json;

// tandemix-invoke in line mode with pipes on both ends.
class InvokeProcess {
 public:
  InvokeProcess(const fs::path& data_dir, const std::string& origin) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {TANDEMIX_INVOKE_PATH, "--data-dir", data_dir.string(),
                                     "--origin", origin};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, TANDEMIX_INVOKE_PATH, &actions, nullptr, argv.data(), environ) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = fdopen(out[0], "r");
  }
  ~InvokeProcess() {
    if (m_in >= 0) close(m_in);
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      wait();
    }
    if (m_out) fclose(m_out);
  }

  bool started() const { return m_pid > 0 && m_out; }

  void send(const std::string& command, const json& args) {
    std::string line = command + " " + args.dump() + "\n";
    ASSERT_EQ(write(m_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next "ok"/"error" line; event lines on the way are kept.
  std::string answer() {
    while (auto line = next_line()) {
      if (line->rfind("event ", 0) == 0) {
        m_events.push_back(*line);
        continue;
      }
      return *line;
    }
    return "(output ended)";
  }
  json ok(const std::string& command, const json& args = json::object()) {
    send(command, args);
    std::string line = answer();
    EXPECT_EQ(line.rfind("ok ", 0), 0u) << command << ": " << line;
    if (line.rfind("ok ", 0) != 0) return json();
    return json::parse(line.substr(3));
  }
  // Reads event lines until one starts with `prefix`.
  bool wait_for_event(const std::string& prefix) {
    for (const auto& e : m_events)
      if (e.rfind(prefix, 0) == 0) return true;
    while (auto line = next_line()) {
      m_events.push_back(*line);
      if (line->rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  void kill_now() {
    ASSERT_EQ(kill(m_pid, SIGKILL), 0);
    int status = wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  // Closes its input and waits for a normal end.
  int finish() {
    close(m_in);
    m_in = -1;
    int status = wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::optional<std::string> next_line() {
    char* buffer = nullptr;
    size_t size = 0;
    ssize_t n = getline(&buffer, &size, m_out);
    std::optional<std::string> out;
    if (n > 0) out = std::string(buffer, static_cast<size_t>(n) - (buffer[n - 1] == '\n'));
    free(buffer);
    return out;
  }
  int wait() {
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    return status;
  }

  pid_t m_pid = -1;
  int m_in = -1;
  FILE* m_out = nullptr;
  std::vector<std::string> m_events;
};

// Processes whose command line holds `marker`, wherever they were reparented.
inline std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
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
