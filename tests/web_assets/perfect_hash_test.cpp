/*
 * Tests the hashing behind the asset table: SipHash-2-4 against reference digests, the 1-3 variant
 * for key and round sensitivity, and the perfect-hash builder on generated paths. The perfect-hash
 * tests check that every key gets its own slot and that building twice gives the same layout. They
 * also cover empty and duplicate input, and compare perfect_hash_slot with the displacement
 * formula written out by hand.
 */
#include "web_assets/perfect_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "web_assets/siphash.hpp"

namespace tandemix::web_assets {
namespace {

// Serializes h1 then h2, each least significant byte first, so a digest can be compared with a
// 16-byte array.
std::array<unsigned char, 16> bytes_of(const SipHash128& h) {
  std::array<unsigned char, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<unsigned char>(h.h1 >> (8 * i));
    out[8 + i] = static_cast<unsigned char>(h.h2 >> (8 * i));
  }
  return out;
}

// The reference implementation's SipHash-2-4 128-bit vectors (key 00..0f,
// message 00..len-1): the round counts are parameters, so these check the
// code the 1-3 variant shares.
TEST(SipHash, MatchesTheReferenceVectors) {
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case {
    size_t length;
    std::array<unsigned char, 16> digest;
  };
  const Case cases[] = {
      {0,
       {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02,
        0x93}},
      {1,
       {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc,
        0x45}},
      {2,
       {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7, 0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff,
        0xe4}},
      {3,
       {0x9c, 0x70, 0xb6, 0x0c, 0x52, 0x67, 0xa9, 0x4e, 0x5f, 0x33, 0xb6, 0xb0, 0x29, 0x85, 0xed,
        0x51}},
      {15,
       {0x54, 0x93, 0xe9, 0x99, 0x33, 0xb0, 0xa8, 0x11, 0x7e, 0x08, 0xec, 0x0f, 0x97, 0xcf, 0xc3,
        0xd9}},
  };
  // The message of length n is the bytes 0 through n-1; lengths 0 to 3 and 15 cover empty input,
  // short tails and a length just under two 8-byte words.
  for (const auto& c : cases) {
    std::string message;
    for (size_t i = 0; i < c.length; ++i) message += static_cast<char>(i);
    EXPECT_EQ(bytes_of(siphash128<2, 4>(k0, k1, message)), c.digest) << "length " << c.length;
  }
}

TEST(SipHash, OneThreeVariantDiffersFromTwoFourAndDependsOnTheKey) {
  // The 2-4 call is wrapped in parentheses because its template comma would otherwise split the
  // macro arguments.
  EXPECT_NE(siphash13_128(0, 1, "/index.html"), (siphash128<2, 4>(0, 1, "/index.html")));
  EXPECT_NE(siphash13_128(0, 1, "/index.html"), siphash13_128(0, 2, "/index.html"));
  // Equal inputs must give equal output.
  EXPECT_EQ(siphash13_128(0, 7, "/a"), siphash13_128(0, 7, "/a"));
}

// Starts with the two page paths and pads with numbered script paths; the resize trims the list
// when n is below 2, so n = 1 gives only "/index.html".
std::vector<std::string> many_paths(size_t n) {
  std::vector<std::string> out = {"/index.html", "/splashscreen.html"};
  for (size_t i = 0; out.size() < n; ++i)
    out.push_back("/assets/grammar-" + std::to_string(i) + "-Ab3_x.js");
  out.resize(n);
  return out;
}

TEST(PerfectHash, EveryKeyGetsItsOwnSlot) {
  // Sizes sit on both sides of a multiple of five and include 297.
  for (size_t n : {1u, 2u, 5u, 6u, 60u, 297u}) {
    auto paths = many_paths(n);
    std::vector<std::string_view> keys(paths.begin(), paths.end());
    auto layout = build_perfect_hash(keys);
    ASSERT_TRUE(layout) << layout.error().message();
    ASSERT_EQ(layout->slot_keys.size(), n);
    // One displacement pair per bucket of up to five keys: n = 5 gives 1, n = 6 gives (6+4)/5 = 2,
    // and n = 297 gives 60.
    EXPECT_EQ(layout->displacements.size(), (n + 4) / 5);
    std::vector<size_t> sorted = layout->slot_keys;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, position i holds i, so slot_keys is a permutation of the key indices.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i) << "slots must hold every key once";
    for (size_t k = 0; k < n; ++k) {
      // Looking each key up must land on the slot that records that key's index.
      auto slot = perfect_hash_slot(layout->hash_key, layout->displacements, n, keys[k]);
      ASSERT_TRUE(slot);
      EXPECT_EQ(layout->slot_keys[*slot], k) << keys[k];
    }
  }
}

TEST(PerfectHash, SameInputGivesTheSameLayout) {
  auto paths = many_paths(40);
  std::vector<std::string_view> keys(paths.begin(), paths.end());
  auto a = build_perfect_hash(keys);
  auto b = build_perfect_hash(keys);
  ASSERT_TRUE(a && b);
  // Building is deterministic: same key, same slot order.
  EXPECT_EQ(a->hash_key, b->hash_key);
  EXPECT_EQ(a->slot_keys, b->slot_keys);
}

TEST(PerfectHash, EmptyMapHashesNothingAndFindsNothing) {
  auto layout = build_perfect_hash({});
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->displacements.empty());
  // With zero slots, any lookup yields no slot.
  EXPECT_FALSE(perfect_hash_slot(123, {}, 0, "/index.html"));
}

TEST(PerfectHash, RefusesDuplicateKeys) {
  std::vector<std::string_view> keys = {"/a", "/b", "/a"};
  auto layout = build_perfect_hash(keys);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().message(), "Failed to build perfect hash: duplicate keys");
}

TEST(PerfectHash, SlotFollowsTheDisplacementFormula) {
  // i = ((b + u*a + w) mod 2^32) mod n with (a, b) chosen by g mod buckets.
  const std::uint64_t key = 0xb33780d1db3dcb27ULL;
  // With two pairs, g mod 2 picks the pair; the second pair's large values push the sum past 32
  // bits, so wraparound is exercised.
  std::vector<Displacement> pairs = {{3, 7}, {0xffffffffu, 0x80000000u}};
  for (std::string_view k : {"/index.html", "/assets/x.js", "/slides/tutorial-1.png"}) {
    // g is the high half of h1, u is its low half, and w is the low half of h2.
    SipHash128 h = siphash13_128(0, key, k);
    std::uint32_t g = static_cast<std::uint32_t>(h.h1 >> 32), u = static_cast<std::uint32_t>(h.h1),
                  w = static_cast<std::uint32_t>(h.h2);
    const Displacement& d = pairs[g % pairs.size()];
    // Unsigned 32-bit arithmetic wraps, which supplies the mod 2^32 step of the formula.
    std::uint32_t mixed = d.b + u * d.a + w;
    EXPECT_EQ(perfect_hash_slot(key, pairs, 297, k), mixed % 297u) << k;
  }
}

}  // namespace
}  // namespace tandemix::web_assets
