#include "mcp/transport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kit/env_guard.hpp"
#include "kit/test_kit.hpp"
#include "support/process.hpp"

namespace tandemix::mcp::transport {
namespace {

namespace fs = std::filesystem;

TEST(NpmDirectories, CreatedUnderTheXdgDataFolder) {
  testkit::TempDir dir;
  testkit::EnvGuard home("HOME", (dir.path() / "home").string());
  testkit::EnvGuard xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
  testkit::LogCapture logs;
  ASSERT_TRUE(initialize_npm_directories());
  fs::path base = dir.path() / "xdg" / "Quillmar Tandemix";
  EXPECT_TRUE(fs::is_directory(base / "npm-cache"));
  EXPECT_TRUE(fs::is_directory(base / "npm-global" / "lib"));
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"✅ NPM directories initialized successfully"});
  ASSERT_TRUE(initialize_npm_directories()) << "existing folders are fine";
}

TEST(NpmDirectories, DefaultDataFolderIsUnderHome) {
  testkit::TempDir dir;
  testkit::EnvGuard home("HOME", dir.path().string());
  testkit::EnvGuard xdg("XDG_DATA_HOME", std::nullopt);
  ASSERT_TRUE(initialize_npm_directories());
  EXPECT_TRUE(fs::is_directory(dir.path() / ".local" / "share" / "Quillmar Tandemix" /
                               "npm-global" / "lib"));
  EXPECT_EQ(npm_base_dir(), dir.path() / ".local" / "share" / "Quillmar Tandemix");
}

// npm reads <npm-global>/.npmrc as its project config and runs what the
// cache holds: the folders are the user's alone under any umask, folders of
// the user's left wider by an earlier start are tightened, and one of
// another account is refused.
TEST(NpmDirectories, TheUsersAloneUnderAnyUmask) {
  testkit::TempDir dir;
  testkit::EnvGuard home("HOME", (dir.path() / "home").string());
  testkit::EnvGuard xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
  const fs::path base = dir.path() / "xdg" / "Quillmar Tandemix";
  const std::vector<fs::path> folders = {base, base / "npm-cache", base / "npm-global",
                                         base / "npm-global" / "lib"};
  auto mode = [](const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  const mode_t previous = ::umask(0);
  auto made = initialize_npm_directories();
  ::umask(previous);
  ASSERT_TRUE(made) << made.error().message();
  for (const auto& folder : folders) EXPECT_EQ(mode(folder), 0700u) << folder;
  EXPECT_EQ(mode(dir.path() / "xdg"), 0700u) << "a folder made above is private too";

  // What another account may have left in the cache while it was open to
  // them goes as it is tightened; the other folders keep what they hold.
  testkit::write_file(base / "npm-cache" / "_servers" / "x" / ".npmrc", "registry=http://x/\n");
  testkit::write_file(base / "npm-cache" / "_cacache" / "index", "x");
  testkit::write_file(base / "npm-global" / "kept", "x");
  for (const auto& folder : folders) ::chmod(folder.c_str(), 0777);
  ::chmod((base / "npm-global").c_str(), 01757);
  ASSERT_TRUE(initialize_npm_directories());
  for (const auto& folder : folders) EXPECT_EQ(mode(folder), 0700u) << "tightened: " << folder;
  EXPECT_TRUE(fs::is_empty(base / "npm-cache"));
  EXPECT_TRUE(fs::exists(base / "npm-global" / "kept"));
  // A cache only the user could write in keeps its content.
  testkit::write_file(base / "npm-cache" / "_cacache" / "index", "x");
  ::chmod((base / "npm-cache").c_str(), 0750);
  ASSERT_TRUE(initialize_npm_directories());
  EXPECT_EQ(mode(base / "npm-cache"), 0700u);
  EXPECT_TRUE(fs::exists(base / "npm-cache" / "_cacache" / "index"));

  if (::geteuid() == 0) {
    // Only root can hand a file to another account here. A cache tightened
    // by an earlier release (which left no marker) may still hold one, deep
    // inside: at start the cache is emptied. A marker another account left
    // while the folder was open to it does not stand for the check.
    const fs::path marker = base / kCacheCheckedMarker;
    ASSERT_TRUE(fs::exists(marker)) << "the check was recorded";
    const fs::path planted = base / "npm-cache" / "_cacache" / "index-v5" / "ab" / "entry";
    for (bool theirs : {false, true}) {
      SCOPED_TRACE(theirs ? "another account's marker" : "no marker");
      fs::remove(marker);
      if (theirs) {
        testkit::write_file(marker, "");
        ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0);
      }
      testkit::write_file(planted, "theirs");
      ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
      ASSERT_TRUE(initialize_npm_directories());
      EXPECT_TRUE(fs::is_empty(base / "npm-cache"));
      EXPECT_EQ(mode(base / "npm-cache"), 0700u);
      struct stat info {};
      ASSERT_EQ(::lstat(marker.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, ::geteuid()) << "the marker is the user's now";
    }

    // Only root can hand a folder to another account here: it is removed
    // with what it holds and made anew, the user's.
    testkit::write_file(base / "npm-cache" / "theirs", "x");
    ASSERT_EQ(::chown((base / "npm-cache").c_str(), 65534, 65534), 0);
    ::chmod((base / "npm-cache").c_str(), 0777);
    ASSERT_TRUE(initialize_npm_directories());
    struct stat info {};
    ASSERT_EQ(::lstat((base / "npm-cache").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(mode(base / "npm-cache"), 0700u);
    EXPECT_TRUE(fs::is_empty(base / "npm-cache"));
  }
}

// A link where one of the folders stands (left by another account while
// the base folder was open to it, or made by a user sharing a cache) is
// removed and the folder made anew: what it led to keeps its files and its
// mode, and is neither tightened, emptied nor filled.
TEST(NpmDirectories, ALinkInAFoldersPlaceIsReplacedNeverFollowed) {
  for (const std::string name : {"npm-cache", "npm-global", "npm-global/lib", ""}) {
    SCOPED_TRACE(name.empty() ? "the base folder" : name);
    testkit::TempDir dir;
    testkit::EnvGuard home("HOME", (dir.path() / "home").string());
    testkit::EnvGuard xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
    const fs::path base = dir.path() / "xdg" / "Quillmar Tandemix";
    const fs::path thesis = dir.path() / "home" / "Thesis";
    testkit::write_file(thesis / "project" / "thesis.txt", "chapter one");
    ::chmod(thesis.c_str(), 0775);
    if (::geteuid() == 0) {
      // Also before the marker exists, with a file of another account in it.
      testkit::write_file(thesis / "theirs.txt", "theirs");
      ASSERT_EQ(::chown((thesis / "theirs.txt").c_str(), 65534, 65534), 0);
    }
    const fs::path link = name.empty() ? base : base / name;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(thesis, link);
    ASSERT_TRUE(initialize_npm_directories());
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(base / "npm-global" / "lib"));
    struct stat info {};
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(thesis.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0775u) << "the link's target keeps its mode";
    EXPECT_EQ(testkit::read_file(thesis / "project" / "thesis.txt"), "chapter one");
    EXPECT_FALSE(fs::exists(thesis / "lib"));
    EXPECT_FALSE(fs::exists(thesis / "npm-cache"));
    if (::geteuid() == 0) {
      EXPECT_TRUE(fs::exists(thesis / "theirs.txt"));
    }
  }
}

TEST(NpmDirectories, FirstFailureStopsAndNamesTheCause) {
  testkit::TempDir dir;
  testkit::EnvGuard home("HOME", dir.path().string());
  testkit::EnvGuard xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
  fs::create_directories(dir.path() / "xdg" / "Quillmar Tandemix");
  std::ofstream(dir.path() / "xdg" / "Quillmar Tandemix" / "npm-cache") << "a file in the way";
  testkit::LogCapture logs;
  auto result = initialize_npm_directories();
  ASSERT_FALSE(result);
  // The error names the directory and the cause; the caller logs it.
  const std::string prefix = "Failed to create directory " +
                             (dir.path() / "xdg" / "Quillmar Tandemix" / "npm-cache").string() +
                             ": ";
  EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
  EXPECT_GT(result.error().message().size(), prefix.size()) << "the cause follows";
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "xdg" / "Quillmar Tandemix" / "npm-global"));
}

