#pragma once
// The Node.js runtime that ships with the application, the per-user npm
// folders it uses, and the launch of a local (stdio) tool server: the checked
// configuration becomes a prepared child-process command. Local tool servers
// are npm packages run by that runtime's node; nothing from the user's own
// PATH, and nothing of a node_modules/.bin folder, is run.
//
// No state: the application's resource folder is passed in by whoever
// launches (the registry keeps the one of its App). Callable from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mcp/types.hpp"
#include "support/cancel.hpp"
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
// .local/share in launch_home()); nothing when neither is known.
std::optional<std::filesystem::path> npm_base_dir();

// Creates {base}, {base}/npm-cache, {base}/npm-global and
// {base}/npm-global/lib, each the user's alone (0700) whatever the umask;
// one of another account fails. The cache and the prefix folder
// (npm-global) are judged alike: one that other accounts could write in,
// or one that holds a file of another account, is taken out of use before
// anything in it changes (what they left there is never installed or run):
// it is set aside as {base}/{name}.set-aside-{n}, a new one is made, and
// what was set aside is removed (what cannot be removed yet, a later start
// removes). A folder is read through for another account's files only until
// the user's marker (kCacheCheckedMarker, kPrefixCheckedMarker) stands in
// {base}. When a folder cannot be set aside, its marker goes and it is
// emptied in place; when that fails too, this fails with the cause, as
// every launch does until the folder is emptied. Without a base folder it
// does nothing and succeeds.
Result<void> initialize_npm_directories();
inline constexpr const char* kCacheCheckedMarker = ".npm-cache-checked";
inline constexpr const char* kPrefixCheckedMarker = ".npm-global-checked";

// The user's home for a launched server: HOME when it is an absolute path,
// else the password database's entry; nothing when neither is known.
std::optional<std::string> launch_home();

// Checks a stdio configuration (command, package, environment) and prepares
// its child process, in the configured working folder (else the home
// folder), with a PATH of the runtime's bin and the absolute entries of this
// process's PATH that are no node_modules/.bin. "node ARGS" starts as
// configured, with the shipped runtime's node. A package launch (npx, npm
// exec, npm x) first has npm install the package in a folder of the
// application's own (package_install.hpp; blocks for up to
// kPackageInstallTimeout, or until `cancel`), and then starts the package's
// program as its first line says (the shipped node for a Node.js script)
// with the server's own arguments, and with that install's
// node_modules/.bin first on its PATH. Every launch first judges ~/.mcp
// (made 0700, tightened, or refused when it is another account's) and the
// npm folders (as initialize_npm_directories does), and fails when one
// fails. Errors are the user-visible texts: "Stdio transport requires
// command", "Command '…' is not supported. …", "Security validation
// failed: …", "Environment validation failed: …", "Bundled Node.js not
// found. …", and npm's failure to install the package.
// The runtime is looked for as launch_nodejs_dir(resource_dir) says.
Result<process::Command> create_transport_command(const MCPServerConfig& config,
                                                  const std::filesystem::path& resource_dir,
                                                  const CancelToken& cancel = CancelToken::none());

// The values of the configuration's `env` and `headers`, any of which may
// be a token, and of a header value that names its scheme ("Bearer abc")
// the credential alone: what is masked (SecretMask) in the server's and
// npm's output before it is logged, and in every text built from a server's
// messages.
std::vector<std::string> launch_secrets(const MCPServerConfig& config);

// The launch-input checks that the commands run on a stdio configuration
// before storing or trying it: npm's form (for npm), the package check,
// then the environment check; the plain message of the first failure.
Result<void> validate_launch_inputs(const MCPServerConfig& config);

}  // namespace tandemix::mcp::transport
