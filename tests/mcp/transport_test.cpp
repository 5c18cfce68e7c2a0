#include "mcp/transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "kit/env_guard.hpp"
#include "kit/test_kit.hpp"
#include "mcp/package_install.hpp"
#include "support/private_folder.hpp"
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

// A home and a data folder of the test's own, and the npm folders' base in
// it, for as long as the test runs.
struct NpmHome {
  testkit::TempDir dir;
  testkit::EnvGuard home{"HOME", (dir.path() / "home").string()};
  testkit::EnvGuard xdg{"XDG_DATA_HOME", (dir.path() / "xdg").string()};
  const fs::path base = dir.path() / "xdg" / "Quillmar Tandemix";
};

// npm reads <npm-global>/.npmrc as its project config and runs what the
// cache holds: the folders are the user's alone under any umask, folders of
// the user's left wider by an earlier start are tightened, and one of
// another account is refused.
TEST(NpmDirectories, TheUsersAloneUnderAnyUmask) {
  NpmHome npm_home;
  const testkit::TempDir& dir = npm_home.dir;
  const fs::path& base = npm_home.base;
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

  // What another account may have left in the cache or the prefix folder
  // while they were open to them goes as they are tightened (npm reads
  // <npm-global>/.npmrc and runs its global installs); the base folder
  // keeps what it holds.
  testkit::write_file(base / "npm-cache" / "_servers" / "x" / ".npmrc", "registry=http://x/\n");
  testkit::write_file(base / "npm-cache" / "_cacache" / "index", "x");
  testkit::write_file(base / "npm-global" / ".npmrc", "registry=http://x/\n");
  testkit::write_file(base / "npm-global" / "lib" / "node_modules" / "x" / "index.js", "x");
  testkit::write_file(base / "kept", "x");
  for (const auto& folder : folders) ::chmod(folder.c_str(), 0777);
  ::chmod((base / "npm-global").c_str(), 01757);
  ASSERT_TRUE(initialize_npm_directories());
  for (const auto& folder : folders) EXPECT_EQ(mode(folder), 0700u) << "tightened: " << folder;
  EXPECT_TRUE(fs::is_empty(base / "npm-cache"));
  EXPECT_TRUE(fs::is_empty(base / "npm-global" / "lib"));
  EXPECT_FALSE(fs::exists(base / "npm-global" / ".npmrc"));
  EXPECT_TRUE(fs::exists(base / "kept"));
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
    NpmHome npm_home;
    const testkit::TempDir& dir = npm_home.dir;
    const fs::path& base = npm_home.base;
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

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
}

