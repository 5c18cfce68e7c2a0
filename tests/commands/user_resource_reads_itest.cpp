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
#include "kit/test_kit.hpp"
#include "main/bootstrap.hpp"
#include "main/dispatcher.hpp"
#include "support/encoding.hpp"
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

}  // namespace
}  // namespace tandemix::commands
