/*
 * Known-answer and property tests for the crypto helpers: SHA-256 in one shot and streaming,
 * random bytes and UUIDs, AES-256-GCM seal and open, PBKDF2-HMAC-SHA256 and constant-time
 * comparison. Known answers are written as hex and turned into raw bytes with unhex, so
 * comparisons run on binary strings. Failures of the authenticated cipher are checked by message
 * and error kind.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/encoding.hpp"

namespace tandemix {
namespace {

// Unwraps hex_decode with value(), so every vector literal must be valid, even-length hex.
std::string unhex(std::string_view text) { return hex_decode(text).value(); }

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Both forms are checked against the same vector: the hex text and the raw digest bytes.
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    EXPECT_EQ(sha256(c.input), unhex(c.hex));
  }
}

TEST(Sha256, PkceChallengeOfRfc7636Example) {
  // The PKCE S256 challenge is the unpadded base64url of the verifier's SHA-256, so this checks
  // both helpers together.
  EXPECT_EQ(base64url_encode(sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Sha256, StreamingMatchesOneShotForAnySplit) {
  // One million "a": the FIPS 180-2 long-message vector, fed in uneven chunks.
  const std::string million(1'000'000, 'a');
  const std::string expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(sha256_hex(million), expected);
  // The sizes straddle the 64-byte block: 63, 64 and 65 leave a partial, an exact and an
  // overflowing block, 1 buffers byte by byte, and 1,000,000 feeds everything in a single call.
  for (std::size_t chunk : {1u, 63u, 64u, 65u, 4096u, 1'000'000u}) {
    SCOPED_TRACE(chunk);
    Sha256 hasher;
    for (std::size_t at = 0; at < million.size(); at += chunk) {
      // substr clamps the last chunk to whatever is left, so the final update may be shorter than
      // chunk.
      hasher.update(std::string_view(million).substr(at, chunk));
    }
    EXPECT_EQ(hasher.finish_hex(), expected);
  }
}

// A moved-to hasher continues from the moved-from state. finish resets it, so the second finish
// hashes nothing and yields the empty-input digest, and the same object can then hash again.
TEST(Sha256, FinishStartsOverAndMovesKeepState) {
  Sha256 hasher;
  hasher.update("ab");
  Sha256 moved = std::move(hasher);
  moved.update("c");
  EXPECT_EQ(moved.finish_hex(), sha256_hex("abc"));
  EXPECT_EQ(moved.finish_hex(), sha256_hex(""));
  moved.update("abc");
  EXPECT_EQ(moved.finish(), sha256("abc"));
}

TEST(Random, BytesHaveTheAskedSizeAndDiffer) {
  // Size 0 must give an empty string; the inequality checks below fail only with negligible
  // probability for 32 random bytes or a random 64-bit value.
  for (std::size_t n : {0u, 1u, 12u, 32u, 1000u}) EXPECT_EQ(random_bytes(n).size(), n);
  EXPECT_NE(random_bytes(32), random_bytes(32));
  EXPECT_NE(random_u64(), random_u64());
}

// xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx, lowercase hex, Y one of 8 9 a b.
bool is_canonical_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Positions 8, 13, 18 and 23 hold the hyphens of the 8-4-4-4-12 layout; every other position
    // must be a lowercase hex digit.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the version digit. Index 19 is the variant digit, whose top two bits 10 allow only
  // 8, 9, a or b.
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

TEST(Uuid, IsCanonicalVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(is_canonical_uuid_v4(id)) << id;
    seen.insert(id);
  }
  // Holding 2000 entries, the set proves that no id repeated.
  EXPECT_EQ(seen.size(), 2000u);
}

// AES-256 known answers from McGrew and Viega's GCM paper (test cases 13-16).
struct GcmVector {
  const char* name;
  std::string key, nonce, plaintext, aad, ciphertext, tag;
};

// Case 13 has no plaintext, so only its tag is checked. Case 16 reuses case 15's key, nonce and
// data cut to 60 bytes, which is not a multiple of the 16-byte block, and adds AAD.
std::vector<GcmVector> gcm_vectors() {
  const std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string nonce = unhex("cafebabefacedbaddecaf888");
  const std::string plaintext = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const std::string ciphertext = unhex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
  return {
      {"13", std::string(32, '\0'), std::string(12, '\0'), "", "", "",
       unhex("530f8afbc74536b9a963b4f1c4cb738b")},
      {"14", std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "",
       unhex("cea7403d4d606b6e074ec5d3baf39d18"), unhex("d0d1c8a799996bf0265b98b5d48ab919")},
      {"15", key, nonce, plaintext, "", ciphertext, unhex("b094dac5d93471bdec1a502270e3cc6c")},
      {"16", key, nonce, plaintext.substr(0, 60), unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       ciphertext.substr(0, 60), unhex("76fc6ece0f4e1768cddf8853bb2d551b")},
  };
}

TEST(AesGcm, KnownAnswersSealAndOpen) {
  for (const auto& v : gcm_vectors()) {
    SCOPED_TRACE(v.name);
    auto sealed = aes256gcm_seal(v.key, v.nonce, v.plaintext, v.aad);
    ASSERT_TRUE(sealed) << sealed.error().message();
    // seal returns the ciphertext with the tag appended, so the expected value is ciphertext +
    // tag.
    EXPECT_EQ(hex_encode(*sealed), hex_encode(v.ciphertext + v.tag));
    auto opened = aes256gcm_open(v.key, v.nonce, v.ciphertext + v.tag, v.aad);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, v.plaintext);
  }
}

TEST(AesGcm, RoundTripsWithRandomKeyAndNonce) {
  const std::string key = random_bytes(kAesGcmKeySize);
  const std::string nonce = random_bytes(kAesGcmNonceSize);
  // The lengths sit around the 16-byte block boundary, plus one large input; for each length the
  // output is exactly the input plus the tag, with no padding.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 100'000u}) {
    SCOPED_TRACE(len);
    const std::string plain = random_bytes(len);
    const std::string sealed = aes256gcm_seal(key, nonce, plain).value();
    EXPECT_EQ(sealed.size(), len + kAesGcmTagSize);
    EXPECT_EQ(aes256gcm_open(key, nonce, sealed).value(), plain);
  }
}

TEST(AesGcm, OpenRefusesAnyTampering) {
  // This is vector 16, the only one with AAD, so leaving the AAD out counts as tampering too.
  const GcmVector v = gcm_vectors()[3];
  const std::string sealed = v.ciphertext + v.tag;
  std::string flipped_cipher = sealed;
  flipped_cipher[5] ^= 0x01;
  std::string flipped_tag = sealed;
  flipped_tag.back() ^= 0x80;
  std::string other_key = v.key;
  other_key[0] ^= 0x01;
  std::string other_nonce = v.nonce;
  other_nonce[11] ^= 0x01;
  struct Case {
    const char* name;
    std::string key, nonce, data, aad;
  };
  // Every case must fail the same way, with one generic message and kInvalidInput, whether bytes
  // were flipped, the key or nonce differs, the AAD is missing or the input is too short to hold a
  // tag.
  const Case cases[] = {
      {"ciphertext byte", v.key, v.nonce, flipped_cipher, v.aad},
      {"tag byte", v.key, v.nonce, flipped_tag, v.aad},
      {"wrong key", other_key, v.nonce, sealed, v.aad},
      {"wrong nonce", v.key, other_nonce, sealed, v.aad},
      {"missing aad", v.key, v.nonce, sealed, ""},
      {"truncated", v.key, v.nonce, sealed.substr(0, sealed.size() - 1), v.aad},
      {"shorter than a tag", v.key, v.nonce, sealed.substr(0, 15), v.aad},
      {"empty", v.key, v.nonce, "", v.aad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = aes256gcm_open(c.key, c.nonce, c.data, c.aad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "authentication failed");
    EXPECT_TRUE(opened.error().is(ErrorKind::kInvalidInput));
  }
}

// Both seal and open refuse sizes that are too short or too long, with messages naming the
// required length.
TEST(AesGcm, RefusesWrongKeyAndNonceSizes) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  EXPECT_EQ(aes256gcm_seal(key.substr(0, 16), nonce, "x").error().message(),
            "key must be 32 bytes");
  EXPECT_EQ(aes256gcm_seal(key, nonce + "n", "x").error().message(), "nonce must be 12 bytes");
  EXPECT_EQ(aes256gcm_open(key + "k", nonce, std::string(16, '\0')).error().message(),
            "key must be 32 bytes");
  EXPECT_EQ(aes256gcm_open(key, nonce.substr(0, 8), std::string(16, '\0')).error().message(),
            "nonce must be 12 bytes");
}

TEST(Pbkdf2, KnownAnswers) {
  struct Case {
    std::string password, salt;
    std::uint32_t iterations;
    std::string hex;
  };
  const Case cases[] = {
      // RFC 7914 section 11.
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
      // The widely published SHA-256 counterpart of RFC 6070's vector.
      {"password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // The output length comes from the expected hex at two characters per byte: 64 bytes for the
    // first two cases and 32 for the last.
    auto key = pbkdf2_hmac_sha256(c.password, c.salt, c.iterations, c.hex.size() / 2);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(hex_encode(*key), c.hex);
  }
}

TEST(Pbkdf2, EmptyInputsWorkAndBadParametersAreRefused) {
  auto empty = pbkdf2_hmac_sha256("", "", 2, 32);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 32u);
  // Derivation is deterministic, and the iteration count changes the result even with an empty
  // password and salt; zero iterations or a zero output length are invalid input.
  EXPECT_EQ(*empty, pbkdf2_hmac_sha256("", "", 2, 32).value());
  EXPECT_NE(*empty, pbkdf2_hmac_sha256("", "", 1, 32).value());
  EXPECT_TRUE(pbkdf2_hmac_sha256("p", "s", 0, 32).error().is(ErrorKind::kInvalidInput));
  EXPECT_TRUE(pbkdf2_hmac_sha256("p", "s", 1, 0).error().is(ErrorKind::kInvalidInput));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Embedded NUL bytes must be compared rather than ending the string, and strings of different
  // lengths compare unequal even when one is a prefix of the other.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"abc", "ab", false},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace tandemix
