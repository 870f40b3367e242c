/*
 * Checks how one source value becomes the client's typed value when it is appended to a
 * statement's parameters. Most kinds are compared by the client's debug text, which shows type,
 * scale and raw counts at once; the GUID is compared as a value. A second test covers appending to
 * a list that already has entries.
 */
#include "drivers/sqlserver/sqlserver_values.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tabrix-core/time/date_time.hpp"

namespace qvr::connect {
namespace sqlserver_values_test {

using tabrix::core::NaiveDateTime;
using tesmark::ColumnValue;

NaiveDateTime at(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0, unsigned ns = 0) {
  return NaiveDateTime::from_civil(y, mo, d, h, mi, s, ns).value();
}

// Binds into an empty list, so the size check proves that a value adds exactly one entry.
ColumnValue bound(const SourceValue& value) {
  std::vector<ColumnValue> values;
  bind_param_value(values, value);
  EXPECT_EQ(values.size(), 1U);
  return values.front();
}

TEST(BindParamValue, EachKindBecomesItsTdsValue) {
  struct Case {
    SourceValue value;
    const char* tds;  ///< the client value's debug form
  };
  // Dates count days from 0001-01-01, which is 0. Times count steps of 100 ns: 07:08:09.123456789
  // is 25,689 seconds, so 256891234567, with the last 89 ns cut off rather than rounded. An offset
  // goes from seconds to whole minutes towards zero, so 19,800 gives 330 and -3,599 gives -59,
  // while date and time stay in UTC. Decimals keep their written scale, as 0.00 does with 2.
  const Case cases[] = {
      {std::string("abc"), "String(Some(\"abc\"))"},
      {std::string(), "String(Some(\"\"))"},
      {std::int64_t{5}, "I64(Some(5))"},
      {Decimal::parse("-12.345").value(), "Numeric(Some(Numeric { value: -12345, scale: 3 }))"},
      {Decimal::parse("0.00").value(), "Numeric(Some(Numeric { value: 0, scale: 2 }))"},
      {Decimal::parse("79228162514264337593543950335").value(),
       "Numeric(Some(Numeric { value: 79228162514264337593543950335, scale: 0 }))"},
      {1.5, "F64(Some(1.5))"},
      {true, "Bit(Some(true))"},
      {SourceDate{at(1, 1, 1)}, "Date(Some(Date(0)))"},
      {SourceDate{at(1900, 1, 1)}, "Date(Some(Date(693595)))"},
      {SourceDate{at(2000, 3, 1)}, "Date(Some(Date(730179)))"},
      {at(2024, 5, 6, 7, 8, 9, 123'456'789),
       "DateTime2(Some(DateTime2 { date: Date(739011), time: Time { increments: 256891234567, scale: 7 } }))"},
      {SourceDateTimeOffset{tabrix::core::UtcDateTime(at(2024, 1, 2, 12)), 19'800},
       "DateTimeOffset(Some(DateTimeOffset { datetime2: DateTime2 { date: Date(738886), time: Time { increments: "
       "432000000000, scale: 7 } }, offset: 330 }))"},
      {SourceDateTimeOffset{tabrix::core::UtcDateTime(at(2024, 1, 2, 12)), -3'599},
       "DateTimeOffset(Some(DateTimeOffset { datetime2: DateTime2 { date: Date(738886), time: Time { increments: "
       "432000000000, scale: 7 } }, offset: -59 }))"},
      {SourceTime{86'399, 999'999'900}, "Time(Some(Time { increments: 863999999999, scale: 7 }))"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt::format("{}", bound(c.value)), c.tds) << source_value_word(c.value);
  // The bytes keep the order the connector holds them in.
  const std::array<std::uint8_t, 16> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Sixteen different bytes make any swap within the GUID visible.
  EXPECT_EQ(bound(SourceGuid{bytes}), ColumnValue::of(tesmark::Guid{bytes}));
}

// The entry already in the list must survive, since a statement's values are matched to
// placeholders by position.
TEST(BindParamValue, AppendsInOrder) {
  std::vector<ColumnValue> values{ColumnValue::of(std::string("kept"))};
  bind_param_value(values, std::int64_t{1});
  bind_param_value(values, std::string("b"));
  bind_param_value(values, true);
  // The size has to hold before the entries are indexed, so a shorter list ends the test here.
  ASSERT_EQ(values.size(), 4U);
  EXPECT_EQ(values[1], ColumnValue::of(std::int64_t{1}));
  EXPECT_EQ(values[2], ColumnValue::of(std::string("b")));
  EXPECT_EQ(values[3], ColumnValue::of(true));
}

}  // namespace sqlserver_values_test
}  // namespace qvr::connect
