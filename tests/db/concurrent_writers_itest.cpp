// Many writers on one database file at once. In processes: several
// tandemix-invoke runs saving into one conversation on a disk made slow (an
// LD_PRELOAD shim holds every fsync ~10 ms, so each commit keeps the write
// lock that long), with plain reads among the writes and another process
// starting meanwhile. In one process: the commands' threads and the engine's
// appends writing and reading together (this part is what a thread
// sanitizer run looks at).
//
// What must hold: no error answer, every item stored exactly once under the
// sequence its writer chose, the conversation's count equal to its rows, and
// a sound file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "kit/test_kit.hpp"
#include "models/chat_types.hpp"
#include "support/json_parse.hpp"
#include "workspace/chat_items.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::shell_quote;

// Stress-tests concurrent writes to one database file. run_invoke launches the invoke binary
// through the shell with an fsync-slowing preload and feeds it one command per line. It collects
// the non-event answer lines, the exit code and stderr into a ProcessRun. scalar and text read a
// single value and record a test failure on error. The ConcurrentWriters fixture creates a user, a
// desk and a conversation in SetUp, and expect_consistent checks each test's final state. The
// tests cover parallel processes, threads mixing command saves, engine appends and reads,
// concurrent resource adds, and concurrent onboarding of one email.
struct ProcessRun {
  int exit_code = -1;
  std::vector<std::string> answers;  // "ok …" / "error …" lines, events left out
  // Everything the process wrote to stderr, shown when an expectation fails.
  std::string err;
};

// One invoke process in line mode on `data`, every fsync slowed down.
ProcessRun run_invoke(const fs::path& work, const std::string& name, const fs::path& data,
                      const std::string& input) {
  // The input, output and error files are named after the run, so parallel runs in one work folder
  // do not collide.
  const fs::path in = work / (name + ".in");
  const fs::path out = work / (name + ".out");
  const fs::path err = work / (name + ".err");
  std::ofstream(in) << input;
  // TANDEMIX_LOG is removed from the child's environment. Standard input, output and error are
  // redirected to the three files, with each path shell-quoted.
  const std::string cmd = std::string("env -u TANDEMIX_LOG SLOW_FSYNC_MS=10 LD_PRELOAD=") +
                          shell_quote(TANDEMIX_SLOW_FSYNC_PATH) + " " + TANDEMIX_INVOKE_PATH +
                          " --offline --data-dir " + shell_quote(data.string()) + " <" +
                          shell_quote(in.string()) + " >" + shell_quote(out.string()) + " 2>" +
                          shell_quote(err.string());
  ProcessRun run;
  int status = std::system(cmd.c_str());
  // A process ended by a signal gives -1, like the initial value, so a test expecting 0 fails in
  // both cases.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(read_file(out));
  // Lines starting with "event " are dropped, so answers holds only the command replies, in order.
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("event ")) run.answers.push_back(line);
  run.err = read_file(err);
  return run;
}

// Returns the first column of the single row as an integer. If the query errors or returns no row,
// it records a failure and returns -1.
int64_t scalar(db::Connection& conn, const std::string& sql, db::Params params = {}) {
  auto value = conn.query_row(sql, params, [](const db::Row& r) { return r.get_i64(0); });
  EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().message());
  return value.value_or(-1);
}

// Works like scalar for a text column; on an error it records a failure and returns an empty
// string.
std::string text(db::Connection& conn, const std::string& sql) {
  auto value = conn.query_row(sql, {}, [](const db::Row& r) { return r.get_text(0); });
  EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().message());
  return value.value_or("");
}

class ConcurrentWriters : public ::testing::Test {
 protected:
  // The order is fixed: the desk is created after the user, and the conversation needs the desk id
  // taken from the JSON answer.
  void SetUp() override {
    auto user =
        m_app.invoke("create_onboarding_user", Json{{"name", "Ann"}, {"email", "ann@x.io"}});
    ASSERT_TRUE(user) << user.error().message();
    auto desk = m_app.invoke("create_desk", Json{{"name", "Work"}, {"category", "general"}});
    ASSERT_TRUE(desk) << desk.error().message();
    std::string desk_id = parse_json(*desk)->at("id").get<std::string>();
    auto created = m_app.invoke("create_conversation_for_desk", Json{{"deskId", desk_id}});
    ASSERT_TRUE(created) << created.error().message();
    m_conversation = parse_json(*created)->at("id").get<int64_t>();
  }

  // Opens a new connection on each call; .value() assumes that opening succeeds.
  db::Connection conn() { return db::get_connection(m_app.app()).value(); }

