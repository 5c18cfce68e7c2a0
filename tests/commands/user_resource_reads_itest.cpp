// The page's file reads of the signed-in user's own resources: a file two
// folders below home (outside the compiled scope) is readable once the user
// attached or added it, after a restart too, and only for that user while
// signed in and while the resource exists. Real commands, a real database
// file, a temporary home folder.
#include <gtest/gtest.h>

#include <future>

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

// A file's page read through the platform call, as its answer text.
Result<std::string> read_for_page(App& app, const fs::path& path) {
  std::promise<Result<std::string>> answer;
  handle_platform_command(app, "plugin:fs|read_file", Json{{"path", path.string()}}, "main",
                          app_context::CallOrigin::local(),
                          [&](Result<std::string> r) { answer.set_value(std::move(r)); });
  return answer.get_future().get();
}

dispatch::Answer invoke(App& app, std::string_view name, const Json& payload) {
  std::promise<dispatch::Answer> answer;
  dispatch::dispatch(app, name, payload,
                     [&](dispatch::Answer a) { answer.set_value(std::move(a)); });
  return answer.get_future().get();
}

struct UserFilesFixture {
  testkit::TestApp test;
  fs::path home = test.app().paths().home_dir;
  fs::path beach = home / "Pictures" / "Trip" / "beach.png";
  fs::path report = home / "Documents" / "Reports" / "q3.pdf";

  UserFilesFixture() {
    write_file(beach, "\x89PNG beach");
    write_file(report, "%PDF-1.4 q3");
  }

  // "ok" when the page may read the file (and gets its bytes), else the
  // refusal text.
  std::string read(const fs::path& path, App* app = nullptr) {
    auto answer = read_for_page(app ? *app : test.app(), path);
    if (!answer) return answer.error().message();
    const std::string want = "\"" + base64_encode(testkit::read_file(path)) + "\"";
    return *answer == want ? "ok" : "wrong bytes: " + *answer;
  }
  static std::string refused(const fs::path& path) { return "forbidden path: " + path.string(); }

  Json ok(std::string_view name, const Json& payload) {
    auto answer = test.invoke(name, payload);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message());
    return answer ? *parse_json(*answer) : Json();
  }
  int64_t sign_in(const char* name, const char* email) {
    return ok("create_onboarding_user", {{"name", name}, {"email", email}})["id"].get<int64_t>();
  }
  std::string add(const fs::path& path) {
    return ok("add_or_get_resource", {{"filePath", path.string()}})["id"].get<std::string>();
  }
};

TEST(UserResourceReads, AddedFilesOpenForTheirUserUntilRemovedOrSignedOut) {
  UserFilesFixture f;
  // Two folders below home: outside the compiled scope.
  EXPECT_EQ(f.read(f.beach), f.refused(f.beach));

  f.sign_in("Ann", "ann@example.com");
  EXPECT_EQ(f.read(f.beach), f.refused(f.beach)) << "signed in, but not her resource yet";
  const std::string beach_id = f.add(f.beach);
  f.add(f.report);
  EXPECT_EQ(f.read(f.beach), "ok");
  EXPECT_EQ(f.read(f.report), "ok");
  // Another file of the same folder is not admitted with it.
  write_file(f.beach.parent_path() / "dunes.png", "dunes");
  EXPECT_EQ(f.read(f.beach.parent_path() / "dunes.png"),
            f.refused(f.beach.parent_path() / "dunes.png"));

  // Signed out: nobody's files.
  ASSERT_TRUE(f.test.invoke("logout"));
  EXPECT_EQ(f.read(f.beach), f.refused(f.beach));

  // Another user does not read Ann's files; his own open for him only.
  f.sign_in("Bo", "bo@example.com");
  EXPECT_EQ(f.read(f.beach), f.refused(f.beach));
  EXPECT_EQ(f.read(f.report), f.refused(f.report));
  fs::path his = f.home / "Music" / "Live" / "set.png";
  write_file(his, "set");
  f.add(his);
  EXPECT_EQ(f.read(his), "ok");
  // The same file added by both is readable by both.
  f.add(f.report);
  EXPECT_EQ(f.read(f.report), "ok");

  // Ann again: hers, not his.
  f.sign_in("Ann", "ann@example.com");
  EXPECT_EQ(f.read(f.beach), "ok");
  EXPECT_EQ(f.read(his), f.refused(his));

  // A removed resource's file is refused again, and no row of it is left.
  ASSERT_TRUE(f.test.invoke("remove_resource", {{"resourceId", beach_id}}));
  EXPECT_EQ(f.read(f.beach), f.refused(f.beach));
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
  // The picked-file scope of this process is not what admits them.
  EXPECT_EQ(f.read(f.beach), "ok");

  // A second process on the same data folder and home: nothing admitted
  // until the session is restored, then the same files as before.
  auto events = std::make_shared<testkit::RecordingEventSink>();
  auto reopened =
      build_app(f.test.app().paths(), testkit::TestApp::loopback_endpoints(), events, false);
  ASSERT_TRUE(workspace::init_workspace_db(*reopened));
  EXPECT_EQ(f.read(f.beach, reopened.get()), f.refused(f.beach));
  auto restored = invoke(*reopened, "restore_session", Json::object());
  ASSERT_TRUE(restored) << restored.error().message();
  ASSERT_NE(*restored, "null") << "the session was not restored";
  EXPECT_EQ(f.read(f.beach, reopened.get()), "ok");
  EXPECT_EQ(f.read(f.report, reopened.get()), "ok");
  reopened->tasks().wait_idle();
}

// What the user's resources admit is single regular files, by the path the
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
  EXPECT_EQ(f.read(album / "inside.png"), f.refused(album / "inside.png"));
  EXPECT_EQ(f.read(album), f.refused(album));

  f.add(f.beach);
  ASSERT_EQ(f.read(f.beach), "ok");

  // ".." in a plain path is refused before anything is looked up.
  auto dotted = read_for_page(f.test.app(), pictures / "Trip" / ".." / "Trip" / "beach.png");
  ASSERT_FALSE(dotted);
  EXPECT_NE(dotted.error().message().find("cannot traverse directory"), std::string::npos);

  // A link to the resource's file from elsewhere reads the resource (the
  // name resolves to it); a link put where the resource was leads away and
  // is refused, and so is a folder swapped for a link on the way.
  fs::path secret = f.home / "Private" / "Keys" / "id.txt";
  write_file(secret, "secret");
  fs::create_directories(f.home / "Music");
  fs::create_symlink(f.beach, f.home / "Music" / "beach-link.png");
  EXPECT_EQ(f.read(f.home / "Music" / "beach-link.png"), "ok");

  fs::rename(f.beach, pictures / "Trip" / "moved.png");
  fs::create_symlink(secret, f.beach);
  EXPECT_EQ(f.read(f.beach), f.refused(f.beach));
  fs::remove(f.beach);

  fs::rename(pictures / "Trip", pictures / "Trip-old");
  fs::create_symlink(secret.parent_path(), pictures / "Trip");
  write_file(secret.parent_path() / "beach.png", "not the beach");
  EXPECT_EQ(f.read(f.beach), f.refused(f.beach));
}

}  // namespace
}  // namespace tandemix::commands
