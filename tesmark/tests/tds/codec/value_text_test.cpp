/*
 * Checks the text form of a column value against one table: a row pairs a value with the text
 * wanted, or with nullopt where there is none. A single loop runs column_value_text over the rows,
 * so a new case is just a new row. Nulls, byte strings and out-of-range dates, times or offsets
 * share the nullopt result, while an empty string still gives empty text.
 */
#include "tesmark/tds/codec/value_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tesmark {
namespace {

// The bytes show up in the text in the order given here; no group is swapped.
Guid guid_of(std::array<std::uint8_t, 16> bytes) { return Guid{bytes}; }

TEST(ColumnValueText, EachKindHasItsTextAndNullsAndBytesHaveNone) {
  // Day 0 is 0001-01-01: 738885 days reach 2024-01-01, and 31 for January plus 29 for February
  // make 738945. Scale 7 counts time in units of 100 ns.
  const DateTime2 noon{Date{738945}, Time{12ull * 3600 * 10'000'000, 7}};  // 2024-03-01 12:00
  // A fraction takes three, six or nine digits, the fewest that lose nothing: 5'000'000 units give
  // .500, 10 give .000001 and 1 gives .000000100. DateTime counts 1/300 s, so 150 is half a
  // second. SmallDateTime counts minutes, so 61 is 01:01 and 1440 is already past the day.
  // DateTimeOffset holds UTC plus minutes of offset: midnight at -480 prints as 16:00 of the day
  // before, and 841 is one minute over 14 hours.
  const std::pair<ColumnValue, std::optional<std::string>> cases[] = {
      {ColumnValue::of(std::uint8_t{255}), "255"},
      {ColumnValue::of(std::numeric_limits<std::int16_t>::min()), "-32768"},
      {ColumnValue::of(std::int32_t{-7}), "-7"},
      {ColumnValue::of(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {ColumnValue::of(0.1f), "0.1"},
      {ColumnValue::of(2.5), "2.5"},
      {ColumnValue::of(100.0), "100"},
      {ColumnValue::of(1e21), "1000000000000000000000"},
      {ColumnValue::of(1e-7), "0.0000001"},
      {ColumnValue::of(-0.0), "-0"},
      {ColumnValue::of(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {ColumnValue::of(-std::numeric_limits<float>::infinity()), "-inf"},
      {ColumnValue::of(true), "1"},
      {ColumnValue::of(false), "0"},
      {ColumnValue::null<bool>(), std::nullopt},
      {ColumnValue::of(std::string()), ""},
      {ColumnValue::of(std::string("Grüße")), "Grüße"},
      {ColumnValue::of(guid_of({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                                0xEE, 0xFF})),
       "00112233-4455-6677-8899-aabbccddeeff"},
      {ColumnValue::of(std::vector<std::uint8_t>{1, 2, 3}), std::nullopt},
      {ColumnValue::of(std::vector<std::uint8_t>{}), std::nullopt},
      {ColumnValue::of(Numeric{12345, 2}), "123.45"},
      {ColumnValue::of(Numeric{-5, 1}), "-0.5"},
      {ColumnValue::of(Numeric{7, 0}), "7.0"},
      {ColumnValue::of(XmlData{"<a/>", std::make_shared<const XmlSchema>(XmlSchema{"db", "dbo", "c"})}), "<a/>"},
      {ColumnValue::of(noon), "2024-03-01 12:00:00"},
      {ColumnValue::of(DateTime2{noon.date, Time{noon.time.increments + 1'234'567, 7}}), "2024-03-01 12:00:00.123456700"},
      {ColumnValue::of(DateTime2{noon.date, Time{noon.time.increments + 5'000'000, 7}}), "2024-03-01 12:00:00.500"},
      {ColumnValue::of(DateTime2{noon.date, Time{noon.time.increments + 10, 7}}), "2024-03-01 12:00:00.000001"},
      {ColumnValue::of(DateTime2{noon.date, Time{noon.time.increments + 1, 7}}), "2024-03-01 12:00:00.000000100"},
      {ColumnValue::of(DateTime{0, 150}), "1900-01-01 00:00:00.500"},
      {ColumnValue::of(DateTime{0, 1}), "1900-01-01 00:00:00.003333333"},
      {ColumnValue::of(SmallDateTime{1, 61}), "1900-01-02 01:01:00"},
      {ColumnValue::of(SmallDateTime{1, 1440}), std::nullopt},
      {ColumnValue::of(Time{0, 7}), "00:00:00"},
      {ColumnValue::of(Time{863999999999, 7}), "23:59:59.999999900"},
      {ColumnValue::of(Date{0}), "0001-01-01"},
      {ColumnValue::of(Date{16777215}), "45935-06-17"},
      {ColumnValue::of(Date{0x8000'0000}), std::nullopt},
      {ColumnValue::of(DateTimeOffset{{noon.date, Time{10ull * 3600, 0}}, 120}), "2024-03-01T12:00:00+02:00"},
      {ColumnValue::of(DateTimeOffset{{noon.date, Time{0, 0}}, 330}), "2024-03-01T05:30:00+05:30"},
      {ColumnValue::of(DateTimeOffset{{noon.date, Time{0, 0}}, -480}), "2024-02-29T16:00:00-08:00"},
      {ColumnValue::of(DateTimeOffset{{noon.date, Time{0, 0}}, 0}), "2024-03-01T00:00:00+00:00"},
      {ColumnValue::of(DateTimeOffset{{noon.date, Time{0, 0}}, 841}), std::nullopt},
      {ColumnValue::null<DateTimeOffset>(), std::nullopt},
      {ColumnValue(), std::nullopt},
  };
  // The rows have no names, so a failure prints the value to show which one broke.
  for (const auto& [value, text] : cases) EXPECT_EQ(column_value_text(value), text) << fmt::format("{}", value);
}

}  // namespace
}  // namespace tesmark
