#pragma once
// The engine: what every engine operation works with — the document store, the channel of change
// notices, the caches in front of the store, the clocks and the source of randomness. Built once per server (or desktop
// library) and shared by every task that serves it.
//
// The caches hold nothing that is not also stored; a miss reads the store, and nothing is written
// back from a cache. They start empty whenever an engine is built.

#include <chrono>
#include <cstdint>
#include <memory>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/workspace/engine_event.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/caches/bounded_cache.hpp"
#include "tabrix-engine/events.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"
#include "tabrix-engine/caches/ttl_map.hpp"
#include "tabrix-engine/views/kept_records.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::engine {

/// The caches' budgets and lifetimes, from the server's settings.
struct CacheSettings {
  std::uint64_t shared_cache_bytes = 67'108'864;  ///< a third each to the manifest, delta-map and key-map caches
  std::uint64_t delta_file_cache_bytes = 67'108'864;
  std::uint64_t index_cache_bytes = 67'108'864;
  std::uint64_t chunk_cache_bytes = 268'435'456;
  std::chrono::nanoseconds document_cache_ttl = std::chrono::seconds(1);  ///< pins, schemas, report states
  std::chrono::nanoseconds cache_entry_ttl = std::chrono::seconds(600);   ///< every bounded cache
};

/// The engine's settings, fixed when it is built. Only the cache settings and the home come from
/// the server's configuration; the server state fixes the rest, so they are built from those two.
struct EngineSettings {
  // Implicit: a configuration's cache settings are all an engine needs to be built.
  EngineSettings(CacheSettings cache_settings = {}, core::BindingHome served_home = core::BindingHome::Local)
      : caches(cache_settings), home(served_home) {}

