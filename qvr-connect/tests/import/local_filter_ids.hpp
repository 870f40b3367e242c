#pragma once
// The ids of the rows that the local row filter keeps: what a database's own filtering of the
// same read must return. Tests hand it the described columns (the id first), the read's filters
// and every row's texts in the described order.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/column_selection.hpp"
#include "qvr-connect/query/row_projection.hpp"

namespace qvr::connect::test {

inline std::vector<std::string> local_filter_ids(const qvr::connect::ObjectDescription& description,
                                                 std::span<const tabrix::core::Filter> filters,
                                                 std::span<const SourceRow> rows, const tabrix::core::UtcDateTime& now) {
  PreparedRead local;
  local.columns = {description.columns.front()};
  local.result_columns = description.columns;
  local.result_shape = ResultShape::ResultColumns;
  local.filters = bind_filters_to_columns(filters, described_column_lookup(description.columns), std::nullopt, now).value();
  const RowProjection projection = project_rows_to_columns(local, false);
  std::vector<std::string> ids;
  for (const SourceRow& row : rows) {
    std::uint64_t blanked = 0;
    if (project_row(projection, row, blanked)) ids.push_back(row.front().value_or("NULL"));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace qvr::connect::test
