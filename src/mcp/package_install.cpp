#include "mcp/package_install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "logging/logger.hpp"
#include "mcp/frames.hpp"
#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/os.hpp"
#include "support/private_folder.hpp"
#include "support/process.hpp"

namespace tandemix::mcp::transport {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "quillmar_tandemix::mcp::transport";
// npm's error lines are what an error text quotes; the rest of its stderr
// is only kept to find them.
constexpr size_t kMaxNpmErrorBytes = 64 * 1024;
constexpr size_t kMaxErrorText = 400;
constexpr uint64_t kMaxPackageJsonBytes = 1 << 20;

// The package's name: the argument without its exact version.
std::string_view package_name(std::string_view spec) {
  size_t version_at = spec.rfind('@');
  return version_at == std::string_view::npos || version_at == 0 ? spec
                                                                 : spec.substr(0, version_at);
}

std::string quoted_name(std::string_view spec) { return "'" + bounded_text(spec, 214) + "'"; }

// What npm said went wrong: its "npm error" lines, without the ones that
// only point to its log file, else its last line.
std::string npm_error_summary(std::string_view errors) {
  std::vector<std::string_view> said;
  std::string_view last;
  while (!errors.empty()) {
    size_t newline = errors.find('\n');
    std::string_view line = files::trim(errors.substr(0, newline));
    errors.remove_prefix(newline == std::string_view::npos ? errors.size() : newline + 1);
    if (line.empty()) continue;
    last = line;
    for (std::string_view prefix : {"npm error", "npm ERR!"}) {
      if (!line.starts_with(prefix)) continue;
      std::string_view rest = files::trim(line.substr(prefix.size()));
      // A bare code repeated on lines of its own ("404") says nothing new.
      if (!rest.empty() && rest.find(' ') != std::string_view::npos &&
          rest.find("complete log of this run") == std::string_view::npos &&
          rest.find("Log files were not written") == std::string_view::npos)
        said.push_back(rest);
    }
  }
  std::string summary;
  for (size_t i = 0; i < said.size() && i < 3; ++i)
    summary += (i ? "; " : "") + std::string(said[i]);
  return summary.empty() ? std::string(last) : summary;
}

struct NpmRun {
  process::ExitStatus status;
  std::string errors;  // the end of its stderr
};

// Runs npm to its end, reading both streams so it never blocks on a full
// pipe; a deadline or a cancel ends it and its group.
Result<NpmRun> run_npm(const process::Command& command, Clock::time_point deadline,
                       const CancelToken& cancel, const std::string& what) {
  auto child = TRY(process::ChildProcess::spawn(command));
  child->close_stdin();
  auto wake = open_pipe(O_CLOEXEC | O_NONBLOCK);
  const int wake_fd = wake ? wake->write.get() : -1;
  const int callback = cancel.on_cancel([wake_fd] {
    char byte = 1;
    if (wake_fd < 0) return;
    ssize_t ignored = ::write(wake_fd, &byte, 1);
    (void)ignored;
  });
  NpmRun run;
  pollfd fds[3] = {{child->stdout_fd(), POLLIN, 0},
                   {child->stderr_fd(), POLLIN, 0},
                   {wake ? wake->read.get() : -1, POLLIN, 0}};
  int open_streams = 2;
  bool cancelled = false;
  bool late = false;
  while (open_streams > 0) {
    if (cancel.is_cancelled()) {
      cancelled = true;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    // Without a wake pipe a cancel is noticed within a second.
    const auto slice = wake ? left : std::min(left, std::chrono::milliseconds(1000));
    int ready = ::poll(fds, 3, static_cast<int>(std::min<int64_t>(slice.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      if (i == 1) {
        run.errors.append(buffer, static_cast<size_t>(got));
        if (run.errors.size() > kMaxNpmErrorBytes)
          run.errors.erase(0, run.errors.size() - kMaxNpmErrorBytes);
      }
    }
  }
  cancel.remove_callback(callback);
  if (cancelled || late) {
    child->stop(std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
    if (cancelled) return fail("Installing " + what + " was cancelled", ErrorKind::kCancelled);
    return fail("npm did not finish installing " + what + " within " +
                    std::to_string(kPackageInstallTimeout.count()) + " seconds",
                ErrorKind::kTimeout);
  }
  // Both streams are closed: npm is ending.
  run.status = child->stop(std::chrono::seconds(10), std::chrono::seconds(2));
  return run;
}

// ----- the folders and locks of the installs -----

std::string package_key(std::string_view spec) {
  std::string key(spec);
  std::replace(key.begin(), key.end(), '/', '+');
  return key;
}

fs::path servers_dir(const fs::path& npm_base) { return npm_base / "npm-cache" / "_servers"; }
fs::path locks_dir(const fs::path& npm_base) { return npm_base / "npm-cache" / "_server-locks"; }

// Makes `dir` a folder of the user's alone (0700, no link). Anything else in
// its place may hold what another account left there while the cache was
// open to it (an .npmrc that sends npm to another registry, a package of
// theirs): a link or another account's folder is replaced
// (files::make_private_folder), and a folder of the user's that others
// could write in is emptied as it is tightened.
Result<void> own_folder(const fs::path& dir) {
  const auto found = TRY(files::make_private_folder(dir));
  if (found == files::FoundFolder::kReplaced)
    TLOG_WARN(kLogTarget, "⚠️ Replaced {} (a link or another account's): npm must not use it",
              dir.string());
  if (found != files::FoundFolder::kTightened) return {};
  TLOG_WARN(kLogTarget, "⚠️ Emptying {} (open to other accounts): npm must not use it",
            dir.string());
  return files::empty_folder(dir);
}

// The lock file of a package: a regular file of the user's. Anything else
// in its place is removed first.
Result<UniqueFd> open_lock(const fs::path& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd lock(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat info {};
    if (lock && ::fstat(lock.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == ::geteuid())
      return lock;
    const int error = lock ? 0 : errno;
    if (!lock && error != ELOOP && error != ENXIO && error != EISDIR && error != EACCES &&
        error != EPERM)
      return fail("Cannot open " + path.string() + ": " + os_error_text(error));
    TLOG_WARN(kLogTarget, "⚠️ Removing {}: it is not a lock file of the user's", path.string());
    TRY(files::remove_inside(path.parent_path(), path.filename().string()));
  }
  return fail("Cannot open " + path.string() + ": something else keeps appearing there");
}

// Whether the lock held on `lock` is still the one `path` names: a sweep
// removes the lock file of what it removed while it holds the lock, and a
// start that waited for that lock must take the new file's.
bool still_named(const UniqueFd& lock, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(lock.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// One install of a package at a time, across processes: npm does not guard
// a project folder against a second npm.
Result<UniqueFd> lock_package(const fs::path& path, Clock::time_point deadline,
                              const CancelToken& cancel, const std::string& what) {
  while (true) {
    auto lock = TRY(open_lock(path));
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK)
        return fail("Cannot lock " + path.string() + ": " + os_error_text(errno));
      if (Clock::now() >= deadline)
        return fail("Another start was still installing " + what + " after " +
                        std::to_string(kPackageInstallTimeout.count()) + " seconds",
                    ErrorKind::kTimeout);
      if (cancel.wait_for(std::chrono::milliseconds(100)))
        return fail("Installing " + what + " was cancelled", ErrorKind::kCancelled);
    }
    if (still_named(lock, path)) return lock;
  }
}

// npm reads the application's npm config (its registry, its script shell):
// a link, or a file of another account or one other accounts could write,
// would hand the install to someone else.
Result<void> check_npm_config(const fs::path& npmrc) {
  struct stat info {};
  if (::lstat(npmrc.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return fail("Cannot use the npm config " + npmrc.string() + ": " + os_error_text(errno));
  }
  const char* why = S_ISLNK(info.st_mode)        ? "it is a link"
                    : !S_ISREG(info.st_mode)     ? "it is not a file"
                    : info.st_uid != ::geteuid() ? "it belongs to another account"
                    : (info.st_mode & 022) != 0  ? "other accounts can write to it"
                                                 : nullptr;
  if (!why) return {};
  return fail("The npm config " + npmrc.string() + " is not used to install packages: " + why);
}

// ----- the package's program -----

// A path inside the package as npm keeps it: "\" read as "/", and ".", ".."
// and empty steps resolved from the package's folder, never above it.
std::string package_relative(std::string_view written) {
  std::vector<std::string> steps;
  std::string step;
  auto flush = [&] {
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    step.clear();
  };
  for (char c : written) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      step += c;
    }
  }
  flush();
  std::string joined;
  for (const auto& part : steps) joined += (joined.empty() ? "" : "/") + part;
  return joined;
}

// A bin's name as npm links it: the last step of what is written.
std::string bin_name(std::string_view written) {
  std::string name(written);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::replace(name.begin(), name.end(), ':', '/');
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

struct Bin {
  std::string target;   // inside the package (package_relative)
  std::string written;  // as the package.json writes it
};

// The files of "directories.bin", as npm names them: every file below that
// folder whose path does not start with a dot, by its own name.
constexpr size_t kMaxBinDirEntries = 1000;
void add_bin_folder(const fs::path& package_dir, std::string_view written,
                    std::map<std::string, Bin>& bins) {
  const std::string folder = package_relative(written);
  std::error_code ec;
  fs::recursive_directory_iterator it(package_dir / folder, ec);
  size_t seen = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > kMaxBinDirEntries) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec)) continue;
    const std::string inside = it->path().lexically_relative(package_dir / folder).string();
    const std::string target = folder.empty() ? inside : folder + "/" + inside;
    bins[name] = Bin{package_relative(target), target};
  }
}

// The package's programs by name, as npm reads its package.json
// ("bin" as a string, a list or an object; else "directories.bin").
std::map<std::string, Bin> package_bins(const Json& manifest, const fs::path& package_dir,
                                        const std::string& unscoped) {
  std::map<std::string, Bin> bins;
  auto add = [&](std::string name, const std::string& written) {
    std::string target = package_relative(written);
    if (!name.empty() && !target.empty()) bins[std::move(name)] = Bin{target, written};
  };
  auto bin = manifest.find("bin");
  const bool has_bin = bin != manifest.end() && !bin->is_null() &&
                       !(bin->is_string() && bin->get<std::string>().empty()) &&
                       !(bin->is_boolean() && !bin->get<bool>());
  if (has_bin) {
    if (bin->is_string()) {
      add(unscoped, bin->get<std::string>());
    } else if (bin->is_array()) {
      for (const auto& target : *bin)
        if (target.is_string()) add(bin_name(target.get<std::string>()), target.get<std::string>());
    } else if (bin->is_object()) {
      for (const auto& [name, target] : bin->items())
        if (target.is_string()) add(bin_name(name), target.get<std::string>());
    }
    return bins;
  }
  auto directories = manifest.find("directories");
  if (directories != manifest.end() && directories->is_object()) {
    auto folder = directories->find("bin");
    if (folder != directories->end() && folder->is_string() && !folder->get<std::string>().empty())
      add_bin_folder(package_dir, folder->get<std::string>(), bins);
  }
  return bins;
}

// The file npm exec would run: the package's only bin (or the only file its
// bins name), else the one named like the package without its scope.
Result<fs::path> package_program(const fs::path& folder, std::string_view spec,
                                 const std::string& what) {
  const std::string name(package_name(spec));
  const fs::path package_dir = folder / "node_modules" / name;
  auto text = files::read_file_bytes((package_dir / "package.json").string(), kMaxPackageJsonBytes);
  if (!text) return fail("npm installed no package.json for " + what);
  auto manifest = parse_free_json(*text);
  if (!manifest || !manifest->is_object())
    return fail("The package.json of " + what + " is not a JSON object");
  const std::string unscoped = name.starts_with('@') ? name.substr(name.find('/') + 1) : name;
  const auto bins = package_bins(*manifest, package_dir, unscoped);
  std::set<std::string> targets;
  for (const auto& [bin_name, bin] : bins) targets.insert(bin.target);
  const Bin* chosen = nullptr;
  if (targets.size() == 1) {
    chosen = &bins.begin()->second;
  } else if (auto named = bins.find(unscoped); named != bins.end()) {
    chosen = &named->second;
  } else if (bins.empty()) {
    return fail("Package " + what + " has no program to run (its package.json names no bin)",
                ErrorKind::kNotFound);
  } else {
    return fail(
        "Package " + what + " has several programs and none is named " + quoted_name(unscoped),
        ErrorKind::kNotFound);
  }
  // The program must be a file of the package itself.
  std::error_code ec;
  const fs::path root = fs::canonical(package_dir, ec);
  const fs::path program = ec ? fs::path() : fs::canonical(package_dir / chosen->target, ec);
  const fs::path inside = program.lexically_relative(root);
  if (ec || inside.empty() || *inside.begin() == ".." || !fs::is_regular_file(program, ec))
    return fail("The program of package " + what + " (" + bounded_text(chosen->written, 200) +
                    ") is not a file of the package",
                ErrorKind::kNotFound);
  return program;
}

// Whether `path` is a program only root can have put there: its real file
// and every folder above it are root's and writable by nobody else.
bool is_system_program(const fs::path& path) {
  std::error_code ec;
  fs::path at = fs::canonical(path, ec);
  if (ec || ::access(at.c_str(), X_OK) != 0) return false;
  struct stat info {};
  if (::stat(at.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  while (true) {
    if (::lstat(at.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & 022) != 0)
      return false;
    if (at == at.root_path()) return true;
    at = at.parent_path();
  }
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

constexpr size_t kMaxFirstLine = 256;  // what the kernel reads of a "#!" line

bool is_node(std::string_view name) { return name == "node" || name == "nodejs"; }

// How the system would start the program, by its first line, with the
// runtime's `node` for every Node.js script. A "#!/usr/bin/env NAME" finds
// NAME as env would on the server's PATH: in `own_folders` (the install's
// .bin and the runtime's bin: the package's programs and ours), then in
// `system_path`, where only a program of the system is taken.
Result<PackageProgram> program_start(const fs::path& program, const fs::path& node,
                                     const std::vector<fs::path>& own_folders,
                                     const std::vector<fs::path>& system_path,
                                     const std::string& what) {
  PackageProgram start;
  start.program = node.string();
  start.args = {program.string()};
  auto head = [&]() -> Result<std::string> {
    auto file = TRY(files::open_for_reading(program.string()));
    return files::read_head(file, kMaxFirstLine);
  }();
  if (!head)
    return fail("Cannot read the program of package " + what + ": " + head.error().message());
  if (head->starts_with("\x7f"
                        "ELF")) {
    start.program = program.string();
    start.args.clear();
    return start;
  }
  if (!head->starts_with("#!")) return start;
  std::string_view line = std::string_view(*head).substr(2);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The interpreter, and everything after it as one word (as the system
  // hands it over).
  const size_t begin = std::min(line.size(), line.find_first_not_of(" \t"));
  const size_t end = std::min(line.size(), line.find_first_of(" \t", begin));
  const fs::path interpreter(line.substr(begin, end - begin));
  const std::string argument(files::trim(line.substr(end)));
  auto refused = [&] {
    return fail("The program of package " + what + " (" +
                    bounded_text(program.filename().string(), 200) +
                    ") is not a Node.js script, and the interpreter its first line names (" +
                    bounded_text(files::trim(line), 200) + ") is not a program of the system",
                ErrorKind::kNotFound);
  };
  if (!interpreter.is_absolute()) return refused();
  std::vector<std::string> leading;
  if (interpreter.filename() == "env") {
    // "env NAME" or "env -S NAME WORDS…"; no other option.
    std::vector<std::string> command = {argument};
    if (argument.starts_with("-S")) command = words_of(std::string_view(argument).substr(2));
    if (command.empty() || command.front().empty() || command.front().starts_with('-') ||
        command.front().find_first_of(" \t/") != std::string::npos)
      return refused();
    leading.assign(command.begin() + 1, command.end());
    if (!is_node(command.front())) {
      std::optional<fs::path> found;
      bool own = false;
      for (const auto* folders : {&own_folders, &system_path}) {
        for (const auto& dir : *folders) {
          std::error_code ec;
          const fs::path candidate = dir / command.front();
          if (!fs::is_regular_file(candidate, ec) || ::access(candidate.c_str(), X_OK) != 0)
            continue;
          found = candidate;
          own = folders == &own_folders;
          break;
        }
        if (found) break;
      }
      if (!found || (!own && !is_system_program(*found))) return refused();
      start.program = found->string();
    }
  } else if (!is_node(interpreter.filename().string())) {
    if (!is_system_program(interpreter)) return refused();
    start.program = interpreter.string();
    if (!argument.empty()) leading.push_back(argument);
  } else if (!argument.empty()) {
    leading.push_back(argument);
  }
  start.args.insert(start.args.begin(), leading.begin(), leading.end());
  return start;
}

}  // namespace

fs::path package_folder(const fs::path& npm_base, std::string_view spec) {
  return servers_dir(npm_base) / package_key(spec);
}

Result<PackageProgram> install_package(const PackageInstall& install, const CancelToken& cancel) {
  const std::string what = quoted_name(install.spec);
  const SecretMask mask(install.secrets);
  const auto deadline = Clock::now() + kPackageInstallTimeout;
  const fs::path folder = package_folder(install.npm_base, install.spec);
  TRY(check_npm_config(install.npm_base / "npmrc"));
  TRY(own_folder(servers_dir(install.npm_base)));
  TRY(own_folder(locks_dir(install.npm_base)));
  auto lock = TRY(lock_package(locks_dir(install.npm_base) / package_key(install.spec), deadline,
                               cancel, what));
  // Checked under the lock: another start may be installing into it.
  TRY(own_folder(folder));

  process::Command npm;
  npm.program = (install.nodejs_dir / "bin" / "node").string();
  // The project folder named on the command line: npm looks for none above
  // it, and reads only its .npmrc. Scripts stay off (see the header).
  npm.args = {(install.nodejs_dir / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js").string(),
              "install",
              "--prefix=" + folder.string(),
              "--no-save",
              "--no-package-lock",
              "--ignore-scripts",
              "--no-audit",
              "--no-fund",
              "--",
              install.spec};
  npm.set = install.environment;
  npm.working_dir = folder.string();
  TLOG_INFO(kLogTarget, "📦 Installing package {} with npm", what);
  auto run = run_npm(npm, deadline, cancel, what);
  if (!run) return fail(run.error().retold(mask.bounded(run.error().message(), kMaxErrorText)));
  if (!run->status.exited || run->status.code != 0) {
    const std::string said = npm_error_summary(run->errors);
    TLOG_WARN(kLogTarget, "⚠️ npm could not install {} ({})", what, run->status.describe());
    return fail("npm could not install " + what + " (" + run->status.describe() + ")" +
                (said.empty() ? std::string() : ": " + mask.bounded(said, kMaxErrorText)));
  }
  const fs::path program = TRY(package_program(folder, install.spec, what));
  const fs::path bin_dir = folder / "node_modules" / ".bin";
  const fs::path runtime_bin = install.nodejs_dir / "bin";
  auto start = TRY(program_start(program, runtime_bin / "node", {bin_dir, runtime_bin},
                                 install.system_path, what));
  start.bin_dir = bin_dir;
  return start;
}

size_t remove_unused_installs(const fs::path& npm_base,
                              const std::vector<std::string>& specs_in_use) {
  std::set<std::string> kept;
  for (const auto& spec : specs_in_use) kept.insert(package_key(spec));
  // Both folders are judged first, like a launch judges them: a link in
  // their place (to a folder of the user's or of anyone) is replaced, never
  // looked into, and what stands there afterwards is the user's alone.
  const fs::path servers = servers_dir(npm_base);
  const fs::path locks = locks_dir(npm_base);
  for (const fs::path& dir : {servers, locks}) {
    if (auto judged = own_folder(dir); !judged) {
      TLOG_WARN(kLogTarget, "⚠️ Not removing unused installs: {}", judged.error().message());
      return 0;
    }
  }
  std::set<std::string> unused;
  for (const fs::path& dir : {servers, locks}) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (std::string name = it->path().filename().string(); !kept.count(name))
        unused.insert(std::move(name));
  }
  size_t removed = 0;
  for (const auto& key : unused) {
    const fs::path lock_path = locks / key;
    auto lock = open_lock(lock_path);
    if (!lock || ::flock(lock->get(), LOCK_EX | LOCK_NB) != 0 || !still_named(*lock, lock_path))
      continue;  // being installed: left for a later sweep
    // From the folder's descriptor, never by a path a link could redirect.
    auto gone = files::remove_inside(servers, key);
    if (!gone) {
      TLOG_WARN(kLogTarget, "⚠️ Could not remove the unused install: {}",
                gone.error().message());
      continue;
    }
    // Removed while held: a start waiting for it takes a new one.
    (void)files::remove_inside(locks, key);
    if (*gone) {
      ++removed;
      TLOG_INFO(kLogTarget, "🗑️ Removed the install of {}, which no server uses",
                bounded_text(key, 214));
    }
  }
  return removed;
}

}  // namespace tandemix::mcp::transport
