/*
 * Builds the shared Engine and holds the helpers around its caches: budgets, weights for cached
 * values, and the check for whether a dataset is due for maintenance. The caches for pins, schemas
 * and report states follow one pattern: a put stamps the entry with the engine clock, a get passes
 * the allowed age, and a zero age turns storing off. Engine events remove the entries they make
 * stale.
 */
#include "tabrix-engine/engine.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace tabrix::engine {

// Splits the byte budgets. The shared one is cut into thirds, rounded down. An index budget of 800
// becomes 500, 200 and 100; subtracting the same quotients makes the parts add up exactly.
// chunk_cache gets chunk_cache_bytes in full, and column_cache and kept_record_cache share that
// amount a second time, so the setting does not bound their sum.
EngineCaches::EngineCaches(const CacheSettings& s)
    : settings(s),
      manifest_cache(s.shared_cache_bytes / 3, s.cache_entry_ttl),
      delta_map_cache(s.shared_cache_bytes / 3, s.cache_entry_ttl),
      key_map_cache(s.shared_cache_bytes / 3, s.cache_entry_ttl),
      delta_file_cache(s.delta_file_cache_bytes, s.cache_entry_ttl),
      index_cache(s.index_cache_bytes - s.index_cache_bytes / 4 - s.index_cache_bytes / 8, s.cache_entry_ttl),
      index_file_cache(s.index_cache_bytes / 4, s.cache_entry_ttl),
      index_unsettled_cache(s.index_cache_bytes / 8, s.cache_entry_ttl),
      chunk_cache(s.chunk_cache_bytes, s.cache_entry_ttl),
      column_cache(s.chunk_cache_bytes - s.chunk_cache_bytes / 16, s.cache_entry_ttl),
      kept_record_cache(s.chunk_cache_bytes / 16, s.cache_entry_ttl) {}

Engine::Engine(store::DocumentStore store, const EngineSettings& settings, std::shared_ptr<const qvr::platform::Clock> clock,
               std::shared_ptr<qvr::platform::Random> random, std::shared_ptr<qvr::platform::TokenSource> tokens)
    : store_(std::move(store)),
      settings_(settings),
      events_(kEngineEventCapacity),
      caches_(settings.caches),
      clock_(std::move(clock)),
      random_(std::move(random)),
      tokens_(std::move(tokens)) {}

void Engine::set_live_runner(std::shared_ptr<LiveRunner> runner) {
  std::shared_ptr<LiveRunner> old;
  {
    std::unique_lock lock(live_runner_mutex_);
    old = std::exchange(live_runner_, std::move(runner));
  }
  // `old` goes here, outside the lock: its destructor may take time or locks of its own.
}

// Returns a copy of the pointer made under the lock, so the caller's runner stays alive even if
// set_live_runner replaces it meanwhile.
std::shared_ptr<LiveRunner> Engine::live_runner() const {
  std::shared_lock lock(live_runner_mutex_);
  return live_runner_;
}

std::shared_ptr<Engine> new_engine(store::DocumentStore store, const EngineSettings& settings,
                                   std::shared_ptr<const qvr::platform::Clock> clock,
                                   std::shared_ptr<qvr::platform::Random> random) {
  return std::make_shared<Engine>(std::move(store), settings, std::move(clock), std::move(random));
}

EngineEventReceiver subscribe_engine_events(Engine& engine, boost::asio::any_io_executor executor) {
  return engine.events().subscribe(std::move(executor));
}

// True when there is no mark, when the mark was made for a different marker, or when it is at
// least as old as the shorter of the two settings. With settings of 10 and 30 minutes, a matching
// mark holds for less than 10 minutes.
bool dataset_needs_maintenance(const Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                               std::uint64_t marker) {
  const auto interval = std::min(engine.settings().receipt_retention, engine.settings().orphan_file_age);
  const auto mark = engine.maintenance_marks.get({tenant, dataset});
  if (!mark || mark->marker != marker) return true;
  const auto now = engine.clock().now();
  // A mark dated ahead of the clock reading counts as age zero, not as a negative age.
  const auto age = now > mark->at ? std::chrono::nanoseconds(now - mark->at) : std::chrono::nanoseconds(0);
  return age >= interval;
}

// Reads the wall clock, whereas cache and maintenance ages are measured with the clock's now().
core::UtcDateTime utc_now(const Engine& engine) {
  return core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(engine.clock().wall_now()));
}

// A fixed base plus a flat charge for each listed file, so ten files weigh 256 + 1600 = 1856.
std::uint64_t manifest_weight(const core::DatasetManifest& m) noexcept {
  const std::uint64_t files =
      m.chunks.size() + m.deltas.size() + m.history.size() + m.indexes.size() + m.index_deltas.size();
  return 256 + 160 * files;
}

// Works from the sizes recorded in the manifest, so no delta has to be read: deltas of 100 and 150
// bytes give 64 + 4 * 250 = 1064.
std::uint64_t delta_map_weight(const core::DatasetManifest& m) noexcept {
  std::uint64_t bytes = 0;
  for (const auto& delta : m.deltas) bytes += delta.bytes;
  return 64 + 4 * bytes;
}

