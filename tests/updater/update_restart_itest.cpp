// A whole update as a user gets it: the application built for tests, laid
// out in a folder of its own as shipped, finds a newer release on a loopback
// update server, downloads and installs it, and restarts into it, all
// through the real commands, the real install and the real restart. The
// application here is the invoke tool (the same dispatcher, platform
// commands and restart as the desktop executable, without a window), built
// to honour a signing key the test makes; the next release is the same
// program built as version 0.7.2.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "app_context/configuration.hpp"
#include "config/endpoint_set.hpp"
#include "config/endpoints.hpp"
#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "support/process.hpp"
#include "support/url.hpp"
#include "updater/update_fixture.hpp"
#include "updater/updater.hpp"

namespace tandemix::updater {
namespace {

namespace fs = std::filesystem;
using testkit::CannedResponse;
using testkit::FakeHttpServer;
using testkit::read_file;
using testkit::shell_quote;
using testkit::update::Entry;
using testkit::update::make_tar_gz;
using testkit::update::Signer;

constexpr const char* kExecutable = "tandemix-update-app";

// Writes the marker of `folder` with the packaging step's own script.
void write_marker(const fs::path& folder, const std::string& version,
                  const std::string& executable) {
  std::string cmd = shell_quote(TANDEMIX_CMAKE_COMMAND) + " " +
                    shell_quote("-DAPP_DIR=" + folder.string()) + " -DAPP_VERSION=" + version +
                    " " + shell_quote("-DAPP_ENTRIES=" + executable + ";resources") + " -P " +
                    shell_quote(TANDEMIX_APP_MARKER_SCRIPT) + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Lays out `folder` as the packaging step does: the executable, resources/
// and the marker.
void lay_out(const fs::path& folder, const fs::path& built_executable, const std::string& version,
             const std::string& executable = kExecutable) {
  fs::create_directories(folder);
  fs::copy_file(built_executable, folder / executable);
  fs::copy(TANDEMIX_RESOURCE_SOURCE_DIR, folder / "resources", fs::copy_options::recursive);
  write_marker(folder, version, executable);
}

// The release archive of `folder`: its content under one top-level folder.
std::string archive_of(const fs::path& folder) {
  std::vector<Entry> entries = {{"release/", "", AE_IFDIR}};
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    std::string name = "release/" + fs::relative(e.path(), folder).string();
    if (e.is_directory()) {
      entries.push_back({name + "/", "", AE_IFDIR});
    } else {
      bool exec = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
      entries.push_back({name, read_file(e.path()), AE_IFREG, "", exec ? 0755 : 0644});
    }
  }
  return make_tar_gz(entries);
}

// The request path of the build's update endpoint for `version`.
std::string update_path(const std::string& version) {
  auto parsed = url::parse(EndpointSet::compiled().update_endpoint);
  std::string path = parsed ? parsed->path : "";
  for (auto [from, to] : {std::pair<std::string, std::string>{"{{target}}", "linux"},
                          {"%7B%7Btarget%7D%7D", "linux"},
                          {"{{current_version}}", version},
                          {"%7B%7Bcurrent_version%7D%7D", version}})
    for (auto at = path.find(from); at != std::string::npos; at = path.find(from))
      path.replace(at, from.size(), to);
  return path;
}

// The update server of a 0.7.1 install: 0.7.2 is offered with its archive at
// `asset` on `server`, and a 0.7.2 asks in vain.
void offer_next_release(FakeHttpServer& server, const std::string& asset,
                        const std::string& signature) {
  server.on("GET", update_path("0.7.1"), [&server, asset, signature](const auto&) {
    return CannedResponse::json(
        200, {{"version", "0.7.2"},
              {"notes", "The next one"},
              {"platforms",
               {{update_platform_key(), {{"url", server.url(asset)}, {"signature", signature}}}}}});
  });
  server.on("GET", update_path("0.7.2"), [](const auto&) { return CannedResponse::text(204, ""); });
}

// The application in line mode, spoken to one line at a time.
class RunningApp {
 public:
  RunningApp(const fs::path& executable, const std::string& origin, const fs::path& data,
             const std::string& pubkey,
             const std::vector<std::pair<std::string, std::string>>& more_env = {}) {
    process::Command command;
    command.program = executable.string();
    command.args = {"--origin", origin, "--data-dir", data.string()};
    command.set = {{"TANDEMIX_TEST_UPDATE_PUBKEY", pubkey}, {"TANDEMIX_LOG", "info"}};
    command.set.insert(command.set.end(), more_env.begin(), more_env.end());
    // What the application finds of its own, it finds from where it was
    // installed.
    command.unset = {"TANDEMIX_RESOURCE_DIR", "TANDEMIX_NODEJS_DIR"};
    auto spawned = process::ChildProcess::spawn(command);
    if (!spawned) throw std::runtime_error(spawned.error().message());
    m_child = std::move(*spawned);
    // The log goes somewhere while the test reads the answers.
    m_log_reader = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(m_child->stderr_fd(), buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(m_log_mutex);
        m_log.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~RunningApp() {
    m_child->stop();
    if (m_log_reader.joinable()) m_log_reader.join();
  }

  pid_t pid() const { return m_child->pid(); }

  // Sends one command line; answers the lines up to its "ok"/"error" line.
  std::vector<std::string> send(const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    if (!m_child->write_stdin(line + "\n", deadline)) return {"error: the application is gone"};
    std::vector<std::string> lines;
    while (true) {
      auto next = read_line(deadline);
      if (!next) {
        lines.push_back("error: no answer");
        return lines;
      }
      lines.push_back(*next);
      if (next->starts_with("ok ") || next->starts_with("error ")) return lines;
    }
  }

  std::string answer(const std::string& line) { return send(line).back(); }

  int finish() {
    auto status = m_child->stop(std::chrono::minutes(1));
    if (m_log_reader.joinable()) m_log_reader.join();
    return status.exited ? status.code : -1;
  }
  std::string log() const {
    std::lock_guard lock(m_log_mutex);
    return m_log;
  }

 private:
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      if (auto end = m_out.find('\n'); end != std::string::npos) {
        std::string line = m_out.substr(0, end);
        m_out.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{m_child->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(m_child->stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      m_out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::unique_ptr<process::ChildProcess> m_child;
  std::thread m_log_reader;
  mutable std::mutex m_log_mutex;
  std::string m_log;
  std::string m_out;
};

fs::path exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdateRestart, CheckDownloadInstallRestartRunsTheNewVersionFromTheNewFolder) {
  testkit::TempDir root;
  const fs::path opt = root.path() / "opt";
  const fs::path folder = opt / "quillmar-tandemix";
  lay_out(folder, TANDEMIX_UPDATE_APP_PATH, "0.7.1");
  lay_out(root.path() / "next", TANDEMIX_UPDATE_APP_NEXT_PATH, "0.7.2");
  const std::string archive = archive_of(root.path() / "next");

  Signer signer;
  const std::string signature = signer.sign(archive, "quillmar-tandemix 0.7.2");
  FakeHttpServer server;
  offer_next_release(server, "/release.tar.gz", signature);
  server.on("GET", "/release.tar.gz", [&](const auto&) {
    CannedResponse r;
    r.body = archive;
    return r;
  });

  const ino_t old_folder = inode_of(folder);
  RunningApp app(folder / kExecutable, server.base_url(), root.path() / "data", signer.pubkey_b64);
  EXPECT_EQ(app.answer("plugin:app|version {}"), "ok \"0.7.1\"") << app.log();

  auto found = app.answer("plugin:updater|check {}");
  ASSERT_TRUE(found.starts_with("ok {")) << found << app.log();
  auto record = parse_json(found.substr(3));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["version"], "0.7.2");
  EXPECT_EQ((*record)["currentVersion"], "0.7.1");

  Json install_args = {{"rid", (*record)["rid"]}, {"onEvent", "__CHANNEL__:7"}};
  auto installing = app.send("plugin:updater|download_and_install " + install_args.dump());
  ASSERT_EQ(installing.back(), "ok null") << app.log();
  std::vector<std::string> progress;
  for (const auto& line : installing) {
    if (!line.starts_with("event bridge:channel ")) continue;
    auto message = parse_json(line.substr(std::string("event bridge:channel ").size()));
    ASSERT_TRUE(message) << line;
    EXPECT_EQ((*message)["id"], 7);
    progress.push_back((*message)["message"]["event"].get<std::string>());
  }
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), "Started");
  EXPECT_EQ(progress.back(), "Finished");
  // Installed: the running process's own file is now the deleted old one.
  EXPECT_TRUE(exe_of(app.pid()).string().ends_with(" (deleted)")) << exe_of(app.pid());

  EXPECT_EQ(app.answer("plugin:process|restart {}"), "ok null") << app.log();
  // The same process, now running what was installed.
  EXPECT_EQ(app.answer("plugin:app|version {}"), "ok \"0.7.2\"") << app.log();
  EXPECT_EQ(exe_of(app.pid()), folder / kExecutable);
  EXPECT_EQ(app.answer("plugin:updater|check {}"), "ok null") << app.log();
  EXPECT_EQ(app.finish(), 0) << app.log();

  // The new folder in the old one's place; nothing but the install lock's
  // file is left beside it.
  EXPECT_EQ(names_in(opt),
            (std::vector<std::string>{".quillmar-tandemix.lock", "quillmar-tandemix"}));
  EXPECT_NE(inode_of(folder), old_folder);
  EXPECT_EQ(read_app_marker(folder)->version, "0.7.2");
  EXPECT_EQ(read_file(folder / kExecutable), read_file(TANDEMIX_UPDATE_APP_NEXT_PATH));
}

#ifdef TANDEMIX_INSTALLABLE_BUILD_DIR
// The release as the README tells packagers to make it: this build's
// `cmake --install` output (the executable, resources/ with the bundled
// Node.js and its links, the marker) archived with tar as its one top-level
// folder. The installed desktop executable is then replaced by the headless
// build of the same program standing in as 0.7.2, whose marker the
// packaging step's script writes for that version.
std::string packaged_release(const fs::path& stage) {
  const fs::path folder = stage / "quillmar-tandemix";
  std::string install = shell_quote(TANDEMIX_CMAKE_COMMAND) + " --install " +
                        shell_quote(TANDEMIX_INSTALLABLE_BUILD_DIR) + " --prefix " +
                        shell_quote(folder.string()) + " >/dev/null";
  if (std::system(install.c_str()) != 0) return {};
  fs::copy_file(TANDEMIX_UPDATE_APP_NEXT_PATH, folder / "quillmar-tandemix",
                fs::copy_options::overwrite_existing);
  write_marker(folder, "0.7.2", "quillmar-tandemix");
  const fs::path archive = stage / "quillmar-tandemix-0.7.2.tar.gz";
  std::string tar = "tar czf " + shell_quote(archive.string()) + " -C " +
                    shell_quote(stage.string()) + " quillmar-tandemix";
  if (std::system(tar.c_str()) != 0) return {};
  return read_file(archive);
}

// Installs the build folder's `component` (empty: the default install) into
// `folder`; false when cmake failed.
bool install_build(const fs::path& folder, const std::string& component) {
  std::string install = shell_quote(TANDEMIX_CMAKE_COMMAND) + " --install " +
                        shell_quote(TANDEMIX_INSTALLABLE_BUILD_DIR) +
                        (component.empty() ? "" : " --component " + component) + " --prefix " +
                        shell_quote(folder.string()) + " >/dev/null";
  return std::system(install.c_str()) == 0;
}

// The addresses a test table puts everywhere (cmake/Endpoints.cmake).
constexpr std::string_view kTestAddress = "http://127.0.0.1:9/";

// What a packager gets from the folder the test run builds by following the
// README: the product under its own name, with this build's production
// address table and no test address, whatever the folder was configured
// with for the end-to-end run. The end-to-end application comes only when
// its component is asked for, under a name of its own.
TEST(Install, TheDefaultInstallIsTheProductEvenInTheTestRunsFolder) {
  testkit::TempDir root;
  const fs::path folder = root.path() / "quillmar-tandemix";
  ASSERT_TRUE(install_build(folder, ""));
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{".quillmar-tandemix-app", "quillmar-tandemix", "resources"}));
  EXPECT_EQ(read_app_marker(folder)->entries,
            (std::vector<std::string>{"quillmar-tandemix", "resources"}));
  const std::string product = read_file(folder / "quillmar-tandemix");
  // This test links the core library's table, the one the product carries.
  for (std::string_view address :
       {endpoints::kBackendUrl, endpoints::kAnthropicApiUrl, endpoints::kOpenAiApiUrl,
        endpoints::kGeminiApiUrl, endpoints::kUpdateEndpoint})
    EXPECT_NE(product.find(address), std::string::npos) << address;
  EXPECT_EQ(product.find(kTestAddress), std::string::npos);
#ifdef TANDEMIX_E2E_TEST_KEY
  // The key as configured: the Base64 of a minisign public-key file.
  constexpr std::string_view test_key = TANDEMIX_E2E_TEST_KEY;
  EXPECT_EQ(product.find(test_key), std::string::npos);

