/*
 * Checks the conversions between the wire's date and time records and calendar values, in both
 * directions. Reading yields two layers: an error for a wrong kind or an out-of-range number, and
 * inside a success an empty optional for a null. The first three tests cover reading, the fourth
 * builds records from calendar values, and the last turns bare day counts into dates. The tests
 * share no state beyond two small helpers, so they can run in any order.
 */
#include "tesmark/tds/codec/calendar.hpp"

#include <gtest/gtest.h>

namespace tesmark {
namespace {

using tabrix::core::NaiveDateTime;
using tabrix::core::OffsetDateTime;

// Arguments must name a real date and time, because the result is dereferenced without a check.
NaiveDateTime calendar_at(std::int64_t y, unsigned m, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
                          std::uint32_t ns = 0) {
  return *NaiveDateTime::from_civil(y, m, d, h, mi, s, ns);
}

// The reading conversions' answer as one text: the date-time, "null", or the error's display.
std::string read_text(const ColumnValue& v) {
  // The outer layer must be tested before the inner one: a null is a success holding an empty
  // optional, not an error.
  const auto r = date_time_from_value(v);
  if (!r) return r.error().display();
  if (!*r) return "null";
  const NaiveDateTime& t = **r;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}", t.year(), t.month(), t.day(), t.hour(), t.minute(),
                     t.second(), t.nanosecond());
}

