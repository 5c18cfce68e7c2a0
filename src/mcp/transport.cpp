#include "mcp/transport.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "logging/logger.hpp"
#include "mcp/security.hpp"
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

// ~/.mcp holds sign-in token files of tool servers: private to the user.
void ensure_mcp_directory(const std::optional<std::string>& home) {
  if (!home) return;
  std::filesystem::path dir = std::filesystem::path(*home) / ".mcp";
  std::error_code ec;
  bool created = std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec))
    ec = std::make_error_code(std::errc::not_a_directory);
  if (!ec && created && ::chmod(dir.c_str(), 0700) != 0)
    ec = std::error_code(errno, std::generic_category());
  if (ec) {
    TLOG_WARN(kLogTarget, "⚠️ Failed to ensure .mcp directory exists: {}", ec.message());
    return;
  }
  TLOG_INFO(kLogTarget, "✅ .mcp directory ensured at {}", dir.string());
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
  if (auto home = env_text("HOME"); home && !home->empty() && home->front() == '/') return home;
  return process::home_from_passwd();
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
                                                  const std::filesystem::path& resource_dir) {
  const auto home = launch_home();
  ensure_mcp_directory(home);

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
  std::filesystem::path found = *runtime / "bin" / command;
  std::error_code ec;
  if (!std::filesystem::exists(found, ec)) return fail(not_found, ErrorKind::kNotFound);
  TLOG_INFO(kLogTarget, "🚀 Using bundled Node.js for {}", command);

  process::Command prepared;
  const std::filesystem::path bin_dir = *runtime / "bin";
  const auto base = npm_base_dir();
  if (command == "node") {
    prepared.program = found.string();
  } else {
    prepared.program = (bin_dir / "node").string();
    prepared.args.push_back(
        (*runtime / "lib" / "node_modules" / "npm" / "bin" / (command + "-cli.js")).string());
    // npm takes its project folder, and the project's .npmrc (registry,
    // script shell, any setting, above the user's), from the working folder
    // or the nearest folder above it with a package.json or node_modules.
    // Given on its command line, the folder is ours: the global prefix it
    // already uses (the runtime's own without the npm folders). The server
    // still starts in its working folder.
    const std::filesystem::path prefix = base ? *base / "npm-global" : *runtime;
    // npm refuses a project folder that does not exist. Start-up makes it;
    // should that have failed, or the folder be gone since, npm's own error
    // says so.
    std::error_code made;
    std::filesystem::create_directories(prefix, made);
    prepared.args.push_back("--prefix=" + prefix.string());
  }
  prepared.args.insert(prepared.args.end(), config.args.begin(), config.args.end());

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
  auto path = env_text("PATH");
  prepared.set.emplace_back(
      "PATH",
      bin_dir.string() + ":" + (path && !path->empty() ? *path : "/usr/bin:/bin:/usr/sbin:/sbin"));
  if (home) prepared.set.emplace_back("HOME", *home);
  auto user = env_text("USER");
  prepared.set.emplace_back("USER", user && !user->empty() ? *user : "user");
  for (const auto& [name, value] : config.env) prepared.set.emplace_back(name, value);

  if (config.working_dir) {
    if (!config.working_dir->empty()) prepared.working_dir = *config.working_dir;
  } else if (home) {
    prepared.working_dir = *home;
  }
  return prepared;
}

std::filesystem::path bundled_nodejs_dir(const std::filesystem::path& resource_dir) {
  if (auto dir = env_text(kNodejsDirVariable); dir && !dir->empty()) return *dir;
  return resource_dir / "nodejs";
}

std::optional<std::filesystem::path> npm_base_dir() {
  // An empty or relative HOME names no home folder: folders must never be
  // made relative to whatever the working directory happens to be.
  auto home = env_text("HOME");
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return std::filesystem::path(*xdg) / kAppFolderName;
  return std::filesystem::path(*home) / ".local" / "share" / kAppFolderName;
}

Result<void> initialize_npm_directories() {
  auto base = npm_base_dir();
  if (!base) return {};
  const std::filesystem::path dirs[] = {*base / "npm-cache", *base / "npm-global",
                                        *base / "npm-global" / "lib"};
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && !std::filesystem::is_directory(dir, ec))
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail("Failed to create directory " + dir.string() + ": " + ec.message());
  }
  TLOG_INFO(kLogTarget, "✅ NPM directories initialized successfully");
  return {};
}

}  // namespace tandemix::mcp::transport
