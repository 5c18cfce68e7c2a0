#include "mcp/transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "logging/logger.hpp"
#include "mcp/package_install.hpp"
#include "mcp/security.hpp"
#include "support/os.hpp"
#include "support/private_folder.hpp"
#include "support/utf8.hpp"

namespace tandemix::mcp::transport {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::mcp::transport";
constexpr const char* kAppFolderName = "Quillmar Tandemix";

// An environment value that is not valid text counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// ~/.mcp holds the sign-in token files of tool servers: the user's alone,
// judged like the data folder (files::make_own_folder). One that stands but
// fails (another account's, or a link another account made) is never handed
// to a server: the launch fails with the sentence. One that cannot be made
// leaves nothing for a server to use, and the launch goes on.
Result<void> judge_token_folder(const std::optional<std::string>& home) {
  if (!home) return {};
  const std::filesystem::path dir = std::filesystem::path(*home) / ".mcp";
  auto judged = files::make_own_folder(dir, "the token folder", "connect the server again");
  if (judged) {
    TLOG_INFO(kLogTarget, "✅ .mcp directory ensured at {}", dir.string());
    return {};
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 && errno == ENOENT) {
    TLOG_WARN(kLogTarget, "⚠️ Failed to ensure .mcp directory exists: {}",
              judged.error().message());
    return {};
  }
  return fail(judged.error().message());
}

// Whether anything in the cache belongs to another account than the
// user's or root's (npm run through sudo leaves root's files behind).
bool holds_anothers(const std::filesystem::path& cache) {
  const uid_t user = ::geteuid();
  return files::any_below(
      cache, [user](const struct stat& info) { return info.st_uid != user && info.st_uid != 0; });
}

// Whether `marker` is a regular file of the user's (not a link): one that
// another account left while the base folder was open to it proves nothing.
bool is_own_marker(const std::filesystem::path& marker) {
  struct stat info {};
  return ::lstat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// The npm folders whose content npm installs or runs: its cache (packages,
// cached registry answers, the installs of _servers) and its prefix (global
// installs, <npm-global>/.npmrc). Each is judged the same way; its marker in
// the base folder records that it was read through for another account's
// entries.
struct JudgedFolder {
  const char* name;
  const char* marker;
  const char* what;  // for the log: "npm starts over with an empty {what}"
};
constexpr JudgedFolder kJudgedFolders[] = {
    {"npm-cache", kCacheCheckedMarker, "cache"},
    {"npm-global", kPrefixCheckedMarker, "prefix folder"},
};

// Removes the folder `name` set aside in `base` when it can be removed by
// now; what cannot waits for a later start. Why it cannot is said once, at
// the start that set it aside.
void remove_set_aside(const std::filesystem::path& base, const std::string& name, bool just_set) {
  auto removed = files::remove_inside(base, name);
  if (removed) return;
  if (just_set)
    TLOG_WARN(kLogTarget, "⚠️ Kept {} for a later start: {}", name, removed.error().message());
  else
    TLOG_DEBUG(kLogTarget, "Kept {} for a later start: {}", name, removed.error().message());
}

// Takes a folder that may hold what another account left there (an .npmrc
// that sends npm elsewhere, a package of theirs) out of use before anything
// in it changes: one rename sets it aside inside the base folder (the
// user's alone), a new one is made in its place, and then what was set
// aside is removed. A start ended at any step leaves either the folder as
// it was found (judged again by the next start) or one npm never reads.
// When it cannot be set aside, the marker goes first, so that no launch
// takes the folder for checked before it has been read through again, and
// it is emptied in place; when that fails too, npm is not run.
Result<void> take_out_of_use(const std::filesystem::path& base, const JudgedFolder& folder,
                             std::string_view why) {
  const auto dir = base / folder.name;
  auto aside = files::set_aside(dir);
  if (aside) {
    TLOG_WARN(kLogTarget, "⚠️ Set {} aside as {} ({}): npm starts over with an empty {}",
              dir.string(), *aside, why, folder.what);
    TRY(files::make_private_folder(dir));
    remove_set_aside(base, *aside, true);
    return {};
  }
  TLOG_WARN(kLogTarget, "⚠️ Emptying {} in place ({}): {}", dir.string(), why,
            aside.error().message());
  (void)files::remove_inside(base, folder.marker);
  TRY(files::make_private_folder(dir));
  if (auto emptied = files::empty_folder(dir); !emptied)
    return fail(emptied.error().message() + ". npm is not run until " + dir.string() +
                " can be emptied or moved away (" + aside.error().message() + ")");
  return {};
}

// Removes the folders set aside by take_out_of_use when they can be removed
// by now; the rest wait for a later start.
void remove_set_aside_folders(const std::filesystem::path& base) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const auto& folder : kJudgedFolders)
      if (name.starts_with(std::string(folder.name) + ".set-aside-"))
        remove_set_aside(base, name, false);
  }
}

