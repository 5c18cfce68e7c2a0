/*
 * Converts TimePoints to and from RFC 3339 and SQLite timestamp text, and to strftime text in
 * local or UTC time. UTC wall time is computed from day counts after split floors the instant to
 * whole seconds. Local text and local offsets go through localtime_r. Parsing moves a Reader over
 * fixed-width fields in read_date_time; the RFC 3339 parser adds the fraction and the zone, and
 * to_time_point checks ranges and builds the instant.
 */
#include "support/time.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace tandemix {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Proleptic Gregorian calendar conversions (H. Hinnant's algorithms), exact
// for every int64 day count we can meet.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the previous year, so that the leap day
  // falls at the end of the shifted year.
  y -= m <= 2;
  // Floors the division for negative years, so that each era covers exactly 400 years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: March 1 gives 0, and April 1 gives (153+2)/5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant is the day count from 0000-03-01 to 1970-01-01, which makes the epoch day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year of the era, with the 4-, 100- and 400-year leap days subtracted out first.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 belong to the following civil year, undoing the shift in days_from_civil.
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12. to_time_point checks the month before it calls this.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Whole seconds (floored) and the nanoseconds within that second.
struct Split {
  std::int64_t secs;
  std::int64_t nanos;
};

// Floors toward negative infinity, so nanos is always in [0, 1e9). Example: -1.5 s becomes secs
// -2, nanos 500000000.
Split split(TimePoint time) {
  const std::int64_t ns = std::chrono::duration_cast<nanoseconds>(time.time_since_epoch()).count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  return {secs, nanos};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Example: floor_div(-1, 86400) gives -1, not 0, so one second before the epoch formats as
  // 1969-12-31 23:59:59.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// "YYYY-MM-DD", separator, "HH:MM:SS" for a count of seconds of wall time.
std::string wall_text(std::int64_t wall_secs, char separator) {
  const std::int64_t days = floor_div(wall_secs, 86400);
  const std::int64_t rest = wall_secs - days * 86400;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, separator,
                     rest / 3600, rest / 60 % 60, rest % 60);
}

// Uses the fewest of 0, 3, 6 or 9 digits that keep the value: 123000000 gives ".123", 123400000
// gives ".123400", and 1 gives ".000000001".
std::string fraction_text(std::int64_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::tm local_tm(std::int64_t secs) {
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    // Only possible for years beyond what tm can hold; fall back to UTC.
    gmtime_r(&t, &tm);
    // Zeroing tm_gmtoff makes local_utc_offset_seconds report 0 for these fallback values.
    tm.tm_gmtoff = 0;
  }
  return tm;
}

std::tm utc_tm(std::int64_t secs) {
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::string strftime_text(const std::tm& tm, const char* pattern) {
  if (pattern == nullptr || *pattern == '\0') return {};
  std::string buffer(64, '\0');
  for (;;) {
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), pattern, &tm);
    // 0 means "did not fit" unless the pattern really yields nothing (e.g.
    // "%p" in some locales); stop growing at a generous bound.
    if (n > 0 || buffer.size() >= 64 * 1024) {
      buffer.resize(n);
      return buffer;
    }
    // Grows 64, 256, 1024, 4096, 16384 and then 65536 bytes. At that bound a result of 0 is
    // returned as empty text.
    buffer.resize(buffer.size() * 4);
  }
}

tl::unexpected<Error> parse_error(const char* what) { return fail(what, ErrorKind::kInvalidInput); }

// A small cursor over the text for the fixed-width fields of both forms.
class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  bool at_end() const { return m_pos >= m_text.size(); }
  // Precondition: not at_end(). Callers check that first.
  char peek() const { return m_text[m_pos]; }
  void skip() { ++m_pos; }

  // Exactly `width` ASCII digits.
  Result<int> digits(int width) {
    // Accepts no sign and no spaces, and at most four digits are ever asked for, so the int cannot
    // overflow.
    int value = 0;
    for (int i = 0; i < width; ++i) {
      if (at_end()) return parse_error("premature end of input");
      const char c = m_text[m_pos];
      if (c < '0' || c > '9') return parse_error("input contains invalid characters");
      value = value * 10 + (c - '0');
      ++m_pos;
    }
    return value;
  }

  Result<void> expect(char c) {
    if (at_end()) return parse_error("premature end of input");
    if (m_text[m_pos] != c) return parse_error("input contains invalid characters");
    ++m_pos;
    return {};
  }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offset_seconds = 0;
};

Result<Fields> read_date_time(Reader& r, bool rfc3339) {
  Fields f;
  // The year is exactly four digits, so only years 0000 to 9999 can be read.
  f.year = TRY(r.digits(4));
  TRY(r.expect('-'));
  f.month = TRY(r.digits(2));
  TRY(r.expect('-'));
  f.day = TRY(r.digits(2));
  if (r.at_end()) return parse_error("premature end of input");
  const char sep = r.peek();
  if (rfc3339 ? (sep != 'T' && sep != 't' && sep != ' ') : sep != ' ') {
    return parse_error("input contains invalid characters");
  }
  r.skip();
  f.hour = TRY(r.digits(2));
  TRY(r.expect(':'));
  f.minute = TRY(r.digits(2));
  TRY(r.expect(':'));
  f.second = TRY(r.digits(2));
  return f;
}

