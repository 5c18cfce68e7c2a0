#pragma once
// The settings commands: LLM API keys per provider, the active model and the
// catalogue questions of the interface, over the settings service
// (settings/app_settings.hpp), which keeps the rows and the vault records.
//
// The commands are synchronous: they run on the thread that delivers the
// interface's call. The only lock taken is AuthState's user-id lock, for the
// sign-in check alone.
#include <string>
#include <vector>

#include "accounts/auth_state.hpp"
#include "app/app.hpp"
#include "models/llm_types.hpp"
#include "settings/app_settings.hpp"
#include "support/result.hpp"

namespace tandemix::commands::settings {

using ApiKeyStatus = tandemix::settings::ApiKeyStatus;

Result<void> set_llm_api_key(App& app, accounts::AuthState& auth, llm_types::Vendor provider,
                             std::string api_key);
Result<ApiKeyStatus> get_llm_api_key_status(App& app, accounts::AuthState& auth,
                                            llm_types::Vendor provider);
Result<void> clear_llm_api_key(App& app, accounts::AuthState& auth, llm_types::Vendor provider);
// The stored model, re-selected (and saved) when its provider has no key.
Result<llm_types::LLMModel> get_active_model(App& app);
Result<void> set_active_model(App& app, accounts::AuthState& auth, llm_types::LLMModel model);
Result<std::vector<llm_types::Vendor>> get_available_providers();
Result<std::vector<llm_types::LLMModel>> get_provider_models(llm_types::Vendor provider);
Result<llm_types::ModelInfo> get_model_info(llm_types::LLMModel model);
// The managed AppConfig's copy (the only reader of that copy).
Result<std::string> get_web_app_url(App& app);

}  // namespace tandemix::commands::settings
