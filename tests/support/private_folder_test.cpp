// The application's own folders: a name with a trailing separator reaches
// no link's target, and an emptying that stops says where and why.
#include "support/private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/test_kit.hpp"

namespace tandemix::files {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A chain of `levels` folders below `top`.
void nest(fs::path top, int levels) {
  for (int i = 0; i < levels; ++i) top /= "d";
  fs::create_directories(top);
}

// "…/cache/" names what a link "…/cache" leads to: every routine that takes
// one of our folders reads the name without the separator, so a link there
// is replaced or refused like one named without it, and its target keeps
// its mode and its files.
TEST(PrivateFolder, ATrailingSeparatorNeverReachesALinksTarget) {
  struct Routine {
    const char* name;
    std::function<std::string(const std::string&)> run;  // "" when nothing reached the target
  };
  const std::vector<Routine> routines = {
      {"make_private_folder",
       [](const std::string& given) {
         auto made = make_private_folder(given);
         if (!made) return made.error().message();
         return *made == FoundFolder::kReplaced ? std::string() : std::string("not replaced");
       }},
      {"empty_folder",
       [](const std::string& given) {
         return empty_folder(given) ? std::string("emptied through the link") : std::string();
       }},
      {"remove_inside",
       [](const std::string& given) {
         auto removed = remove_inside(given, "notes.txt");
         return removed ? std::string("removed through the link") : std::string();
       }},
      {"any_below",
       [](const std::string& given) {
         return any_below(given, [](const struct stat&) { return true; })
                    ? std::string("looked through the link")
                    : std::string();
       }},
  };
  for (const auto& routine : routines) {
    for (const std::string suffix : {"/", "//", "/."}) {
      SCOPED_TRACE(std::string(routine.name) + " cache" + suffix);
      testkit::TempDir dir;
      const fs::path target = dir.path() / "Work";
      testkit::write_file(target / "notes.txt", "mine");
      ::chmod(target.c_str(), 0755);
      const fs::path link = dir.path() / "cache";
      fs::create_directory_symlink(target, link);
      EXPECT_EQ(routine.run(link.string() + suffix), "");
      EXPECT_EQ(mode_of(target), 0755u) << "the target is not tightened";
      EXPECT_EQ(testkit::read_file(target / "notes.txt"), "mine");
      if (std::string(routine.name) == "make_private_folder") {
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_EQ(mode_of(link), 0700u);
      }
    }
  }
}

// A folder the user chose where to keep (the data folder, ~/.mcp) may be a
// link of the user's, which is followed; a link another account made in its
// place is refused with the sentence that refuses another account's folder,
// worded for where it is said, and what it leads to is left as it is. As
// root, a link of another account; as an ordinary user (nobody, in a child),
// root's link counts as another account's too.
TEST(PrivateFolder, AnOwnFolderIsReachedOnlyThroughTheUsersOwnLink) {
  testkit::TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real);
  ::chmod(real.c_str(), 0777);
  const fs::path link = dir.path() / "tokens";
  fs::create_directory_symlink(real, link);
  auto followed = open_own_folder(link.string() + "/", "the token folder", "start again");
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(mode_of(real), 0700u) << "what the user's link leads to is tightened";

