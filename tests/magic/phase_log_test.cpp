// The phase log: file names, header and block frame byte for byte on a fixed
// clock, same-second runs, hostile names and the failure rules.
#include "magic/phase_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "magic/magic_fixture.hpp"

namespace tandemix::magic {
namespace {

using namespace testkit;

// Each test gets its own m_zone and m_dir, built before the test body and destroyed after it, so
// files from one test never show up in another.
class PhaseLogTest : public ::testing::Test {
 protected:
  // The folder the tests expect create and get_magic_logs_directory to use: a "magic_logs" folder
  // directly under the temporary directory.
  std::filesystem::path dir() const { return m_dir.path() / "magic_logs"; }
  // The file names are sorted because directory_iterator gives no fixed order; comparing against a
  // sorted list keeps the check independent of it.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir()))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before m_dir, so it is built first and destroyed last.
  UtcZone m_zone;
  TempDir m_dir;
};

// The expected header for a log started on fixed_time: the start time comes from that clock, the
// full path is quoted as given, and a blank line follows the closing ruler.
std::string header(const std::string& operation, const std::string& desk,
                   const std::filesystem::path& path) {
  return rule('#') + "\n# MAGIC OPERATION LOG\n# Operation: " + operation + "\n# Desk ID: " + desk +
         "\n# Started: 2025-03-12 14:25:01.042\n# Log File: \"" + path.string() + "\"\n" +
         rule('#') + "\n\n";
}

// The phase content is never adjusted. Each block is ruler, timestamped phase line, ruler, a line
// feed, the content, then two more line feeds. So "ends with a line feed\n" ends in three line
// feeds, "no line feed" ends in two, and an empty body leaves the ruler followed by three.
TEST_F(PhaseLogTest, HeaderAndBlocksAreWrittenByteForByte) {
  auto log = PhaseLog::create(m_dir.path(), "DataExport", "desk-a1-b2", fixed_time);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->path(), dir() / "DataExport_desk_a1_b2_20250312_142501.log");
  ASSERT_TRUE(log->log_phase("USER_PROMPT", "ends with a line feed\n"));
  ASSERT_TRUE(log->log_phase("API_ERROR", "no line feed"));
  ASSERT_TRUE(log->log_phase("EMPTY", ""));
  EXPECT_EQ(read_file(log->path()), header("DataExport", "desk-a1-b2", log->path()) + rule('=') +
                                        "\n[2025-03-12 14:25:01.042] PHASE: USER_PROMPT\n" +
                                        rule('=') + "\nends with a line feed\n\n\n" + rule('=') +
                                        "\n[2025-03-12 14:25:01.042] PHASE: API_ERROR\n" +
                                        rule('=') + "\nno line feed\n\n" + rule('=') +
                                        "\n[2025-03-12 14:25:01.042] PHASE: EMPTY\n" + rule('=') +
                                        "\n\n\n");

