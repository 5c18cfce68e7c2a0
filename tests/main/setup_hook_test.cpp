/*
 * Tests for the start-up hook and the second-instance handler. Each hook test points HOME and
 * XDG_DATA_HOME into a temporary folder, runs run_setup_hook with a RecordingDeepLinks source, and
 * reads the captured log to see which steps ran and in what order. A database failure must stop
 * every later step, while a failure making the npm folders is only logged and start-up carries on.
 * on_second_instance is judged by the operations FakeWindows records and by the log lines it
 * writes.
 */
#include "main/setup_hook.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "db/database.hpp"
#include "kit/env_guard.hpp"
#include "kit/fake_windows.hpp"
#include "kit/test_kit.hpp"
#include "main/bootstrap.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;

// Keeps each handler the hook registers instead of listening, so a test can count registrations
// and call a handler itself.
class RecordingDeepLinks : public deep_link::DeepLinkSource {
 public:
  void listen(std::function<void(const std::string&)> handler) override {
    handlers.push_back(std::move(handler));
  }
  std::vector<std::function<void(const std::string&)>> handlers;
};

// Gives the index of the first line containing fragment, or lines.size() when no line does;
// callers treat that value as "not logged".
size_t index_of(const std::vector<std::string>& lines, std::string_view fragment) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(fragment) != std::string::npos) return i;
  return lines.size();
}

TEST(SetupHook, RunsItsStepsInOrder) {
  testkit::TempDir dir;
  testkit::EnvGuard home("HOME", dir.path().string());
  testkit::EnvGuard xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
  // The database is not set up by the fixture here, so the hook itself must create it, which the
  // file check after the log order confirms.
  testkit::TestApp app(testkit::TestApp::loopback_endpoints(), /*init_database=*/false);
  RecordingDeepLinks links;
  // An install no stored server uses any more.
  const fs::path unused =
      dir.path() / "xdg" / "Quillmar Tandemix" / "npm-cache" / "_servers" / "unused";
  fs::create_directories(unused);
  ::chmod((dir.path() / "xdg" / "Quillmar Tandemix" / "npm-cache").c_str(), 0700);
  testkit::LogCapture logs;
  ASSERT_TRUE(run_setup_hook(app.app(), links));
  EXPECT_FALSE(fs::exists(unused)) << "removed at start";

  auto lines = logs.messages();
  const char* order[] = {"🗄️ Initializing database",
                         "✅ Database initialized successfully",
                         "📚 Checking Help Desk documentation registration",
                         "✅ Help Desk documentation verified",
                         "📦 Initializing npm directories for bundled Node.js",
                         "✅ NPM directories initialized successfully"};
  // at follows the index of each step's first line, so the steps must appear in the listed order:
  // indices such as 0, 1, 3, 4, 6, 7 pass, while a line found at 2 after one found at 5 fails.
  size_t at = 0;
  for (const char* fragment : order) {
    size_t next = index_of(lines, fragment);
    ASSERT_LT(next, lines.size()) << fragment;
    EXPECT_GE(next, at) << fragment;
    at = next;
  }
  EXPECT_TRUE(fs::exists(db::get_db_path(app.app())));
  EXPECT_TRUE(fs::is_directory(dir.path() / "xdg" / "Quillmar Tandemix" / "npm-global" / "lib"));
  // A successful hook registers exactly one deep-link listener.
  ASSERT_EQ(links.handlers.size(), 1u);

  // The registered listener is the deep-link handler.
  auto windows = std::make_shared<testkit::FakeWindows>();
  app.app().set_windows(windows);
  // The payload is a JSON array of links held in a string; one login link should raise exactly one
  // deep-link-login event.
  links.handlers[0](R"(["quillmar://login"])");
  ASSERT_EQ(app.events().events().size(), 1u);
  EXPECT_EQ(app.events().events()[0].name, "deep-link-login");
}

TEST(SetupHook, DatabaseFailureStopsEverythingAfterIt) {
  testkit::TempDir dir;
  testkit::EnvGuard home("HOME", dir.path().string());
  testkit::EnvGuard xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
  // The data "folder" is a file: the database cannot be created in it.
  std::ofstream(dir.path() / "data") << "not a folder";
  // build_app is called directly so that the data path can be the plain file written above.
  auto app = build_app({dir.path() / "data", dir.path() / "resources", dir.path()},
                       testkit::TestApp::loopback_endpoints(), nullptr);
  RecordingDeepLinks links;
  testkit::LogCapture logs;
  auto result = run_setup_hook(*app, links);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().message().empty());
  // Nothing after the database step ran: no listener, no documentation or npm lines, and not even
  // the XDG folder was made.
  EXPECT_TRUE(links.handlers.empty());
  EXPECT_FALSE(logs.contains("📚"));
  EXPECT_FALSE(logs.contains("📦"));
  EXPECT_FALSE(fs::exists(dir.path() / "xdg"));
}

