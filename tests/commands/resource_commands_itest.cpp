// The resource commands through the real dispatcher against a temporary
// database, with the usage events caught by a loopback collector. A user is
// signed in, and the test's folder is one they dropped on the window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "commands/analytics.hpp"
#include "commands/resources.hpp"
#include "db/database.hpp"
#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "main/bridge.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/time.hpp"
#include "workspace/resources.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using testkit::CwdGuard;
using testkit::write_file;

class ResourceCommands : public ::testing::Test {
 protected:
  ResourceCommands() : m_app(endpoints()) {
    // Accept every event, whatever the collector's path.
    m_collector.on("POST", "/api/v0/events", [](const testkit::RecordedRequest&) {
      return testkit::CannedResponse::json(200, {{"code", 200}});
    });
    m_user = sign_in("Ann", "ann@example.com");
    testkit::choose(m_app.app(), {m_files.path()});
  }

  int64_t sign_in(const char* name, const char* email) {
    return ok("create_onboarding_user", Json{{"name", name}, {"email", email}}.dump())["id"]
        .get<int64_t>();
  }

  EndpointSet endpoints() {
    EndpointSet e = testkit::TestApp::loopback_endpoints();
    e.analytics_us_url = m_collector.base_url();
    e.analytics_eu_url = m_collector.base_url();
    return e;
  }

  Json ok(std::string_view name, std::string_view args) {
    auto answer = m_app.invoke_text(name, args);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message());
    if (!answer) return Json();
    return *parse_json(*answer);
  }
  std::string error(std::string_view name, std::string_view args) {
    auto answer = m_app.invoke_text(name, args);
    EXPECT_FALSE(answer) << name << " answered " << (answer ? *answer : "");
    return answer ? std::string() : answer.error().message();
  }
  Json add(const fs::path& path) {
    Json args = {{"filePath", path.string()}};
    auto answer = m_app.invoke("add_or_get_resource", args);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    return answer ? *parse_json(*answer) : Json();
  }
  db::Connection conn() { return *db::get_connection(m_app.app()); }
  std::vector<Json> file_attached_events() {
    commands::analytics_sender(m_app.app())->wait_idle();
    std::vector<Json> out;
    for (const auto& request : m_collector.requests()) {
      auto body = parse_json(request.body);
      if (body && body->is_array() && (*body)[0]["eventName"] == "file_attached")
        out.push_back((*body)[0]["props"]);
    }
    return out;
  }

  testkit::FakeHttpServer m_collector;
  testkit::TestApp m_app;
  testkit::TempDir m_files;
  int64_t m_user = 0;
};

TEST_F(ResourceCommands, AddsANewFileWithEveryColumn) {
  write_file(m_files.path() / "report.csv", std::string(1536, 'x'));
  Json record = add(m_files.path() / "report.csv");
  const std::string canonical = fs::canonical(m_files.path() / "report.csv").string();

  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "name", "resource_type", "file_type",
                                            "mime_type", "size_bytes", "checksum", "last_verified",
                                            "last_accessed", "access_count", "is_available", "tags",
                                            "description", "created_at", "updated_at"}));
  EXPECT_EQ(record["id"], sha256_hex(canonical));
  EXPECT_EQ(record["path"], canonical);
  EXPECT_EQ(record["name"], "report.csv");
  EXPECT_EQ(record["resource_type"], "file_path");
  EXPECT_EQ(record["file_type"], "data");
  EXPECT_EQ(record["mime_type"], "text/csv");
  EXPECT_EQ(record["size_bytes"], 1536);
  EXPECT_EQ(record["checksum"], sha256_hex(std::string(1536, 'x')));
  EXPECT_EQ(record["access_count"], 1);
  EXPECT_EQ(record["is_available"], true);
  EXPECT_TRUE(record["tags"].is_null());
  EXPECT_TRUE(record["description"].is_null());
  const std::string created = record["created_at"];
  EXPECT_TRUE(parse_rfc3339(created)) << created;
  EXPECT_EQ(created.find('Z'), std::string::npos);
  for (const char* key : {"last_verified", "last_accessed", "updated_at"})
    EXPECT_EQ(record[key], created);

  // The stored row reads back as the same record.
  auto c = conn();
  auto stored = workspace::get_existing_resource(c, record["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(write_json(*stored), record);

  auto events = file_attached_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"file_size_kb", 2}, {"file_type", "data"}, {"source", "local"}}));
}