  std::chrono::nanoseconds lease_ttl = std::chrono::seconds(30);  ///< every store lease the engine takes
  std::chrono::nanoseconds lease_wait = std::chrono::seconds(10);  ///< how long taking a held lease retries
  /// The run tag every holder id of the engine's leases begins with (dataset_store/dataset_leases.hpp);
  /// empty: none, each holder id all random.
  std::string run_tag;
  std::chrono::nanoseconds edit_lock_ttl = std::chrono::seconds(300);  ///< a report edit lock's lifetime
  std::chrono::nanoseconds receipt_retention = std::chrono::seconds(86'400);  ///< commit receipts kept this long
  std::chrono::nanoseconds deleted_retention = std::chrono::seconds(86'400);  ///< deleted datasets purged after
  std::chrono::nanoseconds orphan_file_age = std::chrono::seconds(3'600);  ///< unlisted files removed after
  CacheSettings caches;
  std::uint64_t max_commit_batch = 1'000;  ///< the most queued operations one commit takes
  std::uint64_t compact_after_deltas = 32;  ///< delta files that make a generation due for compaction
  std::size_t run_logs_kept = 2'000;  ///< the run records of a workspace the run-log trim keeps
  core::BindingHome home = core::BindingHome::Local;  ///< the home whose dataset sources this engine serves
};

/// (tenant, dataset, manifest version)
struct ManifestKey {
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::uint64_t version = 0;
  friend auto operator<=>(const ManifestKey&, const ManifestKey&) = default;
};

/// One published manifest's data: (tenant, dataset, its `version`, its `commitId`).
struct GenerationKey {
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::uint64_t version = 0;
  std::string commit_id;
  friend auto operator<=>(const GenerationKey&, const GenerationKey&) = default;
};

/// One stored frame: the path and checksum its manifest records, in one dataset.
struct FrameKey {
  std::string path;
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::uint32_t checksum = 0;
  friend auto operator<=>(const FrameKey&, const FrameKey&) = default;
};

/// One column of one stored chunk (views/chunk_columns.hpp): the chunk's frame as `FrameKey` names
/// it, the field and the form it is read in (`kCellsForm`, `kMarksForm` or a formula type's value).
struct ColumnKey {
  std::string path;
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::uint32_t checksum = 0;
  std::uint32_t field_id = 0;
  std::uint8_t form = 0;
  static constexpr std::uint8_t kCellsForm = 254;
  static constexpr std::uint8_t kMarksForm = 255;
  friend auto operator<=>(const ColumnKey&, const ColumnKey&) = default;
};
struct ChunkColumn;

/// An index file as of the last index-delta file applied on top of it (sequence and checksum 0
/// when none was).
struct IndexKey {
  std::string path;
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::uint32_t checksum = 0;
  std::uint64_t last_delta_sequence = 0;
  std::uint32_t last_delta_checksum = 0;
  friend auto operator<=>(const IndexKey&, const IndexKey&) = default;
};

/// A generation's delta records by record id: the last record its delta files give for each.
using DeltaMap = std::map<std::uint64_t, core::Record>;
/// A generation's record ids by key text.
using KeyMap = std::unordered_map<std::string, std::uint64_t>;

/// Whether a report exists with a current manifest not marked deleted, and one number of that manifest.
using ReportState = std::pair<bool, std::uint64_t>;

/// What the retention job found a dataset's rule removes from one of its versions on one day.
/// Whether a snapshot key stays depends only on the key, the rule and the day, and a published
/// version never changes, so the same plan holds for as long as all of these are the same; the
/// job runs on every maintenance pass and would otherwise read every row of the dataset each time.
struct RetentionPlanMemo {
  std::uint64_t manifest_version = 0;  ///< the current version when the plan was made
  std::int64_t day = 0;                ///< the plan's today, in days since 1970-01-01 (UTC)
  core::SnapshotRetention rule;
  core::FieldDef column;  ///< the snapshot column the keys were read from
  core::DateTimeMode date_time_mode = core::DateTimeMode::WallClock;  ///< how the column's texts read
  /// The snapshot keys the rule removes, ascending by bytes; never null.
  std::shared_ptr<const std::set<std::string>> removed_keys;
};

struct EngineCaches {
  explicit EngineCaches(const CacheSettings& settings);

  CacheSettings settings;
  BoundedCache<ManifestKey, core::DatasetManifest> manifest_cache;
  BoundedCache<GenerationKey, DeltaMap> delta_map_cache;
  BoundedCache<GenerationKey, KeyMap> key_map_cache;
  BoundedCache<FrameKey, std::vector<core::DeltaEntry>> delta_file_cache;  ///< one delta file's lines
  /// Decoded indexes, with their later index-delta files applied: five eighths of
  /// `index_cache_bytes`.
  BoundedCache<IndexKey, core::IndexState> index_cache;
  /// Index files read for lookups (`core::IndexFilePostings`), no delta applied: the rest of
  /// `index_cache_bytes`, since a file held so weighs a small part of its decoded state.
  BoundedCache<IndexKey, core::IndexFilePostings> index_file_cache;
  /// For an index file of `index_file_cache`: its keys that an equality of plain
  /// texts reads back one by one (views/filter_index_answers.hpp), found once per file; the last
  /// eighth of `index_cache_bytes`.
  BoundedCache<IndexKey, std::vector<std::string>> index_unsettled_cache;
  BoundedCache<FrameKey, core::DecodedChunk> chunk_cache;
  /// Typed columns of chunks (views/chunk_columns.hpp): fifteen sixteenths of a budget of
  /// `chunk_cache_bytes` of their own; the column reads leave frames out of `chunk_cache`.
  BoundedCache<ColumnKey, ChunkColumn> column_cache;
  /// The rest of the column reads' budget: the records a read for a change kept of each chunk it
  /// read (`KeptRecords`), so that its commit finds them without reading the chunk again.
  BoundedCache<FrameKey, KeptRecords> kept_record_cache;
  TtlMap<std::shared_ptr<const core::Pins>> pins_cache;
  TtlMap<std::shared_ptr<const core::DatasetSchema>> schema_cache;
  TtlMap<ReportState> report_state_cache;
  /// One entry per dataset whose retention rule was planned, the latest plan; no budget and no
  /// lifetime, since a stale entry only fails to match.
  ShardedMap<RetentionPlanMemo> retention_plans;
};

/// The maintenance visit's note that a dataset was cleaned up: the visit's marker and when.
struct MaintenanceMark {
  std::uint64_t marker = 0;
  std::chrono::steady_clock::time_point at;
};

/// The personal-data fields of a dataset as of one manifest version.
struct PersonalDataFields {
  std::uint64_t manifest_version = 0;
  std::shared_ptr<const std::set<std::string>> fields;
};

/// Runs the queries of live datasets; the server state installs one (live_runner.hpp).
class LiveRunner;

/// A dataset's commit queue and drain lock (commit_queue.hpp).
struct CommitSlot;

/// Every instant an engine operation stamps or compares comes from `clock()`, and every random
/// choice from `random()`, so a test that fixes both fixes what the engine writes; secrets (link
/// tokens and tags) come from `token_source()` alone, never from `random()`. Safe to share
/// across threads: the caches, the maps, the events and the source of randomness guard themselves,
/// and the settings never change after construction.
class Engine {
 public:
  Engine(store::DocumentStore store, const EngineSettings& settings, std::shared_ptr<const qvr::platform::Clock> clock,
         std::shared_ptr<qvr::platform::Random> random = qvr::platform::entropy_random(),
         std::shared_ptr<qvr::platform::TokenSource> tokens = qvr::platform::secure_token_source());

  [[nodiscard]] const store::DocumentStore& store() const noexcept { return store_; }
  [[nodiscard]] const EngineSettings& settings() const noexcept { return settings_; }
  [[nodiscard]] EngineEvents& events() noexcept { return events_; }
  [[nodiscard]] EngineCaches& caches() noexcept { return caches_; }
  [[nodiscard]] const qvr::platform::Clock& clock() const noexcept { return *clock_; }
  /// The same clock, for what keeps its own handle (a lease's renewal).
  [[nodiscard]] const std::shared_ptr<const qvr::platform::Clock>& shared_clock() const noexcept { return clock_; }
  [[nodiscard]] qvr::platform::Random& random() const noexcept { return *random_; }
  /// The source of every secret the engine hands out (platform/random.hpp).
  [[nodiscard]] qvr::platform::TokenSource& token_source() const noexcept { return *tokens_; }
  /// The pool that runs blocking and CPU-heavy calls: the store's own.
  [[nodiscard]] qvr::platform::BlockingPool& blocking_pool() const noexcept { return *store_.pool(); }

  /// Written by the maintenance visit after a clean-up that succeeded; never emptied.
  ShardedMap<MaintenanceMark> maintenance_marks;
  ShardedMap<PersonalDataFields> personal_data_cache;
  /// One slot per dataset committed to since the engine was built; never emptied.
  ShardedMap<std::shared_ptr<CommitSlot>> commit_slots;
  /// By (tenant, 0): how many catalog writes of the tenant this engine has announced; never
  /// emptied (catalog/catalog.hpp, `catalog_write_count`).
  ShardedMap<std::uint64_t> catalog_writes;

  /// Replaces the live runner. A read that already took the old one keeps it to its end.
  void set_live_runner(std::shared_ptr<LiveRunner> runner);
  /// The installed runner, or nothing before the server state installs one.
  [[nodiscard]] std::shared_ptr<LiveRunner> live_runner() const;

 private:
  store::DocumentStore store_;
  EngineSettings settings_;
  EngineEvents events_;
  EngineCaches caches_;
  std::shared_ptr<const qvr::platform::Clock> clock_;
  std::shared_ptr<qvr::platform::Random> random_;
  std::shared_ptr<qvr::platform::TokenSource> tokens_;
  mutable std::shared_mutex live_runner_mutex_;
  std::shared_ptr<LiveRunner> live_runner_;
};

/// A new engine, shared by every task of the server that builds it. Its change-notice channel has
/// no receiver yet: notices sent before the first subscription are dropped.
[[nodiscard]] std::shared_ptr<Engine> new_engine(store::DocumentStore store, const EngineSettings& settings,
                                                 std::shared_ptr<const qvr::platform::Clock> clock,
                                                 std::shared_ptr<qvr::platform::Random> random =
                                                     qvr::platform::entropy_random());

/// A receiver of the notices sent from now on, woken on `executor`.
[[nodiscard]] EngineEventReceiver subscribe_engine_events(Engine& engine, boost::asio::any_io_executor executor);

/// Whether the maintenance visit should clean up (tenant, dataset): there is no mark for it, the
/// mark has another marker (the dataset changed), or the mark is at least the smaller of
/// `receipt_retention` and `orphan_file_age` old — the earliest any of its files can fall due.
[[nodiscard]] bool dataset_needs_maintenance(const Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                             std::uint64_t marker);

/// The engine's wall clock now, in UTC with nanoseconds.
[[nodiscard]] core::UtcDateTime utc_now(const Engine& engine);

/// The manifest cache's weight of `manifest`: 256 + 160 per listed chunk, delta, history, index
/// and index-delta file.
[[nodiscard]] std::uint64_t manifest_weight(const core::DatasetManifest& manifest) noexcept;

/// The delta-map cache's weight of a generation: 64 + 4 × the stored bytes of its delta files.
[[nodiscard]] std::uint64_t delta_map_weight(const core::DatasetManifest& manifest) noexcept;
/// The key-map cache's weight: 64 + (48 + the key's length) per entry.
[[nodiscard]] std::uint64_t key_map_weight(const KeyMap& keys) noexcept;
/// The delta-file cache's weight of a file read from the store: 64 + 2 × its JSON text's length.
[[nodiscard]] std::uint64_t delta_file_weight(std::uint64_t json_length) noexcept;
/// The delta-file cache's weight of the lines a commit wrote: 64 + (128 + 48 × fields) per record.
[[nodiscard]] std::uint64_t delta_file_weight(const std::vector<core::DeltaEntry>& entries) noexcept;
/// The index cache's weight: 128 + (96 + key + label + the id set's portable size as held) per posting.
[[nodiscard]] std::uint64_t index_cache_weight(const core::IndexState& index) noexcept;
/// The chunk cache's weight: 64 + 16 per entry + the JSON section's length.
[[nodiscard]] std::uint64_t chunk_weight(const core::DecodedChunk& chunk) noexcept;
/// The kept-record cache's weight: 64 + (136 + 48 × fields) per record, as a delta file's lines weigh.
[[nodiscard]] std::uint64_t kept_records_weight(const KeptRecords& records) noexcept;

/// The pins or schema of (tenant, dataset) while fresh.
[[nodiscard]] std::shared_ptr<const core::Pins> ttl_cache_get_pins(Engine& engine, std::uint64_t tenant,
                                                                   std::uint64_t dataset);
[[nodiscard]] std::shared_ptr<const core::DatasetSchema> ttl_cache_get_schema(Engine& engine, std::uint64_t tenant,
                                                                              std::uint64_t dataset);
/// Puts a schema unconditionally; nothing with a zero lifetime.
void ttl_cache_put(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                   std::shared_ptr<const core::DatasetSchema> schema);
/// Puts pins unless the cached entry is fresh and has the larger `nextVersion`, so a slow reader
/// never pushes back newer pins; nothing with a zero lifetime.
void ttl_cache_put_if_newer(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                            std::shared_ptr<const core::Pins> pins);
/// Drops the cached schema of (tenant, dataset).
void ttl_cache_remove(Engine& engine, std::uint64_t tenant, std::uint64_t dataset);
/// The report state of (tenant, report) while fresh.
[[nodiscard]] std::optional<ReportState> report_ttl_cache_get(Engine& engine, std::uint64_t tenant,
                                                              std::uint64_t report);
/// Puts a report state unconditionally; nothing with a zero lifetime.
void report_ttl_cache_put(Engine& engine, std::uint64_t tenant, std::uint64_t report, ReportState state);
/// Drops the per-document entries that `event` makes stale: records changed → the dataset's pins;
/// dataset replaced → its pins and schema; definition changed → the report's state.
void drop_ttl_entries_for_event(Engine& engine, const core::EngineEvent& event);


/// What the bounded caches hold, by their entries' weights, and the sum of their budgets.
struct CacheWeight {
  std::uint64_t used = 0;
  std::uint64_t budget = 0;
};
[[nodiscard]] CacheWeight cache_weight(const EngineCaches& caches);

/// Drops every cached entry of (tenant, dataset) from the pins and schema maps, the retention
/// plans and the seven bounded caches, after its stored files were purged. Report states and personal-data fields stay.
/// Readers keep the values they already took. One cache's lock at a time.
void invalidate_dataset_caches(EngineCaches& caches, std::uint64_t tenant, std::uint64_t dataset);
/// Drops the cached manifests, overlays and key maps of the `versions` of (tenant, dataset), after
/// their manifests were removed from the store: a reader pinned to one of them is then told it is
/// gone, as an engine that opens the store afresh tells it. Files other versions share stay cached.
void forget_dataset_versions(EngineCaches& caches, std::uint64_t tenant, std::uint64_t dataset,
                             const std::set<std::uint64_t>& versions);
/// Drops every cached entry of the workspace `tenant`, report states and personal-data fields
/// included, after the workspace was deleted. The maintenance marks stay.
void invalidate_tenant_caches(Engine& engine, std::uint64_t tenant);

}  // namespace tabrix::engine
