/*
 * Declares one evaluator per row function, each reading its arguments from a borrowed span and
 * returning a single FormulaValue by value. The common signature lets callers hold any of them
 * through one function pointer type. In the text group an argument past the end of the span reads
 * as blank, and the context is ignored, so a result depends on the arguments alone. That group
 * also accepts numbers and booleans where text is expected, by turning them into text first.
 */
#pragma once
// The row evaluators of the function table, one per row function, each with the calling convention
// of `RowEvaluator` (functions.hpp). The table points at them; tests call them directly.

#include <span>

#include "tabrix-formula/functions.hpp"

namespace tabrix::formula::row_functions {

// The conditional, blank and boolean functions (conditional.cpp)
FormulaValue eval_if(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_case(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_switch(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_coalesce(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_ifnull(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_isblank(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_blank(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_and(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_or(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_not(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_true(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_false(std::span<const FormulaValue> args, const EvalContext& context);

// The math functions (math_functions.cpp)
FormulaValue eval_abs(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_round(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_ceiling(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_floor(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_mod(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_sqrt(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_power(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_divide(std::span<const FormulaValue> args, const EvalContext& context);

// The text functions (text_functions.cpp)
FormulaValue eval_concat(std::span<const FormulaValue> args, const EvalContext& context);
// An empty first argument gives blank. An omitted count means 1, but a count that is present and
// reads as no number means 0: LEFT("abc") is "a", while LEFT("abc", "x") is the empty text.
FormulaValue eval_left(std::span<const FormulaValue> args, const EvalContext& context);
// The count is capped at the text's length before the unsigned subtraction, which would otherwise
// wrap: RIGHT("abc", 5) starts at 3 - 3 = 0 and returns all of "abc".
FormulaValue eval_right(std::span<const FormulaValue> args, const EvalContext& context);
// Positions count from 1, and a start that is lower or unreadable acts as 1. MID("abcd", 2, 2)
// slices units 1 up to 3 and gives "bc"; without a count the rest of the text is taken.
FormulaValue eval_mid(std::span<const FormulaValue> args, const EvalContext& context);
// Blank counts as length 0 here, where LEFT, RIGHT and MID would return blank.
FormulaValue eval_len(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_trim(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_upper(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_lower(std::span<const FormulaValue> args, const EvalContext& context);
// Both sides are lower-cased first, so case is ignored; an empty search text is found in every
// text.
FormulaValue eval_contains(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_startswith(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_endswith(std::span<const FormulaValue> args, const EvalContext& context);
// Matching respects case and runs left to right without rescanning inserted text: replacing "aa"
// by "b" in "aaa" gives "ba".
FormulaValue eval_replace(std::span<const FormulaValue> args, const EvalContext& context);
// Tries a date before a number, and returns text that is neither unchanged.
FormulaValue eval_text(std::span<const FormulaValue> args, const EvalContext& context);
// Gives blank, not an error, when the argument has no number reading.
FormulaValue eval_value(std::span<const FormulaValue> args, const EvalContext& context);

// The date functions (date_functions.cpp)
FormulaValue eval_datediff(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_dateadd(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_date(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_today(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_now(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_year(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_month(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_day(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_quarter(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_week(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_weekday(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_hour(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_eomonth(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_startofmonth(std::span<const FormulaValue> args, const EvalContext& context);
FormulaValue eval_datevalue(std::span<const FormulaValue> args, const EvalContext& context);

}  // namespace tabrix::formula::row_functions