TEST_F(ResourceCommands, AddingAgainReusesTheRowAndSendsNoSecondEvent) {
  fs::create_directory(m_files.path() / "sub");
  write_file(m_files.path() / "sub" / "a.txt", "hello");
  fs::create_symlink(m_files.path() / "sub", m_files.path() / "alias");
  Json first = add(m_files.path() / "sub" / "a.txt");
  Json second = add(m_files.path() / "alias" / "a.txt");
  Json third;
  {
    CwdGuard cwd(m_files.path());
    third = ok("add_or_get_resource", R"({"filePath":"sub/a.txt"})");
  }
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["access_count"], 2);
  EXPECT_EQ(third["access_count"], 3);
  EXPECT_EQ(third["name"], "a.txt");  // the first add's name stays
  EXPECT_EQ(third["created_at"], first["created_at"]);
  auto c = conn();
  EXPECT_EQ(*c.query_row("SELECT COUNT(*) FROM resources", {},
                         [](const db::Row& r) { return r.get_i64(0); }),
            1);
  EXPECT_EQ(file_attached_events().size(), 1u);

  // Same content at another path: ids come from paths, not content.
  write_file(m_files.path() / "copy.txt", "hello");
  Json copy = add(m_files.path() / "copy.txt");
  EXPECT_NE(copy["id"], first["id"]);
  EXPECT_EQ(copy["checksum"], first["checksum"]);
}

TEST_F(ResourceCommands, PathFailuresAndOddFiles) {
  const std::string missing = (m_files.path() / "missing.txt").string();
  EXPECT_EQ(error("add_or_get_resource", Json{{"filePath", missing}}.dump()),
            "File not found: " + missing);
  EXPECT_EQ(error("add_or_get_resource", R"({"filePath":5})"),
            "invalid args `filePath` for command `add_or_get_resource`: invalid type: integer `5`, "
            "expected a string");

  fs::create_symlink(m_files.path() / "nowhere", m_files.path() / "dangling.txt");
  const std::string dangling = (m_files.path() / "dangling.txt").string();
  EXPECT_EQ(error("add_or_get_resource", Json{{"filePath", dangling}}.dump()),
            "File not found: " + dangling);

  // A directory named like a table entry is recorded; its content has no checksum.
  fs::create_directory(m_files.path() / "notes.md");
  Json dir_record = add(m_files.path() / "notes.md");
  EXPECT_EQ(dir_record["file_type"], "text");
  EXPECT_TRUE(dir_record["checksum"].is_null());
  // Any other directory fails at the sniff.
  fs::create_directory(m_files.path() / "folder");
  EXPECT_EQ(
      error("add_or_get_resource", Json{{"filePath", (m_files.path() / "folder").string()}}.dump()),
      "Failed to read file: Is a directory (os error 21)");

  // A link whose target name is not UTF-8: stored with the replacement
  // character, and the answer is still valid JSON.
  write_file(m_files.path() / "\xff\xfe.bin", "x");
  fs::create_symlink(m_files.path() / "\xff\xfe.bin", m_files.path() / "link.txt");
  Json odd = add(m_files.path() / "link.txt");
  const std::string lossy =
      fs::canonical(m_files.path()).string() + "/\xef\xbf\xbd\xef\xbf\xbd.bin";
  EXPECT_EQ(odd["path"], lossy);
  EXPECT_EQ(odd["id"], sha256_hex(lossy));
  EXPECT_EQ(odd["name"], "link.txt");
}

