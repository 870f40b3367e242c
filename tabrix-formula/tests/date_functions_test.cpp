// The date row functions called as the evaluator calls them: argument values in, one value out.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "row_functions.hpp"
#include "tabrix-formula/js.hpp"

namespace tabrix::formula {
namespace {

namespace rf = row_functions;

FormulaValue date_fn_n(double x) { return FormulaValue::number(x); }
// The text is taken by value and moved on, so a literal in a table row makes one string, which is
// then handed to the value.
FormulaValue date_fn_t(std::string text) { return FormulaValue::text(std::move(text)); }
// Serves both as an argument and as the expected result. As an argument it is a BLANK() that was
// passed, which differs from leaving the argument out.
const FormulaValue kDateFnBlank = FormulaValue::blank();
// Used as an input to DATE and as the expected result of HOUR on a text whose hour is no number.
// The second use works because results are compared as text, where NaN equals NaN.
constexpr double kDateFnNan = std::numeric_limits<double>::quiet_NaN();

// Kind and payload in one text, so that NaN matches NaN and a wrong kind shows in the message.
std::string date_fn_describe(const FormulaValue& value) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when ValueKind gains a member.
  switch (value.kind()) {
    case ValueKind::Blank: return "blank";
    case ValueKind::Number: {
      const double x = value.as_number();
      // 0 and -0 compare equal and JavaScript prints both as 0, so the sign bit has to tell them
      // apart: -0.0 gives "number 0 (negative zero)". Testing x == 0 first keeps the suffix off
      // ordinary negatives such as -5.
      return "number " + js_number_to_text(x) + (x == 0 && std::signbit(x) ? " (negative zero)" : "");
    }
    // The quotes and the kind word keep text '5' distinct from number 5, so a function that
    // returns the right digits in the wrong kind still fails.
    case ValueKind::Text: return "text '" + value.as_text() + "'";
    case ValueKind::Boolean: return value.as_boolean() ? "boolean true" : "boolean false";
  }
  // Reached by a kind that has no case above. Two such values would both read "?" and match, so a
  // new kind needs a case of its own.
  return "?";
}

// One table row. The rows are filled by aggregate initialisation in field order, so moving a field
// means rewriting the tables.
struct DateFnCase {
  // Never evaluated, just printed when the row fails. What gets tested is decided by function and
  // args.
  const char* call;  // what the case stands for, as a user would write it
  RowEvaluator function;
  // In call order. A missing argument is a shorter vector: DATE(2026, 3) has two entries, while
  // DATE(2026, 3, BLANK()) has three.
  std::vector<FormulaValue> args;
  FormulaValue expected;
};

// Runs the rows of one test against the same context and compares descriptions instead of values.
// EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row, each under
// its call text.
void date_fn_expect(const std::vector<DateFnCase>& cases) {
  // A fixed day and a fixed moment in place of the clock, so results don't depend on when the test
  // runs. The TODAY and NOW rows repeat these two texts, so they must change together.
  const EvalContext context{"2026-05-04T00:00:00", "2026-05-04T13:14:15"};
  for (const DateFnCase& c : cases)
    EXPECT_EQ(date_fn_describe(c.function(c.args, context)), date_fn_describe(c.expected)) << c.call;
}

// Months count from 1 here and surplus parts carry. Month 13 of 2026 is January 2027, day 30 of a
// 28-day February is March 2, and day 0 is the last day of the month before. A year from 0 to 99
// means 1900 to 1999, so 26 gives 1926, and -0.5 truncates to 0 and gives 1900.
TEST(DateFunctions, DateCarriesOutOfRangePartsAsDateUtcDoes) {
  // Two kinds of failure are kept apart. An argument that gives no number, such as 'x', BLANK(),
  // NaN or a missing one, makes the result blank. Finite numbers that lead outside the time range
  // give a text with NaN in its fields, where the year is padded to four characters ("0NaN") and
  // the rest are wide enough already. The last two rows sit on the edge: the range ends at
  // midnight of September 13, 275760, so the 14th is no date.
  date_fn_expect({
      {"DATE(2026, 3, 1)", rf::eval_date, {date_fn_n(2026), date_fn_n(3), date_fn_n(1)}, date_fn_t("2026-03-01T00:00:00")},
      {"DATE(2026, 13, 1)", rf::eval_date, {date_fn_n(2026), date_fn_n(13), date_fn_n(1)}, date_fn_t("2027-01-01T00:00:00")},
      {"DATE(2026, 2, 30)", rf::eval_date, {date_fn_n(2026), date_fn_n(2), date_fn_n(30)}, date_fn_t("2026-03-02T00:00:00")},
      {"DATE(2026, 0, 1)", rf::eval_date, {date_fn_n(2026), date_fn_n(0), date_fn_n(1)}, date_fn_t("2025-12-01T00:00:00")},
      {"DATE(2026, 3, 0)", rf::eval_date, {date_fn_n(2026), date_fn_n(3), date_fn_n(0)}, date_fn_t("2026-02-28T00:00:00")},
      {"DATE(26, 3, 1)", rf::eval_date, {date_fn_n(26), date_fn_n(3), date_fn_n(1)}, date_fn_t("1926-03-01T00:00:00")},
      {"DATE(2026.9, 3.5, 1.9)", rf::eval_date, {date_fn_n(2026.9), date_fn_n(3.5), date_fn_n(1.9)},
       date_fn_t("2026-03-01T00:00:00")},
      // Truncated before the month steps down to Date.UTC's index: 0.5 is month 0, not month 1.
      {"DATE(2026, 0.5, 1)", rf::eval_date, {date_fn_n(2026), date_fn_n(0.5), date_fn_n(1)}, date_fn_t("2025-12-01T00:00:00")},
      {"DATE(-0.5, 1, 1)", rf::eval_date, {date_fn_n(-0.5), date_fn_n(1), date_fn_n(1)}, date_fn_t("1900-01-01T00:00:00")},
      {"DATE('2026', '3', '1')", rf::eval_date, {date_fn_t("2026"), date_fn_t("3"), date_fn_t("1")},
       date_fn_t("2026-03-01T00:00:00")},
      {"DATE(2026, TRUE, 1)", rf::eval_date, {date_fn_n(2026), FormulaValue::boolean(true), date_fn_n(1)},
       date_fn_t("2026-01-01T00:00:00")},
      {"DATE(2026, 'x', 1)", rf::eval_date, {date_fn_n(2026), date_fn_t("x"), date_fn_n(1)}, kDateFnBlank},
      {"DATE(2026, '', 1)", rf::eval_date, {date_fn_n(2026), date_fn_t(""), date_fn_n(1)}, kDateFnBlank},
      {"DATE(2026, 3, BLANK())", rf::eval_date, {date_fn_n(2026), date_fn_n(3), kDateFnBlank}, kDateFnBlank},
      {"DATE(2026, 3) (a missing argument)", rf::eval_date, {date_fn_n(2026), date_fn_n(3)}, kDateFnBlank},
      {"DATE(NaN, 3, 1)", rf::eval_date, {date_fn_n(kDateFnNan), date_fn_n(3), date_fn_n(1)}, kDateFnBlank},
      // Far outside the time range: no date, and no undefined conversion on the way.
      {"DATE(1e300, 1, 1)", rf::eval_date, {date_fn_n(1e300), date_fn_n(1), date_fn_n(1)},
       date_fn_t("0NaN-NaN-NaNTNaN:NaN:NaN")},
      {"DATE(2026, -1e300, 1)", rf::eval_date, {date_fn_n(2026), date_fn_n(-1e300), date_fn_n(1)},
       date_fn_t("0NaN-NaN-NaNTNaN:NaN:NaN")},
      {"DATE(2026, 1, 1e300)", rf::eval_date, {date_fn_n(2026), date_fn_n(1), date_fn_n(1e300)},
       date_fn_t("0NaN-NaN-NaNTNaN:NaN:NaN")},
      {"DATE(275760, 9, 14)", rf::eval_date, {date_fn_n(275760), date_fn_n(9), date_fn_n(14)},
       date_fn_t("0NaN-NaN-NaNTNaN:NaN:NaN")},
      {"DATE(275760, 9, 13)", rf::eval_date, {date_fn_n(275760), date_fn_n(9), date_fn_n(13)},
       date_fn_t("275760-09-13T00:00:00")},
  });
}

// Two ways of reading meet here. A text that starts in the year-month-day form has its fields
// picked out without a calendar check, while other forms such as 'Mar 1, 2026 3pm' have to be
// parsed as dates, which gives hour 15. Numbers and booleans are not taken as dates, so YEAR(2026)
// is blank and not 2026.
TEST(DateFunctions, FieldsAreReadFromTheirPositionsInTheDateText) {
  // The quarter follows from the month by arithmetic with no upper limit: month 8 falls in quarter
  // 3, and month 13 lands in quarter 5. HOUR separates a missing time, which is 0, from an
  // unreadable one: '2026-03-01 noon' gives the number NaN, not blank, because the date part did
  // read.
  date_fn_expect({
      {"YEAR(DATE(2026, 3, 1))", rf::eval_year, {date_fn_t("2026-03-01T00:00:00")}, date_fn_n(2026)},
      {"MONTH(DATE(2026, 3, 1))", rf::eval_month, {date_fn_t("2026-03-01T00:00:00")}, date_fn_n(3)},
      {"DAY(DATE(2026, 3, 15))", rf::eval_day, {date_fn_t("2026-03-15T00:00:00")}, date_fn_n(15)},
      {"QUARTER(DATE(2026, 8, 1))", rf::eval_quarter, {date_fn_t("2026-08-01T00:00:00")}, date_fn_n(3)},
      {"QUARTER('2026-01-31')", rf::eval_quarter, {date_fn_t("2026-01-31")}, date_fn_n(1)},
      {"QUARTER('2026-12-01')", rf::eval_quarter, {date_fn_t("2026-12-01")}, date_fn_n(4)},
      {"HOUR('2026-03-01T14:30:00')", rf::eval_hour, {date_fn_t("2026-03-01T14:30:00")}, date_fn_n(14)},
      {"HOUR('2026-03-01')", rf::eval_hour, {date_fn_t("2026-03-01")}, date_fn_n(0)},
      {"HOUR('2026-03-01 9')", rf::eval_hour, {date_fn_t("2026-03-01 9")}, date_fn_n(9)},
      {"HOUR('2026-03-01 noon')", rf::eval_hour, {date_fn_t("2026-03-01 noon")}, date_fn_n(kDateFnNan)},
      {"HOUR('Mar 1, 2026 3pm')", rf::eval_hour, {date_fn_t("Mar 1, 2026 3pm")}, date_fn_n(15)},
      {"YEAR('Mar 1, 2026')", rf::eval_year, {date_fn_t("Mar 1, 2026")}, date_fn_n(2026)},
      {"DAY('15th Jan 2024')", rf::eval_day, {date_fn_t("15th Jan 2024")}, date_fn_n(15)},
      // A text in the year-month-day form is taken as written, however impossible.
      {"MONTH('2026-13-45')", rf::eval_month, {date_fn_t("2026-13-45")}, date_fn_n(13)},
      {"DAY('2026-13-45')", rf::eval_day, {date_fn_t("2026-13-45")}, date_fn_n(45)},
      {"QUARTER('2026-13-45')", rf::eval_quarter, {date_fn_t("2026-13-45")}, date_fn_n(5)},
      {"YEAR(2026)", rf::eval_year, {date_fn_n(2026)}, kDateFnBlank},
      {"YEAR(TRUE)", rf::eval_year, {FormulaValue::boolean(true)}, kDateFnBlank},
      {"YEAR(BLANK())", rf::eval_year, {kDateFnBlank}, kDateFnBlank},
      {"YEAR('')", rf::eval_year, {date_fn_t("")}, kDateFnBlank},
      {"YEAR('abc')", rf::eval_year, {date_fn_t("abc")}, kDateFnBlank},
      {"MONTH() (a missing argument)", rf::eval_month, {}, kDateFnBlank},
      {"HOUR(46000)", rf::eval_hour, {date_fn_n(46000)}, kDateFnBlank},
  });
}

// Weeks are ISO weeks, which start on Monday and belong to the year that holds their Thursday.
// January 3, 2021 is a Sunday and still in week 53 of 2020, and December 30, 2024 is a Monday and
// already in week 1 of 2025.
TEST(DateFunctions, WeeksAndWeekdays) {
  // WEEKDAY runs from 1 for Sunday to 7 for Saturday, one more than date_weekday gives for the
  // same dates. The rows at 23:59:59 and 23:00:00 show that a late hour does not push the date
  // into the next day.
  date_fn_expect({
      {"WEEK(DATE(2026, 1, 8))", rf::eval_week, {date_fn_t("2026-01-08T00:00:00")}, date_fn_n(2)},
      {"WEEK('2021-01-03')", rf::eval_week, {date_fn_t("2021-01-03")}, date_fn_n(53)},
      {"WEEK('2024-12-30T23:59:59')", rf::eval_week, {date_fn_t("2024-12-30T23:59:59")}, date_fn_n(1)},
      {"WEEK('Jan 4, 2021')", rf::eval_week, {date_fn_t("Jan 4, 2021")}, date_fn_n(1)},
      {"WEEK(44000)", rf::eval_week, {date_fn_n(44000)}, kDateFnBlank},
      {"WEEKDAY(DATE(2026, 3, 1))", rf::eval_weekday, {date_fn_t("2026-03-01T00:00:00")}, date_fn_n(1)},
      {"WEEKDAY(DATE(2026, 3, 7))", rf::eval_weekday, {date_fn_t("2026-03-07T00:00:00")}, date_fn_n(7)},
      {"WEEKDAY('2026-03-02T23:00:00')", rf::eval_weekday, {date_fn_t("2026-03-02T23:00:00")}, date_fn_n(2)},
      {"WEEKDAY('')", rf::eval_weekday, {date_fn_t("")}, kDateFnBlank},
  });
}

// A date without a time gets midnight. An offset is dropped and not applied: 14:30:00+02:00 stays
// 14:30:00, whereas parse_date_text moves such a text to UTC. A number is no date serial here, so
// 46000 gives blank.
TEST(DateFunctions, DatevalueReadsTextsOnly) {
  date_fn_expect({
      {"DATEVALUE('2026-03-01')", rf::eval_datevalue, {date_fn_t("2026-03-01")}, date_fn_t("2026-03-01T00:00:00")},
      {"DATEVALUE('Mar 1, 2026')", rf::eval_datevalue, {date_fn_t("Mar 1, 2026")}, date_fn_t("2026-03-01T00:00:00")},
      {"DATEVALUE('2026-03-01T14:30:00+02:00')", rf::eval_datevalue, {date_fn_t("2026-03-01T14:30:00+02:00")},
       date_fn_t("2026-03-01T14:30:00")},
      {"DATEVALUE('abc')", rf::eval_datevalue, {date_fn_t("abc")}, kDateFnBlank},
      {"DATEVALUE(46000)", rf::eval_datevalue, {date_fn_n(46000)}, kDateFnBlank},
      {"DATEVALUE(BLANK())", rf::eval_datevalue, {kDateFnBlank}, kDateFnBlank},
  });
}

// EOMONTH moves by whole months and then takes the last day of the month it reaches, so the day it
// starts from has no influence: January 31, 2024 plus 1 is February 29 and does not spill into
// March.
TEST(DateFunctions, EomonthAndStartofmonth) {
  const FormulaValue jan15 = date_fn_t("2026-01-15T00:00:00");
  // A left-out count means 0, but a BLANK() count makes the result blank. Fractions are cut toward
  // zero, so -1.9 moves back one month to December 2025, and 23 months from January 2026 reach
  // December 2027. In "00-1" the year -1 is padded with zeros to four characters, sign included.
  // STARTOFMONTH drops the time and carries too: month 0 of 2026 is December 2025.
  date_fn_expect({
      {"EOMONTH(DATE(2026, 1, 15), 1)", rf::eval_eomonth, {jan15, date_fn_n(1)}, date_fn_t("2026-02-28T00:00:00")},
      {"EOMONTH(DATE(2024, 1, 31), 1)", rf::eval_eomonth, {date_fn_t("2024-01-31T00:00:00"), date_fn_n(1)},
       date_fn_t("2024-02-29T00:00:00")},
      {"EOMONTH(DATE(2026, 1, 15))", rf::eval_eomonth, {jan15}, date_fn_t("2026-01-31T00:00:00")},
      {"EOMONTH(DATE(2026, 1, 15), -1)", rf::eval_eomonth, {jan15, date_fn_n(-1)}, date_fn_t("2025-12-31T00:00:00")},
      {"EOMONTH(DATE(2026, 1, 15), -1.9)", rf::eval_eomonth, {jan15, date_fn_n(-1.9)}, date_fn_t("2025-12-31T00:00:00")},
      {"EOMONTH(DATE(2026, 1, 15), 23)", rf::eval_eomonth, {jan15, date_fn_n(23)}, date_fn_t("2027-12-31T00:00:00")},
      {"EOMONTH(DATE(2026, 1, 15), BLANK())", rf::eval_eomonth, {jan15, kDateFnBlank}, kDateFnBlank},
      {"EOMONTH(DATE(2026, 1, 15), 'x')", rf::eval_eomonth, {jan15, date_fn_t("x")}, kDateFnBlank},
      {"EOMONTH(46000, 1)", rf::eval_eomonth, {date_fn_n(46000), date_fn_n(1)}, kDateFnBlank},
      {"EOMONTH(DATE(2026, 1, 15), 1e300)", rf::eval_eomonth, {jan15, date_fn_n(1e300)},
       date_fn_t("0NaN-NaN-NaNTNaN:NaN:NaN")},
      // Month 13 as written carries into the next year.
      {"EOMONTH('2026-13-45')", rf::eval_eomonth, {date_fn_t("2026-13-45")}, date_fn_t("2027-01-31T00:00:00")},
      // Before the year 0 the month still counts from the year's start: one month before January of
      // the year 0 is December of the year -1.
      {"EOMONTH('0000-01-15', -1)", rf::eval_eomonth, {date_fn_t("0000-01-15"), date_fn_n(-1)},
       date_fn_t("00-1-12-31T00:00:00")},
      {"STARTOFMONTH(DATE(2026, 3, 15))", rf::eval_startofmonth, {date_fn_t("2026-03-15T00:00:00")},
       date_fn_t("2026-03-01T00:00:00")},
      {"STARTOFMONTH('2026-03-15T14:30:00')", rf::eval_startofmonth, {date_fn_t("2026-03-15T14:30:00")},
       date_fn_t("2026-03-01T00:00:00")},
      {"STARTOFMONTH('2026-00-15')", rf::eval_startofmonth, {date_fn_t("2026-00-15")}, date_fn_t("2025-12-01T00:00:00")},
      {"STARTOFMONTH('')", rf::eval_startofmonth, {date_fn_t("")}, kDateFnBlank},
  });
}

// Month, quarter and year steps keep the day where they can and otherwise fall back to the last
// day of the target month. January 31 plus a month is February 28, and February 29, 2024 plus a
// year is February 28, 2025, while four years on the 29th exists again.
TEST(DateFunctions, DateaddMovesByUnits) {
  // The 15th exists in every month, so rows that start here test the count and the unit without
  // the fallback to a month's end.
  const FormulaValue jan15 = date_fn_t("2026-01-15T00:00:00");
  // Has a time of day, to show which units keep it: a month step leaves 14:30:00 in place, while
  // day and week steps return midnight, even for a count of 0.
  const FormulaValue afternoon = date_fn_t("2026-03-01T14:30:00");
  // Unit names ignore case and surrounding spaces and allow one plural s, so 'ms' moves by a month
  // and 'dayss' is refused. Hours and seconds are no units here. The two overflow texts differ
  // because a week step writes midnight itself, while a year step has NaN in its time fields as
  // well. In the long month counts, 273734 * 12 leads from January 2026 to January 275760, and 8
  // more months to September.
  date_fn_expect({
      {"DATEADD(DATE(2026, 1, 15), 10, 'day')", rf::eval_dateadd, {jan15, date_fn_n(10), date_fn_t("day")},
       date_fn_t("2026-01-25T00:00:00")},
      {"DATEADD(DATE(2026, 1, 31), 1, 'month')", rf::eval_dateadd,
       {date_fn_t("2026-01-31T00:00:00"), date_fn_n(1), date_fn_t("month")}, date_fn_t("2026-02-28T00:00:00")},
      {"DATEADD('2026-03-01T14:30:00', 1, 'month')", rf::eval_dateadd, {afternoon, date_fn_n(1), date_fn_t("month")},
       date_fn_t("2026-04-01T14:30:00")},
      {"DATEADD('2026-03-01T14:30:00', 1, 'day')", rf::eval_dateadd, {afternoon, date_fn_n(1), date_fn_t("day")},
       date_fn_t("2026-03-02T00:00:00")},
      {"DATEADD('2026-03-01T14:30:00', 0, 'week')", rf::eval_dateadd, {afternoon, date_fn_n(0), date_fn_t("week")},
       date_fn_t("2026-03-01T00:00:00")},
      {"DATEADD(DATE(2026, 1, 15), 1.9, 'day')", rf::eval_dateadd, {jan15, date_fn_n(1.9), date_fn_t("day")},
       date_fn_t("2026-01-16T00:00:00")},
      {"DATEADD(DATE(2026, 1, 15), -1.9, 'day')", rf::eval_dateadd, {jan15, date_fn_n(-1.9), date_fn_t("d")},
       date_fn_t("2026-01-14T00:00:00")},
      {"DATEADD(DATE(2024, 2, 29), 1, 'year')", rf::eval_dateadd,
       {date_fn_t("2024-02-29T00:00:00"), date_fn_n(1), date_fn_t("year")}, date_fn_t("2025-02-28T00:00:00")},
      {"DATEADD(DATE(2024, 2, 29), 4, 'Y')", rf::eval_dateadd,
       {date_fn_t("2024-02-29T00:00:00"), date_fn_n(4), date_fn_t("Y")}, date_fn_t("2028-02-29T00:00:00")},
      {"DATEADD(DATE(2026, 1, 15), -1, 'quarter')", rf::eval_dateadd, {jan15, date_fn_n(-1), date_fn_t("quarter")},
       date_fn_t("2025-10-15T00:00:00")},
      {"DATEADD(DATE(2026, 5, 31), 1, 'q')", rf::eval_dateadd,
       {date_fn_t("2026-05-31T00:00:00"), date_fn_n(1), date_fn_t("q")}, date_fn_t("2026-08-31T00:00:00")},
      {"DATEADD(DATE(2026, 1, 15), 2, ' Weeks ')", rf::eval_dateadd, {jan15, date_fn_n(2), date_fn_t(" Weeks ")},
       date_fn_t("2026-01-29T00:00:00")},
      {"DATEADD(DATE(2026, 1, 15), 2, 'WKS')", rf::eval_dateadd, {jan15, date_fn_n(2), date_fn_t("WKS")},
       date_fn_t("2026-01-29T00:00:00")},
      {"DATEADD(DATE(2026, 1, 15), 1, 'ms')", rf::eval_dateadd, {jan15, date_fn_n(1), date_fn_t("ms")},
       date_fn_t("2026-02-15T00:00:00")},
      {"DATEADD(DATE(2026, 1, 15), '2', 'month')", rf::eval_dateadd, {jan15, date_fn_t("2"), date_fn_t("month")},
       date_fn_t("2026-03-15T00:00:00")},
      {"DATEADD('Mar 1, 2026', 1, 'day')", rf::eval_dateadd, {date_fn_t("Mar 1, 2026"), date_fn_n(1), date_fn_t("day")},
       date_fn_t("2026-03-02T00:00:00")},
      {"DATEADD(DATE(2026, 1, 15), 1, 'hour')", rf::eval_dateadd, {jan15, date_fn_n(1), date_fn_t("hour")}, kDateFnBlank},
      {"DATEADD(DATE(2026, 1, 15), 1, 's')", rf::eval_dateadd, {jan15, date_fn_n(1), date_fn_t("s")}, kDateFnBlank},
      {"DATEADD(DATE(2026, 1, 15), 1, 'dayss')", rf::eval_dateadd, {jan15, date_fn_n(1), date_fn_t("dayss")},
       kDateFnBlank},
      {"DATEADD(DATE(2026, 1, 15), 1, BLANK())", rf::eval_dateadd, {jan15, date_fn_n(1), kDateFnBlank}, kDateFnBlank},
      {"DATEADD(DATE(2026, 1, 15), BLANK(), 'day')", rf::eval_dateadd, {jan15, kDateFnBlank, date_fn_t("day")},
       kDateFnBlank},
      {"DATEADD(DATE(2026, 1, 15), 'x', 'day')", rf::eval_dateadd, {jan15, date_fn_t("x"), date_fn_t("day")},
       kDateFnBlank},
      // A date that passes as written but is no calendar date cannot be moved.
      {"DATEADD('2026-13-45', 1, 'day')", rf::eval_dateadd, {date_fn_t("2026-13-45"), date_fn_n(1), date_fn_t("day")},
       kDateFnBlank},
      {"DATEADD('2026-03-01 noon', 1, 'month')", rf::eval_dateadd,
       {date_fn_t("2026-03-01 noon"), date_fn_n(1), date_fn_t("month")}, kDateFnBlank},
      {"DATEADD(46000, 1, 'day')", rf::eval_dateadd, {date_fn_n(46000), date_fn_n(1), date_fn_t("day")}, kDateFnBlank},
      // Counts beyond the time range give no date rather than a wrapped one.
      {"DATEADD(DATE(2026, 1, 15), 1e300, 'week')", rf::eval_dateadd, {jan15, date_fn_n(1e300), date_fn_t("week")},
       date_fn_t("0NaN-NaN-NaNT00:00:00")},
      {"DATEADD(DATE(2026, 1, 15), -1e300, 'year')", rf::eval_dateadd, {jan15, date_fn_n(-1e300), date_fn_t("year")},
       date_fn_t("0NaN-NaN-NaNTNaN:NaN:NaN")},
      // September 275760 ends beyond the time range, so even its 10th is no date here.
      {"DATEADD(DATE(2026, 1, 10), 273734 * 12 + 8, 'month')", rf::eval_dateadd,
       {date_fn_t("2026-01-10T00:00:00"), date_fn_n(273734.0 * 12 + 8), date_fn_t("month")},
       date_fn_t("0NaN-NaN-NaNTNaN:NaN:NaN")},
      {"DATEADD(DATE(2026, 1, 10), 273734 * 12 + 7, 'month')", rf::eval_dateadd,
       {date_fn_t("2026-01-10T00:00:00"), date_fn_n(273734.0 * 12 + 7), date_fn_t("month")},
       date_fn_t("275760-08-10T00:00:00")},
  });
}

// The result is the second date minus the first, counted in units and not in elapsed time. January
// 31 to February 1 is one month though a day apart, and 23:00 to 01:00 the next morning is one day
// though two hours apart. Swapped dates give a negative count.
TEST(DateFunctions, DatediffCountsBoundariesCrossed) {
  // Quarters can be checked as year * 4 + quarter: from the second of 2026 to the first of 2025 is
  // 8101 - 8106 = -5. For weeks, 14 days make 2, and 10 days backwards make -1, where rounding -10
  // / 7 down would give -2.
  date_fn_expect({
      {"DATEDIFF(DATE(2026, 1, 1), DATE(2026, 3, 15), 'month')", rf::eval_datediff,
       {date_fn_t("2026-01-01T00:00:00"), date_fn_t("2026-03-15T00:00:00"), date_fn_t("month")}, date_fn_n(2)},
      {"DATEDIFF(DATE(2026, 1, 31), DATE(2026, 2, 1), 'month')", rf::eval_datediff,
       {date_fn_t("2026-01-31T00:00:00"), date_fn_t("2026-02-01T00:00:00"), date_fn_t("month")}, date_fn_n(1)},
      {"DATEDIFF(DATE(2025, 12, 31), DATE(2026, 1, 1), 'year')", rf::eval_datediff,
       {date_fn_t("2025-12-31T00:00:00"), date_fn_t("2026-01-01T00:00:00"), date_fn_t("year")}, date_fn_n(1)},
      {"DATEDIFF(DATE(2026, 3, 31), DATE(2026, 4, 1), 'quarter')", rf::eval_datediff,
       {date_fn_t("2026-03-31T00:00:00"), date_fn_t("2026-04-01T00:00:00"), date_fn_t("quarter")}, date_fn_n(1)},
      {"DATEDIFF(DATE(2026, 4, 1), DATE(2025, 3, 31), 'q')", rf::eval_datediff,
       {date_fn_t("2026-04-01T00:00:00"), date_fn_t("2025-03-31T00:00:00"), date_fn_t("q")}, date_fn_n(-5)},
      {"DATEDIFF(DATE(2026, 1, 1), DATE(2026, 1, 15), 'week')", rf::eval_datediff,
       {date_fn_t("2026-01-01T00:00:00"), date_fn_t("2026-01-15T00:00:00"), date_fn_t("week")}, date_fn_n(2)},
      {"DATEDIFF(DATE(2026, 1, 11), DATE(2026, 1, 1), 'week')", rf::eval_datediff,
       {date_fn_t("2026-01-11T00:00:00"), date_fn_t("2026-01-01T00:00:00"), date_fn_t("week")}, date_fn_n(-1)},
      {"DATEDIFF('2026-03-01T23:00:00', '2026-03-02T01:00:00', 'days')", rf::eval_datediff,
       {date_fn_t("2026-03-01T23:00:00"), date_fn_t("2026-03-02T01:00:00"), date_fn_t("days")}, date_fn_n(1)},
      {"DATEDIFF('2026-03-02T01:00:00', '2026-03-01T23:00:00', 'D')", rf::eval_datediff,
       {date_fn_t("2026-03-02T01:00:00"), date_fn_t("2026-03-01T23:00:00"), date_fn_t("D")}, date_fn_n(-1)},
      {"DATEDIFF('2024-02-28', '2024-03-01', 'day')", rf::eval_datediff,
       {date_fn_t("2024-02-28"), date_fn_t("2024-03-01"), date_fn_t("day")}, date_fn_n(2)},
      {"DATEDIFF('Jan 1, 2026', '2027-01-01', 'y')", rf::eval_datediff,
       {date_fn_t("Jan 1, 2026"), date_fn_t("2027-01-01"), date_fn_t("y")}, date_fn_n(1)},
      // Months as written: month 13 of 2026 is one month after December.
      {"DATEDIFF('2026-12-01', '2026-13-01', 'month')", rf::eval_datediff,
       {date_fn_t("2026-12-01"), date_fn_t("2026-13-01"), date_fn_t("month")}, date_fn_n(1)},
      {"DATEDIFF(5, DATE(2026, 1, 1), 'day')", rf::eval_datediff,
       {date_fn_n(5), date_fn_t("2026-01-01T00:00:00"), date_fn_t("day")}, kDateFnBlank},
      {"DATEDIFF(DATE(2026, 1, 1), BLANK(), 'day')", rf::eval_datediff,
       {date_fn_t("2026-01-01T00:00:00"), kDateFnBlank, date_fn_t("day")}, kDateFnBlank},
      {"DATEDIFF(DATE(2026, 1, 1), DATE(2026, 1, 2), 'hour')", rf::eval_datediff,
       {date_fn_t("2026-01-01T00:00:00"), date_fn_t("2026-01-02T00:00:00"), date_fn_t("hour")}, kDateFnBlank},
  });
}

// Both functions take their result from the context that date_fn_expect builds, with no argument
// and no look at the clock.
TEST(DateFunctions, TodayAndNowAreTheContextsTexts) {
  date_fn_expect({
      {"TODAY()", rf::eval_today, {}, date_fn_t("2026-05-04T00:00:00")},
      {"NOW()", rf::eval_now, {}, date_fn_t("2026-05-04T13:14:15")},
  });
}

}  // namespace
}  // namespace tabrix::formula
