#pragma once
// A query dataset's refresh job in the workspace's jobs document (tenant_jobs.hpp): the entry
// "query-refresh:{dataset}" exists exactly while the dataset is a query dataset whose rows are
// refilled from its query, and follows its query definition and refresh state.
//
// Two things of the entry are not derived and carry over from the stored one: the stamp of each
// source dataset as the last refresh saw it (`sources`, written after a refresh by
// `update_query_refresh_job`), and `changedAt`, the moment the source-change detection first saw a
// source move since (source_changes.hpp). The detection also brings `nextDueAt` forward to the end
// of the debounce; a later sync must keep that due time, so the due time it derives is the earlier
// of what the refresh state gives and what the carried `changedAt` gives. Deriving it from the
// refresh state alone would drop the pending on-change refresh at the first unrelated change of
// the dataset.
//
// Every write goes through `update_tenant_jobs`; the dataset's schema, query definition, refresh
// state and the clock are read once per call, before the first attempt.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

inline constexpr std::string_view kQueryRefreshJobPrefix = "query-refresh:";

/// "query-refresh:{dataset}"
[[nodiscard]] std::string query_refresh_job_name(std::uint64_t dataset);

/// Source dataset id → the stamp of its current manifest (`manifest_change_stamp`); an empty stamp
/// is a source not measured yet.
using SourceStamps = std::map<std::uint64_t, std::string>;

/// Whether a dataset of this schema has a refresh job: it is not deleted, it keeps its rows (not
/// read through), its binding has a source that can be read again (not a spreadsheet, not a frozen
/// QVQL definition), and it has a query definition.
[[nodiscard]] bool wants_query_refresh_job(const core::DatasetSchema& schema) noexcept;

/// When a query dataset with `definition` and refresh `state` is next due at `now`:
/// `core::next_run_at` over the state's `lastRunAt`, `sourceChangedAt`, `refreshRequestedAt` and
/// status, so none while the state is paused.
[[nodiscard]] std::optional<core::UtcDateTime> next_query_refresh_at(const core::QueryDefinition& definition,
                                                                     const core::RefreshState& state,
                                                                     const core::UtcDateTime& now);

/// The refresh job of a query dataset with `definition` and refresh `state` at `now`, given the
/// entry stored before (`previous`, if any): schedule from the definition's refresh
/// (`core::schedule_from_query_refresh`); `lastRunAt`, `lastMessage` and status from the state;
/// no cursor; the definition's owner; one source per id of the definition's `sources` with the
/// previous stamp or the empty one; `changedAt` kept from `previous` while it is later than the
/// state's `lastRunAt` (or the state never ran); `nextDueAt` none while the state is paused, else
/// the earlier of `next_query_refresh_at` and `core::next_run_at` with the kept
/// `changedAt` in place of the state's source change.
[[nodiscard]] core::JobEntry query_refresh_job(const core::QueryDefinition& definition,
                                               const core::RefreshState& state,
                                               const std::optional<core::JobEntry>& previous,
                                               const core::UtcDateTime& now);

/// Brings the dataset's refresh job in step with its stored schema and refresh state: adds or
/// rewrites it while the dataset `wants_query_refresh_job` (a schema that is absent or deleted
/// wants none), removes it otherwise; writes nothing when the document already says so (an absent
/// document stays absent when there is nothing to put in it). Never fails to its caller: a failure
/// is the WARN `tabrix_engine::jobs` "keeping jobs.json current failed" (tenant, dataset, error)
/// and the document keeps what it had. Fits `DatasetJobsSync` (dataset_updates.hpp).
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<void> sync_dataset_jobs(Engine& engine, std::uint64_t tenant,
                                                             std::uint64_t dataset);

/// The current stamp of each source, in the given order (a repeated id once): a source without
/// pins (NotFound) is left out; any other failure of reading its pins or the manifest they name as
/// current ends the call with it.
///
/// `engine` and `sources` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<SourceStamps, EngineError>> query_refresh_job_entry(
    Engine& engine, std::uint64_t tenant, std::span<const std::uint64_t> sources);

/// After a refresh of `dataset`: its job's `sources` become `stamps` (the whole map) and its
/// `changedAt` is cleared, every other field kept. No job: nothing is written, and that is no
/// error. Errors as `update_tenant_jobs`.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> update_query_refresh_job(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, SourceStamps stamps);

}  // namespace tabrix::engine
