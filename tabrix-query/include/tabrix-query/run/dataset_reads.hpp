#pragma once
// Which datasets a bound query reads, which of their columns it uses and which conditions the
// planner attached to each of their tables. A bind-only run reports the reads and asks the host
// for estimates with the conditions; every result carries the ids of the datasets it read.
//
// Temp tables are no datasets and are left out; a subquery's tables count at the subquery's place.
// The walks read the tables' used-column flags under each table's own lock and change nothing;
// they run in the caller's task.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tabrix-query/select/bind/bound_select.hpp"

namespace tabrix::query {

/// One dataset a query reads. Member order is that of the bind-only run's report.
struct DatasetRead {
  std::string name;
  /// The columns the query uses, in the column order of the dataset's last table in the walk;
  /// never a hidden column (a name starting with NUL).
  std::vector<std::string> columns;
  std::optional<std::string> folder;
  std::uint64_t dataset = 0;
};

/// The conditions attached to one table of a dataset (a dataset read twice gives two records).
struct ReadConditions {
  std::uint64_t dataset = 0;
  std::vector<BoundExpr> conditions;
};

/// Appends to `reads` (one record per dataset, in the order of the dataset's first table in the
/// walk; a dataset already in `reads` gains only columns) and to `conditions` (one record per
/// table of a dataset, in walk order). The walk takes the SELECTs in order, their tables in
/// FROM/JOIN order, and a subquery's tables at the subquery's place.
void walk_query_plan(const BoundQuery& query, std::vector<DatasetRead>& reads, std::vector<ReadConditions>& conditions);

/// The ids of the datasets `query` reads, ascending and without repeats.
[[nodiscard]] std::vector<std::uint64_t> collect_read_dataset_ids(const BoundQuery& query);

/// The names to add to `recorded`: the columns whose flag is set (positions past either list's end
/// count as unset), that are not hidden and not recorded yet (exact comparison), in column order.
[[nodiscard]] std::vector<std::string> new_used_column_names(std::span<const ScopeColumn> columns,
                                                             std::span<const std::uint8_t> flags,
                                                             std::span<const std::string> recorded);

}  // namespace tabrix::query
