/*
 * Pins how date-times turn into RFC 3339 text and back: the exact text the writer appends, the
 * looser forms the readers accept, and the message each refused text gives. Between the writing
 * and reading tests, the value types are checked on their own for range limits, equality, order
 * and Unix counts, because the text cases build their expected values from them. A leap second
 * runs through all of this as second 59 with a nanosecond count of at least one full second. The
 * tests share only constants and small helpers, so their order does not matter. Two randomized
 * tests close the file: one writes values and reads them back, the other holds the UTC reader to
 * the general one.
 */
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/json_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix::core {

// Failure messages show the text rather than the bytes of the value.
void PrintTo(const UtcDateTime& t, std::ostream* os) {
  std::string text;
  write_rfc3339(text, t);
  *os << text;
}

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads stay outside the
// anonymous namespace that follows. The offset is printed as well because it takes part in
// equality.
void PrintTo(const OffsetDateTime& t, std::ostream* os) {
  std::string text;
  write_rfc3339(text, t);
  *os << text << " (offset " << t.offset_seconds() << "s)";
}

namespace {

using test::utc;

// Added to the nanoseconds of a time at second 59, this marks a leap second. What lies above it is
// the fraction of second 60, so kLeapSecond + 500'000'000 stands for 60.5.
constexpr std::uint32_t kLeapSecond = NaiveDateTime::kNanosPerSecond;
constexpr std::int32_t kHour = 3600;
constexpr std::int32_t kMinute = 60;

// Builds a local time for the tables. A bad literal is reported with its fields, and the default
// value then lets the rest of the test run. ASSERT_TRUE would not compile here, since it returns
// without a value.
NaiveDateTime wall(std::int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0,
                   unsigned s = 0, std::uint32_t ns = 0) {
  const auto t = NaiveDateTime::from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value()) << y << '-' << mo << '-' << d << ' ' << h << ':' << mi << ':' << s;
  return t.value_or(NaiveDateTime{});
}

// Keeps the instant and lets the offset choose the local time shown, so the result's to_utc() must
// give t back. A refused offset is reported and replaced by a default value.
OffsetDateTime at_offset(const UtcDateTime& t, std::int32_t offset) {
  const auto o = OffsetDateTime::from_utc(t, offset);
  EXPECT_TRUE(o.has_value()) << "offset " << offset;
  return o.value_or(OffsetDateTime{});
}

// The writer appends to its argument, so each call starts with an empty string to get the text of
// this one value. Works for both date-time types through overloading.
template <typename T>
std::string text(const T& t) {
  std::string out;
  write_rfc3339(out, t);
  return out;
}

// --- Writing ---

TEST(WriteRfc3339, UtcTexts) {
  struct Case {
    UtcDateTime time;
    std::string_view expected;
  };
  // Fractions grow in groups of three digits. 100'000 ns gives .000100, six digits although four
  // would be exact, and 123'456'780 ns needs all nine because its last group is 780. A zero
  // fraction writes no point at all.
  const Case cases[] = {
      {utc(2024, 5, 1, 10), "2024-05-01T10:00:00Z"},
      {utc(2024, 5, 1, 10, 0, 0, 250'000'000), "2024-05-01T10:00:00.250Z"},
      {utc(2024, 5, 1, 10, 0, 0, 1'000), "2024-05-01T10:00:00.000001Z"},
      {utc(2024, 5, 1, 10, 0, 0, 1), "2024-05-01T10:00:00.000000001Z"},
      // The fewest digits that are exact, never fewer than three.
      {utc(2024, 5, 1, 10, 0, 0, 100'000'000), "2024-05-01T10:00:00.100Z"},
      {utc(2024, 5, 1, 10, 0, 0, 100'000), "2024-05-01T10:00:00.000100Z"},
      {utc(2024, 5, 1, 10, 0, 0, 123'456'780), "2024-05-01T10:00:00.123456780Z"},
      {utc(2024, 5, 1, 10, 0, 0, 999'999'999), "2024-05-01T10:00:00.999999999Z"},
      {utc(1999, 12, 31, 23, 59, 59), "1999-12-31T23:59:59Z"},
      // Years outside four digits carry a sign and at least four digits.
      {utc(10000, 1, 1), "+10000-01-01T00:00:00Z"},
      {utc(-1, 12, 31, 23, 59, 59), "-0001-12-31T23:59:59Z"},
      {utc(0, 1, 1), "0000-01-01T00:00:00Z"},
      {utc(5, 3, 4, 5, 6, 7), "0005-03-04T05:06:07Z"},
      {utc(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {utc(-12345, 6, 7), "-12345-06-07T00:00:00Z"},
      {utc(NaiveDateTime::kMinYear, 1, 1), "-262143-01-01T00:00:00Z"},
      {utc(NaiveDateTime::kMaxYear, 12, 31, 23, 59, 59), "+262142-12-31T23:59:59Z"},
      // A leap second shows as second 60, with its own fraction.
      {utc(2016, 12, 31, 23, 59, 59, kLeapSecond), "2016-12-31T23:59:60Z"},
      {utc(2016, 12, 31, 23, 59, 59, kLeapSecond + 500'000'000), "2016-12-31T23:59:60.500Z"},
      {UtcDateTime{}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.time), c.expected);
}

// The text must show the instant moved by the offset, with day, month and year carried along,
// while the stored instant stays the same.
TEST(WriteRfc3339, OffsetTextsShowTheLocalTimeAndTheOffset) {
  struct Case {
    UtcDateTime instant;
    std::int32_t offset;
    std::string_view expected;
  };
  // Offsets are in seconds. For the third row, -(5 * 3600 + 30 * 60) is -19'800, which takes 00:15
  // on 1 May back to 18:45 on 30 April. The largest offset is 23:59, or 86'340 seconds, since the
  // text has only hours and minutes.
  const Case cases[] = {
      {utc(2024, 5, 1, 23, 30), kHour, "2024-05-02T00:30:00+01:00"},
      {utc(2024, 5, 1, 23, 30), 0, "2024-05-01T23:30:00Z"},
      {utc(2024, 5, 1, 0, 15), -(5 * kHour + 30 * kMinute), "2024-04-30T18:45:00-05:30"},
      // A negative offset under an hour keeps its sign.
      {utc(2024, 5, 1, 10), -30 * kMinute, "2024-05-01T09:30:00-00:30"},
      {utc(2024, 5, 1, 10), 45 * kMinute, "2024-05-01T10:45:00+00:45"},
      {utc(2024, 12, 31, 12), 14 * kHour, "2025-01-01T02:00:00+14:00"},
      {utc(2024, 3, 1, 0, 0, 0, 5'000'000), -kHour, "2024-02-29T23:00:00.005-01:00"},
      {utc(2024, 5, 1, 12), OffsetDateTime::kMaxOffsetSeconds, "2024-05-02T11:59:00+23:59"},
      {utc(2024, 5, 1, 12), -OffsetDateTime::kMaxOffsetSeconds, "2024-04-30T12:01:00-23:59"},
      {utc(10000, 1, 1), -kHour, "9999-12-31T23:00:00-01:00"},
      {utc(0, 1, 1), -kHour, "-0001-12-31T23:00:00-01:00"},
      // The leap second stays a leap second in local time.
      {utc(2016, 12, 31, 23, 59, 59, kLeapSecond), kHour, "2017-01-01T00:59:60+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(at_offset(c.instant, c.offset)), c.expected);
    // The text alone could be right over a wrong instant. Going back to UTC proves that the shift
    // can be undone, also across year ends and for the leap second.
    EXPECT_EQ(at_offset(c.instant, c.offset).to_utc(), c.instant) << c.expected;
  }
}

// Callers can build larger output in one string, such as quoted values in a list. A writer that
// cleared or overwrote its target would lose the quote and the first time.
TEST(WriteRfc3339, AppendsToWhatIsThere) {
  std::string out = "\"";
  write_rfc3339(out, utc(2024, 5, 1, 10));
  out += "\",\"";
  write_rfc3339(out, at_offset(utc(2024, 5, 1, 10), kHour));
  EXPECT_EQ(out, "\"2024-05-01T10:00:00Z\",\"2024-05-01T11:00:00+01:00");
}

// --- The value types ---

TEST(OffsetDateTime, RefusesOffsetsAndInstantsTheTextCannotHold) {
  const NaiveDateTime noon = wall(2024, 5, 1, 12);
  // An offset must be under 24 hours either way and a whole number of minutes: 30, -90 and 3'601
  // seconds have no hh:mm form. The smallest 32-bit value has no positive counterpart, so a range
  // check that negates it first would overflow.
  for (const std::int32_t offset : {24 * kHour, -24 * kHour, 30, -90, kHour + 1,
                                    std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_FALSE(OffsetDateTime::from_local(noon, offset)) << offset;
    EXPECT_FALSE(OffsetDateTime::from_utc(UtcDateTime(noon), offset)) << offset;
  }
  // Both times lie 30 minutes inside the supported range, so a shift of one hour leaves it and one
  // of 30 minutes does not.
  const NaiveDateTime last = wall(NaiveDateTime::kMaxYear, 12, 31, 23, 30);
  const NaiveDateTime first = wall(NaiveDateTime::kMinYear, 1, 1, 0, 30);
  // The local time exists but its instant does not, and the other way round.
  EXPECT_FALSE(OffsetDateTime::from_local(last, -kHour));
  // The instant is the local time minus the offset: 00:30 on the first day less one hour falls in
  // the year before the first supported one.
  EXPECT_FALSE(OffsetDateTime::from_local(first, kHour));
  // From UTC the offset is added, so the signs that fail are the opposite of those for from_local:
  // 23:30 on the last day plus one hour has no local time.
  EXPECT_FALSE(OffsetDateTime::from_utc(UtcDateTime(last), kHour));
  EXPECT_FALSE(OffsetDateTime::from_utc(UtcDateTime(first), -kHour));
  // These shifts move inward, to 23:00 on the last day and 01:00 on the first, so both instants
  // exist. They show that being close to an end is not itself refused.
  EXPECT_TRUE(OffsetDateTime::from_local(last, 30 * kMinute));
  EXPECT_TRUE(OffsetDateTime::from_local(first, -30 * kMinute));
}

// Two values for the same instant are unequal when their offsets differ. Code that wants to
// compare moments has to compare to_utc() instead.
TEST(OffsetDateTime, EqualityKeepsTheOffset) {
  const auto a = at_offset(utc(2024, 5, 1, 23, 30), kHour);
  const auto b = at_offset(utc(2024, 5, 1, 23, 30), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.to_utc(), b.to_utc());
  // from_local returns an optional, and comparing it with a plain value also fails when it is
  // empty, so no separate check is needed.
  EXPECT_EQ(a, OffsetDateTime::from_local(wall(2024, 5, 2, 0, 30), kHour));
  EXPECT_EQ(a.local(), wall(2024, 5, 2, 0, 30));
  EXPECT_EQ(a.offset_seconds(), kHour);
}

// The list is strictly ascending, so checking neighbours is enough for a transitive order. The
// leap second must come after 23:59:59.999999999 and before midnight, which follows if nanoseconds
// are compared after the seconds.
TEST(UtcDateTime, OrderIsChronologicalWithTheLeapSecondInsideItsMinute) {
  const std::vector<UtcDateTime> ascending = {
      utc(-1, 12, 31, 23, 59, 59),
      utc(0, 1, 1),
      utc(2016, 12, 31, 23, 59, 59),
      utc(2016, 12, 31, 23, 59, 59, 999'999'999),
      utc(2016, 12, 31, 23, 59, 59, kLeapSecond),
      utc(2016, 12, 31, 23, 59, 59, kLeapSecond + 500'000'000),
      utc(2017, 1, 1),
      utc(10000, 1, 1),
  };
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(ascending[i - 1], ascending[i]) << i;
    EXPECT_NE(ascending[i - 1], ascending[i]) << i;
  }
}

// Counts before 1970 must round down, not toward zero, so that the time of day and the fraction
// stay non-negative.
TEST(UtcDateTime, UnixCounts) {
  EXPECT_EQ(UtcDateTime::from_unix_seconds(0), UtcDateTime{});
  EXPECT_EQ(UtcDateTime::from_unix_seconds(1'714'557'600), utc(2024, 5, 1, 10));
  // The nanoseconds count forward from the given second, also when that is negative: -1 with 5 ns
  // is five nanoseconds after 23:59:59, not before it.
  EXPECT_EQ(UtcDateTime::from_unix_seconds(-1, 5), utc(1969, 12, 31, 23, 59, 59, 5));
  // -86'401 seconds is two days back plus 86'399 seconds forward, hence 23:59:59 on 30 December.
  // Division toward zero would give one day back and a negative second.
  EXPECT_EQ(UtcDateTime::from_unix_seconds(-86'401), utc(1969, 12, 30, 23, 59, 59));
  EXPECT_EQ(UtcDateTime::from_unix_millis(1'714'557'600'250),
            utc(2024, 5, 1, 10, 0, 0, 250'000'000));
  // -1 ms splits into second -1 and 999 ms. The next line is the exact multiple, where rounding
  // down must not take off another second.
  EXPECT_EQ(UtcDateTime::from_unix_millis(-1), utc(1969, 12, 31, 23, 59, 59, 999'000'000));
  EXPECT_EQ(UtcDateTime::from_unix_millis(-1'000), utc(1969, 12, 31, 23, 59, 59));

  // A count of 0 falls on second 0 of its minute, and a full second of nanoseconds is refused
  // there.
  EXPECT_FALSE(UtcDateTime::from_unix_seconds(0, kLeapSecond));
  // The extremes of the 64-bit count lie far outside the supported years and must come back empty
  // rather than wrap round into a valid date.
  EXPECT_FALSE(UtcDateTime::from_unix_seconds(std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(UtcDateTime::from_unix_seconds(std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(UtcDateTime::from_unix_millis(std::numeric_limits<std::int64_t>::min()));

  // Both ends of the range survive the trip through a count, and one second beyond either end is
  // refused, so the limits are exact.
  const auto last = utc(NaiveDateTime::kMaxYear, 12, 31, 23, 59, 59);
  const auto first = utc(NaiveDateTime::kMinYear, 1, 1);
  EXPECT_EQ(UtcDateTime::from_unix_seconds(last.unix_seconds()), last);
  EXPECT_EQ(UtcDateTime::from_unix_seconds(first.unix_seconds()), first);
  EXPECT_FALSE(UtcDateTime::from_unix_seconds(last.unix_seconds() + 1));
  EXPECT_FALSE(UtcDateTime::from_unix_seconds(first.unix_seconds() - 1));

  // unix_seconds() drops the fraction. A leap second has no count of its own and shares that of
  // second 59: 1'483'228'799, one less than midnight of 1 January 2017.
  EXPECT_EQ(utc(2024, 5, 1, 10, 0, 0, 999'999'999).unix_seconds(), 1'714'557'600);
  EXPECT_EQ(utc(2016, 12, 31, 23, 59, 59, kLeapSecond).unix_seconds(), 1'483'228'799);
}

// System time in nanoseconds covers far fewer years than UtcDateTime, so from_sys_time needs no
// failure case here while to_sys_time returns an optional.
TEST(UtcDateTime, SystemTimes) {
  using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;
  const auto sys = [](std::int64_t ns) { return SysNanos(std::chrono::nanoseconds(ns)); };

  EXPECT_EQ(UtcDateTime::from_sys_time(sys(-1)), utc(1969, 12, 31, 23, 59, 59, 999'999'999));
  EXPECT_EQ(UtcDateTime::from_sys_time(sys(1'714'557'600'000'000'001)),
            utc(2024, 5, 1, 10, 0, 0, 1));
  // The smallest value is the hard one: it splits into -9'223'372'037 seconds plus 145'224'192 ns,
  // and those seconds times 1'000'000'000 already fall below the 64-bit minimum before the
  // nanoseconds are added back.
  for (const SysNanos t : {sys(0), sys(-1), sys(1'714'557'600'123'456'789),
                           SysNanos::min(), SysNanos::max()})
    EXPECT_EQ(UtcDateTime::from_sys_time(t).to_sys_time(), t);

  EXPECT_EQ(UtcDateTime::from_sys_time(SysNanos::min()),
            utc(1677, 9, 21, 0, 12, 43, 145'224'192));
  // One nanosecond before the smallest system time, and on the next line one after the largest,
  // which ends in 854'775'807. Both must be refused, not clamped.
  EXPECT_FALSE(utc(1677, 9, 21, 0, 12, 43, 145'224'191).to_sys_time());
  EXPECT_FALSE(utc(2262, 4, 11, 23, 47, 16, 854'775'808).to_sys_time());
  EXPECT_FALSE(utc(NaiveDateTime::kMinYear, 1, 1).to_sys_time());
  // No leap seconds in system time: the leap second runs into the next minute.
  EXPECT_EQ(utc(2016, 12, 31, 23, 59, 59, kLeapSecond + 500'000'000).to_sys_time(),
            sys(1'483'228'800'500'000'000));
}

// --- Reading ---

TEST(ParseRfc3339, LenientFormsReadAsOneInstant) {
  const UtcDateTime expected = utc(2024, 5, 1, 10);
  // Every text must come to 10:00 UTC on 1 May. The instant is local time minus offset, so 04:30
  // at -05:30 gives 10:00, and 09:59 on 2 May at +23:59 goes back to 10:00 the day before. The
  // colon in the offset is optional, and U+2212 counts as a minus sign there.
  const std::string_view texts[] = {
      "2024-05-01T10:00:00Z",
      "2024-05-01T12:00:00+02:00",
      "2024-05-01T12:00:00+0200",
      "2024-05-01T07:00:00-03:00",
      "2024-05-01T07:00:00\u221203:00",
      "2024-05-01T04:30:00-0530",
      "2024-05-02T09:59:00+23:59",
      "2024-04-30T10:01:00-23:59",
      "2024-05-01 10:00:00Z",
      "2024-05-01t10:00:00z",
      "2024-05-01T10:00:00 UTC",
      "2024-05-01T10:00:00UTC",
      "2024-05-01T10:00:00 uTc",
      "2024-05-01T10:00:00+00:00",
      "2024-05-01T10:00:00-00:00",
      "2024-5-1T9:0:0-0100",
      "2024-5-1T10:0:0+0000",
      "2024-05-01T10:00:00.000000000000Z",
      "+2024-05-01T10:00:00Z",
      "+0002024-05-01T10:00:00Z",
      // White space before every number, before the offset and after it.
      " 2024- 5- 1T 10: 0: 0 Z",
      "2024-05-01  10:00:00Z",
      "\t2024-05-01T\n10:00:00\r+00:00 \t",
      "\u00a02024-05-01T\u300010:00:00\u2003Z\u2028",
      "2024-05-01T10:00:00Z   ",
  };
  for (const auto t : texts) {
    const auto read = parse_rfc3339_utc(t);
    ASSERT_TRUE(read.has_value()) << t << ": " << read.error();
    EXPECT_EQ(*read, expected) << t;
  }
}

// The general reader must return the local fields and the offset separately. Comparing instants
// alone would not notice a result that had been turned into UTC.
TEST(ParseRfc3339, KeepsTheOffsetAsWritten) {
  struct Case {
    std::string_view text;
    NaiveDateTime local;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"2024-05-02T00:30:00+01:00", wall(2024, 5, 2, 0, 30), kHour},
      {"2024-05-01T18:45:00\u221205:30", wall(2024, 5, 1, 18, 45), -(5 * kHour + 30 * kMinute)},
      {"2024-05-01T10:00:00-00:30", wall(2024, 5, 1, 10), -30 * kMinute},
      {"2024-05-01T10:00:00-00:00", wall(2024, 5, 1, 10), 0},
      {"2024-05-01T10:00:00 utc", wall(2024, 5, 1, 10), 0},
      {"2024-05-01T10:00:00+2359", wall(2024, 5, 1, 10), OffsetDateTime::kMaxOffsetSeconds},
  };
  for (const auto& c : cases) {
    const auto read = parse_rfc3339(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(read->local(), c.local) << c.text;
    EXPECT_EQ(read->offset_seconds(), c.offset) << c.text;
  }
}

TEST(ParseRfc3339, FractionsAndYears) {
  struct Case {
    std::string_view text;
    UtcDateTime expected;
  };
  // Fraction digits count from the left, so .5 is 500'000'000 ns and not 5. Short years are taken
  // literally: 24 is the year 24, not 2024. The row at 00:59 with +00:59 lands exactly on the
  // first supported instant, which is still accepted.
  const Case cases[] = {
      {"2024-05-01T10:00:00.5Z", utc(2024, 5, 1, 10, 0, 0, 500'000'000)},
      {"2024-05-01T10:00:00.000001Z", utc(2024, 5, 1, 10, 0, 0, 1'000)},
      {"2024-05-01T10:00:00.123456789Z", utc(2024, 5, 1, 10, 0, 0, 123'456'789)},
      // Digits beyond nanoseconds are dropped, not rounded.
      {"2024-05-01T10:00:00.1234567899999Z", utc(2024, 5, 1, 10, 0, 0, 123'456'789)},
      {"2024-05-01T10:00:00.0000000009Z", utc(2024, 5, 1, 10)},
      {"+10000-01-01T00:00:00Z", utc(10000, 1, 1)},
      {"-0001-12-31T23:59:59Z", utc(-1, 12, 31, 23, 59, 59)},
      {"-1-12-31T23:59:59Z", utc(-1, 12, 31, 23, 59, 59)},
      {"0000-01-01T00:00:00Z", utc(0, 1, 1)},
      {"24-05-01T10:00:00Z", utc(24, 5, 1, 10)},
      {"7-05-01T10:00:00Z", utc(7, 5, 1, 10)},
      {"-262143-01-01T00:00:00Z", utc(NaiveDateTime::kMinYear, 1, 1)},
      {"+262142-12-31T23:59:59.999999999Z",
       utc(NaiveDateTime::kMaxYear, 12, 31, 23, 59, 59, 999'999'999)},
      {"-262143-01-01T00:59:00+00:59", utc(NaiveDateTime::kMinYear, 1, 1)},
      {"2024-02-29T12:00:00Z", utc(2024, 2, 29, 12)},
      {"2000-02-29T12:00:00Z", utc(2000, 2, 29, 12)},
  };
  for (const auto& c : cases) {
    const auto read = parse_rfc3339_utc(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// Second 60 is accepted in any minute, with no table of real leap seconds: 10:17:60.25 becomes
// second 59 with 1'250'000'000 ns. With an offset it keeps its mark, so 18:29:60 at -05:30 is
// 23:59:60 UTC.
TEST(ParseRfc3339, LeapSecondsInAnyMinute) {
  const UtcDateTime leap = utc(2016, 12, 31, 23, 59, 59, kLeapSecond);
  EXPECT_EQ(parse_rfc3339_utc("2016-12-31T23:59:60Z"), leap);
  EXPECT_EQ(parse_rfc3339_utc("2017-01-01T00:59:60+01:00"), leap);
  EXPECT_EQ(parse_rfc3339_utc("2016-12-31T18:29:60-05:30"), leap);
  EXPECT_EQ(parse_rfc3339_utc("2024-05-01T10:17:60.25Z"),
            utc(2024, 5, 1, 10, 17, 59, kLeapSecond + 250'000'000));

  // Reading, shifting to UTC and writing again must all keep second 60. The single digit .5 comes
  // back as .500, since the writer uses at least three.
  const auto local = parse_rfc3339("2017-01-01T00:59:60.5+01:00");
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_TRUE(local->local().is_leap_second());
  EXPECT_EQ(text(*local), "2017-01-01T00:59:60.500+01:00");
  EXPECT_EQ(text(local->to_utc()), "2016-12-31T23:59:60.500Z");
}

TEST(ParseRfc3339, FailureMessages) {
  // The messages are spelled out here, so a change of wording in the readers fails this test.
  constexpr std::string_view kInvalid = "input contains invalid characters";
  constexpr std::string_view kShort = "premature end of input";
  constexpr std::string_view kTrailing = "trailing input";
  constexpr std::string_view kRange = "input is out of range";
  constexpr std::string_view kImpossible = "no possible date and time matching input";
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Neighbouring rows show which check wins. An unsigned year takes four digits at most, so 12024
  // fails at the fifth digit. Both offset minute digits are looked at before their value: 6x is an
  // invalid character, 60 is out of range. An offset of 25:00 followed by junk reports the junk,
  // because the offset's size is judged after the text has been read.
  const Case cases[] = {
      // The text ends where more is needed.
      {"", kShort},
      {"   ", kShort},
      {"2024", kShort},
      {"-", kShort},
      {"2024-05-01", kShort},
      {"2024-05-01T", kShort},
      {"2024-05-01T10:00", kShort},
      {"2024-05-01T10:00:", kShort},
      {"2024-05-01T10:00:00", kShort},
      {"2024-05-01T10:00:00  ", kShort},
      {"2024-05-01T10:00:00.", kShort},
      {"2024-05-01T10:00:00+", kShort},
      {"2024-05-01T10:00:00+01", kShort},
      {"2024-05-01T10:00:00+01:", kShort},
      {"2024-05-01T10:00:00+01:0", kShort},
      {"2024-05-01T10:00:00+01Z", kShort},
      // A byte that cannot stand where it is.
      {"x2024-05-01T10:00:00Z", kInvalid},
      {"+x-05-01T10:00:00Z", kInvalid},
      {"2024/05/01T10:00:00Z", kInvalid},
      {"12024-05-01T10:00:00Z", kInvalid},
      {"2024-123-01T10:00:00Z", kInvalid},
      {"2024-05-01X10:00:00Z", kInvalid},
      {"2024-05-01\t10:00:00Z", kInvalid},
      {"2024-05-011T10:00:00Z", kInvalid},
      {"2024 -05-01T10:00:00Z", kInvalid},
      {"2024-05-01T10 :00:00Z", kInvalid},
      {"2024-05-01T10:00Z", kInvalid},
      {"2024-05-01T10:00+01:00", kInvalid},
      {"2024-05-01T10:00:00.Z", kInvalid},
      {"2024-05-01T10:00:00 .5Z", kInvalid},
      {"2024-05-01T10:00:00,5Z", kInvalid},
      {"2024-05-01T10:00:00 GMT", kInvalid},
      {"2024-05-01T10:00:00 UT", kInvalid},
      {"2024-05-01T10:00:00+1:00", kInvalid},
      {"2024-05-01T10:00:00+01 00", kInvalid},
      {"2024-05-01T10:00:00+01:0x", kInvalid},
      {"2024-05-01T10:00:00+01:6x", kInvalid},
      {"2024-05-01T10:00:00\u201301:00", kInvalid},
      {"\u22122024-05-01T10:00:00Z", kInvalid},
      // Anything but white space after the offset.
      {"2024-05-01T10:00:00Zx", kTrailing},
      {"2024-05-01T10:00:00ZZ", kTrailing},
      {"2024-05-01T10:00:00Z x", kTrailing},
      {"2024-05-01T10:00:00UTC+01:00", kTrailing},
      {"2024-05-01T10:00:00+01:00:00", kTrailing},
      {"2024-05-01T10:00:00+01:005", kTrailing},
      {"2024-05-01T10:00:00Z\u00a0.", kTrailing},
      // An overlong form of a space is no space.
      {"\xC0\xA0" "2024-05-01T10:00:00Z", kInvalid},
      {"2024-05-01T\xE0\x80\xA0" "10:00:00Z", kInvalid},
      {"2024-05-01T10:00:00Z\xC0\xA0", kTrailing},
      // A field beyond its own range.
      {"2024-13-01T10:00:00Z", kRange},
      {"2024-00-01T10:00:00Z", kRange},
      {"2024-05-32T10:00:00Z", kRange},
      {"2024-05-00T10:00:00Z", kRange},
      {"2024-05-01T24:00:00Z", kRange},
      {"2024-05-01T10:60:00Z", kRange},
      {"2024-05-01T10:00:61Z", kRange},
      {"2024-05-01T10:00:00+01:60", kRange},
      {"2024-005-01T10:00:00Z", kRange},  // month "00": two digits at most
      {"+262143-01-01T00:00:00Z", kRange},
      {"-262144-12-31T23:59:59Z", kRange},
      {"+99999999999999999999999-01-01T00:00:00Z", kRange},
      // A day the month does not have, and offsets of a day or more.
      {"2024-02-30T10:00:00Z", kRange},
      {"2023-02-29T10:00:00Z", kRange},
      {"1900-02-29T10:00:00Z", kRange},
      {"2024-04-31T10:00:00Z", kRange},
      {"2024-05-01T10:00:00+24:00", kRange},
      {"2024-05-01T10:00:00-99:00", kRange},
      // The local time exists, the instant does not.
      {"+262142-12-31T23:59:59-01:00", kImpossible},
      {"-262143-01-01T00:00:00+00:01", kImpossible},
      // Fields are judged as they come; the calendar once the whole text has been read.
      {"2024-13-01Tjunk", kRange},
      {"2024-02-30Tjunk", kInvalid},
      {"2024-02-30T10:00:00Zjunk", kTrailing},
      {"2024-05-01T10:00:00+25:00junk", kTrailing},
  };
  for (const auto& c : cases) {
    const auto read = parse_rfc3339(c.text);
    ASSERT_FALSE(read.has_value()) << c.text << " read as " << text(*read);
    EXPECT_EQ(read.error(), c.message) << c.text;
    // The UTC reader has to refuse the same texts with the same messages, including offsets whose
    // instant falls outside the supported years.
    const auto read_utc = parse_rfc3339_utc(c.text);
    ASSERT_FALSE(read_utc.has_value()) << c.text;
    EXPECT_EQ(read_utc.error(), c.message) << c.text;
  }
}

TEST(ParseDateTimeLenientUtc, TakesOffsetsOrTreatsZoneLessTextsAsUtc) {
  struct Case {
    std::string_view text;
    UtcDateTime expected;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00+02:00", utc(2024, 5, 1, 10)},
      {"2024-05-01 10:00:00 UTC", utc(2024, 5, 1, 10)},
      {"2024-05-01T10:00:00", utc(2024, 5, 1, 10)},
      {"2024-05-01t10:00:00.25", utc(2024, 5, 1, 10, 0, 0, 250'000'000)},
      {"+10000-01-01 00:00:00", utc(10000, 1, 1)},
  };
  for (const auto& c : cases) {
    const auto read = parse_date_time_lenient_utc(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  // Whatever the cause, a refusal gives one message that quotes the input, unlike the separate
  // messages of parse_rfc3339. A missing zone is forgiven, missing seconds are not.
  for (const std::string_view bad :
       {"yesterday", "", "2024-05-01T10:00", "2024-02-30T10:00:00", "2024-05-01T10:00:00Zx"}) {
    const auto read = parse_date_time_lenient_utc(bad);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_EQ(read.error(), "'" + std::string(bad) + "' is not an ISO 8601 date-time");
  }
}

// --- Both directions ---

// Random instants over the whole year range, with fractions of every length, leap seconds and
// offsets, each written and read back. The text's fraction must also be the shortest exact one.
TEST(Rfc3339, WrittenTextsReadBackExactly) {
  // The fixed seed repeats the same sequence on every run with a given standard library, so a
  // failure can be reproduced.
  std::mt19937_64 rng(20240501);
  const std::int64_t min_days = wall(NaiveDateTime::kMinYear, 1, 1).days();
  const std::int64_t max_days = wall(NaiveDateTime::kMaxYear, 12, 31).days();
  std::uniform_int_distribution<std::int64_t> day(min_days, max_days);
  std::uniform_int_distribution<std::uint32_t> second_of_day(0, 86'399);
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
  // Whole minutes up to 1'439 either way, the full range of valid offsets. from_utc can then fail
  // only because the local time leaves the supported years.
  std::uniform_int_distribution<std::int32_t> offset_minutes(-(24 * 60 - 1), 24 * 60 - 1);
  std::uniform_int_distribution<int> coin(0, 7);

  int offsets_checked = 0;
  for (int i = 0; i < 5000; ++i) {
    std::uint32_t sod = second_of_day(rng);
    std::uint32_t ns = nanos(rng);
    // Purely random nanoseconds would almost never end in zeros, so three of the eight outcomes
    // force fractions of zero, three or six digits, and one makes a leap second.
    switch (coin(rng)) {
      case 0: ns = 0; break;
      case 1: ns -= ns % 1'000'000; break;
      case 2: ns -= ns % 1'000; break;
      case 3:
        // A leap second is only valid at second 59, so the time moves to the end of its minute:
        // 3'725 becomes 3'720 + 59 = 3'779.
        sod = sod - sod % 60 + 59;
        // Leaves a fraction in whole milliseconds above the full second: 123'456'789 becomes
        // 1'123'000'000.
        ns = kLeapSecond + ns - ns % 1'000'000;
        break;
      default: break;
    }
    const auto w = NaiveDateTime::from_days(day(rng), sod, ns);
    ASSERT_TRUE(w.has_value());
    const UtcDateTime instant(*w);

    const std::string written = text(instant);
    EXPECT_EQ(parse_rfc3339_utc(written), instant) << written;
    const auto point = written.find('.', 5);
    if (point == std::string::npos) {
      // No point may appear only when the fraction is zero, which means 0 ns or, for a leap
      // second, exactly 1'000'000'000.
      EXPECT_EQ(w->nanosecond() % kLeapSecond, 0U) << written;
    } else {
      // Drops the point and the closing Z: in .250Z that leaves three characters.
      const std::string fraction = written.substr(point + 1, written.size() - point - 2);
      EXPECT_TRUE(fraction.size() == 3 || fraction.size() == 6 || fraction.size() == 9)
          << written;
      // A last group of 000 would mean that three fewer digits were already exact.
      EXPECT_NE(fraction.substr(fraction.size() - 3), "000") << written;
    }

    // One draw in eight forces offset 0, written as Z, which the random minutes would seldom hit.
    const std::int32_t offset = coin(rng) == 0 ? 0 : offset_minutes(rng) * 60;
    const auto local = OffsetDateTime::from_utc(instant, offset);
    if (!local) continue;  // the local time leaves the years at the very ends
    ++offsets_checked;
    const std::string local_text = text(*local);
    EXPECT_EQ(parse_rfc3339(local_text), *local) << local_text;
    EXPECT_EQ(parse_rfc3339_utc(local_text), instant) << local_text;
  }
  // Guards against a from_utc that refuses too much: the skip above would then hide it and the
  // loop would pass with little checked.
  EXPECT_GT(offsets_checked, 4000);
}

}  // namespace
// A UTC read gives what the general reader gives for the same text, instant and refusal alike:
// for the form our writers write and for every near miss of it (a day the month lacks, a leap
// second, hour 24, a fraction too long or empty, lower-case letters, a missing or other zone).
TEST(Rfc3339, UtcReadAgreesWithTheGeneralReader) {
  // Hand-picked texts at the edges of the written form, which the random ones below might miss.
  std::vector<std::string> texts = {
      "2024-02-29T23:59:59Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2016-12-31T23:59:60Z",
      "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-13-01T00:00:00Z", "2024-00-10T00:00:00Z",
      "2024-01-00T00:00:00Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
      "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567891Z", "2024-01-01t00:00:00z",
      "2024-01-01T00:00:00", "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00.5+01:30",
      "2024-01-01 00:00:00Z", "2024-1-01T00:00:00Z", "2024-01-01T00:00:0aZ", "+2024-01-01T00:00:00Z",
      " 2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z ", "2024-01-01T00:00:00.12a4Z"};
  test::CaseRandom random;
  for (int k = 0; k < 2000; ++k) {
    // Room for the 19 characters of date and time and the terminator. The bounds go just past the
    // valid values, so month 0 or 13, day 0 or 32, hour 24 and minute or second 60 come up as
    // well.
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned(random.below(10000)),
                  unsigned(random.below(14)), unsigned(random.below(33)), unsigned(random.below(25)),
                  unsigned(random.below(61)), unsigned(random.below(61)));
    std::string t = text;
    if (random.chance(2)) {
      t += '.';
      // The length is drawn once, before the loop. Zero digits leave a bare point, which must be
      // refused, and ten go one past nanoseconds.
      for (std::uint64_t d = 0, n = random.below(11); d < n; ++d) t += static_cast<char>('0' + random.below(10));
    }
    t += random.chance(10) ? "+02:00" : "Z";
    texts.push_back(std::move(t));
  }
  for (const std::string& text : texts) {
    const auto general = parse_rfc3339(text);
    const auto utc = parse_rfc3339_utc(text);
    // Stops on a mismatch, because the branches below read the value or the error of both results
    // and need them to be in the same state.
    ASSERT_EQ(utc.has_value(), general.has_value()) << text;
    if (utc)
      EXPECT_EQ(*utc, general->to_utc()) << text;
    else
      EXPECT_EQ(utc.error(), general.error()) << text;
  }
}

}  // namespace tabrix::core
