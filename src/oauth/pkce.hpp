#pragma once
// PKCE (RFC 7636, method S256) for the Google sign-in. Safe from any thread.
#include <string>
#include <string_view>

namespace tandemix::oauth::pkce {

inline constexpr size_t kVerifierLength = 128;

struct PkcePair {
  std::string code_verifier;   // 128 characters of A-Z, a-z, 0-9; a secret
  std::string code_challenge;  // 43 characters, base64url of SHA-256(verifier)
};

// Draws the verifier from the operating system's CSPRNG (through OpenSSL):
// each 32-bit word gives its top 6 bits as an index into the 62-character
// alphabet, and indexes 62 and 63 are drawn again, so every character is
// uniform. Cannot fail.
PkcePair generate_pkce_pair();

// base64url without padding of the SHA-256 digest of `verifier`.
std::string code_challenge(std::string_view verifier);

}  // namespace tandemix::oauth::pkce
