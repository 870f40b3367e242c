#pragma once
// A workspace's scheduled jobs: the jobs document "u{tenant}/jobs.json" (job name → `JobEntry`),
// the five built-in maintenance jobs that the maintenance pass keeps in it and runs, and the
// recording of how each run went.
//
// The document has several writers at once: the pass (ensuring the built-in jobs, recording their
// outcomes, marking query-refresh jobs whose sources changed), every dataset change that keeps a
// query dataset's refresh job in step (query_refresh_jobs.hpp), and the same writers in every
// other process that serves the store. No lock guards it. Each writer goes through
// `update_tenant_jobs`: its edit runs on the document as read, a document the edit leaves equal is
// not written, and a changed one is written only over the version read (create-only when it was
// absent). A lost race pauses briefly (the update's contention pause, spread by the engine's randomness,
// so that two processes that lost together do not read and lose together again), reads afresh and
// edits again, `kJobsUpdateAttempts` times in all; so an entry another writer added or changed in
// between is never lost.
//
// A pass uses these in order: `ensure_tenant_jobs`, then for each built-in job in table order
// `is_job_due` (unless every job is forced) and `run_tenant_job`, then `record_job_outcomes` with
// the outcomes of the jobs it ran. The bodies of "retention" and "datasets" live with the work
// they do and are handed in through `TenantJobBodies`.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/maintenance/dataset_maintenance.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {

class Engine;

/// One built-in job: its name, which is also its key in the jobs document, and its schedule.
struct TenantJob {
  std::string_view name;  ///< a static text
  core::Schedule schedule;
  friend bool operator==(const TenantJob&, const TenantJob&) = default;
};

inline constexpr std::string_view kSavedVersionExpiryJob = "saved-version-expiry";
inline constexpr std::string_view kRetentionJob = "retention";
inline constexpr std::string_view kSourceChangesJob = "source-changes";
inline constexpr std::string_view kDatasetsJob = "datasets";
inline constexpr std::string_view kRunLogTrimJob = "run-log-trim";

/// The built-in jobs in the order a pass runs them: "saved-version-expiry" every 900 s,
/// "retention" daily at "00:10" "UTC", "source-changes" every 30 s, "datasets" every 60 s,
/// "run-log-trim" every 900 s. New values on each call.
[[nodiscard]] std::vector<TenantJob> default_tenant_jobs();

/// Reads and conditional writes of the jobs document before an update gives up on lost races.
inline constexpr int kJobsUpdateAttempts = 16;

/// An edit of the jobs document; it may run once per attempt, each time on a fresh read, so it
/// must depend only on the document it is given and on values captured before the update.
using JobsEdit = std::function<void(core::JobsDocument&)>;

/// Runs `edit` on the tenant's jobs document (an absent one is the empty map) and writes it back
/// when it changed, as the header says. After `kJobsUpdateAttempts` lost races: ConcurrentUpdate
/// "the jobs of tenant {tenant} kept changing". A read or decode failure, or any other write
/// failure, is the Store kind at once. Gives the document as stored after the call.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::JobsDocument, EngineError>> update_tenant_jobs(
    Engine& engine, std::uint64_t tenant, JobsEdit edit);

/// Makes the built-in jobs present on their built-in schedules, at one reading of the engine's
/// clock (`now`): a missing one is added with `nextDueAt` = now and status "never"; one stored with
/// another schedule gets the built-in one back and `nextDueAt` = `next_refresh_time` of it after its
/// `lastRunAt` (now when it never ran), its other fields kept; entries of other names are never
/// touched. Nothing is written when every built-in job is already as it should be. Gives the jobs
/// map as stored; errors as `update_tenant_jobs`.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::JobsDocument, EngineError>> ensure_tenant_jobs(
    Engine& engine, std::uint64_t tenant);

/// Whether a job is due at `now` when the pass does not force every job: not while "paused", not
/// without a `nextDueAt`, not before it; due at exactly it and after.
[[nodiscard]] bool is_job_due(const core::JobEntry& entry, const core::UtcDateTime& now) noexcept;

