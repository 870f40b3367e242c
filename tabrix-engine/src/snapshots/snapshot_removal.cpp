/*
 * Removes the rows of chosen snapshot dates from a dataset by publishing a commit of tombstones.
 * The outer call finds the snapshot column and takes the dataset's lease; under that lease the
 * inner call resolves the keys to record ids, prepares the entries, reserves a version, writes the
 * commit files and publishes the manifest. Once the lease is released, a removal that took rows is
 * logged, announced and passed on to the connected datasets.
 */
#include "tabrix-engine/snapshots/snapshot_removal.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/random.hpp"
#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "dataset_store/commit_files.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {

namespace log_events {
namespace {
// The names stand in the order in which the emit call passes its values: `keys` is how many keys
// were asked for, not the keys themselves, and `rows` how many rows went.
constexpr std::string_view kRemovedSnapshotFields[] = {"tenant", "dataset", "keys", "rows", "by", "kind"};
constexpr std::string_view kTellingRemovalFields[] = {"tenant", "dataset", "error"};
}  // namespace

constexpr core::trace::EventDef kRemovedSnapshotDates{core::trace::Level::Info, "tabrix_engine::snapshot_dates",
                                                      "removed snapshot dates", kRemovedSnapshotFields, __FILE__,
                                                      __LINE__};
constexpr core::trace::EventDef kTellingConnectedAboutRemovalFailed{
    core::trace::Level::Warn, "tabrix_engine::snapshot_dates",
    "telling the connected datasets about the removal failed", kTellingRemovalFields, __FILE__, __LINE__};
}  // namespace log_events

// The caller holds `lease` for the whole call and releases it afterwards. Removing nothing is a
// success with zero rows, not an error.
boost::asio::awaitable<std::expected<SnapshotRemovalResult, EngineError>> remove_snapshot_rows(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, const store::Lease& lease,
    SnapshotRemoval removal) {
  auto fresh = co_await read_current_state(*engine, tenant, dataset);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // Filled before the manifest is moved into the view below; both early returns hand it back, so a
  // removal of nothing reports the generation and version it read.
  SnapshotRemovalResult result{0, fresh->manifest.generation, fresh->manifest.version};
  // Held across the reads below until the reservation takes them over.
  auto pins = std::move(fresh->pins);
  auto view = co_await view_for_generation(engine, removal.schema, tenant, dataset, std::move(fresh->manifest));
  if (!view) co_return std::unexpected(std::move(view.error()));
  const core::DatasetManifest& base = *(*view)->manifest;

  auto chosen = co_await record_ids_for_snapshot_keys(**view, removal.column, removal.keys);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  if (chosen->empty()) co_return result;

  const std::string uuid = qvr::platform::random_uuid(engine->random());
  // One id ties the commit together: the delta and history entries, the file names and the new
  // manifest carry it. A kind of "purge" gives "purge-" followed by the uuid.
  const std::string commit_id = fmt::format("{}-{}", removal.kind, uuid);
  const core::UtcDateTime now = utc_now(*engine);
  auto entries = co_await prepare_row_removal(**view, *chosen, removal.schema->filters, commit_id, removal.who, now);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  // Counted before the entries are moved away below. Each live row yields one tombstone, so this
  // is the number of rows removed, whatever the size of `chosen`.
  const std::uint64_t removed = entries->delta_entries.size();
  if (removed == 0) co_return result;

  // Reserved only now, so that a removal with nothing to do uses up no version.
  auto reservation = co_await reserve_version(*engine, tenant, dataset, lease, std::move(pins), NewGeneration::No);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  auto deltas = std::make_shared<const std::vector<core::DeltaEntry>>(std::move(entries->delta_entries));
  CommitFileNames names{tenant, dataset, base.generation, base.next_seq, commit_id};
  auto files = co_await write_commit_files(*engine, std::move(names), std::move(deltas),
                                           std::move(entries->history_entries),
                                           std::move(entries->index_delta_entries));
  if (!files) {
    auto closed = co_await abandon_reservation(*engine, *reservation);
    (void)closed;  // a version left open is closed by the next writer's reservation
    co_return std::unexpected(std::move(files.error()));
  }

  core::DatasetManifest next = committed_manifest(base, reservation->version, *files, commit_id, now);
  // The counts are unsigned, so the subtraction is held at zero: 100 rows less 30 leaves 70, while
  // 5 less 7 gives 0 instead of wrapping round.
  next.record_count = base.record_count > removed ? base.record_count - removed : 0;
  auto published = co_await publish_manifest(*engine, *reservation, next, lease, std::nullopt);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return SnapshotRemovalResult{removed, next.generation, next.version};
}

boost::asio::awaitable<std::expected<SnapshotRemovalResult, EngineError>> remove_snapshot_dates(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, SnapshotKeys keys, std::string kind,
    std::uint64_t who) {
  auto schema = co_await load_dataset_schema(*engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  const core::FieldDef* column = core::snapshot_field_entry(*schema);
  if (column == nullptr) co_return std::unexpected(EngineError::invalid("the dataset has no snapshot column"));
  // Taken before `keys` is moved into the removal, for the log entry at the end.
  const std::uint64_t asked = keys.size();
  SnapshotRemoval removal{nullptr, *column, std::move(keys), kind, who};
  removal.schema = std::make_shared<const core::DatasetSchema>(std::move(*schema));

  auto lease = co_await acquire_dataset_lease(*engine, tenant, dataset);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto removed = co_await remove_snapshot_rows(engine, tenant, dataset, *lease, std::move(removal));
  // Released before the outcome is looked at, so a failed removal gives the lease back too.
  co_await store::release_lease(std::move(*lease));
  if (!removed || removed->rows == 0) co_return removed;

  core::trace::emit_if_enabled(log_events::kRemovedSnapshotDates, tenant, dataset, asked, removed->rows, who,
                               std::string_view(kind));
  co_await announce_dataset_replaced(*engine, tenant, dataset, removed->generation);
  // The removal is already published by now, so a failure here is only logged and the caller still
  // gets the successful result.
  auto told = co_await propagate_to_connected_datasets(*engine, tenant, dataset);
  if (!told)
    core::trace::emit_if_enabled(log_events::kTellingConnectedAboutRemovalFailed, tenant, dataset,
                                 std::string_view(told.error().to_string()));
  co_return removed;
}

}  // namespace tabrix::engine
