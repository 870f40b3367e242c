/*
 * Hands a statement's record edits to the host as one batch and turns the outcome into the message
 * lines of the answer. A failure goes back to the caller as an error, with no message written. The
 * row limit is a separate check that applying does not make itself, so a caller has to run it
 * before handing over the edits.
 */
#include "run/dataset_changes.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "run/not_changed.hpp"
#include "tabrix-query/syntax/names.hpp"

namespace tabrix::query {

std::string changed_dataset_name(const DatasetTableView& dataset) {
  return qualified_name_text(dataset.folder ? std::optional<std::string_view>(*dataset.folder) : std::nullopt,
                             dataset.name);
}

boost::asio::awaitable<std::expected<void, QueryError>> apply_dataset_changes(RunContext& run,
                                                                              std::vector<RecordEdit> edits,
                                                                              const DatasetTableView& dataset,
                                                                              std::uint64_t start, std::uint64_t end) {
  if (edits.empty()) {
    // Nothing to commit: a round trip would only make an empty commit.
    run.sink.message(rows_affected_text(0));
    co_return std::expected<void, QueryError>{};
  }
  auto outcome = co_await run.host.apply_record_edits(dataset.number, std::move(edits));
  if (!outcome) {
    QueryError error = std::move(outcome.error());
    // A span of 0 to 0 counts as no position and gets the statement's own; a span the host did set
    // is kept.
    if (error.start == 0 && error.end == 0) {
      error.start = start;
      error.end = end;
    }
    co_return std::unexpected(std::move(error));
  }
  // This line is written even when no row changed, since the batch still has a commit to name; the
  // two kinds of lines below appear only when there is something to count.
  run.sink.message(fmt::format("({} affected) in {}, commit {}", row_count_words(outcome->changed),
                               changed_dataset_name(dataset),
                               outcome->commit));
  if (outcome->unchanged != 0) {
    run.sink.message(fmt::format("({} already had those values)", row_count_words(outcome->unchanged)));
  }
  for (const auto& [reason, count] : outcome->not_changed) {
    run.sink.message(fmt::format("({} not changed: {})", row_count_words(count), not_changed_reason_text(reason)));
  }
  co_return std::expected<void, QueryError>{};
}

std::expected<void, QueryError> check_change_row_limit(const RunContext& run, std::uint64_t changes,
                                                       std::string_view dataset, std::uint64_t start,
                                                       std::uint64_t end) {
  const std::uint64_t limit = run.host.limits().max_rows_changed;
  // The limit itself is allowed: with a limit of 1000, 1000 changes pass and 1001 are refused.
  if (changes <= limit) return {};
  return std::unexpected(QueryError::at(
      fmt::format("This would change {} rows of {}; one statement changes {} at most. Narrow the WHERE", changes,
                  dataset, limit),
      kQueryLimit, start, end));
}

}  // namespace tabrix::query
