/*
 * Holds shared test helpers: a temporary directory removed on destruction, whole-file read and
 * write, shell quoting, a log listener that keeps records, and an event sink that records emits
 * and lets tests wait on them. TestApp builds an app inside its own temporary tree and calls
 * commands synchronously. When the test runs as root, as_unprivileged runs a check in a forked
 * child under another uid.
 */
#include "kit/test_kit.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "db/database.hpp"
#include "file_policy/grants.hpp"
#include "main/bootstrap.hpp"
#include "workspace/startup.hpp"

namespace tandemix::testkit {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in templ's buffer in place and creates a unique
  // directory; a failure throws.
  std::string templ = (std::filesystem::temp_directory_path() / "tandemix-test-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  m_path = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away before removing.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(m_path, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;  // a folder that cannot be made fails the write below
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  // In blocks: the kit is compiled without optimisation, where a character
  // at a time costs seconds on a sanitised executable's tens of megabytes.
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char block[1 << 16];
  // A short final block makes read fail while gcount still holds its bytes. E.g. for a 70000-byte
  // file, 65536 bytes are appended, then 4464, and the loop stops when gcount is zero.
  while (in.read(block, sizeof block) || in.gcount() > 0)
    bytes.append(block, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Wraps the text in single quotes and turns each embedded quote into close, escaped quote and
// reopen: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

LogCapture::LogCapture() {
  // The listener captures this, so the destructor removes it before the members go; appends lock
  // because logging may come from any thread.
  m_id = logging::add_listener(
      [this](logging::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(m_mutex);
        m_records.push_back({level, std::string(target), std::string(message)});
      });
}
LogCapture::~LogCapture() { logging::remove_listener(m_id); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(m_mutex);
  return m_records;
}
std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  for (const auto& r : m_records) out.push_back(r.message);
  return out;
}
std::vector<std::string> LogCapture::warnings(std::string_view skipped_target) const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  for (const auto& r : m_records)
    if (r.level <= logging::Level::kWarn && r.target != skipped_target) out.push_back(r.message);
  return out;
}
bool LogCapture::contains(std::string_view fragment) const { return count(fragment) > 0; }
size_t LogCapture::count(std::string_view fragment) const {
  std::lock_guard lock(m_mutex);
  size_t n = 0;
  for (const auto& r : m_records)
    if (r.message.find(fragment) != std::string::npos) ++n;
  return n;
}
void LogCapture::clear() {
  std::lock_guard lock(m_mutex);
  m_records.clear();
}

Result<void> RecordingEventSink::emit(std::string_view name, const Json& payload) {
  // With m_fail set, nothing is recorded and no waiter is notified.
  if (m_fail) return fail("emit failed: no window");
  {
    std::lock_guard lock(m_mutex);
    m_events.push_back({std::string(name), payload});
  }
  m_recorded.notify_all();
  return {};
}
bool RecordingEventSink::wait_for(std::string_view name,
                                  const std::function<bool(const Json&)>& matches,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // Every notify rescans all events, so an event emitted before the call also satisfies it; false
  // when the timeout passes first.
  return m_recorded.wait_for(lock, timeout, [&] {
    for (const auto& e : m_events)
      if (e.name == name && matches(e.payload)) return true;
    return false;
  });
}
std::vector<EmittedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}
std::vector<EmittedEvent> RecordingEventSink::events_named(std::string_view name) const {
  std::lock_guard lock(m_mutex);
  std::vector<EmittedEvent> out;
  for (const auto& e : m_events)
    if (e.name == name) out.push_back(e);
  return out;
}
void RecordingEventSink::clear() {
  std::lock_guard lock(m_mutex);
  m_events.clear();
}

EndpointSet TestApp::loopback_endpoints() { return EndpointSet::offline(); }

void choose(App& app, const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> chosen;
  for (const auto& path : paths) chosen.push_back(path.string());
  file_policy::admit_chosen(app, chosen, true);
}

TestApp::TestApp(EndpointSet endpoints, bool init_database) {
  m_events = std::make_shared<RecordingEventSink>();
  AppPaths paths{m_dir.path() / "data", m_dir.path() / "resources", m_dir.path() / "home"};
  std::filesystem::create_directories(paths.resource_dir);
  std::filesystem::create_directories(paths.home_dir);
  m_app = build_app(paths, std::move(endpoints), m_events);
  if (init_database) {
    auto conn = workspace::init_workspace_db(*m_app);
    // A failed database init is recorded as a test failure, and construction still goes on.
    if (!conn) ADD_FAILURE() << "init_db failed: " << conn.error().message();
  }
}

TestApp::~TestApp() {
  // Waits for the app's tasks before its members are destroyed.
  if (m_app) m_app->tasks().wait_idle();
}

std::string answer_text(const dispatch::Answer& answer) {
  return answer ? "ok " + *answer : "error " + answer.error().message();
}

dispatch::Answer TestApp::invoke(std::string_view name, const Json& payload) {
  std::promise<dispatch::Answer> promise;
  auto future = promise.get_future();
  // The callback sets the promise; future.get blocks until it does, whether dispatch answers
  // inline or from another thread. An unhandled name returns not-found without waiting.
  bool handled = dispatch::dispatch(
      *m_app, name, payload, [&promise](dispatch::Answer a) { promise.set_value(std::move(a)); });
  if (!handled) return fail(dispatch::not_found_text(name), ErrorKind::kNotFound);
  return future.get();
}

dispatch::Answer TestApp::invoke_text(std::string_view name, std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return fail(parsed.error().wrap("bad test JSON"));
  return invoke(name, *parsed);
}

Result<std::string> as_unprivileged(const std::function<std::string()>& body, uid_t uid) {
  // Without root, the body runs in this process under the current uid.
  if (::geteuid() != 0) return body();
  int fds[2];
  if (::pipe(fds) != 0) return fail("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Groups are cleared and the gid set while still root, before setuid gives up that right; uid
    // also serves as the gid, and geteuid confirms the drop.
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 &&
                         ::geteuid() == uid;
    // The body runs only after a confirmed drop; otherwise the child exits with 3.
    const std::string answer = dropped ? body() : "";
    size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t written = ::write(fds[1], answer.data() + sent, answer.size() - sent);
      if (written <= 0) break;
      sent += static_cast<size_t>(written);
    }
    ::_exit(dropped && sent == answer.size() ? 0 : 3);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[512];
  // Reading to end-of-file before waitpid keeps a child with a large answer from blocking on a
  // full pipe.
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<size_t>(got));
  ::close(fds[0]);
  int status = 0;
  // A failed fork also ends here: the read got end-of-file at once, because the only write end had
  // been closed.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return fail("the check could not run as uid " + std::to_string(uid) +
                " (no setuid in this environment)");
  return answer;
}

}  // namespace tandemix::testkit
