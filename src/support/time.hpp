#pragma once
// Time stamps as text. Two stored forms meet in the database and are compared
// as text: RFC 3339 ("2026-12-13T07:35:40.123+00:00", written by us) and
// SQLite's CURRENT_TIMESTAMP ("2026-12-13 07:35:40", UTC, written by column
// defaults).
//
// Thread-safety: every function may be called from any thread. Local time goes
// through localtime_r and tm_gmtoff; the zone is read from TZ once per process
// (glibc), so a change of TZ takes effect only after tzset().
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tandemix {

// Nanosecond resolution on this platform; covers the years 1678 to 2261.
using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 with the offset always written "+hh:mm" (UTC as "+00:00", never
// "Z") and a fraction of 0, 3, 6 or 9 digits, the fewest that keep the value.
std::string format_rfc3339_utc(TimePoint time);
std::string format_rfc3339_local(TimePoint time);
// Writes the wall time at the given offset east of UTC. An offset that is not
// a whole number of minutes (old local mean times) is rounded to minutes, and
// the wall time follows the rounded offset, so the text names the same instant.
std::string format_rfc3339_offset(TimePoint time, int offset_seconds);
std::string now_rfc3339_utc();

// Accepts "T", "t" or " " between date and time, "Z", "z" or "+hh:mm"/"-hh:mm",
// and a fraction of any length (digits past the ninth are dropped). Second 60
// (a leap second) is read as the first second of the next minute. Errors are
// kInvalidInput.
struct ZonedTime {
  TimePoint time;
  int offset_seconds = 0;  // as written; 0 for "Z"
};
Result<TimePoint> parse_rfc3339(std::string_view text);
Result<ZonedTime> parse_rfc3339_zoned(std::string_view text);

// "%Y-%m-%d %H:%M:%S" (e.g. "2025-03-01 14:05:09").
std::string format_local_datetime(TimePoint time);
std::string format_utc_datetime(TimePoint time);
// Same with ".mmm" milliseconds appended, truncated (log file headers).
std::string format_local_datetime_millis(TimePoint time);
// Any strftime(3) pattern, e.g. "%Y%m%d_%H%M%S" for file names.
std::string format_local(TimePoint time, const char* strftime_pattern);
std::string format_utc(TimePoint time, const char* strftime_pattern);
// Offset of local time from UTC at that instant, in seconds east.
int local_utc_offset_seconds(TimePoint time);

// SQLite CURRENT_TIMESTAMP form: exactly "YYYY-MM-DD HH:MM:SS", UTC.
std::string format_sqlite_timestamp(TimePoint time);
Result<TimePoint> parse_sqlite_timestamp(std::string_view text);

// Since the Unix epoch, truncated; 0 if the clock reads before the epoch.
std::int64_t now_unix_ms();
std::int64_t now_unix_seconds();

}  // namespace tandemix
