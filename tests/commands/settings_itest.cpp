#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "commands/settings.hpp"
#include "db/database.hpp"
#include "kit/test_kit.hpp"
#include "settings/app_settings.hpp"
#include "vault/vault_manager.hpp"

namespace tandemix::commands::settings {
namespace {

using llm_types::Vendor;
// The helpers other modules use live with the settings service.
using tandemix::settings::check_provider_has_api_key;
using tandemix::settings::get_api_key_for_provider;
using tandemix::settings::mask_api_key;
using testkit::read_file;
using testkit::shell_quote;

constexpr const char* kAnthropicKey = "sk-ant-api03-abcdefghijWXYZ";  // 26 bytes
constexpr const char* kGeminiKey = "AIzaSyA-1234567890abcdefg";
constexpr const char* kOpenAIKey = "sk-proj-1234567890abcdef";

class SettingsTest : public ::testing::Test {
 protected:
  void sign_in() { m_app.app().state<accounts::AuthState>().current_user_id.set(1); }
  dispatch::Answer call(std::string_view name, std::string_view json = "{}") {
    return m_app.invoke_text(name, json);
  }
  void set_key(const std::string& provider, const std::string& key) {
    auto answer =
        call("set_llm_api_key", R"({"provider":")" + provider + R"(","apiKey":")" + key + R"("})");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "null");
  }
  std::optional<std::string> setting(const std::string& key) {
    auto conn = db::get_connection(m_app.app());
    auto value = conn->query_row("SELECT value FROM app_settings WHERE key = ?1", {key},
                                 [](const db::Row& r) { return r.get_opt_text(0); });
    if (!value) return std::nullopt;
    return *value;
  }
  void put_setting(const std::string& key, const std::string& value) {
    auto conn = db::get_connection(m_app.app());
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)",
                              {key, value}));
  }
  int64_t vault_rows() {
    auto conn = db::get_connection(m_app.app());
    return *conn->query_row("SELECT COUNT(*) FROM credentials_vault", {},
                            [](const db::Row& r) { return r.get_i64(0); });
  }

  testkit::TestApp m_app;
};

TEST_F(SettingsTest, SignInGateComesFirst) {
  const std::pair<const char*, const char*> gated[] = {
      {"set_llm_api_key", R"({"provider":"anthropic","apiKey":"bad"})"},
      {"get_llm_api_key_status", R"({"provider":"openai"})"},
      {"clear_llm_api_key", R"({"provider":"gemini"})"},
      {"set_active_model", R"({"model":{"provider":"openai","model":"o3"}})"},
  };
  for (const auto& [name, args] : gated) {
    auto answer = call(name, args);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().message(), "Not authenticated") << name;
  }
  EXPECT_EQ(vault_rows(), 0);
  EXPECT_FALSE(setting("active_model"));
  // The ungated ones answer without a user.
  EXPECT_TRUE(call("get_active_model"));
  EXPECT_TRUE(call("get_available_providers"));
}

TEST_F(SettingsTest, KeyFormatChecks) {
  sign_in();
  struct Case {
    const char* args;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"provider":"anthropic","apiKey":"sk-ant-123456789012"})",
       "API key appears to be too short"},                                       // 19
      {R"({"provider":"anthropic","apiKey":"sk-ant-1234567890123"})", nullptr},  // 20
      {R"({"provider":"anthropic","apiKey":"sk-1234567890123456789012"})",
       "Invalid API key format. Anthropic keys should start with 'sk-ant-'"},
      {R"({"provider":"gemini","apiKey":"sk-ant-1234567890123"})",
       "Invalid API key format. Google Gemini keys should start with 'AIza'"},
      {R"({"provider":"gemini","apiKey":"aiza1234567890123456789"})",
       "Invalid API key format. Google Gemini keys should start with 'AIza'"},
      {R"({"provider":"gemini","apiKey":"AIza"})", "API key appears to be too short"},
      {R"({"provider":"openai","apiKey":" sk-1234567890123456789"})",
       "Invalid API key format. OpenAI keys should start with 'sk-'"},
      {R"({"provider":"openai","apiKey":"sk-12345678901234567"})", nullptr},
      {R"({"provider":"Anthropic","apiKey":"sk-ant-1234567890123"})",
       "invalid args `provider` for command `set_llm_api_key`: unknown variant `Anthropic`, "
       "expected one of "
       "`anthropic`, `gemini`, `openai`"},
      {R"({"provider":"openai"})",
       "invalid args `apiKey` for command `set_llm_api_key`: command set_llm_api_key missing "
       "required key apiKey"},
      {R"({"provider":"openai","apiKey":5})",
       "invalid args `apiKey` for command `set_llm_api_key`: invalid type: integer `5`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto answer = call("set_llm_api_key", c.args);
    if (c.error) {
      ASSERT_FALSE(answer) << c.args;
      EXPECT_EQ(answer.error().message(), c.error) << c.args;
    } else {
      ASSERT_TRUE(answer) << c.args << ": " << answer.error().message();
      EXPECT_EQ(*answer, "null");
    }
  }
}