  // The conversation's rows and count agree, and the file is sound.
  void expect_consistent(int64_t expected_rows) {
    auto c = conn();
    int64_t rows = scalar(c, "SELECT COUNT(*) FROM chat_message_items WHERE conversation_id = ?1",
                          {m_conversation});
    EXPECT_EQ(rows, expected_rows);
    // The stored message_count must equal the real number of rows. A save that stored a row
    // without counting it, or counted it twice, shows up here.
    EXPECT_EQ(scalar(c, "SELECT message_count FROM conversations WHERE id = ?1", {m_conversation}),
              rows);
    EXPECT_EQ(text(c, "PRAGMA integrity_check"), "ok");
    // The file must still be in WAL mode after the concurrent runs.
    EXPECT_EQ(text(c, "PRAGMA journal_mode"), "wal");
  }

  testkit::TestApp m_app;
  int64_t m_conversation = 0;
};

TEST_F(ConcurrentWriters, InvokeProcessesSaveIntoOneConversationOnASlowDisk) {
  constexpr int kWriters = 10;
  constexpr int kItemsEach = 30;
  // A get_desks read follows every eighth save, that is after items 0, 8, 16 and 24.
  constexpr int kReadEvery = 8;

  testkit::TempDir work;
  std::vector<ProcessRun> runs(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Each run restores the session first, so its first answer belongs to that command.
    std::string input = "restore_session {}\n";
    for (int i = 0; i < kItemsEach; ++i) {
      // Every writer uses the sequences 0..n-1: the same numbers are stored
      // by all of them, each item under the one it was given.
      Json item = {{"item_id", "w" + std::to_string(w) + "-" + std::to_string(i)},
                   {"conversation_id", m_conversation},
                   {"item_type", "user"},
                   {"sequence", i},
                   {"content", "message " + std::to_string(i)},
                   {"created_at", ""}};
      input += "save_chat_message_item " + Json{{"item", item}}.dump() + "\n";
      if (i % kReadEvery == 0) input += "get_desks {}\n";
    }
    // input is captured by value because it is rebuilt on each iteration. Each thread writes only
    // runs[w], and runs is sized up front, so it never reallocates.
    writers.emplace_back([&, w, input] {
      runs[w] =
          run_invoke(work.path(), "writer" + std::to_string(w), m_app.app().data_dir(), input);
    });
  }

  // A process starting while the writers run: set-up, reads and a save
  // of its own all succeed.
  {
    auto c = conn();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until at least 30 items are stored, or 20 seconds pass, so the starter process begins
    // after the writers have started saving.
    while (scalar(c, "SELECT COUNT(*) FROM chat_message_items") < kItemsEach &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The starter's item reuses sequence 0, which every writer also stores, and it must still be
  // saved as a row of its own.
  Json own = {{"item_id", "starter"},     {"conversation_id", m_conversation},
              {"item_type", "assistant"}, {"sequence", 0},
              {"content", "late"},        {"created_at", ""}};
  ProcessRun starter = run_invoke(
      work.path(), "starter", m_app.app().data_dir(),
      "restore_session {}\nget_desks {}\nsave_chat_message_item " + Json{{"item", own}}.dump() +
          "\nload_chat_message_items {\"conversationId\":" + std::to_string(m_conversation) +
          "}\n");
  // The writers are joined only after the starter has finished, so the starter's run overlaps
  // theirs.
  for (auto& t : writers) t.join();

  EXPECT_EQ(starter.exit_code, 0) << starter.err;
  // Four commands give four answers: restore_session, get_desks, the save and the load.
  ASSERT_EQ(starter.answers.size(), 4u) << starter.err;
  for (const auto& line : starter.answers) EXPECT_TRUE(line.starts_with("ok ")) << line;

  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    EXPECT_EQ(runs[w].exit_code, 0) << runs[w].err;
    // Expected answers: 1 restore_session, plus 30 saves, plus ceil(30/8) = 4 reads, giving 35
    // lines. (30 + 7) / 8 is the integer ceiling division.
    EXPECT_EQ(runs[w].answers.size(), 1u + kItemsEach + (kItemsEach + kReadEvery - 1) / kReadEvery)
        << runs[w].err;
    for (const auto& line : runs[w].answers) EXPECT_EQ(line.substr(0, 3), "ok ") << line;
  }

  auto c = conn();
  // All 300 writer items must be present, each id once.
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(DISTINCT item_id) FROM chat_message_items WHERE item_id "
                   "LIKE 'w%'"),
            kWriters * kItemsEach);
  // Each item under the sequence its writer gave (the number after the dash).
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(*) FROM chat_message_items WHERE item_id LIKE 'w%' AND "
                   "sequence != CAST(substr(item_id, instr(item_id, '-') + 1) AS INTEGER)"),
            0);
  // 300 writer items plus the starter's one.
  expect_consistent(kWriters * kItemsEach + 1);
}

