#pragma once
// The Node.js runtime that ships with the application and the per-user npm
// folders it uses. Local tool servers are npm packages run through that
// runtime; nothing from the user's own PATH is run.
//
// No shared state: callable from any thread.
#include <filesystem>
#include <optional>

#include "support/result.hpp"

namespace tandemix::mcp::transport {

// Overrides the folder of the shipped runtime (packagers, tests).
inline constexpr const char* kNodejsDirVariable = "TANDEMIX_NODEJS_DIR";

// The shipped runtime: $TANDEMIX_NODEJS_DIR, else <resource_dir>/nodejs,
// holding bin/node and lib/node_modules/npm.
std::filesystem::path bundled_nodejs_dir(const std::filesystem::path& resource_dir);

// "$XDG_DATA_HOME/Quillmar Tandemix" (XDG_DATA_HOME defaulting to
// ~/.local/share); nothing when HOME is unset, empty, relative or not valid
// text.
std::optional<std::filesystem::path> npm_base_dir();

// Creates {base}/npm-cache, {base}/npm-global and {base}/npm-global/lib.
// Without HOME it does nothing and succeeds.
VoidResult initialize_npm_directories();

}  // namespace tandemix::mcp::transport
