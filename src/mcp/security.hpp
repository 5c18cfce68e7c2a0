#pragma once
// Checks on what a user may put into the launch settings of a local (stdio)
// tool server before they are stored, tried or started: the npm packages
// that a package runner (npx, npm exec, ...) fetches, and the environment
// variables given to the child.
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

// The error of a launch command that is not run: anything but "npx",
// "node" and npm's runner forms.
Error unsupported_command(std::string_view command);
// The command and, for npm, its form: npm is run only as "npm exec ..." or
// "npm x ..." with nothing before the sub-command.
Result<void> validate_command(std::string_view command, const std::vector<std::string>& args);

// The package specs a launch names: "npx ARGS", "npm exec ARGS" and "npm x
// ARGS". After the runner the package is the first word, or the second when
// the first is exactly "-y" (none when "-y" stands alone); a "--" right
// before it is npm's own end of options, not the package ("exec -- pkg",
// "exec -y -- pkg"); npm's --package / -p values are packages too. Empty
// for anything else ("node script.js", "npm start", "npm --yes exec pkg").
std::vector<std::string> package_arguments(std::string_view command,
                                           const std::vector<std::string>& args);
// The first of them.
std::optional<std::string> package_argument(std::string_view command,
                                            const std::vector<std::string>& args);

// The package a runner form starts and the server's own arguments, as npm
// hands them to the package's program: npx passes every word after the
// package; npm exec / npm x drop the first "--" after it (the end of npm's
// own options), unless a "--" already stood before the package. Nothing
// for any other form or when no package is named.
struct PackageLaunch {
  std::string package;
  std::vector<std::string> args;
};
std::optional<PackageLaunch> package_launch(std::string_view command,
                                            const std::vector<std::string>& args);
// Every package of the launch through validate_npm_package: git, URL and
// file specs fail its format rule, archive names (".tgz", ".tar", ".tar.gz",
// also with a path, a scope or a version) a rule of their own, for every
// runner alike. For
// npm's runner, an option after the package (a word starting with "-")
// fails too unless a "--" comes before it (before the package or after
// it): npm would read it itself. npm's form is validate_command's rule,
// not checked again here.
Result<void> validate_package_arguments(std::string_view command,
                                        const std::vector<std::string>& args);

Result<void> validate_npm_package(std::string_view package_name);
Result<void> validate_env_vars(const std::map<std::string, std::string>& env_vars);

// The format rules behind validate_npm_package. An exact version pin after
// the name ("name@1.2.3", "@scope/name@1.2.3") is accepted.
bool is_valid_npm_package_format(std::string_view name);
bool is_valid_package_component(std::string_view component);

}  // namespace tandemix::mcp::security
