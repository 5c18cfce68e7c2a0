// The application's own file commands read the files a user chose anywhere
// but never the application's own data (the vault's key, the database),
// whatever name leads there: the file itself, a symbolic link or a hard
// link, even in a folder the user chose.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "file_policy/user_files.hpp"
#include "kit/test_kit.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using testkit::write_file;

constexpr std::string_view kOwnData = "Access to the application's own data is not allowed";

TEST(OwnData, FileCommandsRefuseTheApplicationsOwnFiles) {
  testkit::TestApp app;
  testkit::TempDir user;
  const fs::path data = app.app().data_dir();
  const fs::path key = data / "machine.id";
  write_file(key, "vault-key");
  const fs::path database = data / "quillmar-tandemix.db";
  ASSERT_TRUE(fs::exists(database));
  fs::create_symlink(key, user.path() / "key-link");
  fs::create_hard_link(key, user.path() / "key-hard-link");
  fs::create_hard_link(database, user.path() / "db-hard-link");
  write_file(user.path() / "notes.txt", "mine");
  testkit::choose(app.app(), {user.path(), data});

  const std::vector<fs::path> own = {key,
                                     database,
                                     data / "." / "machine.id",
                                     user.path() / "key-link",
                                     user.path() / "key-hard-link",
                                     user.path() / "db-hard-link"};
  for (const char* command : {"read_file_content", "add_or_get_resource", "open_file_external"}) {
    for (const auto& path : own) {
      auto answer = app.invoke(command, Json{{"filePath", path.string()}});
      ASSERT_FALSE(answer) << command << " " << path;
      EXPECT_EQ(answer.error().message(), kOwnData) << command << " " << path;
    }
  }
  auto read =
      app.invoke("read_file_content", Json{{"filePath", (user.path() / "notes.txt").string()}});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "\"mine\"");
  auto added =
      app.invoke("add_or_get_resource", Json{{"filePath", (user.path() / "notes.txt").string()}});
  EXPECT_TRUE(added) << added.error().message();
}

// The process's own /proc entries hold its environment (API keys a user
// exported), its memory and its descriptors: refused by every name that
// leads there, as the whole of /proc is (process_files_itest.cpp).
TEST(OwnData, FileCommandsRefuseTheProcesssOwnProcEntries) {
  testkit::TestApp app;
  testkit::TempDir user;
  const std::string pid = std::to_string(::getpid());
  const std::string tid = std::to_string(::gettid());
  fs::create_symlink("/proc/self/environ", user.path() / "environ-link");
  fs::create_symlink("/proc/self", user.path() / "self-link");
  const std::vector<fs::path> own = {"/proc/self/environ",
                                     "/proc/thread-self/environ",
                                     "/proc/" + pid + "/environ",
                                     "/proc/" + tid + "/environ",
                                     "/proc/" + pid + "/task/" + tid + "/environ",
                                     "/proc/self/cmdline",
                                     "/proc/self/status",
                                     user.path() / "environ-link",
                                     user.path() / "self-link" / "environ"};
  for (const char* command : {"read_file_content", "add_or_get_resource", "open_file_external"}) {
    for (const auto& path : own) {
      auto answer = app.invoke(command, Json{{"filePath", path.string()}});
      ASSERT_FALSE(answer) << command << " " << path;
      EXPECT_EQ(answer.error().message(), file_policy::kProcessFilesText) << command << " " << path;
    }
  }
  // The rest of /proc is no user's file either.
  auto other = app.invoke("read_file_content", Json{{"filePath", "/proc/version"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), file_policy::kProcessFilesText);
}

}  // namespace
}  // namespace tandemix
