#pragma once
// Changing a dataset's rows policy: the fixed keys of an input dataset, the snapshot column with its
// retention rule, and the date-time mode of the stored date values. The dataset route and the
// import of a report package both change it here, and nowhere else.
//
// Most changes only rewrite the schema. A changed date-time mode goes through
// `rewrite_date_time_mode` (date_time_mode.hpp), with the whole new policy stored in the same schema
// write as the mode: the rows are counted under the dataset's lease, a dataset with rows has every
// stored date value converted and published as the next version, and the lease is given back at
// once however that ends, so a refused or failed rewrite never keeps the dataset's commits and
// imports waiting for the lease to expire. Then the policy goes into the schema through
// `update_dataset_schema` (a write only when the mode stayed), a changed snapshot column is
// carried into the dataset's connections, and the dataset is noted as changed on the catalog.
//
// The snapshot column's filter mark ("snapshotField") moves with the column: every other filter
// only loses that mark and is dropped only when no other source is left, so a filter that also
// serves a report, row access, a link, a key or a reload stays.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// What a rows-policy change leaves.
struct RowsPolicyChange {
  core::DatasetSchema schema;               ///< the schema as stored afterwards
  std::optional<std::uint64_t> rewritten;   ///< rows the date-time rewrite converted, when one ran
  friend bool operator==(const RowsPolicyChange&, const RowsPolicyChange&) = default;
};
/// Written as the answer of a rows-policy change: `schema`, then `rewritten` (null when none ran).
const core::json::RecordForm& json_form(std::type_identity<RowsPolicyChange>);

/// The policy `input` asks of a dataset whose schema is `stored`, checked in this order:
/// - input keys are fixed: `input.policy.input` must equal the stored one (both absent, or the same
///   key fields in the same order and the same source dataset name), else Invalid "an input
///   dataset's keys are fixed when it is created";
/// - an input dataset takes no snapshot column and keeps its mode: Invalid "the snapshot column
///   and date-time settings are for source datasets";
/// - the snapshot column's name is trimmed of White_Space and must name a field exactly (Invalid
///   "'{name}' is not a field of {dataset name}") of type Date (Invalid "the snapshot column must be
///   a date field; '{name}' is {Text|Number}"); a retention rule must pass `core::check_retention`
///   (Invalid with its sentence).
/// The result carries the trimmed name; its `stamped` is not the request's (`apply_rows_policy`
/// decides it). The time zone is not looked at here. Pure.
[[nodiscard]] std::expected<core::RowsPolicy, EngineError> check_rows_policy(const core::DatasetSchema& stored,
                                                                             const core::RowsPolicyInput& input);

/// Makes `wanted` (as `check_rows_policy` gave it) the rows policy of `schema`: the date-time mode
/// and the snapshot settings are replaced, the input keys stay as stored. `stamped` stays as stored
/// when the stored snapshot column has the same name byte for byte, else it is false. The
/// "snapshotField" mark leaves every filter but the one on the new column alone (a filter left
/// without sources is dropped), and the new column's single-field filter gets it, or a new filter
/// (the schema's next filter id) is appended with only that mark; a filter without any source is
/// never changed. Pure; applying it again changes nothing.
void apply_rows_policy(core::DatasetSchema& schema, const core::RowsPolicy& wanted);

/// Replaces the rows policy of (tenant, dataset) with `input` on behalf of user `by` (see the
/// header comment). In order:
/// 1. the schema read fresh (NotFound "dataset {dataset}" when absent or deleted), then
///    `check_rows_policy`;
/// 2. when the mode changes, `rewrite_date_time_mode` with the policy as its schema edit: Busy
///    with the lease's path when another writer holds the lease beyond the wait; with rows,
///    `input.time_zone` must be given (Invalid "timeZone (an IANA name) is required to change the
///    date-time mode of a dataset with rows") and an exact name of the tz database, links included
///    (Invalid "unknown time zone '{name}'"), while without rows it is not looked at;
///    `input.on_collision` "add" lets snapshot dates that the conversion to wall-clock time makes
///    equal share one date, otherwise that is SnapshotExists and nothing is written;
/// 3. `apply_rows_policy` through `update_dataset_schema` (with `sync_jobs`; the jobs are not
///    told of a write made with the mode);
/// 4. when the snapshot column's name changed (added, removed or another): the connections'
///    snapshot pairs are repaired (`repair_connection_snapshot_pairs`), and the link filters of the
///    workspace recomputed when a connection changed;
/// 5. the dataset is noted on the catalog; a failure there only logs
///    `kNotingSettingsChangeFailed`.
/// The first failure ends the call with its error; what earlier steps stored stays stored.
///
/// `engine` is shared with the rewrite's view until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<RowsPolicyChange, EngineError>> set_rows_policy(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, core::RowsPolicyInput input,
    std::uint64_t by, DatasetJobsSync sync_jobs = {});

/// Carries the dataset's snapshot column into its connections, `previous` being the column it had
/// before (none when it had none). Reads the catalog and, once each, the schema of every dataset at
/// either end of a connection that touches this one (a schema that cannot be read leaves its
/// connections alone). Then, through `update_catalog` on the catalog as freshly read, every such
/// connection whose two datasets both have a snapshot column loses the pair of `previous` with the
/// other side's column (in the connection's direction) and gains the pair of the two columns unless
/// it holds it; one whose pairs changed takes the clock's time (taken once) as `updatedAt`. The
/// catalog is written even when nothing changed. When a connection changed, the workspace's link
/// filters are recomputed (`sync_link_filters`) and every dataset the changed connections name is
/// told `rowAccessChanged` with what it reaches (`announce_connected_row_access`), in ascending id
/// order, each once. Errors: the catalog's read and update, and those two steps'.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> repair_connection_snapshot_pairs(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::optional<std::string> previous);

namespace log_events {

/// WARN `tabrix_engine::snapshot_dates` "noting the settings change on the catalog failed": tenant,
/// dataset, error.
extern const core::trace::EventDef kNotingSettingsChangeFailed;

}  // namespace log_events

}  // namespace tabrix::engine
