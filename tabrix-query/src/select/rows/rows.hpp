#pragma once
// Building, copying, widening and cutting lists of rows: the row-level work of projection,
// grouping, joins and TOP. These routines decide no query semantics beyond what each says.
//
// A list of rows owns its rows and a row owns its values (texts are owned copies). All functions
// are pure and safe to call from any thread on data the caller owns.

#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

/// Rows between two checks of `QueryHost::check_running` in long row loops (sorts, grouping,
/// DISTINCT), so that a deadline or a cancellation stops them too.
inline constexpr std::size_t kRowsPerRunningCheck = 4096;

/// An independent copy of `row` (texts duplicated).
[[nodiscard]] Row clone_row(const Row& row);

/// A row of `n` blanks.
[[nodiscard]] Row blank_row(std::size_t n);

/// `n` rows equal to `row`: n − 1 copies and `row` itself last; none for n = 0.
[[nodiscard]] std::vector<Row> repeat_row(Row row, std::size_t n);

/// Scope rows out of one table's rows: each becomes `width` blanks with its values at `offset`,
/// `offset` + 1, …. Consumes `rows` and reuses their list. Requires every row to fit
/// (`offset` + its length ≤ `width`; the planner computes both from the same column lists);
/// values that would not fit are dropped.
[[nodiscard]] std::vector<Row> widen_rows(std::vector<Row> rows, std::size_t width, std::size_t offset);

/// A joined row: a copy of the scope row built so far with copies of `table_row`'s values at
/// `offset`, `offset` + 1, …; values that would fall past the scope row are dropped (the planner
/// sizes both from the same column lists, so none do).
[[nodiscard]] Row joined_row(const Row& scope_row, std::span<const FormulaValue> table_row, std::size_t offset);
/// As above, reusing `scope_row` itself: for its last joined row.
[[nodiscard]] Row joined_row(Row&& scope_row, std::span<const FormulaValue> table_row, std::size_t offset);

/// Keeps the first `n` rows and releases the rest; a list of `n` rows or fewer is unchanged.
void truncate_rows(std::vector<Row>& rows, std::size_t n);

/// `to = FormulaValue::number(x)` and `to = from`, without the general copy where both are numbers
/// or both texts: a row written over in place, value by value, mostly meets the kinds it held
/// before.
inline void assign_number(FormulaValue& to, double x) {
  if (double* y = std::get_if<double>(&to.v)) {
    *y = x;
  } else {
    to.v.emplace<double>(x);
  }
}
inline void assign_value(FormulaValue& to, const FormulaValue& from) {
  if (const double* x = std::get_if<double>(&from.v)) {
    assign_number(to, *x);
    return;
  }
  if (const std::string* t = std::get_if<std::string>(&from.v)) {
    if (std::string* u = std::get_if<std::string>(&to.v)) {
      *u = *t;
      return;
    }
  }
  to = from;
}

}  // namespace tabrix::query