TEST_F(SettingsTest, StoreStatusReplaceAndClear) {
  sign_in();
  testkit::LogCapture logs;
  EXPECT_EQ(*call("get_llm_api_key_status", R"({"provider":"openai"})"),
            R"({"isSet":false,"maskedKey":null})");

  set_key("anthropic", kAnthropicKey);
  EXPECT_TRUE(logs.contains("✅ [Settings] Stored Anthropic API key in vault"));
  const auto first_id = setting("anthropic_api_key_vault_id");
  ASSERT_TRUE(first_id && first_id->size() == 36);
  EXPECT_EQ(*call("get_llm_api_key_status", R"({"provider":"anthropic"})"),
            R"({"isSet":true,"maskedKey":"sk-a••••••••WXYZ"})");
  EXPECT_EQ(*get_api_key_for_provider(m_app.app(), Vendor::Anthropic), kAnthropicKey);

  // Re-setting replaces the record; the old one is gone.
  set_key("anthropic", "sk-ant-second-key-000000LAST");
  const auto second_id = setting("anthropic_api_key_vault_id");
  EXPECT_NE(*second_id, *first_id);
  EXPECT_EQ(vault_rows(), 1);
  EXPECT_EQ(*call("get_llm_api_key_status", R"({"provider":"anthropic"})"),
            R"({"isSet":true,"maskedKey":"sk-a••••••••LAST"})");

  // The vault row carries the provider and label.
  {
    auto conn = db::get_connection(m_app.app());
    auto label = conn->query_row(
        "SELECT provider || '|' || display_name FROM credentials_vault WHERE id = ?1", {*second_id},
        [](const db::Row& r) { return r.get_text(0); });
    EXPECT_EQ(*label, "anthropic|Anthropic API Key");
  }
  set_key("gemini", kGeminiKey);
  {
    auto conn = db::get_connection(m_app.app());
    auto label = conn->query_row("SELECT display_name FROM credentials_vault WHERE id = ?1",
                                 {*setting("gemini_api_key_vault_id")},
                                 [](const db::Row& r) { return r.get_text(0); });
    EXPECT_EQ(*label, "Google Gemini API Key");
  }

  EXPECT_EQ(*call("clear_llm_api_key", R"({"provider":"anthropic"})"), "null");
  EXPECT_TRUE(logs.contains("🗑️ [Settings] Cleared Anthropic API key"));
  EXPECT_EQ(setting("anthropic_api_key_vault_id"), "");
  EXPECT_EQ(vault_rows(), 1);  // only the Gemini key is left
  EXPECT_EQ(*call("get_llm_api_key_status", R"({"provider":"anthropic"})"),
            R"({"isSet":false,"maskedKey":null})");
  auto missing = get_api_key_for_provider(m_app.app(), Vendor::Anthropic);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Anthropic API key not configured. Please add your API key in Settings.");
  EXPECT_FALSE(check_provider_has_api_key(m_app.app(), Vendor::Anthropic));
  EXPECT_TRUE(check_provider_has_api_key(m_app.app(), Vendor::Gemini));

  // Clearing a provider without a row or whose record is already gone still succeeds.
  EXPECT_EQ(*call("clear_llm_api_key", R"({"provider":"openai"})"), "null");
  EXPECT_FALSE(setting("openai_api_key_vault_id"));
  {
    auto conn = db::get_connection(m_app.app());
    ASSERT_TRUE(conn->execute("DELETE FROM credentials_vault"));
  }
  EXPECT_EQ(*call("get_llm_api_key_status", R"({"provider":"gemini"})"),
            R"({"isSet":false,"maskedKey":null})");
  auto gone = get_api_key_for_provider(m_app.app(), Vendor::Gemini);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "Google Gemini API key not configured. Please add your API key in Settings.");
  EXPECT_TRUE(check_provider_has_api_key(m_app.app(), Vendor::Gemini));  // the id is still stored
  EXPECT_EQ(*call("clear_llm_api_key", R"({"provider":"gemini"})"), "null");
  EXPECT_EQ(setting("gemini_api_key_vault_id"), "");

  for (const auto& msg : logs.messages()) {
    EXPECT_EQ(msg.find("abcdefghij"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("second-key"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("1234567890abcdefg"), std::string::npos) << msg;
  }
}

TEST(SettingsMask, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "••••••••"},
      {"12345678", "••••••••"},
      {"123456789", "1234••••••••6789"},
      {"sk-ant-0123456789abcdefWXYZ", "sk-a••••••••WXYZ"},
      {"é1234567", "é123••••••••4567"},  // 9 bytes, 8 characters
      {"😀😀😀😀x😀😀😀😀", "😀😀😀😀••••••••😀😀😀😀"},
  };
  for (const auto& [key, masked] : cases) EXPECT_EQ(mask_api_key(key), masked) << key;
}

