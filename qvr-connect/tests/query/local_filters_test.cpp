#include "query/local_filters.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "values/source_cells.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::FilterOperator;

SourceValue local_filters_text(const char* s) { return SourceValue{std::string(s)}; }
SourceValue local_filters_int(std::int64_t n) { return SourceValue{n}; }
SourceValue local_filters_decimal(const char* s) { return SourceValue{parse_decimal_text(s).value()}; }
SourceValue local_filters_datetime(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  return SourceValue{core::NaiveDateTime::from_civil(y, mo, d, h, mi, s).value()};
}
SourceValue local_filters_date(int y, unsigned mo, unsigned d) {
  return SourceValue{SourceDate{core::NaiveDateTime::from_civil(y, mo, d).value()}};
}
SourceValue local_filters_time(unsigned h, unsigned m, unsigned s) { return SourceValue{SourceTime{h * 3600 + m * 60 + s, 0}}; }

// One row's cell, as the read makes it from the source's text (absent: NULL).
bool local_filters_passes(ColumnKind kind, FilterOperator op, std::vector<SourceValue> values,
                          std::optional<std::string_view> source_text) {
  connect::ColumnDescription column;
  column.name = "c";
  column.kind = kind;
  const BoundFilter filter{column, std::move(values), op};
  const core::CellValue cell = cell_from_source_text(source_text, kind, false);
  const bool passes = bound_filter_matches(filter, cell);
  EXPECT_EQ(local_filter_matches(local_filter_of(filter), cell), passes);
  return passes;
}

