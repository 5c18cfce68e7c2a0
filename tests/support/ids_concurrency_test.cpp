/*
 * Checks that next_unique_millis returns millisecond values that are never below the wall clock
 * read just before, strictly increase on each call, and stay distinct when eight threads call it
 * at once. A final call must also exceed every value handed out to the threads.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "support/ids.hpp"
#include "support/time.hpp"

namespace tandemix {
namespace {

TEST(UniqueMillis, NeverBelowTheClockAndStrictlyIncreasing) {
  const std::int64_t clock = now_unix_ms();
  // Read after the clock, so a value below it would mean the counter fell behind real time.
  std::int64_t previous = next_unique_millis();
  EXPECT_GE(previous, clock);
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t next = next_unique_millis();
    ASSERT_GT(next, previous);
    previous = next;
  }
}

TEST(UniqueMillis, DistinctAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 10'000;
  std::vector<std::vector<std::int64_t>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&results, t] {
      results[t].reserve(kCalls);
      for (int i = 0; i < kCalls; ++i) results[t].push_back(next_unique_millis());
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::int64_t> all;
  for (const auto& values : results) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kCalls));
    for (std::size_t i = 1; i < values.size(); ++i) ASSERT_GT(values[i], values[i - 1]);
    all.insert(values.begin(), values.end());
  }
  // 8 threads × 10,000 calls must give 80,000 distinct values; any duplicate shrinks the set.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_GT(next_unique_millis(), *all.rbegin());
}

}  // namespace
}  // namespace tandemix