TEST_F(SettingsTest, ActiveModelWithoutKeysUsesTheHardcodedDefault) {
  testkit::LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(*call("get_active_model"),
              R"({"provider":"anthropic","model":"claude-sonnet-4-5-20250929"})");
  }
  EXPECT_EQ(logs.count("⚠️ [Settings] No API keys configured - using hardcoded default"), 2u);
  EXPECT_EQ(logs.count("⚠️ [Settings] Stored model Claude Sonnet 4.5 has no API key - "
                       "reselecting valid default"),
            1u);
  EXPECT_EQ(setting("active_model"),
            R"({"provider":"anthropic","model":"claude-sonnet-4-5-20250929"})");
}

TEST_F(SettingsTest, ActiveModelFirstChoiceFollowsStoredKeys) {
  sign_in();
  set_key("gemini", kGeminiKey);
  set_key("openai", kOpenAIKey);
  testkit::LogCapture logs;
  EXPECT_EQ(*call("get_active_model"), R"({"provider":"gemini","model":"gemini-2.5-flash"})");
  EXPECT_TRUE(logs.contains("✨ [Settings] Selecting default for Google Gemini: Gemini 2.5 Flash"));
  EXPECT_FALSE(logs.contains("Updated active model"));
  EXPECT_EQ(setting("active_model"), R"({"provider":"gemini","model":"gemini-2.5-flash"})");

  // A stored model whose provider has a key is answered as it is.
  EXPECT_EQ(*call("set_active_model", R"({"model":{"model":"o3","provider":"openai"}})"), "null");
  EXPECT_EQ(setting("active_model"), R"({"provider":"openai","model":"o3"})");
  logs.clear();
  EXPECT_EQ(*call("get_active_model"), R"({"provider":"openai","model":"o3"})");
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(SettingsTest, ActiveModelReselectsWhenItsProviderHasNoKey) {
  sign_in();
  set_key("anthropic", kAnthropicKey);
  set_key("openai", kOpenAIKey);
  EXPECT_EQ(*call("set_active_model", R"({"model":["openai","o3"]})"), "null");
  EXPECT_EQ(*call("clear_llm_api_key", R"({"provider":"openai"})"), "null");
  EXPECT_EQ(setting("active_model"),
            R"({"provider":"openai","model":"o3"})");  // clearing leaves it

  testkit::LogCapture logs;
  EXPECT_EQ(*call("get_active_model"),
            R"({"provider":"anthropic","model":"claude-sonnet-4-5-20250929"})");
  EXPECT_TRUE(logs.contains(
      "⚠️ [Settings] Stored model O3 has no API key - reselecting valid default"));
  EXPECT_TRUE(logs.contains("✨ [Settings] Selecting default for Anthropic: Claude Sonnet 4.5"));
  EXPECT_TRUE(logs.contains("✅ [Settings] Updated active model to Claude Sonnet 4.5"));
  EXPECT_EQ(setting("active_model"),
            R"({"provider":"anthropic","model":"claude-sonnet-4-5-20250929"})");

  // Only an OpenAI key: GPT-4.1 Mini.
  EXPECT_EQ(*call("clear_llm_api_key", R"({"provider":"anthropic"})"), "null");
  set_key("openai", kOpenAIKey);
  EXPECT_EQ(*call("get_active_model"), R"({"provider":"openai","model":"gpt-4.1-mini"})");
}

TEST_F(SettingsTest, UnknownOrUnreadableActiveModelFallsBack) {
  sign_in();
  // A model the catalogue does not know counts as never chosen; the stored
  // value is kept for a build that knows it.
  const std::string newer = R"({"provider":"openai","model":"gpt-5"})";
  put_setting("active_model", newer);
  for (int i = 0; i < 2; ++i) {
    testkit::LogCapture logs;
    EXPECT_EQ(*call("get_active_model"),
              R"({"provider":"anthropic","model":"claude-sonnet-4-5-20250929"})");
    EXPECT_TRUE(logs.contains("unknown variant `gpt-5`"));
    EXPECT_TRUE(logs.contains("✅ [Settings] Using Claude Sonnet 4.5 for this session"));
    EXPECT_EQ(setting("active_model"), newer);
  }
  // A value that is not JSON at all (a bare id, an empty text) is an
  // unknown model too, kept as it is.
  for (const std::string stored : {"claude-sonnet-4-5", "", "{\"provider\":", "null"}) {
    put_setting("active_model", stored);
    auto answer = call("get_active_model");
    ASSERT_TRUE(answer) << stored << ": " << answer.error().message();
    EXPECT_EQ(*answer, R"({"provider":"anthropic","model":"claude-sonnet-4-5-20250929"})")
        << stored;
    EXPECT_EQ(setting("active_model"), stored);
  }

  EXPECT_EQ(
      *call("set_active_model", R"({"model":{"provider":"gemini","model":"gemini-2.5-pro"}})"),
      "null");
  // No Gemini key: the next read re-selects (no keys at all: the hardcoded default).
  EXPECT_EQ(*call("get_active_model"),
            R"({"provider":"anthropic","model":"claude-sonnet-4-5-20250929"})");

  auto refused =
      call("set_active_model", R"({"model":{"provider":"anthropic","model":"gemini-2.5-pro"}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind(
                "invalid args `model` for command `set_active_model`: unknown variant", 0),
            0u);
}

