/*
 * Wraps a few OS basics: errno text, descriptor ownership, pipe creation and full writes.
 * open_pipe hands both pipe2 ends to UniqueFd owners, and write_all loops until every byte is
 * written.
 */
#include "support/os.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tandemix {

std::string os_error_description(int errno_value) {
  char buffer[256];
  // GNU strerror_r: the answer may be a static string rather than `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return std::string(text);
}

std::string os_error_text(int errno_value) {
  return fmt::format("{} (os error {})", os_error_description(errno_value), errno_value);
}

void UniqueFd::reset(int fd) noexcept {
  // The m_fd != fd test keeps reset(get()) from closing the descriptor it then keeps.
  if (m_fd >= 0 && m_fd != fd) ::close(m_fd);
  m_fd = fd;
}

Result<Pipe> open_pipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return fail(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    // After a short write only the written bytes are dropped, and the loop writes the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tandemix
