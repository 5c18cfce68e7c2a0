#include "commands/platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>

#include "app_context/configuration.hpp"
#include "app_context/user_files.hpp"
#include "commands/platform_calls.hpp"
#include "logging/logger.hpp"
#include "support/encoding.hpp"
#include "support/files.hpp"

namespace tandemix::commands {

namespace fs = std::filesystem;
namespace ac = app_context;

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::commands::platform";
// Files the interface reads whole (previews); larger ones are refused.
constexpr std::uint64_t kMaxReadBytes = uint64_t{256} << 20;

struct Call {
  App& app;
  std::string name;     // full name, "plugin:fs|read_file"
  std::string command;  // after the '|'
  Json args;
  PlatformReply reply;
};

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string invalid_arg(const Call& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command +
         "`: " + std::string(reason);
}

// The call's arguments as the record T declares them; a key it does not
// name, or a value of the wrong kind, refuses the call.
template <class T>
Result<T> platform_args(const Call& call) {
  auto args = read_platform_args<T>(call.args);
  if (!args)
    return fail(invalid_arg(call, args.error().key.empty() ? "args" : args.error().key,
                            args.error().reason),
                ErrorKind::kInvalidInput);
  return std::move(*args);
}

Result<std::string> required_string(const Call& call, std::string_view key,
                                    const Json* object = nullptr) {
  const Json& from = object ? *object : call.args;
  auto it = from.find(std::string(key));
  if (it == from.end() || it->is_null())
    return fail(
        invalid_arg(call, key,
                    "command " + call.command + " missing required key " + std::string(key)),
        ErrorKind::kInvalidInput);
  if (!it->is_string())
    return fail(
        invalid_arg(call, key, "invalid type: " + describe_json(*it) + ", expected a string"),
        ErrorKind::kInvalidInput);
  return it->get<std::string>();
}

std::optional<std::string> optional_string(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool optional_bool(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

const Json& options_of(const Json& args) {
  static const Json empty = Json::object();
  auto it = args.find("options");
  if (it == args.end() || !it->is_object()) return empty;
  return *it;
}

Result<std::optional<int>> base_dir_of(const Call& call) {
  const Json& options = options_of(call.args);
  auto it = options.find("baseDir");
  if (it == options.end() || it->is_null()) return std::optional<int>();
  if (!it->is_number_integer())
    return fail(invalid_arg(call, "options", "baseDir must be an integer"),
                ErrorKind::kInvalidInput);
  return std::optional<int>(it->get<int>());
}

// File names and contents are not always valid UTF-8: invalid bytes are
// answered as U+FFFD rather than failing the call.
void answer(const Call& call, const Json& value) {
  call.reply(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Reads the checked path without following a final link and only when it is
// a regular file.
Result<std::string> read_regular_file(const ac::FsScope::Opened& opened) {
  const fs::path& path = opened.path;
  auto bytes = files::read_whole(opened.file, kMaxReadBytes);
  if (!bytes && !bytes.error().is(ErrorKind::kTooLarge))
    return fail(
        bytes.error().wrap("failed to read file at path: " + path.native() + " with error"));
  return bytes;
}

Json stat_record(const struct stat& st, bool is_link) {
  auto ms = [](const struct timespec& ts) -> std::int64_t {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  };
  Json out = Json::object();
  out["isFile"] = S_ISREG(st.st_mode);
  out["isDirectory"] = S_ISDIR(st.st_mode);
  out["isSymlink"] = is_link;
  out["size"] = static_cast<std::int64_t>(st.st_size);
  out["mtime"] = ms(st.st_mtim);
  out["atime"] = ms(st.st_atim);
  out["birthtime"] = nullptr;
  out["readonly"] = (st.st_mode & S_IWUSR) == 0;
  out["fileAttributes"] = nullptr;
  out["dev"] = static_cast<std::uint64_t>(st.st_dev);
  out["ino"] = static_cast<std::uint64_t>(st.st_ino);
  out["mode"] = static_cast<std::uint32_t>(st.st_mode);
  out["nlink"] = static_cast<std::uint64_t>(st.st_nlink);
  out["uid"] = static_cast<std::uint32_t>(st.st_uid);
  out["gid"] = static_cast<std::uint32_t>(st.st_gid);
  out["rdev"] = static_cast<std::uint64_t>(st.st_rdev);
  out["blksize"] = static_cast<std::int64_t>(st.st_blksize);
  out["blocks"] = static_cast<std::int64_t>(st.st_blocks);
  return out;
}

// -- fs --

Result<fs::path> checked_path(Call& call) {
  auto path = TRY(required_string(call, "path"));
  auto base_dir = TRY(base_dir_of(call));
  auto& scope = call.app.state<ac::UserFiles>().fs_scope();
  return scope.check(path, base_dir);
}

// The file the arguments name, opened as checked (see FsScope::open_checked).
Result<ac::FsScope::Opened> opened_file(Call& call, ac::OpenFor open_for = ac::kOpenForReading) {
  auto path = TRY(required_string(call, "path"));
  auto base_dir = TRY(base_dir_of(call));
  auto& scope = call.app.state<ac::UserFiles>().fs_scope();
  return scope.open_checked(path, base_dir, open_for);
}

Result<Json> fs_command(Call& call) {
  const std::string& c = call.command;
  if (c == "watch" || c == "unwatch") return fail(not_found_text(c), ErrorKind::kNotFound);
  if (c == "read_file") {
    TRY(platform_args<FsReadArgs>(call));
    auto opened = TRY(opened_file(call));
    auto bytes = TRY(read_regular_file(opened));
    return Json(base64_encode(bytes));
  }
  if (c == "read_text_file") {
    auto opened = TRY(opened_file(call));
    auto bytes = TRY(read_regular_file(opened));
    return Json(bytes);
  }
  if (c == "exists") {
    auto path = TRY(checked_path(call));
    struct stat st {};
    return Json(::lstat(path.c_str(), &st) == 0);
  }
  if (c == "stat" || c == "lstat") {
    // Metadata of what was checked, through a handle (see opened_file).
    auto opened = TRY(opened_file(call, ac::kOpenForMetadata));
    struct stat st {};
    if (::fstat(opened.file.get(), &st) != 0)
      return fail("failed to get metadata of path: " + opened.path.native() +
                  " with error: " + os_error_text(errno));
    return stat_record(st, false);
  }
  if (c == "read_dir") {
    auto opened = TRY(opened_file(call, ac::kOpenForListing));
    DIR* dir = ::fdopendir(opened.file.get());
    if (!dir)
      return fail("failed to read directory at path: " + opened.path.native() +
                  " with error: " + os_error_text(errno));
    opened.file.release();  // the stream owns it now
    Json entries = Json::array();
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      bool have = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      Json item = Json::object();
      item["name"] = name;
      item["isDirectory"] = have && S_ISDIR(st.st_mode);
      item["isFile"] = have && S_ISREG(st.st_mode);
      item["isSymlink"] = have && S_ISLNK(st.st_mode);
      entries.push_back(std::move(item));
      if (entries.size() > 100000) break;
    }
    ::closedir(dir);
    return entries;
  }
  if (c == "mkdir") {
    auto path = TRY(checked_path(call));
    const Json& options = options_of(call.args);
    std::error_code ec;
    if (optional_bool(options, "recursive"))
      fs::create_directories(path, ec);
    else if (!fs::create_directory(path, ec) && !ec)
      ec = std::make_error_code(std::errc::file_exists);
    if (ec)
      return fail("failed to create directory at path: " + path.native() +
                  " with error: " + ec.message());
    return Json(nullptr);
  }
  // Handle-based reads (open, read, seek, fstat, line readers) are not
  // offered: the interface reads whole files only.
  return fail(not_found_text(c), ErrorKind::kNotFound);
}

// -- app --

Result<Json> app_command(Call& call) {
  const std::string& c = call.command;
  if (c == "version") return Json(ac::kVersionText);
  if (c == "name") return Json(ac::kProductName);
  if (c == "identifier") return Json(ac::kIdentifier);
  if (c == "bundle_type") return Json(nullptr);
  if (c == "framework_version") return Json(ac::kVersionText);
  return fail(not_found_text(call.name), ErrorKind::kNotFound);
}

// -- event --

Result<Json> event_command(Call& call) {
  const std::string& c = call.command;
  if (c == "listen") {
    TRY(required_string(call, "event"));
    return Json(call.app.state<PlatformState>().next_listener_id());
  }
  if (c == "unlisten") return Json(nullptr);
  if (c == "emit" || c == "emit_to") {
    auto event = TRY(required_string(call, "event"));
    Json payload = call.args.contains("payload") ? call.args["payload"] : Json(nullptr);
    TRY(call.app.events().emit(event, payload));
    return Json(nullptr);
  }
  return fail(not_found_text(call.name), ErrorKind::kNotFound);
}

// -- shell --

Result<Json> shell_command(Call& call) {
  if (call.command != "open") return fail(not_found_text(call.name), ErrorKind::kNotFound);
  auto args = TRY(platform_args<ShellOpenArgs>(call));
  const std::string& target = args.path;
  if (args.with)
    return fail(
        "Scoped command argument at position 0 was found, but failed regex validation "
        "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+",
        ErrorKind::kInvalidInput);
  if (!shell_open_allowed(target))
    return fail(
        "Scoped command argument at position 0 was found, but failed regex validation "
        "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+",
        ErrorKind::kInvalidInput);
  auto* opener = call.app.opener();
  if (!opener) return fail("Failed to open URL: no URL opener is available");
  TRY(opener->open_url(target));
  return Json(nullptr);
}

// -- dialog (answers later, from the UI thread) --

void dialog_command(std::shared_ptr<Call> call) {
  auto* dialogs = call->app.dialogs();
  const std::string& c = call->command;
  if (!dialogs) {
    call->reply(fail("Failed to show dialog: no dialog service is available"));
    return;
  }
  if (c == "open") {
    auto args = platform_args<DialogOpenArgs>(*call);
    if (!args) {
      call->reply(fail(args.error()));
      return;
    }
    const DialogOpenOptions options = args->options.value_or(DialogOpenOptions{});
    platform::OpenDialogRequest request;
    request.title = options.title.value_or("");
    request.multiple = options.multiple.value_or(false);
    request.directory = options.directory.value_or(false);
    const bool recursive = options.recursive.value_or(false);
    const bool multiple = request.multiple;
    dialogs->open(std::move(request), [call, recursive, multiple](std::vector<std::string> picked) {
      if (picked.empty()) {
        answer(*call, nullptr);
        return;
      }
      auto& scope = call->app.state<ac::UserFiles>().fs_scope();
      for (const auto& path : picked) {
        std::error_code ec;
        if (fs::is_directory(path, ec))
          scope.admit_folder(path, recursive);
        else
          scope.admit_file(path);
      }
      if (multiple) {
        Json list = Json::array();
        for (auto& path : picked) list.push_back(path);
        answer(*call, list);
      } else {
        answer(*call, picked.front());
      }
    });
    return;
  }
  if (c == "save") {
    const Json& options = options_of(call->args);
    dialogs->save(optional_string(options, "title").value_or(""),
                  [call](std::optional<std::string> chosen) {
                    if (!chosen) {
                      answer(*call, nullptr);
                      return;
                    }
                    call->app.state<ac::UserFiles>().fs_scope().admit_file(*chosen);
                    answer(*call, *chosen);
                  });
    return;
  }
  if (c == "ask" || c == "confirm" || c == "message") {
    // What the records share; each names its buttons its own way.
    auto shared = [](const auto& args) {
      platform::MessageDialogRequest out;
      out.message = args.message;
      out.title = args.title.value_or(ac::kProductName);
      out.kind = args.kind.value_or("info");
      return out;
    };
    auto request = [&]() -> Result<platform::MessageDialogRequest> {
      if (c == "ask") {
        auto args = TRY(platform_args<DialogAskArgs>(*call));
        auto out = shared(args);
        out.ok_label = args.yes_button_label.value_or("Yes");
        // Without a second label the page asks for a notice: one button.
        out.cancel_label = args.no_button_label;
        return out;
      }
      auto args = TRY(platform_args<DialogConfirmArgs>(*call));
      auto out = shared(args);
      out.ok_label = args.ok_button_label.value_or("OK");
      if (c == "confirm") out.cancel_label = args.cancel_button_label.value_or("Cancel");
      return out;
    }();
    if (!request) {
      call->reply(fail(request.error()));
      return;
    }
    bool informs = c == "message";
    dialogs->message(std::move(*request), [call, informs](bool yes) {
      answer(*call, informs ? Json(nullptr) : Json(yes));
    });
    return;
  }
  call->reply(fail(not_found_text(call->name), ErrorKind::kNotFound));
}

// -- updater --

Result<ac::updater::Settings> updater_settings(const App& app) {
  auto configuration = ac::build_configuration(app.endpoints());
  auto entry = configuration.plugins.find("updater");
  // A build without a signing key never checks or downloads.
  if (entry == configuration.plugins.end() || !entry->contains("pubkey") ||
      !(*entry)["pubkey"].is_string() || (*entry)["pubkey"].get<std::string>().empty())
    return fail("Updates are not configured for this build");
  return ac::updater::read_settings(*entry);
}

Result<Json> updater_command(Call& call) {
  auto& state = call.app.state<PlatformState>();
  auto settings = TRY(updater_settings(call.app));
  const std::string& c = call.command;
  auto progress_to = [&call](std::optional<std::uint64_t> channel) -> ac::updater::ProgressSink {
    App* app = &call.app;
    return [app, channel](const Json& message) {
      if (!channel) return;
      Json payload = Json::object();
      payload["id"] = *channel;
      payload["message"] = message;
      // A progress message the page misses must not stop the update; the
      // call's own answer says how it ended.
      (void)app->events().emit("bridge:channel", payload);
    };
  };
  auto update_of = [&](const char* key) -> Result<ac::updater::Update> {
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_number_unsigned())
      return fail(invalid_arg(call, key, "expected a resource id"), ErrorKind::kInvalidInput);
    auto update = state.update(it->get<std::uint64_t>());
    if (!update)
      return fail("resource id " + std::to_string(it->get<std::uint64_t>()) + " is invalid");
    return *update;
  };
  // The executable as saved at start: the running one's file is replaced by
  // an install.
  const fs::path& executable = call.app.paths().executable;
  if (c == "check") {
    // Which releases count (no downgrades) and for which platform is the
    // build's decision: the page's "allowDowngrades" and "target" are not
    // taken.
    ac::updater::CheckOptions options;
    auto found = TRY(ac::updater::check(settings, ac::kVersionText, options));
    if (!found) return Json(nullptr);
    Json record = Json::object();
    record["rid"] = state.keep_update(*found);
    record["currentVersion"] = found->current_version;
    record["version"] = found->version;
    if (found->date) record["date"] = *found->date;
    if (found->body) record["body"] = *found->body;
    record["rawJson"] = found->raw_json;
    return record;
  }
  // One install at a time in this process: a second one would replace the
  // folder the first is replacing.
  struct InstallTurn {
    explicit InstallTurn(PlatformState& s) : state(s), taken(s.begin_install()) {}
    InstallTurn(const InstallTurn&) = delete;
    InstallTurn& operator=(const InstallTurn&) = delete;
    ~InstallTurn() {
      if (taken) state.end_install();
    }
    PlatformState& state;
    const bool taken;
  };
  const char* const kInstallRunning =
      "An update is already being installed; wait for it to finish before starting another";
  if (c == "download" || c == "download_and_install") {
    auto args = TRY(platform_args<UpdaterDownloadArgs>(call));
    auto update = TRY(update_of("rid"));
    std::optional<InstallTurn> turn;
    if (c == "download_and_install") {
      turn.emplace(state);
      if (!turn->taken) return fail(kInstallRunning, ErrorKind::kInvalidInput);
    }
    // A copy outside a folder of its own downloads nothing it could not
    // install.
    TRY(ac::updater::installable_folder(executable));
    auto bytes = TRY(ac::updater::download(
        settings, update,
        progress_to(args.on_event ? std::optional<std::uint64_t>(args.on_event->id) : std::nullopt),
        {}, std::nullopt));
    if (c == "download")
      return Json(state.keep_bytes(PlatformState::Verified{std::move(bytes), update.version}));
    TRY(ac::updater::install(bytes, executable, update.version));
    return Json(nullptr);
  }
  if (c == "install") {
    TRY(update_of("updateRid"));
    auto it = call.args.find("bytesRid");
    if (it == call.args.end() || !it->is_number_unsigned())
      return fail(invalid_arg(call, "bytesRid", "expected a resource id"),
                  ErrorKind::kInvalidInput);
    InstallTurn turn(state);
    if (!turn.taken) return fail(kInstallRunning, ErrorKind::kInvalidInput);
    auto verified = state.take_bytes(it->get<std::uint64_t>());
    if (!verified)
      return fail("resource id " + std::to_string(it->get<std::uint64_t>()) + " is invalid");
    // The version the download's signature named, whichever update the
    // page pairs the bytes with.
    TRY(ac::updater::install(verified->bytes, executable, verified->version));
    return Json(nullptr);
  }
  return fail(not_found_text(call.name), ErrorKind::kNotFound);
}

// -- window / webview queries --

Result<Json> window_command(Call& call, std::string_view module) {
  auto* windows = call.app.windows();
  if (!windows) return fail(not_found_text(call.name), ErrorKind::kNotFound);
  std::string label = optional_string(call.args, "label").value_or("main");
  auto value = windows->query(label, std::string(module) + "|" + call.command);
  if (!value && value.error().is(ErrorKind::kNotFound))
    return fail(not_found_text(call.name), ErrorKind::kNotFound);
  return value;
}

void run_sync(Call& call, Result<Json> (*fn)(Call&)) {
  auto value = fn(call);
  if (!value) {
    call.reply(fail(value.error()));
    return;
  }
  answer(call, *value);
}

}  // namespace

std::uint64_t PlatformState::keep_update(ac::updater::Update update) {
  auto rid = ++m_resource_ids;
  m_updates.lock()->emplace(rid, std::move(update));
  return rid;
}

std::optional<ac::updater::Update> PlatformState::update(std::uint64_t rid) {
  auto locked = m_updates.lock();
  auto it = locked->find(rid);
  if (it == locked->end()) return std::nullopt;
  return it->second;
}

std::uint64_t PlatformState::keep_bytes(Verified verified) {
  auto rid = ++m_resource_ids;
  m_bytes.lock()->emplace(rid, std::make_shared<const Verified>(std::move(verified)));
  return rid;
}

std::optional<PlatformState::Verified> PlatformState::take_bytes(std::uint64_t rid) {
  auto locked = m_bytes.lock();
  auto it = locked->find(rid);
  if (it == locked->end()) return std::nullopt;
  Verified verified = *it->second;
  locked->erase(it);
  return verified;
}

bool shell_open_allowed(std::string_view target) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  if (target.size() > 8192) return false;
  return std::regex_search(target.begin(), target.end(), pattern);
}

void handle_platform_command(App& app, std::string_view name, Json args,
                             std::string_view window_label, const ac::CallOrigin& origin,
                             PlatformReply reply) {
  if (!ac::access_authority().resolve_call(name, window_label, window_label, origin)) {
    TLOG_DEBUG(kLogTarget, "Refused platform command from window {}", window_label);
    reply(fail(ac::acl_refusal_text(name)));
    return;
  }
  // "plugin:{module}|{command}"
  std::string_view rest = name.substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  std::string module(rest.substr(0, bar));
  std::string command(bar == std::string_view::npos ? "" : rest.substr(bar + 1));
  auto call = std::make_shared<Call>(
      Call{app, std::string(name), command, std::move(args), std::move(reply)});
  if (module == "dialog") {
    dialog_command(call);
  } else if (module == "fs" || module == "updater") {
    // File and network work stays off the UI thread.
    bool is_fs = module == "fs";
    app.tasks().spawn([call, is_fs] { run_sync(*call, is_fs ? fs_command : updater_command); });
  } else if (module == "app") {
    run_sync(*call, app_command);
  } else if (module == "event") {
    run_sync(*call, event_command);
  } else if (module == "shell") {
    app.tasks().spawn([call] { run_sync(*call, shell_command); });
  } else if (module == "process" && command == "restart") {
    auto* restarter = app.restarter();
    if (!restarter) {
      call->reply(fail("Failed to restart: no restart service is available"));
      return;
    }
    restarter->restart();
    answer(*call, nullptr);
  } else if (module == "window" || module == "webview") {
    auto value = window_command(*call, module);
    if (!value)
      call->reply(fail(value.error()));
    else
      answer(*call, *value);
  } else {
    call->reply(fail(not_found_text(name), ErrorKind::kNotFound));
  }
}

}  // namespace tandemix::commands
