#pragma once
// The arguments and answers of the platform calls the interface makes, as
// records: one declaration each drives the reading here and the page
// contract's comparison (platform_call_table). Arguments are read strictly:
// a key a record does not name is refused, so a misspelt option fails the
// call instead of falling back to a default.
//
// Plain values; the table is constant.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

// "plugin:dialog|open" {options}
struct DialogOpenOptions {
  std::optional<std::string> title;
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::optional<bool> recursive;
};
inline auto json_fields(const DialogOpenOptions*) {
  return std::make_tuple(json_field("title", &DialogOpenOptions::title),
                         json_field("multiple", &DialogOpenOptions::multiple),
                         json_field("directory", &DialogOpenOptions::directory),
                         json_field("recursive", &DialogOpenOptions::recursive));
}
struct DialogOpenArgs {
  std::optional<DialogOpenOptions> options;
};
inline auto json_fields(const DialogOpenArgs*) {
  return std::make_tuple(json_field("options", &DialogOpenArgs::options));
}

// "plugin:dialog|ask"
struct DialogAskArgs {
  std::string message;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> yes_button_label;
  // Without it the dialog has one button.
  std::optional<std::string> no_button_label;
};
inline auto json_fields(const DialogAskArgs*) {
  return std::make_tuple(json_field("message", &DialogAskArgs::message),
                         json_field("title", &DialogAskArgs::title),
                         json_field("kind", &DialogAskArgs::kind),
                         json_field("yesButtonLabel", &DialogAskArgs::yes_button_label),
                         json_field("noButtonLabel", &DialogAskArgs::no_button_label));
}

// "plugin:dialog|confirm" (and "message", which has no cancel button)
struct DialogConfirmArgs {
  std::string message;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> ok_button_label;
  std::optional<std::string> cancel_button_label;
};
inline auto json_fields(const DialogConfirmArgs*) {
  return std::make_tuple(json_field("message", &DialogConfirmArgs::message),
                         json_field("title", &DialogConfirmArgs::title),
                         json_field("kind", &DialogConfirmArgs::kind),
                         json_field("okButtonLabel", &DialogConfirmArgs::ok_button_label),
                         json_field("cancelButtonLabel", &DialogConfirmArgs::cancel_button_label));
}

// "plugin:fs|read_file" {path, options: {baseDir}}
struct FsPathOptions {
  std::optional<int32_t> base_dir;
};
inline auto json_fields(const FsPathOptions*) {
  return std::make_tuple(json_field("baseDir", &FsPathOptions::base_dir));
}
struct FsReadArgs {
  std::string path;
  std::optional<FsPathOptions> options;
};
inline auto json_fields(const FsReadArgs*) {
  return std::make_tuple(json_field("path", &FsReadArgs::path),
                         json_field("options", &FsReadArgs::options));
}

// "plugin:shell|open" {path, with}
struct ShellOpenArgs {
  std::string path;
  std::optional<std::string> with;
};
inline auto json_fields(const ShellOpenArgs*) {
  return std::make_tuple(json_field("path", &ShellOpenArgs::path),
                         json_field("with", &ShellOpenArgs::with));
}

// The page's progress channel: "__CHANNEL__:{id}", the id, or {"id": id}.
// Its shape is that of the messages it carries.
struct ChannelRef {
  uint64_t id = 0;
};

}  // namespace tandemix::commands

namespace tandemix {
template <>
struct JsonCodec<commands::ChannelRef> {
  static Result<commands::ChannelRef> read(const Json& value);
  static Json write(const commands::ChannelRef& channel);
  static JsonShape shape();
};
}  // namespace tandemix

namespace tandemix::commands {

// The event that carries a progress channel's messages to the page.
inline constexpr std::string_view kChannelEvent = "bridge:channel";
// One progress message of a download, as the updater writes it.
struct ProgressMessage {
  Json value;
};

}  // namespace tandemix::commands

namespace tandemix {
template <>
struct JsonCodec<commands::ProgressMessage> {
  static Result<commands::ProgressMessage> read(const Json& value) {
    return commands::ProgressMessage{value};
  }
  static Json write(const commands::ProgressMessage& message) { return message.value; }
  static JsonShape shape();
};
}  // namespace tandemix

namespace tandemix::commands {

// The payload of kChannelEvent: a message for the page's channel `id`.
struct ChannelMessage {
  uint64_t id = 0;
  ProgressMessage message;
};
inline auto json_fields(const ChannelMessage*) {
  return std::make_tuple(json_field("id", &ChannelMessage::id),
                         json_field("message", &ChannelMessage::message));
}

// "plugin:updater|download_and_install" {rid, onEvent}
struct UpdaterDownloadArgs {
  uint64_t rid = 0;
  std::optional<ChannelRef> on_event;
};
inline auto json_fields(const UpdaterDownloadArgs*) {
  return std::make_tuple(json_field("rid", &UpdaterDownloadArgs::rid),
                         json_field("onEvent", &UpdaterDownloadArgs::on_event));
}

// The answer of "plugin:updater|check" when there is an update.
struct UpdateRecord {
  uint64_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  Json raw_json;
};
inline auto json_fields(const UpdateRecord*) {
  return std::make_tuple(
      json_field("rid", &UpdateRecord::rid),
      json_field("currentVersion", &UpdateRecord::current_version),
      json_field("version", &UpdateRecord::version), json_field("date", &UpdateRecord::date),
      json_field("body", &UpdateRecord::body), json_field("rawJson", &UpdateRecord::raw_json));
}

// One platform call the interface makes: its full name, its arguments'
// record (nullptr: none) and its answer's shape (nullptr: a plain value).
struct PlatformCallRow {
  std::string_view name;
  JsonShapeOf args = nullptr;
  JsonShapeOf answer = nullptr;
};
std::span<const PlatformCallRow> platform_call_table();

// Reads `args` as T, refusing any key T (or a record nested in it) does not
// name. The reason names the key; callers word it as an invalid argument.
struct ArgumentRefusal {
  std::string key;
  std::string reason;
};
template <class T>
Result<T, ArgumentRefusal> read_platform_args(const Json& args);

std::optional<ArgumentRefusal> unknown_key(const Json& value, const JsonShape& shape);

template <class T>
Result<T, ArgumentRefusal> read_platform_args(const Json& args) {
  if (auto refused = unknown_key(args, json_shape<T>())) return tl::unexpected(*refused);
  auto value = read_json<T>(args);
  if (!value) return tl::unexpected(ArgumentRefusal{"", value.error().message()});
  return std::move(*value);
}

}  // namespace tandemix::commands
