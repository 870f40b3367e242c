/*
 * Keeps the schedule of a tenant's built-in jobs and runs their bodies. `ensure_tenant_jobs`
 * brings the stored entries in line with the built-in list, `is_job_due` picks from them,
 * `run_tenant_job` turns a body's result or error into a `JobOutcome`, and `record_job_outcomes`
 * writes the outcomes back with the next due times. Changes to the jobs document go through
 * `update_tenant_jobs`, which applies an edit to the document as read and skips the write when
 * nothing changed.
 */
#include "tabrix-engine/maintenance/tenant_jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "tabrix-core/trace.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "maintenance/source_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-store/object_path.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
using core::JobEntry;
using core::JobsDocument;
using core::JobStatus;
using core::UtcDateTime;

// The order must match the arguments of the emit in `run_tenant_job`.
constexpr std::string_view kJobFailedFields[] = {"tenant", "job", "error"};
constexpr core::trace::EventDef kTenantJobFailed{core::trace::Level::Warn, "tabrix_engine::maintenance",
                                                 "tenant job failed; it runs again when next due", kJobFailedFields,
                                                 __FILE__, __LINE__};

// The earlier of a due time and another one that may be absent.
std::optional<UtcDateTime> earlier_due(std::optional<UtcDateTime> due, const std::optional<UtcDateTime>& other) {
  // With one time absent the other wins; with both absent the result is absent and the job has no
  // due time.
  if (!other) return due;
  if (!due || *other < *due) return other;
  return due;
}

// What a body that succeeded hands back for its outcome.
struct JobDone {
  JobStatus status = JobStatus::Ok;
  std::string message;
  // Where the next run resumes; left absent, it clears the recorded cursor, so the next run starts
  // from the beginning.
  std::optional<std::uint64_t> cursor;
  // A time the body asks to run again by; it can only bring the scheduled time forward.
  std::optional<UtcDateTime> due;
};

// Picks the body by job name; a name that matches none ends as Ok without doing anything. Bodies
// add to `report` as they go, so what they counted before an error stays counted. `name`, `entry`,
// `report` and `bodies` are references held across the waits and must outlive the coroutine.
asio::awaitable<std::expected<JobDone, EngineError>> run_job_body(std::shared_ptr<Engine> engine, std::uint64_t tenant,
                                                                  std::string_view name, const JobEntry& entry,
                                                                  MaintenanceReport& report,
                                                                  std::chrono::steady_clock::time_point pass_start,
                                                                  std::chrono::nanoseconds budget,
                                                                  const TenantJobBodies& bodies) {
  using Done = std::expected<JobDone, EngineError>;
  if (name == kSavedVersionExpiryJob) {
    auto expiry = co_await run_saved_version_expiry(*engine, tenant);
    if (!expiry) co_return std::unexpected(std::move(expiry.error()));
    // Counted before the second step, so a failure to remove the leftovers does not lose the
    // expiries already made.
    report.expired_saved_versions += expiry->expired;
    // Report versions that never became current are the other thing reports leave to expire.
    auto leftovers = co_await remove_report_leftovers(engine->store(), tenant, engine->clock().wall_now(),
                                                      engine->settings().orphan_file_age);
    if (!leftovers) co_return std::unexpected(std::move(leftovers.error()));
    report.removed_report_versions += *leftovers;
    // Handing back the next expiry lets the job run at that time when it comes before the next
    // scheduled run.
    co_return JobDone{JobStatus::Ok, {}, std::nullopt, expiry->next_expiry};
  }
  if (name == kRetentionJob) {
    // Without a retention body the job still ends as Ok and is scheduled on as usual.
    if (bodies.retention) {
      auto applied = co_await bodies.retention(engine, tenant, report);
      if (!applied) co_return std::unexpected(std::move(applied.error()));
    }
    co_return Done{};
  }
  if (name == kSourceChangesJob) {
    auto due = co_await detect_source_changes(*engine, tenant);
    if (!due) co_return std::unexpected(std::move(due.error()));
    JobDone done;
    if (*due > 0) done.message = fmt::format("{} query dataset(s) due", *due);
    co_return done;
  }
  if (name == kDatasetsJob) {
    if (!bodies.datasets) co_return Done{};
    // The budget is worked out at this moment, so time spent by jobs earlier in the pass is
    // already taken off.
    auto swept =
        co_await bodies.datasets(engine, tenant, report, entry.cursor, budget_left(*engine, pass_start, budget));
    if (!swept) co_return std::unexpected(std::move(swept.error()));
    if (swept->finished) co_return Done{};
    // Partial makes `record_job_outcomes` set the job due at once, and the cursor tells that run
    // where to go on.
    co_return JobDone{JobStatus::Partial, "time budget spent", swept->cursor, std::nullopt};
  }
  if (name == kRunLogTrimJob) {
    // The number of deleted logs is not reported; only a failure matters here.
    auto trimmed = co_await trim_run_logs(*engine, tenant);
    if (!trimmed) co_return std::unexpected(std::move(trimmed.error()));
  }
  co_return Done{};
}

