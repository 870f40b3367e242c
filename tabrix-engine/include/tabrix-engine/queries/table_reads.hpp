#pragma once
// Planning a Query Workbench read of a dataset table: which records it can possibly need, from the
// reader's row filter, from the conditions the query planner pushed down to the table, and from
// the join keys pushed from the other side of a join. Every source an index can answer narrows one
// candidate set; the others are left to the query, which tests every row it reads anyway. Index
// answers to pushed conditions and keys are supersets (filter_index_answers.hpp), so only the row
// filter's part of the plan is exact, and `check` says whether that part still needs the per-row
// test.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/storage/record_id_set.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-query/select/run/host.hpp"
#include "tabrix-query/select/run/scan.hpp"

namespace tabrix::engine {

/// What a Workbench table read may skip, and what it shows of how.
struct TablePlan {
  /// The records the read can need; absent when nothing narrowed it.
  std::optional<core::RecordIdSet> candidates;
  /// One note per source that narrowed the candidates, in the order applied ("row access" first).
  std::vector<std::string> notes;
  /// The columns whose pushed conditions an index answered, each once, in first-use order.
  std::vector<std::string> indexed_fields;
  /// The reader's row filter must still be tested on each row read.
  bool check = false;
};

/// The row filter's plan alone, with a memo of its own (`scope_candidates`).
///
/// `view` and `filter` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<ScopeCandidates, EngineError>> reader_candidates(
    const GenerationView& view, const core::RowFilter& filter);

/// The plan of a table read of `view` by a reader under `filter`: the row filter's plan ("row
/// access" when it narrowed), then each pushed condition an index answers (its
/// `describe_filter_condition` note, its column in `indexed_fields`), then each join key set an
/// index answers ("{column} in {n} join keys", n the set's size, found or not), each intersected
/// into the candidates. Conditions and keys on unknown columns, on columns without a usable index,
/// or that the index cannot answer are skipped; date conditions are left to the rows in a dataset
/// that keeps zones. A column's index is loaded once per call. Errors of planning and of index
/// loads are the query error of `query_error_from_engine` (Gone asks to run the batch again), with
/// no plan.
///
/// `view`, `filter`, `conditions` and `keys` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<TablePlan, query::QueryError>> table_candidates(
    const GenerationView& view, const core::RowFilter& filter, std::span<const query::IndexCondition> conditions,
    std::span<const query::ScanKey> keys);

}  // namespace tabrix::engine
