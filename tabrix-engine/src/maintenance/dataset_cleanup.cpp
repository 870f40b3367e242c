/*
 * Removes what a dataset no longer needs, in two stages. clean_up_dataset first drops pins whose
 * report or saved version is gone, then takes the dataset's lease and lets clean_up_under_lease
 * delete old manifests, the generations and files that no kept manifest names, receipts,
 * tombstones and leftovers. The order matters: dropping pins first lets the same pass judge the
 * manifests they held, and manifests go before the files they name. saved_version_ids gathers the
 * tenant's saved versions beforehand, and the counts add up in one DatasetCleanup.
 */
#include "tabrix-engine/maintenance/dataset_cleanup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "log_events.hpp"
#include "maintenance/unreferenced_files.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
template <class T>
using Result = std::expected<T, EngineError>;

// One manifest document as listed and read.
struct ListedManifest {
  std::string path;  ///< as the listing gave it
  // The document's last-modified time from the listing, which made_at weighs against the
  // manifest's own creation time.
  std::chrono::system_clock::time_point written;
  core::DatasetManifest manifest;
};

// How step 6 sorted the manifests.
struct SortedManifests {
  // Points into the vector given to sort_manifests, as `tombstones` does, so that vector must
  // outlive this struct and not be resized meanwhile.
  std::vector<const ListedManifest*> kept;
  std::vector<std::string> removed_paths;
  std::set<std::uint64_t> removed_versions;
  // Counts superseded versions only. Live results also enter `removed_versions` but are counted
  // apart: three superseded versions and two live results make a set of five with counts of 3 and
  // 2.
  std::uint64_t removed_versions_count = 0;
  std::uint64_t removed_live_results = 0;
  /// Tombstones that may go once no receipt names them; kept until then.
  std::vector<const ListedManifest*> tombstones;
};

