/*
 * Checks how one JSON filter value becomes typed source values or a refusal. The JSON is parsed,
 * passed to check_input_values with a fixed clock, and flattened to a string, so one comparison
 * covers both outcomes. The large table fixes which refusal wins when an input breaks several
 * rules at once, and what the accepted values look like. Smaller tests add the upper end of a
 * list, the effect of the time zone on "today", and the operator lookup that yields the expected
 * number of values.
 */
#include "query/value_checks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "values/type_words.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::ValueType;

// 2024-05-15 (a Wednesday) at 10:00 UTC.
core::UtcDateTime value_checks_now() {
  // The clock is fixed so that relative dates have one right answer: from this Wednesday,
  // startOfWeek is Monday 2024-05-13 and yesterday is 2024-05-14.
  return core::UtcDateTime(core::NaiveDateTime::from_civil(2024, 5, 15, 10).value());
}

// The values as "type text" joined by "; ", or the refusal's kind and message.
std::string value_checks_run(std::string_view input_json, std::optional<ValueType> declared, ColumnKind kind,
                             ValueCount count, const std::optional<core::TimeZone>& zone = std::nullopt) {
  auto input = core::json::read_json_text<core::InputValue>(input_json);
  // No expected string equals this text, so a row with malformed JSON fails instead of passing for
  // a refusal by the code under test.
  if (!input) return "unread input";
  const ValueTarget target{"Col", std::nullopt, kind};
  auto values = check_input_values(value_checks_now(), *input, declared, target, zone, count);
  if (!values)
    return fmt::format("{}: {}", connector_error_kind_word(values.error().kind), values.error().message);
  std::string out;
  for (const SourceValue& value : *values) {
    const ValueTypeAndText shown = value_type_and_text(value);
    // The format below writes at least the space between type and text, so out is non-empty after
    // the first value, and the separator appears even when a value's text is empty.
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {}", shown.type, shown.text);
  }
  return out;
}

// Builds a fixed int input holding 0 to n-1, so the last number is one less than the count: n = 3
// gives [0,1,2] and n = 0 gives an empty list.
std::string value_checks_list_of(std::size_t n) {
  std::string out = R"({"kind":"fixed","type":"int","values":[)";
  for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + std::to_string(i);
  return out + "]}";
}

