// The function table: the 64 records and their help examples as fixed texts of the program, joined
// once on first use. Every stored text is a literal, so the table itself owns no memory beyond
// its one array.

#include "tabrix-formula/functions.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string>

#include "row_functions.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::formula {
namespace {

// Keeps the formula language's function descriptions as data and answers questions from them:
// lookup by name, argument-count messages, result types and direct calls. The first request for
// the table copies the stored records, fills in their help examples and keeps the joined copy,
// read-only, for later callers. A call by name then goes through that copy: the name is put in
// capitals, its record found, the evaluator and argument count checked, and the evaluator run on
// values already computed. Result types come from a record's rule and the argument types alone,
// without values. The names with a lazy form sit in a short list of their own, which is read
// without building the table.
constexpr std::size_t kTableFunctionCount = 64;

// Help examples are kept apart from the records so that the records read as the language's
// definition; the join happens once, by name, when the table is first built.
struct TableHelpExample {
  // The join key: it has to equal a record's name byte for byte, in capitals. An entry that
  // matches no record is passed over without an error, so renaming a function means changing both
  // arrays.
  std::string_view name;
  // A view of a literal, so copying it into a record copies only a pointer and a length, and the
  // text stays valid as long as the program runs.
  std::string_view example;
  // Text to show, not a typed value. Results that are text carry their own quotes, as "\"Yes\""
  // for IF, and some are phrases, as "10 when [Qty] is 2, 3 and 5" for SUM.
  std::string_view result;
};

// Each record starts with its result rule and ends with the least and greatest argument counts,
// the evaluator, a flag and the kind. The two {} are the example and its result, filled in by the
// join. The flag is true for exactly the names in kTableLazyNames. Summary and AcrossRows records
// have a null evaluator, and call_row_function relies on that to refuse them. FromArguments holds
// a first position and a step, counted from 0: IF starts at 1 to pass over its test, while SWITCH
// starts at 2 and steps by 2 to land on results and not on matches.
constexpr std::array<FunctionSpec, kTableFunctionCount> kTableStoredRecords{{
    {FromArguments{1, 1}, "IF", "Conditional", "IF(test, then, else)",
     "\"then\" when \"test\" holds, \"else\" otherwise (blank without an \"else\").",
     {}, {}, 2, 3, &row_functions::eval_if, true, FunctionKind::Row},
    {FromArguments{1, 2}, "CASE", "Conditional", "CASE(test1, value1, test2, value2, ..., default)",
     "The \"value\" beside the first \"test\" that holds; \"default\" (or blank) when none does.",
     {}, {}, 2, kAnyArgCount, &row_functions::eval_case, true, FunctionKind::Row},
    {FromArguments{2, 2}, "SWITCH", "Conditional", "SWITCH(value, match1, result1, match2, result2, ..., default)",
     "The \"result\" beside the first \"match\" equal to \"value\"; \"default\" (or blank) when none is.",
     {}, {}, 3, kAnyArgCount, &row_functions::eval_switch, true, FunctionKind::Row},
    {FromArguments{0, 1}, "COALESCE", "Blanks", "COALESCE(value1, value2, ...)",
     "The first of the values that is not blank.",
     {}, {}, 1, kAnyArgCount, &row_functions::eval_coalesce, true, FunctionKind::Row},
    {FromArguments{0, 1}, "IFNULL", "Blanks", "IFNULL(value, fallback)",
     "\"value\", or \"fallback\" when \"value\" is blank.",
     {}, {}, 2, 2, &row_functions::eval_ifnull, true, FunctionKind::Row},
    {FixedType{FormulaType::Boolean}, "ISBLANK", "Blanks", "ISBLANK(value)",
     "TRUE when \"value\" is blank.",
     {}, {}, 1, 1, &row_functions::eval_isblank, false, FunctionKind::Row},
    {FixedType{FormulaType::Blank}, "BLANK", "Blanks", "BLANK()",
     "A blank value.",
     {}, {}, 0, 0, &row_functions::eval_blank, false, FunctionKind::Row},
    {FixedType{FormulaType::Boolean}, "AND", "Boolean", "AND(test1, test2, ...)",
     "TRUE when every test holds.",
     {}, {}, 1, kAnyArgCount, &row_functions::eval_and, true, FunctionKind::Row},
    {FixedType{FormulaType::Boolean}, "OR", "Boolean", "OR(test1, test2, ...)",
     "TRUE when any test holds.",
     {}, {}, 1, kAnyArgCount, &row_functions::eval_or, true, FunctionKind::Row},
    {FixedType{FormulaType::Boolean}, "NOT", "Boolean", "NOT(test)",
     "TRUE when \"test\" does not hold.",
     {}, {}, 1, 1, &row_functions::eval_not, false, FunctionKind::Row},
    {FixedType{FormulaType::Boolean}, "TRUE", "Boolean", "TRUE()",
     "True.",
     {}, {}, 0, 0, &row_functions::eval_true, false, FunctionKind::Row},
    {FixedType{FormulaType::Boolean}, "FALSE", "Boolean", "FALSE()",
     "False.",
     {}, {}, 0, 0, &row_functions::eval_false, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "ABS", "Math", "ABS(number)",
     "\"number\" without its sign.",
     {}, {}, 1, 1, &row_functions::eval_abs, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "ROUND", "Math", "ROUND(number, decimals)",
     "\"number\" rounded to \"decimals\" decimal places (0 when left out).",
     {}, {}, 1, 2, &row_functions::eval_round, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "CEILING", "Math", "CEILING(number, step)",
     "\"number\" rounded up to the next multiple of \"step\" (1 when left out).",
     {}, {}, 1, 2, &row_functions::eval_ceiling, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "FLOOR", "Math", "FLOOR(number, step)",
     "\"number\" rounded down to the previous multiple of \"step\" (1 when left out).",
     {}, {}, 1, 2, &row_functions::eval_floor, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "MOD", "Math", "MOD(number, divisor)",
     "The remainder after dividing \"number\" by \"divisor\".",
     {}, {}, 2, 2, &row_functions::eval_mod, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "SQRT", "Math", "SQRT(number)",
     "The square root of \"number\".",
     {}, {}, 1, 1, &row_functions::eval_sqrt, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "POWER", "Math", "POWER(number, exponent)",
     "\"number\" raised to the power \"exponent\".",
     {}, {}, 2, 2, &row_functions::eval_power, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "DIVIDE", "Math", "DIVIDE(numerator, denominator, fallback)",
     "\"numerator\" divided by \"denominator\", or \"fallback\" (blank when left out) when \"denominator\" is 0 or blank.",
     {}, {}, 2, 3, &row_functions::eval_divide, false, FunctionKind::Row},
    {FixedType{FormulaType::Text}, "CONCAT", "Text", "CONCAT(text1, text2, ...)",
     "The texts joined together. Blanks join as nothing.",
     {}, {}, 1, kAnyArgCount, &row_functions::eval_concat, false, FunctionKind::Row},
    {FixedType{FormulaType::Text}, "LEFT", "Text", "LEFT(text, count)",
     "The first \"count\" characters of \"text\" (1 when left out).",
     {}, {}, 1, 2, &row_functions::eval_left, false, FunctionKind::Row},
    {FixedType{FormulaType::Text}, "RIGHT", "Text", "RIGHT(text, count)",
     "The last \"count\" characters of \"text\" (1 when left out).",
     {}, {}, 1, 2, &row_functions::eval_right, false, FunctionKind::Row},
    {FixedType{FormulaType::Text}, "MID", "Text", "MID(text, start, count)",
     "\"count\" characters of \"text\", from position \"start\" (the first character is 1); the rest of \"text\" when \"count\" is left out.",
     {}, {}, 2, 3, &row_functions::eval_mid, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "LEN", "Text", "LEN(text)",
     "How many characters \"text\" has.",
     {}, {}, 1, 1, &row_functions::eval_len, false, FunctionKind::Row},
    {FixedType{FormulaType::Text}, "TRIM", "Text", "TRIM(text)",
     "\"text\" without spaces at either end, and with runs of spaces inside made single.",
     {}, {}, 1, 1, &row_functions::eval_trim, false, FunctionKind::Row},
    {FixedType{FormulaType::Text}, "UPPER", "Text", "UPPER(text)",
     "\"text\" in capitals.",
     {}, {}, 1, 1, &row_functions::eval_upper, false, FunctionKind::Row},
    {FixedType{FormulaType::Text}, "LOWER", "Text", "LOWER(text)",
     "\"text\" in lower case.",
     {}, {}, 1, 1, &row_functions::eval_lower, false, FunctionKind::Row},
    {FixedType{FormulaType::Boolean}, "CONTAINS", "Text", "CONTAINS(text, part)",
     "TRUE when \"text\" holds \"part\", ignoring case.",
     {}, {}, 2, 2, &row_functions::eval_contains, false, FunctionKind::Row},
    {FixedType{FormulaType::Boolean}, "STARTSWITH", "Text", "STARTSWITH(text, part)",
     "TRUE when \"text\" begins with \"part\", ignoring case.",
     {}, {}, 2, 2, &row_functions::eval_startswith, false, FunctionKind::Row},
    {FixedType{FormulaType::Boolean}, "ENDSWITH", "Text", "ENDSWITH(text, part)",
     "TRUE when \"text\" ends with \"part\", ignoring case.",
     {}, {}, 2, 2, &row_functions::eval_endswith, false, FunctionKind::Row},
    {FixedType{FormulaType::Text}, "REPLACE", "Text", "REPLACE(text, find, with)",
     "\"text\" with every \"find\" replaced by \"with\".",
     {}, {}, 3, 3, &row_functions::eval_replace, false, FunctionKind::Row},
    {FixedType{FormulaType::Text}, "TEXT", "Text", "TEXT(value, format)",
     "\"value\" as text. For a number, \"format\" is a format name (currency, percent, compact, integer, number) or a count of decimals; a date shows as the report shows it.",
     {}, {}, 1, 2, &row_functions::eval_text, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "VALUE", "Text", "VALUE(text)",
     "\"text\" read as a number.",
     {}, {}, 1, 1, &row_functions::eval_value, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "DATEDIFF", "Date", "DATEDIFF(start, end, unit)",
     "Whole \"unit\"s from \"start\" to \"end\", where \"unit\" is \"day\", \"week\", \"month\", \"quarter\" or \"year\".",
     {}, {}, 3, 3, &row_functions::eval_datediff, false, FunctionKind::Row},
    {FixedType{FormulaType::Date}, "DATEADD", "Date", "DATEADD(date, count, unit)",
     "\"date\" moved by \"count\" \"unit\"s, where \"unit\" is \"day\", \"week\", \"month\", \"quarter\" or \"year\".",
     {}, {}, 3, 3, &row_functions::eval_dateadd, false, FunctionKind::Row},
    {FixedType{FormulaType::Date}, "DATE", "Date", "DATE(year, month, day)",
     "A date from its \"year\", \"month\" and \"day\".",
     {}, {}, 3, 3, &row_functions::eval_date, false, FunctionKind::Row},
    {FixedType{FormulaType::Date}, "TODAY", "Date", "TODAY()",
     "Today's date.",
     {}, {}, 0, 0, &row_functions::eval_today, false, FunctionKind::Row},
    {FixedType{FormulaType::Date}, "NOW", "Date", "NOW()",
     "The current date and time.",
     {}, {}, 0, 0, &row_functions::eval_now, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "YEAR", "Date", "YEAR(date)",
     "The year of \"date\".",
     {}, {}, 1, 1, &row_functions::eval_year, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "MONTH", "Date", "MONTH(date)",
     "The month of \"date\", 1 to 12.",
     {}, {}, 1, 1, &row_functions::eval_month, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "DAY", "Date", "DAY(date)",
     "The day of the month of \"date\".",
     {}, {}, 1, 1, &row_functions::eval_day, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "QUARTER", "Date", "QUARTER(date)",
     "The quarter of \"date\", 1 to 4.",
     {}, {}, 1, 1, &row_functions::eval_quarter, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "WEEK", "Date", "WEEK(date)",
     "The ISO week number of \"date\", 1 to 53.",
     {}, {}, 1, 1, &row_functions::eval_week, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "WEEKDAY", "Date", "WEEKDAY(date)",
     "The day of the week of \"date\", 1 (Sunday) to 7 (Saturday).",
     {}, {}, 1, 1, &row_functions::eval_weekday, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "HOUR", "Date", "HOUR(date)",
     "The hour of \"date\", 0 to 23.",
     {}, {}, 1, 1, &row_functions::eval_hour, false, FunctionKind::Row},
    {FixedType{FormulaType::Date}, "EOMONTH", "Date", "EOMONTH(date, months)",
     "The last day of the month \"months\" months (0 when left out) after \"date\".",
     {}, {}, 1, 2, &row_functions::eval_eomonth, false, FunctionKind::Row},
    {FixedType{FormulaType::Date}, "STARTOFMONTH", "Date", "STARTOFMONTH(date)",
     "The first day of the month \"date\" falls in.",
     {}, {}, 1, 1, &row_functions::eval_startofmonth, false, FunctionKind::Row},
    {FixedType{FormulaType::Date}, "DATEVALUE", "Date", "DATEVALUE(text)",
     "\"text\" read as a date (\"2026-03-01\", \"Mar 1, 2026\").",
     {}, {}, 1, 1, &row_functions::eval_datevalue, false, FunctionKind::Row},
    {FixedType{FormulaType::Number}, "SUM", "Summary", "SUM(expression)",
     "The total of \"expression\" over the rows.",
     {}, {}, 1, 1, nullptr, false, FunctionKind::Summary},
    {FixedType{FormulaType::Number}, "AVERAGE", "Summary", "AVERAGE(expression)",
     "The mean of \"expression\" over the rows that hold a number.",
     {}, {}, 1, 1, nullptr, false, FunctionKind::Summary},
    {FixedType{FormulaType::Number}, "AVG", "Summary", "AVG(expression)",
     "Same as AVERAGE.",
     {}, {}, 1, 1, nullptr, false, FunctionKind::Summary},
    {FixedType{FormulaType::Number}, "MIN", "Summary", "MIN(expression)",
     "The smallest value of \"expression\" (or the earliest date).",
     {}, {}, 1, 1, nullptr, false, FunctionKind::Summary},
    {FixedType{FormulaType::Number}, "MAX", "Summary", "MAX(expression)",
     "The largest value of \"expression\" (or the latest date).",
     {}, {}, 1, 1, nullptr, false, FunctionKind::Summary},
    {FixedType{FormulaType::Number}, "COUNT", "Summary", "COUNT(expression)",
     "How many rows hold a value for \"expression\"; COUNT() counts every row.",
     {}, {}, 0, 1, nullptr, false, FunctionKind::Summary},
    {FixedType{FormulaType::Number}, "COUNTROWS", "Summary", "COUNTROWS()",
     "How many rows.",
     {}, {}, 0, 0, nullptr, false, FunctionKind::Summary},
    {FixedType{FormulaType::Number}, "DISTINCTCOUNT", "Summary", "DISTINCTCOUNT(expression)",
     "How many different values \"expression\" takes.",
     {}, {}, 1, 1, nullptr, false, FunctionKind::Summary},
    {FixedType{FormulaType::Number}, "MEDIAN", "Summary", "MEDIAN(expression)",
     "The middle value of \"expression\".",
     {}, {}, 1, 1, nullptr, false, FunctionKind::Summary},
    {FixedType{FormulaType::Number}, "PERCENTILE", "Summary", "PERCENTILE(expression, p)",
     "The value of \"expression\" that \"p\" of the rows are at or below (\"p\" from 0 to 1, so 0.9 is the 90th percentile).",
     {}, {}, 2, 2, nullptr, false, FunctionKind::Summary},
    {FixedType{FormulaType::Number}, "STDEV", "Summary", "STDEV(expression)",
     "The sample standard deviation of \"expression\".",
     {}, {}, 1, 1, nullptr, false, FunctionKind::Summary},
    {FixedType{FormulaType::Number}, "RUNNINGTOTAL", "Across rows", "RUNNINGTOTAL(expression, order)",
     "The total of \"expression\" so far, in axis order (or by \"order\").",
     {}, {}, 1, 2, nullptr, false, FunctionKind::AcrossRows},
    {FixedType{FormulaType::Number}, "PREVIOUS", "Across rows", "PREVIOUS(expression, order)",
     "\"expression\" for the previous category (or row); blank for the first.",
     {}, {}, 1, 2, nullptr, false, FunctionKind::AcrossRows},
    {FixedType{FormulaType::Number}, "RANK", "Across rows", "RANK(expression, \"desc\")",
     "The rank of \"expression\" among the categories (or rows), largest first unless \"asc\".",
     {}, {}, 1, 2, nullptr, false, FunctionKind::AcrossRows},
    {FixedType{FormulaType::Number}, "PERCENTOFTOTAL", "Across rows", "PERCENTOFTOTAL(expression)",
     "\"expression\" as a share of the total over all categories (or rows).",
     {}, {}, 1, 1, nullptr, false, FunctionKind::AcrossRows},
}};

// One entry for every function but AVG, whose help points at AVERAGE instead.
constexpr std::array<TableHelpExample, kTableFunctionCount - 1> kTableHelpExamples{{
    {"IF", "IF(5 > 3, \"Yes\", \"No\")", "\"Yes\""},
    {"CASE", "CASE(7 > 10, \"High\", 7 > 5, \"Medium\", \"Low\")", "\"Medium\""},
    {"SWITCH", "SWITCH(\"B\", \"A\", 1, \"B\", 2, 0)", "2"},
    {"COALESCE", "COALESCE(BLANK(), \"Backup\")", "\"Backup\""},
    {"IFNULL", "IFNULL(BLANK(), 0)", "0"},
    {"ISBLANK", "ISBLANK(BLANK())", "TRUE"},
    {"BLANK", "IF(1 > 2, 5, BLANK())", "blank"},
    {"AND", "AND(5 > 3, 2 > 1)", "TRUE"},
    {"OR", "OR(5 < 3, 2 > 1)", "TRUE"},
    {"NOT", "NOT(5 > 3)", "FALSE"},
    {"TRUE", "TRUE()", "TRUE"},
    {"FALSE", "FALSE()", "FALSE"},
    {"ABS", "ABS(-4.5)", "4.5"},
    {"ROUND", "ROUND(3.14159, 2)", "3.14"},
    {"CEILING", "CEILING(7, 5)", "10"},
    {"FLOOR", "FLOOR(7, 5)", "5"},
    {"MOD", "MOD(17, 5)", "2"},
    {"SQRT", "SQRT(16)", "4"},
    {"POWER", "POWER(2, 3)", "8"},
    {"DIVIDE", "DIVIDE(10, 0, 0)", "0"},
    {"CONCAT", "CONCAT(\"North\", \"-\", 2026)", "\"North-2026\""},
    {"LEFT", "LEFT(\"Quorvia\", 3)", "\"Quo\""},
    {"RIGHT", "RIGHT(\"Quorvia\", 3)", "\"via\""},
    {"MID", "MID(\"something\", 4, 5)", "\"ethin\""},
    {"LEN", "LEN(\"Quorvia\")", "7"},
    {"TRIM", "TRIM(\"  big   deal \")", "\"big deal\""},
    {"UPPER", "UPPER(\"North\")", "\"NORTH\""},
    {"LOWER", "LOWER(\"North\")", "\"north\""},
    {"CONTAINS", "CONTAINS(\"Northeast\", \"EAST\")", "TRUE"},
    {"STARTSWITH", "STARTSWITH(\"Northeast\", \"north\")", "TRUE"},
    {"ENDSWITH", "ENDSWITH(\"Northeast\", \"west\")", "FALSE"},
    {"REPLACE", "REPLACE(\"2026-03-01\", \"-\", \"/\")", "\"2026/03/01\""},
    {"TEXT", "TEXT(3.14159, 2)", "\"3.14\""},
    {"VALUE", "VALUE(\"42\")", "42"},
    {"DATEDIFF", "DATEDIFF(DATE(2026, 1, 1), DATE(2026, 3, 15), \"month\")", "2"},
    {"DATEADD", "DATEADD(DATE(2026, 1, 15), 10, \"day\")", "2026-01-25"},
    {"DATE", "DATE(2026, 3, 1)", "2026-03-01"},
    {"TODAY", "DATEDIFF([Ordered], TODAY(), \"day\")", "how many days ago [Ordered] was"},
    {"NOW", "HOUR(NOW())", "the hour it is now"},
    {"YEAR", "YEAR(DATE(2026, 3, 1))", "2026"},
    {"MONTH", "MONTH(DATE(2026, 3, 1))", "3"},
    {"DAY", "DAY(DATE(2026, 3, 15))", "15"},
    {"QUARTER", "QUARTER(DATE(2026, 8, 1))", "3"},
    {"WEEK", "WEEK(DATE(2026, 1, 8))", "2"},
    {"WEEKDAY", "WEEKDAY(DATE(2026, 3, 1))", "1"},
    {"HOUR", "HOUR([Created])", "14 when [Created] is 2026-03-01 14:30"},
    {"EOMONTH", "EOMONTH(DATE(2026, 1, 15), 1)", "2026-02-28"},
    {"STARTOFMONTH", "STARTOFMONTH(DATE(2026, 3, 15))", "2026-03-01"},
    {"DATEVALUE", "DATEVALUE(\"2026-03-01\")", "2026-03-01"},
    {"SUM", "SUM([Qty])", "10 when [Qty] is 2, 3 and 5"},
    {"AVERAGE", "AVERAGE([Qty])", "4 when [Qty] is 2, 4 and 6"},
    {"MIN", "MIN([Qty])", "2 when [Qty] is 2, 4 and 6"},
    {"MAX", "MAX([Qty])", "6 when [Qty] is 2, 4 and 6"},
    {"COUNT", "COUNT([Shipped])", "2 when 2 of 3 rows have a [Shipped] date"},
    {"COUNTROWS", "COUNTROWS()", "3 for 3 rows"},
    {"DISTINCTCOUNT", "DISTINCTCOUNT([Region])", "2 when [Region] is East, West and East"},
    {"MEDIAN", "MEDIAN([Qty])", "4 when [Qty] is 2, 4 and 9"},
    {"PERCENTILE", "PERCENTILE([Days], 0.9)", "the [Days] that 90% of rows are at or under"},
    {"STDEV", "STDEV([Qty])", "2 when [Qty] is 2, 4 and 6"},
    {"RUNNINGTOTAL", "RUNNINGTOTAL(SUM([Sales]))", "10, 30, 60 for months with 10, 20 and 30"},
    {"PREVIOUS", "SUM([Sales]) - PREVIOUS(SUM([Sales]))", "the change from the previous month"},
    {"RANK", "RANK(SUM([Sales]))", "1 for the best-selling category"},
    {"PERCENTOFTOTAL", "PERCENTOFTOTAL(SUM([Sales]))", "25 for a category with a quarter of all sales (a percentage)"},
}};

// Builds the finished table by a nested search: for each record it scans the examples until a name
// matches. That is at most 64 times 63 comparisons, paid once because function_table keeps the
// result. A record without an entry keeps its empty example and result, which is how AVG comes
// out.
std::array<FunctionSpec, kTableFunctionCount> table_joined_with_examples() {
  // The stored array is constexpr and so can't be written to; the join works on this copy, which
  // is what callers get to see.
  std::array<FunctionSpec, kTableFunctionCount> table = kTableStoredRecords;
  // Taken by reference, since a copy of the record would lose the example texts at the end of each
  // pass.
  for (FunctionSpec& spec : table) {
    for (const TableHelpExample& entry : kTableHelpExamples) {
      if (entry.name == spec.name) {
        // Both fields are set together, so a record has either an example with its result or
        // neither.
        spec.example = entry.example;
        spec.example_result = entry.result;
        // Leaves only the inner scan. The first entry with the name wins, so a second entry for
        // the same function would have no effect.
        break;
      }
    }
  }
  return table;
}

// Pairs a function name with the enumerator that stands for its lazy form, so that code can switch
// on a LazyForm and need not compare names again.
struct TableLazyName {
  std::string_view name;
  LazyForm form;
};

// These are the same seven functions whose records above carry true just before their kind.
// Nothing ties the two lists together at compile time, so a function added to one, or taken out of
// it, needs the same change in the other. The array length is written out as well and has to grow
// with the list.
constexpr std::array<TableLazyName, 7> kTableLazyNames{{
    {"IF", LazyForm::If},
    {"CASE", LazyForm::Case},
    {"SWITCH", LazyForm::Switch},
    {"COALESCE", LazyForm::Coalesce},
    {"IFNULL", LazyForm::IfNull},
    {"AND", LazyForm::And},
    {"OR", LazyForm::Or},
}};

// The type of one call under a `FromArguments` rule: the arguments on the sequence that are not
// blank must agree on one type.
FormulaType table_agreed_type(const FromArguments& rule, std::span<const FormulaType> arg_types) {
  // Empty until the first argument type that is not blank, which keeps "nothing seen yet" apart
  // from a type that was really found.
  std::optional<FormulaType> agreed;
  // Held as 64 bits so that the comparison and subtraction below are done at full width. Positions
  // count from 0, so a call with 3 arguments has positions 0 to 2.
  const std::uint64_t count = arg_types.size();
  // The step is taken at the end of the body, after the check that it stays in range. When the
  // first position is already past the arguments the loop never runs and the answer is Blank. With
  // first 1, step 2 and 4 arguments it visits positions 1 and 3, then stops because the step 2 is
  // not less than the 1 that remains.
  for (std::uint64_t position = rule.first; position < count;) {
    const FormulaType type = arg_types[position];
    // A blank argument fits beside any type and so has no vote. For IF with types Boolean, Text,
    // Blank the rule starts at position 1, takes Text, passes over the Blank at position 2 and
    // answers Text.
    if (type != FormulaType::Blank) {
      if (agreed && *agreed != type) {
        // Two different types end the search at once: IF with Number and Text branches gives
        // Blank. The caller gets the same answer when all the inspected arguments are blank, so
        // Blank here means "no single type" and not "the value is blank".
        return FormulaType::Blank;
      }
      // On later passes this stores the type that is already there, because a differing one has
      // returned above.
      agreed = type;
    }
    // A step of 0 names the one position `first` again and again; a step that would pass the
    // end (or wrap around) ends the sequence.
    if (rule.step == 0 || rule.step >= count - position) {
      // The test before this subtracts and does not add: position is below count here, so count -
      // position is at least 1 and can't wrap, while position + step could.
      break;
    }
    // Reached only when the step is smaller than what remains, so the new position is still a
    // valid index for the next pass.
    position += rule.step;
  }
  // Still empty when no position was visited or each one visited was blank; both cases answer
  // Blank.
  return agreed.value_or(FormulaType::Blank);
}

}  // namespace

