// The process-table reader beside a thread that forks and reaps children as
// fast as it can: a process that exits between the listing and the read, or
// while it is read, counts as gone and never fails the scan.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kit/process_table.hpp"
#include "support/os.hpp"

namespace tandemix::testkit {
namespace {

using namespace std::chrono_literals;

// Seconds to scan; TANDEMIX_PROCESS_SCAN_SECONDS lengthens the run.
std::chrono::seconds scan_time() {
  const char* value = std::getenv("TANDEMIX_PROCESS_SCAN_SECONDS");
  return std::chrono::seconds(value ? std::atoi(value) : 3);
}

TEST(ProcessTable, ScansWhileChildrenComeAndGo) {
  std::atomic<bool> stop{false};
  std::atomic<long> reaped{0};
  std::thread churn([&] {
    while (!stop.load()) {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      if (child > 0 && ::waitpid(child, nullptr, 0) == child) ++reaped;
    }
  });
  const pid_t self = ::getpid();
  long scans = 0;
  bool saw_self = true;
  const auto deadline = std::chrono::steady_clock::now() + scan_time();
  while (std::chrono::steady_clock::now() < deadline) {
    EXPECT_NO_THROW({
      auto marked = processes_with("process_table");
      (void)marked;
      (void)os_children();
      for (pid_t pid : listed_processes()) (void)process_gone(pid);
    });
    const auto own = process_status(self);
    saw_self = saw_self && own.has_value() && own->state != 'Z';
    ++scans;
  }
  stop = true;
  churn.join();
  EXPECT_TRUE(saw_self);
  EXPECT_GT(reaped.load(), 0);
  EXPECT_GT(scans, 0);
}

TEST(ProcessTable, ReadsLiveProcessesAndReportsReapedOnesGone) {
  const pid_t self = ::getpid();
  auto cmdline = process_file(self, "cmdline");
  ASSERT_TRUE(cmdline.has_value());
  EXPECT_NE(cmdline->find("tests"), std::string::npos);
  auto status = process_status(self);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->parent, ::getppid());

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Waits for end-of-file; the write end it inherited is closed first.
    ::close(ends[1]);
    char byte = 0;
    (void)::read(ends[0], &byte, 1);
    ::_exit(0);
  }
  read_end.reset();
  EXPECT_FALSE(process_gone(child));
  const auto children = os_children();
  EXPECT_NE(std::find(children.begin(), children.end(), child), children.end());
  write_end.reset();  // the child reads end-of-file and exits
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(process_gone(child));
  EXPECT_FALSE(process_file(child, "cmdline").has_value());
}

}  // namespace
}  // namespace tandemix::testkit
