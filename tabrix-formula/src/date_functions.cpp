// The date row functions. A date travels as a text "YYYY-MM-DDTHH:MM:SS", and the front end reads
// its fields by slicing fixed positions of that text, so these functions do the same rather than
// parse it: a text such as "2026-13-45" passes `to_date_text` unchecked and must give month 13 and
// day 45 here as it does there. Calendar arithmetic goes through dates.hpp, which follows the
// scripting engine's Date.UTC. All values stay doubles until dates.hpp range-checks them, so no
// argument, however large, reaches an integer conversion.

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "row_functions.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-formula/dates.hpp"
#include "tabrix-formula/js.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::formula {
namespace {

const FormulaValue& date_fn_arg(std::span<const FormulaValue> args, std::size_t i) {
  static const FormulaValue kMissing;
  return i < args.size() ? args[i] : kMissing;
}

// Where a field stands in a date-time text, in UTF-16 units.
struct DateFnField {
  std::size_t first;
  std::size_t count;
};
constexpr DateFnField kYearField{0, 4};
constexpr DateFnField kMonthField{5, 2};
constexpr DateFnField kDayField{8, 2};
constexpr DateFnField kHourField{11, 2};

// Units that are not digits read as NaN, and a text that ends before the field reads as 0, as
// `Number(text.slice(...))` does.
double date_fn_field(std::string_view date_time, DateFnField field) {
  return js_string_to_number(js_slice(date_time, field.first, field.first + field.count));
}

enum class DateUnit { Day, Week, Month, Quarter, Year };

// Users write "Days", " weeks " or "Q": case, surrounding space and one plural "s" do not matter.
// Dropping the "s" blindly makes "ms" a month, as the front end has it.
std::optional<DateUnit> normalise_date_unit(const FormulaValue& unit) {
  std::string text = core::lower_case(core::trim_js_space(formula_value_text(unit)));
  if (!text.empty() && text.back() == 's') text.pop_back();
  struct Name {
    std::string_view name;
    DateUnit unit;
  };
  static constexpr Name kNames[] = {
      {"d", DateUnit::Day},     {"day", DateUnit::Day},         {"w", DateUnit::Week},  {"wk", DateUnit::Week},
      {"week", DateUnit::Week}, {"m", DateUnit::Month},         {"month", DateUnit::Month},
      {"q", DateUnit::Quarter}, {"quarter", DateUnit::Quarter}, {"y", DateUnit::Year},  {"year", DateUnit::Year},
  };
  for (const Name& name : kNames)
    if (name.name == text) return name.unit;
  return std::nullopt;
}

struct DateFnMonth {
  double year;
  double month;  ///< 1–12
};

// The month `months` after `month` of `year`. The month is the non-negative remainder, so that it
// stays within 1–12 for counts that reach back before the year 0, where the year floors.
DateFnMonth date_fn_shift_months(double year, double month, double months) {
  const double t = (month - 1) + year * 12 + months;
  double remainder = std::fmod(t, 12);
  if (remainder < 0) remainder += 12;
  return {std::floor(t / 12), remainder + 1};
}

// The result of a function of the first argument's date; blank when it has none.
template <class Compute>
FormulaValue date_fn_of_date(std::span<const FormulaValue> args, Compute compute) {
  const std::optional<std::string> date = date_reading(date_fn_arg(args, 0));
  return date ? compute(*date) : FormulaValue::blank();
}

FormulaValue date_fn_field_of_date(std::span<const FormulaValue> args, DateFnField field) {
  return date_fn_of_date(args,
                         [field](const std::string& date) { return FormulaValue::number(date_fn_field(date, field)); });
}

FormulaValue date_fn_add_months(const ParsedDate& date, double months) {
  const DateFnMonth target = date_fn_shift_months(static_cast<double>(date.year), static_cast<double>(date.month), months);
  const double last_day = days_in_month(target.year, target.month);
  // NaN when the month's last day lies beyond the time range; an earlier day of it may not, but
  // the script engine's Math.min gives NaN all the same, and with it no date.
  const double day = std::isnan(last_day) ? last_day : std::fmin(static_cast<double>(date.day), last_day);
  return FormulaValue::text(date_time_text_from_parts(target.year, target.month, day, static_cast<double>(date.hour),
                                                      static_cast<double>(date.minute),
                                                      static_cast<double>(date.second)));
}

}  // namespace

