#include "main/restart.hpp"

#include <gtest/gtest.h>

namespace tandemix {
namespace {

// The restart runs the path saved at start, never the running image's own
// link (/proc/self/exe names the deleted old file after an install).
TEST(Restart, TargetIsTheSavedExecutable) {
  auto target = restart_target("/opt/quillmar-tandemix/quillmar-tandemix");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "/opt/quillmar-tandemix/quillmar-tandemix");
  for (const char* unsaved : {"", "quillmar-tandemix"}) {
    auto refused = restart_target(unsaved);
    ASSERT_FALSE(refused) << unsaved;
    EXPECT_EQ(refused.error().message(),
              "Failed to restart: the application's path was not saved at start");
  }
}

}  // namespace
}  // namespace tandemix
