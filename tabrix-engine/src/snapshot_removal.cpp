/*
 * Removes the rows stored under given snapshot keys by publishing a further version of the same
 * dataset generation. A view over the current manifest turns the keys into record ids, and those
 * become delta, history and index entries. A version is then reserved, the files are written, and
 * a copy of the base manifest with the new files appended is published. The lease goes to both the
 * reservation and the publication.
 */
#include "tabrix-engine/snapshot_removal.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "tabrix-engine/commit_files.hpp"
#include "tabrix-engine/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/publication.hpp"
#include "tabrix-engine/random.hpp"
#include "tabrix-engine/views.hpp"

namespace tabrix::engine {

boost::asio::awaitable<std::expected<SnapshotRemovalResult, EngineError>> remove_snapshot_rows(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, const store::Lease& lease,
    SnapshotRemoval removal) {
  auto fresh = co_await read_current_state(*engine, tenant, dataset);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // Filled in before the manifest is moved into the view; this is the answer when nothing matches:
  // zero rows at the unchanged generation and version.
  SnapshotRemovalResult result{0, fresh->manifest.generation, fresh->manifest.version};
  auto pins = std::move(fresh->pins);
  auto view = co_await view_for_generation(engine, removal.schema, tenant, dataset, std::move(fresh->manifest));
  if (!view) co_return std::unexpected(std::move(view.error()));
  const core::DatasetManifest& base = *(*view)->manifest;

  auto chosen = co_await record_ids_for_snapshot_keys(**view, removal.column, removal.keys);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  if (chosen->empty()) co_return result;

  const std::string uuid = random_uuid(engine->random());
  const std::string commit_id = fmt::format("{}-{}", removal.kind, uuid);
  const core::UtcDateTime now = utc_now(*engine);
  auto entries = co_await prepare_row_removal(**view, *chosen, removal.schema->filters, commit_id, removal.who, now);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  const std::uint64_t removed = entries->delta_entries.size();
  // Record ids alone do not prove a removal, so the delta entries are counted. Returning here,
  // before the reservation, avoids using up a version for an empty commit.
  if (removed == 0) co_return result;

  auto reservation = co_await reserve_version(*engine, tenant, dataset, lease, std::move(pins), NewGeneration::No);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  auto deltas = std::make_shared<const std::vector<core::DeltaEntry>>(std::move(entries->delta_entries));
  // The file names and the commit id share one uuid, which ties the written files to their commit.
  CommitFileNames names{tenant, dataset, base.generation, base.next_seq, uuid};
  auto files = co_await write_commit_files(*engine, std::move(names), std::move(deltas),
                                           std::move(entries->history_entries),
                                           std::move(entries->index_delta_entries));
  if (!files) {
    auto closed = co_await abandon_reservation(*engine, *reservation);
    (void)closed;  // a version left open is closed by the next writer's reservation
    co_return std::unexpected(std::move(files.error()));
  }

  core::DatasetManifest next = base;
  next.version = reservation->version;
  next.deltas.push_back(files->delta);
  if (files->history) next.history.push_back(*files->history);
  if (files->index_delta) next.index_deltas.push_back(*files->index_delta);
  // The counts are unsigned, so the subtraction is clamped: 5 recorded rows and 7 removed give 0
  // instead of wrapping around.
  next.record_count = base.record_count > removed ? base.record_count - removed : 0;
  next.next_seq = base.next_seq + 1;
  next.commit_id = commit_id;
  // The copied manifest still carries the import id of the base, which does not describe this
  // commit.
  next.import_id.reset();
  next.created_at = now;
  auto published = co_await publish_manifest(*engine, *reservation, next, lease, std::nullopt);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return SnapshotRemovalResult{removed, next.generation, next.version};
}

}  // namespace tabrix::engine
