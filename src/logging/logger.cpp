#include "logging/logger.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "support/log_text.hpp"
#include "support/os.hpp"

namespace tandemix::logging {
namespace {

// Records wait in memory and reach stderr in one write() per batch: a
// write() per record cost every command that logs (the page's calls run on
// the UI thread) a system call. A warning or an error takes everything held
// before it out at once, a timer empties the buffer every second, and
// flush() (exit, exec) does it on demand; so only Info and lower records of
// the last second can be lost, and only to a crash.
class BufferedStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Past this much held text the records go out without waiting (a burst
  // of debug output must not grow the buffer without bound).
  static constexpr std::size_t kMaxHeld = 64 * 1024;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    m_held.append(formatted.data(), formatted.size());
    if (m_held.size() >= kMaxHeld) flush_();
  }

  void flush_() override {
    if (m_held.empty()) return;
    // Nothing to tell if stderr is gone: the records are dropped.
    (void)write_all(STDERR_FILENO, m_held);
    m_held.clear();
  }

 private:
  std::string m_held;
};

constexpr auto kFlushInterval = std::chrono::seconds(1);

struct LoggerState {
  std::shared_mutex mutex;
  Filter filter;
  std::shared_ptr<spdlog::logger> sink;
  std::map<int, Listener> listeners;
  int next_listener = 0;
};

LoggerState& state() {
  static LoggerState s;
  return s;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool module_matches(std::string_view module, std::string_view target) {
  if (target.size() < module.size() || target.substr(0, module.size()) != module) return false;
  return target.size() == module.size() || target.substr(module.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kError:
      return spdlog::level::err;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kTrace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "INFO";
}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        filter.default_level = *level;
        filter.default_off = false;
      } else if (part == "off") {
        filter.default_off = true;
      } else {
        // A bare module name enables everything for it.
        filter.modules.push_back({std::string(part), Level::kTrace});
      }
      continue;
    }
    std::string_view module = trim(part.substr(0, eq));
    std::string_view level_text = trim(part.substr(eq + 1));
    if (module.empty()) continue;
    if (level_text == "off") {
      filter.off_modules.emplace_back(module);
    } else if (auto level = parse_level(level_text)) {
      filter.modules.push_back({std::string(module), *level});
    }
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  size_t best = 0;
  bool found = false;
  Level best_level = default_level;
  bool off = default_off;
  for (const auto& d : modules) {
    if (module_matches(d.module, target) && (!found || d.module.size() >= best)) {
      best = d.module.size();
      best_level = d.level;
      found = true;
      off = false;
    }
  }
  for (const auto& m : off_modules) {
    if (module_matches(m, target) && (!found || m.size() >= best)) {
      best = m.size();
      found = true;
      off = true;
    }
  }
  if (off) return false;
  return static_cast<int>(level) <= static_cast<int>(best_level);
}

void init_from_env() {
  const char* env = std::getenv("TANDEMIX_LOG");
  Filter filter = Filter::parse(env ? env : "");
  // The default level is Info whatever the environment says; module
  // directives are kept.
  filter.default_level = Level::kInfo;
  filter.default_off = false;
  set_filter(std::move(filter));
}

void set_filter(Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = std::move(filter);
  if (!s.sink) {
    s.sink = std::make_shared<spdlog::logger>("quillmar_tandemix",
                                              std::make_shared<BufferedStderrSink>());
    // The level is written by us (spdlog's own names would cut "warning").
    s.sink->set_pattern("[%Y-%m-%dT%H:%M:%SZ %v", spdlog::pattern_time_type::utc);
    s.sink->set_level(spdlog::level::trace);
    s.sink->flush_on(spdlog::level::warn);
    // spdlog's timer flushes the loggers it knows.
    spdlog::register_logger(s.sink);
    spdlog::flush_every(kFlushInterval);
    std::atexit(flush);
  }
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.filter.enabled(level, target);
}

// Messages quote outside text (errors, names, paths, answers): a newline or
// a terminal control in it must not end the record or forge another, and
// invalid UTF-8 must not reach the sink. The macros escape every argument;
// this escapes what else reaches a record (text already escaped stays as it
// is), keeping only a line break followed by a space: a record always starts
// with "[", and an indented line can only continue the one before it.
std::string detail::continued_lines(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  while (true) {
    const size_t newline = message.find('\n');
    out += log_safe(message.substr(0, newline));
    if (newline == std::string_view::npos) break;
    message.remove_prefix(newline + 1);
    const bool continuation = message.empty() || message.front() == ' ';
    out += continuation ? "\n" : "\\n";
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view raw_message) {
  const std::string message = detail::continued_lines(raw_message);
  auto& s = state();
  std::shared_lock lock(s.mutex);
  if (!s.sink) {
    lock.unlock();
    set_filter(Filter{});
    lock.lock();
  }
  s.sink->log(to_spdlog(level), "{:<5} {}] {}", level_name(level), target, message);
  for (auto& [id, listener] : s.listeners) listener(level, target, message);
}

void flush() {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  if (s.sink) s.sink->flush();
}

int add_listener(Listener listener) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  int id = ++s.next_listener;
  s.listeners.emplace(id, std::move(listener));
  return id;
}

void remove_listener(int id) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.listeners.erase(id);
}

}  // namespace tandemix::logging
