#pragma once
// The Node.js runtime that ships with the application, the per-user npm
// folders it uses, and the launch of a local (stdio) tool server: the checked
// configuration becomes a prepared child-process command. Local tool servers
// are npm packages run through that runtime; nothing from the user's own PATH
// is run.
//
// No state: the application's resource folder is passed in by whoever
// launches (the registry keeps the one of its App). Callable from any thread.
#include <filesystem>
#include <optional>

#include "mcp/types.hpp"
#include "support/process.hpp"
#include "support/result.hpp"

namespace tandemix::mcp::transport {

// Overrides the folder of the shipped runtime (packagers, tests).
inline constexpr const char* kNodejsDirVariable = "TANDEMIX_NODEJS_DIR";

// The shipped runtime: $TANDEMIX_NODEJS_DIR, else <resource_dir>/nodejs,
// holding bin/node and lib/node_modules/npm.
std::filesystem::path bundled_nodejs_dir(const std::filesystem::path& resource_dir);

// The runtime a launch uses: bundled_nodejs_dir() of the application's
// resource folder (AppPaths::resource_dir, fixed at start), the same folder
// the prerequisites check looks at. Nothing when the folder is empty and the
// override is unset.
std::optional<std::filesystem::path> launch_nodejs_dir(const std::filesystem::path& resource_dir);

// "$XDG_DATA_HOME/Quillmar Tandemix" (XDG_DATA_HOME defaulting to
// ~/.local/share); nothing when HOME is unset, empty, relative or not valid
// text.
std::optional<std::filesystem::path> npm_base_dir();

// Creates {base}/npm-cache, {base}/npm-global and {base}/npm-global/lib.
// Without HOME it does nothing and succeeds.
Result<void> initialize_npm_directories();

// The user's home for a launched server: HOME when it is an absolute path,
// else the password database's entry; nothing when neither is known.
std::optional<std::string> launch_home();

// Checks a stdio configuration (command, package, environment) and prepares
// its child process through the shipped runtime; nothing is started. Also
// makes sure ~/.mcp exists (0700). Errors are the user-visible texts:
// "Stdio transport requires command", "Command '…' is not supported. …",
// "Security validation failed: …", "Environment validation failed: …",
// "Bundled Node.js not found. …".
// The runtime is looked for as launch_nodejs_dir(resource_dir) says.
Result<process::Command> create_transport_command(const MCPServerConfig& config,
                                                  const std::filesystem::path& resource_dir);

// The launch-input checks that the commands run on a stdio configuration
// before storing or trying it: npm's form (for npm), the package check,
// then the environment check; the plain message of the first failure.
Result<void> validate_launch_inputs(const MCPServerConfig& config);

}  // namespace tandemix::mcp::transport