TEST(DateTimeFromValue, ReadsEachLegacyAndNewKindAndRefusesTheRest) {
  // A DateTime counts days from 1900-01-01 and three-hundredths of a second, cut to whole
  // nanoseconds: 299 / 300 s gives .996666666. A SmallDateTime counts minutes, so 1439 is 23:59
  // while 1440 becomes 86400 seconds and is refused, unlike a DateTime2 time, which wraps. A null
  // is accepted only from the date-time kinds; a null integer is still a conversion error.
  const std::pair<ColumnValue, std::string> cases[] = {
      {ColumnValue::of(DateTime{-1, 0}), "1899-12-31 00:00:00.000000000"},
      {ColumnValue::of(DateTime{0, 1}), "1900-01-01 00:00:00.003333333"},
      {ColumnValue::of(DateTime{0, 299}), "1900-01-01 00:00:00.996666666"},
      {ColumnValue::of(DateTime{0, 150}), "1900-01-01 00:00:00.500000000"},
      {ColumnValue::of(DateTime{std::numeric_limits<std::int32_t>::max(), 0}),
       "Protocol error: date day offset 2147483647 is out of the representable range"},
      {ColumnValue::of(SmallDateTime{0, 1439}), "1900-01-01 23:59:00.000000000"},
      {ColumnValue::of(SmallDateTime{0, 1440}), "Protocol error: smalldatetime seconds-of-day 86400 is out of range"},
      {ColumnValue::of(DateTime2{Date{0}, Time{0, 7}}), "0001-01-01 00:00:00.000000000"},
      // A time of 25 hours wraps into the same date.
      {ColumnValue::of(DateTime2{Date{738945}, Time{25ull * 3600 * 10'000'000, 7}}), "2024-03-01 01:00:00.000000000"},
      {ColumnValue::of(DateTime2{Date{0x8000'0000}, Time{0, 0}}),
       "Protocol error: date day offset -2147483648 is out of the representable range"},
      {ColumnValue::null<DateTime2>(), "null"},
      {ColumnValue::null<DateTime>(), "null"},
      {ColumnValue::null<SmallDateTime>(), "null"},
      {ColumnValue::of(std::int32_t{5}), "Conversion error: cannot interpret I32(Some(5)) as an NaiveDateTime value"},
      {ColumnValue::null<std::int32_t>(), "Conversion error: cannot interpret I32(None) as an NaiveDateTime value"},
      {ColumnValue::of(Date{1}), "Conversion error: cannot interpret Date(Some(Date(1))) as an NaiveDateTime value"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(read_text(value), text) << fmt::format("{}", value);
}

TEST(TimeOfDayFromValue, WrapsPastMidnightAndRefusesOtherKinds) {
  EXPECT_EQ(*time_of_day_from_value(ColumnValue::of(Time{0, 7})), std::optional<TimeOfDay>(TimeOfDay{0, 0}));
  // At scale 7 a unit is 100 ns, so the last unit of the day splits into 86399 s and 9999999 * 100
  // = 999999900 ns.
  EXPECT_EQ(*time_of_day_from_value(ColumnValue::of(Time{863999999999, 7})),
            std::optional<TimeOfDay>(TimeOfDay{86399, 999999900}));
  // Scale 0 counts whole seconds: 86461 - 86400 leaves 61.
  EXPECT_EQ(*time_of_day_from_value(ColumnValue::of(Time{86400 + 61, 0})), std::optional<TimeOfDay>(TimeOfDay{61, 0}));
  EXPECT_EQ(*time_of_day_from_value(ColumnValue::null<Time>()), std::optional<TimeOfDay>());
  EXPECT_EQ(time_of_day_from_value(ColumnValue::of(std::string("x"))).error(),
            TdsError::conversion("cannot interpret String(Some(\"x\")) as an TimeOfDay value"));
}

TEST(DateTimeOffsetFromValue, KeepsTheUtcInstantAndChecksTheOffset) {
  const DateTime2 ten{Date{738945}, Time{10ull * 3600, 0}};  // 2024-03-01 10:00 UTC
  // Only the offset varies between calls, so any difference in the results comes from it.
  const auto at = [&](std::int16_t offset) { return date_time_offset_from_value(ColumnValue::of(DateTimeOffset{ten, offset})); };
  for (const std::int16_t offset : {120, 840, -840, 0}) {
    const auto r = at(offset);
    ASSERT_TRUE(r.has_value() && r->has_value()) << offset;
    // The record's date and time are already UTC, so the offset must not shift them; it only
    // changes the local reading, as 10:00 at +120 minutes reads 12:00.
    EXPECT_EQ((*r)->to_utc().wall(), calendar_at(2024, 3, 1, 10));
    EXPECT_EQ((*r)->offset_seconds(), offset * 60);
  }
  EXPECT_EQ((*at(120))->local(), calendar_at(2024, 3, 1, 12));
  // The limit is inclusive: 14 * 60 = 840 passes above, and 841 is the first value refused.
  EXPECT_EQ(at(841).error(),
            TdsError::protocol("datetimeoffset offset 841 minutes is outside the valid -14:00..=+14:00 range"));
  EXPECT_EQ(at(-841).error(),
            TdsError::protocol("datetimeoffset offset -841 minutes is outside the valid -14:00..=+14:00 range"));
  // A value wrong in both its date and its offset is refused for its date, which is read first.
  EXPECT_EQ(date_time_offset_from_value(ColumnValue::of(DateTimeOffset{DateTime2{Date{0x8000'0000}, Time{0, 0}}, 841}))
                .error(),
            TdsError::protocol("date day offset -2147483648 is out of the representable range"));
  EXPECT_EQ(*date_time_offset_from_value(ColumnValue::null<DateTimeOffset>()), std::optional<OffsetDateTime>());
  // A DateTime2 is refused even though it holds a date and time; no zero offset is assumed for it.
  EXPECT_EQ(date_time_offset_from_value(ColumnValue::of(ten)).error().kind(), TdsError::Kind::Conversion);
}

TEST(CalendarToRecords, CountsDaysFromYearOneAndTimeInHundredsOfNanoseconds) {
  EXPECT_EQ(date_from_calendar(calendar_at(1, 1, 1)), Date{0});
  // The time of day is dropped, so 23:59 still gives the day count of 1900-01-01.
  EXPECT_EQ(date_from_calendar(calendar_at(1900, 1, 1, 23, 59)), Date{693595});
  EXPECT_EQ(time_from_time_of_day({0, 150}), (Time{1, 7}));
  // Nanoseconds are cut, not rounded. Rounding up here would give 864000000000 units, a full 24
  // hours and no longer a time within the day.
  EXPECT_EQ(time_from_time_of_day({86399, 999999999}), (Time{863999999999, 7}));
  EXPECT_EQ(datetime2_from_date_time(calendar_at(2000, 1, 1, 0, 0, 1, 100)), (DateTime2{Date{730119}, Time{10000001, 7}}));
  // Local midnight at -90 minutes is 01:30 UTC, so the record must hold 5400 seconds in 100 ns
  // units beside the offset.
  const auto minus_90 = OffsetDateTime::from_local(calendar_at(2000, 1, 1), -90 * 60);
  ASSERT_TRUE(minus_90.has_value());
  EXPECT_EQ(datetimeoffset_from_offset_date_time(*minus_90),
            (DateTimeOffset{DateTime2{Date{730119}, Time{90ull * 60 * 10'000'000, 7}}, -90}));
  // No check here: a date beyond 24 bits is refused when it is encoded.
  std::vector<std::uint8_t> out;
  const Date far = date_from_calendar(calendar_at(50000, 1, 1));
  EXPECT_EQ(far.encode(out).error().text(), fmt::format("date day count {} is out of the 3-byte range", far.days));
}

TEST(CalendarDate, CountsFromYearOneAndRefusesNegativeCounts) {
  EXPECT_EQ(calendar_date(Date{0}), calendar_at(1, 1, 1));
  // 16777215 is the largest count three bytes can hold.
  EXPECT_EQ(calendar_date(Date{16777215}), calendar_at(45935, 6, 17));
  EXPECT_EQ(calendar_date(Date{0x8000'0000}), std::nullopt);
  // This count is positive even when read as signed, yet its date lies beyond what the calendar
  // type represents.
  EXPECT_EQ(calendar_date(Date{0x7FFF'FFFF}), std::nullopt);
}

}  // namespace
}  // namespace tesmark