// Visits each key, so the cost grows with the map; a key of 10 characters adds 58.
std::uint64_t key_map_weight(const KeyMap& keys) noexcept {
  std::uint64_t weight = 64;
  for (const auto& [key, id] : keys) weight += 48 + key.size();
  return weight;
}

std::uint64_t delta_file_weight(std::uint64_t json_length) noexcept { return 64 + 2 * json_length; }

// Counts fields, not the size of their values: two entries of three fields give 64 + 2 * (128 +
// 144) = 608. The overload above needs only the JSON length, and the two need not agree.
std::uint64_t delta_file_weight(const std::vector<core::DeltaEntry>& entries) noexcept {
  std::uint64_t weight = 64;
  for (const auto& entry : entries) weight += 128 + 48 * entry.record.fields.size();
  return weight;
}

std::uint64_t index_cache_weight(const core::IndexState& index) noexcept {
  std::uint64_t weight = 128;
  for (const auto& [key, posting] : index.postings) {
    weight += 96 + key.size() + posting.label.size() + posting.ids.held_serialized_size();
  }
  return weight;
}

// Field values are not measured here either; a record with two fields adds 136 + 96 = 232.
std::uint64_t kept_records_weight(const KeptRecords& records) noexcept {
  std::uint64_t weight = 64;
  for (const auto& [id, record] : records) weight += 136 + 48 * record.fields.size();
  return weight;
}

std::uint64_t chunk_weight(const core::DecodedChunk& chunk) noexcept {
  return 64 + 16 * chunk.entries.size() + chunk.json_section().size();
}

// The allowed age is applied here, at the read. A lookup that finds nothing usable gives null, so
// the caller has only the pointer to test.
std::shared_ptr<const core::Pins> ttl_cache_get_pins(Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  auto& caches = engine.caches();
  return caches.pins_cache.get({tenant, dataset}, engine.clock().now(), caches.settings.document_cache_ttl)
      .value_or(nullptr);
}

std::shared_ptr<const core::DatasetSchema> ttl_cache_get_schema(Engine& engine, std::uint64_t tenant,
                                                                std::uint64_t dataset) {
  auto& caches = engine.caches();
  return caches.schema_cache.get({tenant, dataset}, engine.clock().now(), caches.settings.document_cache_ttl)
      .value_or(nullptr);
}

void ttl_cache_put(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                   std::shared_ptr<const core::DatasetSchema> schema) {
  auto& caches = engine.caches();
  if (caches.settings.document_cache_ttl == std::chrono::nanoseconds::zero()) return;
  caches.schema_cache.put({tenant, dataset}, std::move(schema), engine.clock().now());
}

// Keeps older pins from replacing newer ones that are still fresh. With next_version 9 cached and
// fresh, 7 is turned away while 9 or 10 replaces it; a cached value past its lifetime gives way to
// any of them. `pins` must not be null.
void ttl_cache_put_if_newer(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                            std::shared_ptr<const core::Pins> pins) {
  auto& caches = engine.caches();
  const auto ttl = caches.settings.document_cache_ttl;
  if (ttl == std::chrono::nanoseconds::zero()) return;
  // Read before `pins` is moved away in the call below.
  const std::uint64_t next = pins->next_version;
  caches.pins_cache.put_unless({tenant, dataset}, std::move(pins), engine.clock().now(), ttl,
                               [next](const std::shared_ptr<const core::Pins>& cached, bool fresh) {
                                 return fresh && cached->next_version > next;
                               });
}

// Removes the schema only; the pins entry for the dataset stays.
void ttl_cache_remove(Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  engine.caches().schema_cache.remove({tenant, dataset});
}

std::optional<ReportState> report_ttl_cache_get(Engine& engine, std::uint64_t tenant, std::uint64_t report) {
  auto& caches = engine.caches();
  return caches.report_state_cache.get({tenant, report}, engine.clock().now(),
                                       caches.settings.document_cache_ttl);
}

void report_ttl_cache_put(Engine& engine, std::uint64_t tenant, std::uint64_t report, ReportState state) {
  auto& caches = engine.caches();
  if (caches.settings.document_cache_ttl == std::chrono::nanoseconds::zero()) return;
  caches.report_state_cache.put({tenant, report}, state, engine.clock().now());
}

// Record changes drop the pins but leave the schema cached, a replaced dataset loses both, and a
// changed definition loses the report's state. Other event types match no branch and have no
// effect.
void drop_ttl_entries_for_event(Engine& engine, const core::EngineEvent& event) {
  auto& caches = engine.caches();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, core::events::RecordsChanged>) {
          caches.pins_cache.remove({e.tenant, e.dataset_id});
        } else if constexpr (std::is_same_v<E, core::events::DatasetReplaced>) {
          caches.pins_cache.remove({e.tenant, e.dataset_id});
          caches.schema_cache.remove({e.tenant, e.dataset_id});
        } else if constexpr (std::is_same_v<E, core::events::DefinitionChanged>) {
          caches.report_state_cache.remove({e.tenant, e.report_id});
        }
      },
      static_cast<const core::EngineEvent::variant&>(event));
}

}  // namespace tabrix::engine
