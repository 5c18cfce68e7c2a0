#pragma once
// The first step of a package launch (npx …, npm exec …, npm x …): npm
// installs the package into a folder of the application's own, and the
// program the package names is found there. The launch then starts that
// program in the server's working folder (transport.hpp), so nothing npm
// would look up from the working folder or any folder above it, nor from the
// home folder's node_modules, is run.
//
// npm runs in that folder with its project folder given on the command line
// (npm reads no .npmrc and finds no node_modules above it) and without
// install scripts: npm runs those through a shell with the node_modules/.bin
// of every folder above the package first on PATH.
//
// What npm reads or runs there is the user's alone: the folders of the
// installs and of their locks (npm-cache/_servers, npm-cache/_server-locks)
// and each package's folder and lock are the user's, 0700 and no link.
// Anything else found in their place (left by another account while the
// cache was open to it) is removed and made anew, or refuses the install
// when it cannot be removed. The application's npm config must be the
// user's own file.
//
// No state of its own; one install of a package at a time across processes
// (its lock file). Callable from any thread; blocks until npm has ended.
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
// name holds a "+"). Its lock is the file of the same name in
// <npm base>/npm-cache/_server-locks.
std::filesystem::path package_folder(const std::filesystem::path& npm_base, std::string_view spec);

struct PackageInstall {
  std::string spec;                  // checked by security::validate_npm_package
  std::filesystem::path nodejs_dir;  // the bundled runtime
  std::filesystem::path npm_base;    // npm_base_dir()
  // npm's environment on top of this process's: the launch's own.
  std::vector<std::pair<std::string, std::string>> environment;
  // The folders of the launch's PATH after the runtime's bin, where a
  // program's "#!/usr/bin/env NAME" finds NAME after the install's .bin and
  // the runtime's bin.
  std::vector<std::filesystem::path> system_path;
  // Masked in what npm's output adds to an error text or a log line.
  std::vector<std::string> secrets;
};

// How the package's program starts: `program` with `args` before the
// server's own arguments.
struct PackageProgram {
  std::string program;            // absolute
  std::vector<std::string> args;  // the interpreter's own, then the bin file
  // The install's node_modules/.bin: the programs of the package and its
  // dependencies, found by name by the server as under npm exec.
  std::filesystem::path bin_dir;
};

// Installs the package (npm fetches it through the application's npm
// config, or finds it up to date) and answers how its program starts. The
// program is the bin its package.json names (by npm's rule: "bin", else the
// files of "directories.bin"; the only one, or the one named like the package
// without its scope), a file inside the package's folder. It runs by the
// interpreter its first line names, as the system would start it: a Node.js
// script (no "#!" line, or one naming node) by the bundled node, a native
// program by itself, any other script by an interpreter of the system (an
// absolute path, or a name "#!/usr/bin/env" finds on the PATH, in a folder
// only root can write). Fails with a sentence naming the package: npm's own
// error, a missing or ambiguous bin, a script whose interpreter is not run,
// a folder or npm config that is not the user's own, kPackageInstallTimeout
// passed (kind kTimeout) or `cancel` (kind kCancelled).
Result<PackageProgram> install_package(const PackageInstall& install, const CancelToken& cancel);

// Removes the installs of every package but those of `specs_in_use` (package
// arguments), with their locks (and what an earlier release kept beside
// them). An install in progress (its lock held) is left for a later sweep.
// _servers and _server-locks are judged as an install judges them first (a
// link or another account's folder in their place is replaced, never
// followed), and each install is removed from the folder's descriptor.
// Answers how many were removed.
size_t remove_unused_installs(const std::filesystem::path& npm_base,
                              const std::vector<std::string>& specs_in_use);

}  // namespace tandemix::mcp::transport
