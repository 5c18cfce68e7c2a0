#pragma once
// The phase log of a magic run: one plain-text file per run in
// "<data dir>/magic_logs", a header naming the operation, the desk and the
// start time, then one block per phase of the run.
//
// Ownership and threading: a run owns its PhaseLog and writes every phase
// through it, whichever worker thread it is on, so two runs never share or
// swap files. Files are created exclusively (0600, in a 0700 folder): a run
// whose name is already taken (two runs in the same second) gets a numbered
// suffix instead of writing into the other run's file. Each phase opens,
// appends with one write and closes; nothing stays open between phases.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/time.hpp"

namespace tandemix::magic {

using Clock = std::function<TimePoint()>;

inline constexpr std::string_view kLogDirectoryName = "magic_logs";

// "<data dir>/magic_logs", created (0700, with missing parents) when no
// entry of that name exists; an existing entry of any kind is used as it
// is. Errors: "Failed to get app data directory: ..." (no data directory
// known) and "Failed to create magic_logs directory: ...".
Result<std::filesystem::path> get_magic_logs_directory(const std::filesystem::path& data_dir);

// "{operation}_{desk}_{%Y%m%d_%H%M%S}.log" in local time. The operation is
// its catalogue name ("Unknown" for any other text); the desk id keeps
// letters and digits, turns "-" into "_" and drops everything else, so no
// part of the name can leave the folder.
std::string log_file_name(std::string_view operation_type, std::string_view desk_id,
                          TimePoint time);

class PhaseLog {
 public:
  // Creates the run's file and writes its header. Errors: those of
  // get_magic_logs_directory and "Failed to create log file: ...".
  static Result<PhaseLog> create(const std::filesystem::path& data_dir,
                                 std::string_view operation_type, std::string_view desk_id,
                                 Clock clock);

  const std::filesystem::path& path() const { return m_path; }

  // Appends one block: a rule, "[{local time}] PHASE: {phase}", a rule, the
  // content, a line feed and an empty line. A deleted file is created anew
  // (without header). Errors: "Failed to open log file: ..." and "Failed to
  // write to log file: ..."; callers may ignore them.
  Result<void> log_phase(std::string_view phase, std::string_view content) const;

 private:
  PhaseLog(std::filesystem::path path, Clock clock)
      : m_path(std::move(path)), m_clock(std::move(clock)) {}

  std::filesystem::path m_path;
  Clock m_clock;
};

}  // namespace tandemix::magic
