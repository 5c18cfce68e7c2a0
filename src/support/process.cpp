#include "support/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

extern char** environ;

namespace tandemix::process {

namespace {

using namespace std::chrono_literals;

// Leaders of the process groups started here and not reaped yet.
std::mutex& live_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<pid_t>& live_groups() {
  static std::set<pid_t> groups;
  return groups;
}

bool is_live(pid_t pid) {
  std::lock_guard lock(live_mutex());
  return live_groups().count(pid) != 0;
}

void forget(pid_t pid) {
  std::lock_guard lock(live_mutex());
  live_groups().erase(pid);
}

ExitStatus status_of(int wait_status) {
  ExitStatus status;
  if (WIFEXITED(wait_status)) {
    status.exited = true;
    status.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    status.signal = WTERMSIG(wait_status);
  }
  return status;
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exited = true;
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// Writes to a pipe whose reader is gone must fail with EPIPE, not end the
// application; the children get the default disposition back before exec.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    // The handler's statics exist before it is registered, so they are
    // destroyed only after it has run.
    live_mutex();
    live_groups();
    std::atexit(terminate_all_children);
  });
}

// Closes every descriptor above 2 but `keep` (the exec report, itself
// close-on-exec). Close-on-exec on our own descriptors is not enough: a
// library's descriptor (a connection, a wake-up pair) may lack it, and a
// server must never hold the application's live connections. Runs between
// fork and exec: system calls only.
void close_inherited(int keep) {
  auto close_span = [](unsigned first, unsigned last) {
    if (first > last) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
    // Kernels before 5.9: one by one, up to the descriptor limit.
    rlimit limit{};
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? limit.rlim_cur
                     : 65536;
    if (top > 1048576) top = 1048576;
    for (rlim_t fd = first; fd < top && fd <= last; ++fd) ::close(static_cast<int>(fd));
  };
  const auto kept = static_cast<unsigned>(keep);
  close_span(3, kept - 1);
  close_span(kept + 1, ~0U);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Children are forked on one thread that lives as long as the process. Each
// child asks the kernel for SIGKILL when the thread that forked it ends
// (PR_SET_PDEATHSIG): that has to mean "when the application ends, however
// it ends", also killed outright, and never "when an idle worker retires".
// Its queue is never destroyed: the thread runs until the process is gone.
class ForkThread {
 public:
  static ForkThread& instance() {
    static ForkThread* thread = new ForkThread();
    return *thread;
  }
  // Runs `work` on the fork thread and waits for it.
  void run(const std::function<void()>& work) {
    Job job{&work};
    {
      std::lock_guard lock(m_mutex);
      m_jobs.push_back(&job);
    }
    m_cv.notify_all();
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* work;
    bool done = false;
  };
  ForkThread() {
    std::thread([this] {
      std::unique_lock lock(m_mutex);
      for (;;) {
        m_cv.wait(lock, [&] { return !m_jobs.empty(); });
        Job* job = m_jobs.front();
        m_jobs.erase(m_jobs.begin());
        lock.unlock();
        (*job->work)();
        lock.lock();
        job->done = true;
        m_cv.notify_all();
      }
    }).detach();
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Job*> m_jobs;
};

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status {}", code);
  return fmt::format("signal {}", signal);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const Command& command) {
  ignore_sigpipe_once();
  if (command.program.empty() || has_nul(command.program))
    return fail("Invalid program path", ErrorKind::kInvalidInput);
  for (const auto& arg : command.args)
    if (has_nul(arg)) return fail("Invalid argument: it contains a NUL", ErrorKind::kInvalidInput);
  for (const auto& [name, value] : command.set)
    if (name.empty() || has_nul(name) || has_nul(value) || name.find('=') != std::string::npos)
      return fail("Invalid environment variable name or value", ErrorKind::kInvalidInput);
  if (command.working_dir && has_nul(*command.working_dir))
    return fail("Invalid working directory", ErrorKind::kInvalidInput);

  // Everything the child needs is built before fork: only async-signal-safe
  // calls run between fork and exec.
  std::vector<std::string> env_strings;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto overridden = [&](std::string_view name) {
    for (const auto& unset : command.unset)
      if (unset == name) return true;
    for (const auto& [set_name, value] : command.set)
      if (set_name == name) return true;
    return false;
  };
  for (char** entry = environ; entry && *entry; ++entry)
    if (!overridden(name_of(*entry))) env_strings.emplace_back(*entry);
  for (size_t i = 0; i < command.set.size(); ++i) {
    // A later entry of the same name wins.
    bool later = false;
    for (size_t j = i + 1; j < command.set.size(); ++j)
      later = later || command.set[j].first == command.set[i].first;
    if (!later) env_strings.push_back(command.set[i].first + "=" + command.set[i].second);
  }
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings;
  arg_strings.push_back(command.program);
  arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const char* working_dir = command.working_dir ? command.working_dir->c_str() : nullptr;

  // Every end is close-on-exec, and the child closes everything above 2
  // anyway: it keeps only what it dup2()s onto 0, 1 and 2. It never runs
  // these owners' destructors: it leaves by exec or _exit.
  Pipe in_pipe = TRY(open_pipe(O_CLOEXEC));
  Pipe out_pipe = TRY(open_pipe(O_CLOEXEC));
  Pipe err_pipe = TRY(open_pipe(O_CLOEXEC));
  Pipe exec_pipe = TRY(open_pipe(O_CLOEXEC));
  const int child_stdin = in_pipe.read.get();
  const int child_stdout = out_pipe.write.get();
  const int child_stderr = err_pipe.write.get();
  const int exec_report = exec_pipe.write.get();

  // Held across fork so that terminate_all_children never misses a group
  // whose leader exists but is not recorded yet.
  std::unique_lock live_lock(live_mutex());
  const pid_t parent = ::getpid();
  pid_t pid = -1;
  int fork_error = 0;
  ForkThread::instance().run([&] {
    pid = ::fork();
    fork_error = errno;
    if (pid != 0) return;
    // A server must not outlive the application: killed with it even when
    // the application itself is killed. Too late if it is already gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    ::dup2(child_stdin, 0);
    ::dup2(child_stdout, 1);
    ::dup2(child_stderr, 2);
    close_inherited(exec_report);
    int code = 0;
    if (working_dir && ::chdir(working_dir) != 0) {
      code = errno;
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      code = errno;
    }
    ssize_t ignored = ::write(exec_report, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  });
  if (pid > 0) {
    ::setpgid(pid, pid);  // also from here: no race with a signal sent right away
    live_groups().insert(pid);
  }
  live_lock.unlock();

  // The child's ends are the child's now; the exec report's write end must
  // go for the read below to see the end of file when exec succeeds.
  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();
  exec_pipe.write.reset();
  if (pid < 0) return fail(os_error_text(fork_error));

  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe.read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  exec_pipe.read.reset();
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget(pid);
    return fail(os_error_text(child_error));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->m_pid = pid;
  child->m_stdin = std::move(in_pipe.write);
  child->m_stdout = std::move(out_pipe.read);
  child->m_stderr = std::move(err_pipe.read);
#ifdef SYS_pidfd_open
  // The child is not reaped before stop(), so the pid still names it here.
  // The descriptor is close-on-exec.
  if (int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); exit_fd >= 0)
    child->m_exit = UniqueFd(exit_fd);
#endif
  const int input = child->m_stdin.get();
  ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
  return child;
}

ChildProcess::~ChildProcess() {
  stop(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
}

Result<void> ChildProcess::write_stdin(std::string_view data,
                                       std::chrono::steady_clock::time_point deadline,
                                       const CancelToken& cancel) {
  std::lock_guard lock(m_write_mutex);
  while (!data.empty()) {
    if (!m_stdin) return fail("The server's input is closed", ErrorKind::kNetwork);
    ssize_t written = ::write(m_stdin.get(), data.data(), data.size());
    if (written > 0) {
      data.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == EPIPE) return fail("The server closed its input", ErrorKind::kNetwork);
      return fail("Failed to write to the server: " + os_error_text(errno), ErrorKind::kNetwork);
    }
    // The pipe is full: the server is not reading. Wait in short slices so a
    // cancel or the deadline ends the wait.
    if (cancel.is_cancelled()) return fail("Request cancelled", ErrorKind::kCancelled);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("Timed out writing to the server", ErrorKind::kTimeout);
    auto slice = std::min<std::chrono::milliseconds>(
        50ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
    pollfd fd{m_stdin.get(), POLLOUT, 0};
    ::poll(&fd, 1, static_cast<int>(slice.count()));
  }
  return {};
}

void ChildProcess::close_stdin() {
  std::lock_guard lock(m_write_mutex);
  m_stdin.reset();
}

std::optional<ExitStatus> ChildProcess::poll_exit() {
  {
    std::lock_guard lock(m_status_mutex);
    if (m_status) return m_status;
  }
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::nullopt;
  if (info.si_pid == 0) return std::nullopt;
  return status_of(info);
}

ExitStatus ChildProcess::stop(std::chrono::milliseconds stdin_grace,
                              std::chrono::milliseconds term_grace) {
  std::lock_guard stop_lock(m_stop_mutex);
  {
    std::lock_guard lock(m_status_mutex);
    if (m_status) return *m_status;
  }
  if (m_pid <= 0) return ExitStatus{};
  if (!is_live(m_pid)) {
    // Already ended and reaped by terminate_all_children.
    std::lock_guard lock(m_status_mutex);
    m_status = ExitStatus{};
    return *m_status;
  }

  auto wait_exit = [&](std::chrono::milliseconds grace) {
    auto until = std::chrono::steady_clock::now() + grace;
    while (true) {
      if (poll_exit()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  };

  // The leader stays unreaped (a zombie at worst) until the end, so the
  // group id cannot be reused by an unrelated process while we signal it.
  close_stdin();
  bool exited = wait_exit(stdin_grace);
  ::kill(-m_pid, SIGTERM);
  if (!exited) wait_exit(term_grace);
  ::kill(-m_pid, SIGKILL);
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(m_pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  ExitStatus ended = reaped == m_pid ? status_of(status) : ExitStatus{};
  {
    std::lock_guard lock(m_status_mutex);
    m_status = ended;
  }
  forget(m_pid);
  return ended;
}

void terminate_all_children() {
  std::set<pid_t> groups;
  {
    std::lock_guard lock(live_mutex());
    groups.swap(live_groups());
  }
  for (pid_t pid : groups) ::kill(-pid, SIGKILL);
  for (pid_t pid : groups) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

size_t live_children() {
  std::lock_guard lock(live_mutex());
  return live_groups().size();
}

std::optional<std::string> home_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  if (!found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace tandemix::process