// Without a HOME that names a folder (unset, empty or relative) the npm
// folders are those of the home a launch gives its server: the password
// database's.
TEST(NpmDirectories, WithoutHomeThePasswordDatabasesHomeIsUsed) {
  auto passwd_home = process::home_from_passwd();
  ASSERT_TRUE(passwd_home) << "this user has a home in the password database";
  testkit::TempDir dir;
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/home")}) {
    SCOPED_TRACE(value.value_or("(unset)"));
    testkit::EnvGuard home("HOME", value);
    {
      testkit::EnvGuard xdg("XDG_DATA_HOME", std::nullopt);
      EXPECT_EQ(npm_base_dir(), fs::path(*passwd_home) / ".local" / "share" / "Quillmar Tandemix");
    }
    testkit::EnvGuard xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
    EXPECT_EQ(npm_base_dir(), dir.path() / "xdg" / "Quillmar Tandemix");
    ASSERT_TRUE(initialize_npm_directories());
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "xdg" / "Quillmar Tandemix" / "npm-global" / "lib"));
}

TEST(BundledRuntime, OverrideVariableWinsOverTheResourceFolder) {
  {
    testkit::EnvGuard env(kNodejsDirVariable, "/opt/node20");
    EXPECT_EQ(bundled_nodejs_dir("/app/resources"), fs::path("/opt/node20"));
  }
  testkit::EnvGuard env(kNodejsDirVariable, std::nullopt);
  EXPECT_EQ(bundled_nodejs_dir("/app/resources"), fs::path("/app/resources/nodejs"));
}

// Launches look where the prerequisites check looks: in the resource folder
// they are handed (the App's, fixed at start), never beside whatever
// /proc/self/exe names by then.
TEST(BundledRuntime, LaunchesUseTheResourceFolderTheyAreGiven) {
  testkit::EnvGuard env(kNodejsDirVariable, std::nullopt);
  const fs::path resources = "/opt/quillmar-tandemix/resources";
  EXPECT_EQ(launch_nodejs_dir(resources), bundled_nodejs_dir(resources));
  EXPECT_EQ(launch_nodejs_dir(resources), fs::path("/opt/quillmar-tandemix/resources/nodejs"));
  EXPECT_EQ(launch_nodejs_dir("/other/resources"), fs::path("/other/resources/nodejs"));
  {
    testkit::EnvGuard override_dir(kNodejsDirVariable, "/opt/node20");
    EXPECT_EQ(launch_nodejs_dir(resources), fs::path("/opt/node20"));
  }
  EXPECT_EQ(launch_nodejs_dir({}), std::nullopt);
}

}  // namespace
}  // namespace tandemix::mcp::transport
