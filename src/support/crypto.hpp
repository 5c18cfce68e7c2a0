#pragma once
// Cryptographic primitives over OpenSSL 3. Bytes travel in std::string.
// Every function is safe to call from any thread; a Sha256 object belongs to
// one thread at a time.
//
// Digest and random-source failures inside OpenSSL cannot be caused by the
// input and leave no safe way on (random bytes that are not random must never
// be used), so they abort the process with a message on stderr instead of
// returning an error. Cipher and key-derivation functions report misuse and
// authentication failures as errors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tandemix {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// SHA-256 digest: raw 32 bytes, or 64 lowercase hex digits.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for inputs read in chunks (large files). After
// finish()/finish_hex() the object starts over as if freshly built.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  std::string finish();
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> m_context;
};

// n bytes from OpenSSL's CSPRNG, which is seeded from the operating system.
std::string random_bytes(std::size_t n);
// Uniform random numbers from the same source (for id suffixes and the like).
std::uint32_t random_u32();
std::uint64_t random_u64();

// A random version-4 UUID as 36 lowercase characters, 8-4-4-4-12.
std::string uuid_v4();

// AES-256-GCM. seal returns ciphertext followed by the 16-byte tag; open takes
// that layout back. The key must be 32 bytes and the nonce 12; a nonce must
// never be reused with the same key (callers draw it from random_bytes).
// open fails (kInvalidInput) without detail when the tag does not verify, the
// input is shorter than a tag, or key or nonce are the wrong size; it never
// returns unauthenticated plaintext.
Result<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                   std::string_view plaintext, std::string_view aad = {});
Result<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                   std::string_view ciphertext_and_tag, std::string_view aad = {});

// PBKDF2 with HMAC-SHA256 (RFC 8018). iterations and out_len must be >= 1.
Result<std::string> pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
                                       std::uint32_t iterations, std::size_t out_len);

// Compares in time independent of where the contents differ (the lengths are
// not treated as secret). For comparing MACs, tokens, PKCE values.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tandemix