EngineError unlisted_path(const store::DocumentStore& store, const std::string& path) {
  return EngineError::from_store(store::StoreError::object_store(store::ObjectStoreError::generic(
      store.store()->display(), fmt::format("listed a path that is not an object path: {}", path))));
}

}  // namespace

// The order is also the order in which `maintain_tenant` runs the jobs, so whatever stands before
// the dataset sweep uses up part of its budget.
std::vector<TenantJob> default_tenant_jobs() {
  return {
      {kSavedVersionExpiryJob, core::schedule::Every{900}},
      {kRetentionJob, core::schedule::Daily{"00:10", "UTC"}},
      {kSourceChangesJob, core::schedule::Every{30}},
      {kDatasetsJob, core::schedule::Every{60}},
      {kRunLogTrimJob, core::schedule::Every{900}},
  };
}


// `edit` may run several times, each time on a newly read document, so it must start from what it
// is given and reset any results it keeps outside.
asio::awaitable<std::expected<JobsDocument, EngineError>> update_tenant_jobs(Engine& engine, std::uint64_t tenant,
                                                                             JobsEdit edit) {
  UpdateRetries retries(kJobsUpdateAttempts, fmt::format("the jobs of tenant {} kept changing", tenant));
  retries.contention_pause = &engine.random();
  auto change = [&edit](JobsDocument& jobs) {
    // The copy is what tells an edit without effect from a real one; the former writes nothing, so
    // an idle pass causes no conflict with other writers.
    const JobsDocument before = jobs;
    edit(jobs);
    return jobs == before ? DocumentChange::Keep : DocumentChange::Write;
  };
  co_return co_await update_json_document<JobsDocument>(engine.store(), tenant_jobs_path(tenant), std::move(retries),
                                                        change);
}

asio::awaitable<std::expected<JobsDocument, EngineError>> ensure_tenant_jobs(Engine& engine, std::uint64_t tenant) {
  const UtcDateTime now = utc_now(engine);
  co_return co_await update_tenant_jobs(engine, tenant, [now](JobsDocument& jobs) {
    // The list is built anew inside the edit because its schedules are moved out; a repeated edit
    // needs them whole. Entries outside the list, such as query refresh jobs, stay untouched.
    for (TenantJob& job : default_tenant_jobs()) {
      auto [at, added] = jobs.try_emplace(std::string(job.name));
      JobEntry& entry = at->second;
      if (added) {
        entry.schedule = std::move(job.schedule);
        // A new job is due immediately, so the pass that adds it also runs it.
        entry.next_due_at = now;
      } else if (!(entry.schedule == job.schedule)) {
        entry.schedule = std::move(job.schedule);
        // A changed built-in schedule counts from the last run; the entry's cursor and last status
        // stay.
        entry.next_due_at = core::next_refresh_time(entry.schedule, entry.last_run_at, now);
      }
    }
  });
}

bool is_job_due(const JobEntry& entry, const UtcDateTime& now) noexcept {
  // A paused job or one without a due time is never due; a due time equal to `now` already is.
  if (entry.last_status == JobStatus::Paused || !entry.next_due_at) return false;
  return !(now < *entry.next_due_at);
}

