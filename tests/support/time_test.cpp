/*
 * Checks the time text helpers against fixed instants: RFC 3339 output in UTC, in the local zone
 * and at a given offset, the strict RFC 3339 and SQLite-style parsers, strftime-style formatting,
 * and the wall clock readers. Test instants are built from Unix seconds plus nanoseconds by at().
 * They are compared as nanosecond counts through nanos_of(), so a failure prints plain integers.
 * Tests that depend on the local zone swap TZ through ScopedTimeZone, which puts the old value
 * back when its scope ends.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tandemix {
namespace {

using std::chrono::nanoseconds;

// 2026-12-13T07:35:40Z.
constexpr std::int64_t kBaseSeconds = 1797147340;

// Builds the instant in nanoseconds first, so a negative nanos borrows from the seconds: at(0,
// -500'000'000) is half a second before the epoch. The product fits in int64 only for about 292
// years either side of the epoch, which every input here keeps to.
TimePoint at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      nanoseconds(unix_seconds * 1'000'000'000 + nanos)));
}

// Counts nanoseconds since the epoch so that EXPECT_EQ compares and prints plain integers instead
// of time points.
std::int64_t nanos_of(TimePoint time) {
  return std::chrono::duration_cast<nanoseconds>(time.time_since_epoch()).count();
}

// Switches the process's local zone for one test and puts the old one back.
class ScopedTimeZone {
 public:
  // Saves the current TZ, if set, before replacing it. tzset makes the C library reread TZ so that
  // the local-time conversions see the new zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) m_old = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Restores the saved TZ, or unsets it when there was none, so a test that began with TZ absent
  // leaves it absent. It calls tzset again so that later conversions stop using the test's zone.
  ~ScopedTimeZone() {
    if (m_old) {
      setenv("TZ", m_old->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds the prior TZ value. nullopt records that TZ was absent, which is a different state from
  // TZ being set to some value.
  std::optional<std::string> m_old;
};

// Fraction digits come in groups of three: none when nanos is zero, otherwise three, six or nine,
// the fewest that hold the value exactly. So 100'000'000 gives .100, and 123'000'001 needs all
// nine.
TEST(Rfc3339, UtcFractionHasAsManyDigitsAsTheValueNeeds) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2026-12-13T07:35:40+00:00"},
      {123'000'000, "2026-12-13T07:35:40.123+00:00"},
      {100'000'000, "2026-12-13T07:35:40.100+00:00"},
      {1'000'000, "2026-12-13T07:35:40.001+00:00"},
      {123'456'000, "2026-12-13T07:35:40.123456+00:00"},
      {1'000, "2026-12-13T07:35:40.000001+00:00"},
      {123'000'001, "2026-12-13T07:35:40.123000001+00:00"},
      {1, "2026-12-13T07:35:40.000000001+00:00"},
      {999'999'999, "2026-12-13T07:35:40.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(at(kBaseSeconds, c.nanos)), c.text);
  }
}

TEST(Rfc3339, UtcBeforeTheEpochAndOnCalendarEdges) {
  EXPECT_EQ(format_rfc3339_utc(at(0)), "1970-01-01T00:00:00+00:00");
  // Half a second before the epoch prints as the previous second plus .500, so the formatter
  // floors toward minus infinity rather than truncating toward zero.
  EXPECT_EQ(format_rfc3339_utc(at(0, -500'000'000)), "1969-12-31T23:59:59.500+00:00");
  EXPECT_EQ(format_rfc3339_utc(at(1709164800)), "2024-02-29T00:00:00+00:00");
  // A large negative seconds count checks the calendar arithmetic well below zero.
  EXPECT_EQ(format_rfc3339_utc(at(-2208988800)), "1900-01-01T00:00:00+00:00");
}

// Each case formats in its zone and parses back, and the round trip must give the same
// nanoseconds. That holds only if the printed offset is the one the wall time was shifted by. The
// last case uses the same zone in another season, where its offset differs by an hour.
TEST(Rfc3339, LocalUsesTheZoneOffsetOfThatInstant) {
  struct Case {
    const char* zone;
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", kBaseSeconds, "2026-12-13T07:35:40.123+00:00"},
      {"Asia/Kolkata", kBaseSeconds, "2026-12-13T13:05:40.123+05:30"},
      {"America/New_York", kBaseSeconds, "2026-12-13T02:35:40.123-05:00"},
      // 2026-07-04T12:00:00Z, summer time.
      {"America/New_York", 1783166400, "2026-07-04T08:00:00.123-04:00"},
  };
  for (const auto& c : cases) {
    // Tags failures with the zone, since two cases share one.
    SCOPED_TRACE(c.zone);
    // Declared inside the loop so that each case's zone is undone before the next case sets its
    // own.
    ScopedTimeZone zone(c.zone);
    const TimePoint time = at(c.seconds, 123'000'000);
    EXPECT_EQ(format_rfc3339_local(time), c.text);
    EXPECT_EQ(nanos_of(parse_rfc3339(c.text).value()), nanos_of(time));
  }
}

TEST(Rfc3339, OffsetWithSecondsIsRoundedAndStillNamesTheSameInstant) {
  // Madras time, +05:21:10, was Kolkata's offset in 1900.
  const TimePoint time = at(-2208988800);
  // 19270 seconds is 5:21:10. The offset is cut to whole minutes, 5:21, and the wall time moves
  // with it, so text and offset still name the input instant.
  EXPECT_EQ(format_rfc3339_offset(time, 19270), "1900-01-01T05:21:00+05:21");
  // -19290 is 321.5 minutes west and comes out as -05:22; the wall time 18:38 on the previous day
  // is the instant minus 5:22.
  EXPECT_EQ(format_rfc3339_offset(time, -19290), "1899-12-31T18:38:00-05:22");
  {
    // The local path must find that zone's offset with seconds for an instant this old, and round
    // it the same way as format_rfc3339_offset.
    ScopedTimeZone zone("Asia/Kolkata");
    const std::string text = format_rfc3339_local(time);
    EXPECT_EQ(text, "1900-01-01T05:21:00+05:21");
    EXPECT_EQ(nanos_of(parse_rfc3339(text).value()), nanos_of(time));
  }
}

// Accepts lowercase t and z, a space between date and time, -00:00 as zero and offsets up to
// 23:59. Fractions of any length are cut to nanoseconds: 13 digits keep the first nine, without
// rounding. Second 60 reads as one second after :59.
TEST(Rfc3339, ParsesZoneFormsAndFractionsOfAnyLength) {
  // The base instant as nanoseconds; each case adds its fraction.
  const std::int64_t base = kBaseSeconds * 1'000'000'000;
  struct Case {
    const char* text;
    std::int64_t nanos;
    int offset_seconds;
  };
  const Case cases[] = {
      {"2026-12-13T07:35:40Z", base, 0},
      {"2026-12-13t07:35:40z", base, 0},
      {"2026-12-13 07:35:40+00:00", base, 0},
      {"2026-12-13T07:35:40-00:00", base, 0},
      {"2026-12-13T13:05:40.123+05:30", base + 123'000'000, 19800},
      {"2026-12-13T02:35:40.5-05:00", base + 500'000'000, -18000},
      {"2026-12-13T07:35:40.000000001Z", base + 1, 0},
      {"2026-12-13T07:35:40.1234567891234Z", base + 123'456'789, 0},
      {"2026-12-14T07:34:40+23:59", base, 86340},
      {"2016-12-31T23:59:60Z", 1483228800LL * 1'000'000'000, 0},  // leap second
      {"2024-02-29T00:00:00Z", 1709164800LL * 1'000'000'000, 0},
      {"1969-12-31T23:59:59.5Z", -500'000'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto zoned = parse_rfc3339_zoned(c.text);
    // Ends the test at the first failed parse, so zoned-> is never read on an error result; the
    // message shows why it failed.
    ASSERT_TRUE(zoned) << zoned.error().message();
    EXPECT_EQ(nanos_of(zoned->time), c.nanos);
    EXPECT_EQ(zoned->offset_seconds, c.offset_seconds);
  }
}

// Parsing keeps the offset, so formatting with it reproduces the text, including a fraction
// printed in the fewest three-digit groups.
TEST(Rfc3339, ZonedParseWritesBackTheSameText) {
  for (const char* text : {"2026-12-13T13:05:40.123+05:30", "2026-12-13T02:35:40-05:00",
                           "2026-12-13T07:35:40.000001+00:00"}) {
    auto zoned = parse_rfc3339_zoned(text).value();
    EXPECT_EQ(format_rfc3339_offset(zoned.time, zoned.offset_seconds), text);
  }
}

// Each must fail with kInvalidInput. The parser takes only the exact RFC 3339 shape and checks
// each field's range and the month's real length. It also rejects trailing text and years the
// TimePoint type cannot hold.
TEST(Rfc3339, RefusesMalformedAndOutOfRangeText) {
  const char* cases[] = {
      "",
      "2026-12-13",
      "2026-12-13T07:35:40",   // no zone
      "2026-12-13T07:35Z",     // no seconds
      "2026-12-13X07:35:40Z",  // bad separator
      "2026-1-13T07:35:40Z",   // one-digit month
      "+2026-12-13T07:35:40Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-02-29T00:00:00Z",  // not a leap year
      "2026-04-31T00:00:00Z",
      "2026-12-00T00:00:00Z",
      "2026-12-13T24:00:00Z",
      "2026-12-13T07:60:00Z",
      "2026-12-13T07:35:61Z",
      "2026-12-13T07:35:40.Z",  // fraction without digits
      "2026-12-13T07:35:40,5Z",
      "2026-12-13T07:35:40 Z",
      "2026-12-13T07:35:40+0530",
      "2026-12-13T07:35:40+05",
      "2026-12-13T07:35:40+24:00",
      "2026-12-13T07:35:40+05:60",
      "2026-12-13T07:35:40Zjunk",
      "2026-12-13T07:35:40+05:30 ",
      "9999-12-31T23:59:59Z",  // beyond what the clock type holds
      "1000-01-01T00:00:00Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto result = parse_rfc3339(text);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrorKind::kInvalidInput));
  }
}

// Across negative, zero and far-future seconds, with fractions of each digit-group size, UTC text
// parses back to the same nanosecond count.
TEST(Rfc3339, FormatThenParseIsTheIdentity) {
  for (std::int64_t nanos : {std::int64_t{0}, std::int64_t{1}, std::int64_t{999},
                             std::int64_t{1'000'000}, std::int64_t{123'456'789}}) {
    for (std::int64_t seconds :
         {std::int64_t{-86401}, std::int64_t{0}, kBaseSeconds, std::int64_t{4102444799}}) {
      const TimePoint time = at(seconds, nanos);
      EXPECT_EQ(nanos_of(parse_rfc3339(format_rfc3339_utc(time)).value()), nanos_of(time));
    }
  }
}

// These forms truncate the fraction: 123'999'999 prints with no fraction, and as .123 with millis,
// not .124.
TEST(DateTimeText, LocalAndUtcForms) {
  const TimePoint time = at(kBaseSeconds, 123'999'999);
  EXPECT_EQ(format_utc_datetime(time), "2026-12-13 07:35:40");
  EXPECT_EQ(format_utc(time, "%Y%m%d_%H%M%S"), "20261213_073540");
  ScopedTimeZone zone("Asia/Kolkata");
  EXPECT_EQ(format_local_datetime(time), "2026-12-13 13:05:40");
  EXPECT_EQ(format_local_datetime_millis(time), "2026-12-13 13:05:40.123");
  EXPECT_EQ(format_local(time, "%Y%m%d_%H%M%S"), "20261213_130540");
  EXPECT_EQ(local_utc_offset_seconds(time), 19800);
  // An empty format gives empty text.
  EXPECT_EQ(format_local(time, ""), "");
}

// Writes UTC with the fraction dropped. The parser takes only date, one space and time: no zone,
// no fraction, no second 60, and only a day the month really has.
TEST(SqliteTimestamp, FormatsUtcAndParsesOnlyTheExactForm) {
  const TimePoint time = at(kBaseSeconds, 999'000'000);
  EXPECT_EQ(format_sqlite_timestamp(time), "2026-12-13 07:35:40");
  EXPECT_EQ(nanos_of(parse_sqlite_timestamp("2026-12-13 07:35:40").value()),
            kBaseSeconds * 1'000'000'000);
  EXPECT_EQ(nanos_of(parse_sqlite_timestamp("1969-12-31 23:59:59").value()), -1'000'000'000);
  for (const char* bad : {"2026-12-13T07:35:40", "2026-12-13 07:35:40Z", "2026-12-13 07:35:40.123",
                          "2026-12-13 07:35", "2026-12-13 07:35:60", "2026-02-30 00:00:00",
                          "2026-12-13  07:35:40", ""}) {
    SCOPED_TRACE(bad);
    auto result = parse_sqlite_timestamp(bad);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrorKind::kInvalidInput));
  }
}

// Reading seconds, then milliseconds, then seconds brackets the millisecond read within the two
// whole-second reads.
TEST(Clock, MillisecondsAndSecondsAgree) {
  const std::int64_t before = now_unix_seconds();
  const std::int64_t ms = now_unix_ms();
  const std::int64_t after = now_unix_seconds();
  EXPECT_LE(before, ms / 1000);
  EXPECT_LE(ms / 1000, after);
  EXPECT_GT(ms, std::int64_t{1'700'000'000'000});  // after November 2023
  // The RFC 3339 form of "now" reads back as a time between two clock reads.
  const std::int64_t ms_before = now_unix_ms();
  const TimePoint parsed = parse_rfc3339(now_rfc3339_utc()).value();
  const std::int64_t parsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(parsed.time_since_epoch()).count();
  EXPECT_LE(ms_before, parsed_ms);
  EXPECT_LE(parsed_ms, now_unix_ms());
}

}  // namespace
}  // namespace tandemix
