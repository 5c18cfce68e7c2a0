// File and path arguments from a careless or hostile caller, through the
// real dispatcher: a NUL inside a path never names another file, and files
// too large to hold are refused before they are read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kit/test_kit.hpp"
#include "support/files.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using testkit::write_file;

constexpr const char* kNul = "Invalid path: contains a NUL character";

// A file of `size` bytes that takes no room on disk.
void sparse_file(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

class HostileFiles : public ::testing::Test {
 protected:
  HostileFiles() : m_app(testkit::TestApp::loopback_endpoints(), false) {
    m_dir = m_app.data_dir() / "files";
    fs::create_directories(m_dir);
    testkit::choose(m_app.app(), {m_dir});
  }
  dispatch::Answer call(std::string_view command, const Json& args) {
    return m_app.invoke(command, args);
  }

  testkit::TestApp m_app;
  fs::path m_dir;
};

TEST_F(HostileFiles, NulInsidePathArgumentsIsRefused) {
  write_file(m_dir / "notes.txt", "the notes");
  const std::string cut = (m_dir / "notes.txt").string() + std::string("\0.png", 5);
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"read_file_content", Json{{"filePath", cut}}},
      {"add_or_get_resource", Json{{"filePath", cut}}},
      {"open_file_external", Json{{"filePath", cut}}},
      {"get_output_style", Json{{"filename", std::string("style\0.md", 9)}}},
      {"read_file_content", Json{{"filePath", std::string("\0", 1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error().message(), kNul);
  }
  // The helpers below the commands refuse such a path as well.
  EXPECT_EQ(files::read_file_bytes(cut).error().message(), kNul);
  EXPECT_FALSE(files::stat_path(cut));
  EXPECT_EQ(files::canonicalize(cut).error().message(), kNul);
}

TEST_F(HostileFiles, FilesPastTheLimitAreRefusedUnread) {
  struct Case {
    const char* name;
    off_t size;
    const char* error;
  };
  constexpr off_t kMiB = off_t{1} << 20;
  const Case cases[] = {
      {"one byte past 64 MiB", 64 * kMiB + 1, "File is too large to read (65 MiB; limit 64 MiB)"},
      {"300 MB", 300'000'000, "File is too large to read (287 MiB; limit 64 MiB)"},
      {"1 GiB", 1024 * kMiB, "File is too large to read (1024 MiB; limit 64 MiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = m_dir / "big.bin";
    sparse_file(path, c.size);
    auto answer = call("read_file_content", Json{{"filePath", path.string()}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.error);
  }
  // Read whole below the commands, the limit holds as well.
  const fs::path big = m_dir / "big.bin";
  sparse_file(big, 64 * kMiB + 4096);
  auto whole = files::read_file_bytes(big.string());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "File is too large to read (65 MiB; limit 64 MiB)");

  write_file(m_dir / "small.txt", "small");
  auto small = call("read_file_content", Json{{"filePath", (m_dir / "small.txt").string()}});
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(*small, "\"small\"");
}

}  // namespace
}  // namespace tandemix
