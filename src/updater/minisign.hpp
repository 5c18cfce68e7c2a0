#pragma once
// Minisign (Ed25519) signature checks for update archives: the public-key
// and signature file texts, the pre-hashed ("ED", BLAKE2b-512 of the data)
// and legacy ("Ed", the data itself) forms, and the global signature over
// the trusted comment.
#include <array>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tandemix::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The two-line public-key file text.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The four-line signature file text.
Result<Signature> parse_signature(std::string_view file_text);

// Standard Base64 of a whole file text (the form the settings and update
// manifests carry), decoded and parsed.
Result<PublicKey> public_key_from_base64(std::string_view base64_text);
Result<Signature> signature_from_base64(std::string_view base64_text);

// Verifies `data` and the trusted comment. Fails when the key ids differ,
// the signature does not match the data, or the global signature does not
// match the trusted comment.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace tandemix::minisign