// Rows that break more than one rule pin the order of the checks. The text "x" declared as int on
// an unsupported column gets the column's refusal, not the one for a bad number, so moving the
// column check later would fail here.
TEST(CheckInputValues, RefusalsAndResultsInOrder) {
  const auto one = ValueCount::single();
  const auto two = ValueCount::range();
  const auto list = ValueCount::list();
  struct Case {
    // Owned strings are needed because one row takes its input from value_checks_list_of, whose
    // temporary result is gone once the table has been built.
    std::string input;
    // A type supplied apart from the JSON's own "type". For literals either one is enough, and
    // when both are present they must agree: Int with "int" passes, Text with "int" is refused as
    // conflicting.
    std::optional<ValueType> declared;
    ColumnKind kind;
    ValueCount count;
    std::string expected;
  };
  // The daysAgo rows sit on both sides of the limit. Going back 36500 days reaches 1924-06-09,
  // which is 25 days after the same date a hundred years earlier, because that span holds 25 leap
  // days; 36501 is refused, and so is a missing count.
  const Case cases[] = {
      // The column's type is looked at before the value, even a wrong one.
      {R"({"kind":"null"})", std::nullopt, ColumnKind::Unsupported, one,
       "invalidInput: 'Col' has a type that cannot be filtered."},
      {R"({"kind":"fixed","type":"int","value":"x"})", std::nullopt, ColumnKind::Unsupported, one,
       "invalidInput: 'Col' has a type that cannot be filtered."},
      {R"({"kind":"null"})", std::nullopt, ColumnKind::Integer, one,
       "invalidInput: 'Col' takes NULL only as a procedure parameter."},
      {R"({"kind":"lastRun"})", std::nullopt, ColumnKind::DateTime, one,
       "invalidInput: 'Col' takes \"since the last run\" only when it is read into a dataset."},
      // Relative dates: one value only, and only as a date.
      {R"({"kind":"relative","token":"startOfMonth"})", std::nullopt, ColumnKind::Date, list,
       "invalidInput: 'Col' takes a list, not a relative date."},
      {R"({"kind":"relative","token":"today"})", std::nullopt, ColumnKind::Date, two,
       "invalidInput: 'Col' takes a list, not a relative date."},
      {R"({"kind":"relative","type":"int","token":"today"})", std::nullopt, ColumnKind::Date, one,
       "invalidInput: 'Col' takes a relative date only as a date."},
      {R"({"kind":"relative"})", std::nullopt, ColumnKind::Date, one,
       "invalidInput: 'Col' takes a relative date only as a date."},
      {R"({"kind":"relative","token":"today"})", ValueType::Text, ColumnKind::Date, one,
       "invalidInput: 'Col' takes a relative date only as a date."},
      {R"({"kind":"relative","type":"datetime","token":"startOfWeek"})", std::nullopt, ColumnKind::Date, one,
       "date 2024-05-13"},
      {R"({"kind":"relative","token":"startOfMonth"})", std::nullopt, ColumnKind::Date, one, "date 2024-05-01"},
      {R"({"kind":"relative","token":"yesterday"})", ValueType::Date, ColumnKind::DateTime, one,
       "datetime 2024-05-14T00:00:00"},
      {R"({"kind":"relative","token":"daysAgo","days":36500})", std::nullopt, ColumnKind::Date, one,
       "date 1924-06-09"},
      {R"({"kind":"relative","token":"daysAgo","days":36501})", std::nullopt, ColumnKind::Date, one,
       "invalidInput: daysAgo needs days between 0 and 36500."},
      {R"({"kind":"relative","token":"daysAgo"})", std::nullopt, ColumnKind::Date, one,
       "invalidInput: daysAgo needs days between 0 and 36500."},
      // A relative date still meets the column's kind.
      {R"({"kind":"relative","token":"today"})", std::nullopt, ColumnKind::Integer, one,
       "invalidInput: 'Col' does not take a date value."},
      // Literals: one declared type.
      {R"({"kind":"fixed","value":5})", std::nullopt, ColumnKind::Integer, one, "invalidInput: 'Col' has no value type."},
      {R"({"kind":"fixed","type":"int","value":5})", ValueType::Text, ColumnKind::Text, one,
       "invalidInput: 'Col' has conflicting value types."},
      {R"({"kind":"fixed","value":"a"})", ValueType::Text, ColumnKind::Text, one, "text a"},
      {R"({"kind":"fixed","type":"int","value":5})", ValueType::Int, ColumnKind::Integer, one, "int 5"},
      // One value reads `value` alone.
      {R"({"kind":"fixed","type":"text","values":["a","b"],"value":"c"})", std::nullopt, ColumnKind::Text, one,
       "text c"},
      {R"({"kind":"fixed","type":"text","values":["a"]})", std::nullopt, ColumnKind::Text, one,
       "invalidInput: 'Col' needs a value."},
      {R"({"kind":"fixed","type":"text"})", std::nullopt, ColumnKind::Text, one, "invalidInput: 'Col' needs a value."},
      // A range takes exactly two, a list 1 to 1000; `value` alone stands in for `values`.
      {R"({"kind":"fixed","type":"int","values":[1]})", std::nullopt, ColumnKind::Integer, two,
       "invalidInput: 'Col' needs exactly 2 values."},
      {R"({"kind":"fixed","type":"int","value":1})", std::nullopt, ColumnKind::Integer, two,
       "invalidInput: 'Col' needs exactly 2 values."},
      {R"({"kind":"fixed","type":"int","values":[1,2,3]})", std::nullopt, ColumnKind::Integer, two,
       "invalidInput: 'Col' needs exactly 2 values."},
      {R"({"kind":"fixed","type":"int","values":[9,1]})", std::nullopt, ColumnKind::Integer, two, "int 9; int 1"},
      {R"({"kind":"fixed","type":"int"})", std::nullopt, ColumnKind::Integer, list,
       "invalidInput: 'Col' needs 1 to 1000 values."},
      {R"({"kind":"fixed","type":"int","values":[]})", std::nullopt, ColumnKind::Integer, list,
       "invalidInput: 'Col' needs 1 to 1000 values."},
      {R"({"kind":"fixed","type":"int","value":7})", std::nullopt, ColumnKind::Integer, list, "int 7"},
      {value_checks_list_of(1001), std::nullopt, ColumnKind::Integer, list, "invalidInput: 'Col' needs 1 to 1000 values."},
      // Each value is converted in order; the first refusal is the conversion's own, and no values.
      {R"({"kind":"fixed","type":"int","values":[1,2,"x"]})", std::nullopt, ColumnKind::Integer, list,
       "invalidInput: 'Col' needs a whole number."},
      {R"({"kind":"fixed","type":"date","values":["2024-02-30"]})", std::nullopt, ColumnKind::Date, list,
       "invalidInput: 'Col' needs a date (yyyy-MM-dd)."},
      {R"({"kind":"fixed","type":"decimal","values":["1.50",2]})", std::nullopt, ColumnKind::Decimal, list,
       "decimal 1.5; decimal 2"},
  };
  // No zone is passed, and the expected relative dates follow the UTC day, 15 May. The input is
  // printed with a failure so that the row can be found.
  for (const Case& c : cases)
    EXPECT_EQ(value_checks_run(c.input, c.declared, c.kind, c.count), c.expected) << c.input;
}

