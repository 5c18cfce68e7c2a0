/*
 * Concurrency tests. TaskRunner must run blocked tasks side by side, survive tasks that throw, let
 * idle workers end and start new ones, and wait for running tasks when destroyed. Watch wakes
 * waiters on a change and counts sets. CancelToken copies share one state and run each callback
 * once. Synchronized serialises updates.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "support/cancel.hpp"
#include "support/synchronized.hpp"
#include "support/tasks.hpp"

namespace tandemix {
namespace {

TEST(TaskRunner, BlockedTasksNeverStarveNewOnes) {
  // Every task waits for the last one to start: a fixed pool smaller than
  // the task count would deadlock here.
  TaskRunner runner;
  constexpr int kTasks = 32;
  // The latch count equals the task count, so every task blocks until all 32 are running at once.
  std::latch all_started(kTasks);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    runner.spawn([&] {
      all_started.arrive_and_wait();
      done.fetch_add(1);
    });
  }
  runner.wait_idle();
  EXPECT_EQ(done.load(), kTasks);
}

TEST(TaskRunner, IdleWorkersEndAndThrowingTasksDoNotKillWorkers) {
  // The argument is the idle time after which the test expects workers to end.
  TaskRunner runner(std::chrono::milliseconds(20));
  // The exception must not end the worker or the runner: the next task still delivers 5.
  runner.spawn([] { throw std::runtime_error("boom"); });
  runner.wait_idle();
  std::promise<int> p;
  runner.spawn([&] { p.set_value(5); });
  EXPECT_EQ(p.get_future().get(), 5);
  runner.wait_idle();
  // Polls for up to 100 × 10 ms for the idle workers to end.
  for (int i = 0; i < 100 && runner.thread_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runner.thread_count(), 0u);
  // A new task after the workers ended still runs.
  std::promise<void> again;
  runner.spawn([&] { again.set_value(); });
  again.get_future().get();
}

TEST(TaskRunner, DestructorWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  {
    TaskRunner runner;
    // If the destructor did not wait for this 50 ms task, finished would still be false below.
    runner.spawn([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

TEST(Watch, WaitersSeeChanges) {
  Watch<bool> cancel(false);
  auto waiter = std::async(std::launch::async, [&] {
    // Returns the value that satisfied the predicate, or nothing on timeout, as the Watch<int>
    // check below shows.
    return cancel.wait_until([](bool v) { return v; }, std::chrono::seconds(10));
  });
  cancel.set(true);
  auto seen = waiter.get();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
  // The version counts sets: one set gives 1.
  EXPECT_EQ(cancel.version(), 1u);
  EXPECT_FALSE(
      Watch<int>(0).wait_until([](int v) { return v > 0; }, std::chrono::milliseconds(10)));
}

TEST(CancelToken, CallbacksRunOnceAndLateRegistrationsRunAtOnce) {
  CancelToken token;
  int calls = 0;
  int removed_calls = 0;
  token.on_cancel([&] { ++calls; });
  {
    // The registration is destroyed before the cancel, so its callback never runs.
    CancelRegistration scoped(token, [&] { ++removed_calls; });
  }
  // The copy shares the token's state. Cancelling through it runs the callback, and the second
  // cancel does not run it again.
  CancelToken copy = token;
  copy.cancel();
  token.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);
  EXPECT_TRUE(token.is_cancelled());
  bool late = false;
  // Registering after the cancel runs the callback before on_cancel returns.
  token.on_cancel([&] { late = true; });
  EXPECT_TRUE(late);
  EXPECT_TRUE(token.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(CancelToken().wait_for(std::chrono::milliseconds(1)));
}

TEST(Synchronized, ConcurrentUpdatesAreNotLost) {
  Synchronized<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // with runs the lambda under the lock, so 8 × 10000 gives exactly 80000.
      for (int i = 0; i < 10000; ++i) counter.with([](int& v) { ++v; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.get(), 80000);
  *counter.lock() = 3;
  EXPECT_EQ(counter.get(), 3);
}

}  // namespace
}  // namespace tandemix