TEST(BoundFilterMatches, LocalComparisonRules) {
  using F = FilterOperator;
  using K = ColumnKind;
  struct Case {
    K kind;
    F op;
    std::vector<SourceValue> values;
    std::optional<std::string_view> cell;
    bool passes;
  };
  const Case cases[] = {
      // Texts by the UTF-16 units of their one-character upper case.
      {K::Text, F::Eq, {local_filters_text("ABC")}, "abc", true},
      {K::Text, F::Lt, {local_filters_text("abd")}, "abc", true},
      {K::Text, F::Eq, {local_filters_text("STRASSE")}, "stra\u00DFe", false},
      {K::Text, F::Ne, {local_filters_text("STRASSE")}, "stra\u00DFe", true},
      {K::Text, F::Lt, {local_filters_text("abcd")}, "abc", true},  // a prefix is less
      // U+FF21 (fullwidth A) is one unit, above any surrogate pair's first unit: UTF-16 order.
      {K::Text, F::Gt, {local_filters_text("\U0001F600")}, "\uFF21", true},
      {K::Text, F::Contains, {local_filters_text("")}, "anything", true},
      {K::Text, F::Contains, {local_filters_text("")}, std::nullopt, false},
      {K::Text, F::Contains, {local_filters_text("B_C")}, "ab_cd", true},
      {K::Text, F::Contains, {local_filters_text("b%c")}, "abcd", false},  // no wildcards here
      {K::Text, F::StartsWith, {local_filters_text("abcd")}, "abc", false},
      {K::Text, F::StartsWith, {local_filters_text("AB")}, "abc", true},
      {K::Text, F::In, {local_filters_text("x"), local_filters_text("ABC")}, "abc", true},
      {K::Text, F::In, {local_filters_text("x"), local_filters_text("y")}, "abc", false},
      // A number cell is not a string: the text operators fail it.
      {K::Integer, F::StartsWith, {local_filters_text("1")}, "10", false},
      // Numbers as numbers, floats as floats.
      {K::Integer, F::Gt, {local_filters_decimal("9.5")}, "10", true},
      {K::Integer, F::Eq, {local_filters_decimal("10.00")}, "10", true},
      {K::Decimal, F::Lt, {local_filters_int(100)}, "99.99", true},
      {K::Decimal, F::Eq, {local_filters_int(2)}, "2.0", true},
      {K::Float, F::Eq, {local_filters_int(3)}, "3", true},
      {K::Float, F::Gt, {local_filters_int(2)}, "2.5", true},
      {K::Integer, F::Eq, {SourceValue{1.0}}, "1", true},
      {K::Float, F::Eq, {SourceValue{std::numeric_limits<double>::quiet_NaN()}}, "1", false},
      {K::Float, F::Ne, {SourceValue{std::numeric_limits<double>::quiet_NaN()}}, "1", false},
      // A number column's cell that is no number compares as text: a number value fails it.
      {K::Integer, F::Ne, {local_filters_int(1)}, "1,234", false},
      {K::Integer, F::Eq, {local_filters_text("1,234")}, "1,234", true},
      // Booleans: "TRUE" and "FALSE" only.
      {K::Boolean, F::Eq, {SourceValue{true}}, "yes", true},
      {K::Boolean, F::Ne, {SourceValue{true}}, "0", true},
      {K::Boolean, F::Eq, {SourceValue{true}}, "maybe", false},
      {K::Boolean, F::Ne, {SourceValue{true}}, "maybe", false},
      // Instants: a date at midnight, an offset at its UTC reading.
      {K::DateTime, F::Eq, {local_filters_date(2024, 5, 1)}, "2024-05-01 00:00:00", true},
      {K::DateTime, F::Gt, {local_filters_date(2024, 5, 1)}, "2024-05-01 00:00:01", true},
      {K::Date, F::Eq, {local_filters_datetime(2024, 5, 1)}, "2024-05-01", true},
      {K::DateTimeOffset, F::Eq, {local_filters_datetime(2024, 5, 1, 8)}, "2024-05-01T10:00:00+02:00", true},
      {K::DateTimeOffset, F::Eq, {SourceValue{SourceDateTimeOffset{
                                     core::UtcDateTime(core::NaiveDateTime::from_civil(2024, 5, 1, 8).value()), 3600}}},
       "2024-05-01T10:00:00+02:00", true},
      {K::DateTimeOffset, F::Eq, {local_filters_datetime(2024, 5, 1, 10)}, "2024-05-01 10:00:00", true},
      // A date column's word is compared as text with an instant: incomparable, every operator fails.
      {K::Date, F::Eq, {local_filters_date(2024, 5, 1)}, "someday", false},
      {K::Date, F::Ne, {local_filters_date(2024, 5, 1)}, "someday", false},
      {K::Date, F::Lt, {local_filters_date(2024, 5, 1)}, "someday", false},
      {K::Date, F::IsBlank, {}, "someday", false},
      // Durations.
      {K::Time, F::Gt, {local_filters_time(23, 59, 59)}, "1.02:00:00", true},
      {K::Time, F::Gt, {local_filters_time(23, 59, 59)}, "26:00:00", true},
      {K::Time, F::Lt, {local_filters_time(0, 0, 1)}, "-00:00:05", true},
      // Day counts too large for any interval neither wrap nor compare.
      {K::Time, F::Gt, {local_filters_time(0, 0, 1)}, "99999999999999999999999999999.00:00:00", false},
      {K::Time, F::Lt, {local_filters_time(0, 0, 1)}, "99999999999999999999999999999.00:00:00", false},
      {K::Time, F::Gt, {local_filters_time(23, 59, 59)}, "99999999999999999999999999.00:00:00", true},
      {K::Time, F::Eq, {SourceValue{SourceTime{45296, 500'000'000}}}, "12:34:56.5", true},
      {K::Time, F::Eq, {local_filters_time(12, 34, 56)}, "12:34:56.5", false},
      // Ranges: at least two values, lower bound first.
      {K::Integer, F::Between, {local_filters_int(1)}, "1", false},
      {K::Integer, F::Between, {local_filters_int(1), local_filters_int(9)}, "9", true},
      {K::Integer, F::Between, {local_filters_int(1), local_filters_int(9)}, "10", false},
      {K::Integer, F::Between, {local_filters_int(9), local_filters_int(1)}, "5", false},
      // Blank: NULL or the empty text only. NULL fails everything else, also "ne".
      {K::Text, F::IsBlank, {}, std::nullopt, true},
      {K::Text, F::IsBlank, {}, "", true},
      {K::Text, F::IsBlank, {}, " ", false},
      {K::Integer, F::IsBlank, {}, std::nullopt, true},
      {K::Text, F::Ne, {local_filters_text("a")}, std::nullopt, false},
      {K::Text, F::Eq, {}, "a", false},
      // GUIDs by their text, whatever its letter case.
      {K::Guid, F::Eq, {SourceValue{SourceGuid{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67,
                                               0x89, 0xab, 0xcd, 0xef}}}},
       "12345678-9ABC-DEF0-0123-456789ABCDEF", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(local_filters_passes(c.kind, c.op, c.values, c.cell), c.passes)
        << "case " << i << " cell " << c.cell.value_or("(null)");
  }
}

TEST(TextFilterKey, UpperCasesOneCharacterAtATime) {
  EXPECT_EQ(text_filter_key("abc"), u"ABC");
  EXPECT_EQ(text_filter_key("stra\u00DFe"), u"STRA\u00DFE");
  EXPECT_EQ(text_filter_key("\U0001F600x"), u"\U0001F600X");
}

TEST(CompareFilterKeys, OnlyLikeKindsCompare) {
  EXPECT_EQ(compare_filter_keys(FilterKey{Decimal::from_int(1)}, FilterKey{2.0}), FilterOrder::Less);
  EXPECT_EQ(compare_filter_keys(FilterKey{2.5}, FilterKey{Decimal::from_int(2)}), FilterOrder::Greater);
  EXPECT_EQ(compare_filter_keys(FilterKey{std::u16string(u"1")}, FilterKey{Decimal::from_int(1)}),
            FilterOrder::Incomparable);
  EXPECT_EQ(compare_filter_keys(FilterKey{DurationTicks{5}}, FilterKey{DurationTicks{5}}), FilterOrder::Equal);
  EXPECT_EQ(compare_filter_keys(FilterKey{DurationTicks{5}}, FilterKey{Decimal::from_int(5)}), FilterOrder::Incomparable);
}

}  // namespace
}  // namespace qvr::connect