TEST_F(SettingsTest, SavingFailuresCarryTheirPrefix) {
  sign_in();
  {
    auto conn = db::get_connection(m_app.app());
    ASSERT_TRUE(conn->execute(
        "CREATE TRIGGER no_model BEFORE INSERT ON app_settings WHEN NEW.key = 'active_model' "
        "BEGIN SELECT RAISE(ABORT, 'read only'); END"));
  }
  auto saved = call("set_active_model", R"({"model":["openai","o3"]})");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Failed to save active model: read only");
  auto got = call("get_active_model");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Failed to save active model: read only");
}

TEST_F(SettingsTest, CatalogueCommands) {
  EXPECT_EQ(*call("get_available_providers"), R"(["anthropic","gemini","openai"])");
  EXPECT_EQ(
      *call("get_provider_models", R"({"provider":"gemini"})"),
      R"([{"provider":"gemini","model":"gemini-2.5-pro"},{"provider":"gemini","model":"gemini-2.5-flash"},)"
      R"({"provider":"gemini","model":"gemini-2.5-flash-lite"}])");
  EXPECT_EQ(*call("get_model_info", R"({"model":{"provider":"openai","model":"gpt-4.1-mini"}})"),
            R"({"provider":"openai","modelId":"gpt-4.1-mini","displayName":"GPT-4.1 Mini",)"
            R"("contextWindow":1000000,"maxOutputTokens":32000,"supportsTools":true,)"
            R"("supportsVision":true,"tier":"fast"})");
  auto bad = call("get_model_info", R"({"model":{"provider":"gemini","model":"o3"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message(),
      "invalid args `model` for command `get_model_info`: unknown variant `o3`, expected one of "
      "`gemini-2.5-pro`, `gemini-2.5-flash`, `gemini-2.5-flash-lite`");
  auto url = call("get_web_app_url");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, write_json(m_app.app().endpoints().web_app_url).dump());
}

// ----- through the tandemix-invoke tool -----

TEST(SettingsInvokeTool, GetModelInfo) {
  testkit::TempDir dir;
  auto run = [&](const std::string& args, std::string& out, std::string& err) {
    std::string cmd = std::string("env -u TANDEMIX_LOG ") + TANDEMIX_INVOKE_PATH +
                      " --offline --data-dir " + shell_quote((dir.path() / "data").string()) +
                      " get_model_info " + shell_quote(args) + " >" +
                      shell_quote((dir.path() / "out").string()) + " 2>" +
                      shell_quote((dir.path() / "err").string());
    int status = std::system(cmd.c_str());
    out = read_file(dir.path() / "out");
    err = read_file(dir.path() / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out, err;
  ASSERT_EQ(run(R"({"model":{"provider":"gemini","model":"gemini-2.5-pro"}})", out, err), 0) << err;
  EXPECT_EQ(out,
            R"({"provider":"gemini","modelId":"gemini-2.5-pro","displayName":"Gemini 2.5 Pro",)"
            R"("contextWindow":2097152,"maxOutputTokens":65536,"supportsTools":true,)"
            R"("supportsVision":true,"tier":"premium"})"
            "\n");
  EXPECT_EQ(run(R"({"model":{"provider":"gemini","model":"claude-sonnet-4-20250514"}})", out, err),
            1);
  EXPECT_EQ(out, "");
  EXPECT_NE(
      err.find("invalid args `model` for command `get_model_info`: unknown variant "
               "`claude-sonnet-4-20250514`, "
               "expected one of `gemini-2.5-pro`, `gemini-2.5-flash`, `gemini-2.5-flash-lite`"),
      std::string::npos)
      << err;
}

}  // namespace
}  // namespace tandemix::commands::settings
