#pragma once
// Static perfect-hash maps (CHD: compress, hash and displace) keyed with
// SipHash-1-3. The build-time generator lays out the slots so that each key
// of the set lands in its own slot; at run time a lookup costs one hash, one
// displacement read and one key comparison, and allocates nothing.
//
// Everything here is immutable and safe to use from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace tandemix::web_assets {

struct Displacement {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

// The three values a key's hash contributes to the slot computation.
struct KeyHashes {
  std::uint32_t g = 0;   // bucket selector: high half of h1
  std::uint32_t f1 = 0;  // low half of h1, multiplied by the displacement's a
  std::uint32_t f2 = 0;  // low half of h2
};

KeyHashes hash_key_text(std::uint64_t hash_key, std::string_view key);

// The slot a key maps to, or nothing when the map has no displacements (an
// empty map; nothing is hashed then). The caller compares the slot's key.
std::optional<std::size_t> perfect_hash_slot(std::uint64_t hash_key,
                                             std::span<const Displacement> displacements,
                                             std::size_t slot_count, std::string_view key);

// A finished layout: `slot_keys[i]` is the index (into the input keys) of the
// key stored in slot i.
struct PerfectHashLayout {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> slot_keys;
};

// Lays out `keys` (distinct) with the given hash key; nothing when no
// displacement pairs work for that key.
std::optional<PerfectHashLayout> layout_with_key(std::span<const std::string_view> keys,
                                                 std::uint64_t hash_key);

// Lays out `keys` (distinct). Tries hash keys derived from `seed` in a fixed
// sequence, so the same input always gives the same layout. Fails on
// duplicate keys or when no key of the sequence works.
Result<PerfectHashLayout> build_perfect_hash(std::span<const std::string_view> keys,
                                             std::uint64_t seed = 0x5175696c6c6d6172ULL);

}  // namespace tandemix::web_assets
