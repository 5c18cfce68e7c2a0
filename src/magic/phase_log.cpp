/*
 * Creates one log file per magic run and appends phase blocks to it. `PhaseLog::create` finds or
 * makes the log folder, names the file from the operation, desk and clock, and claims it with an
 * exclusive open, adding a numbered suffix when the name is taken. It then writes the header. The
 * returned `PhaseLog` keeps only the path and the clock, so each `log_phase` call reopens the file
 * by path and appends one block.
 */
#include "magic/phase_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "logging/logger.hpp"
#include "magic/catalogue.hpp"
#include "magic/text.hpp"
#include "support/os.hpp"
#include "support/private_folder.hpp"

namespace tandemix::magic {
namespace {

// Same-second runs of one operation for one desk: "_2" ... "_999".
constexpr int kMaxNameSuffix = 999;

// An 80-character line of `c`, used above and below the header and each phase title.
std::string rule(char c) { return std::string(80, c); }

std::string header(std::string_view operation_type, std::string_view desk_id, TimePoint started,
                   const std::filesystem::path& path) {
  std::string text;
  text += rule('#') + "\n";
  text += "# MAGIC OPERATION LOG\n";
  text += "# Operation: " + std::string(operation_type) + "\n";
  text += "# Desk ID: " + std::string(desk_id) + "\n";
  text += "# Started: " + format_local_datetime_millis(started) + "\n";
  text += "# Log File: " + quoted_path(path) + "\n";
  text += rule('#') + "\n";
  text += "\n";
  return text;
}

// Suffix 1 (the first try) leaves the name unchanged; higher suffixes go before the extension,
// e.g. "a.log" with 3 gives "a_3.log". The last four characters are dropped without checking, so
// this relies on `log_file_name` always ending the name in ".log".
std::string with_suffix(const std::string& name, int suffix) {
  if (suffix <= 1) return name;
  std::string stem = name.substr(0, name.size() - 4);  // without ".log"
  return stem + "_" + std::to_string(suffix) + ".log";
}

}  // namespace

Result<std::filesystem::path> get_magic_logs_directory(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return fail("Failed to get app data directory: no data directory is set");
  std::filesystem::path dir = data_dir / kLogDirectoryName;
  std::error_code ec;
  // `symlink_status` does not follow links, so any existing entry, even a symbolic link or a plain
  // file, is returned without checking. If the status query itself fails, `ec` is set and the code
  // goes on to try creating the folder.
  if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found &&
      !ec)
    return dir;
  if (auto made = files::make_private_folder(dir); !made)
    return fail(made.error().wrap("Failed to create magic_logs directory"));
  return dir;
}

std::string log_file_name(std::string_view operation_type, std::string_view desk_id,
                          TimePoint time) {
  auto operation = find_operation(operation_type);
  std::string name(operation ? operation_name(*operation) : std::string_view("Unknown"));
  name += '_';
  // Characters are filtered one at a time, e.g. desk "ab-c/.." becomes "ab_c" and an empty desk id
  // leaves two underscores side by side.
  for (char c : desk_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
      name += c;
    else if (c == '-')
      name += '_';
  }
  name += '_';
  name += format_local(time, "%Y%m%d_%H%M%S");
  name += ".log";
  return name;
}

Result<PhaseLog> PhaseLog::create(const std::filesystem::path& data_dir,
                                  std::string_view operation_type, std::string_view desk_id,
                                  Clock clock) {
  std::filesystem::path dir = TRY(get_magic_logs_directory(data_dir));
  const std::string name = log_file_name(operation_type, desk_id, clock());

  std::filesystem::path path;
  UniqueFd file;
  // With O_EXCL, a name that is already taken fails with EEXIST and the next suffix is tried.
  // Success or any other error ends the loop. If all 999 names are taken, `file` stays empty and
  // the EEXIST from the last try is reported.
  for (int suffix = 1; suffix <= kMaxNameSuffix; ++suffix) {
    path = dir / with_suffix(name, suffix);
    // O_NOFOLLOW refuses a symbolic link planted under the chosen name instead of writing through
    // it.
    file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file || errno != EEXIST) break;
  }
  if (!file) return fail("Failed to create log file: " + os_error_description(errno));

  // A second clock reading: the header's start time, to the millisecond.
  if (auto written = write_all(file.get(), header(operation_type, desk_id, clock(), path));
      !written)
    return fail("Failed to create log file: " + os_error_description(written.error()));

  TLOG_INFO(kTarget, "📝 [Magic] Created log file: {}", quoted_path(path));
  return PhaseLog(std::move(path), std::move(clock));
}

Result<void> PhaseLog::log_phase(std::string_view phase, std::string_view content) const {
  std::string block;
  block.reserve(content.size() + 300);
  block += rule('=') + "\n";
  block += "[" + format_local_datetime_millis(m_clock()) + "] PHASE: " + std::string(phase) + "\n";
  block += rule('=') + "\n";
  block += content;
  block += "\n\n";

  // The file is reopened for every phase; O_APPEND keeps each block at the end even if the file
  // grew in between.
  UniqueFd file(
      ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail("Failed to open log file: " + os_error_description(errno));
  if (auto written = write_all(file.get(), block); !written)
    return fail("Failed to write to log file: " + os_error_description(written.error()));
  TLOG_DEBUG(kTarget, "📝 [Magic] Logged {} phase", phase);
  return {};
}

}  // namespace tandemix::magic
