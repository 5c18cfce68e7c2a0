#include "commands/platform.hpp"

#include <regex>

#include "app_context/configuration.hpp"
#include "commands/platform_calls.hpp"
#include "file_policy/grants.hpp"
#include "logging/logger.hpp"
#include "support/encoding.hpp"
#include "support/files.hpp"

namespace tandemix::commands {

namespace fs = std::filesystem;
namespace ac = app_context;
namespace fp = file_policy;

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

// File names and contents are not always valid UTF-8: invalid bytes are
// answered as U+FFFD rather than failing the call.
void answer(const Call& call, const Json& value) {
  call.reply(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Reads the checked path without following a final link and only when it is
// a regular file.
Result<std::string> read_regular_file(const fp::FsScope::Opened& opened) {
  const fs::path& path = opened.path;
  auto bytes = files::read_whole(opened.file, kMaxReadBytes);
  if (!bytes && !bytes.error().is(ErrorKind::kTooLarge))
    return fail(
        bytes.error().wrap("failed to read file at path: " + path.native() + " with error"));
  return bytes;
}

// -- fs --

// The file the page names, opened as checked (see FsScope::open_checked), and
// its bytes as Base64 text. Besides the scope, the signed-in user's own
// files (their previews and thumbnails after a restart) and the
// application's documents are readable (file_policy/grants.hpp).
Result<Json> fs_command(Call& call) {
  if (call.command != "read_file") return fail(not_found_text(call.name), ErrorKind::kNotFound);
  auto args = TRY(platform_args<FsReadArgs>(call));
  const auto base_dir = args.options ? args.options->base_dir : std::nullopt;
  auto opened = TRY(fp::page_scope(call.app).open_checked(args.path, base_dir, fp::kOpenForReading,
                                                          fp::granted_beyond_scope(call.app)));
  auto bytes = TRY(read_regular_file(opened));
  return Json(base64_encode(bytes));
}

// -- app --

Result<Json> app_command(Call& call) {
  if (call.command == "version") return Json(kVersionText);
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
      fp::admit_chosen(call->app, picked, recursive);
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
  if (c == "ask" || c == "confirm") {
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
      out.cancel_label = args.cancel_button_label.value_or("Cancel");
      return out;
    }();
    if (!request) {
      call->reply(fail(request.error()));
      return;
    }
    dialogs->message(std::move(*request), [call](bool yes) { answer(*call, Json(yes)); });
    return;
  }
  call->reply(fail(not_found_text(call->name), ErrorKind::kNotFound));
}

// -- updater --

Result<updater::Settings> updater_settings(const App& app) {
  auto configuration = ac::build_configuration(app.endpoints());
  auto entry = configuration.plugins.find("updater");
  // A build without a signing key never checks or downloads.
  if (entry == configuration.plugins.end() || !entry->contains("pubkey") ||
      !(*entry)["pubkey"].is_string() || (*entry)["pubkey"].get<std::string>().empty())
    return fail("Updates are not configured for this build");
  return updater::read_settings(*entry);
}

Result<Json> updater_command(Call& call) {
  auto& state = call.app.state<PlatformState>();
  auto settings = TRY(updater_settings(call.app));
  const std::string& c = call.command;
  if (c == "check") {
    // Which releases count (no downgrades) and for which platform is the
    // build's decision: the page's "allowDowngrades" and "target" are not
    // taken.
    updater::CheckOptions options;
    auto found = TRY(updater::check(settings, kVersionText, options));
    if (!found) return Json(nullptr);
    UpdateRecord record{state.keep_update(*found),
                        found->current_version,
                        found->version,
                        found->date,
                        found->body,
                        found->raw_json};
    return write_json(record);
  }
  if (c != "download_and_install") return fail(not_found_text(call.name), ErrorKind::kNotFound);
  auto args = TRY(platform_args<UpdaterDownloadArgs>(call));
  auto update = state.update(args.rid);
  if (!update) return fail("resource id " + std::to_string(args.rid) + " is invalid");
  // One install at a time in this process: a second one would replace the
  // folder the first is replacing.
  if (!state.begin_install())
    return fail(
        "An update is already being installed; wait for it to finish before starting "
        "another",
        ErrorKind::kInvalidInput);
  struct EndInstall {
    PlatformState& state;
    ~EndInstall() { state.end_install(); }
  } end_install{state};
  // The executable as saved at start: the running one's file is replaced by
  // an install. A copy outside a folder of its own downloads nothing it
  // could not install.
  const fs::path& executable = call.app.paths().executable;
  TRY(updater::installable_folder(executable));
  updater::ProgressSink progress;
  if (args.on_event) {
    progress = [app = &call.app, channel = args.on_event->id](const Json& message) {
      // A progress message the page misses must not stop the update; the
      // call's own answer says how it ended.
      (void)app->events().emit(kChannelEvent,
                               write_json(ChannelMessage{channel, ProgressMessage{message}}));
    };
  }
  auto bytes = TRY(updater::download(settings, *update, progress, {}, std::nullopt));
  TRY(updater::install(bytes, executable, update->version));
  return Json(nullptr);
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

std::uint64_t PlatformState::keep_update(updater::Update update) {
  auto rid = ++m_resource_ids;
  m_updates.lock()->emplace(rid, std::move(update));
  return rid;
}

std::optional<updater::Update> PlatformState::update(std::uint64_t rid) {
  auto locked = m_updates.lock();
  auto it = locked->find(rid);
  if (it == locked->end()) return std::nullopt;
  return it->second;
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
  // Only the calls of platform_call_table() pass the access rights.
  if (module == "dialog") {
    dialog_command(call);
  } else if (module == "fs" || module == "updater") {
    // File and network work stays off the UI thread.
    bool is_fs = module == "fs";
    app.tasks().spawn([call, is_fs] { run_sync(*call, is_fs ? fs_command : updater_command); });
  } else if (module == "app") {
    run_sync(*call, app_command);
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
  } else {
    call->reply(fail(not_found_text(name), ErrorKind::kNotFound));
  }
}

}  // namespace tandemix::commands
