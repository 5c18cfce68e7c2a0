// What a page script gets for files it merely names, through the page's own
// route (tandemix-invoke: the main window's access rights, then the platform
// commands) in a real process, before and after a real restart: adding them
// is refused, and reading them stays refused. The files are the kind an
// attacker would name: a private key, other programs' settings and secrets,
// a keyring, a browser's cookies, /etc/passwd, a binary two folders below
// home.
#include <gtest/gtest.h>

#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "main/invoke_process.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using testkit::InvokeProcess;
using testkit::write_file;

TEST(PageGrants, NamedFilesAreRefusedThroughThePageRouteBeforeAndAfterARestart) {
  testkit::FakeHttpServer fake;
  testkit::TempDir dir;
  const fs::path data = dir.path() / "data";
  // The home folder InvokeProcess gives the tool.
  const fs::path home = dir.path() / "data-home";
  const std::vector<fs::path> named = {
      home / ".ssh" / "id_ed25519",
      home / ".config" / "other-app" / "token.json",
      home / ".config" / ".secrets" / "session",
      home / ".local" / "share" / "keyrings" / "login.keyring",
      home / ".mozilla" / "firefox" / "a1.default" / "cookies.sqlite",
      home / "Archive" / "2023" / "photo.bin",
      "/etc/passwd",
  };
  for (const auto& path : named)
    if (path.native().starts_with(home.native())) write_file(path, std::string("\x00secret", 7));

  InvokeProcess app(data, fake.base_url());
  ASSERT_TRUE(app.started());
  app.ok("create_onboarding_user", {{"name", "Ann"}, {"email", "ann@example.com"}});
  auto refuses_all = [&](const char* when) {
    for (const auto& path : named) {
      EXPECT_EQ(app.call("add_or_get_resource", {{"filePath", path.string()}}),
                "error This file was not chosen in the file dialog or dropped on the window: " +
                    path.string())
          << when;
      EXPECT_EQ(app.call("plugin:fs|read_file", {{"path", path.string()}}),
                "error forbidden path: " + path.string())
          << when;
    }
    EXPECT_EQ(app.ok("list_resources", {{"filter", nullptr}}), Json::array()) << when;
  };
  refuses_all("first run");

  EXPECT_EQ(app.call("plugin:process|restart", Json::object()), "ok null") << app.log();
  EXPECT_NE(app.ok("restore_session"), Json()) << "the session was not restored";
  refuses_all("after a restart");
  EXPECT_EQ(app.finish(), 0) << app.log();
}

}  // namespace
}  // namespace tandemix
