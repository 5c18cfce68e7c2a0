#include <gtest/gtest.h>

#include <fstream>

#include "db/database.hpp"
#include "kit/test_kit.hpp"
#include "settings/app_settings.hpp"
#include "vault/vault_manager.hpp"

namespace tandemix::vault {
namespace {

struct StoredRow {
  std::string provider;
  std::string display_name;
  std::optional<std::string> metadata;
  std::string encrypted_value;
  std::string updated_at;
};

class VaultTableTest : public ::testing::Test {
 protected:
  VaultManager vault() {
    auto v = VaultManager::create(m_app.app());
    EXPECT_TRUE(v) << v.error().message();
    return *v;
  }
  std::optional<StoredRow> row(const std::string& id) {
    auto conn = db::get_connection(m_app.app());
    auto r = conn->query_row(
        "SELECT provider, display_name, metadata, encrypted_value, updated_at FROM "
        "credentials_vault WHERE id = ?1",
        {id}, [](const db::Row& row) -> Result<StoredRow> {
          return StoredRow{TRY(row.get_text(0)), TRY(row.get_text(1)), TRY(row.get_opt_text(2)),
                           TRY(row.get_text(3)), TRY(row.get_text(4))};
        });
    if (!r) return std::nullopt;
    return *r;
  }
  void set_encrypted(const std::string& id, const std::string& text) {
    auto conn = db::get_connection(m_app.app());
    ASSERT_TRUE(conn->execute("UPDATE credentials_vault SET encrypted_value = ?1 WHERE id = ?2",
                              {text, id}));
  }
  int64_t count() {
    auto conn = db::get_connection(m_app.app());
    return *conn->query_row("SELECT COUNT(*) FROM credentials_vault", {},
                            [](const db::Row& r) { return r.get_i64(0); });
  }

