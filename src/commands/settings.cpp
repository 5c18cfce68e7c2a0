/*
 * Thin settings commands. The API-key and set_active_model commands first call require_user and
 * return its failure before touching anything, then delegate to the settings service.
 * get_active_model, get_web_app_url and the three catalogue queries run with no sign-in check.
 */
#include "commands/settings.hpp"

#include "config/app_config.hpp"

namespace tandemix::commands::settings {

using llm_types::LLMModel;
using llm_types::Vendor;

Result<void> set_llm_api_key(App& app, accounts::AuthState& auth, Vendor provider,
                             std::string api_key) {
  // The returned user id is discarded; only the failure matters here.
  TRY(accounts::require_user(auth));
  return tandemix::settings::store_api_key(app, provider, api_key);
}

Result<ApiKeyStatus> get_llm_api_key_status(App& app, accounts::AuthState& auth, Vendor provider) {
  TRY(accounts::require_user(auth));
  return tandemix::settings::api_key_status(app, provider);
}

Result<void> clear_llm_api_key(App& app, accounts::AuthState& auth, Vendor provider) {
  TRY(accounts::require_user(auth));
  return tandemix::settings::clear_api_key(app, provider);
}

Result<LLMModel> get_active_model(App& app) { return tandemix::settings::get_active_model(app); }

Result<void> set_active_model(App& app, accounts::AuthState& auth, LLMModel model) {
  TRY(accounts::require_user(auth));
  return tandemix::settings::save_active_model(app, model);
}

Result<std::vector<Vendor>> get_available_providers() {
  // Copies the fixed provider list; this and the next two commands need neither the app nor a
  // user.
  return std::vector<Vendor>(llm_types::kAllProviders.begin(), llm_types::kAllProviders.end());
}

Result<std::vector<LLMModel>> get_provider_models(Vendor provider) {
  auto models = llm_types::provider_models(provider);
  return std::vector<LLMModel>(models.begin(), models.end());
}

Result<llm_types::ModelInfo> get_model_info(LLMModel model) { return llm_types::model_info(model); }

Result<std::string> get_web_app_url(App& app) { return app.state<AppConfig>().web_app_url; }

}  // namespace tandemix::commands::settings
