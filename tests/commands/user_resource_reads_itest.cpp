// The page's file reads of the signed-in user's own files: a file two
// folders below home (outside the compiled scope) is readable once the user
// chose it (the file dialog's or a drop's admission) and added it, after a
// restart too, and only for that user while signed in and while the
// resource exists. A path the page merely names grants nothing, now or after
// a restart; another local account reaches none of the first one's files.
// Real commands, a real database file, a temporary home folder.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "accounts/auth_state.hpp"
#include "commands/platform.hpp"
#include "db/database.hpp"
#include "file_policy/grants.hpp"
#include "kit/test_kit.hpp"
#include "main/bootstrap.hpp"
#include "main/dispatcher.hpp"
#include "support/encoding.hpp"
#include "workspace/resources.hpp"
#include "workspace/startup.hpp"

namespace tandemix::commands {
namespace {

namespace fs = std::filesystem;
using testkit::write_file;

// The native file dialog: answers the next pick.
class PickingDialogs : public platform::Dialogs {
 public:
  std::vector<std::string> next_pick;
  void open(platform::OpenDialogRequest,
            std::function<void(std::vector<std::string>)> done) override {
    done(next_pick);
  }
  void message(platform::MessageDialogRequest, std::function<void(bool)> done) override {
    done(false);
  }
};

// A platform call as the page makes it, as its answer text.
Result<std::string> platform_call(App& app, std::string_view name, const Json& args) {
  std::promise<Result<std::string>> answer;
  handle_platform_command(app, name, args, "main", app_context::CallOrigin::local(),
                          [&](Result<std::string> r) { answer.set_value(std::move(r)); });
  return answer.get_future().get();
}

dispatch::Answer invoke(App& app, std::string_view name, const Json& payload) {
  std::promise<dispatch::Answer> answer;
  dispatch::dispatch(app, name, payload,
                     [&](dispatch::Answer a) { answer.set_value(std::move(a)); });
  return answer.get_future().get();
}

std::string not_chosen(const fs::path& path) {
  return "This file was not chosen in the file dialog or dropped on the window: " + path.string();
}
std::string refused(const fs::path& path) { return "forbidden path: " + path.string(); }

struct UserFilesFixture {
  testkit::TestApp test;
  std::shared_ptr<PickingDialogs> dialogs = std::make_shared<PickingDialogs>();
  std::shared_ptr<testkit::RecordingOpener> opener = std::make_shared<testkit::RecordingOpener>();
  fs::path home = test.app().paths().home_dir;
  fs::path beach = home / "Pictures" / "Trip" / "beach.png";
  fs::path report = home / "Documents" / "Reports" / "q3.pdf";

  UserFilesFixture() {
    test.app().set_dialogs(dialogs);
    test.app().set_opener(opener);
    write_file(beach, "\x89PNG beach");
    write_file(report, "%PDF-1.4 q3");
  }

  // "ok" when the page may read the file (and gets its bytes), else the
  // refusal text.
  std::string read(const fs::path& path, App* app = nullptr) {
    auto answer = platform_call(app ? *app : test.app(), "plugin:fs|read_file",
                                Json{{"path", path.string()}});
    if (!answer) return answer.error().message();
    const std::string want = "\"" + base64_encode(testkit::read_file(path)) + "\"";
    return *answer == want ? "ok" : "wrong bytes: " + *answer;
  }

  Json ok(std::string_view name, const Json& payload) {
    auto answer = test.invoke(name, payload);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message());
    return answer ? *parse_json(*answer) : Json();
  }
  int64_t sign_in(const char* name, const char* email) {
    return ok("create_onboarding_user", {{"name", name}, {"email", email}})["id"].get<int64_t>();
  }
  // Chosen in the file dialog, then added, as the attach button does.
  std::string add(const fs::path& path) {
    dialogs->next_pick = {path.string()};
    auto picked =
        platform_call(test.app(), "plugin:dialog|open", Json{{"options", {{"multiple", true}}}});
    EXPECT_TRUE(picked) << path;
    return ok("add_or_get_resource", {{"filePath", path.string()}})["id"].get<std::string>();
  }
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    for (const auto& r : ok("list_resources", {{"filter", nullptr}}))
      names.push_back(r["name"].get<std::string>());
    return names;
  }
};

