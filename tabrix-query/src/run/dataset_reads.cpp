/*
 * Reports which datasets a bound query reads, with the columns used and the conditions on each, by
 * walking its tables and those of nested subqueries. Both public walks share one traversal, so
 * they see the same tables in the same order. Reads are merged per dataset number, while
 * conditions stay separate for each appearance of a table.
 */
#include "tabrix-query/run/dataset_reads.hpp"

#include <algorithm>
#include <utility>

namespace tabrix::query {
namespace {

// Calls `visit` with each dataset table of `query` in walk order. Subqueries are followed with a
// stack of cursors rather than recursion, keeping each subquery's tables at its place.
template <class Visit>
void for_each_dataset_table(const BoundQuery& query, Visit visit) {
  struct Cursor {
    const BoundQuery* query;
    std::size_t select = 0;
    std::size_t table = 0;
  };
  std::vector<Cursor> stack{{&query}};
  while (!stack.empty()) {
    // This reference lasts only until the next push, which may move the stack's storage.
    Cursor& at = stack.back();
    if (at.select == at.query->selects.size()) {
      stack.pop_back();
      continue;
    }
    const std::vector<TableInScope>& tables = at.query->selects[at.select].second.tables;
    if (at.table == tables.size()) {
      ++at.select;
      at.table = 0;
      continue;
    }
    // The index advances before a subquery is pushed, so that once it is popped the outer query
    // resumes at the following table instead of entering the same subquery again.
    const TableInScope& table = tables[at.table++];
    if (const auto* dataset = std::get_if<DatasetTableView>(&table.source)) {
      visit(table, *dataset);
    } else if (const auto* subquery = std::get_if<SubquerySource>(&table.source); subquery && subquery->query) {
      stack.push_back({subquery->query.get()});  // `at` is not used past here
    }
  }
}

bool hidden(const std::string& name) { return !name.empty() && name.front() == '\0'; }

}  // namespace

std::vector<std::string> new_used_column_names(std::span<const ScopeColumn> columns,
                                               std::span<const std::uint8_t> flags,
                                               std::span<const std::string> recorded) {
  std::vector<std::string> out;
  // Columns and flags are paired by position; the shorter length bounds the loop, so a column
  // without a flag counts as unused.
  const std::size_t n = std::min(columns.size(), flags.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = columns[i].name;
    if (flags[i] == 0 || hidden(name)) continue;
    if (std::ranges::find(recorded, name) != recorded.end()) continue;
    if (std::ranges::find(out, name) != out.end()) continue;
    out.push_back(name);
  }
  return out;
}

void walk_query_plan(const BoundQuery& query, std::vector<DatasetRead>& reads,
                     std::vector<ReadConditions>& conditions) {
  for_each_dataset_table(query, [&](const TableInScope& table, const DatasetTableView& dataset) {
    const std::vector<std::uint8_t> flags = table.used.snapshot();
    // Matched by number, not name. A dataset joined to itself gives one read with the columns of
    // both sides, but two entries in the conditions.
    auto read = std::ranges::find(reads, dataset.number, &DatasetRead::dataset);
    if (read == reads.end()) {
      reads.push_back({dataset.name, {}, dataset.folder, dataset.number});
      read = std::prev(reads.end());
    }
    for (std::string& name : new_used_column_names(table.columns, flags, read->columns)) {
      read->columns.push_back(std::move(name));
    }
    // Names this table lacks (recorded through another table) go last, in their order.
    const auto position = [&](const std::string& name) {
      const auto it = std::ranges::find(table.columns, name, &ScopeColumn::name);
      return static_cast<std::size_t>(it - table.columns.begin());
    };
    // A name the table lacks gets the position past its last column. With table columns a, b, c
    // and recorded names c, x, a, the result is a, c, x; the stable sort keeps several such names
    // in their recorded order.
    std::ranges::stable_sort(read->columns, {}, position);
    conditions.push_back({dataset.number, table.conditions});
  });
}

std::vector<std::uint64_t> collect_read_dataset_ids(const BoundQuery& query) {
  std::vector<std::uint64_t> ids;
  for_each_dataset_table(query,
                         [&](const TableInScope&, const DatasetTableView& dataset) { ids.push_back(dataset.number); });
  // Sorting comes first because unique drops only neighbouring duplicates: 7, 3, 7 becomes 3, 7.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace tabrix::query