// The id of a saved-version document's file name "{id}.json"; nothing for any other name.
std::optional<std::uint64_t> saved_version_file_id(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  // The whole stem must be a number: "12.json" gives 12, while ".json", "12a.json", "-1.json" and
  // a number too large for 64 bits give nothing.
  if (name.empty() || error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return id;
}

// The shares whose report is gone, deleted, or no longer reads the dataset, in ascending report id.
asio::awaitable<Result<std::vector<std::uint64_t>>> stale_shares(Engine& engine, std::uint64_t tenant,
                                                                 std::uint64_t dataset, const core::Pins& pins) {
  std::vector<std::uint64_t> stale;
  for (const auto& [report, version] : pins.shares) {
    auto loaded = co_await load_current_report(engine.store(), tenant, report);
    if (!loaded) {
      // Only NotFound proves that the report is gone. Any other failure ends the check, so that a
      // store that cannot be read does not cost a share its pin.
      if (loaded.error().kind != EngineError::Kind::NotFound) co_return std::unexpected(std::move(loaded.error()));
      stale.push_back(report);
    } else if (std::ranges::find(loaded->manifest.dataset_ids, dataset) == loaded->manifest.dataset_ids.end()) {
      stale.push_back(report);
    }
  }
  co_return stale;
}

// The saved pins whose saved version is gone: not listed, numbered before the listing began, and
// still without a document now. A saved version is created counter first, pins next, document
// last, so one that is under way is either numbered too late for the listing or has its document
// by the time it is looked for again.
asio::awaitable<Result<std::vector<std::uint64_t>>> orphaned_saved_pins(Engine& engine, std::uint64_t tenant,
                                                                        const core::Pins& pins,
                                                                        const SavedVersionIds& saved) {
  std::vector<std::uint64_t> orphaned;
  // With next_id 10 and ids 3 and 5 listed, a pin for 7 becomes a candidate, a pin for 5 is fine,
  // and a pin for 10 is left to a later pass. Candidates are only collected here; the loop below
  // decides.
  for (const auto& [id, versions] : pins.saved)
    if (id < saved.next_id && !saved.ids.contains(id)) orphaned.push_back(id);
  std::vector<std::uint64_t> confirmed;
  for (const std::uint64_t id : orphaned) {
    auto got = co_await engine.store().get_object(saved_version_path(tenant, id));
    if (!got) co_return std::unexpected(EngineError::from_store(std::move(got.error())));
    if (!*got) confirmed.push_back(id);
  }
  co_return confirmed;
}

// Drops the runs that point at any of `versions`, when the pins hold one.
asio::awaitable<Result<void>> drop_runs_of(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                           const core::Pins& pins, const std::set<std::uint64_t>& versions) {
  // Tested first so that the usual case, no run on these versions, writes no pins.
  const bool any = std::ranges::any_of(pins.runs, [&](const auto& run) { return versions.contains(run.second); });
  if (!any) co_return Result<void>();
  // Works on the pins it is handed, which may be newer than `pins`, and so tests the runs again
  // instead of erasing ids remembered from the earlier read.
  PinsChange drop = [&versions](core::Pins& fresh) {
    std::erase_if(fresh.runs, [&](const auto& run) { return versions.contains(run.second); });
  };
  auto updated = co_await update_dataset_pins(engine, tenant, dataset, std::move(drop));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return Result<void>();
}

// Every manifest document of the dataset, read in listing order; one gone meanwhile is passed over.
asio::awaitable<Result<std::vector<ListedManifest>>> read_manifests(Engine& engine, std::uint64_t tenant,
                                                                    std::uint64_t dataset) {
  auto listed = co_await engine.store().list_objects(dataset_dir_path(tenant, dataset) + "/manifests");
  if (!listed) co_return std::unexpected(EngineError::from_store(std::move(listed.error())));
  std::vector<ListedManifest> out;
  out.reserve(listed->size());
  for (store::ObjectEntry& entry : *listed) {
    auto got = co_await store::get_json<core::DatasetManifest>(engine.store(), entry.path);
    if (!got) co_return std::unexpected(EngineError::from_store(std::move(got.error())));
    if (!*got) continue;
    out.push_back({std::move(entry.path), entry.last_modified, std::move((*got)->document)});
  }
  co_return out;
}

// The later of when the manifest says it was made and when its document was written.
std::chrono::system_clock::time_point made_at(const ListedManifest& listed) {
  const auto created = listed.manifest.created_at.to_sys_time();
  // Without a usable creation time the document's write time decides alone.
  if (!created) return listed.written;
  // Taking the later time errs towards keeping: a manifest created at 10:00 but written at 12:00
  // ages from 12:00.
  return std::max(listed.written, std::chrono::time_point_cast<std::chrono::system_clock::duration>(*created));
}

// Puts each manifest on exactly one side, kept or removed. Kept ones go on protecting the
// generation and files they name, so a manifest wrongly left out of `kept` would expose its files
// to the sweep.
SortedManifests sort_manifests(const std::vector<ListedManifest>& manifests, const core::Pins& pins,
                               const core::UtcDateTime& now, std::chrono::system_clock::time_point wall_now,
                               std::chrono::nanoseconds grace) {
  SortedManifests sorted;
  for (const ListedManifest& listed : manifests) {
    const core::DatasetManifest& m = listed.manifest;
    // A live result goes by its own expiry rule, whatever its age against `grace`. Its tombstone
    // falls to the other branch and is judged like an ordinary version.
    if (core::is_live_result(m.origin) && !core::is_tombstone(m)) {
      if (!core::is_removable_live_result(m, pins, now)) {
        sorted.kept.push_back(&listed);
        continue;
      }
      ++sorted.removed_live_results;
    } else {
      // All three conditions must hold. With current at 9 and a grace of 24 hours, an unpinned
      // version 7 made 30 hours ago is superseded, one made 20 hours ago is not, and version 9 or
      // higher is kept at any age.
      const bool superseded = !core::is_pinned(pins, m.version) && m.version < pins.current &&
                              wall_now - made_at(listed) >= grace;
      if (!superseded) {
        sorted.kept.push_back(&listed);
        continue;
      }
      // Listed twice on purpose: in `kept` so that what it names stays referenced during this
      // pass, and in `tombstones` so that it can be closed once the receipts have been swept.
      if (core::is_tombstone(m)) {
        sorted.kept.push_back(&listed);
        sorted.tombstones.push_back(&listed);
        continue;
      }
      ++sorted.removed_versions_count;
    }
    sorted.removed_paths.push_back(listed.path);
    sorted.removed_versions.insert(m.version);
  }
  return sorted;
}

// The versions that the receipts at `paths` name. Bytes that do not read as a receipt answer for
// no operation, as for the commit path, and name nothing.
asio::awaitable<Result<std::set<std::uint64_t>>> versions_named_by(Engine& engine,
                                                                   const std::vector<std::string>& paths) {
  std::set<std::uint64_t> named;
  for (const std::string& path : paths) {
    auto got = co_await engine.store().get_object(path);
    // A failed read is returned, not skipped: treating the receipt as naming nothing could let a
    // tombstone go that it still names.
    if (!got) co_return std::unexpected(EngineError::from_store(std::move(got.error())));
    if (!*got) continue;
    auto receipt = store::decode_json<core::Receipt>(path, (*got)->bytes);
    if (receipt && receipt->manifest_version) named.insert(*receipt->manifest_version);
  }
  co_return named;
}

// Adds to `out` after each step that succeeds and returns at the first failure. What earlier steps
// deleted stays deleted; the next pass reads the store afresh and goes on from there.
asio::awaitable<Result<void>> clean_up_under_lease(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                   const store::Lease& lease, DatasetCleanup& out) {
  // Taken once, so that all manifests are measured against the same moment.
  const auto wall_now = engine.clock().wall_now();
  const core::UtcDateTime now = utc_now(engine);
  const EngineSettings& settings = engine.settings();

  auto base = co_await read_dataset_pins(engine, tenant, dataset);
  if (!base) co_return std::unexpected(std::move(base.error()));
  auto current = co_await read_manifest(engine, tenant, dataset, base->value.current);
  if (!current) co_return std::unexpected(std::move(current.error()));
  auto manifests = co_await read_manifests(engine, tenant, dataset);
  if (!manifests) co_return std::unexpected(std::move(manifests.error()));
  // Judged against the pins as they stand after the reads, so that a pin written meanwhile counts.
  auto judged = co_await read_dataset_pins(engine, tenant, dataset);
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  const core::Pins& pins = judged->value;
  // `current` was read for the earlier pins. If they moved from 5 to 6 meanwhile, the listing may
  // not show manifest 6, its files would count as unreferenced and the sweep could delete them, so
  // the cleanup stops before deleting anything.
  if (pins.current != base->value.current)
    co_return std::unexpected(
        EngineError::concurrent_update(fmt::format("dataset {} was published by another writer", dataset)));

  const SortedManifests sorted = sort_manifests(*manifests, pins, now, wall_now, settings.deleted_retention);
  // The runs first: once their manifests are gone nothing would name those versions again, and a
  // run left behind would point at nothing for good.
  auto runs = co_await drop_runs_of(engine, tenant, dataset, pins, sorted.removed_versions);
  if (!runs) co_return std::unexpected(std::move(runs.error()));
  // Manifests go before their files. A stop in between leaves files that no manifest names, which
  // a later sweep can find; the other order would leave manifests naming files that are gone.
  auto deleted = co_await delete_listed_objects(engine, dataset, lease, sorted.removed_paths);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // Done only after the delete succeeded, so that the caches do not go on holding versions whose
  // manifests are gone.
  forget_dataset_versions(engine.caches(), tenant, dataset, sorted.removed_versions);
  out.removed_versions += sorted.removed_versions_count;
  out.removed_live_results += sorted.removed_live_results;

  const std::uint32_t generation = current->generation;
  std::set<std::uint32_t> generations;
  std::set<std::string> files;
  // Collects what must stay. With current generation 3, a kept manifest of generation 2 saves that
  // whole generation but adds no paths, since only the current generation is swept file by file;
  // generation 1, named by no kept manifest, goes entirely.
  auto reference = [&](const core::DatasetManifest& m) {
    generations.insert(m.generation);
    if (m.generation != generation) return;
    for (const auto& f : m.chunks) files.insert(f.path);
    for (const auto* list : {&m.deltas, &m.history, &m.index_deltas})
      for (const auto& f : *list) files.insert(f.path);
    for (const auto& f : m.indexes) files.insert(f.path);
  };
  // The current version counts whether or not the listing showed its document.
  reference(*current);
  for (const ListedManifest* kept : sorted.kept) reference(kept->manifest);
  auto gone = co_await remove_unreferenced_generations(engine, tenant, dataset, generations, lease);
  if (!gone) co_return std::unexpected(std::move(gone.error()));
  out.removed_generations += *gone;
  // Runs after `files` is complete, since a path missing from it counts as unreferenced. Its
  // result also carries the receipts that remain, which the tombstone step needs.
  auto swept = co_await sweep_current_generation(engine, tenant, dataset, generation, files, wall_now, lease);
  if (!swept) co_return std::unexpected(std::move(swept.error()));
  out.removed_files += swept->removed_files;
  out.removed_receipts += swept->removed_receipts;

  // Comes after the sweep, because a receipt removed there no longer holds a tombstone back. With
  // tombstones 4 and 6 and a remaining receipt that names 6, only 4 goes.
  if (!sorted.tombstones.empty()) {
    auto named = co_await versions_named_by(engine, swept->kept_receipts);
    if (!named) co_return std::unexpected(std::move(named.error()));
    std::vector<std::string> paths;
    std::set<std::uint64_t> versions;
    for (const ListedManifest* tombstone : sorted.tombstones) {
      if (named->contains(tombstone->manifest.version)) continue;
      paths.push_back(tombstone->path);
      versions.insert(tombstone->manifest.version);
    }
    // Runs before manifests here too, for the same reason as above.
    auto closed_runs = co_await drop_runs_of(engine, tenant, dataset, pins, versions);
    if (!closed_runs) co_return std::unexpected(std::move(closed_runs.error()));
    auto closed = co_await delete_listed_objects(engine, dataset, lease, paths);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    forget_dataset_versions(engine.caches(), tenant, dataset, versions);
    // Closed tombstones count as removed versions, on top of the superseded ones added earlier.
    out.removed_versions += paths.size();
  }

  auto uploads = co_await remove_abandoned_appends(engine, tenant, dataset, lease);
  if (!uploads) co_return std::unexpected(std::move(uploads.error()));
  out.removed_files += *uploads;

  // The cast cuts off any fraction of a second.
  const auto leftover_age = std::chrono::duration_cast<std::chrono::seconds>(settings.orphan_file_age);
  auto leftovers = co_await engine.store().remove_leftovers(dataset_dir_path(tenant, dataset), leftover_age);
  if (!leftovers) co_return std::unexpected(EngineError::from_store(std::move(leftovers.error())));
  out.removed_leftovers += *leftovers;
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<SavedVersionIds>> saved_version_ids(Engine& engine, std::uint64_t tenant) {
  // The counter is read before the listing. The other way round, a version created between the two
  // reads would be numbered below next_id yet not listed, and so look orphaned.
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  SavedVersionIds out{catalog->next_saved_version_id, {}};
  const std::string folder = saved_versions_folder(tenant);
  auto listed = co_await engine.store().list_objects(folder);
  if (!listed) co_return std::unexpected(EngineError::from_store(std::move(listed.error())));
  for (const store::ObjectEntry& entry : *listed) {
    // The extra 1 skips the slash after the folder: for folder "a/b", the path "a/b/12.json"
    // leaves "12.json".
    const std::string_view name = std::string_view(entry.path).substr(folder.size() + 1);
    // A remaining slash means the object lies in a subfolder and is no saved-version document of
    // this folder.
    if (name.find('/') != std::string_view::npos) continue;
    if (auto id = saved_version_file_id(name)) out.ids.insert(*id);
  }
  co_return out;
}

asio::awaitable<Result<DatasetCleanup>> clean_up_dataset(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                         const SavedVersionIds& saved) {
  DatasetCleanup out;
  auto pins = co_await read_dataset_pins(engine, tenant, dataset);
  if (!pins) co_return std::unexpected(std::move(pins.error()));
  auto shares = co_await stale_shares(engine, tenant, dataset, pins->value);
  if (!shares) co_return std::unexpected(std::move(shares.error()));
  auto orphaned = co_await orphaned_saved_pins(engine, tenant, pins->value, saved);
  if (!orphaned) co_return std::unexpected(std::move(orphaned.error()));
  if (!shares->empty() || !orphaned->empty()) {
    // Erases from the pins as they are when the change is applied; an entry already gone by then
    // is simply not found. The captured lists must live until the update has finished, which the
    // co_await below ensures.
    PinsChange drop = [&shares, &orphaned](core::Pins& fresh) {
      for (const std::uint64_t report : *shares) fresh.shares.erase(report);
      for (const std::uint64_t id : *orphaned) fresh.saved.erase(id);
    };
    auto updated = co_await update_dataset_pins(engine, tenant, dataset, std::move(drop));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
  }

  // Tries for the lease only now, since the pin changes above do not need it and stand even if it
  // is held.
  auto lease = co_await try_acquire_dataset_lease(engine, tenant, dataset);
  if (!lease) {
    // A held lease is a normal outcome: the caller gets `busy` with zero counts instead of an
    // error.
    if (lease.error().kind != EngineError::Kind::Busy) co_return std::unexpected(std::move(lease.error()));
    out.busy = true;
    co_return out;
  }
  auto cleaned = co_await clean_up_under_lease(engine, tenant, dataset, *lease, out);
  // Released before the outcome is checked, so that a failed cleanup does not keep the dataset
  // locked.
  co_await store::release_lease(std::move(*lease));
  if (!cleaned) co_return std::unexpected(std::move(cleaned.error()));
  if (out.removed_live_results != 0) log_events::expired_live_results_removed(tenant, dataset, out.removed_live_results);
  co_return out;
}

}  // namespace tabrix::engine
