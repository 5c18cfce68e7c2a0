/*
 * Tests how the app finds its folders. The home folder comes from HOME, or from the current user's
 * password-database entry when HOME is unset or empty. The data folder sits under an absolute
 * XDG_DATA_HOME or else under HOME's .local/share. The resource folder lies beside the running
 * executable unless an environment variable names one. Each EnvGuard holds one variable at a
 * value, or unset for nullopt, within its block, so every case runs with exactly the environment
 * it states.
 */
#include "app/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "kit/env_guard.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using testkit::EnvGuard;

// The expected home when HOME gives none: nullopt if there is no passwd entry or its folder field
// is null or empty, so the comparison also covers a user without a home.
std::optional<fs::path> password_home() {
  const passwd* entry = getpwuid(getuid());
  if (!entry || !entry->pw_dir || !*entry->pw_dir) return std::nullopt;
  return fs::path(entry->pw_dir);
}

TEST(AppPaths, HomeComesFromHomeOrElseThePasswordDatabase) {
  {
    EnvGuard home("HOME", "/home/someone");
    EXPECT_EQ(home_dir(), fs::path("/home/someone"));
  }
  // Both an unset and an empty HOME must fall through to the password database, giving the same
  // result.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvGuard home("HOME", value);
    EXPECT_EQ(home_dir(), password_home()) << "HOME " << (value ? "empty" : "unset");
  }
}

TEST(AppPaths, DataFolderFollowsXdgOnlyWhenAbsolute) {
  EnvGuard home("HOME", "/home/someone");
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  // Every data folder ends in the application identifier; only an absolute XDG value replaces the
  // HOME-based default.
  const Case cases[] = {
      {"/data/xdg", "/data/xdg/com.quillmar.tandemix"},
      {std::nullopt, "/home/someone/.local/share/com.quillmar.tandemix"},
      {"", "/home/someone/.local/share/com.quillmar.tandemix"},
      // A relative XDG_DATA_HOME is invalid by the base-directory rules and
      // would put user data wherever the process was started.
      {"relative/xdg", "/home/someone/.local/share/com.quillmar.tandemix"},
  };
  for (const auto& c : cases) {
    EnvGuard xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(default_data_dir(), c.expected) << (c.xdg ? *c.xdg : "(unset)");
  }
}

TEST(AppPaths, ResourcesSitBesideTheExecutableUnlessOverridden) {
  // The path of this test binary itself, so the resource default is checked against a real file's
  // parent folder.
  const fs::path exe = running_executable();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_EQ(executable_dir(), exe.parent_path());
  {
    EnvGuard dir("TANDEMIX_RESOURCE_DIR", std::nullopt);
    EXPECT_EQ(default_resource_dir(), exe.parent_path() / "resources");
  }
  // An override is returned exactly as given, with no resources segment appended.
  EnvGuard dir("TANDEMIX_RESOURCE_DIR", "/opt/packaged/resources");
  EXPECT_EQ(default_resource_dir(), fs::path("/opt/packaged/resources"));
}

}  // namespace
}  // namespace tandemix
