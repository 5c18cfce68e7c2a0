/*
 * Lists the platform calls the interface may make, with the shapes of their arguments and answers,
 * and holds arguments to those shapes. unknown_key walks a JSON object against a record's shape,
 * descending into nested records, and returns the first key the shape does not name.
 * read_platform_args runs it before decoding. The ChannelRef codec accepts three spellings of a
 * progress channel and writes the prefixed text form. Its shape is the progress messages' shape,
 * which unknown_key recognises so that it does not check the channel's own keys.
 */
#include "commands/platform_calls.hpp"

#include <charconv>

#include "updater/updater.hpp"

namespace tandemix::commands {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// A plain function, so its address fits a row's shape pointer.
template <class T>
JsonShape shape_of() {
  return json_shape<T>();
}

// Answers that are a record or may be null.
JsonShape update_answer() { return json_shape<std::optional<UpdateRecord>>(); }

}  // namespace

std::span<const PlatformCallRow> platform_call_table() {
  // A function-local static, built once; the returned span stays valid for the life of the
  // process.
  static const PlatformCallRow rows[] = {
      {"plugin:dialog|open", &shape_of<DialogOpenArgs>, nullptr},
      {"plugin:dialog|ask", &shape_of<DialogAskArgs>, nullptr},
      {"plugin:dialog|confirm", &shape_of<DialogConfirmArgs>, nullptr},
      {"plugin:fs|read_file", &shape_of<FsReadArgs>, nullptr},
      {"plugin:shell|open", &shape_of<ShellOpenArgs>, nullptr},
      {"plugin:app|version", nullptr, nullptr},
      {"plugin:updater|check", nullptr, &update_answer},
      {"plugin:updater|download_and_install", &shape_of<UpdaterDownloadArgs>, nullptr},
      {"plugin:process|restart", nullptr, nullptr},
  };
  return rows;
}

std::optional<ArgumentRefusal> unknown_key(const Json& value, const JsonShape& shape) {
  // Non-objects, and shapes without a record name, are not checked here; decoding decides whether
  // they fit.
  if (!value.is_object() || shape.record.empty()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const JsonShapeField* known = nullptr;
    std::string names;
    // The list is only for the refusal text, such as "`path`, `options`".
    for (const auto& field : shape.fields) {
      if (field.name == it.key()) known = &field;
      names += (names.empty() ? "`" : ", `") + std::string(field.name) + "`";
    }
    if (!known)
      return ArgumentRefusal{it.key(),
                             "unknown field `" + it.key() + "`, expected one of " + names};
    // Records nested in the arguments are held to their own keys; the
    // channel's shape is that of its messages, not of its form.
    if (known->shape && !it.value().is_string() && !it.value().is_number()) {
      const JsonShape inner = known->shape();
      if (inner.record == updater::progress_message_shape().record) continue;
      if (auto nested = unknown_key(it.value(), inner)) {
        // Each level replaces the key on the way out, so the refusal names the top-level argument,
        // for example "options", while the reason keeps the inner key.
        nested->key = it.key();
        return nested;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tandemix::commands

namespace tandemix {

Result<commands::ChannelRef> JsonCodec<commands::ChannelRef>::read(const Json& value) {
  auto refuse = [&] { return json_detail::refuse(json_detail::invalid_type(value, "a channel")); };
  // Negative or fractional numbers are not unsigned, so they fall through to the refusal.
  if (value.is_number_unsigned()) return commands::ChannelRef{value.get<uint64_t>()};
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!text.starts_with(commands::kChannelPrefix)) return refuse();
    const char* begin = text.data() + commands::kChannelPrefix.size();
    const char* end = text.data() + text.size();
    uint64_t id = 0;
    auto [at, error] = std::from_chars(begin, end, id);
    // Refuses an empty id, trailing characters and overflow: "__CHANNEL__:42" gives 42,
    // "__CHANNEL__:42x" is refused.
    if (error != std::errc() || at != end || begin == end) return refuse();
    return commands::ChannelRef{id};
  }
  // The object form must have exactly the one key "id".
  if (value.is_object() && value.size() == 1 && value.contains("id") &&
      value["id"].is_number_unsigned())
    return commands::ChannelRef{value["id"].get<uint64_t>()};
  return refuse();
}

Json JsonCodec<commands::ChannelRef>::write(const commands::ChannelRef& channel) {
  // Always the text form, so a channel read from a number or an object is written back as
  // "__CHANNEL__:{id}".
  return std::string(commands::kChannelPrefix) + std::to_string(channel.id);
}

JsonShape JsonCodec<commands::ChannelRef>::shape() { return updater::progress_message_shape(); }

// The page receives these: it must know each kind.
JsonShape JsonCodec<commands::ProgressMessage>::shape() {
  return updater::progress_message_shape(updater::MessageKinds::kEachIsAKind);
}

}  // namespace tandemix