// Gives a view of the joined table, in the order of the stored records. The first call builds it
// and later calls only return the view. The view owns nothing, and the records are const, so
// callers share one table and can't alter it.
std::span<const FunctionSpec> function_table() {
  // A function-local static: concurrent first callers wait for the one build.
  static const std::array<FunctionSpec, kTableFunctionCount> table = table_joined_with_examples();
  // The span points into the static array and not into a local copy, so it stays valid after the
  // return.
  return table;
}

// Scans the table from the front and returns the address of the matching record, or null when
// there is none, so callers have to test the result. The comparison is exact: "SUM" is found and
// "sum" is not, which is why call_row_function puts the name in capitals first. The pointer leads
// into the static table; it must not be freed, and it does not depend on the text passed in as the
// name.
const FunctionSpec* find_function(std::string_view name) {
  for (const FunctionSpec& spec : function_table()) {
    // The loop variable is a reference, which matters for the next line: the address of a by-value
    // copy would dangle after the return.
    if (spec.name == name) {
      return &spec;
    }
  }
  return nullptr;
}

// Words the allowed argument count from the record's two limits and adds the signature as a
// reminder of the order. ROUND, with limits 1 and 2, gives "ROUND takes 1 to 2 arguments:
// ROUND(number, decimals)". It only builds the text; checking the count against the limits is up
// to the caller.
std::string arity_message(const FunctionSpec& spec) {
  std::string count;
  // Equal limits are handled first, so a fixed count prints as one number: DATE gives "3" and not
  // "3 to 3".
  if (spec.min_args == spec.max_args) {
    count = fmt::format("{}", spec.min_args);
  } else if (spec.max_args == kAnyArgCount) {
    // The open-ended limit is a marker and is kept out of the message; CASE, with a least count of
    // 2, reads "at least 2".
    count = fmt::format("at least {}", spec.min_args);
  } else {
    count = fmt::format("{} to {}", spec.min_args, spec.max_args);
  }
  // The singular is used only when exactly one argument is allowed, as in "ABS takes 1 argument".
  // A fixed 0 takes the plural: "TODAY takes 0 arguments".
  const std::string_view suffix = spec.min_args == 1 && spec.max_args == 1 ? "" : "s";
  return fmt::format("{} takes {} argument{}: {}", spec.name, count, suffix, spec.signature);
}

