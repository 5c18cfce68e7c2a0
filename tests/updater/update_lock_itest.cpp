// The install lock: a file beside the application folder, in a folder only
// this user can write, that the swap does not move. Another process holding
// it makes an install fail within its bound with a sentence; a lock on the
// application folder itself (any user who can open the folder could take
// one) holds nothing up; a lock file that is a link or that other users may
// open, or a folder that other users can write, refuses the install; and the
// start-up clean-up says why it left everything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "kit/test_kit.hpp"
#include "updater/update_fixture.hpp"
#include "updater/updater.hpp"

namespace tandemix::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::read_file;
using testkit::write_file;
using testkit::update::Entry;
using Installed = testkit::update::InstalledApp;
using testkit::update::make_tar_gz;
using testkit::update::marker_text;

std::string next_release() {
  return make_tar_gz({{"bundle/", "", AE_IFDIR},
                      {"bundle/quillmar-tandemix", "#!/bin/sh\necho 0.7.2\n", AE_IFREG, "", 0755},
                      {"bundle/version.txt", "0.7.2"},
                      {std::string("bundle/") + kAppMarkerName,
                       marker_text("0.7.2", {"quillmar-tandemix", "version.txt"})}});
}

// Another process holding an flock on `path` (a file it creates, or a
// folder) from construction until destruction.
class LockHolder {
 public:
  LockHolder(const fs::path& path, bool folder) {
    const std::string name = path.string();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      int fd = folder ? ::open(name.c_str(), O_RDONLY | O_DIRECTORY)
                      : ::open(name.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char held = 'x';
      if (::write(ready[1], &held, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    m_held = m_pid > 0 && ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  bool held() const { return m_held; }

 private:
  pid_t m_pid = -1;
  bool m_held = false;
};

TEST(InstallLock, HeldByAnotherProcessTheInstallEndsWithinItsBound) {
  Installed app;
  write_file(app.root.path() / ".quillmar-tandemix.update-00112233aabb" / "x", "left over");
  LockHolder other(app.lock, false);
  ASSERT_TRUE(other.held());

  InstallOptions options;
  options.lock_wait = 200ms;
  auto installed = install(next_release(), app.executable, "0.7.2", options);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "Failed to install the update: another install of Quillmar Tandemix has held " +
                app.lock.string() + " for 200 ms");
  EXPECT_EQ(read_file(app.folder / "version.txt"), "0.7.1");
  // The clean-up of a second start leaves everything while the lock is held.
  testkit::LogCapture log;
  EXPECT_EQ(remove_stale_update_folders(app.executable), 0u);
  EXPECT_TRUE(log.contains("An update is being installed; stale update folders are left for now"));
  EXPECT_EQ(app.beside(), (std::vector<std::string>{".quillmar-tandemix.lock",
                                                    ".quillmar-tandemix.update-00112233aabb",
                                                    "quillmar-tandemix"}));
}

// Any user who can open the application folder can take a lock on it: such
// a lock is no install's and holds nothing up.
TEST(InstallLock, ALockOnTheApplicationFolderItselfHoldsNothingUp) {
  Installed app;
  LockHolder other(app.folder, true);
  ASSERT_TRUE(other.held());
  auto installed = install(next_release(), app.executable, "0.7.2");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(read_file(app.folder / "version.txt"), "0.7.2");
}

TEST(InstallLock, OnlyAPlainFileInAFolderOnlyThisUserCanWrite) {
  struct Case {
    const char* name;
    std::function<void(Installed&)> arrange;
    std::string error;  // after "Failed to install the update: "
  };
  const std::vector<Case> cases = {
      {"the lock file is a link",
       [](Installed& app) { fs::create_symlink(app.root.path() / "elsewhere", app.lock); },
       "its lock file {lock} cannot be opened: Too many levels of symbolic links (os error 40)"},
      {"the lock file is a folder", [](Installed& app) { fs::create_directory(app.lock); },
       "its lock file {lock} cannot be opened: Is a directory (os error 21)"},
      // A lock file others may open, they can hold.
      {"the lock file is readable by everyone",
       [](Installed& app) {
         write_file(app.lock, "");
         fs::permissions(app.lock, fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
       },
       "its lock file {lock} can be opened by other users (mode 0644)"},
      {"the lock file is writable by its group",
       [](Installed& app) {
         write_file(app.lock, "");
         fs::permissions(app.lock,
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
       },
       "its lock file {lock} can be opened by other users (mode 0620)"},
      {"the folder is group-writable",
       [](Installed& app) {
         fs::permissions(app.root.path(), fs::perms::owner_all | fs::perms::group_all);
       },
       "the folder holding the application, {root}, can be written by other users, so its "
       "install lock would not be ours alone"},
      {"the folder is world-writable and sticky",
       [](Installed& app) {
         fs::permissions(app.root.path(), fs::perms::all | fs::perms::sticky_bit);
       },
       "the folder holding the application, {root}, can be written by other users, so its "
       "install lock would not be ours alone"},
  };
  for (const auto& c : cases) {
    Installed app;
    c.arrange(app);
    std::string expected = "Failed to install the update: " + c.error;
    for (auto [from, to] : {std::pair<std::string, std::string>{"{lock}", app.lock.string()},
                            {"{root}", app.root.path().string()}})
      if (auto at = expected.find(from); at != std::string::npos)
        expected.replace(at, from.size(), to);
    auto installed = install(next_release(), app.executable, "0.7.2");
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().message(), expected) << c.name;
    EXPECT_EQ(read_file(app.folder / "version.txt"), "0.7.1") << c.name;
    EXPECT_FALSE(fs::exists(app.root.path() / "elsewhere")) << c.name;
    // The clean-up says why it leaves everything.
    testkit::LogCapture log;
    write_file(app.root.path() / ".quillmar-tandemix.old-00112233aabb" / "x", "left over");
    EXPECT_EQ(remove_stale_update_folders(app.executable), 0u) << c.name;
    const std::string why = expected.substr(std::string("Failed to install the update: ").size());
    EXPECT_TRUE(log.contains("Stale update folders are left: " + why)) << c.name;
    EXPECT_FALSE(log.contains("An update is being installed")) << c.name;
  }
}

// The application folder need not be listable for the clean-up: the lock
// lies beside it.
TEST(InstallLock, ACleanupBesideAnUnlistableFolderStillCleansUp) {
  Installed app;
  write_file(app.root.path() / ".quillmar-tandemix.update-00112233aabb" / "x", "left over");
  write_file(app.root.path() / ".quillmar-tandemix.old-ffeeddccbbaa" / "x", "left over");
  fs::permissions(app.folder, fs::perms::owner_exec);
  testkit::LogCapture log;
  EXPECT_EQ(remove_stale_update_folders(app.executable), 2u);
  EXPECT_FALSE(log.contains("An update is being installed"));
  EXPECT_EQ(app.beside(),
            (std::vector<std::string>{".quillmar-tandemix.lock", "quillmar-tandemix"}));
}

}  // namespace
}  // namespace tandemix::updater
