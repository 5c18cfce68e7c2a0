#include "mcp/package_install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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

// One install of a folder at a time, across processes: npm does not guard
// a project folder against a second npm.
Result<UniqueFd> lock_folder(const fs::path& folder, Clock::time_point deadline,
                             const CancelToken& cancel, const std::string& what) {
  const fs::path path = folder.string() + ".lock";
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail("Cannot open " + path.string() + ": " + os_error_text(errno));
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
  return lock;
}

// The program npm exec would run: the package's only bin (or the only file
// its bins name), else the one named like the package without its scope.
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
  std::map<std::string, std::string> bins;
  if (auto bin = manifest->find("bin"); bin != manifest->end()) {
    if (bin->is_string()) {
      bins.emplace(unscoped, bin->get<std::string>());
    } else if (bin->is_object()) {
      for (const auto& [bin_name, target] : bin->items())
        if (target.is_string()) bins.emplace(bin_name, target.get<std::string>());
    }
  }
  std::set<std::string> targets;
  for (const auto& [bin_name, target] : bins) targets.insert(target);
  std::string target;
  if (targets.size() == 1) {
    target = *targets.begin();
  } else if (auto named = bins.find(unscoped); named != bins.end()) {
    target = named->second;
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
  const fs::path program = ec ? fs::path() : fs::canonical(package_dir / target, ec);
  const fs::path inside = program.lexically_relative(root);
  if (ec || inside.empty() || *inside.begin() == ".." || !fs::is_regular_file(program, ec))
    return fail("The program of package " + what + " (" + bounded_text(target, 200) +
                    ") is not a file of the package",
                ErrorKind::kNotFound);
  return program;
}

}  // namespace

fs::path package_folder(const fs::path& npm_base, std::string_view spec) {
  std::string key(spec);
  std::replace(key.begin(), key.end(), '/', '+');
  return npm_base / "npm-cache" / "_servers" / key;
}

Result<fs::path> install_package(const PackageInstall& install, const CancelToken& cancel) {
  const std::string what = quoted_name(install.spec);
  const SecretMask mask(install.secrets);
  const auto deadline = Clock::now() + kPackageInstallTimeout;
  const fs::path folder = package_folder(install.npm_base, install.spec);
  for (const fs::path& dir : {folder.parent_path(), folder}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail("Cannot create " + dir.string() + ": " + os_error_text(errno));
  }
  auto lock = TRY(lock_folder(folder, deadline, cancel, what));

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
  return package_program(folder, install.spec, what);
}

}  // namespace tandemix::mcp::transport