// Looks the name up in the short lazy list, not in the function table, so it neither triggers the
// table build nor allocates. The match is exact and in capitals, so "if" finds nothing.
std::optional<LazyForm> lazy_form_of(std::string_view name) noexcept {
  for (const TableLazyName& entry : kTableLazyNames) {
    if (entry.name == name) {
      return entry.form;
    }
  }
  // An empty answer covers both an ordinary function such as ABS and a name that is no function at
  // all; find_function tells the two apart.
  return std::nullopt;
}

// Works out a call's type from the rule in its record. A fixed rule answers without looking at the
// arguments, so LEN is a Number whatever it is given; otherwise the types of the arguments named
// by the rule decide. It does not check the argument count, and a call with too few arguments
// still gets an answer.
FormulaType result_type_of_call(const ResultTypeRule& rule, std::span<const FormulaType> arg_types) {
  // get_if gives null, and does not throw, when the rule holds another alternative, so it serves
  // as both the test and the access.
  if (const auto* fixed = std::get_if<FixedType>(&rule)) {
    return fixed->type;
  }
  // After the test above this expects FromArguments. If the rule type gains another alternative it
  // needs a branch before this line, as std::get throws on a mismatch.
  return table_agreed_type(std::get<FromArguments>(rule), arg_types);
}

