#pragma once
// What a snapshot dataset's retention rule would do today: which snapshot dates it keeps, which it
// removes with how many rows, and how many saved versions still hold rows of the removed dates.
// The maintenance pass's retention job removes the planned dates; the rows-policy route shows the
// plan of a rule before it is saved. Both read the same plan, so what a preview promises is what
// the job does on that day.
//
// Planning only reads: the dataset's current version and the versions saved versions pin, through
// the engine's caches. A version published while the plan runs is not seen.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/dataset/snapshot.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::core::json {
struct RecordForm;
}

namespace tabrix::engine {

/// A snapshot date and its live rows. JSON form: {"key":"2024-01-31","count":12}.
struct SnapshotKeyCount {
  std::string key;
  std::uint64_t count = 0;
  friend bool operator==(const SnapshotKeyCount&, const SnapshotKeyCount&) = default;
};

/// JSON form: {"keep":[...],"remove":[...],"removedRows":3,"savedVersionsHolding":1}, always all
/// four members in that order.
struct RetentionPlan {
  std::vector<std::string> keep;         ///< snapshot keys kept, ascending by their bytes
  std::vector<SnapshotKeyCount> remove;  ///< snapshot keys removed, ascending by their bytes
  std::uint64_t removed_rows = 0;        ///< the sum of the counts of `remove`
  /// Saved versions that pin a version of the current generation holding a row of a removed date;
  /// each counts once. Versions of older generations are never counted: the removal leaves them.
  std::uint64_t saved_versions_holding = 0;
  friend bool operator==(const RetentionPlan&, const RetentionPlan&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<SnapshotKeyCount>);
const core::json::RecordForm& json_form(std::type_identity<RetentionPlan>);

/// The plan of `rule` on `today` for the dataset's current version (`open_dataset_view` through
/// `scope`, no explicit version). Each snapshot date (`collect_snapshot_dates` over the schema's
/// snapshot column) is kept or removed by `core::retention_keeps` of its label; the empty key (rows
/// without a date) is in neither list. Only when something is removed are the tenant's saved
/// versions read (`read_saved_versions`), and of them only the entries pinning this dataset at the
/// current generation checked, each pinned version read at most once.
///
/// Refusals: the rule's `core::check_retention` message as Invalid; a schema without a snapshot
/// column, or whose snapshot field is not one of its fields, Invalid "a retention rule needs a
/// snapshot column". A pinned version that is not found, gone, or lacks a field of the column's name
/// holds nothing; any other failure (reading the schema, the current version, a saved version
/// document, a damaged pinned version of this generation) fails the whole plan.
///
/// `engine` is shared with the views for the duration of the call; `rule` and `scope` are
/// borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<RetentionPlan, EngineError>> plan_snapshot_retention(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::uint64_t tenant, std::uint64_t dataset,
    const core::SnapshotRetention& rule, core::NaiveDateTime today);

}  // namespace tabrix::engine
