/*
 * Integration tests of database start-up and of the Connection API. They check that a fresh file
 * gets the full schema at version 4, with default settings and private file and folder modes, and
 * that a second init_db changes nothing. They check how the stored schema_version text decides
 * whether the schema script runs again. Further tests cover foreign keys and cascades, the
 * version-2 upgrade and the start-up fill of per-user resource rows, typed reads and their error
 * messages, unsafe data folders, and the busy timeout. names_of and setting are small query
 * helpers shared by the tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "db/database.hpp"
#include "db/schema.hpp"
#include "kit/test_kit.hpp"
#include "logging/logger.hpp"

namespace tandemix {
namespace {

// Lists the names of user-made tables or indexes in sorted order, leaving out SQLite's internal
// objects. The dereference assumes the query succeeds.
std::vector<std::string> names_of(db::Connection& conn, const char* type) {
  return *conn.query_map(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name",
      {type}, [](const db::Row& r) { return r.get_text(0); });
}

// Returns nullopt both when no row has the key and when its value is NULL, so the two cases look
// the same.
std::optional<std::string> setting(db::Connection& conn, const char* key) {
  auto v = conn.query_row("SELECT value FROM app_settings WHERE key = ?1", {key},
                          [](const db::Row& r) { return r.get_opt_text(0); });
  return v ? *v : std::nullopt;
}

TEST(Database, FreshFileGetsFullSchemaPrivately) {
  testkit::LogCapture logs;
  // init_db must meet a folder with no schema yet, since the log must report version 0 -> 4.
  testkit::TestApp app(testkit::TestApp::loopback_endpoints(), false);
  auto conn = db::init_db(app.app());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(names_of(*conn, "table"),
            (std::vector<std::string>{"app_settings", "chat_message_items", "conversations",
                                      "credentials_vault", "desks", "mcp_errors",
                                      "mcp_server_capabilities", "mcp_servers", "prompts",
                                      "resources", "user_files_read_up_to", "user_resource_grants",
                                      "user_resources", "user_sessions", "users"}));
  // 18 named indexes are expected, SQLite's automatic ones excluded.
  EXPECT_EQ(names_of(*conn, "index").size(), 18u);
  EXPECT_EQ(setting(*conn, "schema_version"), "4");
  EXPECT_EQ(setting(*conn, "llm_provider"), "anthropic");
  // The Anthropic and Gemini key settings start as empty strings, while no row exists for the
  // OpenAI key.
  EXPECT_EQ(setting(*conn, "anthropic_api_key_vault_id"), "");
  EXPECT_EQ(setting(*conn, "gemini_api_key_vault_id"), "");
  EXPECT_EQ(setting(*conn, "openai_api_key_vault_id"), std::nullopt);
  EXPECT_TRUE(logs.contains("📊 Initializing database schema (version 0 -> 4)"));
  EXPECT_TRUE(logs.contains("✅ Database schema initialized successfully"));

  struct stat st {};
  ASSERT_EQ(::stat(db::get_db_path(app.app()).c_str(), &st), 0);
  // Only the permission bits are compared: 0600 for the file and 0700 for the data folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(app.app().data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Database, SecondInitChangesNothing) {
  testkit::TestApp app;
  auto before = db::get_connection(app.app());
  ASSERT_TRUE(before);
  // A changed setting lets the test show that a second init keeps existing values.
  ASSERT_TRUE(
      before->execute("UPDATE app_settings SET value = 'openai' WHERE key = 'llm_provider'"));
  auto count = [&] {
    return *before->query_row("SELECT COUNT(*) FROM app_settings", {},
                              [](const db::Row& r) { return r.get_i64(0); });
  };
  int64_t rows = count();
  // Debug level for the db target is switched on so the "up to date" line is logged. The filter is
  // taken from the environment again straight after init_db.
  logging::set_filter(logging::Filter::parse("quillmar_tandemix::db=debug"));
  testkit::LogCapture logs;
  auto again = db::init_db(app.app());
  logging::init_from_env();
  ASSERT_TRUE(again);
  EXPECT_FALSE(logs.contains("Initializing database schema"));
  EXPECT_TRUE(logs.contains("📊 Database schema up to date (version 4)"));
  EXPECT_EQ(count(), rows);
  EXPECT_EQ(setting(*before, "llm_provider"), "openai");
}

TEST(Database, MissingOrNullVersionRowRunsTheScriptAgain) {
  // A missing version row and a NULL value are both treated as version 0.
  for (const char* change : {"DELETE FROM app_settings WHERE key = 'schema_version'",
                             "UPDATE app_settings SET value = NULL WHERE key = 'schema_version'"}) {
    testkit::TestApp app;
    {
      auto conn = db::get_connection(app.app());
      // The inner scope ends this connection before init_db opens its own.
      ASSERT_TRUE(conn->execute(change));
    }
    testkit::LogCapture logs;
    auto conn = db::init_db(app.app());
    ASSERT_TRUE(conn) << change;
    EXPECT_TRUE(logs.contains("📊 Initializing database schema (version 0 -> 4)")) << change;
    EXPECT_EQ(setting(*conn, "schema_version"), "4") << change;
  }
}

TEST(Database, StoredVersionParsing) {
  struct Case {
    const char* stored;
    bool script_runs;
  };
  // Text that is not a plain integer counts as version 0: a word, a decimal and a leading space
  // all run the script. A leading plus is accepted, so "+4" counts as 4. Versions below 4 rerun
  // the script; 4 and 5 do not. 99999999999 still runs it, so a number that large is not taken as
  // a version of 4 or above.
  const Case cases[] = {{"four", true}, {"4.0", true}, {" 4", true},
                        {"1", true},    {"3", true},   {"5", false},
                        {"+4", false},  {"4", false},  {"99999999999", true}};
  for (const auto& c : cases) {
    testkit::TestApp app;
    {
      auto conn = db::get_connection(app.app());
      ASSERT_TRUE(conn->execute("UPDATE app_settings SET value = ?1 WHERE key = 'schema_version'",
                                {c.stored}));
      ASSERT_TRUE(
          conn->execute("UPDATE app_settings SET value = 'openai' WHERE key = 'llm_provider'"));
    }
    testkit::LogCapture logs;
    auto conn = db::init_db(app.app());
    ASSERT_TRUE(conn);
    EXPECT_EQ(logs.contains("📊 Initializing database schema"), c.script_runs) << c.stored;
    // A script run rewrites the version to 4; otherwise the stored text, even "+4" or "5", is left
    // as it was.
    EXPECT_EQ(setting(*conn, "schema_version"),
              c.script_runs ? std::string("4") : std::string(c.stored));
    EXPECT_EQ(setting(*conn, "llm_provider"), "openai") << "the script keeps existing rows";
  }
}

TEST(Database, ForeignKeysAndCascades) {
  testkit::TestApp app;
  auto conn = db::get_connection(app.app());
  ASSERT_TRUE(conn);
  // No desk 'desk-none' exists, so the insert must fail with SQLite's foreign key message. This
  // shows foreign keys are on for this connection.
  auto orphan = conn->execute(
      "INSERT INTO conversations (user_id, desk_id, title) VALUES (1, 'desk-none', 't')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");

  ASSERT_TRUE(conn->execute(
      "INSERT INTO desks (id, name, category, integrations) VALUES ('desk-1', 'D', 'c', '[]')"));
  ASSERT_TRUE(conn->execute(
      "INSERT INTO conversations (user_id, desk_id, title) VALUES (1, 'desk-1', 't')"));
  int64_t conv = conn->last_insert_rowid();
  ASSERT_TRUE(
      conn->execute("INSERT INTO chat_message_items (item_id, conversation_id, item_type, "
                    "sequence) VALUES ('i1', ?1, 'user', 0)",
                    {conv}));
  ASSERT_TRUE(
      conn->execute("INSERT INTO prompts (desk_id, title, content) VALUES ('desk-1', 'p', 'c')"));
  ASSERT_TRUE(conn->execute(
      "INSERT INTO mcp_servers (desk_id, name, transport_type) VALUES ('desk-1', 's', 'stdio')"));
  // Deleting the desk must cascade to its conversations, prompts and MCP servers, and through the
  // conversation to its chat items.
  ASSERT_TRUE(conn->execute("DELETE FROM desks WHERE id = 'desk-1'"));
  for (const char* table : {"conversations", "chat_message_items", "prompts", "mcp_servers"}) {
    auto n = conn->query_row(std::string("SELECT COUNT(*) FROM ") + table, {},
                             [](const db::Row& r) { return r.get_i64(0); });
    EXPECT_EQ(*n, 0) << table;
  }

  ASSERT_TRUE(conn->execute("INSERT INTO users (email, name) VALUES ('a@b.c', 'A')"));
  int64_t user = conn->last_insert_rowid();
  ASSERT_TRUE(conn->execute("INSERT INTO user_sessions (user_id, session_token) VALUES (?1, 'tok')",
                            {user}));
  // A user who still has a session cannot be deleted; the session's reference blocks it instead of
  // cascading.
  auto del = conn->execute("DELETE FROM users WHERE id = ?1", {user});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "FOREIGN KEY constraint failed");
}

// A data file of the version before keeps its users' attachments their
// own: the upgrade records, for each user item's files, the conversation's
// user, skipping what names no resource or no user and texts that are no
// list of ids.
TEST(Database, UpgradeRecordsWhoAttachedEachFile) {
  testkit::TestApp app;
  {
    auto conn = db::get_connection(app.app());
    ASSERT_TRUE(conn);
    // Builds a version-2 file by dropping the three per-user resource tables and setting the
    // version to 2. The items cover a user item with two files, an assistant item, text that is no
    // list, a list of non-strings, a NULL, an id naming no resource, and a conversation whose user
    // 99 does not exist.
    ASSERT_TRUE(conn->execute_batch(
        "INSERT INTO users (id, email, name) VALUES (1, 'ann@x.io', 'Ann'), (2, 'bo@x.io', 'Bo');"
        "INSERT INTO desks (id, name, category, integrations) VALUES ('d', 'D', 'c', '[]');"
        "INSERT INTO conversations (id, user_id, desk_id) VALUES (10, 1, 'd'), (20, 2, 'd'),"
        " (99, 99, 'd');"
        "INSERT INTO resources (id, path, name, resource_type) VALUES"
        " ('r1', '/h/a', 'a', 'file_path'), ('r2', '/h/b', 'b', 'file_path'),"
        " ('r3', '/h/c', 'c', 'file_path');"
        "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence,"
        " file_resource_ids) VALUES"
        " ('a1', 10, 'user', 0, '[\"r1\",\"r2\"]'),"
        " ('a2', 10, 'assistant', 1, '[\"r3\"]'),"
        " ('a3', 10, 'user', 2, 'not a list'),"
        " ('a4', 10, 'user', 3, '[3, {\"id\": \"r3\"}]'),"
        " ('a5', 10, 'user', 4, NULL),"
        " ('b1', 20, 'user', 0, '[\"r2\",\"gone\"]'),"
        " ('z1', 99, 'user', 0, '[\"r3\"]');"
        "DROP TABLE user_resource_grants; DROP TABLE user_files_read_up_to;"
        "DROP TABLE user_resources;"
        "UPDATE app_settings SET value = '2' WHERE key = 'schema_version';"));
  }
  testkit::LogCapture logs;
  auto conn = db::init_db(app.app());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(logs.contains("📊 Initializing database schema (version 2 -> 4)"));
  // Each row becomes a "user resource" string, so a whole table compares as a sorted list.
  auto pairs = [&](const char* table) {
    auto rows = conn->query_map(
        fmt::format("SELECT user_id, resource_id FROM {} ORDER BY user_id, resource_id", table), {},
        [](const db::Row& r) -> Result<std::string> {
          return std::to_string(TRY(r.get_i64(0))) + " " + TRY(r.get_text(1));
        });
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<std::string>{});
  };
  // Grants come only from user items that list string ids of existing resources, in conversations
  // of existing users. a1 gives 1 r1 and 1 r2, and b1 gives 2 r2; a2 is an assistant item and z1's
  // user is absent.
  EXPECT_EQ(pairs("user_resource_grants"), (std::vector<std::string>{"1 r1", "1 r2", "2 r2"}));
  // r3 was never sent by a user who exists: listed for both, read by neither.
  EXPECT_EQ(pairs("user_resources"),
            (std::vector<std::string>{"1 r1", "1 r2", "1 r3", "2 r2", "2 r3"}));
}

// The start-up fill, on a folder an older build without cascades has used
// since this build last started: what that build's user sent is listed for
// her and granted to nobody, the pool file nobody has is listed for every
// user, a grant whose listing that build removed stays gone even though its
// file is listed again, and a second start changes nothing.
TEST(Database, StartUpFillSettlesWhatAnOlderBuildLeft) {
  testkit::TestApp app;
  {
    auto conn = db::get_connection(app.app());
    ASSERT_TRUE(conn);
    // Foreign keys are off only around the older build's statements, so the dangling 'deleted'
    // rows can be written.
    ASSERT_TRUE(conn->execute_batch(
        "INSERT INTO users (id, email, name) VALUES (1, 'ann@x.io', 'Ann'), (2, 'bo@x.io', 'Bo');"
        "INSERT INTO desks (id, name, category, integrations) VALUES ('d', 'D', 'c', '[]');"
        "INSERT INTO conversations (id, user_id, desk_id) VALUES (10, 1, 'd');"
        "INSERT INTO resources (id, path, name, resource_type) VALUES"
        " ('sent', '/h/s', 's', 'file_path'), ('pool', '/h/p', 'p', 'file_path'),"
        " ('doc', '/h/d', 'd', 'file');"
        "INSERT INTO user_resources (user_id, resource_id) VALUES (2, 'pool');"
        "INSERT INTO user_resource_grants (user_id, resource_id) VALUES (2, 'pool');"
        // The older build, without foreign keys: removes Bo's listing, and
        // leaves a listing of a file it deleted.
        "PRAGMA foreign_keys = OFF;"
        "DELETE FROM user_resources WHERE user_id = 2 AND resource_id = 'pool';"
        "INSERT INTO user_resources (user_id, resource_id) VALUES (1, 'deleted');"
        "INSERT INTO user_resource_grants (user_id, resource_id) VALUES (1, 'deleted');"
        "PRAGMA foreign_keys = ON;"
        "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence,"
        " file_resource_ids) VALUES ('a1', 10, 'user', 0, '[\"sent\"]'),"
        " ('a2', 10, 'assistant', 1, '[\"pool\"]');"));
  }
  auto pairs = [](db::Connection& conn, const char* table) {
    auto rows = conn.query_map(
        fmt::format("SELECT user_id, resource_id FROM {} ORDER BY user_id, resource_id", table), {},
        [](const db::Row& r) -> Result<std::string> {
          return std::to_string(TRY(r.get_i64(0))) + " " + TRY(r.get_text(1));
        });
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<std::string>{});
  };
  // init_db runs twice on the same folder, and both starts must leave the same rows.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto conn = db::init_db(app.app());
    ASSERT_TRUE(conn) << conn.error().message();
    // Ann is listed for her sent file and the pool file, and Bo gets the pool file back. The
    // listing of the deleted resource is gone.
    EXPECT_EQ(pairs(*conn, "user_resources"),
              (std::vector<std::string>{"1 pool", "1 sent", "2 pool"}));
    // The dangling grant is removed, and Bo's pool grant is not restored when his listing comes
    // back.
    EXPECT_EQ(pairs(*conn, "user_resource_grants"), std::vector<std::string>{});
  }
}

TEST(Database, TypedReadsAndNoRows) {
  testkit::TestApp app;
  auto conn = db::get_connection(app.app());
  auto none = conn->query_row("SELECT id FROM desks WHERE id = 'x'", {},
                              [](const db::Row& r) { return r.get_text(0); });
  ASSERT_FALSE(none);
  // A query with no row fails with an error of kind kNotFound instead of returning an empty value.
  EXPECT_EQ(none.error().message(), "Query returned no rows");
  EXPECT_TRUE(none.error().is(ErrorKind::kNotFound));
  auto typed = conn->query_row("SELECT NULL AS command, 'x' AS transport_type", {},
                               [](const db::Row& r) { return r.get_text(0); });
  ASSERT_FALSE(typed);
  // Reading NULL as text fails, and the message names the column's index and its alias.
  EXPECT_EQ(typed.error().message(), "Invalid column type Null at index: 0, name: command");
  auto as_int = conn->query_row("SELECT NULL AS a, 'x' AS transport_type", {},
                                [](const db::Row& r) { return r.get_i64(1); });
  EXPECT_EQ(as_int.error().message(), "Invalid column type Text at index: 1, name: transport_type");
  // get_opt_text turns NULL into an empty optional instead of an error.
  auto opt = conn->query_row("SELECT NULL", {}, [](const db::Row& r) { return r.get_opt_text(0); });
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
}

TEST(Database, UnwritableDataFolderFailsClearly) {
  if (::geteuid() == 0) {
    // Root ignores directory permissions; use a path under a regular file instead.
    testkit::TempDir dir;
    auto blocker = dir.path() / "file";
    { std::ofstream(blocker) << "x"; }
    // The data folder is placed under a regular file, so it cannot be created even by root. The
    // error must name the database file.
    AppPaths paths{blocker / "data", dir.path(), dir.path()};
    App app(paths, testkit::TestApp::loopback_endpoints(), nullptr);
    auto conn = db::init_db(app);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("unable to open database file"), std::string::npos)
        << conn.error().message();
    EXPECT_NE(conn.error().message().find(db::kDatabaseFileName), std::string::npos);
    return;
  }
  testkit::TempDir dir;
  auto data = dir.path() / "ro";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0500);
  AppPaths paths{data, dir.path(), dir.path()};
  App app(paths, testkit::TestApp::loopback_endpoints(), nullptr);
  auto conn = db::init_db(app);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message().find("unable to open database file"), std::string::npos);
}

// An existing data folder is used where its owner put it, a link the user
// made included, and judged where it leads: one others could write in is
// tightened (the database is the user's alone), one of another account
// (who could put a database of their own there) is refused with a sentence
// and nothing is made in it.
TEST(Database, AnExistingDataFolderIsTheUsersAlone) {
  namespace fs = std::filesystem;
  const bool root = ::geteuid() == 0;  // only root can hand a folder to another account
  struct Case {
    std::string name;
    bool link;
    bool theirs;
    bool their_link = false;
  };
  for (const Case& c :
       {Case{"open to others", false, false}, Case{"a link to one", true, false},
        Case{"another account's", false, true}, Case{"a link to another account's", true, true},
        Case{"a link another account made", true, false, true}}) {
    // Cases that need another account's ownership are skipped when not running as root.
    if ((c.theirs || c.their_link) && !root) continue;
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path real = dir.path() / "real";
    fs::create_directories(real);
    ::chmod(real.c_str(), 0777);
    if (c.theirs) {
      ASSERT_EQ(::chown(real.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
    }
    const fs::path data = c.link ? dir.path() / "data" : real;
    if (c.link) fs::create_directory_symlink(real, data);
    if (c.their_link) {
      // lchown changes the owner of the link itself and leaves its target alone.
      ASSERT_EQ(::lchown(data.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
    }
    App app(AppPaths{data, dir.path(), dir.path()}, testkit::TestApp::loopback_endpoints(),
            nullptr);
    auto conn = db::init_db(app);
    struct stat info {};
    // stat follows links, so the mode is checked on the folder the link leads to.
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    if (c.theirs || c.their_link) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(),
                "The data folder " + data.string() +
                    " belongs to another account, which could change what it holds, so it is "
                    "not used. Move it away or make it yours (chown), then start again.");
      EXPECT_FALSE(fs::exists(real / db::kDatabaseFileName));
      // Another account's folder keeps its 0777 mode and gets no database file.
      EXPECT_EQ(info.st_mode & 07777, 0777u) << "another account's folder is left as it is";
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::exists(real / db::kDatabaseFileName));
    // A link the user made is kept and not replaced by a folder.
    EXPECT_EQ(fs::is_symlink(data), c.link) << "a link the user made stays";
  }
}

TEST(Database, BusyConnectionWaitsThenReportsLocked) {
  testkit::TestApp app;
  auto a = db::get_connection(app.app());
  auto b = db::get_connection(app.app());
  // BEGIN IMMEDIATE takes the write lock on a, so b's insert can only wait for it.
  ASSERT_TRUE(a->execute_batch("BEGIN IMMEDIATE"));
  // b's busy timeout is 5 s; shorten it here so the test stays quick.
  sqlite3_busy_timeout(b->raw(), 50);
  auto write = b->execute("INSERT INTO app_settings (key, value) VALUES ('k', 'v')");
  ASSERT_FALSE(write);
  // After its shortened wait, b gets SQLite's locked message.
  EXPECT_EQ(write.error().message(), "database is locked");
  // Rolling back releases the lock before the two connections go out of scope.
  ASSERT_TRUE(a->execute_batch("ROLLBACK"));
}

}  // namespace
}  // namespace tandemix
