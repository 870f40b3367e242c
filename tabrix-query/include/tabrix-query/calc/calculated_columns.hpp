#pragma once
// A dataset's calculated fields as columns of a query: checked once before a scan, then computed
// row by row for the columns the query reads.
//
// In a dataset table's rows, stored column i sits at position i and calculated field j at
// position N + j (N the stored-column count). A calculated field may read stored columns and
// other calculated fields of the same table, and nothing else: no linked datasets, no Summary
// Calculations, no totals. A field whose formula does not check, that sits in a reference cycle or
// that reads such a field is unusable: its column stays blank in every row, and no error reaches
// the query.
//
// A plan is built once per scan (and once per profile request) and is read-only afterwards, so
// any number of threads may compute rows with one plan at once, each on its own row.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "tabrix-formula/compiled.hpp"
#include "tabrix-query/table/dataset_table.hpp"

namespace tabrix::query {

/// One calculated field of a plan: its checked formula, or none when the field is unusable.
struct CalcEntry {
  std::optional<formula::CompiledNode> formula;

  [[nodiscard]] bool ready() const noexcept { return formula.has_value(); }
};

/// How a table's calculated fields are computed. Owned by its caller (the scan keeps it for the
/// length of the scan).
struct CalcPlan {
  std::vector<CalcEntry> entries;  ///< one per calculated field, in the schema's order
  /// Per calculated field: the stored-column positions it reads, directly or through other
  /// calculated fields, each once, in order of discovery. Unusable fields have theirs too.
  std::vector<std::vector<std::size_t>> needs;
  /// Calculated-field indexes in computing order: each after the fields it reads. Fields in or
  /// behind a reference cycle are absent; fields whose formula did not check are present.
  std::vector<std::size_t> order;
  ClockTexts clock;              ///< what TODAY() and NOW() give in every row
  std::size_t stored_count = 0;  ///< N
  /// Per calculated field: its place in `order`, or `kNotOrdered`.
  std::vector<std::size_t> order_position;

  static constexpr std::size_t kNotOrdered = static_cast<std::size_t>(-1);
};

/// Checks every calculated field of `view` against the table's columns (stored columns, then
/// calculated fields; a formula may qualify them with the table's display name, "folder.name" or
/// the name, in any ASCII letter case), orders them by what they read and works out the stored
/// columns each needs. Never fails. `clock` is copied into the plan.
[[nodiscard]] CalcPlan compile_calculated_columns(const DatasetTableView& view, const ClockTexts& clock);

/// Computes, in place, the calculated fields of one row: those in `wanted` (calculated-field
/// indexes) and every field that comes before a wanted one in `order`; the others are left as
/// they are. `row` holds the stored columns and at least one position per calculated field; a
/// computed value replaces the one at its position. Never fails; reads nothing but `plan` and
/// `row`, so it is safe on many threads with one plan.
void eval_calculated_columns(const CalcPlan& plan, std::span<const std::size_t> wanted,
                             Row& row);

}  // namespace tabrix::query
