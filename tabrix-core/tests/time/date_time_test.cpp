/*
 * Tests a date-time value and the functions that read, split and print its text forms. Expected
 * answers come from literal tables and from a small calendar computed here, so the calendar
 * arithmetic is never judged by itself. Results are unpacked into plain fields before most
 * comparisons, which lets a failure print readable values and lets a refusal compare as an empty
 * optional. The value tests cover construction, order and addition; the text tests go on to
 * shapes, zone suffixes, UTC forms and the looser ISO reading. The last test sets two ways of
 * reading the same text against each other.
 */
#include "tabrix-core/time/date_time.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix::core {

// Failure messages show the date-time rather than its bytes.
void PrintTo(const NaiveDateTime& t, std::ostream* os) {
  *os << t.year() << '-' << t.month() << '-' << t.day() << ' ' << t.hour() << ':' << t.minute()
      << ':' << t.second() << " +" << t.nanosecond() << "ns";
}

namespace {

// The members follow the argument order of from_civil, so table rows can initialise this directly.
// A leap second has no second 60 here: it is second 59 with a nanosecond count of 1'000'000'000 or
// more.
struct Parts {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanosecond;
  friend bool operator==(const Parts&, const Parts&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Parts& p) {
    return os << p.year << '-' << p.month << '-' << p.day << ' ' << p.hour << ':' << p.minute
              << ':' << p.second << " +" << p.nanosecond << "ns";
  }
};

// Goes through the accessors, so a comparison tests how a stored value is broken into fields, not
// how it is stored.
Parts parts(const NaiveDateTime& t) {
  return {t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second(), t.nanosecond()};
}

// Carries a refusal over as nullopt, so a single EXPECT_EQ can check either the fields or the
// absence of a value. The dereferenced call picks the overload above and does not recurse.
std::optional<Parts> parts(const std::optional<NaiveDateTime>& t) {
  if (!t) return std::nullopt;
  return parts(*t);
}

// For table entries that must be valid. It uses EXPECT_TRUE because gtest's ASSERT macros need a
// function returning void; after a failure the default value stands in, so the rest of the table
// still gets built.
NaiveDateTime at(std::int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0,
                 unsigned s = 0, std::uint32_t ns = 0) {
  const auto t = NaiveDateTime::from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value()) << y << '-' << mo << '-' << d << ' ' << h << ':' << mi << ':' << s;
  return t.value_or(NaiveDateTime{});
}

// Added to the nanoseconds to mark a leap second: 23:59:60.5 is held as 23:59:59 with
// 1'500'000'000 ns.
constexpr std::uint32_t kLeap = 1'000'000'000;

// --- An independent calendar: leap years counted directly, months from a table. ---

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, which would miscount leap years before year 1. For -1 and
  // 4 the quotient is 0 with a remainder, and the signs differ, so 1 is taken off to give -1.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Only tests remainders against zero, so the sign of the year does not matter. Year 0 is a leap