// A second process on the same data folder and home, its session restored:
// what the user chose in the first one is gone, what they added is not.
std::unique_ptr<App> restart(UserFilesFixture& f) {
  auto events = std::make_shared<testkit::RecordingEventSink>();
  auto reopened =
      build_app(f.test.app().paths(), testkit::TestApp::loopback_endpoints(), events, false);
  EXPECT_TRUE(workspace::init_workspace_db(*reopened));
  auto restored = invoke(*reopened, "restore_session", Json::object());
  EXPECT_TRUE(restored) << restored.error().message();
  EXPECT_NE(restored.value_or("null"), "null") << "the session was not restored";
  return reopened;
}

TEST(UserResourceReads, AddedFilesOpenForTheirUserUntilRemovedOrSignedOut) {
  UserFilesFixture f;
  // Two folders below home: outside the compiled scope.
  EXPECT_EQ(f.read(f.beach), refused(f.beach));

  f.sign_in("Ann", "ann@example.com");
  EXPECT_EQ(f.read(f.beach), refused(f.beach)) << "signed in, but not her resource yet";
  const std::string beach_id = f.add(f.beach);
  f.add(f.report);
  EXPECT_EQ(f.read(f.beach), "ok");
  EXPECT_EQ(f.read(f.report), "ok");
  // Another file of the same folder is not admitted with it.
  write_file(f.beach.parent_path() / "dunes.png", "dunes");
  EXPECT_EQ(f.read(f.beach.parent_path() / "dunes.png"),
            refused(f.beach.parent_path() / "dunes.png"));

  // Signed out: nobody's files, not even what she chose in this run.
  ASSERT_TRUE(f.test.invoke("logout"));
  EXPECT_EQ(f.read(f.beach), refused(f.beach));

  // Another user does not read Ann's files; his own open for him only.
  f.sign_in("Bo", "bo@example.com");
  EXPECT_EQ(f.read(f.beach), refused(f.beach));
  EXPECT_EQ(f.read(f.report), refused(f.report));
  fs::path his = f.home / "Music" / "Live" / "set.png";
  write_file(his, "set");
  f.add(his);
  EXPECT_EQ(f.read(his), "ok");
  // The same file added by both is readable by both.
  f.add(f.report);
  EXPECT_EQ(f.read(f.report), "ok");

  // Ann again: hers, not his (his choice in this run is not hers).
  f.sign_in("Ann", "ann@example.com");
  EXPECT_EQ(f.read(f.beach), "ok");
  EXPECT_EQ(f.read(his), refused(his));

  // A removed resource's file is refused again, and no row of it is left.
  ASSERT_TRUE(f.test.invoke("remove_resource", {{"resourceId", beach_id}}));
  EXPECT_EQ(f.read(f.beach), refused(f.beach));
  auto conn = db::get_connection(f.test.app());
  ASSERT_TRUE(conn);
  EXPECT_EQ(*conn->query_row("SELECT COUNT(*) FROM user_resources WHERE resource_id = ?1",
                             {beach_id}, [](const db::Row& r) { return r.get_i64(0); }),
            0);
  EXPECT_EQ(f.read(f.report), "ok");
}

TEST(UserResourceReads, ReadableAfterARestartForTheUserSignedInAgain) {
  UserFilesFixture f;
  f.sign_in("Ann", "ann@example.com");
  f.add(f.beach);
  f.add(f.report);
  EXPECT_EQ(f.read(f.beach), "ok");

  // A second process on the same data folder and home: nothing admitted
  // until the session is restored, then the same files as before.
  auto events = std::make_shared<testkit::RecordingEventSink>();
  auto reopened =
      build_app(f.test.app().paths(), testkit::TestApp::loopback_endpoints(), events, false);
  ASSERT_TRUE(workspace::init_workspace_db(*reopened));
  EXPECT_EQ(f.read(f.beach, reopened.get()), refused(f.beach));
  auto restored = invoke(*reopened, "restore_session", Json::object());
  ASSERT_TRUE(restored) << restored.error().message();
  ASSERT_NE(*restored, "null") << "the session was not restored";
  EXPECT_EQ(f.read(f.beach, reopened.get()), "ok");
  EXPECT_EQ(f.read(f.report, reopened.get()), "ok");
  reopened->tasks().wait_idle();
}

