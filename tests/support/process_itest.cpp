/*
 * Integration tests for ChildProcess, mostly run through /bin/sh -c. They cover pipes, environment
 * edits, the working folder, start errors, stopping a whole process group, stdin writes bounded by
 * a deadline or a cancel, and terminate_all_children. Most tests end by checking that
 * live_children() is back to zero.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kit/env_guard.hpp"
#include "kit/process_table.hpp"
#include "kit/test_kit.hpp"
#include "support/process.hpp"

namespace tandemix::process {
namespace {

using namespace std::chrono_literals;

// The script goes as one -c argument, so the shell does the parsing.
Command shell(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

// Everything on the child's stdout until it closes.
std::string read_all(ChildProcess& child) {
  // Blocks until read returns 0 (every writer has closed) or fails, so the child must close its
  // stdout or exit first.
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(child.stdout_fd(), buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

std::string read_line(ChildProcess& child) {
  std::string line;
  char c;
  while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

bool gone(pid_t pid) { return testkit::process_gone(pid); }

bool wait_gone(pid_t pid) {
  // Polls for up to 400 × 10 ms, about 4 s, because a killed process may take a moment to
  // disappear.
  for (int i = 0; i < 400; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcess, PipesEnvironmentAndWorkingFolder) {
  testkit::TempDir dir;
  testkit::EnvGuard keep("TANDEMIX_KEEP", "kept");
  testkit::EnvGuard drop("TANDEMIX_DROP", "dropped");
  // The three variables are joined with dashes, so the dropped one shows as an empty gap:
  // "kept--set-<folder>".
  Command command = shell("echo \"$TANDEMIX_KEEP-$TANDEMIX_DROP-$TANDEMIX_SET-$(pwd)\"; cat");
  // Two entries for the same name: the test expects the later one, "set".
  command.set = {{"TANDEMIX_SET", "first"}, {"TANDEMIX_SET", "set"}};
  command.unset = {"TANDEMIX_DROP"};
  command.working_dir = dir.path().string();
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(read_line(**child), "kept--set-" + std::filesystem::canonical(dir.path()).string());
  ASSERT_TRUE((*child)->write_stdin("through cat\n", std::chrono::steady_clock::now() + 5s));
  (*child)->close_stdin();
  EXPECT_EQ(read_all(**child), "through cat\n");
  auto status = (*child)->stop();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(live_children(), 0u);
}

TEST(ChildProcess, StartFailuresCarryTheSystemsText) {
  Command missing;
  missing.program = "/nonexistent/program";
  auto child = ChildProcess::spawn(missing);
  ASSERT_FALSE(child);
  // A missing program and a missing working folder both give the errno 2 text.
  EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");

  Command bad_dir = shell("true");
  bad_dir.working_dir = "/nonexistent/folder";
  child = ChildProcess::spawn(bad_dir);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");

  Command nul = shell("true");
  // A C-string argument cannot carry an embedded NUL, and spawn is expected to refuse it.
  nul.args.push_back(std::string("a\0b", 3));
  EXPECT_FALSE(ChildProcess::spawn(nul));
  EXPECT_EQ(live_children(), 0u);
}

TEST(ChildProcess, StopEndsTheWholeGroupEvenWhenTermIsIgnored) {
  // The shell ignores SIGTERM and starts two grandchildren that outlive it
  // unless the group is killed.
  auto child = ChildProcess::spawn(
      shell("trap '' TERM; sleep 1000 & echo $!; sleep 1000 & echo $!; while :; do sleep 1; done"));
  ASSERT_TRUE(child) << child.error().message();
  // Each number is the $! of a background sleep, so these are grandchildren, not the shell itself.
  pid_t first = std::stoi(read_line(**child));
  pid_t second = std::stoi(read_line(**child));
  EXPECT_FALSE(gone(first));
  // The waits are short and TERM is ignored, so the test expects the child to end by SIGKILL, not
  // by exiting. The grandchildren in its group must go too.
  auto status = (*child)->stop(50ms, 200ms);
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_TRUE(wait_gone(first));
  EXPECT_TRUE(wait_gone(second));
  EXPECT_EQ(live_children(), 0u);
  // Idempotent.
  EXPECT_EQ((*child)->stop().signal, SIGKILL);
}

TEST(ChildProcess, ClosingStdinIsTheFirstAsk) {
  auto child = ChildProcess::spawn(shell("cat >/dev/null; exit 7"));
  ASSERT_TRUE(child);
  // The long waits leave cat time to see its input close and the shell time to exit 7, so the
  // status is an exit code and not a signal.
  auto status = (*child)->stop(5000ms, 5000ms);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 7) << "it ended on its own once its input closed";
}

TEST(ChildProcess, WritesToAChildThatDoesNotReadEndAtTheDeadlineOrCancel) {
  auto child = ChildProcess::spawn(shell("sleep 1000"));
  ASSERT_TRUE(child);
  // 1 MiB is more than the pipe holds, so the write blocks on a child that never reads until the
  // deadline passes.
  std::string big(1 << 20, 'x');
  auto timed = (*child)->write_stdin(big, std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().is(ErrorKind::kTimeout));
  CancelToken cancel;
  cancel.cancel();
  // The token is cancelled before the call and the deadline is 60 s, so the cancel, not time, is
  // what ends the write.
  auto cancelled = (*child)->write_stdin(big, std::chrono::steady_clock::now() + 60s, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::kCancelled));
  (*child)->stop(0ms, 100ms);
  // Writing to a child that is gone fails; it does not end this process.
  auto closed = (*child)->write_stdin("x", std::chrono::steady_clock::now() + 1s);
  EXPECT_FALSE(closed);
}

TEST(ChildProcess, TerminateAllChildrenLeavesNothing) {
  auto a = ChildProcess::spawn(shell("sleep 1000"));
  auto b = ChildProcess::spawn(shell("sleep 1000"));
  ASSERT_TRUE(a && b);
  // The pids are taken now, because they are checked after the children are terminated.
  pid_t pa = (*a)->pid(), pb = (*b)->pid();
  EXPECT_EQ(live_children(), 2u);
  terminate_all_children();
  EXPECT_EQ(live_children(), 0u);
  EXPECT_TRUE(gone(pa));
  EXPECT_TRUE(gone(pb));
  // The handles still end cleanly afterwards.
  a->reset();
  b->reset();
}

}  // namespace
}  // namespace tandemix::process
