/*
 * Path and text helpers, and the file reads that load file content from a descriptor.
 * utf8_sequence measures one UTF-8 sequence at a time; utf8_lossy uses it to replace invalid
 * bytes, and trim uses it to step over white space from either end. The path helpers only split
 * text on '/' and never touch the disk. A read first opens a descriptor with open_for_reading;
 * read_whole and read_chunks_while then fstat it to refuse anything but a regular file or
 * directory before the shared read_chunks loop runs. The by-path functions just chain these two
 * steps.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/log_text.hpp"
#include "support/path_check.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace tandemix::files {

namespace {

// Length of the well-formed sequence starting at `i`, or the length of its
// maximal invalid subpart as a negative number (at least -1).
int utf8_sequence(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  int need = 0;
  // lo and hi bound only the first continuation byte: E0 needs A0..BF to rule out overlong forms,
  // ED stops at 9F to exclude surrogates, F0 starts at 90, and F4 stops at 8F to stay at or below
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    // C0, C1, F5..FF and stray continuation bytes (80..BF) can never start a sequence, so each is
    // a one-byte invalid subpart.
    return -1;
  }
  size_t j = i + 1;
  int got = 0;
  while (got < need && j < s.size()) {
    const auto c = static_cast<unsigned char>(s[j]);
    if (c < lo || c > hi) break;
    // After the first continuation byte, only the general 80..BF range applies.
    lo = 0x80;
    hi = 0xBF;
    ++j;
    ++got;
  }
  if (got == need) return need + 1;
  // Example: E2 82 41 needs 2 continuations but 0x41 breaks the run after 1, so this returns -2;
  // the two bytes become one U+FFFD and 0x41 is read next.
  return -(got + 1);
}

// Decodes the well-formed code point of `len` bytes at `i`.
char32_t decode_at(std::string_view s, size_t i, int len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  char32_t cp = b & (0x7F >> (len + 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return tandemix::is_valid_utf8(bytes); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    int len = utf8_sequence(bytes, i);
    if (len > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
    } else {
      out += "\xEF\xBF\xBD";
      // A negative length is at least -1, so the loop always moves forward.
      i += static_cast<size_t>(-len);
    }
  }
  return out;
}

std::optional<std::string> file_name(std::string_view path) {
  // Walk the components; "." never counts as a name, ".." ends without one.
  std::optional<std::string_view> last;
  size_t i = 0;
  // Using <= visits the empty part after a trailing slash, and i = slash + 1 then passes the end.
  // "a/b/" gives parts "a", "b" and "" and keeps "b"; "a/.." keeps "..", so no name is returned.
  // An empty path has no part at all.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (!part.empty() && part != ".") last = part;
    i = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::optional<std::string> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  size_t dot = name->rfind('.');
  // A dot at index 0 only leads a hidden name such as ".bashrc", so it is no extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  // The scan stops at the first invalid sequence, so broken bytes at the front are kept.
  while (begin < text.size()) {
    int len = utf8_sequence(text, begin);
    if (len < 0 || !is_white_space(decode_at(text, begin, len))) break;
    begin += static_cast<size_t>(len);
  }
  size_t end = text.size();
  while (end > begin) {
    // Backs up over at most three continuation bytes to find where the last character starts.
    // Example: a trailing E3 80 80 (U+3000) backs up to E3 at end-3, has length 3 and ends exactly
    // at end, so it is trimmed.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    int len = utf8_sequence(text, start);
    // If the sequence found is not whole or does not end at end, the tail is invalid and is kept.
    if (len < 0 || start + static_cast<size_t>(len) != end ||
        !is_white_space(decode_at(text, start, len)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view bytes) { return tandemix::debug_quoted(bytes); }

Result<struct stat, int> stat_path(const std::string& path) {
  // A NUL would end the path early: name no file at all.
  if (!check_path_argument(path)) return tl::unexpected(EINVAL);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(errno);
  return st;
}

bool path_exists(const std::string& path) { return stat_path(path).has_value(); }

Error file_missing_error(const std::string& path) {
  return Error("File not found: " + path).with_reason(FailureReason::kFileMissing);
}

Result<std::string> canonicalize(const std::string& path) {
  TRY(check_path_argument(path));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail(os_error_text(errno));
  return std::string(resolved.get());
}

Result<UniqueFd> open_for_reading(const std::string& path, FinalLink final_link) {
  TRY(check_path_argument(path));
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (final_link == FinalLink::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd file(::open(path.c_str(), flags));
  if (!file) return fail(os_error_text(errno));
  return file;
}

Result<std::string> read_head(const UniqueFd& file, size_t max_bytes) {
  // The buffer is sized to the limit first and cut down to what arrived; max_bytes 0 returns ""
  // without reading.
  std::string out(max_bytes, '\0');
  size_t got = 0;
  while (got < max_bytes) {
    ssize_t n = ::read(file.get(), out.data() + got, max_bytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A pipe or device with nothing at hand: what came so far is the head.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

namespace {

// The file's status; only a regular file (or a directory, whose read fails
// with the system's own error) may be read to its end.
Result<struct stat> status_for_whole_read(const UniqueFd& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(std::string(kNotRegularFileText));
  return st;
}

Result<void> read_chunks(const UniqueFd& file, size_t chunk_size,
                         const std::function<bool(std::string_view)>& consume) {
  // With chunk_size 0, each read returns 0, which reads as end of file, so nothing is consumed and
  // the call succeeds.
  std::vector<char> chunk(chunk_size);
  while (true) {
    ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return {};
    // A false from consume stops the loop and still counts as success; the descriptor is left
    // where the read stopped.
    if (!consume(std::string_view(chunk.data(), static_cast<size_t>(n)))) return {};
  }
}

}  // namespace

Result<void> read_chunks_while(const UniqueFd& file, size_t chunk_size,
                               const std::function<bool(std::string_view)>& consume) {
  TRY(status_for_whole_read(file));
  return read_chunks(file, chunk_size, consume);
}

std::string too_large_text(uint64_t size_bytes, uint64_t limit_bytes) {
  // Both sizes are rounded up: a limit of 64 MiB and a file one byte past it read "65 MiB; limit
  // 64 MiB".
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  return fmt::format("File is too large to read ({} MiB; limit {} MiB)",
                     (size_bytes + kMiB - 1) / kMiB, (limit_bytes + kMiB - 1) / kMiB);
}

Result<std::string> read_whole(const UniqueFd& file, uint64_t max_bytes) {
  const struct stat st = TRY(status_for_whole_read(file));
  const auto size_now = static_cast<uint64_t>(st.st_size);
  // Only a regular file has a st_size worth checking up front; a directory goes on to fail in
  // read().
  if (S_ISREG(st.st_mode) && size_now > max_bytes)
    return fail(too_large_text(size_now, max_bytes), ErrorKind::kTooLarge);
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(size_now));
  bool too_large = false;
  // Counted while reading: the file may have grown since it was looked at.
  TRY(read_chunks(file, 64 * 1024, [&](std::string_view piece) {
    if (out.size() + piece.size() > max_bytes) {
      too_large = true;
      return false;
    }
    out.append(piece);
    return true;
  }));
  if (too_large) {
    struct stat grown {};
    // The size shown is at least max_bytes + 1, so the message never names a size within the
    // limit, even when fstat fails or reports less than was read.
    uint64_t size = max_bytes + 1;
    if (::fstat(file.get(), &grown) == 0)
      size = std::max(size, static_cast<uint64_t>(grown.st_size));
    return fail(too_large_text(size, max_bytes), ErrorKind::kTooLarge);
  }
  return out;
}

Result<void> read_file_chunks(const std::string& path, size_t chunk_size,
                              const std::function<void(std::string_view)>& consume) {
  // Adapts a consumer that never stops into the form that may stop by always answering true.
  return read_file_chunks_while(path, chunk_size, [&](std::string_view piece) {
    consume(piece);
    return true;
  });
}

Result<void> read_file_chunks_while(const std::string& path, size_t chunk_size,
                                    const std::function<bool(std::string_view)>& consume) {
  UniqueFd file = TRY(open_for_reading(path));
  return read_chunks_while(file, chunk_size, consume);
}

Result<std::string> read_file_bytes(const std::string& path, uint64_t max_bytes) {
  UniqueFd file = TRY(open_for_reading(path));
  return read_whole(file, max_bytes);
}

Result<std::string> current_dir() {
  std::vector<char> buffer(PATH_MAX);
  // PATH_MAX is only a first guess; on ERANGE the buffer doubles until the path fits, and any
  // other errno is returned as the os error text.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return fail(os_error_text(errno));
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

std::string now_local_rfc3339() { return format_rfc3339_local(std::chrono::system_clock::now()); }

}  // namespace tandemix::files