  const fs::path e2e = root.path() / "quillmar-tandemix-e2e";
  ASSERT_TRUE(install_build(e2e, "e2e"));
  EXPECT_EQ(names_in(e2e), (std::vector<std::string>{".quillmar-tandemix-app",
                                                     "quillmar-tandemix-e2e", "resources"}));
  const std::string test_app = read_file(e2e / "quillmar-tandemix-e2e");
  EXPECT_NE(test_app.find(kTestAddress), std::string::npos);
  EXPECT_NE(test_app.find(test_key), std::string::npos);
#endif
}

// Starts the fixture tool server on the runtime the application ships and
// calls it; answers the launch environment it reports.
std::string tool_server_environment(RunningApp& app, const Json& desk_id, const Json& server_id) {
  Json target = {{"deskId", desk_id}, {"serverId", server_id}};
  auto connected = app.answer("mcp_connect_server " + target.dump());
  if (!connected.starts_with("ok ")) return connected;
  target["toolName"] = "env";
  target["arguments"] = Json::object();
  return app.answer("mcp_call_server_tool " + target.dump());
}

// A whole update from a release made as packagers make it: found, fetched
// through the release host's redirect, checked, installed and restarted
// into; a stdio tool server then starts on the installed Node.js, both
// between the install and the restart and after it.
TEST(UpdateRestart, AReleaseMadeByCmakeInstallInstallsAndRunsItsToolServers) {
  testkit::TempDir root;
  const fs::path opt = root.path() / "opt";
  const fs::path folder = opt / "quillmar-tandemix";
  const fs::path home = root.path() / "home";
  fs::create_directories(home);
  lay_out(folder, TANDEMIX_UPDATE_APP_PATH, "0.7.1", "quillmar-tandemix");
  fs::create_directories(root.path() / "stage");
  const std::string archive = packaged_release(root.path() / "stage");
  ASSERT_FALSE(archive.empty()) << "packaging failed";
  const fs::path packaged_npm =
      root.path() / "stage" / "quillmar-tandemix" / "resources" / "nodejs" / "bin" / "npm";
  ASSERT_TRUE(fs::is_symlink(packaged_npm)) << "the release should carry its npm link";

  Signer signer;
  const std::string signature = signer.sign(archive, "quillmar-tandemix 0.7.2");
  FakeHttpServer server;
  offer_next_release(server, "/assets/release.tar.gz", signature);
  // Release hosts send the asset's URL on to their storage.
  server.on("GET", "/assets/release.tar.gz", [&](const auto&) {
    CannedResponse r = CannedResponse::text(302, "");
    r.headers = {{"Location", server.url("/storage/release.tar.gz")}};
    return r;
  });
  server.on("GET", "/storage/release.tar.gz", [&](const auto&) {
    CannedResponse r;
    r.body = archive;
    return r;
  });

  RunningApp app(folder / "quillmar-tandemix", server.base_url(), root.path() / "data",
                 signer.pubkey_b64,
                 {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}});
  ASSERT_EQ(app.answer("plugin:app|version {}"), "ok \"0.7.1\"") << app.log();
  auto desk = app.answer(R"(create_desk {"name":"Updates","category":"general"})");
  ASSERT_TRUE(desk.starts_with("ok {")) << desk << app.log();
  const Json desk_id = (*parse_json(desk.substr(3)))["id"];
  Json server_config = {{"deskId", desk_id},
                        {"config",
                         {{"name", "Fixture"},
                          {"transport_type", "Stdio"},
                          {"command", "node"},
                          {"args", {TANDEMIX_FIXTURE_MCP_SERVER}},
                          {"env", Json::object()},
                          {"url", nullptr},
                          {"headers", Json::object()}}}};
  auto added = app.answer("mcp_add_server " + server_config.dump());
  ASSERT_TRUE(added.starts_with("ok {")) << added << app.log();
  // Commands take the stored server's id as text.
  const Json stored_id = (*parse_json(added.substr(3)))["id"];
  const Json server_id =
      stored_id.is_string() ? stored_id : Json(std::to_string(stored_id.get<long>()));