TEST_F(ResourceCommands, GetResourceRefreshesAvailabilityOnlyWhenItChanges) {
  write_file(m_files.path() / "a.txt", "a");
  Json added = add(m_files.path() / "a.txt");
  const std::string id = added["id"];
  const std::string args = Json{{"resourceId", id}}.dump();

  Json same = ok("get_resource", args);
  EXPECT_EQ(same, added);

  fs::remove(m_files.path() / "a.txt");
  Json gone = ok("get_resource", args);
  EXPECT_EQ(gone["is_available"], false);
  EXPECT_NE(gone["last_verified"], added["last_verified"]);
  Json again = ok("get_resource", args);
  EXPECT_EQ(again["last_verified"], gone["last_verified"]);  // nothing written the second time

  EXPECT_EQ(error("get_resource", R"({"resourceId":"nope"})"),
            "Resource not found: Query returned no rows");

  // A row that cannot be read counts as missing.
  auto c = conn();
  ASSERT_TRUE(c.execute("UPDATE resources SET access_count = 1099511627776 WHERE id = ?1", {id}));
  EXPECT_EQ(error("get_resource", args).rfind("Resource not found: ", 0), 0u);
}

TEST_F(ResourceCommands, VerifyMarksDeletedFilesAndAddRestoresThem) {
  EXPECT_EQ(ok("verify_resources", "{}"), 0);
  write_file(m_files.path() / "keep.txt", "k");
  write_file(m_files.path() / "drop.txt", "d");
  Json keep = add(m_files.path() / "keep.txt");
  Json drop = add(m_files.path() / "drop.txt");
  fs::remove(m_files.path() / "drop.txt");

  EXPECT_EQ(ok("verify_resources", "{}"), 2);
  Json listed = ok("list_resources", "{}");
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& row : listed) EXPECT_EQ(row["is_available"], row["id"] == keep["id"]) << row;
  auto c = conn();
  auto available = [&](const Json& record) {
    return *c.query_row("SELECT is_available FROM resources WHERE id = ?1",
                        {record["id"].get<std::string>()},
                        [](const db::Row& r) { return r.get_bool(0); });
  };
  EXPECT_FALSE(available(drop));
  EXPECT_TRUE(available(keep));

  write_file(m_files.path() / "drop.txt", "back");
  Json back = add(m_files.path() / "drop.txt");
  EXPECT_EQ(back["is_available"], true);
  EXPECT_EQ(back["access_count"], 2);
  EXPECT_TRUE(available(drop));
}

// The statement prepares, then fails while stepping: an error, not a count.
TEST_F(ResourceCommands, VerifyReportsAQueryThatFailsWhileStepping) {
  auto c = conn();
  ASSERT_TRUE(c.execute("DROP TABLE resources"));
  ASSERT_TRUE(
      c.execute("CREATE VIEW resources AS SELECT 'r1' AS id, json_extract('not json', '$') AS "
                "path, NULL AS last_accessed"));
  EXPECT_EQ(error("verify_resources", "{}").rfind("Failed to process query results: ", 0), 0u);
}

TEST_F(ResourceCommands, VerifyChecksAtMostOneHundredRecentRows) {
  auto c = conn();
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(c.execute(
        "INSERT INTO resources (id, path, name, resource_type) VALUES (?1, ?2, 'n', 'file_path')",
        {"id" + std::to_string(i), "/nonexistent/" + std::to_string(i)}));
  // Accessed long ago: never a candidate.
  ASSERT_TRUE(
      c.execute("INSERT INTO resources (id, path, name, resource_type, last_accessed) VALUES "
                "('old', '/x', 'n', 'f', "
                "'2001-01-01T00:00:00+00:00')"));
  EXPECT_EQ(ok("verify_resources", "{}"), 100);
  auto unavailable = c.query_row("SELECT COUNT(*) FROM resources WHERE is_available = 0", {},
                                 [](const db::Row& r) { return r.get_i64(0); });
  EXPECT_EQ(*unavailable, 100);
  auto old_checked = c.query_row("SELECT last_verified FROM resources WHERE id = 'old'", {},
                                 [](const db::Row& r) { return r.get_opt_text(0); });
  EXPECT_FALSE(*old_checked);
}

