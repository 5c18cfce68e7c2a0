// The application's own folders: a name with a trailing separator reaches
// no link's target, and an emptying that stops says where and why.
#include "support/private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// "…/cache/" names what a link "…/cache" leads to: the link is replaced
// like one named without the separator, and its target keeps its mode and
// its files.
TEST(PrivateFolder, ATrailingSeparatorNeverReachesALinksTarget) {
  for (const std::string suffix : {"/", "//", "/."}) {
    SCOPED_TRACE("cache" + suffix);
    testkit::TempDir dir;
    const fs::path target = dir.path() / "Work";
    testkit::write_file(target / "notes.txt", "mine");
    ::chmod(target.c_str(), 0755);
    const fs::path link = dir.path() / "cache";
    fs::create_directory_symlink(target, link);
    auto made = make_private_folder(link.string() + suffix);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, FoundFolder::kReplaced);
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(mode_of(link), 0700u);
    EXPECT_EQ(mode_of(target), 0755u) << "the target is not tightened";
    EXPECT_EQ(testkit::read_file(target / "notes.txt"), "mine");
  }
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
