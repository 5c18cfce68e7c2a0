#pragma once
// The process-wide logger. Records carry a level, a target (the module path,
// e.g. "quillmar_tandemix::db") and a message, and go to stderr with a time
// stamp to the second. Filtering follows the directives of the
// TANDEMIX_LOG environment variable ("info,quillmar_tandemix::mcp=debug");
// the bare default level is always Info.
//
// Thread-safe: records may be written from any thread.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/log_text.hpp"

namespace tandemix::logging {

enum class Level { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

std::string_view level_name(Level level);

struct Directive {
  std::string module;  // empty for the default level
  Level level;
};

// Parses the filter text into directives. Unknown levels and empty parts are
// skipped; "off" for a module silences it.
struct Filter {
  Level default_level = Level::kInfo;
  bool default_off = false;
  std::vector<Directive> modules;  // longest matching prefix wins
  std::vector<std::string> off_modules;

  static Filter parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;
};

// Installs the filter built from the environment with the default level forced
// to Info, and the stderr sink. Idempotent.
void init_from_env();
void set_filter(Filter filter);
bool enabled(Level level, std::string_view target);
// Writes one record: control characters and invalid UTF-8 in the message
// are escaped (log_safe), so a record is valid text that no message can
// end early or forge; only a line break followed by a space (an indented
// continuation line) is kept. The TLOG macros escape every argument whole
// before it reaches the message, so only the format string's own line
// breaks (and those of `Lines`) continue a record: outside text holding
// "\n [2026-…" cannot start a line that differs from a record only by its
// leading space.
void write(Level level, std::string_view target, std::string_view message);

// Text of several indented lines that our own code built for one record (a
// conversation or tool-call summary). Its builder escaped every outside
// piece with log_safe as it went, so its line breaks are its own: they
// continue the record as the format string's do. Nothing else keeps a line
// break of an argument.
struct Lines {
  std::string_view text;
};

namespace detail {

// "\n" for every line break not followed by a space, and log_safe for the
// rest: the form of a record's text.
std::string continued_lines(std::string_view text);

// One argument of a record as it is formatted: numbers as they are, every
// text (and anything else, formatted first) escaped.
template <typename T>
auto log_arg(const T& value) {
  if constexpr (std::is_same_v<T, Lines>) {
    return continued_lines(value.text);
  } else if constexpr (std::is_same_v<T, char>) {
    return log_safe(std::string_view(&value, 1));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return log_safe(std::string_view(value));
  } else {
    // A copy: fmt takes views (fmt::join) only as temporaries.
    T copy = value;
    return log_safe(fmt::format("{}", std::move(copy)));
  }
}

template <typename T>
using log_arg_t = decltype(log_arg(std::declval<const T&>()));

}  // namespace detail

// The message of a record: the format string checked at compile time
// against the arguments as they are formatted, each escaped.
template <typename... Args>
std::string format_record(fmt::format_string<detail::log_arg_t<Args>...> format,
                          const Args&... args) {
  return fmt::format(fmt::runtime(fmt::string_view(format)), detail::log_arg(args)...);
}
// Writes the records held so far to stderr: before exec, and wherever a
// reader of stderr needs the lines now.
void flush();

// Extra receivers of every record that passes the filter (tests capture logs
// this way). Returns an id for remove_listener.
using Listener = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_listener(Listener listener);
void remove_listener(int id);

}  // namespace tandemix::logging

#define TLOG_AT(lvl, target, ...)                                                               \
  do {                                                                                          \
    if (::tandemix::logging::enabled(lvl, target))                                              \
      ::tandemix::logging::write(lvl, target, ::tandemix::logging::format_record(__VA_ARGS__)); \
  } while (0)
#define TLOG_ERROR(target, ...) TLOG_AT(::tandemix::logging::Level::kError, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_AT(::tandemix::logging::Level::kWarn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_AT(::tandemix::logging::Level::kInfo, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_AT(::tandemix::logging::Level::kDebug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TLOG_AT(::tandemix::logging::Level::kTrace, target, __VA_ARGS__)