// What the user's own files admit is single regular files, by the path the
// store holds, checked where the name really leads.
TEST(UserResourceReads, FilesOnlyAndNoPathTricks) {
  UserFilesFixture f;
  f.sign_in("Ann", "ann@example.com");
  const fs::path pictures = f.home / "Pictures";

  // A folder named like an image (two levels below home, outside the
  // compiled scope) is a resource of its own; it admits neither itself nor
  // the files inside it.
  fs::path album = pictures / "Trip" / "Album.png";
  write_file(album / "inside.png", "inside");
  f.add(album);
  f.add(f.beach);
  // In the next run her choices are gone; only her own files count.
  auto reopened = restart(f);
  App* app = reopened.get();
  EXPECT_EQ(f.read(album / "inside.png", app), refused(album / "inside.png"));
  EXPECT_EQ(f.read(album, app), refused(album));
  ASSERT_EQ(f.read(f.beach, app), "ok");

  // ".." in a plain path is refused before anything is looked up.
  auto dotted =
      platform_call(*app, "plugin:fs|read_file",
                    {{"path", (pictures / "Trip" / ".." / "Trip" / "beach.png").string()}});
  ASSERT_FALSE(dotted);
  EXPECT_NE(dotted.error().message().find("cannot traverse directory"), std::string::npos);

  // A link to the resource's file from elsewhere reads the resource (the
  // name resolves to it); a link put where the resource was leads away and
  // is refused, and so is a folder swapped for a link on the way.
  fs::path secret = f.home / "Private" / "Keys" / "id.txt";
  write_file(secret, "secret");
  fs::create_directories(f.home / "Music");
  fs::create_symlink(f.beach, f.home / "Music" / "beach-link.png");
  EXPECT_EQ(f.read(f.home / "Music" / "beach-link.png", app), "ok");

  fs::rename(f.beach, pictures / "Trip" / "moved.png");
  fs::create_symlink(secret, f.beach);
  EXPECT_EQ(f.read(f.beach, app), refused(f.beach));
  fs::remove(f.beach);

  fs::rename(pictures / "Trip", pictures / "Trip-old");
  fs::create_symlink(secret.parent_path(), pictures / "Trip");
  write_file(secret.parent_path() / "beach.png", "not the beach");
  EXPECT_EQ(f.read(f.beach, app), refused(f.beach));
  reopened->tasks().wait_idle();
}

// A page script names files it was never given: adding them is refused and
// grants no read, in this run and after a restart, through every command
// that takes a path. The same kind of file chosen in the dialog is added
// and previews, after a restart too.
TEST(UserResourceReads, APathThePageNamesGrantsNothing) {
  UserFilesFixture f;
  const fs::path key = f.home / ".ssh" / "id_ed25519";
  const fs::path config = f.home / ".config" / "other-app" / "token.json";
  const fs::path hidden = f.home / ".config" / ".secrets" / "session";
  const fs::path keyring = f.home / ".local" / "share" / "keyrings" / "login.keyring";
  const fs::path cookies = f.home / ".mozilla" / "firefox" / "a1.default" / "cookies.sqlite";
  const fs::path binary = f.home / "Archive" / "2023" / "photo.bin";
  const fs::path missing = f.home / "Archive" / "2023" / "gone.bin";
  write_file(key, "-----BEGIN OPENSSH PRIVATE KEY-----");
  write_file(config, R"({"token":"t0ken"})");
  write_file(hidden, "session");
  write_file(keyring, "keyring");
  write_file(cookies, "SQLite format 3");
  write_file(binary, std::string("\x00\x01\x02\xff", 4));
  const std::vector<fs::path> named = {key,     config, hidden,  keyring,
                                       cookies, binary, missing, "/etc/passwd"};
  const fs::path picked = f.home / "Archive" / "2024" / "picked.bin";
  write_file(picked, std::string("\x00\xfe", 2));
  f.sign_in("Ann", "ann@example.com");

  auto refuses_all = [&](App& app, const char* when) {
    for (const auto& path : named) {
      const Json args = {{"filePath", path.string()}};
      EXPECT_EQ(testkit::answer_text(invoke(app, "add_or_get_resource", args)),
                "error " + not_chosen(path))
          << when;
      EXPECT_EQ(f.read(path, &app), refused(path)) << when;
      EXPECT_EQ(testkit::answer_text(invoke(app, "read_file_content", args)),
                "error " + not_chosen(path))
          << when;
      EXPECT_EQ(testkit::answer_text(invoke(app, "open_file_external", args)),
                "error " + not_chosen(path))
          << when;
    }
  };
  refuses_all(f.test.app(), "first run");
  f.add(picked);
  EXPECT_EQ(f.read(picked), "ok");
  EXPECT_EQ(f.listed(), std::vector<std::string>{"picked.bin"});
  EXPECT_TRUE(f.opener->opened().empty());

  auto reopened = restart(f);
  refuses_all(*reopened, "after a restart");
  EXPECT_EQ(f.read(picked, reopened.get()), "ok");
  auto conn = db::get_connection(f.test.app());
  ASSERT_TRUE(conn);
  EXPECT_EQ(*conn->query_row("SELECT COUNT(*) FROM resources", {},
                             [](const db::Row& r) { return r.get_i64(0); }),
            1)
      << "only the chosen file is a resource";
  reopened->tasks().wait_idle();
}

