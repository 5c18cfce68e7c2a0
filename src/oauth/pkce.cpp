/*
 * Makes the PKCE verifier by rejection sampling and derives its challenge from it.
 */
#include "oauth/pkce.hpp"

#include "support/crypto.hpp"
#include "support/encoding.hpp"

namespace tandemix::oauth::pkce {
namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
}

PkcePair generate_pkce_pair() {
  std::string verifier;
  verifier.reserve(kVerifierLength);
  while (verifier.size() < kVerifierLength) {
    // For example, a word of 0x04000000 gives index 1 ('B'), while 0xFC000000 gives 63, which is
    // drawn again.
    uint32_t index = random_u32() >> 26;
    if (index >= kAlphabet.size()) continue;
    verifier += kAlphabet[index];
  }
  std::string challenge = code_challenge(verifier);
  return PkcePair{std::move(verifier), std::move(challenge)};
}

std::string code_challenge(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

}  // namespace tandemix::oauth::pkce