// year, being divisible by 400.
bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since m - 1 indexes the table unchecked and month 0 would wrap to a
// huge index.
unsigned month_length(std::int64_t y, unsigned m) {
  constexpr std::array<unsigned, 12> kLength{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kLength[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

// Days since 1970-01-01: whole years, their leap days (L(y + 1) − L(y) is 1 exactly for leap
// years y), then the months and days of the year.
std::int64_t reference_days(std::int64_t y, unsigned m, unsigned d) {
  // For year 1 and later this counts the leap years from 1 up to the year before. Earlier years go
  // negative: year 0 gives -1 + 1 - 1 = -1 and year 1 gives 0, and that difference of 1 is the
  // leap day of year 0.
  const auto leaps_before = [](std::int64_t year) {
    return floor_div(year - 1, 4) - floor_div(year - 1, 100) + floor_div(year - 1, 400);
  };
  // The subtraction is unsigned, so the day must be at least 1. The result counts from zero: 1
  // March 2000 gives 31 + 29 = 60.
  std::int64_t doy = d - 1;
  for (unsigned i = 1; i < m; ++i) doy += month_length(y, i);
  const auto from_year_zero = [&](std::int64_t year) { return 365 * year + leaps_before(year); };
  // Subtracting the count for 1970 puts day 0 at 1970-01-01. For 2000-03-01 this is 730'484 + 60 -
  // 719'527 = 11'017, the value in the table of known days.
  return from_year_zero(y) + doy - from_year_zero(1970);
}

// --- NaiveDateTime ---

TEST(NaiveDateTime, KnownDays) {
  struct Case {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  };
  // Literal day counts, independent of reference_days, so an error shared by that formula and the
  // tested code would still show. The two year 0 rows lie 60 days apart because that year has a 29
  // February.
  const Case cases[] = {
      {1970, 1, 1, 0},          {1969, 12, 31, -1},       {2000, 3, 1, 11'017},
      {2024, 2, 29, 19'782},    {0, 3, 1, -719'468},      {0, 1, 1, -719'528},
      {-1, 12, 31, -719'529},   {9999, 12, 31, 2'932'896},
  };
  for (const auto& c : cases) {
    const auto t = NaiveDateTime::from_civil(c.year, c.month, c.day);
    ASSERT_TRUE(t) << c.year << '-' << c.month << '-' << c.day;
    EXPECT_EQ(t->days(), c.days) << c.year << '-' << c.month << '-' << c.day;
    // Converts back from the literal count rather than from t, so each direction is checked on its
    // own. Leaving out the time must give midnight.
    EXPECT_EQ(parts(NaiveDateTime::from_days(c.days)), (Parts{c.year, c.month, c.day, 0, 0, 0, 0}));
  }
}

// Steps a date by hand next to a running day count and compares both directions on each day. The
// span holds the century years 1900 and 2100, which are not leap years, and 2000, which is.
TEST(NaiveDateTime, EveryDayFrom1900To2100FollowsTheCalendar) {
  std::int64_t y = 1900;
  unsigned m = 1, d = 1;
  // Only the starting count comes from the formula; after this it grows by one per step.
  std::int64_t days = reference_days(1900, 1, 1);
  while (y <= 2100) {
    const auto t = NaiveDateTime::from_days(days);
    ASSERT_TRUE(t) << days;
    ASSERT_EQ(parts(*t), (Parts{y, m, d, 0, 0, 0, 0})) << days;
    const auto back = NaiveDateTime::from_civil(y, m, d);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->days(), days);
    ++days;
    // The day is compared after it has been raised: from 29 February 2024 it becomes 30, exceeds
    // 29, and the date moves to 1 March. December carries on into the year in the same way.
    if (++d > month_length(y, m)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
  // The loop ends on the first day of 2101, so the count reached by single steps must equal the
  // formula's. This ties the walk and the formula together over the whole span.
  EXPECT_EQ(days, reference_days(2101, 1, 1));
}

TEST(NaiveDateTime, DaysRoundTripAcrossTheWholeYearRange) {
  // The edges of every year, where month and leap-day arithmetic goes wrong.
  for (std::int64_t y = NaiveDateTime::kMinYear; y <= NaiveDateTime::kMaxYear; ++y) {
    // 28 February and 1 March lie one or two days apart depending on the year, so together they
    // show a leap day that is misplaced or missing.
    for (const auto& [m, d] : {std::pair{1u, 1u}, {2u, 28u}, {3u, 1u}, {12u, 31u}}) {
      const auto t = NaiveDateTime::from_civil(y, m, d);
      ASSERT_TRUE(t) << y << '-' << m << '-' << d;
      ASSERT_EQ(t->days(), reference_days(y, m, d)) << y << '-' << m << '-' << d;
      ASSERT_EQ(parts(NaiveDateTime::from_days(t->days())), (Parts{y, m, d, 0, 0, 0, 0}));
    }
    // The 29th of February must be accepted in leap years and refused in the others, instead of
    // rolling over to 1 March.
    ASSERT_EQ(NaiveDateTime::from_civil(y, 2, 29).has_value(), leap(y)) << y;
  }
  // Days in between, on a stride prime to every calendar cycle.
  const std::int64_t first = reference_days(NaiveDateTime::kMinYear, 1, 1);
  const std::int64_t last = reference_days(NaiveDateTime::kMaxYear, 12, 31);
  for (std::int64_t days = first; days <= last; days += 997) {
    const auto t = NaiveDateTime::from_days(days);
    ASSERT_TRUE(t) << days;
    const Parts p = parts(*t);
    // The month is checked first because && stops there on failure; month_length would otherwise
    // index its table with a bad month.
    ASSERT_TRUE(p.month >= 1 && p.month <= 12 && p.day >= 1 &&
                p.day <= month_length(p.year, p.month))
        << p;
    // Maps the fields back with the reference formula and not with from_civil, so matching
    // mistakes in the two conversions cannot cancel out.
    ASSERT_EQ(reference_days(p.year, p.month, p.day), days) << p;
  }
  // The range is tight at both ends: one day beyond either edge is refused, while the last day
  // still takes its last second with the largest leap-second fraction.
  EXPECT_FALSE(NaiveDateTime::from_days(first - 1));
  EXPECT_FALSE(NaiveDateTime::from_days(last + 1));
  EXPECT_TRUE(NaiveDateTime::from_days(last, 86'399, 1'999'999'999));
}

TEST(NaiveDateTime, RefusesImpossibleValues) {
  struct Case {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanosecond;
    bool valid;
  };
  // Refused rows put one field out of range, mostly by a single step. A leap second is accepted in
  // any minute, such as 12:30, but only on second 59. The row with the smallest 64-bit year needs
  // the year refused without its arithmetic overflowing.
  const Case cases[] = {
      {2024, 2, 29, 0, 0, 0, 0, true},
      {2000, 2, 29, 0, 0, 0, 0, true},
      {2023, 2, 29, 0, 0, 0, 0, false},
      {1900, 2, 29, 0, 0, 0, 0, false},
      {2024, 2, 30, 0, 0, 0, 0, false},
      {2024, 4, 31, 0, 0, 0, 0, false},
      {2024, 12, 31, 23, 59, 59, 999'999'999, true},
      {2024, 0, 1, 0, 0, 0, 0, false},
      {2024, 13, 1, 0, 0, 0, 0, false},
      {2024, 1, 0, 0, 0, 0, 0, false},
      {2024, 1, 32, 0, 0, 0, 0, false},
      {2024, 1, 1, 24, 0, 0, 0, false},
      {2024, 1, 1, 0, 60, 0, 0, false},
      {2024, 1, 1, 0, 0, 60, 0, false},
      {2024, 1, 1, 12, 30, 59, 1'999'999'999, true},  // a leap second
      {2024, 1, 1, 12, 30, 59, 2'000'000'000, false},
      {2024, 1, 1, 12, 30, 58, kLeap, false},
      {NaiveDateTime::kMinYear, 1, 1, 0, 0, 0, 0, true},
      {NaiveDateTime::kMinYear - 1, 12, 31, 0, 0, 0, 0, false},
      {NaiveDateTime::kMaxYear, 12, 31, 0, 0, 0, 0, true},
      {NaiveDateTime::kMaxYear + 1, 1, 1, 0, 0, 0, 0, false},
      {std::numeric_limits<std::int64_t>::min(), 1, 1, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    const auto t =
        NaiveDateTime::from_civil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond);
    const Parts p{c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond};
    EXPECT_EQ(t.has_value(), c.valid) << p;
    // An accepted value must read back exactly as given, which rules out silent adjustment of any
    // field.
    if (t) {
      EXPECT_EQ(parts(*t), p);
    }
  }
  // The second argument is the second of the day, so 86'400 is one too many. Leap-second
  // nanoseconds depend on the second within the minute: 58 is refused and 59 accepted.
  EXPECT_FALSE(NaiveDateTime::from_days(0, 86'400));
  EXPECT_FALSE(NaiveDateTime::from_days(0, 58, kLeap));
  EXPECT_TRUE(NaiveDateTime::from_days(0, 59, kLeap));
}

TEST(NaiveDateTime, OrdersChronologically) {
  // Strictly ascending, with no equal neighbours. The leap second sorts after 23:59:59.999999999
  // and before the next midnight.
  const std::vector<NaiveDateTime> ascending = {
      at(NaiveDateTime::kMinYear, 1, 1),
      at(-1, 12, 31, 23, 59, 59, 999'999'999),
      at(0, 1, 1),
      at(2024, 2, 29, 23, 59, 59, 999'999'999),
      at(2024, 2, 29, 23, 59, 59, kLeap),
      at(2024, 2, 29, 23, 59, 59, kLeap + 1),
      at(2024, 3, 1),
      at(2024, 3, 1, 0, 0, 0, 1),
      at(2024, 3, 1, 0, 0, 1),
      at(NaiveDateTime::kMaxYear, 12, 31, 23, 59, 59, 1'999'999'999),
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // Compares each pair both ways round, and each value with itself; the order of the indices
      // is the expected answer, which holds only while the list stays strictly sorted.
      EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j) << i << " vs " << j;
    }
  }
}

TEST(NaiveDateTime, AddsSecondsAndMinutesCarryingIntoTheDate) {
  struct Case {
    NaiveDateTime start;
    std::int64_t amount;
    bool minutes;
    // Empty when the sum leaves the supported years.
    std::optional<NaiveDateTime> result;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The row of 36'500 days back from 1970 lands on 25 January 1870 because those hundred years
  // hold 24 leap days, not none. Its LL suffix is needed, as 3'153'600'000 seconds do not fit in
  // 32 bits. Adding a minute to 23:59:60 gives 00:00:59, since the first of the sixty seconds
  // already reaches midnight.
  const Case cases[] = {
      {at(2024, 3, 1, 10, 0, 0, 5), 0, false, at(2024, 3, 1, 10, 0, 0, 5)},
      {at(2024, 3, 1, 10, 0, 0, 5), 90, false, at(2024, 3, 1, 10, 1, 30, 5)},
      {at(2024, 3, 1, 0, 0, 0, 5), -1, false, at(2024, 2, 29, 23, 59, 59, 5)},
      {at(2023, 3, 1, 0, 0), -1, true, at(2023, 2, 28, 23, 59)},
      {at(2023, 12, 31, 23, 30), 45, true, at(2024, 1, 1, 0, 15)},
      {at(2024, 1, 1, 0, 15), -45, true, at(2023, 12, 31, 23, 30)},
      {at(2024, 3, 1), 366 * 1'440, true, at(2025, 3, 2)},
      {at(1970, 1, 1), -86'400LL * 365 * 100, false, at(1870, 1, 25)},
      // A leap second is a whole second of its own in either direction.
      {at(2016, 12, 31, 23, 59, 59, kLeap + 500'000'000), 1, false, at(2017, 1, 1, 0, 0, 0, 500'000'000)},
      {at(2016, 12, 31, 23, 59, 59, kLeap + 500'000'000), -1, false, at(2016, 12, 31, 23, 59, 59, 500'000'000)},
      {at(2016, 12, 31, 23, 59, 59, kLeap + 500'000'000), -10, false, at(2016, 12, 31, 23, 59, 50, 500'000'000)},
      {at(2016, 12, 31, 23, 59, 59, kLeap), 1, true, at(2017, 1, 1, 0, 0, 59)},
      // Leaving the supported years, by a little or by the most an integer holds.
      {at(NaiveDateTime::kMaxYear, 12, 31, 23, 59, 59), 1, false, std::nullopt},
      {at(NaiveDateTime::kMinYear, 1, 1), -1, true, std::nullopt},
      {at(NaiveDateTime::kMinYear, 1, 1), 1, true, at(NaiveDateTime::kMinYear, 1, 1, 0, 1)},
      {at(2024, 3, 1, 0, 0, 59, kLeap), kMax, false, std::nullopt},
      {at(2024, 3, 1, 0, 0, 59, kLeap), kMin, false, std::nullopt},
      {at(2024, 3, 1), kMax, true, std::nullopt},
      {at(2024, 3, 1), kMin, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = c.minutes ? c.start.add_minutes(c.amount) : c.start.add_seconds(c.amount);
    EXPECT_EQ(parts(r), parts(c.result))
        << parts(c.start) << (c.minutes ? " + minutes " : " + seconds ") << c.amount;
  }
}

// --- Texts ---

TEST(DateTimeText, ShapesAreExactByteLengths) {
  struct Case {
    std::string_view text;
    bool shape;
  };
  // The accepted lengths are 10, 16, 19, 21, 22 and 23 bytes. Length alone is not enough:
  // "+024-03-01" has ten bytes but no digit in front. The last row begins with a full-width digit,
  // which takes three bytes in UTF-8.
  const Case cases[] = {
      {"2024-03-01", true},
      {"2024-03-01T10:00", true},
      {"2024-03-01T10:00:00", true},
      {"2024-03-01T10:00:00.5", true},
      {"2024-03-01T10:00:00.50", true},
      {"2024-03-01T10:00:00.500", true},
      {"9999-99-99T99:99:99.999", true},  // only the shape is tested
      {"", false},
      {"2024-03-0", false},
      {"2024-03-01T", false},
      {"2024-03-01T10", false},
      {"2024-03-01T10:0", false},
      {"2024-03-01T10:00:", false},
      {"2024-03-01T10:00:0", false},
      {"2024-03-01T10:00:00.", false},      // 20 bytes: a point without a digit
      {"2024-03-01T10:00:00.5000", false},  // 24 bytes: four fraction digits
      {"2024-03-01T10:00:00Z", false},
      {"2024-03-01 10:00:00", false},
      {"2024-03-01t10:00:00", false},
      {"2024/03/01", false},
      {"2024-3-01", false},
      {"+024-03-01", false},
      {"2024-03-01T10:00:00,5", false},
      {"2024-03-01T10:0a:00", false},
      {"２024-03-01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_iso_date_time_prefix(c.text), c.shape) << c.text;
}

TEST(DateTimeText, SplitsZoneSuffixes) {
  struct Case {
    std::string_view text;
    std::optional<ZoneSplit> split;
  };
  // The sign applies to hours and minutes together, so -05:30 is -(5 * 60 + 30) = -330. The
  // offset's own ranges are checked at this stage, up to 23:59, while those of the date are not.
  const Case cases[] = {
      {"2024-03-01T10:00:00-05:30", ZoneSplit{"2024-03-01T10:00:00", -330}},
      {"2024-03-01T10:00+01:00", ZoneSplit{"2024-03-01T10:00", 60}},
      {"2024-03-01T10:00:00.5+05:45", ZoneSplit{"2024-03-01T10:00:00.5", 345}},
      {"2024-03-01T10:00:00.123+23:59", ZoneSplit{"2024-03-01T10:00:00.123", 1'439}},
      {"2024-03-01T10:00:00-00:00", ZoneSplit{"2024-03-01T10:00:00", 0}},
      {"2024-03-01T10:00Z", ZoneSplit{"2024-03-01T10:00", 0}},
      {"2024-03-01T10:00:00.123Z", ZoneSplit{"2024-03-01T10:00:00.123", 0}},
      {"2024-13-01T10:00:00Z", ZoneSplit{"2024-13-01T10:00:00", 0}},  // ranges are read later
      {"2024-03-01Z", std::nullopt},  // a date alone
      {"2024-03-01+01:00", std::nullopt},
      {"2024-03-01T10:00", std::nullopt},
      {"2024-03-01T10:00:00", std::nullopt},
      {"2024-03-01T10:00:00+24:00", std::nullopt},
      {"2024-03-01T10:00:00+01:60", std::nullopt},
      {"2024-03-01T10:00:00+0100", std::nullopt},
      {"2024-03-01T10:00:00+1:00", std::nullopt},
      {"2024-03-01T10:00:00+01-00", std::nullopt},
      {"2024-03-01T10:00:00+0a:00", std::nullopt},
      {"2024-03-01T10:00:00 +01:00", std::nullopt},
      {"2024-03-01T10:00:00+01:00Z", std::nullopt},
      {"2024-03-01T10:00:00z", std::nullopt},
      {"2024-03-01T10:00:00.Z", std::nullopt},
      {"Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = split_zone_suffix(c.text);
    EXPECT_EQ(split, c.split) << c.text;
    // Equal contents could also come from a copy, so the address is compared too. The base is
    // therefore usable only as long as the text it was split from.
    if (split) {
      EXPECT_EQ(split->base.data(), c.text.data()) << "the base points into the text";
    }
  }
}

TEST(DateTimeText, ReadsDateTimesOfTheFixedShapes) {
  struct Case {
    std::string_view text;
    std::optional<Parts> read;
  };
  // Fraction digits count by position: .5 is 500'000'000 ns and .005 is 5'000'000. Second 60 is
  // read as second 59 plus kLeap in any minute, and 61 is refused.
  const Case cases[] = {
      {"2024-03-01T10:05", Parts{2024, 3, 1, 10, 5, 0, 0}},
      {"2024-03-01T10:05:30", Parts{2024, 3, 1, 10, 5, 30, 0}},
      {"2024-03-01T10:05:30.5", Parts{2024, 3, 1, 10, 5, 30, 500'000'000}},
      {"2024-03-01T10:05:30.05", Parts{2024, 3, 1, 10, 5, 30, 50'000'000}},
      {"2024-03-01T10:05:30.005", Parts{2024, 3, 1, 10, 5, 30, 5'000'000}},
      {"2024-03-01T10:05:30.123", Parts{2024, 3, 1, 10, 5, 30, 123'000'000}},
      {"0000-01-01T00:00", Parts{0, 1, 1, 0, 0, 0, 0}},
      {"9999-12-31T23:59:59.999", Parts{9999, 12, 31, 23, 59, 59, 999'000'000}},
      {"2024-02-29T00:00:00", Parts{2024, 2, 29, 0, 0, 0, 0}},
      {"2000-02-29T00:00:00", Parts{2000, 2, 29, 0, 0, 0, 0}},
      {"2016-12-31T23:59:60", Parts{2016, 12, 31, 23, 59, 59, kLeap}},
      {"2024-03-01T10:30:60.5", Parts{2024, 3, 1, 10, 30, 59, kLeap + 500'000'000}},
      {"2024-03-01T10:30:61", std::nullopt},
      {"2023-02-29T00:00:00", std::nullopt},
      {"1900-02-29T00:00:00", std::nullopt},
      {"2024-02-30T00:00:00", std::nullopt},
      {"2024-04-31T00:00:00", std::nullopt},
      {"2024-13-01T00:00:00", std::nullopt},
      {"2024-00-01T00:00:00", std::nullopt},
      {"2024-01-00T00:00:00", std::nullopt},
      {"2024-03-01T24:00:00", std::nullopt},
      {"2024-03-01T23:60:00", std::nullopt},
      {"2024-03-01", std::nullopt},  // a date alone is no date-time
      {"2024-03-01T10:00:00Z", std::nullopt},
      {"2024-03-01T10:00:00.", std::nullopt},
      {"2024-03-01T10:00:00.1234", std::nullopt},
      {"2024-03-01 10:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(read_date_time(c.text)), c.read) << c.text;
}

TEST(DateTimeText, NormalizesZoneSuffixesToUtc) {
  struct Case {
    std::string_view text;
    std::optional<std::string> utc;
  };
  // UTC is the local time minus the offset, so 23:30 at -01:00 becomes 00:30 the next day. The
  // fraction is printed with three digits, or left out when it is zero. Years outside 0 to 9999
  // come out with a sign, as the rows for -0001 and +10000 show.
  const Case cases[] = {
      {"2024-03-01T10:00+01:00", "2024-03-01T09:00:00Z"},
      {"2024-03-01T23:30:00.5-01:00", "2024-03-02T00:30:00.500Z"},
      {"2024-03-01T10:00:00.000Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00.001Z", "2024-03-01T10:00:00.001Z"},
      {"2024-03-01T10:00:00.05Z", "2024-03-01T10:00:00.050Z"},
      {"2024-03-01T10:00:00.123+00:00", "2024-03-01T10:00:00.123Z"},
      {"2024-03-01T10:00:00-05:30", "2024-03-01T15:30:00Z"},
      {"2024-03-01T00:00+23:59", "2024-02-29T00:01:00Z"},
      {"2024-01-31T23:00:00-01:30", "2024-02-01T00:30:00Z"},  // into the next month
      {"2024-03-01T00:30+01:00", "2024-02-29T23:30:00Z"},     // back onto a leap day
      {"2023-03-01T00:30+01:00", "2023-02-28T23:30:00Z"},
      {"2024-02-28T23:00-02:00", "2024-02-29T01:00:00Z"},
      {"2100-03-01T00:00+00:01", "2100-02-28T23:59:00Z"},
      {"2000-03-01T00:00+00:01", "2000-02-29T23:59:00Z"},
      {"2023-12-31T23:59:59-00:01", "2024-01-01T00:00:59Z"},  // into the next year
      {"2024-01-01T00:30+01:00", "2023-12-31T23:30:00Z"},
      {"0000-01-01T00:00+00:01", "-0001-12-31T23:59:00Z"},
      {"9999-12-31T23:59-00:01", "+10000-01-01T00:00:00Z"},
      {"2024-03-01T10:00", std::nullopt},  // no suffix: printed unchanged
      {"2024-03-01T10:00:00", std::nullopt},
      {"2024-13-01T10:00:00Z", std::nullopt},
      {"2024-02-30T10:00Z", std::nullopt},
      {"2024-03-01T10:00:00+24:00", std::nullopt},
      {"2024-03-01Z", std::nullopt},
      {"2016-12-31T23:59:60Z", std::nullopt},  // leap seconds are printed unchanged
      {"2016-12-31T23:59:60.5+01:00", std::nullopt},
      {"", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_date_time_text(c.text), c.utc) << c.text;
}

TEST(DateTimeText, UtcFormReadsBackAsTheSameInstant) {
  for (const std::string_view text :
       {"2024-03-01T23:30:00.5-01:00", "0000-01-01T00:00+00:01", "9999-12-31T23:59-00:01"}) {
    const auto utc = normalize_date_time_text(text);
    ASSERT_TRUE(utc) << text;
    const auto local = read_date_time(split_zone_suffix(text)->base);
    // The closing Z is cut off because this reader refuses zone suffixes. The fixed-shape reader
    // would not do here, as it has no place for the signed years of the second and third text.
    const auto again = read_iso_date_time(std::string_view(*utc).substr(0, utc->size() - 1));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, local->add_minutes(-split_zone_suffix(text)->offset_minutes)) << text;
  }
}

TEST(DateTimeText, ReadsIsoDateTimesOfStoredDocuments) {
  struct Case {
    std::string_view text;
    Parts read;
  };
  // Looser than the fixed shapes: a lower-case t or a space may separate date and time, month and
  // day may have one digit, and the year may be signed or longer. Digits past the ninth are cut,
  // not rounded: .1234567899999 gives 123'456'789 ns.
  const Case cases[] = {
      {"2024-03-01T10:05:30", {2024, 3, 1, 10, 5, 30, 0}},
      {"2024-03-01t10:05:30", {2024, 3, 1, 10, 5, 30, 0}},
      {"2024-03-01 10:05:30", {2024, 3, 1, 10, 5, 30, 0}},
      {"2024-3-1T10:05:30", {2024, 3, 1, 10, 5, 30, 0}},
      {"2024-03-01T10:05:30.5", {2024, 3, 1, 10, 5, 30, 500'000'000}},
      {"2024-03-01T10:05:30.000000001", {2024, 3, 1, 10, 5, 30, 1}},
      {"2024-03-01T10:05:30.123456789", {2024, 3, 1, 10, 5, 30, 123'456'789}},
      {"2024-03-01T10:05:30.1234567899999", {2024, 3, 1, 10, 5, 30, 123'456'789}},
      {"2024-02-29T00:00:00", {2024, 2, 29, 0, 0, 0, 0}},
      {"2016-12-31T23:59:60", {2016, 12, 31, 23, 59, 59, kLeap}},
      {"2024-03-01T10:30:60.25", {2024, 3, 1, 10, 30, 59, kLeap + 250'000'000}},
      {"0000-01-01T00:00:00", {0, 1, 1, 0, 0, 0, 0}},
      {"+2024-03-01T10:05:30", {2024, 3, 1, 10, 5, 30, 0}},
      {"-0001-12-31T23:59:00", {-1, 12, 31, 23, 59, 0, 0}},
      {"-1-12-31T23:59:00", {-1, 12, 31, 23, 59, 0, 0}},
      {"+10000-01-01T00:00:00", {10'000, 1, 1, 0, 0, 0, 0}},
      {"10000-01-01T00:00:00", {10'000, 1, 1, 0, 0, 0, 0}},
      {"02024-03-01T10:05:30", {2024, 3, 1, 10, 5, 30, 0}},
      {"-262143-01-01T00:00:00", {-262'143, 1, 1, 0, 0, 0, 0}},
      {"+262142-12-31T23:59:59.999999999", {262'142, 12, 31, 23, 59, 59, 999'999'999}},
  };
  for (const auto& c : cases) {
    const auto t = read_iso_date_time(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(parts(*t), c.read) << c.text;
  }
}

TEST(DateTimeText, RefusesOtherTextsAsIsoDateTimes) {
  // Hours, minutes and seconds need exactly two digits, although month and day may have one. An
  // unsigned year needs at least four. The two rows with 26-digit years exceed 64 bits and must be
  // refused, not wrapped.
  for (const std::string_view text : {
           "",
           "2024-03-01",
           "2024-03-01T10:05",
           "2024-03-01T10:05:30Z",
           "2024-03-01T10:05:30+01:00",
           "2024-03-01T10:05:30.",
           "2024-03-01T10:05:30 ",
           " 2024-03-01T10:05:30",
           "2024-03-01X10:05:30",
           "2024-03-01TT10:05:30",
           "024-03-01T10:05:30",
           "2024-003-01T10:05:30",
           "2024-03-001T10:05:30",
           "2024-03-01T1:05:30",
           "2024-03-01T10:5:30",
           "2024-03-01T10:05:3",
           "2024-03-01T10:05:30,5",
           "2024-02-30T10:05:30",
           "2023-02-29T10:05:30",
           "2024-13-01T10:05:30",
           "2024-03-01T24:00:00",
           "2024-03-01T10:60:00",
           "2024-03-01T10:05:61",
           "+-2024-03-01T10:05:30",
           "+262143-01-01T00:00:00",
           "-262144-12-31T23:59:59",
           "99999999999999999999999999-01-01T00:00:00",
           "-99999999999999999999999999-01-01T00:00:00",
       }) {
    const auto t = read_iso_date_time(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error(), "'" + std::string(text) + "' is not an ISO 8601 date-time");
  }
}

// A text whose first four bytes are digits reads the same with a "+" before it, and that form
// always goes the general scanner's way: so the common shape's quick reading is checked against
// the scanner over generated texts of that shape, near misses and single-byte changes.
TEST(DateTimeText, CommonShapeReadsAsTheScannerReads) {
  // The fixed seed lets a failing text turn up again on the next run.
  std::mt19937_64 random(4217);
  const auto below = [&](std::uint64_t n) { return static_cast<unsigned>(random() % n); };
  // Gives two digits with a leading zero, so the limit must not exceed 100.
  const auto two = [&](unsigned limit) {
    const unsigned v = below(limit);
    return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  };
  constexpr std::string_view kSeparators = "Tt T-:";
  // Includes 0xC3, which is negative where char is signed and so tests digit checks that assume
  // otherwise.
  constexpr std::string_view kBytes = "0123456789-:.Tt +Z\x7f\xc3";
  std::size_t read = 0;
  for (int n = 0; n < 200'000; ++n) {
    // The limits reach slightly past the valid ranges: month 0 to 13, day 0 to 32, hour 0 to 25,
    // minute 0 to 61, second 0 to 62. Impossible dates and leap seconds thus both occur. The year
    // has exactly four digits.
    std::string text = std::to_string(1000 + below(9000)) + '-' + two(14) + '-' + two(33) +
                       kSeparators[below(kSeparators.size())] + two(26) + ':' + two(62) + ':' +
                       two(63);
    // Three texts in four get a point, followed by 0 to 12 digits. None leaves a bare point, which
    // must be refused, and more than nine reach the cutting of extra digits.
    if (below(4) != 0) {
      text += '.';
      for (unsigned digits = below(13); digits > 0; --digits) text += static_cast<char>('0' + below(10));
    }
    // Starts at index 4 to keep the four year digits, which the comparison with the "+" form
    // relies on: an unsigned year is refused below four digits, a signed one is not.
    if (below(3) == 0) text[4 + below(text.size() - 4)] = kBytes[below(kBytes.size())];
    // Cuts off at least one byte, since the new length runs from 4 to one less than the old, and
    // again spares the year.
    if (below(20) == 0) text.resize(4 + below(text.size() - 4));
    const auto quick = read_iso_date_time(text);
    const auto general = read_iso_date_time("+" + text);
    // Must stop the test on a mismatch, because the general result is dereferenced below when only
    // the quick one has been checked.
    ASSERT_EQ(quick.has_value(), general.has_value()) << text;
    if (quick) {
      ++read;
      ASSERT_EQ(parts(*quick), parts(*general)) << text;
    } else {
      EXPECT_EQ(quick.error(), "'" + text + "' is not an ISO 8601 date-time");
    }
  }
  // Both readings and refusals were met in number.
  EXPECT_GT(read, 20'000u);
  // Fewer than 180'000 readings means more than 20'000 refusals, so a generator drifting to one
  // side cannot leave the comparison nearly empty.
  EXPECT_LT(read, 180'000u);
}

}  // namespace
}  // namespace tabrix::core