/// How one run of a job went, as the pass records it.
struct JobOutcome {
  std::string name;
  core::JobStatus status = core::JobStatus::Ok;  ///< Ok, Partial or Failed
  std::string message;                           ///< empty when there is nothing to say
  std::optional<std::uint64_t> cursor;           ///< where an interrupted job continues
  std::optional<core::UtcDateTime> due;          ///< wants to run again by then, at the latest
  friend bool operator==(const JobOutcome&, const JobOutcome&) = default;
};

/// What a run of the dataset sweep came to.
struct DatasetSweepRun {
  bool finished = true;                 ///< reached the last dataset; else stopped on the budget
  std::optional<std::uint64_t> cursor;  ///< when stopped: the last dataset whose turn began
  friend bool operator==(const DatasetSweepRun&, const DatasetSweepRun&) = default;
};

/// The bodies of the built-in jobs whose work lives elsewhere. An empty body runs nothing and its
/// job's outcome is ok, as for a name outside the table.
struct TenantJobBodies {
  /// "retention": applies every dataset's snapshot retention rule, adding to the report.
  using Retention = std::function<boost::asio::awaitable<std::expected<void, EngineError>>(
      std::shared_ptr<Engine> engine, std::uint64_t tenant, MaintenanceReport& report)>;
  /// "datasets": the sweep from the entry's `cursor` within `time_left`, adding to the report.
  using Sweep = std::function<boost::asio::awaitable<std::expected<DatasetSweepRun, EngineError>>(
      std::shared_ptr<Engine> engine, std::uint64_t tenant, MaintenanceReport& report,
      std::optional<std::uint64_t> cursor, std::chrono::nanoseconds time_left)>;

  Retention retention;
  Sweep datasets;
};

/// The time of the pass's budget still left at the engine's monotonic now, zero once spent.
[[nodiscard]] std::chrono::nanoseconds budget_left(const Engine& engine, std::chrono::steady_clock::time_point pass_start,
                                                   std::chrono::nanoseconds budget);

/// Runs the job `name` (its stored `entry`) and forms its outcome; never fails:
/// - "saved-version-expiry": `run_saved_version_expiry`, its count added to the report's
///   `expired_saved_versions`, then `remove_report_leftovers` with the engine's wall now and
///   `orphan_file_age`, its count added to `removed_report_versions`; due again at the expiry's
///   `next_expiry`;
/// - "retention": `bodies.retention`;
/// - "source-changes": `detect_source_changes`; message "{n} query dataset(s) due" when n > 0;
/// - "datasets": `bodies.datasets` from `entry.cursor` with `budget_left`; stopped is partial with
///   "time budget spent" and the sweep's cursor, finished is ok with no cursor;
/// - "run-log-trim": `trim_run_logs`;
/// - any other name runs nothing and is ok.
/// A body's error is the WARN `tabrix_engine::maintenance` "tenant job failed; it runs again when
/// next due" (tenant, job, error) and a failed outcome with the error's text, keeping the entry's
/// cursor.
///
/// `report` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<JobOutcome> run_tenant_job(std::shared_ptr<Engine> engine, std::uint64_t tenant,
                                                                std::string_view name, const core::JobEntry& entry,
                                                                MaintenanceReport& report,
                                                                std::chrono::steady_clock::time_point pass_start,
                                                                std::chrono::nanoseconds budget,
                                                                const TenantJobBodies& bodies);

/// Writes the outcomes, in order, on the jobs document read afresh, at one reading of the engine's
/// clock (`now`): an entry another writer removed meanwhile comes back as a manual one; then
/// `lastRunAt` = now, the outcome's status, message (an empty one clears the old) and cursor, and
/// `nextDueAt` = now for a partial outcome, else `next_refresh_time` of the entry's schedule after
/// now (none for manual and onChange), pulled forward to the outcome's due time when that is
/// earlier. Errors as `update_tenant_jobs`.
///
/// `engine` and `outcomes` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> record_job_outcomes(
    Engine& engine, std::uint64_t tenant, std::span<const JobOutcome> outcomes);

/// The run-log trim: lists every object under "u{tenant}/runs" and, past the engine's
/// `run_logs_kept`, deletes all but that many greatest paths in byte order (the newest months and starts) in one
/// deletion. Gives how many it deleted. A listing failure deletes nothing; listing and deletion
/// failures are the Store kind.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> trim_run_logs(Engine& engine,
                                                                                            std::uint64_t tenant);

}  // namespace tabrix::engine