// Turns validated fields into a time point; refuses values outside the
// calendar and instants the clock type cannot represent.
Result<TimePoint> to_time_point(const Fields& f) {
  // Second 60 passes and adds one more second, which lands on the first second of the next minute.
  // Field values are never negative because digits() reads only digits.
  if (f.month < 1 || f.month > 12 || f.day < 1 ||
      static_cast<unsigned>(f.day) > days_in_month(f.year, static_cast<unsigned>(f.month)) ||
      f.hour > 23 || f.minute > 59 || f.second > 60) {
    return parse_error("input is out of range");
  }
  const std::int64_t days =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  const std::int64_t secs =
      days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset_seconds;
  // The spare second keeps secs * 1e9 plus up to 999999999 nanoseconds inside int64.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond + 1;
  if (secs > kMax || secs < kMin) return parse_error("input is out of range");
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      nanoseconds(secs * kNanosPerSecond + f.nanos)));
}

}  // namespace

std::string format_rfc3339_offset(TimePoint time, int offset_seconds) {
  // Round to whole minutes, halves away from zero.
  const int sign = offset_seconds < 0 ? -1 : 1;
  // Rounds halves away from zero: 3599 s gives 60 minutes ("+01:00"), and -45 s gives -1 minute
  // ("-00:01"). The wall time shifts by the rounded amount.
  const int minutes = sign * ((std::abs(offset_seconds) + 30) / 60);
  const Split s = split(time);
  const int abs_minutes = std::abs(minutes);
  return fmt::format("{}{}{}{:02}:{:02}", wall_text(s.secs + minutes * 60, 'T'),
                     fraction_text(s.nanos), minutes < 0 ? '-' : '+', abs_minutes / 60,
                     abs_minutes % 60);
}

std::string format_rfc3339_utc(TimePoint time) { return format_rfc3339_offset(time, 0); }

std::string format_rfc3339_local(TimePoint time) {
  return format_rfc3339_offset(time, local_utc_offset_seconds(time));
}

std::string now_rfc3339_utc() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

Result<ZonedTime> parse_rfc3339_zoned(std::string_view text) {
  Reader r(text);
  Fields f = TRY(read_date_time(r, true));
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    int count = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits past the ninth are read and dropped. Fewer digits are scaled up below: ".5" gives 1
      // digit, so 5 becomes 500000000.
      if (count < 9) f.nanos = f.nanos * 10 + (r.peek() - '0');
      ++count;
      r.skip();
    }
    if (count == 0) {
      return parse_error(r.at_end() ? "premature end of input"
                                    : "input contains invalid characters");
    }
    for (int i = count; i < 9; ++i) f.nanos *= 10;
  }
  if (r.at_end()) return parse_error("premature end of input");
  const char zone = r.peek();
  if (zone == 'Z' || zone == 'z') {
    r.skip();
  } else if (zone == '+' || zone == '-') {
    r.skip();
    const int hours = TRY(r.digits(2));
    TRY(r.expect(':'));
    const int minutes = TRY(r.digits(2));
    // Offsets up to ±23:59 are accepted.
    if (hours > 23 || minutes > 59) return parse_error("input is out of range");
    f.offset_seconds = (zone == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  } else {
    return parse_error("input contains invalid characters");
  }
  if (!r.at_end()) return parse_error("trailing input");
  const TimePoint time = TRY(to_time_point(f));
  // offset_seconds keeps the zone as written, while time is already UTC.
  return ZonedTime{time, f.offset_seconds};
}

Result<TimePoint> parse_rfc3339(std::string_view text) {
  const ZonedTime zoned = TRY(parse_rfc3339_zoned(text));
  return zoned.time;
}

std::string format_local_datetime(TimePoint time) {
  return format_local(time, "%Y-%m-%d %H:%M:%S");
}

// Computed from day counts rather than gmtime, so every TimePoint has a text form.
std::string format_utc_datetime(TimePoint time) { return wall_text(split(time).secs, ' '); }

std::string format_local_datetime_millis(TimePoint time) {
  // Milliseconds are truncated. The seconds come from the same floored split, so the two parts
  // agree for instants before the epoch.
  return fmt::format("{}.{:03}", format_local_datetime(time), split(time).nanos / 1'000'000);
}

std::string format_local(TimePoint time, const char* strftime_pattern) {
  return strftime_text(local_tm(split(time).secs), strftime_pattern);
}

std::string format_utc(TimePoint time, const char* strftime_pattern) {
  return strftime_text(utc_tm(split(time).secs), strftime_pattern);
}

int local_utc_offset_seconds(TimePoint time) {
  // tm_gmtoff is seconds east of UTC.
  return static_cast<int>(local_tm(split(time).secs).tm_gmtoff);
}

std::string format_sqlite_timestamp(TimePoint time) { return format_utc_datetime(time); }

Result<TimePoint> parse_sqlite_timestamp(std::string_view text) {
  Reader r(text);
  const Fields f = TRY(read_date_time(r, false));
  if (!r.at_end()) return parse_error("trailing input");
  // Unlike RFC 3339 input, second 60 is refused. The text carries no fraction or zone and is read
  // as UTC.
  if (f.second > 59) return parse_error("input is out of range");
  return to_time_point(f);
}

std::int64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Clamps a clock set before 1970 to 0 instead of returning a negative count.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<seconds>(since).count();
}

}  // namespace tandemix