  auto found = app.answer("plugin:updater|check {}");
  ASSERT_TRUE(found.starts_with("ok {")) << found << app.log();
  Json install_args = {{"rid", (*parse_json(found.substr(3)))["rid"]},
                       {"onEvent", "__CHANNEL__:7"}};
  auto installing = app.send("plugin:updater|download_and_install " + install_args.dump());
  ASSERT_EQ(installing.back(), "ok null") << app.log();
  const fs::path installed_bin = folder / "resources" / "nodejs" / "bin";
  EXPECT_TRUE(fs::is_symlink(installed_bin / "npm"));
  EXPECT_EQ(fs::read_symlink(installed_bin / "npm"), fs::read_symlink(packaged_npm));

  // Installed, not yet restarted: the running file is the deleted old one,
  // and tool servers still start on the runtime in the application folder.
  // The launch puts the runtime's bin folder first on PATH.
  const std::string expected_path = installed_bin.string() + ":";
  auto before_restart = tool_server_environment(app, desk_id, server_id);
  EXPECT_NE(before_restart.find(expected_path), std::string::npos) << before_restart << app.log();

  EXPECT_EQ(app.answer("plugin:process|restart {}"), "ok null") << app.log();
  EXPECT_EQ(app.answer("plugin:app|version {}"), "ok \"0.7.2\"") << app.log();
  EXPECT_EQ(exe_of(app.pid()), folder / "quillmar-tandemix");
  EXPECT_EQ(app.answer("plugin:updater|check {}"), "ok null") << app.log();
  auto after_restart = tool_server_environment(app, desk_id, server_id);
  EXPECT_NE(after_restart.find(expected_path), std::string::npos) << after_restart << app.log();
  EXPECT_EQ(app.finish(), 0) << app.log();