// A cache once open to others that cannot be emptied (a tree deeper than
// the walk goes; as an ordinary user, a folder of another account they may
// not empty) is never used again: it is set aside inside the base folder,
// a new empty cache takes its place, the check is recorded, and the log
// names the real cause, never a link that is not there.
TEST(NpmDirectories, ACacheThatCannotBeEmptiedIsSetAsideNeverUsed) {
  NpmHome npm_home;
  const testkit::TempDir& dir = npm_home.dir;
  const fs::path& base = npm_home.base;
  const fs::path cache = base / "npm-cache";
  const fs::path marker = base / kCacheCheckedMarker;
  ASSERT_TRUE(initialize_npm_directories());
  const bool root = ::geteuid() == 0;

  // A tree deeper than the walk's limit, beside another account's entries.
  fs::path deep = cache / "_cacache" / "tmp";
  for (int i = 0; i < 130; ++i) deep /= "d";
  fs::create_directories(deep);
  testkit::write_file(cache / "_cacache" / "index-v5" / "ab" / "entry", "theirs");
  if (root) {
    ASSERT_EQ(
        ::chown((cache / "_cacache" / "index-v5").c_str(), testkit::kOtherUid, testkit::kOtherUid),
        0);
  }
  ::chmod(cache.c_str(), 0777);
  testkit::LogCapture logs;
  auto started = initialize_npm_directories();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(fs::is_empty(cache));
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_TRUE(fs::exists(base / "npm-cache.set-aside-1" / "_cacache" / "tmp"));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(logs.contains("it holds folders nested more than 128 deep"));
  EXPECT_FALSE(logs.contains("symbolic links"));
  // What was set aside stays aside while it cannot be removed; the cache in
  // use stays as it is.
  testkit::write_file(cache / "_cacache" / "kept", "mine");
  ASSERT_TRUE(initialize_npm_directories());
  EXPECT_TRUE(fs::exists(cache / "_cacache" / "kept"));
  EXPECT_TRUE(fs::exists(base / "npm-cache.set-aside-1"));

  if (!root) return;
  // As an ordinary user (nobody, in a child): a folder of a third account
  // in the open cache that nobody may empty.
  constexpr uid_t kThird = 65533;
  for (const fs::path& way : {dir.path(), dir.path() / "xdg"}) ::chmod(way.c_str(), 0755);
  fs::remove_all(base);
  ASSERT_TRUE(initialize_npm_directories());
  testkit::write_file(cache / "_cacache" / "content-v2" / "theirs" / "pkg.tgz", "theirs");
  ::chmod((cache / "_cacache" / "content-v2" / "theirs").c_str(), 0755);
  for (const auto& entry : fs::recursive_directory_iterator(base))
    ASSERT_EQ(::lchown(entry.path().c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  ASSERT_EQ(::chown(base.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  for (const fs::path& theirs : {cache / "_cacache" / "content-v2" / "theirs",
                                 cache / "_cacache" / "content-v2" / "theirs" / "pkg.tgz"})
    ASSERT_EQ(::chown(theirs.c_str(), kThird, kThird), 0);
  ::chmod(cache.c_str(), 0777);
  logs.clear();
  auto answer = testkit::as_unprivileged([&] {
    auto result = initialize_npm_directories();
    std::string said = result ? "ok" : result.error().message();
    if (!fs::is_empty(cache)) said += "; the cache holds something";
    if (mode_of(cache) != 0700) said += "; the cache is not 0700";
    if (!fs::exists(base / "npm-cache.set-aside-1" / "_cacache" / "content-v2" / "theirs"))
      said += "; nothing was set aside";
    if (!fs::exists(marker)) said += "; no marker";
    return said;
  });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "ok");
}

// The prefix folder (npm-global) is judged as the cache is: npm reads its
// .npmrc and a server's own npx runs its global installs. Found open to
// others, or holding another account's entries before its check was
// recorded, it is taken out of use (set aside, made anew, what was set
// aside removed); the user's own install in a checked folder stays.
TEST(NpmDirectories, ThePrefixFolderIsJudgedAsTheCacheIs) {
  const bool root = ::geteuid() == 0;  // only root can hand a file to another account
  struct Case {
    std::string name;
    mode_t mode;
    bool theirs;
    bool checked;
    bool kept;
  };
  for (const Case& c :
       {Case{"open to others", 0777, false, true, false},
        Case{"open, with the sticky bit", 01777, false, true, false},
        Case{"tightened before, another account's install", 0700, true, false, false},
        Case{"checked, the user's own install", 0700, false, true, true},
        Case{"not checked yet, the user's own install", 0700, false, false, true}}) {
    if (c.theirs && !root) continue;
    SCOPED_TRACE(c.name);
    NpmHome npm_home;
    const fs::path& base = npm_home.base;
    const fs::path prefix = base / "npm-global";
    const fs::path marker = base / kPrefixCheckedMarker;
    ASSERT_TRUE(initialize_npm_directories());
    EXPECT_TRUE(fs::exists(marker)) << "the check is recorded";
    const fs::path install = prefix / "lib" / "node_modules" / "tool" / "index.js";
    testkit::write_file(install, "installed");
    testkit::write_file(prefix / "bin" / "tool", "#!/bin/sh\n");
    if (c.theirs) {
      for (const fs::path& path : {prefix / "lib" / "node_modules" / "tool", install})
        ASSERT_EQ(::chown(path.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
    }
    if (!c.checked) fs::remove(marker);
    ::chmod(prefix.c_str(), c.mode);
    testkit::LogCapture logs;
    auto started = initialize_npm_directories();
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(mode_of(prefix), 0700u);
    EXPECT_EQ(mode_of(prefix / "lib"), 0700u);
    EXPECT_EQ(fs::exists(install), c.kept);
    EXPECT_EQ(fs::exists(prefix / "bin" / "tool"), c.kept);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(base / "npm-global.set-aside-1")) << "what was set aside is removed";
    EXPECT_EQ(logs.contains("npm starts over with an empty prefix folder"), !c.kept);
  }
}

// As an ordinary user (nobody, in a child): an open prefix folder holding a
// folder of a third account that the user may not empty is set aside and
// never used; a new one takes its place.
TEST(NpmDirectories, APrefixAnOrdinaryUserCannotEmptyIsSetAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing folders to other accounts takes root";
  constexpr uid_t kThird = 65533;
  NpmHome npm_home;
  const testkit::TempDir& dir = npm_home.dir;
  const fs::path& base = npm_home.base;
  const fs::path prefix = base / "npm-global";
  ASSERT_TRUE(initialize_npm_directories());
  const fs::path theirs = prefix / "lib" / "node_modules" / "theirs";
  testkit::write_file(theirs / "index.js", "theirs");
  ::chmod(theirs.c_str(), 0755);
  for (const fs::path& way : {dir.path(), dir.path() / "xdg"}) ::chmod(way.c_str(), 0755);
  ASSERT_EQ(::chown(base.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(base))
    ASSERT_EQ(::lchown(entry.path().c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  for (const fs::path& path : {theirs, theirs / "index.js"})
    ASSERT_EQ(::chown(path.c_str(), kThird, kThird), 0);
  ::chmod(prefix.c_str(), 0777);
  auto answer = testkit::as_unprivileged([&] {
    auto result = initialize_npm_directories();
    std::string said = result ? "ok" : result.error().message();
    if (fs::exists(prefix / "lib" / "node_modules")) said += "; the prefix holds the install";
    if (mode_of(prefix) != 0700) said += "; the prefix is not 0700";
    if (!fs::is_directory(prefix / "lib")) said += "; no lib";
    if (!fs::exists(base / "npm-global.set-aside-1" / "lib" / "node_modules" / "theirs"))
      said += "; nothing was set aside";
    return said;
  });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "ok");
}

// A start killed (kill -9) while it empties a folder once open to others
// leaves nothing that the next start trusts: the folder npm uses afterwards
// holds nothing of another account, whichever step the kill ended.
TEST(NpmDirectories, AStartKilledWhileItEmptiesAFolderLeavesNothingTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing files to other accounts takes root";
  for (const std::string name : {"npm-cache", "npm-global"}) {
    SCOPED_TRACE(name);
    NpmHome npm_home;
    const fs::path& base = npm_home.base;
    const fs::path folder = base / name;
    ASSERT_TRUE(initialize_npm_directories());
    // Enough entries that the emptying is still at work when it is killed.
    const fs::path theirs = folder / "theirs";
    fs::create_directories(theirs);
    for (int i = 0; i < 3000; ++i) {
      const fs::path entry = theirs / ("entry-" + std::to_string(i));
      testkit::write_file(entry, "theirs");
      ASSERT_EQ(::chown(entry.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
    }
    ASSERT_EQ(::chown(theirs.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
    ::chmod(folder.c_str(), 0777);

    // The first entry removed (wherever the folder was moved by then) is
    // the moment of the kill; a start that ends first is waited for.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, theirs.c_str(), IN_DELETE), 0);
    int ended[2];
    ASSERT_EQ(::pipe2(ended, O_CLOEXEC), 0);
    const pid_t start = ::fork();
    if (start == 0) {
      ::close(ended[0]);
      (void)initialize_npm_directories();
      ::_exit(0);
    }
    ::close(ended[1]);
    pollfd events[2] = {{watch, POLLIN, 0}, {ended[0], POLLIN, 0}};
    EXPECT_GT(::poll(events, 2, 120000), 0) << "neither a removal nor the end of the start";
    ::kill(start, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(start, &status, 0), start);
    ::close(watch);
    ::close(ended[0]);

    const uid_t user = ::geteuid();
    auto anothers = [user](const struct stat& info) {
      return info.st_uid != user && info.st_uid != 0;
    };
    auto next = initialize_npm_directories();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_FALSE(files::any_below(folder, anothers)) << "the next start trusted what was left";
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_FALSE(files::any_below(base, anothers)) << "what was set aside is removed";
  }
}

// What a start set aside and could not remove then (here a tree deeper
// than the walk goes) is removed by a later start once it can be, the
// prefix folder's as the cache's; the folders in use are left as they are.
TEST(NpmDirectories, ALaterStartRemovesWhatWasSetAside) {
  NpmHome npm_home;
  const fs::path& base = npm_home.base;
  ASSERT_TRUE(initialize_npm_directories());
  const std::vector<fs::path> aside = {base / "npm-cache.set-aside-2",
                                       base / "npm-global.set-aside-1"};
  for (const auto& folder : aside) {
    testkit::write_file(folder / "_cacache" / "index", "theirs");
    fs::path deep = folder / "tmp";
    for (int i = 0; i < 130; ++i) deep /= "d";
    fs::create_directories(deep);
  }
  testkit::write_file(base / "npm-cache" / "_cacache" / "kept", "mine");
  ASSERT_TRUE(initialize_npm_directories());
  for (const auto& folder : aside) EXPECT_TRUE(fs::exists(folder / "tmp")) << "kept for now";
  // Whatever held it back is gone by the next start.
  for (const auto& folder : aside) fs::remove_all(folder / "tmp");
  ASSERT_TRUE(initialize_npm_directories());
  for (const auto& folder : aside) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_TRUE(fs::exists(base / "npm-cache" / "_cacache" / "kept"));
}

// A folder once open that can be neither set aside (every name for it is
// taken) nor emptied (a tree deeper than the walk goes) loses its marker
// before anything else happens, so that no launch takes it for checked, and
// npm is not run: the start and every launch fail with the cause.
TEST(NpmDirectories, TheMarkerGoesWhenAFolderCannotBeSetAside) {
  NpmHome npm_home;
  const fs::path& base = npm_home.base;
  const fs::path cache = base / "npm-cache";
  const fs::path marker = base / kCacheCheckedMarker;
  ASSERT_TRUE(initialize_npm_directories());
  ASSERT_TRUE(fs::exists(marker));
  for (int n = 1; n <= 1000; ++n)
    fs::create_directory(base / ("npm-cache.set-aside-" + std::to_string(n)));
  fs::path deep = cache / "_cacache" / "tmp";
  for (int i = 0; i < 130; ++i) deep /= "d";
  fs::create_directories(deep);
  ::chmod(cache.c_str(), 0777);
  auto started = initialize_npm_directories();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("npm is not run until " + cache.string() +
                                           " can be emptied or moved away"),
            std::string::npos)
      << started.error().message();
  EXPECT_NE(started.error().message().find("every name for it is taken"), std::string::npos)
      << started.error().message();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(cache / "_cacache" / "tmp"));
}

// The start-up sweep judges _servers and _server-locks before it looks
// into them: a link in their place (to a folder of the user's or of another
// account) is replaced, never followed, so the lock of a removed server
// takes nothing of the folder the link led to.
TEST(NpmInstalls, TheSweepNeverFollowsALinkInPlaceOfItsFolders) {
  const bool root = ::geteuid() == 0;
  for (const auto& [name, theirs] : std::vector<std::pair<std::string, bool>>{
           {"_servers", false}, {"_servers", true}, {"_server-locks", false}}) {
    if (theirs && !root) continue;  // only root can hand a folder to another account
    SCOPED_TRACE(name + (theirs ? " a link to another account's folder" : " a link"));
    NpmHome npm_home;
    const testkit::TempDir& dir = npm_home.dir;
    const fs::path& base = npm_home.base;
    const fs::path cache = base / "npm-cache";
    ASSERT_TRUE(initialize_npm_directories());
    const fs::path work = dir.path() / "home" / "Work";
    testkit::write_file(work / "old-tool" / "draft.txt", "my draft");
    ::chmod(work.c_str(), 0755);
    if (theirs) {
      for (const fs::path& path : {work, work / "old-tool", work / "old-tool" / "draft.txt"}) {
        ASSERT_EQ(::lchown(path.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
      }
    }
    fs::create_directories(cache / "_servers");
    fs::create_directories(cache / "_server-locks");
    testkit::write_file(cache / "_server-locks" / "old-tool", "");
    fs::create_directories(cache / "_servers" / "old-tool" / "node_modules");
    fs::remove_all(cache / name);
    fs::create_directory_symlink(work, cache / name);

    testkit::LogCapture logs;
    remove_unused_installs(base, {});
    EXPECT_EQ(testkit::read_file(work / "old-tool" / "draft.txt"), "my draft");
    EXPECT_EQ(mode_of(work), 0755u);
    EXPECT_FALSE(fs::is_symlink(cache / name));
    EXPECT_EQ(mode_of(cache / name), 0700u);
    EXPECT_FALSE(fs::exists(cache / "_server-locks" / "old-tool"));
    EXPECT_FALSE(fs::exists(cache / "_servers" / "old-tool"));
  }
}

}  // namespace
}  // namespace tandemix::mcp::transport
