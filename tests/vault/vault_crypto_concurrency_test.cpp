#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "kit/test_kit.hpp"
#include "support/encoding.hpp"
#include "vault/vault_manager.hpp"

namespace tandemix::vault {
namespace {

using testkit::read_file;

constexpr std::string_view kMachineId = "0b8f5c1e-3d2a-4c6b-9e7f-1a2b3c4d5e6f";
// Computed independently (Python hashlib + cryptography) from kMachineId, the
// vault's fixed constants and the nonce 00 01 .. 0b.
constexpr std::string_view kPassword =
    "74147815e3a7170db97a0cca694e8181ef8f659e97eeea7769be794b8fe9bc71";
constexpr std::string_view kValue = "sk-ant-test-value-0123456789";
constexpr std::string_view kRecord =
    "AAECAwQFBgcICQoL//i/Pnqif+n80eRQteg60JjdAc5Qwm4kxOGRTNYnC88CA/juFWbjo2IYRWM=";
constexpr std::string_view kEmptyRecord = "AAECAwQFBgcICQoLklNrRLWB6jo0I8v+0EJyVw==";

std::string fixed_nonce() {
  std::string nonce;
  for (int i = 0; i < 12; ++i) nonce += static_cast<char>(i);
  return nonce;
}

TEST(VaultCrypto, KnownAnswer) {
  EXPECT_EQ(VaultManager::derive_password_from_machine_id(kMachineId), kPassword);
  auto vault = VaultManager::from_machine_id(kMachineId);

  auto record = vault.encrypt_with_nonce(kValue, fixed_nonce());
  ASSERT_TRUE(record);
  EXPECT_EQ(base64_encode(*record), kRecord);
  auto empty = vault.encrypt_with_nonce("", fixed_nonce());
  ASSERT_TRUE(empty);
  EXPECT_EQ(base64_encode(*empty), kEmptyRecord);
  EXPECT_EQ(kEmptyRecord.size(), 40u);

  auto opened = vault.open_text(kRecord);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, kValue);
  auto opened_empty = vault.open_text(kEmptyRecord);
  ASSERT_TRUE(opened_empty);
  EXPECT_EQ(*opened_empty, "");
}

TEST(VaultCrypto, SealedTextsAreFreshAndSizedByTheValue) {
  auto vault = VaultManager::from_machine_id(kMachineId);
  for (size_t n : {0u, 1u, 2u, 3u, 20u, 100u}) {
    std::string value(n, 'k');
    auto a = vault.seal_text(value);
    auto b = vault.seal_text(value);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << "nonce must be fresh";
    EXPECT_EQ(a->size(), 4 * ((n + 28 + 2) / 3)) << n;
    EXPECT_EQ(*vault.open_text(*a), value);
  }
}

TEST(VaultCrypto, DamagedRecordsFailWithTheirTexts) {
  auto vault = VaultManager::from_machine_id(kMachineId);
  std::string flipped(kRecord);
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';  // inside the ciphertext
  std::string tag_flipped(kRecord);
  tag_flipped[tag_flipped.size() - 3] = tag_flipped[tag_flipped.size() - 3] == 'A' ? 'B' : 'A';
  // Nonce plus a 15-byte rest: shorter than a tag.
  std::string short_rest = base64_encode(fixed_nonce() + std::string(15, 'x'));
  auto non_utf8 = vault.encrypt_with_nonce("\xff\xfe", fixed_nonce());
  ASSERT_TRUE(non_utf8);

  struct Case {
    std::string stored;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {flipped, "Decryption failed: "},
      {tag_flipped, "Decryption failed: "},
      {short_rest, "Decryption failed: "},
      {std::string(kRecord.substr(0, 8)), "Invalid encrypted data: too short"},
      {"", "Invalid encrypted data: too short"},
      {"not base64!", "Invalid symbol"},
      {"AAAA=", "Invalid"},
      {base64_encode(*non_utf8), "invalid utf-8"},
  };
  for (const auto& c : cases) {
    auto opened = vault.open_text(c.stored);
    ASSERT_FALSE(opened) << c.stored;
    EXPECT_EQ(opened.error().message().rfind(c.expected_prefix, 0), 0u)
        << c.stored << " -> " << opened.error().message();
    // The error never carries key material or the plaintext.
    EXPECT_EQ(opened.error().message().find(kPassword), std::string::npos);
  }
}

TEST(VaultCrypto, AnotherMachineIdCannotOpenRecords) {
  for (const char* id :
       {"11111111-2222-4333-8444-555555555555", "0b8f5c1e-3d2a-4c6b-9e7f-1a2b3c4d5e6e\n"}) {
    auto other = VaultManager::from_machine_id(id);
    auto opened = other.open_text(kRecord);
    ASSERT_FALSE(opened) << id;
    EXPECT_EQ(opened.error().message().rfind("Decryption failed: ", 0), 0u);
  }
}

// Records are sealed under the id as machine.id holds it, and open under
// it or under the id's other forms a record may have been sealed under:
// without its one line break (the id an earlier build read), in lower case
// (the form the vault writes, before a hand edit to upper case).
TEST(VaultCrypto, RecordsOpenUnderEveryFormOfTheSameId) {
  const std::string id(kMachineId);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string held;                 // what machine.id holds
    std::vector<std::string> sealed;  // forms an earlier record was sealed under
  };
  const std::vector<Case> cases = {
      {id + "\n", {id + "\n", id}}, {id + "\r\n", {id + "\r\n", id}},          {id, {id}},
      {upper, {upper, id}},         {upper + "\n", {upper + "\n", upper, id}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    const auto vault = VaultManager::from_machine_id(c.held);
    const auto as_held = vault.encrypt_with_nonce("ghp_secret", fixed_nonce());
    ASSERT_TRUE(as_held);
    for (const auto& form : c.sealed) {
      auto sealed =
          VaultManager::from_machine_id(form).encrypt_with_nonce("ghp_secret", fixed_nonce());
      ASSERT_TRUE(sealed);
      auto opened = vault.decrypt(*sealed);
      ASSERT_TRUE(opened) << "sealed under " << form << ": " << opened.error().message();
      EXPECT_EQ(*opened, "ghp_secret");
      // New records are sealed under the id as held, no other form.
      EXPECT_EQ(*sealed == *as_held, form == c.held) << form;
    }
  }
  // A record sealed under none of the forms still fails as before.
  auto stranger =
      VaultManager::from_machine_id("11111111-2222-4333-8444-555555555555").seal_text("ghp_secret");
  ASSERT_TRUE(stranger);
  auto refused = VaultManager::from_machine_id(upper + "\n").open_text(*stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("Decryption failed: ", 0), 0u);
}

// A new machine.id is the user's alone (0600 in a 0700 folder made for it),
// a UUID of 36 characters with no line break, read back whole, and made
// without leaving a temporary file beside it.
TEST(VaultMachineId, CreatedPrivateOnceAndReadBackVerbatim) {
  testkit::TempDir dir;
  const auto data = dir.path() / "nested" / "data";
  auto first = read_or_create_machine_id(data);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(first->find('\n'), std::string::npos);
  EXPECT_EQ(read_file(data / "machine.id"), *first);
  struct stat st;
  ASSERT_EQ(::stat((data / "machine.id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = read_or_create_machine_id(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The id is taken only in the form the vault writes (hex digits of either
// case, one line break after it at most), and answered as held; an empty
// file, the nil UUID or any other text would seal every secret under a key
// derivable without the file, and fails.
TEST(VaultMachineId, OnlyTheFormTheVaultWritesIsAKey) {
  const std::string empty =
      "Invalid machine.id: the file is empty, so the vault has no key of its own";
  auto other = [](size_t bytes) {
    return "Invalid machine.id: " + std::to_string(bytes) +
           " bytes that are not an installation id (a UUID as the vault writes it)";
  };
  const std::string uuid = "0b8f5c1e-3d2a-4c6b-9e7f-1a2b3c4d5e6f";
  const std::string nil =
      "Invalid machine.id: the nil UUID is no installation id; anyone could derive the vault's "
      "key from it";
  struct Case {
    std::string content;
    std::string error;  // empty: accepted, the id being the content as held
  };
  const std::vector<Case> cases = {
      {uuid, ""},
      {uuid + "\n", ""},
      {uuid + "\r\n", ""},
      {"0B8F5C1E-3D2A-4C6B-9E7F-1A2B3C4D5E6F", ""},
      {"0B8F5C1E-3D2A-4C6B-9E7F-1A2B3C4D5E6F\n", ""},
      {"00000000-0000-0000-0000-000000000000", nil},
      {"00000000-0000-0000-0000-000000000000\n", nil},
      {"", empty},
      {"\n", other(1)},
      {"my-id\n", other(6)},
      {uuid + "\n\n", other(38)},
      {uuid + "\r", other(37)},
      {" " + uuid, other(37)},
      {uuid.substr(0, 35), other(35)},
      {"0b8f5c1e_3d2a-4c6b-9e7f-1a2b3c4d5e6f", other(36)},
      {"0b8f5c1e-3d2a-4c6b-9e7f-1a2b3c4d5e6g", other(36)},
      {"\xff\xfe", "stream did not contain valid UTF-8"},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    {
      std::ofstream out(dir.path() / "machine.id", std::ios::binary | std::ios::trunc);
      out << c.content;
    }
    auto id = read_or_create_machine_id(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(id) << c.content << ": " << id.error().message();
      EXPECT_EQ(*id, c.content);
    } else {
      ASSERT_FALSE(id) << c.content;
      EXPECT_EQ(id.error().message(), c.error) << c.content;
    }
  }
}

// A machine.id an editor saved again with a line break after it is the
// same id: what was sealed before still opens.
TEST(VaultMachineId, ALineBreakAddedLaterKeepsTheKey) {
  testkit::TempDir dir;
  auto written = read_or_create_machine_id(dir.path());
  ASSERT_TRUE(written) << written.error().message();
  auto sealed = VaultManager::from_machine_id(*written).seal_text("ghp_secret");
  ASSERT_TRUE(sealed) << sealed.error().message();
  for (const char* ending : {"\n", "\r\n"}) {
    {
      std::ofstream out(dir.path() / "machine.id", std::ios::binary | std::ios::trunc);
      out << *written << ending;
    }
    auto again = read_or_create_machine_id(dir.path());
    ASSERT_TRUE(again) << again.error().message();
    auto opened = VaultManager::from_machine_id(*again).open_text(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, "ghp_secret");
  }
}

TEST(VaultMachineId, ConcurrentFirstUsesAgree) {
  for (int round = 0; round < 5; ++round) {
    testkit::TempDir dir;
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i) {
      threads.emplace_back([&, i] {
        auto id = read_or_create_machine_id(dir.path());
        ids[i] = id ? *id : "error: " + id.error().message();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
    EXPECT_EQ(ids[0].size(), 36u) << ids[0];
  }
}

TEST(VaultMachineId, UncreatableFolderGivesTheIoError) {
  testkit::TempDir dir;
  std::ofstream(dir.path() / "plain-file") << "x";
  auto id = read_or_create_machine_id(dir.path() / "plain-file" / "data");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tandemix::vault
