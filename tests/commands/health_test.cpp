/*
 * Tests check_prerequisites and bundled_node_version by putting a shell script where the bundled
 * node binary is expected. fake_runtime builds root/nodejs/bin/node as an executable script and
 * returns the nodejs folder. Each test either points the runtime variable at that folder through
 * an EnvGuard, or places the folder under the app's resource directory, and then reads the
 * reported version or its absence. The last test checks that the probe's child process does not
 * see a descriptor the test opened.
 */
#include "commands/health.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "kit/env_guard.hpp"
#include "kit/test_kit.hpp"
#include "mcp/transport.hpp"
#include "support/os.hpp"

namespace tandemix::commands {
namespace {

// A runtime tree whose bin/node is a script.
std::filesystem::path fake_runtime(const std::filesystem::path& root, const std::string& script) {
  // The script lives at <root>/nodejs/bin/node, and the caller gets <root>/nodejs, the folder that
  // the variable or resource_dir names.
  auto bin = root / "nodejs" / "bin";
  std::filesystem::create_directories(bin);
  {
    // The inner block closes the stream, so the script is fully written before its permissions
    // change and before it runs.
    std::ofstream out(bin / "node");
    out << "#!/bin/sh\n" << script << "\n";
  }
  // owner_all sets read, write and execute for the owner, so the script can be run as a program.
  std::filesystem::permissions(bin / "node", std::filesystem::perms::owner_all);
  return root / "nodejs";
}

TEST(CheckPrerequisites, ReportsTheShippedRuntimesVersion) {
  testkit::TempDir dir;
  // The script prints the version only when called with --version, and the command adds "
  // (bundled)" to it.
  auto runtime = fake_runtime(dir.path(), "[ \"$1\" = --version ] && echo v20.18.1");
  testkit::EnvGuard env(mcp::transport::kNodejsDirVariable, runtime.string());
  testkit::TestApp app;
  auto answer = app.invoke("check_prerequisites");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, R"j({"node_installed":true,"node_version":"v20.18.1 (bundled)"})j");
}

TEST(CheckPrerequisites, RuntimeUnderTheResourceFolderByDefault) {
  // With the variable set to std::nullopt, the runtime is looked for under the app's resource_dir,
  // where the next line puts it.
  testkit::EnvGuard env(mcp::transport::kNodejsDirVariable, std::nullopt);
  testkit::TestApp app;
  fake_runtime(app.app().paths().resource_dir, "echo v20.19.0");
  auto status = check_prerequisites(app.app());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (PrerequisiteStatus{true, "v20.19.0 (bundled)"}));
}

TEST(CheckPrerequisites, AMissingOrBrokenRuntimeIsReportedAsMissing) {
  // The four scripts fail in four ways: a non-zero exit, output that is not a version, empty
  // output, and a hang far longer than the 300 ms limit. Each one must give no version.
  const char* scripts[] = {"exit 3", "echo not-a-version", "echo", "exec sleep 30"};
  for (const char* script : scripts) {
    testkit::TempDir dir;
    auto runtime = fake_runtime(dir.path(), script);
    auto version = bundled_node_version(runtime / "bin" / "node", std::chrono::milliseconds(300));
    EXPECT_FALSE(version) << script;
  }
  testkit::TempDir empty;
  // If the named folder does not exist, the answer is node_installed false with a null version
  // rather than an error.
  testkit::EnvGuard env(mcp::transport::kNodejsDirVariable, (empty.path() / "nowhere").string());
  testkit::TestApp app;
  auto answer = app.invoke("check_prerequisites");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"node_installed":false,"node_version":null})");
}

// The version probe starts the runtime like any other child: it sees none of
// our descriptors, however they were opened.
TEST(CheckPrerequisites, TheRuntimeInheritsNoDescriptor) {
  testkit::TempDir dir;
  // The descriptor is above 2, so it cannot be stdin, stdout or stderr. The script checks
  // /proc/$$/fd/N in its own shell and prints the "leaked" version if it can see it.
  UniqueFd inherited(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC on purpose
  ASSERT_GT(inherited.get(), 2);
  auto runtime = fake_runtime(
      dir.path(),
      fmt::format("[ -e /proc/$$/fd/{} ] && echo v0.0.0-leaked || echo v1.0.0", inherited.get()));
  auto version = bundled_node_version(runtime / "bin" / "node", std::chrono::seconds(10));
  EXPECT_EQ(version, std::optional<std::string>("v1.0.0"));
}

}  // namespace
}  // namespace tandemix::commands
