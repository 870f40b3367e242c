/*
 * Keeps the query refresh entry of a dataset in the tenant's jobs document in step with the
 * dataset's schema and refresh state. A sync first reads what the dataset wants, then erases or
 * rebuilds the entry in one document update, and logs a failure instead of returning it. A second
 * path reads change stamps from the source datasets and writes them into an entry that already
 * exists. Both paths meet in that entry: a rebuild takes over the stamps and the noted change,
 * which would otherwise be lost on each sync.
 */
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "tabrix-core/trace.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "maintenance/source_changes.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
using core::JobEntry;
using core::JobsDocument;
using core::JobStatus;

// The names pair by position with the values `warn_jobs_sync_failed` emits, so both must change
// together.
constexpr std::string_view kJobsSyncFailedFields[] = {"tenant", "dataset", "error"};
constexpr core::trace::EventDef kJobsSyncFailed{core::trace::Level::Warn, "tabrix_engine::jobs",
                                                "keeping jobs.json current failed", kJobsSyncFailedFields, __FILE__,
                                                __LINE__};

JobStatus job_status(core::RefreshStatus status) {
  switch (status) {
    case core::RefreshStatus::Never:
      break;
    case core::RefreshStatus::Ok:
      return JobStatus::Ok;
    case core::RefreshStatus::Paused:
      return JobStatus::Paused;
    case core::RefreshStatus::Failed:
      return JobStatus::Failed;
  }
  return JobStatus::Never;
}

// False for spreadsheets and frozen QVQL sources. Any other kind counts as readable again, so a
// kind added to the variant gets refresh jobs unless it is excluded here.
bool source_reads_again(const core::BindingSource& source) {
  if (std::holds_alternative<core::SpreadsheetSource>(source)) return false;
  if (const auto* qvql = std::get_if<core::QvqlSource>(&source)) return !qvql->frozen;
  return true;
}

// The level is tested first so that the error text is built only when it will be logged; the local
// string keeps the emitted view valid during the call.
void warn_jobs_sync_failed(std::uint64_t tenant, std::uint64_t dataset, const EngineError& error) {
  if (!core::trace::enabled(kJobsSyncFailed)) return;
  const std::string text = error.to_string();
  core::trace::emit_values(kJobsSyncFailed, tenant, dataset, std::string_view(text));
}

// The job the dataset wants, or nothing when it wants none; read once per sync.
struct WantedJob {
  core::QueryDefinition definition;
  core::RefreshState state;
};

// A missing schema is an answer, not an error: the empty result makes the sync erase the entry.
// Any other read failure is returned, and the sync then leaves the stored entry as it was.
asio::awaitable<std::expected<std::optional<WantedJob>, EngineError>> wanted_job(Engine& engine, std::uint64_t tenant,
                                                                                 std::uint64_t dataset) {
  using Wanted = std::optional<WantedJob>;
  auto schema = co_await load_dataset_schema(engine, tenant, dataset);
  if (!schema) {
    if (schema.error().kind == EngineError::Kind::NotFound) co_return Wanted{};
    co_return std::unexpected(std::move(schema.error()));
  }
  if (!wants_query_refresh_job(*schema)) co_return Wanted{};
  auto state = co_await read_refresh_doc(engine, tenant, dataset);
  if (!state) co_return std::unexpected(std::move(state.error()));
  // `wants_query_refresh_job` has just established that the definition is present, which this
  // dereference relies on.
  co_return WantedJob{std::move(*schema->query_definition), std::move(*state)};
}

}  // namespace

std::string query_refresh_job_name(std::uint64_t dataset) { return fmt::format("{}{}", kQueryRefreshJobPrefix, dataset); }

// A job needs all of this: a schema not marked deleted, a binding that is not read-through, a
// source that can be read again, and a query definition.
bool wants_query_refresh_job(const core::DatasetSchema& schema) noexcept {
  if (schema.deleted || schema.binding.mode == core::BindingMode::ReadThrough) return false;
  if (!schema.binding.source || !source_reads_again(*schema.binding.source)) return false;
  return schema.query_definition.has_value();
}

std::optional<core::UtcDateTime> next_query_refresh_at(const core::QueryDefinition& definition,
                                                       const core::RefreshState& state, const core::UtcDateTime& now) {
  const core::QueryJobState job{state.last_run_at, state.source_changed_at, state.refresh_requested_at,
                                job_status(state.last_status)};
  return core::next_run_at(definition.refresh, job, now);
}

