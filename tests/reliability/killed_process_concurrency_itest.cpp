// The application killed outright (SIGKILL) in the middle of a chat turn,
// with a tool server running a long call: the commands run in the invoke
// tool's process against a real data folder, the model faked on loopback.
// Afterwards the database file is sound, every stored item is there once,
// the next process signs in again and its turn works, and the killed
// process's tool server does not outlive it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/chat_turn_fixture.hpp"
#include "mcp/mcp_fixture.hpp"
#include "support/crypto.hpp"
#include "support/process.hpp"

extern char** environ;

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fakes = testkit::llm_fakes;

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
std::vector<pid_t> processes_with(const std::string& marker) {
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

std::string sqlite_shell(const fs::path& db, const std::string& sql) {
  std::string command = "sqlite3 '" + db.string() + "' '" + sql + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "(no sqlite3)";
  std::string out;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The model API's answers in order, on its own path (the analytics sends
// reach the same fake origin).
class ModelScript {
 public:
  explicit ModelScript(testkit::FakeHttpServer& server) {
    server.on("POST", "/v1/messages", [this](const testkit::RecordedRequest&) {
      std::lock_guard lock(m_mutex);
      if (m_replies.empty()) return testkit::CannedResponse::text(500, "no scripted reply");
      auto reply = m_replies.front();
      m_replies.erase(m_replies.begin());
      return reply;
    });
  }
  void add(testkit::CannedResponse reply) {
    std::lock_guard lock(m_mutex);
    m_replies.push_back(std::move(reply));
  }

 private:
  std::mutex m_mutex;
  std::vector<testkit::CannedResponse> m_replies;
};

TEST(KilledProcess, SigkillDuringAChatTurn) {
  testkit::McpTestEnvironment env;
  TANDEMIX_REQUIRE_MCP_ENV(env);
  testkit::FakeHttpServer fake;
  ModelScript model(fake);
  testkit::TempDir dir;
  const fs::path data = dir.path() / "data";
  const std::string label = "killed-" + std::to_string(random_u32());
  const auto vendor = engine::vendors()[0];

  json desk, conversation, server;
  {
    InvokeProcess app(data, fake.base_url());
    ASSERT_TRUE(app.started());
    app.ok("create_onboarding_user", {{"name", "Ann"}, {"email", "ann@example.com"}});
    desk = app.ok("create_desk", {{"name", "Work"}, {"category", "Personal"}})["id"];
    conversation = app.ok("create_conversation_for_desk", {{"deskId", desk}})["id"];
    app.ok("set_llm_api_key", {{"provider", vendor.name}, {"apiKey", vendor.key}});
    app.ok("set_active_model", {{"model", vendor.model}});
    auto config = testkit::fixture_config(label);
    server = app.ok("mcp_add_server", {{"deskId", desk},
                                       {"config",
                                        {{"name", label},
                                         {"transport_type", "Stdio"},
                                         {"command", "node"},
                                         {"args", config.args},
                                         {"env", json::object()},
                                         {"working_dir", nullptr},
                                         {"url", nullptr},
                                         {"headers", json::object()}}}})["id"];
    app.ok("mcp_connect_server",
           {{"deskId", desk}, {"serverId", std::to_string(server.get<int64_t>())}});
    ASSERT_EQ(processes_with(label).size(), 1u);

    // Round 1 asks for a quick call and one that would take ten minutes.
    model.add(vendor.tools(
        {{"toolu_1", "echo", json{{"text", "quick"}}}, {"toolu_2", "slow", json{{"ms", 600000}}}}));
    app.send("execute_llm_interaction", {{"content", "Do both"},
                                         {"fileResourceIds", json::array()},
                                         {"conversationId", conversation},
                                         {"conversationHistory", json::array()},
                                         {"deskId", desk}});
    ASSERT_TRUE(app.wait_for_event("event tool-execution-completed "));
    app.kill_now();
  }

  // The killed process's server does not outlive it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!processes_with(label).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(processes_with(label).empty()) << "the tool server outlived the killed application";

  const fs::path db = data / "quillmar-tandemix.db";
  EXPECT_EQ(sqlite_shell(db, "PRAGMA integrity_check"), "ok");

  // What was stored before the kill is there once; nothing half-written.
  InvokeProcess again(data, fake.base_url());
  ASSERT_TRUE(again.started());
  ASSERT_FALSE(again.ok("restore_session").is_null()) << "the session survives the kill";
  json items = again.ok("load_chat_message_items", {{"conversationId", conversation}});
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["item_type"], "user");
  EXPECT_EQ(items[0]["content"], "Do both");
  EXPECT_EQ(items[0]["sequence"], 1);
  EXPECT_EQ(items[1]["item_type"], "assistant");
  EXPECT_EQ(items[1]["sequence"], 2);

  // The next turn works, with the server connected again.
  again.ok("mcp_connect_server",
           {{"deskId", desk}, {"serverId", std::to_string(server.get<int64_t>())}});
  model.add(vendor.tools({{"toolu_3", "echo", json{{"text", "after"}}}}));
  model.add(vendor.text("All good."));
  json result = again.ok("execute_llm_interaction", {{"content", "Again"},
                                                     {"fileResourceIds", json::array()},
                                                     {"conversationId", conversation},
                                                     {"conversationHistory", json::array()},
                                                     {"deskId", desk}});
  EXPECT_EQ(result["totalRounds"], 2);
  items = again.ok("load_chat_message_items", {{"conversationId", conversation}});
  ASSERT_EQ(items.size(), 6u) << items.dump();
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]["sequence"], i + 1);
  EXPECT_EQ(items[5]["content"], "All good.");
  EXPECT_EQ(again.finish(), 0);
  EXPECT_TRUE(processes_with(label).empty()) << "quit leaves no server";
  EXPECT_EQ(sqlite_shell(db, "PRAGMA integrity_check"), "ok");
}

// The children die with the application, not with the thread that happened
// to start them: a worker that retires leaves its servers running.
TEST(KilledProcess, ChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<process::ChildProcess> child;
  std::thread starter([&] {
    auto spawned = process::ChildProcess::spawn({"/bin/sleep", {"30"}});
    ASSERT_TRUE(spawned) << spawned.error().message();
    child = std::move(*spawned);
  });
  starter.join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(child->poll_exit())
      << "ended with its starting thread: " << child->poll_exit()->describe();
  child->stop(0ms, 0ms);
}

}  // namespace
}  // namespace tandemix