TEST_F(ConcurrentWriters, CommandThreadsAndEngineAppendsInOneProcess) {
  // Four savers and four appenders of 25 items each give 200 rows.
  constexpr int kSavers = 4, kAppenders = 4, kEach = 25;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  // There is one error slot per saver, one per appender, and a last one for the reader. Each
  // thread writes only its own slot, so the vector needs no lock; failures is atomic because all
  // threads share it.
  std::vector<std::string> errors(kSavers + kAppenders + 1);

  // Engine items are built directly as model objects with sequence 0. The check below expects
  // append_chat_message_item to give each one a distinct stored sequence.
  auto make = [&](const std::string& id, int64_t sequence) {
    models::ChatMessageItem item;
    item.item_id = id;
    item.conversation_id = m_conversation;
    item.item_type = "assistant";
    item.sequence = sequence;
    return item;
  };
  std::vector<std::thread> threads;
  for (int s = 0; s < kSavers; ++s)
    threads.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        // Saver sequences are 1000000 plus the index, so the check below can derive each expected
        // sequence from the item id.
        Json item = {{"item_id", "s" + std::to_string(s) + "-" + std::to_string(i)},
                     {"conversation_id", m_conversation},
                     {"item_type", "user"},
                     {"sequence", 1000000 + i},
                     {"created_at", ""}};
        auto answer = m_app.invoke("save_chat_message_item", Json{{"item", item}});
        if (!answer) {
          ++failures;
          errors[s] = answer.error().message();
        }
      }
    });
  for (int a = 0; a < kAppenders; ++a)
    threads.emplace_back([&, a] {
      for (int i = 0; i < kEach; ++i) {
        auto stored = workspace::append_chat_message_item(
            m_app.app(), make("a" + std::to_string(a) + "-" + std::to_string(i), 0));
        if (!stored) {
          ++failures;
          errors[kSavers + a] = stored.error().message();
        }
      }
    });
  // A reader that must never fail while the others write.
  std::thread reader([&] {
    // The reader loops until writing is cleared. The flag is atomic, so the change made on the
    // main thread is seen here.
    while (writing) {
      auto loaded =
          m_app.invoke("load_chat_message_items", Json{{"conversationId", m_conversation}});
      auto conversation = m_app.invoke("get_conversation", Json{{"id", m_conversation}});
      if (!loaded || !conversation) {
        ++failures;
        errors.back() = !loaded ? loaded.error().message() : conversation.error().message();
      }
    }
  });
  for (auto& t : threads) t.join();
  // writing is cleared only after every writer has joined, so the reader overlaps the whole write
  // phase.
  writing = false;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto c = conn();
  // Each append took a number no other append has.
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(DISTINCT sequence) FROM chat_message_items WHERE item_id "
                   "LIKE 'a%'"),
            kAppenders * kEach);
  // Each saver item keeps exactly the sequence it was given: 1000000 plus the index after the
  // dash.
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(*) FROM chat_message_items WHERE item_id LIKE 's%' AND "
                   "sequence != 1000000 + CAST(substr(item_id, instr(item_id, '-') + 1) AS "
                   "INTEGER)"),
            0);
  expect_consistent((kSavers + kAppenders) * kEach);
}

TEST_F(ConcurrentWriters, AFileAddedFromManyThreadsAtOnceGetsOneRowAndEveryUseCounted) {
  constexpr int kAdders = 8;
  testkit::TempDir files;
  const fs::path path = files.path() / "notes.txt";
  std::ofstream(path) << "shared notes";
  testkit::choose(m_app.app(), {path});

  std::vector<std::string> answers(kAdders);
  std::vector<std::thread> adders;
  for (int i = 0; i < kAdders; ++i)
    adders.emplace_back([&, i] {
      auto added = m_app.invoke("add_or_get_resource", Json{{"filePath", path.string()}});
      // A failed add is stored as an "error …" string, which is not JSON and so fails the parse
      // assertion below.
      answers[i] = added ? *added : "error " + added.error().message();
    });
  for (auto& t : adders) t.join();

  std::vector<int64_t> counts;
  for (const auto& answer : answers) {
    auto parsed = parse_json(answer);
    ASSERT_TRUE(parsed) << answer;
    counts.push_back(parsed->at("access_count").get<int64_t>());
  }
  // Each answer tells its own use: 1..n, each once.
  std::sort(counts.begin(), counts.end());
  std::vector<int64_t> expected(kAdders);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(counts, expected);
  auto c = conn();
  // Eight concurrent adds must still leave a single resource row, and its count must end at 8.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM resources WHERE name = 'notes.txt'"), 1);
  EXPECT_EQ(scalar(c, "SELECT access_count FROM resources WHERE name = 'notes.txt'"), kAdders);
}

// Six concurrent onboardings of the same email must all succeed, store one user, and leave one
// active session per call.
TEST(ConcurrentSignIn, OnboardingTheSameEmailAtOnceMakesOneUser) {
  constexpr int kCallers = 6;
  testkit::TestApp app;
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      auto user = app.invoke("create_onboarding_user", Json{{"name", "Bo"}, {"email", "bo@x.io"}});
      if (!user) errors[i] = user.error().message();
    });
  for (auto& t : callers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto c = db::get_connection(app.app()).value();
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM user_sessions WHERE is_active = 1"), kCallers);
}

}  // namespace
}  // namespace tandemix
