#pragma once
// Millisecond stamps that never repeat within the process, for ids built from
// the clock ("desk-{ms}" and the like): two ids made in the same millisecond,
// on any threads, still differ.
#include <cstdint>

namespace tandemix {

// Returns max(now in Unix milliseconds, previous result + 1). Lock-free and
// safe from any thread; results are strictly increasing across all callers.
// Under a burst the values may run ahead of the clock by the burst size; they
// fall back to the clock once it catches up.
std::int64_t next_unique_millis();

}  // namespace tandemix
