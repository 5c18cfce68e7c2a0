// Named pipes and endless devices: reading or registering them must answer
// instead of blocking a worker or filling memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/test_kit.hpp"

namespace tandemix {
namespace {

TEST(SpecialFiles, PipesAndDevicesNeverHang) {
  testkit::TestApp app;
  auto fifo = app.data_dir() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Dropped on the window, as a user could.
  testkit::choose(app.app(), {fifo, "/dev/zero"});

  for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
    // Registered without blocking on a writer or hashing an endless stream:
    // there is no content to hash.
    auto added = app.invoke("add_or_get_resource", Json{{"filePath", path}});
    ASSERT_TRUE(added) << added.error().message();
    auto record = *parse_json(*added);
    EXPECT_TRUE(record["checksum"].is_null()) << *added;

    auto read = app.invoke("read_file_content", Json{{"filePath", path}});
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().message(), "Path is not a file: " + path);
  }
}

}  // namespace
}  // namespace tandemix