// Local account A signs out and B signs in, in the same run: B's list has
// none of A's files (one only in A's unsent draft), B can neither open,
// preview nor remove them, and B removing a file both added leaves A's.
TEST(UserResourceReads, AnotherLocalAccountDoesNotReachTheFirstOnesFiles) {
  UserFilesFixture f;
  const fs::path notes = f.home / "Work" / "Drafts" / "notes.txt";
  const fs::path shared = f.home / "Work" / "Shared" / "plan.txt";
  write_file(notes, "only in a draft");
  write_file(shared, "both");
  f.sign_in("Ann", "ann@example.com");
  const std::string notes_id = f.add(notes);
  const std::string shared_id = f.add(shared);
  const std::string beach_id = f.add(f.beach);
  ASSERT_TRUE(f.test.invoke("logout"));

  f.sign_in("Bo", "bo@example.com");
  EXPECT_EQ(f.listed(), std::vector<std::string>{});
  for (const auto& path : {notes, f.beach}) {
    const Json args = {{"filePath", path.string()}};
    EXPECT_EQ(testkit::answer_text(f.test.invoke("open_file_external", args)),
              "error " + not_chosen(path));
    EXPECT_EQ(testkit::answer_text(f.test.invoke("read_file_content", args)),
              "error " + not_chosen(path));
    EXPECT_EQ(f.read(path), refused(path));
  }
  EXPECT_TRUE(f.opener->opened().empty());
  for (const auto& id : {notes_id, beach_id})
    EXPECT_EQ(testkit::answer_text(f.test.invoke("remove_resource", {{"resourceId", id}})),
              "ok null");
  f.add(shared);
  EXPECT_EQ(f.listed(), std::vector<std::string>{"plan.txt"});
  ASSERT_TRUE(f.test.invoke("remove_resource", {{"resourceId", shared_id}}));
  EXPECT_EQ(f.listed(), std::vector<std::string>{});

  f.sign_in("Ann", "ann@example.com");
  auto hers = f.listed();
  std::sort(hers.begin(), hers.end());
  EXPECT_EQ(hers, (std::vector<std::string>{"beach.png", "notes.txt", "plan.txt"}));
  EXPECT_EQ(f.read(f.beach), "ok");
  EXPECT_EQ(
      testkit::answer_text(f.test.invoke("read_file_content", {{"filePath", shared.string()}})),
      "ok \"both\"");
  EXPECT_EQ(
      testkit::answer_text(f.test.invoke("open_file_external", {{"filePath", notes.string()}})),
      "ok null");
  EXPECT_EQ(f.opener->opened(), std::vector<std::string>{notes.string()});
}

// ----- a returning user's files, from data folders older builds left -----

// The rows an older build writes, straight into the data folder: it knows
// the pool of files and the chat items, nothing of grants.
struct OlderBuild {
  UserFilesFixture& f;
  int64_t user = 0;
  int64_t conversation = 0;