  struct stat file_stat {
  }, dir_stat{};
  ASSERT_EQ(::stat(log->path().c_str(), &file_stat), 0);
  ASSERT_EQ(::stat(dir().c_str(), &dir_stat), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits. The file must be owner read/write only, and the folder owner-only.
  EXPECT_EQ(file_stat.st_mode & 07777, 0600u);
  EXPECT_EQ(dir_stat.st_mode & 07777, 0700u);
}

// Both logs get the same clock second, so the second create must pick a new name and not reuse or
// append to the first file.
TEST_F(PhaseLogTest, RunsInTheSameSecondKeepSeparateFiles) {
  auto first = PhaseLog::create(m_dir.path(), "DataExport", "desk-1", fixed_time);
  auto second = PhaseLog::create(m_dir.path(), "DataExport", "desk-1", fixed_time);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->log_phase("ONE", "first run"));
  ASSERT_TRUE(second->log_phase("ONE", "second run"));
  // The suffix goes before ".log". The first name sorts first because '.' comes before '_' in byte
  // order.
  EXPECT_EQ(names(), (std::vector<std::string>{"DataExport_desk_1_20250312_142501.log",
                                               "DataExport_desk_1_20250312_142501_2.log"}));
  const std::string first_text = read_file(first->path());
  const std::string second_text = read_file(second->path());
  // rfind(text, 0) == 0 is a starts-with test. Each file's header names its own path, including
  // the "_2" one.
  EXPECT_EQ(first_text.rfind(header("DataExport", "desk-1", first->path()), 0), 0u);
  EXPECT_EQ(second_text.rfind(header("DataExport", "desk-1", second->path()), 0), 0u);
  EXPECT_NE(first_text.find("first run"), std::string::npos);
  EXPECT_EQ(first_text.find("second run"), std::string::npos);
  EXPECT_NE(second_text.find("second run"), std::string::npos);
  EXPECT_EQ(second_text.find("first run"), std::string::npos);
}

TEST_F(PhaseLogTest, HostileNamesStayInsideTheFolder) {
  struct Case {
    const char* operation;
    const char* desk;
    const char* name;
  };
  // The operation must match a known name exactly; otherwise it becomes "Unknown", as with the
  // lower-case "conversationtitle". In the desk, '-' becomes '_', '_' is kept, and dots, slashes,
  // backslashes and line feeds are dropped. An empty desk leaves two underscores in a row.
  const Case cases[] = {
      {"../../etc/passwd", "desk-1", "Unknown_desk_1_20250312_142501.log"},
      {"conversationtitle", "desk-1", "Unknown_desk_1_20250312_142501.log"},
      {"WorkspaceEnrich", "../../../tmp/x", "WorkspaceEnrich_tmpx_20250312_142501.log"},
      {"WorkspaceEnrich", "a/b\\c\nd", "WorkspaceEnrich_abcd_20250312_142501.log"},
      {"PreviewAsDash", "", "PreviewAsDash__20250312_142501.log"},
      {"ConversationTitle", "desk_ok-9", "ConversationTitle_desk_ok_9_20250312_142501.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name function is checked on its own first, then the file that create actually makes.
    EXPECT_EQ(log_file_name(c.operation, c.desk, fixed_time()), c.name);
    auto log = PhaseLog::create(m_dir.path(), c.operation, c.desk, fixed_time);
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ(log->path().parent_path(), dir());
    // A name already taken in this test gets a suffix before ".log".
    const std::string stem = std::string(c.name).substr(0, std::strlen(c.name) - 4);
    EXPECT_EQ(log->path().filename().string().rfind(stem, 0), 0u);
  }
  // Only regular files were made, all in the folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.path()))
    if (!entry.is_directory()) {
      EXPECT_EQ(entry.path().parent_path(), dir());
    }
}

// The header is written only by create. After the file is deleted, log_phase makes it again with
// just the new block.
TEST_F(PhaseLogTest, ADeletedFileIsCreatedAgainWithoutHeader) {
  auto log = PhaseLog::create(m_dir.path(), "DataExport", "d", fixed_time);
  ASSERT_TRUE(log);
  std::filesystem::remove(log->path());
  ASSERT_TRUE(log->log_phase("API_RESPONSE", "x\n"));
  EXPECT_EQ(
      read_file(log->path()),
      rule('=') + "\n[2025-03-12 14:25:01.042] PHASE: API_RESPONSE\n" + rule('=') + "\nx\n\n\n");
}

// get_magic_logs_directory returns the path without checking that it is a folder. The failure
// shows up only when create opens a file beneath it.
TEST_F(PhaseLogTest, DirectoryFailures) {
  // An existing file in place of the folder is used as it is; creating the
  // run's file then fails with the system's reason.
  std::ofstream(dir()) << "file";
  auto listed = get_magic_logs_directory(m_dir.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, dir());
  auto log = PhaseLog::create(m_dir.path(), "DataExport", "d", fixed_time);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "Failed to create log file: Not a directory");

  // Here the folder itself cannot be made because a regular file sits on its path, so the error
  // carries the directory-creation prefix.
  auto nowhere = get_magic_logs_directory(m_dir.path() / "magic_logs" / "below-a-file");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message().rfind("Failed to create magic_logs directory: ", 0), 0u);

  // An empty base path is rejected before any folder is touched.
  auto unset = get_magic_logs_directory("");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message().rfind("Failed to get app data directory: ", 0), 0u);
}

// With a folder standing where the file was, opening for append fails. log_phase returns that as
// an error value carrying the system's reason.
TEST_F(PhaseLogTest, AFailedPhaseWriteIsReported) {
  auto log = PhaseLog::create(m_dir.path(), "DataExport", "d", fixed_time);
  ASSERT_TRUE(log);
  std::filesystem::remove(log->path());
  std::filesystem::create_directory(log->path());
  auto written = log->log_phase("API_RESPONSE", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Failed to open log file: Is a directory");
}

}  // namespace
}  // namespace tandemix::magic