  EXPECT_EQ(names_in(opt),
            (std::vector<std::string>{".quillmar-tandemix.lock", "quillmar-tandemix"}));
  EXPECT_EQ(read_app_marker(folder)->version, "0.7.2");
  EXPECT_TRUE(fs::exists(installed_bin / "node"));
}
#endif

// What an interrupted install left beside the folder is gone once the
// application has started; what is not ours stays.
TEST(UpdateRestart, StartRemovesStaleStagingAndOldFolders) {
  testkit::TempDir root;
  const fs::path opt = root.path() / "opt";
  const fs::path folder = opt / "quillmar-tandemix";
  lay_out(folder, TANDEMIX_UPDATE_APP_PATH, "0.7.1");
  testkit::write_file(opt / ".quillmar-tandemix.update-00112233aabb" / kExecutable, "partial");
  testkit::write_file(opt / ".quillmar-tandemix.old-ffeeddccbbaa" / kExecutable, "previous");
  testkit::write_file(opt / "other-program" / "run", "theirs");

  RunningApp app(folder / kExecutable, "http://127.0.0.1:9", root.path() / "data", "");
  EXPECT_EQ(app.answer("plugin:app|version {}"), "ok \"0.7.1\"") << app.log();
  EXPECT_EQ(names_in(opt), (std::vector<std::string>{".quillmar-tandemix.lock", "other-program",
                                                     "quillmar-tandemix"}));
  EXPECT_EQ(read_file(opt / "other-program" / "run"), "theirs");
  EXPECT_EQ(app.finish(), 0) << app.log();
}

}  // namespace
}  // namespace tandemix::updater
