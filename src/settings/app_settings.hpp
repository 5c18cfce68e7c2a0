#pragma once
// The application's settings: every statement on the `app_settings` table
// except the schema's own "schema_version" row, which db::init_db writes
// together with the schema it describes. The rows kept here:
// - "{provider}_api_key_vault_id": the vault record holding a provider's
//   LLM API key (the key itself only ever lives in the vault);
// - "active_model": the chosen model as its JSON text;
// - the backend sign-in keys ("jwt_token", "backend_user_id",
//   "backend_user_email", "organization_id", "organization_name"), whose
//   meaning (and the token's sealing) belongs to src/accounts.
//
// Threading: no state of its own. Functions taking an App open a short-lived
// connection of their own; those taking a connection run on the caller's,
// inside the caller's transaction when one is open. Any thread: the API-key
// and active-model functions run on the UI thread for the settings commands
// and on the chat engine's and magic operations' worker threads. Key values
// never reach a log line or an error text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "models/llm_types.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::settings {

// ----- the providers' API keys -----

// "anthropic_api_key_vault_id" and so on.
std::string api_key_setting(llm_types::Vendor provider);
// The fixed prefix the provider's keys begin with ("sk-ant-", "AIza", "sk-").
std::string_view api_key_prefix(llm_types::Vendor provider);
// First four characters, eight bullets, last four; eight bullets alone for
// keys shorter than 9 bytes. Cuts only at character boundaries.
std::string mask_api_key(std::string_view key);

struct ApiKeyStatus {
  bool is_set = false;
  std::optional<std::string> masked_key;
};
inline auto json_fields(const ApiKeyStatus*) {
  return std::make_tuple(json_field("isSet", &ApiKeyStatus::is_set),
                         json_field("maskedKey", &ApiKeyStatus::masked_key));
}

// The plain key, or "{display name} API key not configured. Please add your
// API key in Settings.".
Result<std::string> get_api_key_for_provider(App& app, llm_types::Vendor provider);
// Whether a non-empty vault id is stored (no decryption; database failures
// count as false).
bool check_provider_has_api_key(App& app, llm_types::Vendor provider);
// Checks the key's prefix and length, stores it in the vault, points the
// provider's setting at the new record and deletes the record it replaces.
Result<void> store_api_key(App& app, llm_types::Vendor provider, std::string_view api_key);
// Not set when no id is stored or its record cannot be read.
Result<ApiKeyStatus> api_key_status(App& app, llm_types::Vendor provider);
// Blanks the provider's setting, then deletes the record it named.
Result<void> clear_api_key(App& app, llm_types::Vendor provider);
// Whether any of the three providers' settings names a record (no decryption).
Result<bool> has_any_api_key(App& app);

// ----- the active model -----

// The stored model, re-selected (and saved) when its provider has no key; a
// model that was never chosen gets the default of the first provider with a
// key.
Result<llm_types::LLMModel> get_active_model(App& app);
Result<void> save_active_model(App& app, llm_types::LLMModel model);

// ----- rows other services keep here -----

// INSERT OR REPLACE of one row; the error is the database's own text.
Result<void> write_setting(db::Connection& conn, std::string_view key, std::string_view value);
// The stored "jwt_token" value as stored (sealed, or in the clear from an
// earlier version); "Query returned no rows" (kNotFound) when none or empty.
Result<std::string> read_stored_jwt(db::Connection& conn);
// Replaces the stored "jwt_token" value (no row is created).
Result<void> replace_stored_jwt(db::Connection& conn, std::string_view stored);
// Empties the five backend keys (rows stay; none is created).
Result<void> clear_backend_keys(db::Connection& conn);
// The vault ids every "..._vault_id" setting names (empty values left out).
Result<std::vector<std::string>> referenced_vault_ids(db::Connection& conn);

}  // namespace tandemix::settings
