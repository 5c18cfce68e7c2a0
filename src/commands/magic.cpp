/*
 * Gives the magic service an environment made from the App, then forwards the interface's magic
 * commands to that service. The key lookup and the usage sender are lambdas that hold the App by
 * reference, so the environment is only good while that App lives.
 */
#include "commands/magic.hpp"

#include "commands/analytics.hpp"
#include "db/database.hpp"
#include "magic/phase_log.hpp"
#include "magic/text.hpp"
#include "settings/app_settings.hpp"

namespace tandemix::commands {

magic::MagicEnvironment magic_environment(App& app) {
  magic::MagicEnvironment env;
  env.data_dir = app.data_dir();
  env.db_path = db::get_db_path(app);
  env.endpoints = app.endpoints();
  // The key is not read here: the service calls this for each provider it uses, so the current
  // setting is read at that moment.
  env.api_key = [&app](llm_types::Vendor provider) {
    return tandemix::settings::get_api_key_for_provider(app, provider);
  };
  env.track_usage = [&app](std::string operation_type, std::string desk_id) {
    track_magic_operation_used(app, std::move(operation_type), std::move(desk_id));
  };
  return env;
}

Result<std::string> execute_magic_operation(App& app, std::string operation_type, Json context,
                                            std::string desk_id) {
  // The interface's Json is turned into an nlohmann::json value before the service gets it.
  return magic::execute_magic_operation(magic_environment(app), std::move(operation_type),
                                        nlohmann::json(context), std::move(desk_id));
}

Result<std::string> execute_magic_operation_advanced(
    App& app, std::string operation_type, Json context, std::string desk_id,
    std::optional<std::string> model_override, std::optional<float> temperature_override,
    std::optional<std::uint32_t> max_tokens_override) {
  return magic::execute_magic_operation_advanced(
      magic_environment(app), std::move(operation_type), nlohmann::json(context),
      std::move(desk_id), {std::move(model_override), temperature_override, max_tokens_override});
}

Result<std::string> get_magic_logs_directory(App& app) {
  auto dir = TRY(magic::get_magic_logs_directory(app.data_dir()));
  // A path whose bytes are not UTF-8 still gives an answer, with those bytes replaced, instead of
  // failing.
  return magic::lossy_utf8(dir.native());
}

}  // namespace tandemix::commands
