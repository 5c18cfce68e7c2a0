#pragma once
// Child processes with piped standard streams, each in a process group of its
// own so that it and everything it starts (npx starts node, node may start
// more) can be signalled and ended together.
//
// A ChildProcess owns its pid and its three pipe ends. stop() closes stdin,
// waits a grace period, sends SIGTERM to the group, waits again, sends
// SIGKILL to the group and reaps the child; the destructor does the same with
// short grace periods, so dropping a handle never leaves a process behind.
// Every live group is also remembered process-wide, and
// terminate_all_children() (run at exit too) kills whatever is left.
//
// Threading: write_stdin() and close_stdin() may be called from any thread
// (serialised inside); the stdout and stderr descriptors are meant to be read
// by one reader thread each; stop() may race with readers and writers (they
// see EOF or EPIPE).
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cancel.hpp"
#include "support/os.hpp"
#include "support/result.hpp"

namespace tandemix::process {

// What to start. The child inherits this process's environment, with `set`
// applied on top (in order) and `unset` removed. It inherits no descriptor
// but its three standard streams: everything above 2 is closed before exec,
// whatever opened it and however it was opened.
struct Command {
  std::string program;  // an absolute path; no PATH search is made
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset;
  std::optional<std::string> working_dir;
};

// How a child ended: exit status or the signal that ended it.
struct ExitStatus {
  bool exited = false;
  int code = 0;
  int signal = 0;
  std::string describe() const;  // "exit status 1", "signal 9"
};

class ChildProcess {
 public:
  // Starts the child. The error carries the operating system's text (no
  // such file, permission denied, missing working directory, ...).
  static Result<std::unique_ptr<ChildProcess>> spawn(const Command& command);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  int stdout_fd() const { return m_stdout.get(); }
  int stderr_fd() const { return m_stderr.get(); }
  // Readable once the child itself has ended, whoever still holds its
  // output (a program it started inherits stdout and stderr): -1 where the
  // kernel offers no process descriptor. Never reaps; poll_exit says how.
  int exit_fd() const { return m_exit.get(); }

  // Writes all of `data` to the child's stdin, waiting while the pipe is
  // full until `deadline` or a cancel. Fails when the child closed its end.
  Result<void> write_stdin(std::string_view data, std::chrono::steady_clock::time_point deadline,
                           const CancelToken& cancel = CancelToken::none());
  void close_stdin();

  // Non-blocking: the exit status once the child has ended (not reaped; stop
  // reaps it).
  std::optional<ExitStatus> poll_exit();

  // Ends the child and its group (see above) and reaps it. Idempotent;
  // returns how the child ended.
  ExitStatus stop(std::chrono::milliseconds stdin_grace = std::chrono::milliseconds(2000),
                  std::chrono::milliseconds term_grace = std::chrono::milliseconds(2000));

 private:
  ChildProcess() = default;

  std::mutex m_write_mutex;
  std::mutex m_stop_mutex;
  std::mutex m_status_mutex;  // guards m_status (poll_exit runs beside stop)
  pid_t m_pid = -1;
  UniqueFd m_stdin;  // guarded by m_write_mutex
  UniqueFd m_stdout;
  UniqueFd m_stderr;
  UniqueFd m_exit;  // a pidfd of the child
  std::optional<ExitStatus> m_status;
};

// Kills (SIGKILL) every process group started here that is still alive and
// reaps the leaders. For the application's quit path and at exit.
void terminate_all_children();

// The number of children started here and not yet reaped (tests).
size_t live_children();

// The user's home folder from the password database (for when HOME is
// unset); nothing when it has none.
std::optional<std::string> home_from_passwd();

}  // namespace tandemix::process
