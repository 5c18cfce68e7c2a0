#pragma once
// LLM API keys per provider (kept in the vault, referenced from app_settings
// by "{provider}_api_key_vault_id"), the active model ("active_model"), and
// the catalogue questions of the interface.
//
// The commands are synchronous: they run on the thread that delivers the
// interface's call, each on its own short-lived connection. The only lock
// taken is AuthState's user-id lock, for the sign-in check alone.
// get_api_key_for_provider and get_active_model are also called from the
// chat engine's and magic operations' worker threads.
#include <string>
#include <string_view>
#include <vector>

#include "accounts/auth_state.hpp"
#include "app/app.hpp"
#include "models/llm_types.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::commands::settings {

struct ApiKeyStatus {
  bool is_set = false;
  std::optional<std::string> masked_key;
};
inline auto json_fields(const ApiKeyStatus*) {
  return std::make_tuple(json_field("isSet", &ApiKeyStatus::is_set),
                         json_field("maskedKey", &ApiKeyStatus::masked_key));
}

// "anthropic_api_key_vault_id" and so on.
std::string api_key_setting(llm_types::LLMProvider provider);
// The fixed prefix the provider's keys begin with ("sk-ant-", "AIza", "sk-").
std::string_view api_key_prefix(llm_types::LLMProvider provider);

// ----- functions for other modules -----

// The plain key, or "{display name} API key not configured. Please add your
// API key in Settings.".
Result<std::string> get_api_key_for_provider(App& app, llm_types::LLMProvider provider);
// Whether a non-empty vault id is stored (no decryption; database failures
// count as false).
bool check_provider_has_api_key(App& app, llm_types::LLMProvider provider);
// First four characters, eight bullets, last four; eight bullets alone for
// keys shorter than 9 bytes. Cuts only at character boundaries.
std::string mask_api_key(std::string_view key);

// ----- commands -----

Result<void> set_llm_api_key(App& app, accounts::AuthState& auth, llm_types::LLMProvider provider,
                             std::string api_key);
Result<ApiKeyStatus> get_llm_api_key_status(App& app, accounts::AuthState& auth,
                                            llm_types::LLMProvider provider);
Result<void> clear_llm_api_key(App& app, accounts::AuthState& auth,
                               llm_types::LLMProvider provider);
// The stored model, re-selected (and saved) when its provider has no key.
Result<llm_types::LLMModel> get_active_model(App& app);
Result<void> set_active_model(App& app, accounts::AuthState& auth, llm_types::LLMModel model);
Result<std::vector<llm_types::LLMProvider>> get_available_providers();
Result<std::vector<llm_types::LLMModel>> get_provider_models(llm_types::LLMProvider provider);
Result<llm_types::ModelInfo> get_model_info(llm_types::LLMModel model);
// The managed AppConfig's copy (the only reader of that copy).
Result<std::string> get_web_app_url(App& app);

}  // namespace tandemix::commands::settings
