#pragma once
// The evaluator: the value of a checked formula (compiled.hpp) for one row, the operators of the
// language on values already computed, and the summary functions run over a list of values.
//
// Evaluation never fails. Operands of a kind that does not fit, texts that read as no number and
// results that are not finite give blank. The evaluator keeps no state between calls and only
// reads the tree, so several threads may evaluate one tree at once, each with its own contexts.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tabrix-formula/compiled.hpp"
#include "tabrix-formula/formula_expr.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::formula {

/// How deeply calls may nest inside one another (row functions, lazy forms, summaries and
/// across-rows calls; operator chains of any length cost nothing). The parser refuses formulas
/// nested more than `kMaxFormulaNesting` deep, so a checked tree never comes near; a tree built
/// otherwise that goes deeper evaluates to blank at that depth instead of exhausting the stack.
inline constexpr std::uint32_t kMaxEvalNesting = 512;

/// The value of `node` for the row that `context` reads. `enclosing` is the row around a total
/// over a linked child dataset: callers pass none; the evaluator passes it to itself inside
/// summaries. Both contexts must stay valid for the call; neither is kept afterwards.
[[nodiscard]] FormulaValue evaluate_formula(const CompiledNode& node, const RowContext& context,
                                            const RowContext* enclosing = nullptr);

/// The operator `op` on two values already evaluated, both taken into account (no short cut):
/// arithmetic on number readings (blank without both, or when the result is not finite), "&" on
/// the values' texts, the comparisons through `compare_formula_values` ("not comparable" is
/// unequal and neither less nor greater), AND and OR on truthiness.
[[nodiscard]] FormulaValue binary_operator(BinaryOp op, const FormulaValue& left, const FormulaValue& right);

/// Whether comparison `op` (=, <>, <, <=, >, >=) holds between two values that
/// `compare_formula_values` found to compare as `order`, as `binary_operator` decides it; none
/// for any other operator. For callers that want the truth of a comparison without its value.
[[nodiscard]] std::optional<bool> comparison_holds(BinaryOp op, ValueOrder order) noexcept;

/// One of the arithmetic operators (`Add` … `Power`) in double precision: division by either
/// zero is NaN, and power follows the script engine's `**` (NaN for a NaN exponent and for an
/// infinite one on a base of magnitude 1). Any other operator gives NaN.
[[nodiscard]] double number_operator(BinaryOp op, double x, double y) noexcept;

/// `std::floor(q)`, bit for bit (a zero keeps its sign), without the library call that the
/// build's target would otherwise make for every value: MOD over a column floors once per row.
[[nodiscard]] inline double floor_number(double q) noexcept {
  // From 2^52 on every double is whole; NaN and the infinities stay as they are.
  if (!(std::fabs(q) < 4503599627370496.0)) return q;
  const double whole = static_cast<double>(static_cast<std::int64_t>(q));
  return std::copysign(whole > q ? whole - 1 : whole, q);
}

/// MOD's remainder of two number readings in double precision, its sign that of `divisor`:
/// `x - floor(x / divisor) * divisor`, NaN for a zero divisor (MOD then gives blank, as it does
/// for any result that is not finite). The row function and the query engine's batches share it;
/// inline, as a batch computes it in a loop over a column.
[[nodiscard]] inline double mod_number(double x, double divisor) noexcept {
  if (divisor == 0) return std::numeric_limits<double>::quiet_NaN();
  return x - floor_number(x / divisor) * divisor;
}

/// The running state of one summary function over a sequence of values.
namespace summary {
struct Sum {
  double total = 0;
};
struct Mean {
  double total = 0;
  std::uint64_t count = 0;
};
/// MIN (direction -1) and MAX (+1): the first value that no later one beat.
struct Extreme {
  std::int8_t direction = 1;
  FormulaValue best;
};
/// COUNT with an argument: values that are not empty.
struct CountValues {
  std::uint64_t count = 0;
};
/// COUNT without an argument and COUNTROWS: every row.
struct CountRows {
  std::uint64_t count = 0;
};
/// DISTINCTCOUNT: the values' texts trimmed and lower-cased, so 2 and "2", "East" and "east "
/// count once.
struct Distinct {
  std::unordered_set<std::string> keys;
};
enum class NumbersMode : std::uint8_t { Median = 0, Percentile = 1, Stdev = 2 };
struct Numbers {
  NumbersMode mode = NumbersMode::Median;
  std::vector<double> list;  ///< the number readings in the order they came
};
}  // namespace summary

struct SummaryAccumulator {
  std::variant<summary::Sum, summary::Mean, summary::Extreme, summary::CountValues, summary::CountRows,
               summary::Distinct, summary::Numbers>
      state;
};

/// The accumulator of the summary function `name` (upper case, matched exactly), or none for a
/// name that is no summary function. `has_arguments` tells COUNT(x) from COUNT().
[[nodiscard]] std::optional<SummaryAccumulator> start_summary(std::string_view name, bool has_arguments);
void add_to_summary(SummaryAccumulator& accumulator, const FormulaValue& value);
/// What DISTINCTCOUNT tells a value that is not empty apart by: two values count once exactly
/// when these texts are equal. A finite number's `js_number_to_text` (so the number 2 and the text
/// "2" count once); anything else's text, trimmed of JavaScript spaces and lower-cased.
[[nodiscard]] std::string distinct_count_key(const FormulaValue& value);
/// The summary's result. `p` is PERCENTILE's fraction (read as a number, clamped to 0…1; blank
/// without a finite reading); the other functions ignore it.
[[nodiscard]] FormulaValue finish_summary(const SummaryAccumulator& accumulator, const FormulaValue& p);

/// The summary function `name` (any ASCII letter case) over `values` in order, with `extra` as
/// PERCENTILE's fraction. Blank for a name that is no summary function.
[[nodiscard]] FormulaValue aggregate_by_name(std::string_view name, std::span<const FormulaValue> values,
                                             const std::optional<FormulaValue>& extra = std::nullopt);

}  // namespace tabrix::formula