  testkit::TestApp m_app;
};

TEST_F(VaultTableTest, StoreGetUpdateDelete) {
  testkit::LogCapture logs;
  auto v = vault();
  EXPECT_TRUE(std::filesystem::exists(m_app.app().data_dir() / "machine.id"));

  auto a =
      v.store_value(m_app.app(), "secret-value-1", "anthropic", "Anthropic API Key", std::nullopt);
  auto b =
      v.store_value(m_app.app(), "secret-value-1", "anthropic", "Anthropic API Key", std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 36u);
  auto row_a = row(*a);
  auto row_b = row(*b);
  ASSERT_TRUE(row_a && row_b);
  EXPECT_NE(row_a->encrypted_value, row_b->encrypted_value);
  EXPECT_EQ(row_a->provider, "anthropic");
  EXPECT_EQ(row_a->display_name, "Anthropic API Key");
  EXPECT_FALSE(row_a->metadata);
  EXPECT_EQ(row_a->encrypted_value.find("secret"), std::string::npos);
  EXPECT_TRUE(logs.contains("🔐 [Vault] Stored credential: Anthropic API Key (" + *a + ")"));

  // A second manager (same machine.id) reads what the first stored.
  EXPECT_EQ(*vault().get_value(m_app.app(), *a), "secret-value-1");

  ASSERT_TRUE(v.update_value(m_app.app(), *a, "new-secret"));
  EXPECT_EQ(*v.get_value(m_app.app(), *a), "new-secret");
  EXPECT_EQ(row(*a)->display_name, "Anthropic API Key");
  EXPECT_TRUE(logs.contains("🔄 [Vault] Updated credential: " + *a));

  // The empty value round-trips as a 40-character record.
  auto empty = v.store_value(m_app.app(), "", "p", "empty", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(row(*empty)->encrypted_value.size(), 40u);
  EXPECT_EQ(*v.get_value(m_app.app(), *empty), "");

  ASSERT_TRUE(v.delete_value(m_app.app(), *a));
  EXPECT_TRUE(logs.contains("🗑️ [Vault] Deleted credential: " + *a));
  EXPECT_FALSE(row(*a));

  for (const auto& msg : logs.messages()) {
    EXPECT_EQ(msg.find("secret-value"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("new-secret"), std::string::npos) << msg;
  }
}

TEST_F(VaultTableTest, KnownRecordUnderAFixedMachineIdFile) {
  // Record computed independently for this id and the nonce 00 01 .. 0b.
  std::filesystem::create_directories(m_app.app().data_dir());
  {
    std::ofstream out(m_app.app().data_dir() / "machine.id", std::ios::binary | std::ios::trunc);
    out << "0b8f5c1e-3d2a-4c6b-9e7f-1a2b3c4d5e6f";
  }
  {
    auto conn = db::get_connection(m_app.app());
    ASSERT_TRUE(conn->execute(
        "INSERT INTO credentials_vault (id, provider, display_name, encrypted_value) VALUES "
        "('kat', 'p', 'd', "
        "'AAECAwQFBgcICQoL//i/Pnqif+n80eRQteg60JjdAc5Qwm4kxOGRTNYnC88CA/juFWbjo2IYRWM=')"));
  }
  auto got = vault().get_value(m_app.app(), "kat");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "sk-ant-test-value-0123456789");
  EXPECT_EQ(*VaultManager::get_master_password(m_app.app()),
            "74147815e3a7170db97a0cca694e8181ef8f659e97eeea7769be794b8fe9bc71");
}

// A machine.id that ends in a line break: an earlier build sealed under the
// id as the file holds it, the last one under the id without the line break.
// Both records open; a new one is sealed under the id as held.
TEST_F(VaultTableTest, RecordsOfBothReadingsOfALineBreakOpen) {
  const std::string id = "0b8f5c1e-3d2a-4c6b-9e7f-1a2b3c4d5e6f";
  std::filesystem::create_directories(m_app.app().data_dir());
  testkit::write_file(m_app.app().data_dir() / "machine.id", id + "\n");
  auto with_break = *VaultManager::from_machine_id(id + "\n").seal_text("sealed-with-break");
  auto without_break = *VaultManager::from_machine_id(id).seal_text("sealed-without-break");
  {
    auto conn = db::get_connection(m_app.app());
    for (const auto& [key, sealed] :
         {std::pair{"with", with_break}, std::pair{"without", without_break}})
      ASSERT_TRUE(conn->execute(
          "INSERT INTO credentials_vault (id, provider, display_name, encrypted_value) VALUES "
          "(?1, 'p', 'd', ?2)",
          {key, sealed}));
  }
  auto v = vault();
  auto with = v.get_value(m_app.app(), "with");
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(*with, "sealed-with-break");
  auto without = v.get_value(m_app.app(), "without");
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_EQ(*without, "sealed-without-break");

  auto fresh = v.store_value(m_app.app(), "new", "p", "d", std::nullopt);
  ASSERT_TRUE(fresh);
  const std::string sealed = row(*fresh)->encrypted_value;
  EXPECT_EQ(*VaultManager::from_machine_id(id + "\n").open_text(sealed), "new");
  EXPECT_FALSE(VaultManager::from_machine_id(id).open_text(sealed)) << "not under the bare id";
  EXPECT_EQ(*VaultManager::get_master_password(m_app.app()),
            VaultManager::derive_password_from_machine_id(id + "\n"));
}

TEST_F(VaultTableTest, MissingIdsAreNotFound) {
  auto v = vault();
  auto got = v.get_value(m_app.app(), "nope");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Credential not found: nope");
  auto updated = v.update_value(m_app.app(), "nope", "x");
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "Credential not found: nope");
  auto deleted = v.delete_value(m_app.app(), "nope");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "Credential not found: nope");
  EXPECT_EQ(count(), 0);
}

TEST_F(VaultTableTest, TamperedRecordsFail) {
  auto v = vault();
  auto id = *v.store_value(m_app.app(), "abcdefghijklmnopqrstuvwxyz", "p", "d", std::nullopt);
  const std::string original = row(id)->encrypted_value;

  std::string changed = original;
  changed[24] = changed[24] == 'A' ? 'B' : 'A';
  set_encrypted(id, changed);
  auto got = v.get_value(m_app.app(), id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("Decryption failed: ", 0), 0u) << got.error().message();

  set_encrypted(id, original.substr(0, 8));
  got = v.get_value(m_app.app(), id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Invalid encrypted data: too short");

  set_encrypted(id, original);
  EXPECT_EQ(*v.get_value(m_app.app(), id), "abcdefghijklmnopqrstuvwxyz");
}

TEST_F(VaultTableTest, ReplacedMachineIdFailsOldRecordsOnly) {
  auto old_id = *vault().store_value(m_app.app(), "old-secret", "p", "old", std::nullopt);
  {
    std::ofstream out(m_app.app().data_dir() / "machine.id", std::ios::binary | std::ios::trunc);
    out << "11111111-2222-4333-8444-555555555555";
  }
  auto v = vault();
  auto got = v.get_value(m_app.app(), old_id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("Decryption failed: ", 0), 0u);
  auto new_id = *v.store_value(m_app.app(), "new-secret", "p", "new", std::nullopt);
  EXPECT_EQ(*v.get_value(m_app.app(), new_id), "new-secret");
  EXPECT_TRUE(v.delete_value(m_app.app(), old_id));
  EXPECT_FALSE(row(old_id));
}

// An emptied machine.id is no key: the vault fails with the reason and
// nothing is stored, read or changed under it.
TEST_F(VaultTableTest, EmptyMachineIdFailsTheVaultAndStoresNothing) {
  auto stored = *vault().store_value(m_app.app(), "before", "p", "d", std::nullopt);
  { std::ofstream out(m_app.app().data_dir() / "machine.id", std::ios::trunc); }
  const std::string reason =
      "Invalid machine.id: the file is empty, so the vault has no key of its own";
  auto created = VaultManager::create(m_app.app());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), reason);
  auto password = VaultManager::get_master_password(m_app.app());
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().message(), reason);
  EXPECT_EQ(count(), 1);
  auto key = settings::store_api_key(m_app.app(), llm_types::Vendor::Anthropic,
                                     "sk-ant-api03-0123456789abcdefghijklmnop");
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().message().find(reason), std::string::npos) << key.error().message();
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(testkit::read_file(m_app.app().data_dir() / "machine.id"), "");
  EXPECT_TRUE(row(stored));
}

