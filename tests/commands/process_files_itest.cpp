// The commands that open a user's files refuse the process file systems as a
// whole: any process's /proc entries (a tool server's environment holds the
// secrets resolved for it) and this process's own open files through
// /proc/self/fd, /dev/fd and /dev/std*, by whatever name leads there. An
// ordinary file of the user is still read.
#include <gtest/gtest.h>

#include "commands/process_file_rows.hpp"
#include "file_policy/user_files.hpp"
#include "kit/test_kit.hpp"

namespace tandemix {
namespace {

const std::string kRefused(file_policy::kProcessFilesText);

TEST(ProcessFiles, UserFileCommandsRefuseThemByAnyName) {
  testkit::ProcessFileRows files;
  TANDEMIX_REQUIRE_MCP_ENV(files.environment());
  ASSERT_TRUE(files.ready());
  testkit::TestApp app;
  // Even dropped on the window they are no user's files.
  testkit::choose(app.app(), {"/proc", "/dev", files.folder(), files.ordinary_file()});
  for (const auto& row : files.rows()) {
    if (!row.secret.empty()) {
      ASSERT_NE(testkit::ProcessFileRows::readable_directly(row.path).find(row.secret),
                std::string::npos)
          << row.label << ": the fixture should be readable directly";
    }
    for (const char* command : {"read_file_content", "add_or_get_resource", "open_file_external"}) {
      auto answer = app.invoke(command, Json{{"filePath", row.path}});
      ASSERT_FALSE(answer) << command << ": " << row.label;
      EXPECT_EQ(answer.error().message(), kRefused) << command << ": " << row.label;
    }
  }
  const std::string notes = files.ordinary_file();
  auto read = app.invoke("read_file_content", Json{{"filePath", notes}});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "\"my notes\"");
  auto added = app.invoke("add_or_get_resource", Json{{"filePath", notes}});
  EXPECT_TRUE(added) << added.error().message();
  // Headless: no desktop opener, but no refusal either.
  auto opened = app.invoke("open_file_external", Json{{"filePath", notes}});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "Failed to open file: no desktop opener is available in this session");
}

// The rule itself, on names the commands never see as such: relative names,
// "." and ".." on the way, and the rest of /proc and /dev.
TEST(ProcessFiles, NamesAreJudgedAsTheyResolve) {
  testkit::TempDir dir;
  testkit::CwdGuard cwd(dir.path());
  std::filesystem::create_symlink("/proc", dir.path() / "p");
  std::filesystem::create_symlink("/dev", dir.path() / "d");
  struct Case {
    std::string name;
    bool process_file;
  } cases[] = {
      {"/proc/version", true},
      {"/proc", true},
      {"/proc/1/environ", true},
      {"/dev/./fd/0", true},
      {"/dev/stderr", true},
      {"/tmp/../proc/self/environ", true},
      {"p/self/environ", true},
      {"d/fd/1", true},
      {"d/stdout", true},
      {"./d/../proc/cpuinfo", true},  // ".." of /dev, where d leads
      {"./d/../p/cpuinfo", false},    // so not the p beside d
      {"/dev/null", false},
      {"/procfs-lookalike", false},
      {"/dev/fdx", false},
      {"d/null", false},
      {"missing/../../proc", false},  // the kernel stops at "missing" too
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_policy::name_leads_into_process_files(c.name), c.process_file) << c.name;
}

}  // namespace
}  // namespace tandemix
