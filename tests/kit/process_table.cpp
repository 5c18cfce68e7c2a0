/*
 * Reads the process table from /proc and treats a process that vanishes mid-read as gone instead
 * of as an error. listed_processes gives the numeric entries, process_file reads one file whole,
 * and process_status parses state and parent from stat. The searches build on these:
 * processes_with matches command lines, own_processes_with walks each match's parents looking for
 * this process, and os_children keeps processes whose parent is this one.
 */
#include "kit/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "support/os.hpp"

namespace tandemix::testkit {

namespace {

// Accepts only a whole positive decimal name, so entries such as "self" or "12a" are skipped.
std::optional<pid_t> pid_of(std::string_view name) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::vector<pid_t> listed_processes() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (auto pid = pid_of(entry->d_name)) out.push_back(*pid);
  }
  ::closedir(dir);
  return out;
}

std::optional<std::string> process_file(pid_t pid, std::string_view name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  // O_CLOEXEC keeps the descriptor out of children that other threads fork while it is open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // Only a zero-length read ends the file; EINTR retries the read.
    if (n == 0) return text;
    if (errno == EINTR) continue;
    // ESRCH (reaped while read) and any other failure: the process is gone
    // as far as the caller can tell.
    return std::nullopt;
  }
}

std::optional<ProcessStatus> process_status(pid_t pid) {
  auto stat = process_file(pid, "stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid …": comm may hold spaces and parentheses.
  const size_t close = stat->rfind(')');
  // rfind takes the last ')', so one inside comm is passed over: for "12 (a) b) S 1 …" the state
  // is 'S' two bytes past it, and the parent is parsed from three bytes on, after any spaces.
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  ProcessStatus status;
  status.state = (*stat)[close + 2];
  const char* first = stat->data() + close + 3;
  while (first < stat->data() + stat->size() && *first == ' ') ++first;
  const char* last = stat->data() + stat->size();
  if (std::from_chars(first, last, status.parent).ec != std::errc()) return std::nullopt;
  return status;
}

bool process_gone(pid_t pid) {
  auto status = process_status(pid);
  // A zombie has already exited and only waits to be reaped, so it counts as gone.
  return !status || status->state == 'Z';
}

std::vector<pid_t> processes_with(std::string_view marker) {
  std::vector<pid_t> out;
  for (pid_t pid : listed_processes()) {
    // cmdline holds the arguments separated by NUL bytes; the marker is searched in that raw text.
    auto cmdline = process_file(pid, "cmdline");
    if (cmdline && cmdline->find(marker) != std::string::npos) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> own_processes_with(std::string_view marker) {
  const pid_t self = ::getpid();
  std::vector<pid_t> out;
  for (pid_t pid : processes_with(marker)) {
    // Up the parents to this process, or to pid 1 or a process that is
    // gone (bounded: ids read at different moments may have been reused).
    int steps = 0;
    // E.g. self 100, child 200, matching grandchild 300: the parent of 300 is 200, which is not
    // self; the parent of 200 is 100, so 300 is kept. The walk stops early at parent 1, at a
    // vanished process or after 64 steps.
    for (auto status = process_status(pid); status && status->parent > 1 && steps < 64;
         status = process_status(status->parent), ++steps) {
      if (status->parent == self) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

std::vector<pid_t> os_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (pid_t pid : listed_processes()) {
    auto status = process_status(pid);
    if (status && status->parent == self) out.push_back(pid);
  }
  return out;
}

}  // namespace tandemix::testkit
