#pragma once
// A statement's changes to a dataset: one batch of record edits handed to the host, and the
// row-count lines of its answer.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-query/run/runner.hpp"

namespace tabrix::query {

/// The dataset as change messages name it: "folder.name", or the name alone outside any folder.
[[nodiscard]] std::string changed_dataset_name(const DatasetTableView& dataset);

/// Applies `edits` (taken over) to `dataset` through the host and writes "({} row{} affected) in
/// {}, commit {}", the already-had line and one line per not-changed group; an empty batch writes
/// "(0 rows affected)" without asking the host. A host error without a span gets [start, end).
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> apply_dataset_changes(
    RunContext& run, std::vector<RecordEdit> edits, const DatasetTableView& dataset, std::uint64_t start,
    std::uint64_t end);

/// "This would change {} rows of {}; one statement changes {} at most. Narrow the WHERE" (50004
/// at [start, end)) when `changes` is above the run's limit of changed rows.
[[nodiscard]] std::expected<void, QueryError> check_change_row_limit(const RunContext& run, std::uint64_t changes,
                                                                     std::string_view dataset, std::uint64_t start,
                                                                     std::uint64_t end);

}  // namespace tabrix::query