// Runs a row function by name on arguments that are already values, in any letter case. Failures
// found here come back as the error text and not as an exception. The checks go in a fixed order:
// the name is known, then it has an evaluator, then the count fits. So SUM with no arguments is
// reported as not being a scalar function and not as having a wrong count.
std::expected<FormulaValue, std::string> call_row_function(std::string_view name, std::span<const FormulaValue> args,
                                                           const EvalContext& context) {
  // The table's names are in capitals, so "round" has to become "ROUND" to be found. The messages
  // below use this form too, and "foo" is reported as "Unknown function FOO()".
  const std::string upper = core::ascii_upper(name);
  const FunctionSpec* spec = find_function(upper);
  // Has to come before the other checks, which all read through the pointer.
  if (spec == nullptr) {
    return std::unexpected(fmt::format("Unknown function {}()", upper));
  }
  // True for the Summary and AcrossRows records, such as MEDIAN and RANK, which have no evaluator
  // to call with one row's values.
  if (spec->row_evaluator == nullptr) {
    return std::unexpected(fmt::format("{} is not a scalar function", upper));
  }
  // Both limits are inclusive: MID, with 2 and 3, accepts either count. kAnyArgCount is compared
  // like an ordinary limit, so it has to be a value that no real argument count exceeds.
  if (args.size() < spec->min_args || args.size() > spec->max_args) {
    return std::unexpected(arity_message(*spec));
  }
  // By now the evaluator is not null and the count lies within the record's limits. Its value or
  // its own error is passed on unchanged.
  return spec->row_evaluator(args, context);
}

}  // namespace tabrix::formula
