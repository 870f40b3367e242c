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
#include <tuple>
#include <utility>

#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/workspace/engine_event.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/bounded_cache.hpp"
#include "tabrix-engine/events.hpp"
#include "tabrix-engine/random.hpp"
#include "tabrix-engine/ttl_map.hpp"
#include "tabrix-store/clock.hpp"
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

/// (tenant, dataset, manifest version)
using ManifestKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

/// Whether a report exists with a current manifest not marked deleted, and one number of that manifest.
using ReportState = std::pair<bool, std::uint64_t>;

struct EngineCaches {
  explicit EngineCaches(const CacheSettings& settings);

  CacheSettings settings;
  BoundedCache<ManifestKey, core::DatasetManifest> manifest_cache;
  TtlMap<std::shared_ptr<const core::Pins>> pins_cache;
  TtlMap<std::shared_ptr<const core::DatasetSchema>> schema_cache;
  TtlMap<ReportState> report_state_cache;
};

/// Every instant an engine operation stamps or compares comes from `clock()`, and every random
/// choice from `random()`, so a test that fixes both fixes what the engine writes. Safe to share
/// across threads: the caches, the events and the source of randomness guard themselves.
class Engine {
 public:
  Engine(store::DocumentStore store, const CacheSettings& settings, std::shared_ptr<const store::Clock> clock,
         std::shared_ptr<Random> random = entropy_random());

  [[nodiscard]] const store::DocumentStore& store() const noexcept { return store_; }
  [[nodiscard]] EngineEvents& events() noexcept { return events_; }
  [[nodiscard]] EngineCaches& caches() noexcept { return caches_; }
  [[nodiscard]] const store::Clock& clock() const noexcept { return *clock_; }
  [[nodiscard]] Random& random() const noexcept { return *random_; }

 private:
  store::DocumentStore store_;
  EngineEvents events_;
  EngineCaches caches_;
  std::shared_ptr<const store::Clock> clock_;
  std::shared_ptr<Random> random_;
};

/// The engine's wall clock now, in UTC with nanoseconds.
[[nodiscard]] core::UtcDateTime utc_now(const Engine& engine);

/// The manifest cache's weight of `manifest`: 256 + 160 per listed chunk, delta, history, index
/// and index-delta file.
[[nodiscard]] std::uint64_t manifest_weight(const core::DatasetManifest& manifest) noexcept;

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
/// Drops the per-document entries that `event` makes stale: records changed → the dataset's pins;
/// dataset replaced → its pins and schema; definition changed → the report's state.
void drop_ttl_entries_for_event(Engine& engine, const core::EngineEvent& event);

}  // namespace tabrix::engine
