#pragma once
// The step that takes a stage's rows one at a time instead of as a whole list. A stage whose next
// step only folds rows (grouping keeps per group its keys and its totals, never the rows) hands
// each row over as it is made, so the rows never exist side by side: no list, no allocation per
// row, and the values are read while they are still in the cache.
//
// The stage decides nothing by handing rows on: the step sees the same rows in the same order it
// would have seen in the list.

#include <expected>
#include <span>

#include "tabrix-query/select/records.hpp"

namespace tabrix::query {

/// Takes rows one by one. Not safe across threads unless an implementation says so; a stage that
/// makes rows on several threads serialises its calls (`ScanFeed`).
class RowSink {
 public:
  virtual ~RowSink() = default;
  /// Takes the next row. The row stays the caller's and may change once the call returns, so the
  /// sink copies what it keeps. An error ends the stage that hands the rows on with that error.
  [[nodiscard]] virtual std::expected<void, QueryError> add(std::span<const FormulaValue> row) = 0;
};

}  // namespace tabrix::query