  std::string add(const fs::path& path) {
    const std::string id = workspace::generate_resource_id(path.string());
    run("INSERT OR IGNORE INTO resources (id, path, name, resource_type, file_type) VALUES (?1, "
        "?2, ?3, 'file_path', 'text')",
        {id, path.string(), path.filename().string()});
    return id;
  }
  void send(const std::vector<std::string>& ids) {
    if (conversation == 0) {
      run("INSERT OR IGNORE INTO desks (id, name, category, integrations) VALUES ('old', 'Old', "
          "'c', '[]')");
      run("INSERT INTO conversations (user_id, desk_id, title) VALUES (?1, 'old', 'Old')", {user});
      auto conn = db::get_connection(f.test.app());
      conversation = *conn->query_row("SELECT MAX(id) FROM conversations", {},
                                      [](const db::Row& r) { return r.get_i64(0); });
    }
    run("INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
        "file_resource_ids) VALUES (lower(hex(randomblob(8))), ?1, 'user', 0, ?2)",
        {conversation, nlohmann::json(ids).dump()});
  }
  // What the data folder looked like when a build of that schema left it.
  void leave_at_schema(int version) {
    run("DROP TABLE IF EXISTS user_resource_grants; DROP TABLE IF EXISTS user_files_read_up_to;");
    if (version < 3) run("DROP TABLE user_resources;");
    run("UPDATE app_settings SET value = ?1 WHERE key = 'schema_version'",
        {std::to_string(version)});
  }
  void run(const std::string& sql, db::Params params = {}) {
    auto conn = db::get_connection(f.test.app());
    ASSERT_TRUE(conn);
    if (params.size() == 0) {
      auto done = conn->execute_batch(sql);
      ASSERT_TRUE(done) << sql << ": " << done.error().message();
    } else {
      auto done = conn->execute(sql, params);
      ASSERT_TRUE(done) << sql << ": " << done.error().message();
    }
  }
};

