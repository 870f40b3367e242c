#pragma once
// A dataset table as a query reads it: the view the host delivers (stored columns, calculated
// fields, summary calculations), a row of its values by position, and the clock texts every
// formula over its rows reads. Below the steps that compute and run queries, which all share them.
//
// Nothing here does work beyond construction, copying and release.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-formula/functions.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::query {

using formula::FormulaValue;

/// A row: one value per column, read by position.
using Row = std::vector<FormulaValue>;

/// What TODAY() and NOW() give: the same pair for every evaluation of one statement.
struct ClockTexts {
  std::string today;  ///< "YYYY-MM-DDT00:00:00"
  std::string now;    ///< "YYYY-MM-DDTHH:MM:SS"

  /// A view for the formula language's functions; valid while this record lives.
  [[nodiscard]] formula::EvalContext eval_context() const noexcept { return {today, now}; }
};

/// A stored column of a dataset: its name and field type.
struct StoredColumn {
  std::string name;
  formula::FormulaType type = formula::FormulaType::Blank;
};

/// A calculated field of a dataset: a named formula over the dataset's own columns.
struct CalculatedField {
  std::string name;
  std::string formula;
  formula::FormulaType type = formula::FormulaType::Blank;
};

/// A named formula the workspace keeps for a dataset, which a query may name like a column.
struct SummaryCalculation {
  std::string name;     ///< as the workspace spells it
  std::string formula;  ///< in query expression syntax
  std::vector<std::uint64_t> dataset_ids;  ///< the datasets it was defined over; not read by queries
};

/// A dataset as the caller may see it (what `QueryHost::open_dataset` returns).
struct DatasetTableView {
  std::optional<std::string> folder;
  std::string name;
  std::uint64_t number = 0;  ///< the dataset's number, the key of table filters and origins
  std::uint64_t handle = 0;  ///< the host's word for this view; handed back in reads
  std::vector<StoredColumn> stored_columns;
  std::vector<CalculatedField> calculated_fields;  ///< columns after the stored ones
  std::vector<std::string> hidden_columns;         ///< restricted: invisible to the query
  std::vector<std::string> personal_columns;       ///< restricted and withheld as personal data
  std::vector<SummaryCalculation> summary_calculations;  ///< in the workspace's order; not columns
  bool can_change = false;  ///< the caller is one of the dataset's query editors
};

}  // namespace tabrix::query
