#include "support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/encoding.hpp"

namespace tandemix {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

// Fetched once per process: implicit fetching on every call is slow in
// OpenSSL 3. The objects live until exit; static initialisation is
// thread-safe.
const EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) die("SHA-256 fetch");
    return fetched;
  }();
  return md;
}

const EVP_CIPHER* aes256gcm_cipher() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (fetched == nullptr) die("AES-256-GCM fetch");
    return fetched;
  }();
  return cipher;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// GCM allows at most 2^39 - 256 bits of plaintext under one nonce.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;
// EVP takes int lengths; larger inputs are fed in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

tl::unexpected<Error> invalid(std::string message) {
  return fail(std::move(message), ErrorKind::kInvalidInput);
}

Result<void> check_key_and_nonce(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesGcmKeySize) return invalid("key must be 32 bytes");
  if (nonce.size() != kAesGcmNonceSize) return invalid("nonce must be 12 bytes");
  return {};
}

// Runs `in` through EVP_CipherUpdate in pieces, writing to `out` (same size).
bool cipher_update(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out) {
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t piece = std::min(kChunk, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, bytes_of(in.substr(done, piece)),
                         static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    done += piece;
  }
  return true;
}

bool cipher_aad(EVP_CIPHER_CTX* ctx, std::string_view aad) {
  std::size_t done = 0;
  while (done < aad.size()) {
    const std::size_t piece = std::min(kChunk, aad.size() - done);
    int ignored = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &ignored, bytes_of(aad.substr(done, piece)),
                         static_cast<int>(piece)) != 1) {
      return false;
    }
    done += piece;
  }
  return true;
}

}  // namespace

std::string sha256(std::string_view bytes) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), bytes_of(out), &len, sha256_md(), nullptr) != 1 ||
      len != kSha256Size) {
    die("SHA-256");
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) {
  m_context->ctx = EVP_MD_CTX_new();
  if (m_context->ctx == nullptr || EVP_DigestInit_ex(m_context->ctx, sha256_md(), nullptr) != 1) {
    die("SHA-256 init");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(m_context->ctx, bytes.data(), bytes.size()) != 1) die("SHA-256 update");
}

std::string Sha256::finish() {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(m_context->ctx, bytes_of(out), &len) != 1 || len != kSha256Size ||
      EVP_DigestInit_ex(m_context->ctx, sha256_md(), nullptr) != 1) {
    die("SHA-256 final");
  }
  return out;
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const std::size_t piece = std::min(kChunk, n - done);
    if (RAND_bytes(bytes_of(out) + done, static_cast<int>(piece)) != 1) die("RAND_bytes");
    done += piece;
  }
  return out;
}

std::uint32_t random_u32() {
  const std::string b = random_bytes(sizeof(std::uint32_t));
  std::uint32_t value = 0;
  std::memcpy(&value, b.data(), sizeof value);
  return value;
}

std::uint64_t random_u64() {
  const std::string b = random_bytes(sizeof(std::uint64_t));
  std::uint64_t value = 0;
  std::memcpy(&value, b.data(), sizeof value);
  return value;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = hex_encode(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-');
  out.append(hex, 8, 4).append(1, '-');
  out.append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-');
  out.append(hex, 20, 12);
  return out;
}

Result<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                   std::string_view plaintext, std::string_view aad) {
  TRY(check_key_and_nonce(key, nonce));
  if (plaintext.size() > kGcmMaxPlaintext) return invalid("input too long for AES-GCM");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("encryption failed");
  // The default IV length of AES-GCM in OpenSSL is 12 bytes.
  if (EVP_EncryptInit_ex2(ctx.get(), aes256gcm_cipher(), bytes_of(key), bytes_of(nonce), nullptr) !=
          1 ||
      !cipher_aad(ctx.get(), aad)) {
    return fail("encryption failed");
  }
  std::string out(plaintext.size() + kAesGcmTagSize, '\0');
  int final_len = 0;
  if (!cipher_update(ctx.get(), plaintext, bytes_of(out)) ||
      EVP_EncryptFinal_ex(ctx.get(), bytes_of(out) + plaintext.size(), &final_len) != 1 ||
      final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          bytes_of(out) + plaintext.size()) != 1) {
    return fail("encryption failed");
  }
  return out;
}

Result<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                   std::string_view ciphertext_and_tag, std::string_view aad) {
  TRY(check_key_and_nonce(key, nonce));
  if (ciphertext_and_tag.size() < kAesGcmTagSize ||
      ciphertext_and_tag.size() - kAesGcmTagSize > kGcmMaxPlaintext) {
    return invalid("authentication failed");
  }
  const std::string_view ciphertext =
      ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - kAesGcmTagSize);
  std::string tag(ciphertext_and_tag.substr(ciphertext.size()));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("decryption failed");
  if (EVP_DecryptInit_ex2(ctx.get(), aes256gcm_cipher(), bytes_of(key), bytes_of(nonce), nullptr) !=
          1 ||
      !cipher_aad(ctx.get(), aad)) {
    return fail("decryption failed");
  }
  std::string out(ciphertext.size(), '\0');
  if (!cipher_update(ctx.get(), ciphertext, bytes_of(out)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize),
                          bytes_of(tag)) != 1) {
    return fail("decryption failed");
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), bytes_of(out) + out.size(), &final_len) != 1) {
    // Never hand out plaintext that failed authentication.
    OPENSSL_cleanse(out.data(), out.size());
    return invalid("authentication failed");
  }
  return out;
}

Result<std::string> pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
                                       std::uint32_t iterations, std::size_t out_len) {
  if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX)) {
    return invalid("iteration count out of range");
  }
  if (out_len == 0 || out_len > static_cast<std::size_t>(INT_MAX)) {
    return invalid("output length out of range");
  }
  if (password.size() > static_cast<std::size_t>(INT_MAX) ||
      salt.size() > static_cast<std::size_t>(INT_MAX)) {
    return invalid("input too long");
  }
  std::string out(out_len, '\0');
  // OpenSSL treats a null password pointer as "use strlen"; pass a real empty
  // string instead.
  const char* pass = password.empty() ? "" : password.data();
  const unsigned char* salt_bytes =
      salt.empty() ? reinterpret_cast<const unsigned char*>("") : bytes_of(salt);
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt_bytes,
                        static_cast<int>(salt.size()), static_cast<int>(iterations), sha256_md(),
                        static_cast<int>(out_len), bytes_of(out)) != 1) {
    return fail("key derivation failed");
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tandemix