TEST_F(VaultTableTest, MetadataIsWrittenWithSortedKeys) {
  auto v = vault();
  auto id = *v.store_value(m_app.app(), "x", "p", "d",
                           *parse_json(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":2}})"));
  EXPECT_EQ(*row(id)->metadata, R"({"a":{"c":2,"d":[{"y":2,"z":1}]},"b":1})");
}

TEST_F(VaultTableTest, EnvVarsStoreAndResolve) {
  auto v = vault();
  auto ids = v.store_env_vars(m_app.app(), {{"GITHUB_TOKEN", "ghp_secret"}, {"OTHER", "two"}},
                              "desk-1", "github");
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 2u);
  auto stored = row(ids->at("GITHUB_TOKEN"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->provider, "github");
  EXPECT_EQ(stored->display_name, "github - GITHUB_TOKEN (desk-1)");
  EXPECT_EQ(*stored->metadata,
            R"({"desk_id":"desk-1","env_var_name":"GITHUB_TOKEN","server_name":"github"})");

  auto values = v.resolve_vault_ids(
      m_app.app(), {{"Authorization", ids->at("GITHUB_TOKEN")}, {"B", ids->at("OTHER")}});
  ASSERT_TRUE(values);
  EXPECT_EQ(values->at("Authorization"), "ghp_secret");
  EXPECT_EQ(values->at("B"), "two");

  auto missing = v.resolve_vault_ids(m_app.app(), {{"A", ids->at("OTHER")}, {"B", "gone"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Credential not found: gone");

  auto none = v.store_env_vars(m_app.app(), {}, "desk-1", "github");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(count(), 2);
}

TEST_F(VaultTableTest, CleanupRemovesOnlyUnreferenced) {
  testkit::LogCapture logs;
  auto v = vault();
  auto a = *v.store_value(m_app.app(), "1", "p", "a", std::nullopt);
  auto b = *v.store_value(m_app.app(), "2", "p", "b", std::nullopt);
  auto c = *v.store_value(m_app.app(), "3", "p", "c", std::nullopt);

  EXPECT_EQ(*v.cleanup_orphaned_entries(m_app.app(), {a, b, c}), 0u);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(*v.cleanup_orphaned_entries(m_app.app(), {b, "unrelated"}), 2u);
  EXPECT_TRUE(logs.contains("🧹 [Vault] Cleaned up orphaned entry: " + a));
  EXPECT_TRUE(logs.contains("🧹 [Vault] Cleaned up orphaned entry: " + c));
  EXPECT_TRUE(row(b));
  EXPECT_EQ(*v.cleanup_orphaned_entries(m_app.app(), {}), 1u);
  EXPECT_EQ(count(), 0);
}

TEST_F(VaultTableTest, DatabaseErrorsPassThrough) {
  auto v = vault();
  auto conn = db::get_connection(m_app.app());
  ASSERT_TRUE(conn->execute("DROP TABLE credentials_vault"));
  auto stored = v.store_value(m_app.app(), "x", "p", "d", std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "no such table: credentials_vault");
  auto cleaned = v.cleanup_orphaned_entries(m_app.app(), {});
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().message(), "no such table: credentials_vault");
}

}  // namespace
}  // namespace tandemix::vault