// Without HOME the npm folders are still made: those of the home a launch
// gives its server (the password database's; here under XDG_DATA_HOME).
TEST(SetupHook, WithoutHomeTheNpmFoldersAreStillMade) {
  testkit::TempDir dir;
  // std::nullopt removes HOME for the length of the test.
  testkit::EnvGuard home("HOME", std::nullopt);
  testkit::EnvGuard xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
  testkit::TestApp app(testkit::TestApp::loopback_endpoints(), false);
  RecordingDeepLinks links;
  testkit::LogCapture logs;
  ASSERT_TRUE(run_setup_hook(app.app(), links));
  EXPECT_TRUE(logs.contains("📦 Initializing npm directories for bundled Node.js"));
  EXPECT_TRUE(logs.contains("✅ NPM directories initialized successfully"));
  EXPECT_FALSE(logs.contains("Failed to initialize npm directories"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "xdg" / "Quillmar Tandemix" / "npm-global" / "lib"));
}

TEST(SetupHook, NpmFailureIsLoggedAndStartUpGoesOn) {
  testkit::TempDir dir;
  testkit::EnvGuard home("HOME", dir.path().string());
  testkit::EnvGuard xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
  fs::create_directories(dir.path() / "xdg");
  // A file stands where the application's folder under XDG_DATA_HOME belongs, so making the npm
  // folders must fail.
  std::ofstream(dir.path() / "xdg" / "Quillmar Tandemix") << "a file in the way";
  testkit::TestApp app(testkit::TestApp::loopback_endpoints(), false);
  RecordingDeepLinks links;
  testkit::LogCapture logs;
  ASSERT_TRUE(run_setup_hook(app.app(), links));
  // The base folder is judged before anything is made below it.
  EXPECT_TRUE(logs.contains("Failed to initialize npm directories: Failed to create directory " +
                            (dir.path() / "xdg" / "Quillmar Tandemix").string() +
                            ": Not a directory"));
  // A second copy of the line would mean the failure is also logged below the hook.
  EXPECT_EQ(logs.count("Failed to initialize npm directories"), 1u) << "logged once, by the hook";
  EXPECT_EQ(links.handlers.size(), 1u);
}

TEST(SingleInstance, BringsMainForwardAndLogsBothLines) {
  testkit::TestApp app;
  auto windows = std::make_shared<testkit::FakeWindows>();
  // The unminimize step fails; the expected sequence shows that focus and attention still follow
  // and that both lines are still logged.
  windows->fail("unminimize main");
  app.app().set_windows(windows);
  testkit::LogCapture logs;
  on_second_instance(app.app());
  EXPECT_EQ(windows->ops(), (std::vector<std::string>{"show main", "unminimize main", "focus main",
                                                      "attention main"}));
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"🔄 Single instance activated - bringing window to front",
                                      "🎯 Focused main window from single instance handler"}));
}

TEST(SingleInstance, WithoutMainOnlyTheFirstLine) {
  testkit::TestApp app;
  // Only a splashscreen window exists, so no window operation is made and just the first line is
  // logged.
  auto windows = std::make_shared<testkit::FakeWindows>(std::set<std::string>{"splashscreen"});
  app.app().set_windows(windows);
  testkit::LogCapture logs;
  on_second_instance(app.app());
  EXPECT_TRUE(windows->ops().empty());
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"🔄 Single instance activated - bringing window to front"});
}

}  // namespace
}  // namespace tandemix
