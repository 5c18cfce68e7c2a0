#pragma once
// SipHash with 128-bit output (the "SipHash-c-d-128" variant of the reference
// implementation). The asset table uses SipHash-1-3; the round counts are
// parameters so the reference test vectors of SipHash-2-4 can check the code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tandemix::web_assets {

struct SipHash128 {
  std::uint64_t h1 = 0;  // first 64-bit half of the output
  std::uint64_t h2 = 0;  // second half
  bool operator==(const SipHash128&) const = default;
};

namespace detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace detail

template <int C, int D>
SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  detail::SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1,
                     0x6c7967656e657261ULL ^ k0, 0x7465646279746573ULL ^ k1};
  s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t len = data.size();
  const std::size_t full = len - (len % 8);
  for (std::size_t off = 0; off < full; off += 8) {
    std::uint64_t m = detail::load_le64(p + off);
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t i = 0; i < len % 8; ++i) b |= static_cast<std::uint64_t>(p[full + i]) << (8 * i);
  s.v3 ^= b;
  for (int i = 0; i < C; ++i) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xee;
  for (int i = 0; i < D; ++i) s.round();
  SipHash128 out;
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  for (int i = 0; i < D; ++i) s.round();
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

inline SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash128<1, 3>(k0, k1, data);
}

}  // namespace tandemix::web_assets
