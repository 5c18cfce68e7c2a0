#pragma once
// The magic-operation commands: thin adapters that hand the interface's
// arguments to the magic service with the application's paths, model
// addresses, API-key lookup and usage events.
//
// execute_magic_operation and execute_magic_operation_advanced run on
// workers (each blocks its worker until the model answers, at most 300 s);
// get_magic_logs_directory is synchronous.
#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "magic/operation.hpp"
#include "support/json_parse.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

// The service's view of the application: data folder, database file,
// endpoints, the settings' key lookup and the usage-event sender.
magic::MagicEnvironment magic_environment(App& app);

Result<std::string> execute_magic_operation(App& app, std::string operation_type, Json context,
                                            std::string desk_id);
Result<std::string> execute_magic_operation_advanced(
    App& app, std::string operation_type, Json context, std::string desk_id,
    std::optional<std::string> model_override, std::optional<float> temperature_override,
    std::optional<std::uint32_t> max_tokens_override);
// The log folder's path (created when missing); bytes of the path that are
// not UTF-8 become U+FFFD.
Result<std::string> get_magic_logs_directory(App& app);

}  // namespace tandemix::commands
