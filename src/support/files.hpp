#pragma once
// Small file and path helpers shared by the resource, output-style, file
// preview and Help Desk commands. Paths travel as raw bytes (std::string):
// Linux file names need not be UTF-8, and the texts we store or show are
// made from them with the replacement character where the bytes are invalid.
//
// Error texts of operating-system failures are os_error_text()'s
// "{description} (os error N)", the form the interface has always shown.
// Pure functions; any thread.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/os.hpp"
#include "support/result.hpp"

namespace tandemix::files {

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
Result<struct stat, int> stat_path(const std::string& path);
bool path_exists(const std::string& path);

// "File not found: {path}" with the fact that a file the user chose is gone
// from disk, which the page words the same on every path ("… is no longer
// on disk").
Error file_missing_error(const std::string& path);

// realpath(3): absolute, every link, "." and ".." resolved; the error is the
// os error text.
Result<std::string> canonicalize(const std::string& path);

// ----- reading files -----
// Every read of a file's content goes through these, so the same rules hold
// everywhere: the open never blocks (O_NONBLOCK: a named pipe without a
// writer would otherwise hang the worker), descriptors are close-on-exec,
// reads retry EINTR, and only a regular file is read to its end: a pipe, a
// socket or a device may never end (/dev/zero) and answers
// kNotRegularFileText at once. A directory opens and its read fails with the
// system's own error ("Is a directory (os error 21)").

inline constexpr std::string_view kNotRegularFileText = "Not a regular file";

// Whether the last component of the path may be a symbolic link.
enum class FinalLink { kFollow, kRefuse };

// Opens any kind of file for reading under the rules above; the error is the
// os error text, or kNulInPathText for a path holding a NUL.
Result<UniqueFd> open_for_reading(const std::string& path,
                                  FinalLink final_link = FinalLink::kFollow);

// At most `max_bytes` from the start of an open file of any kind: what a pipe
// or device has at hand right now, without waiting for more. The error is the
// os error text.
Result<std::string> read_head(const UniqueFd& file, size_t max_bytes);

// Reads a regular file in pieces of at most `chunk_size` bytes, handing each
// to `consume` in order, and stops early (without an error) once `consume`
// answers false.
Result<void> read_chunks_while(const UniqueFd& file, size_t chunk_size,
                               const std::function<bool(std::string_view)>& consume);

// The largest file read whole into memory.
inline constexpr uint64_t kMaxWholeFileBytes = uint64_t{64} << 20;
// "File is too large to read ({size} MiB; limit {limit} MiB)", both rounded
// up to whole MiB.
std::string too_large_text(uint64_t size_bytes, uint64_t limit_bytes = kMaxWholeFileBytes);
// The whole regular file. One past `max_bytes` fails with too_large_text()
// (kind kTooLarge): unread when the size is known up front, and counted while
// reading in case the file grows.
Result<std::string> read_whole(const UniqueFd& file, uint64_t max_bytes = kMaxWholeFileBytes);

// The same by path: open_for_reading() and then the read.
Result<void> read_file_chunks(const std::string& path, size_t chunk_size,
                              const std::function<void(std::string_view)>& consume);
Result<void> read_file_chunks_while(const std::string& path, size_t chunk_size,
                                    const std::function<bool(std::string_view)>& consume);
Result<std::string> read_file_bytes(const std::string& path,
                                    uint64_t max_bytes = kMaxWholeFileBytes);

// Current working directory; the error is the os error text.
Result<std::string> current_dir();

// The local wall-clock time now as RFC 3339 text with its offset.
std::string now_local_rfc3339();

}  // namespace tandemix::files