TEST_F(ResourceCommands, ListFilters) {
  write_file(m_files.path() / "one.txt", "1");
  write_file(m_files.path() / "two.png", "2");
  write_file(m_files.path() / "three.txt", "3");
  add(m_files.path() / "one.txt");
  add(m_files.path() / "two.png");
  add(m_files.path() / "three.txt");
  add(m_files.path() / "two.png");
  auto c = conn();
  // Pin the order of use; the texts compare as text.
  ASSERT_TRUE(c.execute(
      "UPDATE resources SET last_accessed = '2030-01-01T00:00:00+00:00' WHERE name = 'one.txt'"));
  ASSERT_TRUE(c.execute(
      "UPDATE resources SET last_accessed = '2030-01-02T00:00:00+00:00' WHERE name = 'two.png'"));
  ASSERT_TRUE(c.execute(
      "UPDATE resources SET last_accessed = '2030-01-03T00:00:00+00:00' WHERE name = 'three.txt'"));
  // A document of the user's own: never used, of its own type, with a quote.
  ASSERT_TRUE(c.execute(
      "INSERT INTO resources (id, path, name, resource_type, access_count, last_accessed) VALUES "
      "('doc', '/docs/x.md', 'x.md', 'it''s', 0, '2030-01-09T00:00:00+00:00')"));
  ASSERT_TRUE(
      c.execute("INSERT INTO user_resources (user_id, resource_id) VALUES (?1, 'doc')", {m_user}));
  // Files that are not the user's own, the most recent and most used of
  // all: another account's, and one the application registered.
  ASSERT_TRUE(c.execute("INSERT INTO users (email, name) VALUES ('bo@example.com', 'Bo')"));
  for (const char* id : {"theirs", "registered"})
    ASSERT_TRUE(c.execute(
        "INSERT INTO resources (id, path, name, resource_type, access_count, last_accessed) "
        "VALUES (?1, ?2, ?3, 'file_path', 99, '2031-01-01T00:00:00+00:00')",
        {id, std::string("/elsewhere/") + id, std::string(id) + ".txt"}));
  ASSERT_TRUE(
      c.execute("INSERT INTO user_resources (user_id, resource_id) SELECT id, 'theirs' FROM users "
                "WHERE email = 'bo@example.com'"));
  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["name"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(ok("list_resources", "{}")), (V{"x.md", "three.txt", "two.png", "one.txt"}));
  EXPECT_EQ(names(ok("list_resources", R"({"filter":null})")),
            (V{"x.md", "three.txt", "two.png", "one.txt"}));
  EXPECT_EQ(names(ok("list_resources", R"({"filter":{"Recent":{"limit":2}}})")),
            (V{"x.md", "three.txt"}));
  EXPECT_EQ(names(ok("list_resources", R"({"filter":{"Recent":{"limit":0}}})")), V{});
  auto popular = names(ok("list_resources", R"({"filter":{"Popular":{"limit":3}}})"));
  ASSERT_EQ(popular.size(), 3u);
  EXPECT_EQ(popular[0], "two.png");
  EXPECT_EQ(std::count(popular.begin(), popular.end(), "x.md"), 0);
  EXPECT_EQ(names(ok("list_resources", R"({"filter":{"Type":{"resource_type":"file_path"}}})")),
            (V{"three.txt", "two.png", "one.txt"}));
  EXPECT_EQ(names(ok("list_resources", R"({"filter":{"Type":{"resource_type":"it's"}}})")),
            V{"x.md"});
  EXPECT_EQ(names(ok("list_resources", R"({"filter":{"Type":{"resource_type":"x' OR '1'='1"}}})")),
            V{});

  // A row whose file is gone is listed, marked as such (the page shows it
  // "Missing"), whatever the store said before.
  const Json recent = ok("list_resources", R"({"filter":{"Recent":{"limit":1}}})");
  EXPECT_EQ(names(recent), V{"x.md"});
  EXPECT_EQ(recent[0]["is_available"], false) << "/docs/x.md is not on disk";

  // Rejected forms fail before the body runs.
  const std::string array_form = error("list_resources", R"({"filter":{"Recent":[5]}})");
  EXPECT_EQ(array_form.rfind("invalid args `filter` for command `list_resources`: ", 0), 0u)
      << array_form;
  EXPECT_EQ(error("list_resources", R"({"filter":"Recent"})").rfind("invalid args `filter`", 0),
            0u);
  EXPECT_EQ(error("list_resources", R"({"filter":{"Recent":{"limit":5.0}}})")
                .rfind("invalid args `filter`", 0),
            0u);

  // A row that cannot be read fails the list with the database's text alone.
  ASSERT_TRUE(c.execute("UPDATE resources SET created_at = NULL WHERE name = 'one.txt'"));
  EXPECT_EQ(error("list_resources", "{}"),
            "Invalid column type Null at index: 14, name: created_at");
}

TEST_F(ResourceCommands, RemoveResource) {
  write_file(m_files.path() / "a.txt", "a");
  Json added = add(m_files.path() / "a.txt");
  EXPECT_TRUE(ok("remove_resource", Json{{"resourceId", added["id"]}}.dump()).is_null());
  EXPECT_EQ(ok("list_resources", "{}").size(), 0u);
  EXPECT_TRUE(ok("remove_resource", R"({"resourceId":"no-such-id"})").is_null());
  EXPECT_TRUE(fs::exists(m_files.path() / "a.txt"));  // only the record goes
  // Nobody had it any more: the row is gone too.
  EXPECT_EQ(error("get_resource", Json{{"resourceId", added["id"]}}.dump()),
            "Resource not found: Query returned no rows");
}

// The list and the removal are the signed-in user's: nobody signed in is
// refused, and one account's removal of a file both added leaves the other's.
TEST_F(ResourceCommands, ListAndRemoveActOnTheSignedInUsersFiles) {
  write_file(m_files.path() / "shared.txt", "s");
  write_file(m_files.path() / "hers.txt", "h");
  const std::string shared = add(m_files.path() / "shared.txt")["id"];
  const std::string hers = add(m_files.path() / "hers.txt")["id"];
  ASSERT_TRUE(m_app.invoke("logout"));
  EXPECT_EQ(error("list_resources", "{}"), "Not authenticated");
  EXPECT_EQ(error("remove_resource", Json{{"resourceId", hers}}.dump()), "Not authenticated");

  sign_in("Bo", "bo@example.com");
  EXPECT_EQ(ok("list_resources", "{}"), Json::array());
  // What she chose in this run is not his choice.
  EXPECT_EQ(error("add_or_get_resource",
                  Json{{"filePath", (m_files.path() / "hers.txt").string()}}.dump()),
            "This file was not chosen in the file dialog or dropped on the window: " +
                (m_files.path() / "hers.txt").string());
  testkit::choose(m_app.app(), {m_files.path() / "shared.txt"});
  add(m_files.path() / "shared.txt");
  // Her file stays hers: his removal of it changes nothing.
  EXPECT_TRUE(ok("remove_resource", Json{{"resourceId", hers}}.dump()).is_null());
  EXPECT_TRUE(ok("remove_resource", Json{{"resourceId", shared}}.dump()).is_null());
  EXPECT_EQ(ok("list_resources", "{}"), Json::array());

  sign_in("Ann", "ann@example.com");
  std::set<std::string> ids;
  for (const auto& r : ok("list_resources", "{}")) ids.insert(r["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{shared, hers}));
  EXPECT_EQ(ok("get_resource", Json{{"resourceId", shared}}.dump())["is_available"], true);
}

// A path the page merely names is refused, whether or not the file exists,
// and leaves nothing behind: no row, nothing recorded as anybody's, no usage
// event. The same file chosen is added.
TEST_F(ResourceCommands, AddsOnlyWhatTheUserChose) {
  testkit::TempDir elsewhere;
  write_file(elsewhere.path() / "keys" / "id_ed25519", "private key");
  const fs::path key = elsewhere.path() / "keys" / "id_ed25519";
  const fs::path missing = elsewhere.path() / "keys" / "missing";
  fs::create_symlink(key, m_files.path() / "innocent.txt");
  for (const fs::path& path : {key, missing, m_files.path() / "innocent.txt"})
    EXPECT_EQ(
        error("add_or_get_resource", Json{{"filePath", path.string()}}.dump()),
        "This file was not chosen in the file dialog or dropped on the window: " + path.string());
  {
    CwdGuard cwd(elsewhere.path());
    EXPECT_EQ(error("add_or_get_resource", R"({"filePath":"keys/id_ed25519"})"),
              "This file was not chosen in the file dialog or dropped on the window: "
              "keys/id_ed25519");
  }
  auto c = conn();
  for (const char* table : {"resources", "user_resources"})
    EXPECT_EQ(*c.query_row(std::string("SELECT COUNT(*) FROM ") + table, {},
                           [](const db::Row& r) { return r.get_i64(0); }),
              0)
        << table;
  EXPECT_TRUE(file_attached_events().empty());

  testkit::choose(m_app.app(), {key});
  EXPECT_EQ(add(key)["name"], "id_ed25519");
  ASSERT_EQ(ok("list_resources", "{}").size(), 1u);
}

TEST_F(ResourceCommands, ConversationResourcesFromUserItems) {
  write_file(m_files.path() / "a.txt", "a");
  write_file(m_files.path() / "b.txt", "b");
  write_file(m_files.path() / "c.txt", "c");
  const std::string a = add(m_files.path() / "a.txt")["id"];
  const std::string b = add(m_files.path() / "b.txt")["id"];
  const std::string cid = add(m_files.path() / "c.txt")["id"];
  fs::remove(m_files.path() / "b.txt");
  ok("verify_resources", "{}");  // b is unavailable but still listed for the conversation

  auto c = conn();
  ASSERT_TRUE(c.execute("INSERT INTO users (email, name) VALUES ('u@example.com', 'U')"));
  ASSERT_TRUE(c.execute(
      "INSERT INTO desks (id, name, category, integrations) VALUES ('desk-1', 'D', 'c', '[]')"));
  ASSERT_TRUE(
      c.execute("INSERT INTO conversations (user_id, desk_id, title) VALUES (1, 'desk-1', 'T')"));
  ASSERT_TRUE(c.execute(
      "INSERT INTO conversations (user_id, desk_id, title) VALUES (1, 'desk-1', 'Empty')"));
  int seq = 0;
  auto item = [&](const char* type, std::optional<std::string> ids) {
    ASSERT_TRUE(
        c.execute("INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
                  "file_resource_ids) "
                  "VALUES (?1, 1, ?2, ?3, ?4)",
                  {"item-" + std::to_string(seq), type, seq, ids}));
    ++seq;
  };
  item("user", Json::array({a, a}).dump());
  item("user", Json::array({a, b, "unknown-id"}).dump());
  item("user", "not json");
  item("user", R"(["x", 5])");
  item("user", std::nullopt);
  item("assistant", Json::array({cid}).dump());  // only user items count

  Json found = ok("get_conversation_resources", R"({"conversationId":1})");
  std::set<std::string> ids;
  for (const auto& r : found) ids.insert(r["id"].get<std::string>());
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));
  EXPECT_EQ(ok("get_conversation_resources", R"({"conversationId":2})"), Json::array());
  EXPECT_EQ(error("get_conversation_resources", R"({"conversationId":"1"})")
                .rfind("invalid args `conversationId`", 0),
            0u);
}

// A removed file's messages go on naming it: every user item that carried
// it keeps its name and kind in its metadata, whenever the item was stored
// and whatever the metadata held; an item whose metadata is not an object is
// left as it is, and removing the file twice names it once.
TEST_F(ResourceCommands, RemovedFileKeepsItsNameWithTheMessagesThatCarriedIt) {
  write_file(m_files.path() / "q3.pdf", "%PDF-1.4\n");
  write_file(m_files.path() / "kept.txt", "k");
  const std::string q3 = add(m_files.path() / "q3.pdf")["id"];
  const std::string kept = add(m_files.path() / "kept.txt")["id"];
  const std::string desk = ok("create_desk", R"({"name":"D","category":"c"})")["id"];
  const int64_t conversation =
      ok("create_conversation_for_desk", Json{{"deskId", desk}}.dump())["id"].get<int64_t>();

  struct Row {
    const char* type;
    std::optional<std::string> ids;
    std::optional<std::string> metadata;
    std::optional<Json> kept_after;  // null: the metadata stays as it was
  };
  const Json entry = {{"id", q3}, {"name", "q3.pdf"}, {"file_type", "pdf"}};
  const Json other = {{"id", "earlier"}, {"name", "old.txt"}, {"file_type", "text"}};
  const std::vector<Row> rows = {
      // stored by an earlier release: no metadata
      {"user", Json::array({kept, q3}).dump(), std::nullopt, Json{{"attachments", {entry}}}},
      // metadata of its own: kept beside
      {"user", Json::array({q3}).dump(), R"({"failure":null})",
       Json{{"failure", nullptr}, {"attachments", {entry}}}},
      {"user", Json::array({q3}).dump(), Json{{"attachments", {other}}}.dump(),
       Json{{"attachments", {other, entry}}}},
      // whatever the page stored under `attachments`: texts are no entries
      {"user", Json::array({q3}).dump(), Json{{"attachments", {"q3.pdf", other}}}.dump(),
       Json{{"attachments", {"q3.pdf", other, entry}}}},
      {"user", Json::array({q3}).dump(), Json{{"attachments", "q3.pdf"}}.dump(),
       Json{{"attachments", {entry}}}},
      {"user", Json::array({q3}).dump(),
       Json{{"attachments", Json::object({{"name", "q3.pdf"}, {"kind", "pdf"}})}}.dump(),
       Json{{"attachments", {entry}}}},
      {"user", Json::array({kept}).dump(), std::nullopt, std::nullopt},  // another file
      {"user", Json::array({q3}).dump(), "not json", std::nullopt},
      {"user", Json::array({q3}).dump(), "[1]", std::nullopt},
      {"user", "not json", std::nullopt, std::nullopt},
      {"assistant", Json::array({q3}).dump(), std::nullopt, std::nullopt},
  };
  auto c = conn();
  for (size_t i = 0; i < rows.size(); ++i)
    ASSERT_TRUE(
        c.execute("INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
                  "file_resource_ids, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  {"item-" + std::to_string(i), conversation, rows[i].type, static_cast<int64_t>(i),
                   rows[i].ids, rows[i].metadata}));

  for (int twice = 0; twice < 2; ++twice)
    EXPECT_TRUE(ok("remove_resource", Json{{"resourceId", q3}}.dump()).is_null());
  EXPECT_EQ(error("get_resource", Json{{"resourceId", q3}}.dump()),
            "Resource not found: Query returned no rows");

  Json items = ok("load_chat_message_items", Json{{"conversationId", conversation}}.dump());
  ASSERT_EQ(items.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& metadata = items[i]["metadata"];
    if (!rows[i].kept_after) {
      EXPECT_EQ(metadata, rows[i].metadata ? Json(*rows[i].metadata) : Json());
      continue;
    }
    ASSERT_TRUE(metadata.is_string());
    EXPECT_EQ(*parse_json(metadata.get<std::string>()), *rows[i].kept_after);
  }
}

// A file deleted from disk after it was added stays listed, marked as gone
// (in the store too), and as there again once it is back; opening it in the
// system viewer fails with the fact the page words ("report-00.txt is no
// longer on disk") beside the text it shows under Details.
TEST_F(ResourceCommands, AFileGoneFromDiskIsListedAsGoneAndOpeningItSaysSo) {
  auto opener = std::make_shared<testkit::RecordingOpener>();
  m_app.app().set_opener(opener);
  const fs::path report = m_files.path() / "report-00.txt";
  write_file(report, "figures");
  const std::string id = add(report)["id"];
  auto available = [&]() -> std::optional<bool> {
    for (const auto& row : ok("list_resources", R"({"filter":null})"))
      if (row["id"] == id) return row["is_available"].get<bool>();
    return std::nullopt;
  };
  auto stored = [&] {
    return conn().query_row("SELECT is_available FROM resources WHERE id = ?1", {id},
                            [](const db::Row& r) { return r.get_i64(0); });
  };
  EXPECT_EQ(available(), true);

  fs::remove(report);
  auto opened = m_app.invoke("open_file_external", Json{{"filePath", report.string()}});
  ASSERT_FALSE(opened);
  EXPECT_EQ(*parse_json(bridge::error_envelope(opened.error())),
            (Json{{"ok", false},
                  {"error", "File not found: " + report.string()},
                  {"failure",
                   {{"vendor", nullptr},
                    {"step", "other"},
                    {"statusCode", nullptr},
                    {"unreachable", false},
                    {"reason", "file_missing"},
                    {"exitStatus", nullptr},
                    {"signal", nullptr}}}}));
  EXPECT_TRUE(opener->opened().empty());
  EXPECT_EQ(available(), false);
  EXPECT_EQ(stored().value_or(-1), 0);

  write_file(report, "figures again");
  EXPECT_EQ(available(), true);
  EXPECT_EQ(stored().value_or(-1), 1);
}

// Every command that previews, opens or adds a file says a file gone from
// disk by the same fact, whatever its own text; and the size the store
// answers is the file's size now: after it was written again and added
// again, and after it was rewritten in place.
TEST_F(ResourceCommands, AGoneFileIsToldByItsFactOnEveryPathAndItsSizeIsItsSizeNow) {
  m_app.app().set_opener(std::make_shared<testkit::RecordingOpener>());
  const fs::path report = m_files.path() / "report-00.txt";
  write_file(report, "nine byte");
  const std::string id = add(report)["id"];
  ASSERT_EQ(ok("get_resource", Json{{"resourceId", id}}.dump())["size_bytes"], 9);

  fs::remove(report);
  const Json file_arg = {{"filePath", report.string()}};
  for (const char* command : {"read_file_content", "open_file_external", "add_or_get_resource"}) {
    SCOPED_TRACE(command);
    auto answer = m_app.invoke(command, file_arg);
    ASSERT_FALSE(answer);
    auto envelope = *parse_json(bridge::error_envelope(answer.error()));
    EXPECT_EQ(envelope["error"], "File not found: " + report.string());
    EXPECT_EQ(envelope["failure"]["reason"], "file_missing");
  }
  EXPECT_EQ(ok("get_resource", Json{{"resourceId", id}}.dump())["is_available"], false);

  auto listed_size = [&]() -> Json {
    for (const auto& row : ok("list_resources", R"({"filter":null})"))
      if (row["id"] == id) return row["size_bytes"];
    return nullptr;
  };
  auto stored_size = [&] {
    return conn().query_row("SELECT size_bytes FROM resources WHERE id = ?1", {id},
                            [](const db::Row& r) { return r.get_i64(0); });
  };
  write_file(report, "fifteen bytes!\n");
  Json again = add(report);
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["size_bytes"], 15);
  EXPECT_EQ(again["is_available"], true);
  EXPECT_EQ(ok("get_resource", Json{{"resourceId", id}}.dump())["size_bytes"], 15);
  EXPECT_EQ(stored_size().value_or(-1), 15);

  write_file(report, "twenty bytes, now!!\n");
  EXPECT_EQ(listed_size(), 20);
  EXPECT_EQ(stored_size().value_or(-1), 20);
  write_file(report, "4 b\n");
  EXPECT_EQ(ok("get_resource", Json{{"resourceId", id}}.dump())["size_bytes"], 4);
}

}  // namespace
}  // namespace tandemix
