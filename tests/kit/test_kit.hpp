#pragma once
// Shared helpers for tests: a temporary data folder, whole-file reads and
// writes, a log capture, a recording event sink and an App wired to them.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "logging/logger.hpp"
#include "main/dispatcher.hpp"
#include "platform/platform.hpp"

namespace tandemix::testkit {

// A fresh folder under the system temp dir, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Writes `bytes` as the whole file at `path`, making its folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file at `path`, byte for byte; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// `text` as one single-quoted /bin/sh word.
std::string shell_quote(std::string_view text);

// Moves the process's working directory to `dir` while it lives.
class CwdGuard {
 public:
  explicit CwdGuard(const std::filesystem::path& dir) : m_old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() { std::filesystem::current_path(m_old); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::filesystem::path m_old;
};

struct LogRecord {
  logging::Level level;
  std::string target;
  std::string message;
};

// Captures every log record written while it lives (all threads).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;
  // The messages written at warn or error: what a user reading the log at
  // its default level is told of a failure. Those of `skipped_target` (a
  // part the test gives nothing to talk to) are left out.
  std::vector<std::string> warnings(std::string_view skipped_target = {}) const;
  bool contains(std::string_view fragment) const;
  size_t count(std::string_view fragment) const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<LogRecord> m_records;
  int m_id;
};

struct EmittedEvent {
  std::string name;
  Json payload;
};

// Records emitted events; can be told to fail emits.
class RecordingEventSink : public platform::EventSink {
 public:
  Result<void> emit(std::string_view name, const Json& payload) override;
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  // Waits until an event named `name` whose payload `matches` has been
  // recorded; false when `timeout` passed first.
  bool wait_for(
      std::string_view name,
      const std::function<bool(const Json&)>& matches = [](const Json&) { return true; },
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for(std::string_view name, std::chrono::milliseconds timeout) const {
    return wait_for(
        name, [](const Json&) { return true; }, timeout);
  }
  void clear();
  void set_fail(bool fail) { m_fail = fail; }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_recorded;
  std::vector<EmittedEvent> m_events;
  bool m_fail = false;
};

// Files and folders the user chose in the native file dialog or dropped on
// the window, admitted the way the desktop admits them (folders with
// everything below them, as a drop does): what lets the page add them to
// the resources and read them.
void choose(App& app, const std::vector<std::filesystem::path>& paths);

// An answer as one comparable text: "ok {json}" or "error {rejection}", so
// a single EXPECT_EQ checks both which it was and what it said.
std::string answer_text(const dispatch::Answer& answer);

// An App on a temporary data folder with the database initialised and the
// managed state registered, as start-up builds it.
class TestApp {
 public:
  explicit TestApp(EndpointSet endpoints = loopback_endpoints(), bool init_database = true);
  ~TestApp();
  App& app() { return *m_app; }
  RecordingEventSink& events() { return *m_events; }
  const std::filesystem::path& data_dir() const { return m_dir.path(); }

  // Runs a command through the real dispatcher and waits for its answer.
  dispatch::Answer invoke(std::string_view name, const Json& payload = Json::object());
  dispatch::Answer invoke_text(std::string_view name, std::string_view json_text);

  // Every outside address pointing at an unused loopback port.
  static EndpointSet loopback_endpoints();

 private:
  TempDir m_dir;
  std::shared_ptr<RecordingEventSink> m_events;
  std::unique_ptr<App> m_app;
};

// The desktop's opener as the file commands use it: what it was handed, in
// order; with `failure` set it refuses instead, as a desktop without a
// handler for the file does.
class RecordingOpener : public platform::Opener {
 public:
  Result<void> open_url(const std::string& url) override { return record(url); }
  Result<void> open_path(const std::string& path) override { return record(path); }
  std::vector<std::string> opened() {
    std::lock_guard lock(m_mutex);
    return m_opened;
  }
  std::string failure;

 private:
  Result<void> record(const std::string& target) {
    if (!failure.empty()) return fail(failure);
    std::lock_guard lock(m_mutex);
    m_opened.push_back(target);
    return {};
  }
  std::mutex m_mutex;
  std::vector<std::string> m_opened;
};

// The account tests hand files to as "another account" (nobody).
inline constexpr uid_t kOtherUid = 65534;

// What `body` answers when run without root's rights: directly for any
// other user, else in a forked child that drops to `uid` (groups, gid and
// uid) first and hands the answer back through a pipe. Fails only when the
// child cannot drop to it, or dies.
Result<std::string> as_unprivileged(const std::function<std::string()>& body,
                                    uid_t uid = kOtherUid);

}  // namespace tandemix::testkit
