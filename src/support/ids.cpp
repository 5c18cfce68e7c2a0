/*
 * Hands out clock-based millisecond stamps that strictly increase across all threads, remembering
 * the last one in a single shared atomic.
 */
#include "support/ids.hpp"

#include <algorithm>
#include <atomic>

#include "support/time.hpp"

namespace tandemix {
namespace {

std::atomic<std::int64_t> g_last_millis{0};

}  // namespace

std::int64_t next_unique_millis() {
  const std::int64_t now = now_unix_ms();
  std::int64_t last = g_last_millis.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    next = std::max(now, last + 1);
  } while (!g_last_millis.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

}  // namespace tandemix