// Whether a folder of the user's stands at `dir` that other accounts could
// write in, as lstat sees it (a link is judged by make_private_folder).
bool open_to_others(const std::filesystem::path& dir) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 022) != 0;
}

// Judges one of kJudgedFolders. A folder found open to other accounts is
// taken out of use before it is tightened. One tightened by an earlier
// release may still hold what another account left in it while it was
// open: once it is the user's alone (0700) and has been read through, no
// other account can add to it, so it is read once, not at every launch: the
// marker records that it was, and is written only once the folder in use
// holds nothing of another account.
Result<void> judge_folder(const std::filesystem::path& base, const JudgedFolder& folder) {
  const auto dir = base / folder.name;
  const auto marker = base / folder.marker;
  if (open_to_others(dir)) TRY(take_out_of_use(base, folder, "other accounts could write in it"));
  const auto found = TRY(files::make_private_folder(dir));
  if (found == files::FoundFolder::kReplaced)
    TLOG_WARN(kLogTarget, "⚠️ Replaced {}: it was a link or another account's", dir.string());
  // Opened to others since it was looked at.
  if (found == files::FoundFolder::kTightened)
    TRY(take_out_of_use(base, folder, "other accounts could write in it"));
  if (is_own_marker(marker)) return {};
  if (holds_anothers(dir)) TRY(take_out_of_use(base, folder, "it holds files of another account"));
  (void)files::remove_inside(base, folder.marker);
  UniqueFd made(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!made)
    TLOG_WARN(kLogTarget, "⚠️ Failed to record that {} was checked: {}", dir.string(),
              os_error_text(errno));
  return {};
}

// npm reads <npm-global>/.npmrc as its project config and runs what its
// cache and prefix hold, so every folder of them is the user's alone, judged
// where it stands (files::make_private_folder): the base folder first, so
// that nothing below is made through a link in its place.
Result<void> make_npm_folders(const std::filesystem::path& base) {
  const auto found = TRY(files::make_private_folder(base));
  if (found == files::FoundFolder::kReplaced)
    TLOG_WARN(kLogTarget, "⚠️ Replaced {}: it was a link or another account's", base.string());
  for (const auto& folder : kJudgedFolders) TRY(judge_folder(base, folder));
  const auto lib = base / "npm-global" / "lib";
  if (TRY(files::make_private_folder(lib)) == files::FoundFolder::kReplaced)
    TLOG_WARN(kLogTarget, "⚠️ Replaced {}: it was a link or another account's", lib.string());
  return {};
}

// Whether a PATH entry names a node_modules/.bin folder, which npm's runners
// put first and anyone who can write the folder (or one above) can fill.
bool is_local_bin_entry(const std::filesystem::path& entry) {
  bool after_node_modules = false;
  for (const auto& part : entry.lexically_normal()) {
    if (after_node_modules && part == ".bin") return true;
    after_node_modules = part == "node_modules";
  }
  return false;
}

// The entries of this process's PATH (the system's default without one)
// that a server may keep: absolute (an empty or relative entry would be
// looked up from the server's working folder), no node_modules/.bin folder,
// and folders only the user or root can write, all the way up
// (files::only_user_or_root_can_write): a program another account or
// program could put there would run in place of the one meant.
std::vector<std::filesystem::path> inherited_path() {
  auto inherited = env_text("PATH");
  const std::string list =
      inherited && !inherited->empty() ? *inherited : "/usr/bin:/bin:/usr/sbin:/sbin";
  std::vector<std::filesystem::path> entries;
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    std::string entry = list.substr(start, colon == std::string::npos ? colon : colon - start);
    if (entry.starts_with('/') && !is_local_bin_entry(entry) &&
        files::only_user_or_root_can_write(entry))
      entries.emplace_back(entry);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return entries;
}