std::vector<std::string> listed_in(App& app) {
  std::vector<std::string> names;
  auto answer = invoke(app, "list_resources", {{"filter", nullptr}});
  EXPECT_TRUE(answer) << answer.error().message();
  const Json rows = parse_json(answer.value_or("[]")).value_or(Json::array());
  for (const auto& r : rows) names.push_back(r["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  return names;
}

// "ok" when the page gets the file's content, else the refusal.
std::string content_of(App& app, const fs::path& path) {
  auto answer = invoke(app, "read_file_content", {{"filePath", path.string()}});
  return answer ? "ok" : answer.error().message();
}

// A folder a build of schema 2 (one shared list, no owners) or the previous
// release (schema 3: owners filled from sent attachments only) left behind.
// Every file is listed for the user again and can be removed; what she sent
// from the build of schema 2 is readable, everything else only after she
// chooses it again.
TEST(UserResourceReads, FilesAnOlderBuildListedStayListedAndRemovable) {
  struct Case {
    int schema;
    bool sent_reads;
  };
  for (const Case& c : {Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE("schema " + std::to_string(c.schema));
    UserFilesFixture f;
    const fs::path sent = f.home / "Work" / "Sent" / "sent.txt";
    const fs::path kept = f.home / "Work" / "Kept" / "kept.txt";
    write_file(sent, "sent");
    write_file(kept, "kept");
    OlderBuild old{f, f.sign_in("Ann", "ann@example.com")};
    const std::string sent_id = old.add(sent);
    const std::string kept_id = old.add(kept);
    old.send({sent_id});
    if (c.schema == 3)  // what the previous release's upgrade recorded
      old.run("INSERT INTO user_resources (user_id, resource_id) VALUES (?1, ?2)",
              {old.user, sent_id});
    old.leave_at_schema(c.schema);

    auto reopened = restart(f);
    EXPECT_EQ(listed_in(*reopened), (std::vector<std::string>{"kept.txt", "sent.txt"}));
    EXPECT_EQ(content_of(*reopened, kept), not_chosen(kept));
    EXPECT_EQ(f.read(kept, reopened.get()), refused(kept));
    EXPECT_EQ(content_of(*reopened, sent), c.sent_reads ? "ok" : not_chosen(sent));

    // Removed, it stays gone at the next start; chosen again, it reads.
    EXPECT_EQ(testkit::answer_text(invoke(*reopened, "remove_resource", {{"resourceId", kept_id}})),
              "ok null");
    reopened->tasks().wait_idle();
    reopened = restart(f);
    EXPECT_EQ(listed_in(*reopened), std::vector<std::string>{"sent.txt"});
    file_policy::admit_chosen(*reopened, {sent.string()}, false);
    ASSERT_TRUE(invoke(*reopened, "add_or_get_resource", {{"filePath", sent.string()}}));
    reopened->tasks().wait_idle();
    reopened = restart(f);
    EXPECT_EQ(content_of(*reopened, sent), "ok");
    reopened->tasks().wait_idle();
  }
}

// The previous release recorded paths its page merely named as the user's
// own files. After the upgrade they are listed and removable, but the page
// reads none of them, and storing a chat item that names one grants
// nothing at the next start either.
TEST(UserResourceReads, PathsAnEarlierPageNamedAreListedButNotRead) {
  UserFilesFixture f;
  const fs::path key = f.home / ".ssh" / "id_ed25519";
  const fs::path cookies = f.home / ".mozilla" / "firefox" / "a1.default" / "cookies.sqlite";
  write_file(key, "-----BEGIN OPENSSH PRIVATE KEY-----");
  write_file(cookies, "SQLite format 3");
  OlderBuild old{f, f.sign_in("Ann", "ann@example.com")};
  const std::string key_id = old.add(key);
  const std::string cookies_id = old.add(cookies);
  for (const auto& id : {key_id, cookies_id})
    old.run("INSERT INTO user_resources (user_id, resource_id) VALUES (?1, ?2)", {old.user, id});
  old.send({key_id});  // the page of that release could send what it named
  old.leave_at_schema(3);

  auto reopened = restart(f);
  EXPECT_EQ(listed_in(*reopened), (std::vector<std::string>{"cookies.sqlite", "id_ed25519"}));
  for (const auto& path : {key, cookies}) {
    EXPECT_EQ(content_of(*reopened, path), not_chosen(path));
    EXPECT_EQ(f.read(path, reopened.get()), refused(path));
  }

  // This build's page stores an item naming the cookies as sent.
  const Json item = {{"item_id", "page-made"},
                     {"conversation_id", old.conversation},
                     {"item_type", "user"},
                     {"sequence", 9},
                     {"file_resource_ids", nlohmann::json({cookies_id}).dump()},
                     {"created_at", "2026-01-01T00:00:00Z"}};
  ASSERT_EQ(testkit::answer_text(invoke(*reopened, "save_chat_message_item", {{"item", item}})),
            "ok null");
  reopened->tasks().wait_idle();
  reopened = restart(f);
  EXPECT_EQ(content_of(*reopened, cookies), not_chosen(cookies));
  EXPECT_EQ(content_of(*reopened, key), not_chosen(key));

  EXPECT_EQ(testkit::answer_text(invoke(*reopened, "remove_resource", {{"resourceId", key_id}})),
            "ok null");
  EXPECT_EQ(listed_in(*reopened), std::vector<std::string>{"cookies.sqlite"});
  reopened->tasks().wait_idle();
}

// A build of schema 2 opens a folder this build upgraded: the file the user
// sends from it is listed for her here at the next start but not read until
// she chooses it again, one she only added there is listed, and what she
// removes there is gone here.
TEST(UserResourceReads, WhatAnOlderBuildSendsInAnUpgradedFolderIsListedOnly) {
  UserFilesFixture f;
  const fs::path photo = f.home / "Pictures" / "Trip" / "notes.txt";
  const fs::path draft = f.home / "Work" / "Drafts" / "draft.txt";
  write_file(photo, "photo notes");
  write_file(draft, "draft");
  OlderBuild old{f, f.sign_in("Ann", "ann@example.com")};
  const std::string picked_id = f.add(f.report);
  old.leave_at_schema(2);
  auto reopened = restart(f);  // upgraded by this build
  reopened->tasks().wait_idle();
  reopened.reset();

  // The older build: the version is no newer than it knows, so it uses the
  // folder as it is; it adds two files, sends one, removes the dialog pick.
  const std::string photo_id = old.add(photo);
  old.add(draft);
  old.send({photo_id});
  old.run("DELETE FROM resources WHERE id = ?1", {picked_id});

  reopened = restart(f);
  EXPECT_EQ(listed_in(*reopened), (std::vector<std::string>{"draft.txt", "notes.txt"}));
  EXPECT_EQ(content_of(*reopened, photo), not_chosen(photo));
  EXPECT_EQ(content_of(*reopened, draft), not_chosen(draft));
  EXPECT_EQ(content_of(*reopened, f.report), not_chosen(f.report));
  reopened->tasks().wait_idle();
}

// The grants of a folder, "user resource" per row.
std::vector<std::string> grants_in(App& app) {
  auto conn = db::get_connection(app);
  EXPECT_TRUE(conn);
  if (!conn) return {};
  auto rows = conn->query_map(
      "SELECT g.user_id, r.name FROM user_resource_grants g JOIN resources r ON r.id = "
      "g.resource_id ORDER BY g.user_id, r.name",
      {}, [](const db::Row& r) -> Result<std::string> {
        return std::to_string(TRY(r.get_i64(0))) + " " + TRY(r.get_text(1));
      });
  EXPECT_TRUE(rows);
  return rows.value_or(std::vector<std::string>{});
}

// The upgrade grants once, for the items written before it: after it, an
// older build (schema 2 or 3) run on the same folder lets its page name a
// second account's private key and send a turn naming it and the first
// account's two files. Back in this build the second account reads none of
// them (they are listed for it, their sender), and the grants hold only what
// the upgrade gave the first account.
TEST(UserResourceReads, AnOlderBuildsItemsAfterTheUpgradeGrantNothing) {
  for (int schema : {2, 3}) {
    SCOPED_TRACE("schema " + std::to_string(schema));
    UserFilesFixture f;
    const fs::path key = f.home / ".ssh" / "id_ed25519";
    const fs::path notes = f.home / "Work" / "Plans" / "notes.txt";
    const fs::path budget = f.home / "Work" / "Plans" / "budget.txt";
    write_file(key, "-----BEGIN OPENSSH PRIVATE KEY-----");
    write_file(notes, "notes");
    write_file(budget, "budget");
    OlderBuild ann{f, f.sign_in("Ann", "ann@example.com")};
    OlderBuild bo{f, f.sign_in("Bo", "bo@example.com")};  // signed in from here on
    const std::string notes_id = ann.add(notes);
    const std::string budget_id = ann.add(budget);
    ann.send({notes_id, budget_id});
    if (schema == 3)
      for (const auto& id : {notes_id, budget_id})
        ann.run("INSERT INTO user_resources (user_id, resource_id) VALUES (?1, ?2)",
                {ann.user, id});
    ann.leave_at_schema(schema);
    auto reopened = restart(f);  // upgraded by this build
    reopened->tasks().wait_idle();
    const std::vector<std::string> upgraded = grants_in(*reopened);
    const std::string ann_id = std::to_string(ann.user);
    const std::vector<std::string> granted_at_upgrade = {ann_id + " budget.txt",
                                                         ann_id + " notes.txt"};
    EXPECT_EQ(upgraded, schema == 2 ? granted_at_upgrade : std::vector<std::string>{});
    reopened.reset();

    // The older build again, as it writes its rows.
    const std::string key_id = bo.add(key);
    if (schema == 3)
      bo.run("INSERT INTO user_resources (user_id, resource_id) VALUES (?1, ?2)",
             {bo.user, key_id});
    bo.send({key_id, notes_id, budget_id});

    reopened = restart(f);
    EXPECT_EQ(listed_in(*reopened),
              (std::vector<std::string>{"budget.txt", "id_ed25519", "notes.txt"}));
    for (const auto& path : {key, notes, budget}) {
      EXPECT_EQ(content_of(*reopened, path), not_chosen(path));
      EXPECT_EQ(f.read(path, reopened.get()), refused(path));
    }
    EXPECT_EQ(grants_in(*reopened), upgraded);
    reopened->tasks().wait_idle();
  }
}

}  // namespace
}  // namespace tandemix::commands
