#include "tabrix-engine/maintenance/dataset_maintenance.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/random.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "maintenance/compaction.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

/// What the index step has to do to a version: the schema's filters it holds no index for, and
/// whether it holds an index of a filter the schema no longer has.
struct IndexWork {
  std::vector<core::FilterDef> missing;
  bool dropped = false;
  [[nodiscard]] bool needed() const noexcept { return !missing.empty() || dropped; }
};

IndexWork index_work(const core::DatasetSchema& schema, const core::DatasetManifest& manifest) {
  IndexWork work;
  for (const core::FilterDef& filter : schema.filters)
    if (std::ranges::find(manifest.indexes, filter.filter_id, &core::IndexRef::filter_id) == manifest.indexes.end())
      work.missing.push_back(filter);
  for (const core::IndexRef& index : manifest.indexes)
    if (std::ranges::find(schema.filters, index.filter_id, &core::FilterDef::filter_id) == schema.filters.end())
      work.dropped = true;
  return work;
}

// The version the lease holder publishes: the same rows and files, the indexes of filters the
// schema still has, then those just built.
core::DatasetManifest reindexed_manifest(const core::DatasetManifest& old, const core::DatasetSchema& schema,
                                         const Reservation& reservation, std::vector<core::IndexRef> built,
                                         Engine& engine) {
  core::DatasetManifest next = old;
  next.version = reservation.version;
  next.indexes.clear();
  for (const core::IndexRef& index : old.indexes)
    if (std::ranges::find(schema.filters, index.filter_id, &core::FilterDef::filter_id) != schema.filters.end())
      next.indexes.push_back(index);
  next.indexes.insert(next.indexes.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
  next.commit_id = qvr::platform::random_uuid_hex(engine.random());
  next.import_id.reset();
  next.created_at = utc_now(engine);
  return next;
}

// Read again under the lease: another process may have built the indexes, or published rows the
// new ones must hold, since the first look.
asio::awaitable<Result<bool>> reindex_under_lease(std::shared_ptr<Engine> engine, std::uint64_t tenant,
                                                  std::uint64_t dataset,
                                                  std::shared_ptr<const core::DatasetSchema> schema,
                                                  const store::Lease& lease) {
  auto fresh = co_await read_current_state(*engine, tenant, dataset);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  IndexWork work = index_work(*schema, fresh->manifest);
  if (!work.needed()) co_return false;
  auto view = co_await view_for_generation(engine, schema, tenant, dataset, fresh->manifest);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto built = co_await rebuild_indexes_blocking(**view, std::move(work.missing));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto reserved = co_await reserve_version(*engine, tenant, dataset, lease, std::move(fresh->pins), NewGeneration::No);
  if (!reserved) co_return std::unexpected(std::move(reserved.error()));
  const core::DatasetManifest next =
      reindexed_manifest(fresh->manifest, *schema, *reserved, std::move(*built), *engine);
  auto published = co_await publish_manifest(*engine, *reserved, next, lease, std::nullopt);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return true;
}

// Whether a version was published. A dataset that needs nothing takes no lease: most passes find
// every index in place, and a lease taken for nothing would hold up the dataset's writers.
asio::awaitable<Result<bool>> build_missing_indexes(std::shared_ptr<Engine> engine, std::uint64_t tenant,
                                                    std::uint64_t dataset, const core::DatasetManifest& current) {
  auto schema = co_await load_dataset_schema(*engine, tenant, dataset);
  // A dataset without a schema (the permissions dataset may have none) has no filters to index;
  // failing here would fail every pass over it.
  if (!schema && schema.error().kind == EngineError::Kind::NotFound) co_return false;
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  if (!index_work(*schema, current).needed()) co_return false;
  auto lease = co_await try_acquire_dataset_lease(*engine, tenant, dataset);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto shared_schema = std::make_shared<const core::DatasetSchema>(std::move(*schema));
  auto done = co_await reindex_under_lease(engine, tenant, dataset, std::move(shared_schema), *lease);
  // Given back on every path: a lease kept after a failure would lock the dataset's writers out
  // until it ran out.
  co_await store::release_lease(std::move(*lease));
  co_return done;
}

}  // namespace

MaintenanceReport& MaintenanceReport::operator+=(const MaintenanceReport& other) noexcept {
  datasets += other.datasets;
  compacted += other.compacted;
  cleaned += other.cleaned;
  removed_versions += other.removed_versions;
  removed_live_results += other.removed_live_results;
  removed_generations += other.removed_generations;
  removed_files += other.removed_files;
  removed_receipts += other.removed_receipts;
  removed_leftovers += other.removed_leftovers;
  busy += other.busy;
  purged_datasets += other.purged_datasets;
  stored_bytes_repairs += other.stored_bytes_repairs;
  keys += other.keys;
  rows += other.rows;
  expired_saved_versions += other.expired_saved_versions;
  removed_report_versions += other.removed_report_versions;
  history_bytes += other.history_bytes;
  return *this;
}

boost::asio::awaitable<std::expected<MaintenanceReport, EngineError>> maintain_dataset(std::shared_ptr<Engine> engine,
                                                                                      std::uint64_t tenant,
                                                                                      std::uint64_t dataset,
                                                                                      const SavedVersionIds& saved) {
  MaintenanceReport report;
  report.datasets = 1;
  auto compacted = co_await compact_dataset(engine, tenant, dataset);
  if (!compacted) co_return std::unexpected(std::move(compacted.error()));
  if (*compacted) report.compacted = 1;

  // Read after the compaction and the index step: the version they published is the one the
  // clean-up keeps and marks.
  auto state = co_await read_current_state(*engine, tenant, dataset);
  if (!state) co_return std::unexpected(std::move(state.error()));
  if (!*compacted) {
    // A compacted version has every filter's index rebuilt already.
    auto reindexed = co_await build_missing_indexes(engine, tenant, dataset, state->manifest);
    if (!reindexed) co_return std::unexpected(std::move(reindexed.error()));
    if (*reindexed) {
      auto published = co_await read_current_state(*engine, tenant, dataset);
      if (!published) co_return std::unexpected(std::move(published.error()));
      state = std::move(published);
    }
  }
  const core::Pins& pins = state->pins.value;
  const std::uint64_t current = state->manifest.version;
  for (const core::FileRef& file : state->manifest.history) report.history_bytes += file.bytes;

  const bool keeps_others = pins.latest || !pins.shares.empty() || !pins.runs.empty();
  if (!keeps_others && !dataset_needs_maintenance(*engine, tenant, dataset, current)) co_return report;
  auto cleaned = co_await clean_up_dataset(*engine, tenant, dataset, saved);
  if (!cleaned) co_return std::unexpected(std::move(cleaned.error()));
  if (cleaned->busy) {
    report.busy = 1;
    co_return report;
  }
  report.cleaned = 1;
  report.removed_versions = cleaned->removed_versions;
  report.removed_live_results = cleaned->removed_live_results;
  report.removed_generations = cleaned->removed_generations;
  report.removed_files = cleaned->removed_files;
  report.removed_receipts = cleaned->removed_receipts;
  report.removed_leftovers = cleaned->removed_leftovers;
  engine->maintenance_marks.put({tenant, dataset}, MaintenanceMark{current, engine->clock().now()});
  co_return report;
}

}  // namespace tabrix::engine
