#pragma once
// Small file and path helpers shared by the resource, output-style, file
// preview and Help Desk commands. Paths travel as raw bytes (std::string):
// Linux file names need not be UTF-8, and the texts we store or show are
// made from them with the replacement character where the bytes are invalid.
//
// Error texts of operating-system failures read "{description} (os error N)",
// the form the interface has always shown. Pure functions; any thread.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tandemix::files {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// The last normal component of a path ("a/b.txt" -> "b.txt", "a/b/" -> "b",
// "a/." -> "a"); none for "/", "." or a path ending in "..".
std::optional<std::string> file_name(std::string_view path);
// The text after the last dot of file_name(); none when there is no dot or
// the only dot leads the name (".bashrc"); "" for a trailing dot.
std::optional<std::string> extension(std::string_view path);

// Trims Unicode white space (the White_Space property) from both ends.
std::string_view trim(std::string_view text);

// The path quoted with escapes, for log lines and error texts:
// "\"/home/a/b \\\"x\\\"\"", invalid bytes as \xNN.
std::string debug_quoted(std::string_view bytes);

// stat(2) following symbolic links; the errno on failure.
tl::expected<struct stat, int> stat_path(const std::string& path);
bool path_exists(const std::string& path);

// realpath(3): absolute, every link, "." and ".." resolved; the error is the
// os error text.
Result<std::string> canonicalize(const std::string& path);

// Reads the file in pieces of at most `chunk_size` bytes, handing each to
// `consume` in order; the error is the os error text ("Invalid path: contains
// a NUL character" for such a path; stat_path() gives EINVAL for it).
VoidResult read_file_chunks(const std::string& path, size_t chunk_size,
                            const std::function<void(std::string_view)>& consume);
// The same, stopping early (without an error) once `consume` answers false.
VoidResult read_file_chunks_while(const std::string& path, size_t chunk_size,
                                  const std::function<bool(std::string_view)>& consume);
// The largest file read whole into memory.
inline constexpr uint64_t kMaxWholeFileBytes = uint64_t{64} << 20;
// "File is too large to read ({size} MiB; limit 64 MiB)", the size rounded up.
std::string too_large_text(uint64_t size_bytes);
// The whole file; one past kMaxWholeFileBytes fails with too_large_text().
Result<std::string> read_file_bytes(const std::string& path);

// Current working directory; the error is the os error text.
Result<std::string> current_dir();

// The local wall-clock time now as RFC 3339 text with its offset.
std::string now_local_rfc3339();

}  // namespace tandemix::files
