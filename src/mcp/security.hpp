#pragma once
// Checks on what a user may put into the launch settings of a local (stdio)
// tool server before they are stored, tried or started: the npm package that
// an "npx" command runs, and the environment variables given to the child.
//
// Pure functions: no state, no logging; callable from any thread. Each check
// returns the message of its first failing rule (callers add their prefix).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace tandemix::mcp::security {

// The package argument of a launch: only for command "npx" with arguments;
// the first argument, or the second when the first is exactly "-y". Nothing
// when no package check applies.
std::optional<std::string> package_argument(std::string_view command,
                                            const std::vector<std::string>& args);

Result<void> validate_npm_package(std::string_view package_name);
Result<void> validate_env_vars(const std::map<std::string, std::string>& env_vars);

// The format rules behind validate_npm_package. An exact version pin after
// the name ("name@1.2.3", "@scope/name@1.2.3") is accepted.
bool is_valid_npm_package_format(std::string_view name);
bool is_valid_package_component(std::string_view component);

}  // namespace tandemix::mcp::security
