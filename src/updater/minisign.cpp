/*
 * Reads minisign public-key and signature files and checks downloaded data against them with
 * libsodium's Ed25519. Both parsers split the text into lines, base64-decode the key or signature
 * line and copy fixed-width fields out of it. The *_from_base64 variants first decode a whole file
 * that was itself base64-encoded. verify compares key ids, checks the signature over the data or
 * over its BLAKE2b digest, then checks the global signature.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "support/encoding.hpp"

namespace tandemix::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits into lines; a final line feed is optional; "\r\n" is accepted.
std::vector<std::string_view> lines_of(std::string_view text) {
  // An empty text gives no lines, and a final line feed adds no empty line; empty lines in the
  // middle are kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& out, std::string_view bytes) {
  // Callers have checked the decoded length, so bytes always holds at least N bytes.
  std::memcpy(out.data(), bytes.data(), N);
}

bool sodium_ready() {
  // A function-local static runs sodium_init once, even when first calls race, and a failure is
  // remembered.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return fail("invalid minisign public key: expected an untrusted comment and a key line",
                ErrorKind::kInvalidInput);
  auto raw = base64_decode(lines[1]);
  // The key line decodes to 42 bytes: the "Ed" tag, an 8-byte key id and the 32-byte public key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("invalid minisign public key: bad key line", ErrorKind::kInvalidInput);
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("invalid minisign signature: expected four lines", ErrorKind::kInvalidInput);
  auto raw = base64_decode(lines[1]);
  // The 74 bytes are "Ed" (signed over the raw data) or "ED" (over its prehash), an 8-byte key id
  // and a 64-byte signature. Lines after the fourth are ignored.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return fail("invalid minisign signature: bad signature line", ErrorKind::kInvalidInput);
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return fail("invalid minisign signature: bad global signature", ErrorKind::kInvalidInput);
  Signature signature;
  signature.prehashed = (*raw)[1] == 'D';
  copy_bytes(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(signature.signature, std::string_view(*raw).substr(10, 64));
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_bytes(signature.global_signature, *global);
  return signature;
}

Result<PublicKey> public_key_from_base64(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text)
    return fail("invalid minisign public key: " + text.error().message(), ErrorKind::kInvalidInput);
  return parse_public_key(*text);
}

Result<Signature> signature_from_base64(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text)
    return fail("invalid minisign signature: " + text.error().message(), ErrorKind::kInvalidInput);
  return parse_signature(*text);
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (!sodium_ready()) return fail("signature check unavailable: libsodium failed to start");
  if (key.key_id != signature.key_id)
    return fail("The signature was made with another key", ErrorKind::kInvalidInput);
  std::string message;
  if (signature.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  } else {
    message.assign(data);
  }
  if (crypto_sign_verify_detached(signature.signature.data(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.key.data()) != 0)
    return fail("The signature does not match the downloaded data", ErrorKind::kInvalidInput);
  // The global signature covers the signature bytes followed by the trusted comment, so an altered
  // comment fails even when the data matches.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()),
                     signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return fail("The trusted comment's signature does not match", ErrorKind::kInvalidInput);
  return {};
}

}  // namespace tandemix::minisign