// The upper limit is inclusive: this is the accepting side of the 1001-value row in the table
// above.
TEST(CheckInputValues, AThousandValuesPass) {
  const std::string result =
      value_checks_run(value_checks_list_of(1000), std::nullopt, ColumnKind::Integer, ValueCount::list());
  // Both ends of the result are compared, which shows that order is kept from 0 to 999 without
  // spelling out a thousand values.
  EXPECT_TRUE(result.starts_with("int 0; int 1; ")) << result.substr(0, 80);
  EXPECT_TRUE(result.ends_with("; int 999")) << result.substr(result.size() - 40);
}

// At the fixed 10:00 UTC both zones stand exactly at midnight: 10 + 14 hours is 00:00 on 16 May,
// and 10 - 10 hours is 00:00 on 15 May. A clock set even a minute earlier would move both expected
// dates back by a day.
TEST(CheckInputValues, TodayIsTakenInTheZone) {
  // 10:00 UTC on 15 May is already 16 May in Kiritimati (UTC+14) and still 15 May in Honolulu.
  const auto kiritimati = core::TimeZone::find("Pacific/Kiritimati");
  const auto honolulu = core::TimeZone::find("Pacific/Honolulu");
  // An empty lookup result would be passed on as "no zone", and the Honolulu check would then
  // still see 15 May and prove nothing.
  ASSERT_TRUE(kiritimati && honolulu);
  const std::string today = R"({"kind":"relative","token":"today"})";
  EXPECT_EQ(value_checks_run(today, std::nullopt, ColumnKind::Date, ValueCount::single(), kiritimati),
            "date 2024-05-16");
  EXPECT_EQ(value_checks_run(today, std::nullopt, ColumnKind::Date, ValueCount::single(), honolulu),
            "date 2024-05-15");
}

TEST(CheckInputValues, CountsByOperator) {
  using core::FilterOperator;
  EXPECT_EQ(value_count_of(FilterOperator::Between), ValueCount::range());
  EXPECT_EQ(value_count_of(FilterOperator::In), ValueCount::list());
  // Text matches such as StartsWith and Contains take one value, just like the comparisons.
  for (const auto op : {FilterOperator::Eq, FilterOperator::Ne, FilterOperator::Gt, FilterOperator::Ge,
                        FilterOperator::Lt, FilterOperator::Le, FilterOperator::StartsWith, FilterOperator::Contains})
    EXPECT_EQ(value_count_of(op), ValueCount::single());
}

}  // namespace
}  // namespace qvr::connect
