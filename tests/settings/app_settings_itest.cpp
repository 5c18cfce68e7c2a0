// The settings service's own rows on a real database file: what other
// services keep there (the backend keys, the vault ids) and what the
// onboarding check asks of them. The API-key and active-model functions are
// checked through their commands (settings_itest.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "kit/test_kit.hpp"
#include "settings/app_settings.hpp"

namespace tandemix::settings {
namespace {

constexpr const char* kBackendKeys[] = {"jwt_token", "backend_user_id", "backend_user_email",
                                        "organization_id", "organization_name"};

class AppSettingsRows : public ::testing::Test {
 protected:
  AppSettingsRows() : m_conn(std::move(db::get_connection(m_app.app()).value())) {}

  // Every row as key -> value (NULL as "<null>").
  std::map<std::string, std::string> rows() {
    auto all = m_conn.query_map(
        "SELECT key, value FROM app_settings", {},
        [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
          return std::pair{TRY(r.get_text(0)), TRY(r.get_opt_text(1)).value_or("<null>")};
        });
    return {all.value().begin(), all.value().end()};
  }

  testkit::TestApp m_app;
  db::Connection m_conn;
};

TEST_F(AppSettingsRows, BackendKeysAreWrittenReplacedAndClearedTogether) {
  // Without rows, neither the token's replacement nor the clearing makes one.
  const auto defaults = rows();
  ASSERT_TRUE(replace_stored_jwt(m_conn, "sealed"));
  ASSERT_TRUE(clear_backend_keys(m_conn));
  EXPECT_EQ(rows(), defaults);
  auto none = read_stored_jwt(m_conn);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::kNotFound));

  for (const char* key : kBackendKeys) {
    ASSERT_TRUE(write_setting(m_conn, key, "first"));
    ASSERT_TRUE(write_setting(m_conn, key, std::string(key) + "-value"));  // replaces
  }
  ASSERT_TRUE(write_setting(m_conn, "active_model", "model"));
  EXPECT_EQ(rows().size(), defaults.size() + 6);
  EXPECT_EQ(read_stored_jwt(m_conn).value(), "jwt_token-value");
  ASSERT_TRUE(replace_stored_jwt(m_conn, "sealed"));
  EXPECT_EQ(read_stored_jwt(m_conn).value(), "sealed");
  EXPECT_EQ(rows().at("backend_user_id"), "backend_user_id-value");

  ASSERT_TRUE(clear_backend_keys(m_conn));
  auto after = rows();
  for (const char* key : kBackendKeys) EXPECT_EQ(after.at(key), "") << key;
  EXPECT_EQ(after.at("active_model"), "model");
  // An empty token counts as none.
  none = read_stored_jwt(m_conn);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::kNotFound));
}

TEST_F(AppSettingsRows, VaultIdsNamedBySettings) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> rows;
    std::vector<std::string> referenced;  // sorted
    bool any_api_key;
  };
  const Case cases[] = {
      {{}, {}, false},  // the schema's blank defaults name nothing
      {{{"gemini_api_key_vault_id", "v-1"}}, {"v-1"}, true},
      {{{"openai_api_key_vault_id", "v-2"}, {"gemini_api_key_vault_id", ""}}, {"v-2"}, true},
      // Other "..._vault_id" keys keep their records but are no API key.
      {{{"server_vault_id", "v-3"}, {"anthropic_api_key_vault_id", ""}}, {"v-3"}, false},
      {{{"active_model", "v-4"}, {"anthropic_api_key", "v-5"}}, {}, false},
  };
  for (const auto& c : cases) {
    testkit::TestApp app;
    auto conn = db::get_connection(app.app()).value();
    for (const auto& [key, value] : c.rows) ASSERT_TRUE(write_setting(conn, key, value));
    auto referenced = referenced_vault_ids(conn).value();
    std::sort(referenced.begin(), referenced.end());
    EXPECT_EQ(referenced, c.referenced) << testing::PrintToString(c.rows);
    EXPECT_EQ(has_any_api_key(app.app()).value(), c.any_api_key) << testing::PrintToString(c.rows);
  }
}

}  // namespace
}  // namespace tandemix::settings
