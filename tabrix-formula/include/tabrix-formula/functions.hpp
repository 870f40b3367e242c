#pragma once
// The formula language's functions: the one table of the 64 functions (names, help texts,
// argument counts, result types, kinds) and the calling convention of row functions, through which
// the evaluator and the query language compute them.
//
// The table is built once, on first use, and is then shared read-only by every thread.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tabrix-formula/value.hpp"

namespace tabrix::formula {

/// What a row function may know beyond its arguments: the run's clock texts
/// ("YYYY-MM-DDT00:00:00" and "YYYY-MM-DDTHH:MM:SS"), read once per run.
struct EvalContext {
  std::string_view today;
  std::string_view now;
};

/// A row function: the argument values in call order (only read) and the context in, one value
/// out. It never fails: what it cannot use gives blank or the value stated for the function. A
/// position beyond the arguments given reads as blank.
using RowEvaluator = FormulaValue (*)(std::span<const FormulaValue> args, const EvalContext& context);

enum class FunctionKind : std::uint8_t { Row = 0, Summary = 1, AcrossRows = 2 };

/// How a call's static type follows from its arguments: a fixed type, or the one type that the
/// arguments at `first`, `first + step`, … agree on (blank types left out; blank when none is left
/// or two differ).
struct FixedType {
  FormulaType type = FormulaType::Blank;
};
struct FromArguments {
  std::uint64_t first = 0;
  std::uint64_t step = 1;
};
using ResultTypeRule = std::variant<FixedType, FromArguments>;

/// `max_args` of a function that takes any number of arguments.
inline constexpr std::uint64_t kAnyArgCount = std::numeric_limits<std::uint64_t>::max();

struct FunctionSpec {
  ResultTypeRule result_type;
  std::string_view name;  ///< upper-case ASCII, e.g. "DATEDIFF"
  std::string_view category;
  std::string_view signature;  ///< "IF(test, then, else)"
  std::string_view description;
  std::string_view example;         ///< empty for AVG only
  std::string_view example_result;  ///< written for a reader
  std::uint64_t min_args = 0;
  std::uint64_t max_args = 0;
  RowEvaluator row_evaluator = nullptr;  ///< null for summary and across-rows functions
  bool lazy = false;
  FunctionKind kind = FunctionKind::Row;
};

/// The 64 functions in the table's order.
[[nodiscard]] std::span<const FunctionSpec> function_table();

/// The record whose name equals `name` byte for byte (callers pass upper case).
[[nodiscard]] const FunctionSpec* find_function(std::string_view name);

/// "{name} takes {count} argument{s}: {signature}".
[[nodiscard]] std::string arity_message(const FunctionSpec& spec);

/// The lazily evaluated forms, whose arguments the evaluator computes one at a time.
enum class LazyForm : std::uint8_t { If = 0, Case = 1, Switch = 2, Coalesce = 3, IfNull = 4, And = 5, Or = 6 };
[[nodiscard]] std::optional<LazyForm> lazy_form_of(std::string_view name) noexcept;

[[nodiscard]] FormulaType result_type_of_call(const ResultTypeRule& rule, std::span<const FormulaType> arg_types);

/// A row function called by name with arguments already evaluated (the query language's way in):
/// the name upper-cased in ASCII; "Unknown function {}()", "{} is not a scalar function" or the
/// `arity_message` when the call cannot be made.
[[nodiscard]] std::expected<FormulaValue, std::string> call_row_function(std::string_view name,
                                                                         std::span<const FormulaValue> args,
                                                                         const EvalContext& context);

}  // namespace tabrix::formula
