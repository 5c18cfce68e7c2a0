// How writes reach the file: WAL mode kept in the file, synchronous FULL on
// every connection, one transaction per command (a failing later statement
// takes the earlier ones back), and reads that go on while another
// connection holds the write lock.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "db/database.hpp"
#include "workspace/workspace_fixture.hpp"

namespace tandemix::testkit {
namespace {

std::string pragma_text(db::Connection& conn, const char* sql) {
  auto value = conn.query_row(sql, {}, [](const db::Row& r) { return r.get_text(0); });
  EXPECT_TRUE(value) << sql;
  return value.value_or("");
}

// Bytes 18 and 19 of an SQLite file are its write and read format versions:
// 2 means WAL, 1 the rollback journal.
std::pair<int, int> file_format(const std::filesystem::path& path) {
  // The buffer starts zeroed, so a missing or short file yields {0, 0} instead of stray bytes, and
  // the comparison against {2, 2} or {1, 1} fails visibly.
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  return {header[18], header[19]};
}

// The fixture supplies a workspace whose database init_db has already set up, and conn() hands out
// connections to it.
class DatabaseWrites : public WorkspaceTest {};

TEST_F(DatabaseWrites, InitPutsTheFileInWalModeAndTheFileKeepsIt) {
  // A header of {2, 2} right after set-up shows the mode was written into the file itself, not
  // only into one connection's setting.
  auto path = db::get_db_path(app());
  EXPECT_EQ(file_format(path), std::make_pair(2, 2));
  // A plain connection that runs no set-up of ours reads the mode from the file.
  sqlite3* raw = nullptr;
  // Opening read-only keeps this raw connection from switching the journal mode itself, so "wal"
  // can only have come from the file.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  // The statement has to be finalized before the handle is closed.
  sqlite3_finalize(stmt);
  sqlite3_close_v2(raw);
}

TEST(DatabaseWal, InitSwitchesAnOlderRollbackJournalFile) {
  // Passing false skips database set-up, so no file exists yet and the test can create one in the
  // default rollback mode first.
  TestApp fresh(TestApp::loopback_endpoints(), /*init_database=*/false);
  auto path = db::get_db_path(fresh.app());
  std::filesystem::create_directories(path.parent_path());
  {
    // The inner block closes this connection before the header is read, so the rollback-mode file
    // is complete on disk.
    auto c = db::open_connection(path).value();
    EXPECT_EQ(pragma_text(c, "PRAGMA journal_mode"), "delete");
    ASSERT_TRUE(c.execute_batch("CREATE TABLE kept (v TEXT); INSERT INTO kept VALUES ('yes')"));
  }
  // {1, 1} confirms the file really starts in rollback-journal mode, so the switch checked below
  // is init_db's doing.
  EXPECT_EQ(file_format(path), std::make_pair(1, 1));
  auto conn = db::init_db(fresh.app());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(pragma_text(*conn, "PRAGMA journal_mode"), "wal");
  // The table written before init must still be readable after the switch, so changing the mode
  // kept the data.
  EXPECT_EQ(pragma_text(*conn, "SELECT v FROM kept"), "yes");
  EXPECT_EQ(file_format(path), std::make_pair(2, 2));
}

TEST(DatabaseFolder, InitMakesANewFolderPrivateAndLeavesAnExistingOneAlone) {
  struct Case {
    const char* name;
    bool exists;
    unsigned mode_before;
    unsigned mode_after;
  };
  // A folder init_db creates must end up 0700. A folder that already exists at 0755 must keep 0755
  // and not be tightened.
  const Case cases[] = {{"made here", false, 0, 0700}, {"shared folder", true, 0755, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp fresh(TestApp::loopback_endpoints(), /*init_database=*/false);
    const auto folder = db::get_db_path(fresh.app()).parent_path();
    // TestApp may already have created the folder, so it is removed to make the "made here" case
    // start from nothing.
    std::filesystem::remove_all(folder);
    if (c.exists) {
      std::filesystem::create_directories(folder);
      // chmod is called explicitly because create_directories applies the process umask, which
      // would leave the starting mode uncertain.
      ASSERT_EQ(::chmod(folder.c_str(), c.mode_before), 0);
    }
    ASSERT_TRUE(db::init_db(fresh.app()));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Masking with 0777 drops the file-type and special bits, leaving only the permission bits the
    // cases name.
    EXPECT_EQ(st.st_mode & 0777, c.mode_after);
  }
}

TEST_F(DatabaseWrites, EveryConnectionSyncsFully) {
  auto c = conn();
  auto level = c.query_row("PRAGMA synchronous", {}, [](const db::Row& r) { return r.get_i64(0); });
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, 2);  // FULL
}

// A save is one transaction: when a later step fails, the item it inserted
// is gone too, the count stays, nothing is announced, and the answer says so.
TEST_F(DatabaseWrites, AFailingLaterStatementOfASaveTakesTheInsertBack) {
  sign_in();
  std::string desk = create_desk("D");
  // Each case breaks a different later step of the same save, so the rollback is shown for a
  // refused update, an unreadable column and an overflowing count.
  struct Case {
    const char* what;
    std::string breakage;  // run before the save; {id} is the conversation
    std::string error;
  };
  // In the third case the stored count is 2147483647, and the save's new count of 2147483648 is
  // reported as out of range. That means the insert had already run when the failure came.
  const Case cases[] = {
      {"count update refused",
       "CREATE TRIGGER refuse_count BEFORE UPDATE OF message_count ON conversations WHEN NEW.id = "
       "{id} BEGIN SELECT RAISE(ABORT, 'count refused'); END",
       "count refused"},
      {"title unreadable", "UPDATE conversations SET title = NULL WHERE id = {id}",
       "Invalid column type Null at index: 0, name: title"},
      {"count out of range", "UPDATE conversations SET message_count = 2147483647 WHERE id = {id}",
       "Integer 2147483648 out of range at index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own conversation, so one case's breakage cannot affect the next.
    int64_t conversation = create_conversation(desk);
    int64_t count_before = 0;
    {
      auto cn = conn();
      std::string sql = c.breakage;
      // Only the first "{id}" is replaced, so each breakage must contain exactly one.
      sql.replace(sql.find("{id}"), 4, std::to_string(conversation));
      ASSERT_TRUE(cn.execute(sql));
      // The count is read after the breakage, so in the overflow case count_before is 2147483647
      // and must still be that after the failed save.
      count_before = cn.query_row("SELECT message_count FROM conversations WHERE id = ?1",
                                  {conversation}, [](const db::Row& r) { return r.get_i64(0); })
                         .value();
    }
    // Events are cleared so the check below only sees what the failing save announced.
    events().clear();
    EXPECT_EQ(err("save_chat_message_item", {{"item", item(conversation, c.what, 1)}}), c.error);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM chat_message_items WHERE conversation_id = ?1", {conversation}),
        0);
    EXPECT_EQ(count("SELECT message_count FROM conversations WHERE id = ?1", {conversation}),
              count_before);
    EXPECT_TRUE(events().events_named("conversation-updated").empty());
    // The trigger exists only after the first case. IF EXISTS keeps the later cases from failing
    // here, and dropping it stops it from refusing their saves.
    exec("DROP TRIGGER IF EXISTS refuse_count");
  }
}

TEST_F(DatabaseWrites, TitleAndItsCountAreStoredTogether) {
  sign_in();
  int64_t conversation = create_conversation(create_desk("D"));
  // With message_count NULL, reading it fails inside the title update, so the test shows the title
  // write is undone with it.
  exec("UPDATE conversations SET message_count = NULL WHERE id = ?1", {conversation});
  EXPECT_EQ(err("update_conversation_title", {{"id", conversation}, {"title", "New"}}),
            "Invalid column type Null at index: 0, name: message_count");
  auto c = conn();
  // The title is still the one the conversation was created with, so the new title was not kept
  // alone.
  EXPECT_EQ(c.query_row("SELECT title FROM conversations WHERE id = ?1", {conversation},
                        [](const db::Row& r) { return r.get_text(0); })
                .value_or(""),
            "New Chat");
}

TEST_F(DatabaseWrites, AnOnboardingWhoseSessionIsRefusedKeepsNoUserAndSignsNobodyIn) {
  // The trigger makes the session insert fail after the user row has been written. The user count
  // of 0 shows that row was taken back.
  exec(
      "CREATE TRIGGER refuse_session BEFORE INSERT ON user_sessions BEGIN SELECT "
      "RAISE(ABORT, 'sessions refused'); END");
  EXPECT_EQ(err("create_onboarding_user", {{"name", "Cy"}, {"email", "cy@x.io"}}),
            "sessions refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  // check_auth answering null means no session was left signed in.
  EXPECT_TRUE(ok("check_auth").is_null());
}

TEST_F(DatabaseWrites, TransactionsRollBackUnlessCommittedAndNestAsSavepoints) {
  auto c = conn();
  // Counts the rows holding a key, so 0 or 1 tells whether an insert survived.
  auto setting = [&](const char* key) {
    return count("SELECT COUNT(*) FROM app_settings WHERE key = ?1", {key});
  };
  {
    // begin returns a guard. Leaving the block without commit() rolls back everything written
    // since begin.
    auto tx = db::Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO app_settings (key, value) VALUES ('first', '1')"));
    // The duplicate key fails this statement only. The first insert is still pending until the
    // guard drops it.
    auto second = c.execute("INSERT INTO app_settings (key, value) VALUES ('first', '2')");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "UNIQUE constraint failed: app_settings.key");
  }  // dropped uncommitted
  EXPECT_EQ(setting("first"), 0);
  // The dropped guard also ended the transaction on the connection, so the next begin starts a
  // fresh one.
  EXPECT_FALSE(c.in_transaction());

  {
    auto outer = db::Transaction::begin(c);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(c.execute("INSERT INTO app_settings (key, value) VALUES ('outer', '1')"));
    {
      // Beginning while the outer transaction is open nests as a savepoint. Dropping this inner
      // guard undoes only 'dropped' and leaves 'outer' pending.
      auto inner = db::Transaction::begin(c);
      ASSERT_TRUE(inner);
      ASSERT_TRUE(c.execute("INSERT INTO app_settings (key, value) VALUES ('dropped', '1')"));
    }
    {
      auto inner = db::Transaction::begin(c);
      ASSERT_TRUE(inner);
      ASSERT_TRUE(c.execute("INSERT INTO app_settings (key, value) VALUES ('kept', '1')"));
      // Committing the inner savepoint merges 'kept' into the outer transaction. It reaches the
      // file only with the outer commit below.
      ASSERT_TRUE(inner->commit());
    }
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_EQ(setting("outer"), 1);
  EXPECT_EQ(setting("dropped"), 0);
  EXPECT_EQ(setting("kept"), 1);

  // The lambda form fails with the body's error and keeps nothing.
  auto failed = c.transaction([](db::Connection& tx) -> Result<void> {
    // TRY would return early on a failed insert. Here the insert succeeds and the explicit fail is
    // what makes transaction() roll back and pass on "body failed".
    TRY(tx.execute("INSERT INTO app_settings (key, value) VALUES ('lambda', '1')"));
    return fail("body failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "body failed");
  EXPECT_EQ(setting("lambda"), 0);
}

TEST_F(DatabaseWrites, ReadsGoOnWhileAnotherConnectionHoldsTheWriteLock) {
  sign_in();
  std::string desk = create_desk("D");
  int64_t conversation = create_conversation(desk);
  // holder is a separate connection, so its lock blocks other connections the way another
  // process's lock would.
  auto holder = conn();
  // With a rollback journal an exclusive writer shuts readers out; in WAL
  // mode they read the last commit.
  ASSERT_TRUE(holder.execute_batch("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(holder.execute("UPDATE desks SET name = 'uncommitted' WHERE id = ?1", {desk}));

  // The commands read through their own connections and see the last commit, so the desk name is
  // still "D", not the pending 'uncommitted'.
  Json desks = ok("get_desks");
  EXPECT_EQ(ok("load_chat_message_items", {{"conversationId", conversation}}), Json::array());
  ASSERT_EQ(desks.size(), 1u);
  EXPECT_EQ(desks[0]["name"], "D");

  // A save waits for the lock and lands once it is free.
  std::thread release([&] {
    // After 300 ms this thread commits and frees the lock. Meanwhile the save on the main thread
    // has to wait rather than fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(holder.execute_batch("COMMIT"));
  });
  EXPECT_TRUE(ok("save_chat_message_item", {{"item", item(conversation, "waited", 1)}}).is_null());
  // Joining before the checks below makes sure the commit has finished and holder is no longer
  // used from the other thread.
  release.join();
  // A count of 1 shows the waiting save was written after the lock came free, not dropped.
  EXPECT_EQ(ok("get_conversation", {{"id", conversation}})["messageCount"], 1);
}

}  // namespace
}  // namespace tandemix::testkit
