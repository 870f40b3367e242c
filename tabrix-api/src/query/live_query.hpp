#pragma once
// One run of a live dataset's query for the engine: the query text run (query_text_run.hpp) with
// the dataset's definition as its inputs, and the chosen result set turned into the dataset's own
// typed rows. The live reader (live_reader.hpp) is its only caller; it decides the text and keeps
// the results.
//
// Steps, first failure wins, every failure an API error (400 "invalid" unless a step says
// otherwise):
//   1. the schema carries a query definition, else "not a query dataset";
//   2. the text runs as `run_query_text` runs it, under the Workbench time limit, in the definition's
//      refresh zone, keeping the definition's result set; its failures are this run's, except that
//      "the query has no result set {n}" names the result set as stored (0 stays 0);
//   3. the datasets read are the run's, in the order of their first read, with the version each
//      was read at;
//   4. the result is projected onto the definition's columns (`query_columns_changed_error`);
//   5. its columns must match the dataset's fields (`columns_match`), else "The query's columns
//      changed. Edit the query, or save it as a new dataset";
//   6. row n (from 1) becomes the record `core::row_to_record` makes of its `result_row_record`,
//      with record id n; the first refusal's message is the failure.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tabrix-api/error.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::api {

/// What one live run gives: the dataset's rows and the datasets the run read.
struct LiveRunOutput {
  /// Typed rows of the dataset, record ids 1 to n in result order.
  std::vector<core::Record> rows;
  /// The ids of the datasets the run read, in the order of their first read.
  std::vector<std::uint64_t> datasets_read;
  /// The version the run read each of them at (or changed it to), by dataset: a source may change
  /// while the run goes on, and the rows are those of this version.
  std::map<std::uint64_t, std::uint64_t> versions_read;
};

/// The error of a live run whose columns no longer match its dataset's fields.
inline constexpr const char* kLiveColumnsChangedText =
    "The query's columns changed. Edit the query, or save it as a new dataset";

/// Runs `text` for the live dataset whose schema is `schema`, as `reader`, in workspace `tenant`,
/// reading every dataset in `scope` (the engine's scope of the live read, already one level
/// deeper); see the header comment.
[[nodiscard]] boost::asio::awaitable<std::expected<LiveRunOutput, ApiError>> run_live_query(
    ApiState state, core::Principal reader, std::shared_ptr<const core::DatasetSchema> schema, std::string text,
    std::uint64_t tenant, engine::ReadScope scope);

}  // namespace tabrix::api