namespace row_functions {

FormulaValue eval_datediff(std::span<const FormulaValue> args, const EvalContext&) {
  const std::optional<std::string> start = date_reading(date_fn_arg(args, 0));
  const std::optional<std::string> end = date_reading(date_fn_arg(args, 1));
  if (!start || !end) return FormulaValue::blank();
  const std::optional<DateUnit> unit = normalise_date_unit(date_fn_arg(args, 2));
  if (!unit) return FormulaValue::blank();
  const double years = date_fn_field(*end, kYearField) - date_fn_field(*start, kYearField);
  const double end_month = date_fn_field(*end, kMonthField);
  const double start_month = date_fn_field(*start, kMonthField);
  switch (*unit) {
    case DateUnit::Day: return FormulaValue::number(date_day_number(*end) - date_day_number(*start));
    case DateUnit::Week: return FormulaValue::number(std::trunc((date_day_number(*end) - date_day_number(*start)) / 7));
    case DateUnit::Month: return FormulaValue::number((end_month - start_month) + 12 * years);
    case DateUnit::Quarter:
      return FormulaValue::number((std::floor((end_month - 1) / 3) - std::floor((start_month - 1) / 3)) + 4 * years);
    case DateUnit::Year: return FormulaValue::number(years);
  }
  return FormulaValue::blank();
}

FormulaValue eval_dateadd(std::span<const FormulaValue> args, const EvalContext&) {
  const std::optional<double> count = number_reading(date_fn_arg(args, 1));
  if (!count) return FormulaValue::blank();
  const std::optional<std::string> date = date_reading(date_fn_arg(args, 0));
  if (!date) return FormulaValue::blank();
  const ParsedDate parsed = parse_date_text(*date);
  if (parsed.precision == ParsedDate::kInvalid) return FormulaValue::blank();
  const double n = std::trunc(*count);
  const std::optional<DateUnit> unit = normalise_date_unit(date_fn_arg(args, 2));
  if (!unit) return FormulaValue::blank();
  switch (*unit) {
    case DateUnit::Day: return FormulaValue::text(add_days_to_date_text(*date, n));
    case DateUnit::Week: return FormulaValue::text(add_days_to_date_text(*date, 7 * n));
    case DateUnit::Month: return date_fn_add_months(parsed, n);
    case DateUnit::Quarter: return date_fn_add_months(parsed, 3 * n);
    case DateUnit::Year: return date_fn_add_months(parsed, 12 * n);
  }
  return FormulaValue::blank();
}

FormulaValue eval_date(std::span<const FormulaValue> args, const EvalContext&) {
  const std::optional<double> year = number_reading(date_fn_arg(args, 0));
  const std::optional<double> month = number_reading(date_fn_arg(args, 1));
  const std::optional<double> day = number_reading(date_fn_arg(args, 2));
  if (!year || !month || !day) return FormulaValue::blank();
  // The month is truncated before the step from 1–12 to Date.UTC's 0–11: month 0.5 is month 0.
  return FormulaValue::text(date_time_text_from_parts(std::trunc(*year), std::trunc(*month), std::trunc(*day), 0, 0, 0));
}

FormulaValue eval_today(std::span<const FormulaValue>, const EvalContext& context) {
  return FormulaValue::text(std::string(context.today));
}

FormulaValue eval_now(std::span<const FormulaValue>, const EvalContext& context) {
  return FormulaValue::text(std::string(context.now));
}

FormulaValue eval_year(std::span<const FormulaValue> args, const EvalContext&) {
  return date_fn_field_of_date(args, kYearField);
}

FormulaValue eval_month(std::span<const FormulaValue> args, const EvalContext&) {
  return date_fn_field_of_date(args, kMonthField);
}

FormulaValue eval_day(std::span<const FormulaValue> args, const EvalContext&) {
  return date_fn_field_of_date(args, kDayField);
}

FormulaValue eval_hour(std::span<const FormulaValue> args, const EvalContext&) {
  return date_fn_field_of_date(args, kHourField);
}

FormulaValue eval_quarter(std::span<const FormulaValue> args, const EvalContext&) {
  return date_fn_of_date(args, [](const std::string& date) {
    return FormulaValue::number(std::floor((date_fn_field(date, kMonthField) - 1) / 3) + 1);
  });
}

FormulaValue eval_week(std::span<const FormulaValue> args, const EvalContext&) {
  return date_fn_of_date(args, [](const std::string& date) { return FormulaValue::number(iso_week_number(date)); });
}

FormulaValue eval_weekday(std::span<const FormulaValue> args, const EvalContext&) {
  return date_fn_of_date(args, [](const std::string& date) { return FormulaValue::number(date_weekday(date) + 1); });
}

FormulaValue eval_eomonth(std::span<const FormulaValue> args, const EvalContext&) {
  double months = 0;
  // Only a months argument that is left out means 0; one that is given must read as a number.
  if (args.size() >= 2) {
    const std::optional<double> given = number_reading(args[1]);
    if (!given) return FormulaValue::blank();
    months = std::trunc(*given);
  }
  return date_fn_of_date(args, [months](const std::string& date) {
    const DateFnMonth target =
        date_fn_shift_months(date_fn_field(date, kYearField), date_fn_field(date, kMonthField), months);
    return FormulaValue::text(date_time_text_from_parts(target.year, target.month,
                                                        days_in_month(target.year, target.month), 0, 0, 0));
  });
}

FormulaValue eval_startofmonth(std::span<const FormulaValue> args, const EvalContext&) {
  return date_fn_of_date(args, [](const std::string& date) {
    return FormulaValue::text(
        date_time_text_from_parts(date_fn_field(date, kYearField), date_fn_field(date, kMonthField), 1, 0, 0, 0));
  });
}

FormulaValue eval_datevalue(std::span<const FormulaValue> args, const EvalContext&) {
  return date_fn_of_date(args, [](const std::string& date) { return FormulaValue::text(date); });
}

}  // namespace row_functions
}  // namespace tabrix::formula
