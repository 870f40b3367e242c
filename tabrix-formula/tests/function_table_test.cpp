// The function table: which functions exist and in what order, how lookups by name behave, the
// argument-count messages users read, how a call's static type follows from its arguments, and
// calls of row functions by name from the query language.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-formula/functions.hpp"
#include "value_describe.hpp"

namespace tabrix::formula {
namespace {

using T = FormulaType;

// Looks a record up for the tests below. `EXPECT_NE` rather than `ASSERT_NE`, because gtest's
// fatal assertions can only return from a void function; a missing name is therefore reported and
// the caller still gets a record it can read.
const FunctionSpec& table_spec(std::string_view name) {
  const FunctionSpec* spec = find_function(name);
  EXPECT_NE(spec, nullptr) << name;
  // Static, so that the reference returned for an unknown name stays valid after the call; a local
  // record would dangle.
  static const FunctionSpec none{};
  return spec != nullptr ? *spec : none;
}

// Vectors compare by length, content and order, so a function added, dropped or moved in the table
// fails here until this list is changed to match.
TEST(FunctionTable, HoldsTheLanguagesFunctionsInHelpOrder) {
  const std::vector<std::string_view> expected = {
      "IF",       "CASE",         "SWITCH",    "COALESCE",      "IFNULL",       "ISBLANK",  "BLANK",
      "AND",      "OR",           "NOT",       "TRUE",          "FALSE",        "ABS",      "ROUND",
      "CEILING",  "FLOOR",        "MOD",       "SQRT",          "POWER",        "DIVIDE",   "CONCAT",
      "LEFT",     "RIGHT",        "MID",       "LEN",           "TRIM",         "UPPER",    "LOWER",
      "CONTAINS", "STARTSWITH",   "ENDSWITH",  "REPLACE",       "TEXT",         "VALUE",    "DATEDIFF",
      "DATEADD",  "DATE",         "TODAY",     "NOW",           "YEAR",         "MONTH",    "DAY",
      "QUARTER",  "WEEK",         "WEEKDAY",   "HOUR",          "EOMONTH",      "STARTOFMONTH",
      "DATEVALUE", "SUM",         "AVERAGE",   "AVG",           "MIN",          "MAX",      "COUNT",
      "COUNTROWS", "DISTINCTCOUNT", "MEDIAN",  "PERCENTILE",    "STDEV",        "RUNNINGTOTAL",
      "PREVIOUS", "RANK",         "PERCENTOFTOTAL",
  };
  std::vector<std::string_view> names;
  for (const FunctionSpec& spec : function_table()) {
    names.push_back(spec.name);
  }
  EXPECT_EQ(names, expected);
}

// Summary and across-rows functions have no row evaluator: the checker and `call_row_function`
// tell them apart by that alone, so a row record without one (or the reverse) breaks both.
TEST(FunctionTable, RowFunctionsAndOnlyThemCarryARowEvaluator) {
  // A name in neither list is expected to be a row function, so a new summary or across-rows
  // function has to be entered here as well as in the table.
  const std::vector<std::string_view> summary = {"SUM",           "AVERAGE", "AVG",        "MIN",  "MAX",  "COUNT",
                                                 "DISTINCTCOUNT", "MEDIAN",  "PERCENTILE", "STDEV", "COUNTROWS"};
  const std::vector<std::string_view> across = {"RUNNINGTOTAL", "PREVIOUS", "RANK", "PERCENTOFTOTAL"};
  for (const FunctionSpec& spec : function_table()) {
    FunctionKind expected = FunctionKind::Row;
    if (std::find(summary.begin(), summary.end(), spec.name) != summary.end()) {
      expected = FunctionKind::Summary;
      // The category is compared for the two listed groups alone; for a row function the loop
      // checks just the kind and the evaluator.
      EXPECT_EQ(spec.category, "Summary") << spec.name;
    } else if (std::find(across.begin(), across.end(), spec.name) != across.end()) {
      expected = FunctionKind::AcrossRows;
      EXPECT_EQ(spec.category, "Across rows") << spec.name;
    }
    EXPECT_EQ(spec.kind, expected) << spec.name;
    // An equality of two conditions, so it fails both ways: for a row record without an evaluator
    // and for a summary or across-rows record that has one.
    EXPECT_EQ(spec.row_evaluator != nullptr, expected == FunctionKind::Row) << spec.name;
  }
}

TEST(FunctionTable, EveryFunctionButAvgHasItsOwnHelpExample) {
  std::size_t with_example = 0;
  for (const FunctionSpec& spec : function_table()) {
    EXPECT_FALSE(spec.signature.empty()) << spec.name;
    EXPECT_FALSE(spec.description.empty()) << spec.name;
    if (spec.name == "AVG") {
      // AVG must leave both texts empty, not merely may: giving it an example of its own fails
      // here. The `continue` then keeps it out of the count.
      EXPECT_TRUE(spec.example.empty());
      EXPECT_TRUE(spec.example_result.empty());
      continue;
    }
    EXPECT_FALSE(spec.example.empty()) << spec.name;
    EXPECT_FALSE(spec.example_result.empty()) << spec.name;
    ++with_example;
  }
  // The table holds 64 names and AVG is skipped, which leaves 63. The number has to move together
  // with the list in the order test above.
  EXPECT_EQ(with_example, 63U);

  // Joined by the whole name: DATE must not take DATEDIFF's or DATEADD's entry, nor COUNT
  // COUNTROWS's, nor AVERAGE's the AVG gap.
  struct Joined {
    std::string_view name, example, result;
  };
  // Most of these names are a prefix of another entry or share one with it, so a text attached by
  // a partial match shows up as the wrong example or result.
  const Joined joined[] = {
      {"DATE", "DATE(2026, 3, 1)", "2026-03-01"},
      {"DATEDIFF", "DATEDIFF(DATE(2026, 1, 1), DATE(2026, 3, 15), \"month\")", "2"},
      {"COUNT", "COUNT([Shipped])", "2 when 2 of 3 rows have a [Shipped] date"},
      {"COUNTROWS", "COUNTROWS()", "3 for 3 rows"},
      {"AVERAGE", "AVERAGE([Qty])", "4 when [Qty] is 2, 4 and 6"},
      {"MIN", "MIN([Qty])", "2 when [Qty] is 2, 4 and 6"},
      {"TEXT", "TEXT(3.14159, 2)", "\"3.14\""},
      {"BLANK", "IF(1 > 2, 5, BLANK())", "blank"},
      {"PERCENTOFTOTAL", "PERCENTOFTOTAL(SUM([Sales]))", "25 for a category with a quarter of all sales (a percentage)"},
  };
  for (const Joined& j : joined) {
    const FunctionSpec& spec = table_spec(j.name);
    EXPECT_EQ(spec.example, j.example) << j.name;
    EXPECT_EQ(spec.example_result, j.result) << j.name;
  }
}

// Signatures and descriptions are compared character for character, embedded double quotes
// included. The signatures matter beyond the help, since the argument-count messages end with
// them.
TEST(FunctionTable, HelpTextsAreKeptWithTheirQuotes) {
  EXPECT_EQ(table_spec("IF").description, "\"then\" when \"test\" holds, \"else\" otherwise (blank without an \"else\").");
  EXPECT_EQ(table_spec("RANK").signature, "RANK(expression, \"desc\")");
  EXPECT_EQ(table_spec("SWITCH").signature, "SWITCH(value, match1, result1, match2, result2, ..., default)");
  EXPECT_EQ(table_spec("AVG").description, "Same as AVERAGE.");
  EXPECT_EQ(table_spec("ISBLANK").category, "Blanks");
  EXPECT_EQ(table_spec("AND").category, "Boolean");
}

TEST(FunctionTable, FindsNamesByExactBytesOnly) {
  const std::span<const FunctionSpec> table = function_table();
  // A second call must hand out the same storage. Lookups return pointers into it, and the address
  // comparisons below would mean nothing if each call built a new table.
  EXPECT_EQ(function_table().data(), table.data()) << "the table is built once";
  EXPECT_EQ(find_function("IF"), &table[0]);
  for (const FunctionSpec& spec : table) {
    // Compares addresses, not contents: the lookup has to return the table's own record rather
    // than a copy. As each name must lead back to its own row, this also fails if two rows share a
    // name, because one lookup cannot return both.
    EXPECT_EQ(find_function(spec.name), &spec) << spec.name;
  }
  // Near misses of real names: another case, a shorter or longer spelling, a space on either side,
  // a trailing parenthesis. Case folding is thus not the lookup's work; `call_row_function`
  // accepts "if" because the name is upper-cased on that path.
  for (std::string_view absent : {"if", "If", "", "I", "IFF", "IF ", " IF", "DATE(", "SUMX", "AVERAG"}) {
    EXPECT_EQ(find_function(absent), nullptr) << '"' << absent << '"';
  }
}

// Three wordings are covered: a range ("2 to 3"), an open end ("at least 3") and an exact count.
// The noun is singular just for an exact count of 1, as with ISBLANK; "0 to 1" and "at least 1"
// keep the plural. The text after the colon is the record's signature.
TEST(FunctionTable, ArityMessageNamesTheCountTheUserMayGive) {
  struct Case {
    std::string_view name;
    std::string message;
  };
  const Case cases[] = {
      {"IF", "IF takes 2 to 3 arguments: IF(test, then, else)"},
      {"ROUND", "ROUND takes 1 to 2 arguments: ROUND(number, decimals)"},
      {"COUNT", "COUNT takes 0 to 1 arguments: COUNT(expression)"},
      {"COALESCE", "COALESCE takes at least 1 arguments: COALESCE(value1, value2, ...)"},
      {"AND", "AND takes at least 1 arguments: AND(test1, test2, ...)"},
      {"SWITCH", "SWITCH takes at least 3 arguments: SWITCH(value, match1, result1, match2, result2, ..., default)"},
      {"ISBLANK", "ISBLANK takes 1 argument: ISBLANK(value)"},
      {"NOT", "NOT takes 1 argument: NOT(test)"},
      {"BLANK", "BLANK takes 0 arguments: BLANK()"},
      {"TODAY", "TODAY takes 0 arguments: TODAY()"},
      {"IFNULL", "IFNULL takes 2 arguments: IFNULL(value, fallback)"},
      {"REPLACE", "REPLACE takes 3 arguments: REPLACE(text, find, with)"},
      {"RANK", "RANK takes 1 to 2 arguments: RANK(expression, \"desc\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arity_message(table_spec(c.name)), c.message);
  }
}

TEST(FunctionTable, LazyFormsAreTheSevenShortCircuitingFunctions) {
  struct Case {
    std::string_view name;
    // Empty for a function whose arguments are all computed before the call.
    std::optional<LazyForm> form;
  };
  const Case cases[] = {
      {"IF", LazyForm::If},
      {"CASE", LazyForm::Case},
      {"SWITCH", LazyForm::Switch},
      {"COALESCE", LazyForm::Coalesce},
      {"IFNULL", LazyForm::IfNull},
      {"AND", LazyForm::And},
      {"OR", LazyForm::Or},
      {"ISBLANK", std::nullopt},
      {"NOT", std::nullopt},
      {"DIVIDE", std::nullopt},
      {"if", std::nullopt},
      {"IF ", std::nullopt},
      {"ORR", std::nullopt},
      {"", std::nullopt},
  };
  // `lazy_form_of` is given the bare name, not a record, so it has to turn down lower case, a
  // trailing space and longer spellings by itself, just as `find_function` does.
  for (const Case& c : cases) {
    EXPECT_EQ(lazy_form_of(c.name), c.form) << '"' << c.name << '"';
  }
  // The record's flag and the lazy form must agree, or the checker compiles an eager call of a
  // function whose unused branch must not run.
  for (const FunctionSpec& spec : function_table()) {
    EXPECT_EQ(spec.lazy, lazy_form_of(spec.name).has_value()) << spec.name;
  }
}

// The rule names a first position and a step. Types at those positions are compared with Blank
// ones skipped: if the rest agree, that is the call's type; if they differ or none is left, it is
// Blank. SWITCH over (Text, Number, Number, Date, Number, Text) reads positions 2 and 4, both
// Number, and gives Number although the default at 5 is Text.
TEST(FunctionTable, CallTypeFollowsTheArgumentsOnTheRulesSequence) {
  struct Case {
    std::string_view function;
    std::vector<FormulaType> args;
    FormulaType type;
  };
  const Case cases[] = {
      {"IF", {T::Boolean, T::Number, T::Text}, T::Blank},
      {"IF", {T::Boolean, T::Number, T::Blank}, T::Number},
      {"IF", {T::Boolean, T::Blank, T::Date}, T::Date},
      {"IF", {T::Boolean, T::Text}, T::Text},
      {"IF", {T::Number, T::Boolean, T::Boolean}, T::Boolean},  // the test's own type never counts
      {"IF", {T::Boolean, T::Blank, T::Blank}, T::Blank},
      // CASE: the values sit at 1, 3, …; a trailing default (position 4 here) is off the sequence.
      {"CASE", {T::Boolean, T::Text, T::Boolean, T::Text, T::Number}, T::Text},
      {"CASE", {T::Boolean, T::Text, T::Boolean, T::Number}, T::Blank},
      {"CASE", {T::Boolean, T::Date}, T::Date},
      // SWITCH: the results sit at 2, 4, …; the value, the matches and the default never count.
      {"SWITCH", {T::Text, T::Text, T::Number, T::Text, T::Number, T::Date}, T::Number},
      {"SWITCH", {T::Text, T::Number, T::Number, T::Date, T::Number, T::Text}, T::Number},
      {"SWITCH", {T::Text, T::Number, T::Number, T::Date, T::Text}, T::Blank},
      {"SWITCH", {T::Text, T::Text, T::Blank, T::Text, T::Boolean}, T::Boolean},
      {"COALESCE", {T::Blank, T::Blank}, T::Blank},
      {"COALESCE", {T::Blank, T::Text, T::Blank, T::Text}, T::Text},
      {"COALESCE", {T::Number, T::Date}, T::Blank},
      {"COALESCE", {}, T::Blank},
      {"IFNULL", {T::Date, T::Blank}, T::Date},
      // A fixed rule ignores what it is given.
      {"ISBLANK", {T::Number}, T::Boolean},
      {"BLANK", {}, T::Blank},
      {"LEN", {T::Date}, T::Number},
      {"DATEADD", {T::Text, T::Text, T::Text}, T::Date},
      {"UPPER", {T::Number}, T::Text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_type_of_call(table_spec(c.function).result_type, c.args), c.type) << c.function;
  }
}

// These rules go straight to `result_type_of_call`, without a table record. With first 1 and step
// 3, five arguments are read at 1 and 4, both Text, so the Number and Date between them do not
// matter. A first position past the end reads nothing and gives Blank.
TEST(FunctionTable, CallTypeRulesOutsideTheTableStayWithinTheArguments) {
  // The largest position there is. Starting at it, one step of 1 wraps to 0, where the single
  // Number argument sits; the Blank expected for that case shows that the walk must end before it
  // wraps.
  constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    FromArguments rule;
    std::vector<FormulaType> args;
    FormulaType type;
  };
  const Case cases[] = {
      {{0, huge}, {T::Number, T::Text}, T::Number},  // the next position would wrap around
      {{1, huge - 1}, {T::Text, T::Date, T::Number}, T::Date},
      {{huge, 1}, {T::Number}, T::Blank},
      {{5, 1}, {T::Number, T::Text}, T::Blank},
      {{1, 3}, {T::Blank, T::Text, T::Number, T::Date, T::Text}, T::Text},
      {{0, 0}, {T::Date, T::Text}, T::Date},  // a step of 0 only ever names `first`
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_type_of_call(c.rule, c.args), c.type) << c.rule.first << " step " << c.rule.step;
  }
}

// The cases fix the order of the checks: unknown name first, then a function that is not a row
// function, then the argument count. RANK with 5 arguments breaks both later rules and must report
// the kind. Names appear in the messages upper-cased, however they were typed.
TEST(FunctionTable, CallsByNameReportWhyTheyCannotRun) {
  const EvalContext context{"2026-03-01T00:00:00", "2026-03-01T14:30:00"};
  struct Case {
    std::string_view name;
    std::size_t arg_count;
    std::string error;
  };
  // The backtick and the opening brace are the ASCII neighbours of a and z, so a range check that
  // is off by one would change them. The dotless i literal is split before its "f" because f is a
  // hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"foo", 1, "Unknown function FOO()"},
      {"FOO", 0, "Unknown function FOO()"},
      {"", 0, "Unknown function ()"},
      // Only a to z fold: the characters next to them, and letters outside ASCII, stay as they are.
      {"{", 0, "Unknown function {()"},
      {"`", 0, "Unknown function `()"},
      {"\xc4\xb1" "f", 3, "Unknown function \xc4\xb1" "F()"},  // dotless i: no match with IF
      {"sum", 1, "SUM is not a scalar function"},
      {"Median", 1, "MEDIAN is not a scalar function"},
      {"rank", 5, "RANK is not a scalar function"},  // before the count is looked at
      {"countrows", 0, "COUNTROWS is not a scalar function"},
      {"if", 1, "IF takes 2 to 3 arguments: IF(test, then, else)"},
      {"If", 4, "IF takes 2 to 3 arguments: IF(test, then, else)"},
      {"not", 0, "NOT takes 1 argument: NOT(test)"},
      {"not", 2, "NOT takes 1 argument: NOT(test)"},
      {"today", 1, "TODAY takes 0 arguments: TODAY()"},
      {"and", 0, "AND takes at least 1 arguments: AND(test1, test2, ...)"},
      {"datediff", 2, "DATEDIFF takes 3 arguments: DATEDIFF(start, end, unit)"},
  };
  for (const Case& c : cases) {
    // The values play no part, as each case must be refused before an evaluator runs; only the
    // length of the list counts.
    const std::vector<FormulaValue> args(c.arg_count, FormulaValue::number(1));
    const auto result = call_row_function(c.name, args, context);
    // Fatal, because the next line reads the error, which exists only when the call was refused.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

FormulaValue table_num(double x) { return FormulaValue::number(x); }
FormulaValue table_text(std::string t) { return FormulaValue::text(std::move(t)); }
FormulaValue table_bool(bool b) { return FormulaValue::boolean(b); }

// One call and its outcome. Dates are written as ISO text values, both as arguments and as
// results.
struct TableCall {
  std::string_view name;
  std::vector<FormulaValue> args;
  FormulaValue expected;
};

// Calls by name reach the row evaluator of the function named, in any ASCII case, with the
// arguments and the run's context as given.
void expect_calls(const std::vector<TableCall>& calls) {
  // The first text is what TODAY returns and the second what NOW returns. They differ in the time
  // of day, so a mix-up of the two would show.
  const EvalContext context{"2026-03-01T00:00:00", "2026-03-01T14:30:00"};
  for (const TableCall& c : calls) {
    const auto result = call_row_function(c.name, c.args, context);
    if (!result) {
      ADD_FAILURE() << c.name << " refused: " << result.error();
      // A refused call has no value to read below; going on to the next row lets the remaining
      // calls still be checked.
      continue;
    }
    // Equality is judged on the two descriptions, not on the values themselves, so a difference
    // that `describe_value` does not render goes unnoticed here.
    EXPECT_EQ(test::describe_value(*result), test::describe_value(c.expected)) << c.name;
  }
}

// The lazy forms get their arguments computed beforehand here; the branch not taken is simply
// not looked at.
TEST(FunctionTable, CallsByNameRunConditionalFunctions) {
  // Several rows rest on how a condition is read: the text "0" and the number 0 count as false,
  // the text "x" and the number 5 as true. SWITCH compares "B" with "A", then with "B", and
  // returns the 2 that follows the match, not the default 0.
  expect_calls({
      {"if", {table_bool(true), table_text("Yes"), table_text("No")}, table_text("Yes")},
      {"If", {table_text("0"), table_text("Yes"), table_text("No")}, table_text("No")},
      {"IF", {table_bool(false), table_text("Yes")}, FormulaValue::blank()},
      {"case", {table_bool(false), table_text("High"), table_bool(true), table_text("Medium"), table_text("Low")},
       table_text("Medium")},
      {"switch", {table_text("B"), table_text("A"), table_num(1), table_text("B"), table_num(2), table_num(0)},
       table_num(2)},
      {"coalesce", {FormulaValue::blank(), table_text(""), table_text("Backup")}, table_text("Backup")},
      {"ifnull", {FormulaValue::blank(), table_num(0)}, table_num(0)},
      {"isblank", {FormulaValue::blank()}, table_bool(true)},
      {"and", {table_bool(true), table_num(0)}, table_bool(false)},
      {"or", {table_bool(false), table_text("x")}, table_bool(true)},
      {"not", {table_num(5)}, table_bool(false)},
      {"true", {}, table_bool(true)},
      {"blank", {}, FormulaValue::blank()},
  });
}

// ROUND without a second argument rounds to a whole number, and 2.5 must give 3, which rounding
// halves to even would not. DIVIDE by 0 returns its third argument, and ABS takes the text "-4.5"
// as a number.
TEST(FunctionTable, CallsByNameRunMathFunctions) {
  expect_calls({
      {"round", {table_num(3.14159), table_num(2)}, table_num(3.14)},
      {"Round", {table_num(2.5)}, table_num(3)},
      {"mod", {table_num(17), table_num(5)}, table_num(2)},
      {"power", {table_num(2), table_num(3)}, table_num(8)},
      {"divide", {table_num(10), table_num(0), table_num(0)}, table_num(0)},
      {"abs", {table_text("-4.5")}, table_num(4.5)},
  });
}

// CONCAT has to write the number 2026 without decimals, and CONTAINS finds "EAST" in "Northeast"
// because it ignores case.
TEST(FunctionTable, CallsByNameRunTextFunctions) {
  expect_calls({
      {"upper", {table_text("North")}, table_text("NORTH")},
      {"left", {table_text("Quorvia"), table_num(3)}, table_text("Quo")},
      {"len", {table_text("Quorvia")}, table_num(7)},
      {"concat", {table_text("North"), table_text("-"), table_num(2026)}, table_text("North-2026")},
      {"contains", {table_text("Northeast"), table_text("EAST")}, table_bool(true)},
  });
}

// TODAY and NOW read the context handed to the call, nothing else.
TEST(FunctionTable, CallsByNameRunDateFunctionsWithTheRunsClock) {
  // TODAY and NOW must return the context's texts unchanged, so the results do not depend on when
  // the tests run. DATE yields midnight in the same form as TODAY, and HOUR reads 14 from 14:30.
  expect_calls({
      {"today", {}, table_text("2026-03-01T00:00:00")},
      {"now", {}, table_text("2026-03-01T14:30:00")},
      {"hour", {table_text("2026-03-01T14:30:00")}, table_num(14)},
      {"year", {table_text("2026-03-01T00:00:00")}, table_num(2026)},
      {"date", {table_num(2026), table_num(3), table_num(1)}, table_text("2026-03-01T00:00:00")},
  });
}

}  // namespace
}  // namespace tabrix::formula
