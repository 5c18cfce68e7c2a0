/*
 * Table for path_is_within. A match must end at a separator, so /process is not within /proc.
 */
#include "support/path_check.hpp"

#include <gtest/gtest.h>

namespace tandemix {
namespace {

TEST(PathCheck, WithinAFolderTable) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  // A folder written with a trailing slash needs something after it, and an empty folder contains
  // nothing.
  const Case cases[] = {
      {"/proc", "/proc", true},
      {"/proc/self/environ", "/proc", true},
      {"/process", "/proc", false},
      {"/proc2/x", "/proc", false},
      {"/pro", "/proc", false},
      {"/home/ann/.local/share/app/db", "/home/ann/.local/share/app", true},
      {"/home/ann/.local/share/application", "/home/ann/.local/share/app", false},
      // The root, and any folder written with its final slash.
      {"/etc/passwd", "/", true},
      {"/", "/", true},
      {"/data/x", "/data/", true},
      {"/data", "/data/", false},
      {"/anything", "", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace tandemix
