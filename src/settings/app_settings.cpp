#include "settings/app_settings.hpp"

#include <fmt/format.h>

#include "db/database.hpp"
#include "logging/logger.hpp"
#include "support/log_text.hpp"
#include "support/utf8.hpp"
#include "vault/vault_manager.hpp"

namespace tandemix::settings {
namespace {

using llm_types::LLMModel;
using llm_types::Vendor;

// The key and model lines log under the settings commands' target, as they
// always have.
constexpr const char* kTarget = "quillmar_tandemix::commands::settings";
constexpr std::string_view kBullets = "••••••••";
constexpr size_t kMinKeyLength = 20;

constexpr const char* kClearBackendKeys =
    "UPDATE app_settings SET value = '' WHERE key IN ('jwt_token', 'backend_user_id', "
    "'backend_user_email', 'organization_id', 'organization_name')";

// The provider's stored vault id; empty when NULL or cleared, "Query returned
// no rows" when no row.
Result<std::optional<std::string>> read_vault_id(db::Connection& conn, Vendor provider) {
  auto value = TRY(conn.query_row("SELECT value FROM app_settings WHERE key = ?1",
                                  {api_key_setting(provider)},
                                  [](const db::Row& row) { return row.get_opt_text(0); }));
  if (!value || value->empty()) return std::optional<std::string>();
  return value;
}

std::string not_configured(Vendor provider) {
  return fmt::format("{} API key not configured. Please add your API key in Settings.",
                     llm_types::display_name(provider));
}

Result<void> write_active_model(db::Connection& conn, LLMModel model) {
  auto text = dump_json(write_json(model));
  if (!text) return fail(text.error().wrap("Failed to save active model"));
  auto saved = write_setting(conn, "active_model", *text);
  if (!saved) return fail(saved.error().wrap("Failed to save active model"));
  return {};
}

LLMModel choose_default_model(App& app) {
  struct Choice {
    Vendor provider;
    LLMModel model;
  };
  static constexpr Choice kChoices[] = {
      {Vendor::Anthropic, llm_types::AnthropicModel::ClaudeSonnet45},
      {Vendor::Gemini, llm_types::GeminiModel::Gemini25Flash},
      {Vendor::OpenAI, llm_types::OpenAIModel::GPT41Mini},
  };
  for (const auto& choice : kChoices) {
    if (check_provider_has_api_key(app, choice.provider)) {
      TLOG_INFO(kTarget, "✨ [Settings] Selecting default for {}: {}",
                llm_types::display_name(choice.provider), choice.model.display_name());
      return choice.model;
    }
  }
  TLOG_WARN(kTarget, "⚠️ [Settings] No API keys configured - using hardcoded default");
  return llm_types::AnthropicModel::ClaudeSonnet45;
}

}  // namespace

// ----- the providers' API keys -----

std::string api_key_setting(Vendor provider) {
  return fmt::format("{}_api_key_vault_id", llm_types::wire_name(provider));
}

std::string_view api_key_prefix(Vendor provider) {
  switch (provider) {
    case Vendor::Anthropic:
      return "sk-ant-";
    case Vendor::Gemini:
      return "AIza";
    case Vendor::OpenAI:
      return "sk-";
  }
  return {};
}

std::string mask_api_key(std::string_view key) {
  if (key.size() < 9) return std::string(kBullets);
  std::string out(key.substr(0, utf8_prefix_bytes(key, 4)));
  out += kBullets;
  out += key.substr(utf8_suffix_offset(key, 4));
  return out;
}

bool check_provider_has_api_key(App& app, Vendor provider) {
  auto conn = db::get_connection(app);
  if (!conn) return false;
  auto id = read_vault_id(*conn, provider);
  return id && id->has_value();
}

Result<std::string> get_api_key_for_provider(App& app, Vendor provider) {
  std::optional<std::string> vault_id;
  {
    auto conn = TRY(db::get_connection(app));
    auto read = read_vault_id(conn, provider);
    if (!read || !read->has_value()) return fail(not_configured(provider));
    vault_id = std::move(*read);
  }
  auto vault = TRY(vault::VaultManager::create(app));
  auto key = vault.get_value(app, *vault_id);
  if (!key) return fail(not_configured(provider));
  return std::move(*key);
}

Result<void> store_api_key(App& app, Vendor provider, std::string_view api_key) {
  const auto prefix = api_key_prefix(provider);
  if (!api_key.starts_with(prefix)) {
    return fail(fmt::format("Invalid API key format. {} keys should start with '{}'",
                            llm_types::display_name(provider), prefix));
  }
  if (api_key.size() < kMinKeyLength) return fail("API key appears to be too short");

  auto vault = TRY(vault::VaultManager::create(app));
  auto new_id =
      vault.store_value(app, api_key, llm_types::wire_name(provider),
                        fmt::format("{} API Key", llm_types::display_name(provider)), std::nullopt);
  if (!new_id) return fail(new_id.error().wrap("Failed to store API key"));

  auto conn = TRY(db::get_connection(app));
  // The record this key replaces goes once the setting no longer names it.
  std::optional<std::string> old_id;
  if (auto read = read_vault_id(conn, provider)) old_id = std::move(*read);
  auto written = write_setting(conn, api_key_setting(provider), *new_id);
  if (!written) return fail(written.error().wrap("Failed to update settings"));
  if (old_id && *old_id != *new_id) {
    if (auto removed = vault.delete_value(app, *old_id); !removed) {
      TLOG_WARN(kTarget, "⚠️ [Settings] Could not delete replaced API key record {}: {}",
                *old_id, removed.error().message());
    }
  }
  TLOG_INFO(kTarget, "✅ [Settings] Stored {} API key in vault", llm_types::display_name(provider));
  return {};
}

Result<ApiKeyStatus> api_key_status(App& app, Vendor provider) {
  std::optional<std::string> vault_id;
  {
    auto conn = TRY(db::get_connection(app));
    auto read = read_vault_id(conn, provider);
    if (!read || !read->has_value()) return ApiKeyStatus{};
    vault_id = std::move(*read);
  }
  auto vault = TRY(vault::VaultManager::create(app));
  auto key = vault.get_value(app, *vault_id);
  if (!key) return ApiKeyStatus{};
  return ApiKeyStatus{true, mask_api_key(*key)};
}

Result<void> clear_api_key(App& app, Vendor provider) {
  auto conn = TRY(db::get_connection(app));
  std::optional<std::string> old_id;
  if (auto read = read_vault_id(conn, provider)) old_id = std::move(*read);
  std::optional<vault::VaultManager> vault;
  if (old_id) vault = TRY(vault::VaultManager::create(app));

  auto cleared = conn.execute("UPDATE app_settings SET value = '' WHERE key = ?1",
                              {api_key_setting(provider)});
  if (!cleared) return fail(cleared.error().wrap("Failed to clear settings"));
  // After the setting is blank: a failure here leaves an unreferenced record
  // (removable by the orphan clean-up), never a setting naming a lost key.
  if (old_id) (void)vault->delete_value(app, *old_id);
  TLOG_INFO(kTarget, "🗑️ [Settings] Cleared {} API key", llm_types::display_name(provider));
  return {};
}

Result<bool> has_any_api_key(App& app) {
  auto conn = TRY(db::get_connection(app));
  for (Vendor provider : llm_types::kAllProviders) {
    auto value =
        conn.query_row("SELECT value FROM app_settings WHERE key = ?1 AND value != ''",
                       {api_key_setting(provider)}, [](const db::Row& r) { return r.get_text(0); });
    if (value && !value->empty()) return true;
  }
  return false;
}

// ----- the active model -----

Result<LLMModel> get_active_model(App& app) {
  auto conn = TRY(db::get_connection(app));
  auto stored = conn.query_row("SELECT value FROM app_settings WHERE key = 'active_model'", {},
                               [](const db::Row& row) { return row.get_opt_text(0); });
  // Only a model that was never chosen gets the default: a failed read (the
  // file busy, say) must not replace the user's choice.
  if (!stored && !stored.error().is(ErrorKind::kNotFound)) return tl::unexpected(stored.error());
  if (stored && stored->has_value()) {
    auto parsed = parse_json(**stored);
    Result<LLMModel> model =
        parsed ? read_json<LLMModel>(*parsed) : Result<LLMModel>(fail(parsed.error()));
    if (!model) {
      // A model this build does not know (retired, chosen in a newer build,
      // or a value that is not even JSON) counts as never chosen; the stored
      // value stays for a build that knows it.
      TLOG_WARN(kTarget, "⚠️ [Settings] Stored model {} is unknown ({}) - using the default",
                log_safe(**stored), log_safe(model.error().message()));
      LLMModel chosen = choose_default_model(app);
      TLOG_INFO(kTarget, "✅ [Settings] Using {} for this session", chosen.display_name());
      return chosen;
    }
    if (check_provider_has_api_key(app, model->provider())) return *model;
    TLOG_WARN(kTarget,
              "⚠️ [Settings] Stored model {} has no API key - reselecting valid default",
              model->display_name());
    LLMModel chosen = choose_default_model(app);
    TRY(write_active_model(conn, chosen));
    TLOG_INFO(kTarget, "✅ [Settings] Updated active model to {}", chosen.display_name());
    return chosen;
  }
  LLMModel chosen = choose_default_model(app);
  TRY(write_active_model(conn, chosen));
  return chosen;
}

Result<void> save_active_model(App& app, LLMModel model) {
  auto conn = TRY(db::get_connection(app));
  return write_active_model(conn, model);
}

// ----- rows other services keep here -----

Result<void> write_setting(db::Connection& conn, std::string_view key, std::string_view value) {
  TRY(conn.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)",
                   {key, value}));
  return {};
}

Result<std::string> read_stored_jwt(db::Connection& conn) {
  return conn.query_row("SELECT value FROM app_settings WHERE key = 'jwt_token' AND value != ''",
                        {}, [](const db::Row& row) { return row.get_text(0); });
}

Result<void> replace_stored_jwt(db::Connection& conn, std::string_view stored) {
  TRY(conn.execute("UPDATE app_settings SET value = ?1 WHERE key = 'jwt_token'", {stored}));
  return {};
}

Result<void> clear_backend_keys(db::Connection& conn) {
  TRY(conn.execute(kClearBackendKeys));
  return {};
}

Result<std::vector<std::string>> referenced_vault_ids(db::Connection& conn) {
  return conn.query_map(
      "SELECT value FROM app_settings WHERE key LIKE '%_vault_id' AND value != ''", {},
      [](const db::Row& row) { return row.get_text(0); });
}

}  // namespace tandemix::settings