// A folder of ours goes first on a server's PATH, where a ':' in its path
// would split it in two: the part before would be searched first, and what
// follows it would be looked up from the working folder.
Result<void> check_path_folder(const std::filesystem::path& dir) {
  if (dir.native().find(':') == std::string::npos) return {};
  return fail("The folder " + dir.string() +
                  " cannot go on a tool server's PATH: its path holds ':', which separates PATH "
                  "entries. Use a folder whose path has no ':'.",
              ErrorKind::kInvalidInput);
}

// The runtime's bin first, then inherited_path().
std::string launch_path(const std::filesystem::path& bin_dir) {
  std::string path = bin_dir.string();
  for (const auto& entry : inherited_path()) path += ":" + entry.string();
  return path;
}

}  // namespace

// The resource folder comes from the App's paths, saved at start: never
// derived from /proc/self/exe here, which after an installed update names the
// deleted old file, whose folder is gone.
std::optional<std::filesystem::path> launch_nodejs_dir(const std::filesystem::path& resource_dir) {
  if (auto dir = env_text(kNodejsDirVariable); dir && !dir->empty()) return *dir;
  if (resource_dir.empty()) return std::nullopt;
  return bundled_nodejs_dir(resource_dir);
}

std::optional<std::string> launch_home() {
  // An empty or relative HOME names no home folder: nothing may be made
  // relative to whatever the working directory happens to be.
  if (auto home = env_text("HOME"); home && !home->empty() && home->front() == '/') return home;
  return process::home_from_passwd();
}

std::vector<std::string> launch_secrets(const MCPServerConfig& config) {
  std::vector<std::string> values;
  for (const auto& [name, value] : config.env) values.push_back(value);
  for (const auto& [name, value] : config.headers) {
    values.push_back(value);
    // A server may quote the credential of "Bearer abc" alone.
    const size_t space = value.find(' ');
    if (space == 0 || space == std::string::npos) continue;
    if (size_t credential = value.find_first_not_of(' ', space); credential != std::string::npos)
      values.push_back(value.substr(credential));
  }
  return values;
}

Result<void> validate_launch_inputs(const MCPServerConfig& config) {
  if (config.command) {
    // npm's form is refused before the configuration is stored; other
    // commands are judged when they are started.
    if (*config.command == "npm") TRY(security::validate_command(*config.command, config.args));
    TRY(security::validate_package_arguments(*config.command, config.args));
  }
  return security::validate_env_vars(config.env);
}