std::chrono::nanoseconds budget_left(const Engine& engine, std::chrono::steady_clock::time_point pass_start,
                                     std::chrono::nanoseconds budget) {
  const auto elapsed = engine.clock().now() - pass_start;
  // Stops at zero rather than going negative: of a 60 s budget, 45 s elapsed leave 15 s and 70 s
  // leave none.
  if (elapsed >= budget) return std::chrono::nanoseconds::zero();
  return budget - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

asio::awaitable<JobOutcome> run_tenant_job(std::shared_ptr<Engine> engine, std::uint64_t tenant,
                                           std::string_view name, const JobEntry& entry, MaintenanceReport& report,
                                           std::chrono::steady_clock::time_point pass_start,
                                           std::chrono::nanoseconds budget, const TenantJobBodies& bodies) {
  auto done = co_await run_job_body(engine, tenant, name, entry, report, pass_start, budget, bodies);
  if (!done) {
    // Kept in a named string because the log call only views it and the outcome needs it
    // afterwards.
    const std::string error = done.error().to_string();
    core::trace::emit_if_enabled(kTenantJobFailed, tenant, name, std::string_view(error));
    // An interrupted sweep keeps its place for the next run.
    co_return JobOutcome{std::string(name), JobStatus::Failed, error, entry.cursor, std::nullopt};
  }
  co_return JobOutcome{std::string(name), done->status, std::move(done->message), done->cursor, done->due};
}

asio::awaitable<std::expected<void, EngineError>> record_job_outcomes(Engine& engine, std::uint64_t tenant,
                                                                     std::span<const JobOutcome> outcomes) {
  const UtcDateTime now = utc_now(engine);
  // All outcomes go into one edit with one `now`, read after the jobs ran, so next times count
  // from the end of the pass rather than from each job's start.
  auto recorded = co_await update_tenant_jobs(engine, tenant, [now, outcomes](JobsDocument& jobs) {
    for (const JobOutcome& outcome : outcomes) {
      // A job another writer removed meanwhile comes back without a schedule of its own: a default
      // entry is a manual one.
      JobEntry& entry = jobs.try_emplace(outcome.name).first->second;
      entry.last_run_at = now;
      entry.last_status = outcome.status;
      entry.last_message = outcome.message;
      // Only a partial run is due again at once; a failed one waits for its schedule like a
      // successful one, so a lasting error is not retried on every pass.
      entry.next_due_at =
          outcome.status == JobStatus::Partial ? std::optional(now) : core::next_refresh_time(entry.schedule, now, now);
      entry.next_due_at = earlier_due(entry.next_due_at, outcome.due);
      // Overwrites even with nothing, which is how a finished sweep drops its old place.
      entry.cursor = outcome.cursor;
    }
  });
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<std::uint64_t, EngineError>> trim_run_logs(Engine& engine, std::uint64_t tenant) {
  auto listed = co_await engine.store().list_objects(runs_prefix(tenant));
  if (!listed) co_return std::unexpected(EngineError::from_store(std::move(listed.error())));
  const std::size_t kept = engine.settings().run_logs_kept;
  if (listed->size() <= kept) co_return 0;
  std::vector<std::string> paths;
  paths.reserve(listed->size());
  for (store::ObjectEntry& entry : *listed) paths.push_back(std::move(entry.path));
  // Months and zero-padded starts make the newest records the greatest paths.
  std::sort(paths.begin(), paths.end(), std::greater<>());
  std::vector<store::ObjectPath> older;
  older.reserve(paths.size() - kept);
  // With 3 kept out of 5 sorted paths, indexes 3 and 4, the two oldest, are deleted.
  for (std::size_t i = kept; i < paths.size(); ++i) {
    auto object = store::ObjectPath::parse(paths[i]);
    // Every path is parsed before the deletion starts, so one bad path fails the trim with nothing
    // deleted.
    if (!object) co_return std::unexpected(unlisted_path(engine.store(), paths[i]));
    older.push_back(std::move(*object));
  }
  // Taken before the vector is moved into the delete call.
  const std::uint64_t count = older.size();
  auto deleted = co_await engine.store().delete_objects(std::move(older));
  if (!deleted) co_return std::unexpected(EngineError::from_store(std::move(deleted.error())));
  co_return count;
}

}  // namespace tabrix::engine
