/*
 * Builds and queries static perfect-hash layouts in which the slot count equals the key count.
 * Each key's SipHash-1-3 output gives a bucket selector g and two factors f1 and f2. Keys are
 * grouped into buckets of about five, and the largest buckets are placed first. For each bucket, a
 * displacement pair (a, b) is searched so that all its keys land in free, distinct slots.
 * build_perfect_hash tries hash keys from a seeded splitmix64 sequence until one yields a layout.
 * perfect_hash_slot repeats the same bucket and slot arithmetic at lookup time, so the generator
 * and the runtime must share hash_key_text and slot_of.
 */
#include "web_assets/perfect_hash.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <string>

#include "web_assets/siphash.hpp"

namespace tandemix::web_assets {

namespace {

// Average bucket size: 12 keys give (12 + 4) / 5 = 3 buckets.
constexpr std::size_t kKeysPerBucket = 5;
// How many hash keys of the seed's sequence build_perfect_hash tries before giving up.
constexpr int kMaxHashKeyAttempts = 64;

// Advances `state` and returns a mixed value; equal seeds give equal sequences, which keeps
// layouts reproducible.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Example: f1 = 10, f2 = 3, a = 2, b = 1, n = 7 gives 1 + 20 + 3 = 24, and 24 % 7 = slot 3.
std::size_t slot_of(const KeyHashes& h, const Displacement& d, std::size_t slot_count) {
  std::uint32_t mixed = d.b + h.f1 * d.a + h.f2;  // wraps mod 2^32 by design
  return mixed % slot_count;
}

std::optional<PerfectHashLayout> try_layout(std::span<const std::string_view> keys,
                                            std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  // Rounds up, so 11 keys give 3 buckets and no key is left without a bucket.
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  for (auto key : keys) hashes.push_back(hash_key_text(hash_key, key));

  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  // Big buckets go first while most slots are still free; the stable sort keeps equal sizes in
  // index order, so the layout stays deterministic.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return buckets[x].size() > buckets[y].size();
  });

  PerfectHashLayout layout;
  layout.hash_key = hash_key;
  layout.displacements.assign(bucket_count, Displacement{});
  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  layout.slot_keys.assign(n, kFree);
  // Generation marks avoid clearing the scratch map for every trial.
  std::vector<std::uint64_t> tried(n, 0);
  // Bumped once per (a, b) trial, so `tried[slot] == generation` means an earlier key of the same
  // bucket took the slot in this trial.
  std::uint64_t generation = 0;
  std::vector<std::size_t> placed;

  for (std::size_t bucket : order) {
    const auto& members = buckets[bucket];
    // An empty bucket keeps the displacement {0, 0}; a key outside the set can still map through
    // it, which is why callers compare the slot's key.
    if (members.empty()) continue;
    bool done = false;
    // Both a and b range over [0, n), so up to n * n pairs are tried per bucket.
    for (std::uint32_t a = 0; a < n && !done; ++a) {
      for (std::uint32_t b = 0; b < n && !done; ++b) {
        ++generation;
        placed.clear();
        bool ok = true;
        for (std::size_t key : members) {
          std::size_t slot = slot_of(hashes[key], {a, b}, n);
          if (layout.slot_keys[slot] != kFree || tried[slot] == generation) {
            ok = false;
            break;
          }
          tried[slot] = generation;
          placed.push_back(slot);
        }
        // slot_keys is written only after every member fits, so a failed trial leaves no partial
        // placement; its `tried` marks expire with the next generation.
        if (!ok) continue;
        layout.displacements[bucket] = {a, b};
        for (std::size_t i = 0; i < members.size(); ++i) layout.slot_keys[placed[i]] = members[i];
        done = true;
      }
    }
    // One bucket that fits no pair rejects the whole hash key.
    if (!done) return std::nullopt;
  }
  return layout;
}

}  // namespace

// Seeds SipHash-1-3 with k0 = 0 and k1 = hash_key; both the build and the lookup go through this
// one function.
KeyHashes hash_key_text(std::uint64_t hash_key, std::string_view key) {
  SipHash128 h = siphash13_128(0, hash_key, key);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

std::optional<std::size_t> perfect_hash_slot(std::uint64_t hash_key,
                                             std::span<const Displacement> displacements,
                                             std::size_t slot_count, std::string_view key) {
  // Guards the modulo by zero below.
  if (displacements.empty() || slot_count == 0) return std::nullopt;
  KeyHashes h = hash_key_text(hash_key, key);
  // displacements holds one entry per bucket, so this picks the same bucket as try_layout's `g %
  // bucket_count`.
  const Displacement& d = displacements[h.g % displacements.size()];
  return slot_of(h, d, slot_count);
}

std::optional<PerfectHashLayout> layout_with_key(std::span<const std::string_view> keys,
                                                 std::uint64_t hash_key) {
  // An empty set keeps the hash key but has no displacements, and perfect_hash_slot then answers
  // nothing.
  if (keys.empty()) {
    PerfectHashLayout empty;
    empty.hash_key = hash_key;
    return empty;
  }
  return try_layout(keys, hash_key);
}

Result<PerfectHashLayout> build_perfect_hash(std::span<const std::string_view> keys,
                                             std::uint64_t seed) {
  // Equal keys hash identically and could never take distinct slots, so they are rejected before
  // any search.
  std::set<std::string_view> distinct(keys.begin(), keys.end());
  if (distinct.size() != keys.size()) return fail("Failed to build perfect hash: duplicate keys");
  if (keys.empty()) return PerfectHashLayout{};
  std::uint64_t state = seed;
  for (int attempt = 0; attempt < kMaxHashKeyAttempts; ++attempt) {
    if (auto layout = try_layout(keys, splitmix64(state))) return std::move(*layout);
  }
  return fail("Failed to build perfect hash: no hash key found for " + std::to_string(keys.size()) +
              " keys");
}

}  // namespace tandemix::web_assets