Result<process::Command> create_transport_command(const MCPServerConfig& config,
                                                  const std::filesystem::path& resource_dir,
                                                  const CancelToken& cancel) {
  const auto home = launch_home();
  TRY(judge_token_folder(home));

  if (!config.command) return fail("Stdio transport requires command", ErrorKind::kInvalidInput);
  const std::string& command = *config.command;
  TRY(security::validate_command(command, config.args));
  if (auto checked = security::validate_package_arguments(command, config.args); !checked)
    return fail(checked.error().wrap("Security validation failed"));
  for (const auto& package : security::package_arguments(command, config.args))
    TLOG_INFO(kLogTarget, "✅ Package '{}' passed security validation", package);
  if (auto checked = security::validate_env_vars(config.env); !checked)
    return fail(checked.error().wrap("Environment validation failed"));

  const std::string not_found =
      "Bundled Node.js not found. This application requires bundled Node.js to run MCP servers.";
  auto runtime = launch_nodejs_dir(resource_dir);
  if (!runtime) return fail(not_found, ErrorKind::kNotFound);
  const std::filesystem::path bin_dir = *runtime / "bin";
  std::error_code ec;
  if (!std::filesystem::exists(bin_dir / "node", ec) ||
      !std::filesystem::exists(bin_dir / command, ec))
    return fail(not_found, ErrorKind::kNotFound);
  TLOG_INFO(kLogTarget, "🚀 Using bundled Node.js for {}", command);
  TRY(check_path_folder(bin_dir));

  process::Command prepared;
  prepared.program = (bin_dir / "node").string();
  // Every server gets npm's folders (its own npx runs what they hold): each
  // is judged (make_npm_folders) before any server starts with it.
  const auto base = npm_base_dir();
  if (base) {
    prepared.set.emplace_back("npm_config_cache", (*base / "npm-cache").string());
    prepared.set.emplace_back("npm_config_prefix", (*base / "npm-global").string());
    prepared.set.emplace_back("npm_config_userconfig", (*base / "npmrc").string());
    prepared.set.emplace_back("npm_config_globalconfig", "/dev/null");
    prepared.set.emplace_back("npm_config_yes", "true");
    prepared.set.emplace_back("npm_config_update_notifier", "false");
    prepared.set.emplace_back("npm_config_progress", "false");
    prepared.set.emplace_back("npm_config_loglevel", "warn");
    prepared.set.emplace_back("NODE_ENV", "production");
  }
  prepared.set.emplace_back("PATH", launch_path(bin_dir));
  if (home) prepared.set.emplace_back("HOME", *home);
  auto user = env_text("USER");
  prepared.set.emplace_back("USER", user && !user->empty() ? *user : "user");
  for (const auto& [name, value] : config.env) prepared.set.emplace_back(name, value);

  if (config.working_dir) {
    if (!config.working_dir->empty()) prepared.working_dir = *config.working_dir;
  } else if (home) {
    prepared.working_dir = *home;
  }

  if (command == "node") {
    if (base) TRY(make_npm_folders(*base));
    prepared.args = config.args;
    return prepared;
  }
  // A package launch: npm installs the package in a folder of ours, and its
  // program starts here with the bundled node. npm's runners would instead
  // run it through a shell from the working folder, with the node_modules/.bin
  // of that folder and of every folder above it first on PATH, and take a
  // bin of the home folder's node_modules for the package.
  auto launch = security::package_launch(command, config.args);
  if (!launch)
    return fail("Command '" + command + "' names no package to run", ErrorKind::kInvalidInput);
  if (!base)
    return fail("npm packages cannot be installed without a home folder (HOME is not set)",
                ErrorKind::kNotFound);
  // The install's node_modules/.bin goes on PATH too.
  TRY(check_path_folder(*base));
  TRY(make_npm_folders(*base));
  const PackageInstall install{.spec = launch->package,
                               .nodejs_dir = *runtime,
                               .npm_base = *base,
                               .environment = prepared.set,
                               .system_path = inherited_path(),
                               .secrets = launch_secrets(config)};
  auto start = TRY(install_package(install, cancel));
  prepared.program = std::move(start.program);
  prepared.args = std::move(start.args);
  prepared.args.insert(prepared.args.end(), launch->args.begin(), launch->args.end());
  // The programs of the package and its dependencies come first, found by
  // name as under npm exec: npm wrote that folder, with scripts off, in a
  // folder of the user's alone.
  for (auto& [name, value] : prepared.set)
    if (name == "PATH") value = start.bin_dir.string() + ":" + value;
  return prepared;
}

std::filesystem::path bundled_nodejs_dir(const std::filesystem::path& resource_dir) {
  if (auto dir = env_text(kNodejsDirVariable); dir && !dir->empty()) return *dir;
  return resource_dir / "nodejs";
}

std::optional<std::filesystem::path> npm_base_dir() {
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return std::filesystem::path(*xdg) / kAppFolderName;
  // The home a launch gives its server: npm there reads its folders too.
  auto home = launch_home();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "share" / kAppFolderName;
}

Result<void> initialize_npm_directories() {
  auto base = npm_base_dir();
  if (!base) return {};
  TRY(make_npm_folders(*base));
  remove_set_aside_folders(*base);
  TLOG_INFO(kLogTarget, "✅ NPM directories initialized successfully");
  return {};
}

}  // namespace tandemix::mcp::transport
