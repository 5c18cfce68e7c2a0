#pragma once
// Operating-system basics every floor shares: the text of an errno value and
// the one owner of a file descriptor. No code outside UniqueFd closes a
// descriptor by hand. (A forked child must not run destructors between fork
// and exec; support/process.cpp makes every pipe close-on-exec, so its child
// closes nothing itself.)
//
// Pure functions and plain values; any thread. A UniqueFd is used by one
// thread at a time like any other value.
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tandemix {

// The system's description of an errno value: "No such file or directory".
// Thread-safe (strerror_r, never the shared buffer of strerror).
std::string os_error_description(int errno_value);

// "No such file or directory (os error 2)": the form the interface has always
// shown for operating-system failures.
std::string os_error_text(int errno_value);

// Owns one file descriptor and closes it exactly once: when destroyed, reset
// or assigned over. Movable, not copyable; -1 means "none".
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return m_fd; }
  bool valid() const noexcept { return m_fd >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it; this holds none afterwards.
  int release() noexcept {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`. The result of close
  // is not looked at: on Linux the descriptor is gone either way, and a retry
  // could close one another thread has just been given.
  void reset(int fd = -1) noexcept;

 private:
  int m_fd = -1;
};

// Both ends of a pipe(2).
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// pipe2(2) with `flags` (O_CLOEXEC, O_NONBLOCK); the error is os_error_text().
Result<Pipe> open_pipe(int flags);

// Writes all of `bytes` to a blocking descriptor, retrying short writes and
// EINTR; the errno on failure (callers word it their own way).
Result<void, int> write_all(int fd, std::string_view bytes);

}  // namespace tandemix