// Builds the entry anew; only the source stamps and `changed_at` come from `previous`. Stamps of
// sources the definition no longer names are dropped. A change noted at 10:00 survives a last run
// at 09:00, but is cleared by one at 10:00 or later.
JobEntry query_refresh_job(const core::QueryDefinition& definition, const core::RefreshState& state,
                           const std::optional<JobEntry>& previous, const core::UtcDateTime& now) {
  JobEntry entry;
  entry.schedule = core::schedule_from_query_refresh(definition.refresh);
  entry.last_run_at = state.last_run_at;
  entry.last_status = job_status(state.last_status);
  entry.last_message = state.last_message;
  entry.owner_user_id = definition.owner_user_id;
  for (const std::uint64_t source : definition.sources) {
    std::string stamp;
    if (previous) {
      if (auto kept = previous->sources.find(source); kept != previous->sources.end()) stamp = kept->second;
    }
    entry.sources.emplace(source, std::move(stamp));
  }
  // A change that a later refresh covered is cleared.
  if (previous && previous->changed_at && (!state.last_run_at || *state.last_run_at < *previous->changed_at))
    entry.changed_at = previous->changed_at;

  entry.next_due_at = next_query_refresh_at(definition, state, now);
  if (entry.changed_at) {
    // The source change the detection noted stays due, whatever the refresh state says.
    const core::QueryJobState noted{state.last_run_at, entry.changed_at, std::nullopt, entry.last_status};
    // The earlier time wins: with 12:00 from the refresh state and 09:00 from the noted change,
    // the entry is due at 09:00. The refresh request is left out here because the first
    // calculation has already counted it.
    if (const auto due = core::next_run_at(definition.refresh, noted, now);
        due && (!entry.next_due_at || *due < *entry.next_due_at))
      entry.next_due_at = due;
  }
  return entry;
}

asio::awaitable<void> sync_dataset_jobs(Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  auto wanted = co_await wanted_job(engine, tenant, dataset);
  if (!wanted) {
    warn_jobs_sync_failed(tenant, dataset, wanted.error());
    co_return;
  }
  const std::string name = query_refresh_job_name(dataset);
  const core::UtcDateTime now = utc_now(engine);
  const std::optional<WantedJob>& job = *wanted;
  // The previous entry is looked up in the document being updated, not read beforehand, so the
  // stamps and noted change carried over are the ones this update replaces.
  auto synced = co_await update_tenant_jobs(engine, tenant, [&](JobsDocument& jobs) {
    if (!job) {
      jobs.erase(name);
      return;
    }
    std::optional<JobEntry> previous;
    if (auto stored = jobs.find(name); stored != jobs.end()) previous = stored->second;
    jobs[name] = query_refresh_job(job->definition, job->state, previous, now);
  });
  if (!synced) warn_jobs_sync_failed(tenant, dataset, synced.error());
}

// Gives the change stamp of each source's current version. A repeated source is read once and a
// source without pins is left out, but any other failure discards the whole result.
asio::awaitable<std::expected<SourceStamps, EngineError>> query_refresh_job_entry(
    Engine& engine, std::uint64_t tenant, std::span<const std::uint64_t> sources) {
  SourceStamps stamps;
  for (const std::uint64_t source : sources) {
    if (stamps.contains(source)) continue;
    auto pins = co_await read_dataset_pins(engine, tenant, source);
    if (!pins) {
      if (pins.error().kind == EngineError::Kind::NotFound) continue;
      co_return std::unexpected(std::move(pins.error()));
    }
    auto manifest = co_await read_manifest(engine, tenant, source, pins->value.current);
    // Not found is no exception here: the pins name this version, so a manifest that cannot be
    // read is an error and not a sign that the source is gone.
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    stamps.emplace(source, manifest_change_stamp(*manifest));
  }
  co_return stamps;
}

// Replaces all stamps of an existing entry and clears its noted change. Without an entry it does
// nothing and still succeeds, so it cannot bring back a job that a sync erased.
asio::awaitable<std::expected<void, EngineError>> update_query_refresh_job(Engine& engine, std::uint64_t tenant,
                                                                          std::uint64_t dataset, SourceStamps stamps) {
  const std::string name = query_refresh_job_name(dataset);
  auto updated = co_await update_tenant_jobs(engine, tenant, [&](JobsDocument& jobs) {
    const auto found = jobs.find(name);
    if (found == jobs.end()) return;
    // Copied rather than moved, so running the lambda again would store the same stamps.
    found->second.sources = stamps;
    found->second.changed_at.reset();
  });
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::expected<void, EngineError>{};
}

}  // namespace tabrix::engine
