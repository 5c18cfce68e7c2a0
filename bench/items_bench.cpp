// Loading a long conversation: load_chat_message_items through the
// dispatcher until the answer's JSON text is complete, next to the sqlite3
// command-line tool printing the same rows with -json (a whole process: the
// reference for "read rows, write JSON").
//
// The conversation has 10,000 items in the proportions of a working chat:
// user questions, assistant answers and tool executions with parameters and
// results.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "db/database.hpp"
#include "main/bootstrap.hpp"
#include "main/dispatcher.hpp"

using namespace tandemix;
namespace fs = std::filesystem;

// Handed to posix_spawnp below, so the sqlite3 child gets this process's environment.
extern char** environ;

namespace {

// Row count of the one conversation both benchmarks read; the i % 4 split below makes it 2,500
// user items, 2,500 assistant items and 5,000 tool executions.
constexpr int kItems = 10000;

// Every listed column of the conversation's rows in sequence order; the inserts below set sequence
// to the loop index, so this is insertion order.
const char* kCliQuery =
    "SELECT item_id, conversation_id, item_type, sequence, round_number, content, thoughts, "
    "tool_name, tool_use_id, execution_id, parameters, result, error, execution_time_ms, level, "
    "file_resource_ids, created_at FROM chat_message_items WHERE conversation_id = 1 "
    "ORDER BY sequence ASC";

// Builds the App, its database, one desk, one conversation and its items; fixture() keeps one
// instance, so both benchmarks read the same database file.
struct ItemsFixture {
  ItemsFixture() {
    dir = fs::temp_directory_path() / ("tandemix-items-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    app = build_app(AppPaths{dir, dir, dir}, EndpointSet::offline(),
                    std::make_shared<platform::NullEventSink>(), false);
    auto conn = db::init_db(*app);
    if (!conn) throw std::runtime_error("database set-up failed");
    bool ok = conn->execute(
                      "INSERT INTO desks (id, name, category, integrations, position) VALUES "
                      "('desk-1', 'Bench', 'Work', '[]', 0)")
                  .has_value() &&
              conn->execute(
                      "INSERT INTO conversations (user_id, title, desk_id) VALUES (1, 'Bench', "
                      "'desk-1')")
                  .has_value();
    if (!ok) throw std::runtime_error("database set-up failed");
    // The conversation just inserted; every item below refers to this id.
    conversation = conn->last_insert_rowid();
    // Fixed-size bodies give each kind of row the same size on every run: 600 characters of answer
    // text and 160 of question.
    const std::string answer(600, 'a');
    const std::string question(160, 'q');
    // All 10,000 inserts run inside one transaction; any error that reaches tx stops the set-up
    // with its message.
    auto tx = conn->transaction([&](db::Connection& c) -> Result<void> {
      for (int i = 1; i <= kItems; ++i) {
        std::string id = "item-" + std::to_string(i);
        // kind 1 is a user item, 0 an assistant item, 2 and 3 tool executions: i = 1 gives a user
        // item, 2 and 3 tool items, 4 an assistant item, and the cycle repeats.
        int kind = i % 4;
        if (kind == 1) {
          // The quoted "why" means every user item needs escaping when written out as JSON text.
          TRY(c.execute(
              "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
              "content, file_resource_ids) VALUES (?1, ?2, 'user', ?3, ?4, '[]')",
              {id, conversation, int64_t{i}, "[2026-01-01 00:00:00] - " + question + " \"why\"?"}));
        } else if (kind == 0) {
          // Assistant content carries newlines and multi-byte characters, so the written JSON has
          // line breaks to escape and non-ASCII text to carry.
          TRY(c.execute(
              "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
              "round_number, content, thoughts) VALUES (?1, ?2, 'assistant', ?3, 1, ?4, ?5)",
              {id, conversation, int64_t{i}, "Here is what I found:\n\n" + answer + "\n– done ✓",
               std::string("Thinking about it.")}));
        } else {
          // Tool rows store parameters and result as JSON text inside a column, and the result
          // embeds the 600-character answer.
          TRY(c.execute(
              "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
              "round_number, tool_name, tool_use_id, execution_id, parameters, result, "
              "execution_time_ms) VALUES (?1, ?2, 'tool_execution', ?3, 1, 'files__read_file', "
              "?4, ?5, ?6, ?7, 12)",
              {id, conversation, int64_t{i}, "toolu_" + std::to_string(i),
               "exec-" + std::to_string(i), std::string(R"({"path":"/home/ada/notes.md"})"),
               R"({"content":[{"type":"text","text":")" + answer + R"("}],"isError":false})"}));
        }
      }
      return {};
    });
    if (!tx) throw std::runtime_error(tx.error().message());
    // Kept so the CLI benchmark can open the same file from a separate process.
    db_path = db::get_db_path(*app);
  }
  ~ItemsFixture() {
    app.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
  std::unique_ptr<App> app;
  int64_t conversation = 0;
  fs::path db_path;
};

// A function-local static, built on the first call, which comes before each benchmark's timed
// loop, so set-up is not timed.
ItemsFixture& fixture() {
  static ItemsFixture f;
  return f;
}

}  // namespace

static void BM_LoadChatItems10k(benchmark::State& state) {
  auto& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    dispatch::Answer answer;
    // dispatch reports whether the name matched; the answer arrives through the callback, and an
    // answer that tests false marks a failed load.
    bool found = dispatch::dispatch(*f.app, "load_chat_message_items",
                                    Json{{"conversationId", f.conversation}},
                                    [&](dispatch::Answer a) { answer = std::move(a); });
    // Break after SkipWithError so a failing load is not run again.
    if (!found || !answer) {
      state.SkipWithError("load failed");
      break;
    }
    // Only the last answer's size is reported.
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LoadChatItems10k)->UseRealTime()->Unit(benchmark::kMillisecond);

// sqlite3 -json DB QUERY, its output read to the end.
static void BM_Sqlite3JsonCli10k(benchmark::State& state) {
  auto& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    // The child writes its stdout into the pipe and closes the read end it would otherwise
    // inherit.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string db = f.db_path.string();
    // posix_spawnp takes non-const strings; none of them is changed.
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-json"), db.data(),
                    const_cast<char*>(kCliQuery), nullptr};
    pid_t pid = -1;
    // The p variant searches PATH for sqlite3; rc is non-zero when it cannot be started.
    int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      state.SkipWithError("sqlite3 is not installed");
      break;
    }
    // read sees end of file only because the parent's write end was closed right after spawning;
    // with it still open the loop below would block once sqlite3 exits.
    bytes = 0;
    char chunk[1 << 16];
    ssize_t got;
    while ((got = ::read(out[0], chunk, sizeof chunk)) > 0) bytes += static_cast<size_t>(got);
    ::close(out[0]);
    // Reaping each child keeps finished sqlite3 processes from piling up over the iterations.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // Set beside BM_LoadChatItems10k's answer_bytes, this shows how the two JSON texts differ in
  // size.
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Sqlite3JsonCli10k)->UseRealTime()->Unit(benchmark::kMillisecond);
