// Date-times of the registry: RFC 3339 text both ways, the listing forms and local offsets.
#include <gtest/gtest.h>

#include "identity/registry.h"
#include "test_support.h"

namespace qv {
namespace {

// Checks how a dateTime (Unix seconds, nanoseconds and an offset in seconds) turns into text and
// back. The seconds count in UTC; the offset only moves the written clock time and date. Tables of
// fixed moments cover the forms, the range of years and the parser, and the last test sets the
// zone and the wall clock through test hooks.
struct FormatCase {
  std::int64_t seconds;
  std::int32_t nanos;
  std::int32_t offset;
  const char* full;     // formatRfc3339
  const char* toSecond; // formatRfc3339Seconds
  const char* date;     // formatDate
};

TEST(DateTimeTest, FormsOfAMoment) {
  // In the third case 1772370309 is 13:05:09 UTC and the 3600 offset writes it as 14:05:09;
  // 250'000'000 nanoseconds become ".25", trailing zeros dropped. The last case lies an hour
  // before year 0 in UTC but is accepted, because the local year counts.
  const std::vector<FormatCase> cases = {
      {0, 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01"},
      {-1, 0, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", "1969-12-31"},
      {1772370309, 250'000'000, 3600, "2026-03-01T14:05:09.25+01:00",
       "2026-03-01T14:05:09+01:00", "2026-03-01"},
      // The local date follows the offset, not UTC.
      {1772323200, 0, -3600, "2026-02-28T23:00:00-01:00", "2026-02-28T23:00:00-01:00",
       "2026-02-28"},
      {951782400, 10, 0, "2000-02-29T00:00:00.00000001Z", "2000-02-29T00:00:00Z", "2000-02-29"},
      {kZeroDateTimeUnix, 0, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01"},
      {-62167219200, 0, 0, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "0000-01-01"},
      {253402300799, 999'999'999, 0, "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59Z", "9999-12-31"},
      {-62167219200 - 3600, 0, 3600, "0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00",
       "0000-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    const dateTime t{c.seconds, c.nanos, c.offset};
    auto full = formatRfc3339(t);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(*full, c.full);
    EXPECT_EQ(formatRfc3339Seconds(t), c.toSecond);
    EXPECT_EQ(formatDate(t), c.date);
    // Reading the text gives the same moment and offset back.
    auto back = parseRfc3339(c.full);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
  }
}

TEST(DateTimeTest, YearsOutsideTheFourDigitRangeCannotBeWritten) {
  const std::vector<dateTime> cases = {
      {253402300800, 0, 0},          // 10000-01-01T00:00:00Z
      {253402300799, 0, 3600},       // the same moment one hour east: local year 10000
      {-62167219201, 0, 0},          // one second before year 0
  };
  for (const auto& t : cases) {
    EXPECT_FALSE(formatRfc3339(t).ok()) << t.unixSeconds;
    // The moment is tried in each of the device's two time fields, first the required one, then
    // the optional one; either makes the whole encoding fail.
    EXPECT_FALSE(encodeDevices({pairedDevice{"d", "", "", "", t, std::nullopt}}).ok());
    EXPECT_FALSE(
        encodeDevices({pairedDevice{"d", "", "", "", dateTime{}, t}}).ok());
  }
}

TEST(DateTimeTest, ParsingKeepsTheWrittenOffsetAndTruncatesExtraDigits) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::int32_t nanos;
    std::int32_t offset;
  };
  // The seconds are the written time minus the offset: for "-23:59" that adds 86340 to 1772370309.
  // The tenth fraction digit is dropped.
  const std::vector<Case> cases = {
      {"2026-03-01T14:05:09+01:00", 1772370309, 0, 3600},
      {"2026-03-01T13:05:09+00:00", 1772370309, 0, 0},
      {"2026-03-01T13:05:09.1234567891Z", 1772370309, 123456789, 0},
      {"2026-03-01T13:05:09.5-23:59", 1772370309 + 23 * 3600 + 59 * 60, 500'000'000,
       -(23 * 3600 + 59 * 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->unixSeconds, c.seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offsetSeconds, c.offset);
  }
  // "+00:00" is written back as "Z".
  EXPECT_EQ(*formatRfc3339(*parseRfc3339("2026-03-01T13:05:09+00:00")), "2026-03-01T13:05:09Z");
}

TEST(DateTimeTest, LocalTimeFollowsTheZoneRules) {
  // POSIX zone strings count westward, so "CET-1" is one hour east, and 3:30 below gives -(3 *
  // 3600 + 30 * 60) = -12600.
  testing_support::setZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(localTimeAt(1772370309).offsetSeconds, 3600);   // March 1
  EXPECT_EQ(localTimeAt(1784102400).offsetSeconds, 7200);   // July 15
  testing_support::setZone("<-0330>3:30");
  EXPECT_EQ(localTimeAt(1772370309).offsetSeconds, -12600);

  testing_support::setZone("UTC0");
  // One nanosecond short of the next second, so any rounding in currentTime would show.
  setWallClockForTest([] { return wallInstant{1772370308, 999'999'999}; });
  const dateTime now = currentTime();
  // The hook is cleared before the checks, so a failure cannot leave the clock fixed.
  setWallClockForTest({});
  EXPECT_EQ(now.unixSeconds, 1772370308);
  EXPECT_EQ(now.nanos, 999'999'999);
  EXPECT_EQ(*formatRfc3339(now), "2026-03-01T13:05:08.999999999Z");
}

}  // namespace
}  // namespace qv
