#pragma once
// The first step of a package launch (npx …, npm exec …, npm x …): npm
// installs the package into a folder of the application's own, and the
// program the package names is found there. The launch then starts that
// program with the bundled node in the server's working folder
// (transport.hpp), so nothing npm would look up from the working folder or
// any folder above it, nor from the home folder's node_modules, is run.
//
// npm runs in that folder with its project folder given on the command line
// (npm reads no .npmrc and finds no node_modules above it) and without
// install scripts: npm runs those through a shell with the node_modules/.bin
// of every folder above the package first on PATH.
//
// No state of its own; one install of a package at a time across processes
// (a lock file beside its folder). Callable from any thread; blocks until
// npm has ended.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/cancel.hpp"
#include "support/result.hpp"

namespace tandemix::mcp::transport {

// How long npm may take to install a package (a first download is slow).
inline constexpr std::chrono::seconds kPackageInstallTimeout{120};

// Where a package argument ("name" or "name@1.2.3") is installed:
// <npm base>/npm-cache/_servers/<argument>, its "/" written "+" (no package
// name holds a "+").
std::filesystem::path package_folder(const std::filesystem::path& npm_base, std::string_view spec);

struct PackageInstall {
  std::string spec;                  // checked by security::validate_npm_package
  std::filesystem::path nodejs_dir;  // the bundled runtime
  std::filesystem::path npm_base;    // npm_base_dir()
  // npm's environment on top of this process's: the launch's own.
  std::vector<std::pair<std::string, std::string>> environment;
  // Masked in what npm's output adds to an error text or a log line.
  std::vector<std::string> secrets;
};

// Installs the package (npm fetches it through the application's npm
// config, or finds it up to date) and answers the absolute path of its
// program: the bin its package.json names, by npm exec's rule (the only one,
// or the one named like the package without its scope), inside the
// package's folder. Fails with a sentence naming the package: npm's own
// error, a missing or ambiguous bin, kPackageInstallTimeout passed (kind
// kTimeout) or `cancel` (kind kCancelled).
Result<std::filesystem::path> install_package(const PackageInstall& install,
                                              const CancelToken& cancel);

}  // namespace tandemix::mcp::transport
