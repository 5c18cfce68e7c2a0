#pragma once
// The process table as /proc shows it, read so that a process which exits
// between the listing and the read (or during the read) counts as gone
// instead of failing the caller. Tests run side by side with other tests
// whose children come and go all the time.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandemix::testkit {

// The ids of the processes listed in /proc at the time of the call.
std::vector<pid_t> listed_processes();

// The whole of /proc/<pid>/<name>, or nothing when the process is gone.
std::optional<std::string> process_file(pid_t pid, std::string_view name);

struct ProcessStatus {
  char state = 0;  // 'R', 'S', 'Z', …
  pid_t parent = 0;
};
// The state and parent of `pid`, or nothing when it is gone.
std::optional<ProcessStatus> process_status(pid_t pid);

// A process that no longer exists or is only a zombie.
bool process_gone(pid_t pid);

// Processes whose command line holds `marker`, wherever they were reparented.
std::vector<pid_t> processes_with(std::string_view marker);

// The same among this process's own descendants only: what another test
// run on the machine started with the same marker is never found (nor
// killed by a test that found it).
std::vector<pid_t> own_processes_with(std::string_view marker);

// Direct children of this process as the system sees them, zombies included.
std::vector<pid_t> os_children();

}  // namespace tandemix::testkit
