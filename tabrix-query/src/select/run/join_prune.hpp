#pragma once
// Keys that a SELECT's filtered joined tables push into the scans of the tables they join onto,
// before any of those is read: a SELECT whose joins are all INNER keeps only rows that meet a row
// of every joined table, so a row whose key meets no row of a filtered table (or of one that its
// own far tables pruned) is dropped by its scan instead of being held, probed and joined first.
// The farthest tables are read first, so that a filter on a far table prunes the middle table's
// keys before the FROM table is read.
//
// The joins still run in the order written, over the same rows minus those that could never be
// joined: the answer, its row order and its errors are those of the written order. Only tables
// whose conditions, join keys and ON conditions cannot fail are pruned (`can_fail`); reading a
// table ahead charges its own counters, and a table whose early read fails prunes nothing. The
// parts of an ON condition that read the joined table alone are tested by that table's read.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/run/host.hpp"
#include "tabrix-query/select/run/scan.hpp"

namespace tabrix::query {

/// `select` with the parts of each ON condition that read the joined table alone moved into that
/// table's conditions, for an INNER or LEFT join onto a dataset or temp table: a row of the table
/// that fails one meets no row as the join tests the pairs, so its scan drops it instead. None where nothing moves, or where
/// some part of the ON can fail (a part moved would no longer keep a later one from failing).
[[nodiscard]] std::optional<BoundSelect> with_on_filters_on_tables(const BoundSelect& select);

/// Appends to `per_table` (one list per table of `select`, grown to the table count) the keys
/// that filtered joined tables push into the scans of the tables they join onto. Nothing where
/// some join is not INNER, or where some condition, join key or ON condition can fail. A joined
/// table is read ahead only where it has conditions or keys pushed into it, and only for the
/// tables it joins onto that it holds at most 16 times the rows of, where the host knows both
/// (`QueryHost::dataset_records`, `QueryHost::temp_table_records`); its keys are pushed only
/// where they cut: where its early read kept a quarter of the table's rows or fewer, or keys
/// were pushed into it.
[[nodiscard]] boost::asio::awaitable<void> push_pruning_keys(const QueryEnv& env, const BoundSelect& select,
                                                             std::vector<std::vector<ScanKey>>& per_table);

}  // namespace tabrix::query