  const std::string refusal = "The token folder " + link.string() +
                              " belongs to another account, which could change what it holds, "
                              "so it is not used. Move it away or make it yours (chown), then "
                              "clear the tokens again.";
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another account takes root to make";
  ::chmod(real.c_str(), 0777);
  ASSERT_EQ(::lchown(link.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  auto refused = open_own_folder(link, "the token folder", "clear the tokens again");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), refusal);
  EXPECT_EQ(mode_of(real), 0777u) << "nothing is done through it";
  auto made = make_own_folder(link, "the token folder", "clear the tokens again");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), refusal);

  // The ordinary user's folder, reached through a link root made.
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_EQ(::chown(real.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  auto answer = testkit::as_unprivileged([&] {
    auto opened = open_own_folder(link, "the token folder", "clear the tokens again");
    return opened ? std::string("followed") : opened.error().message();
  });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, refusal);
  EXPECT_EQ(mode_of(real), 0777u);
  // The user's own link to it is followed.
  ASSERT_EQ(::lchown(link.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  answer = testkit::as_unprivileged([&] {
    auto opened = open_own_folder(link, "the token folder", "clear the tokens again");
    return opened ? std::string("followed") : opened.error().message();
  });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "followed");
  EXPECT_EQ(mode_of(real), 0700u);
}

// make_own_folder makes a missing folder the user's alone, tightens one
// others could write in, and keeps the user's own as it is.
TEST(PrivateFolder, AnOwnFolderIsMadeOrTightened) {
  testkit::TempDir dir;
  const fs::path folder = dir.path() / "home" / ".mcp";
  const mode_t previous = ::umask(0);
  auto made = make_own_folder(folder, "the token folder", "start again");
  ::umask(previous);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode_of(folder), 0700u);
  testkit::write_file(folder / "token.json", "{}");
  ::chmod(folder.c_str(), 0777);
  ASSERT_TRUE(make_own_folder(folder, "the token folder", "start again"));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(testkit::read_file(folder / "token.json"), "{}");
}

// An emptying that stops names the entry and the real cause: folders nested
// deeper than the walk goes, or (as an ordinary user) a folder of another
// account whose content the user may not remove. Never a link where there
// is none.
TEST(PrivateFolder, AnEmptyingThatStopsSaysWhereAndWhy) {
  testkit::TempDir dir;
  const fs::path deep = dir.path() / "deep";
  nest(deep / "tree", 130);
  auto stopped = empty_folder(deep);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(
      stopped.error().message().starts_with("Failed to empty " + deep.string() + ": tree/d/d/"))
      << stopped.error().message();
  EXPECT_TRUE(stopped.error().message().ends_with(
      " cannot be removed: it holds folders nested more than 128 deep"))
      << stopped.error().message();
  EXPECT_EQ(stopped.error().message().find("symbolic links"), std::string::npos);

  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another account takes root";
  // The user (nobody, in a child) owns the folder; another account owns a
  // folder in it that only that account may empty.
  constexpr uid_t kThird = 65533;
  const fs::path mine = dir.path() / "mine";
  testkit::write_file(mine / "theirs" / "entry", "x");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((mine / "theirs").c_str(), 0755);
  ASSERT_EQ(::chown(mine.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  ASSERT_EQ(::chown((mine / "theirs").c_str(), kThird, kThird), 0);
  ASSERT_EQ(::chown((mine / "theirs" / "entry").c_str(), kThird, kThird), 0);
  auto answer = testkit::as_unprivileged([&] {
    auto emptied = empty_folder(mine);
    return emptied ? std::string("emptied") : emptied.error().message();
  });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "Failed to empty " + mine.string() +
                         ": theirs/entry cannot be removed: Permission denied (os error 13)");
}

// remove_inside works from the folder's descriptor: a link in the folder's
// place is not gone through, and a link inside is removed itself.
TEST(PrivateFolder, RemoveInsideNeverGoesThroughALink) {
  testkit::TempDir dir;
  const fs::path target = dir.path() / "Work";
  testkit::write_file(target / "old-tool" / "draft.txt", "draft");
  fs::create_directory_symlink(target, dir.path() / "servers");
  auto refused = remove_inside(dir.path() / "servers", "old-tool");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Failed to remove " +
                                                    (dir.path() / "servers" / "old-tool").string()))
      << refused.error().message();
  EXPECT_EQ(testkit::read_file(target / "old-tool" / "draft.txt"), "draft");

  const fs::path own = dir.path() / "own";
  fs::create_directories(own);
  fs::create_directory_symlink(target / "old-tool", own / "linked");
  auto removed = remove_inside(own, "linked");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(own / "linked")));
  EXPECT_EQ(testkit::read_file(target / "old-tool" / "draft.txt"), "draft");
  auto again = remove_inside(own, "linked");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again) << "nothing left to remove";
  EXPECT_FALSE(remove_inside(own, "../Work"));
}

}  // namespace
}  // namespace tandemix::files
