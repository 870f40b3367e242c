#include "tabrix-engine/engine.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace tabrix::engine {

EngineCaches::EngineCaches(const CacheSettings& s)
    : settings(s), manifest_cache(s.shared_cache_bytes / 3, s.cache_entry_ttl) {}

Engine::Engine(store::DocumentStore store, const CacheSettings& settings, std::shared_ptr<const store::Clock> clock,
               std::shared_ptr<Random> random)
    : store_(std::move(store)),
      events_(kEngineEventCapacity),
      caches_(settings),
      clock_(std::move(clock)),
      random_(std::move(random)) {}

core::UtcDateTime utc_now(const Engine& engine) {
  return core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(engine.clock().wall_now()));
}

std::uint64_t manifest_weight(const core::DatasetManifest& m) noexcept {
  const std::uint64_t files =
      m.chunks.size() + m.deltas.size() + m.history.size() + m.indexes.size() + m.index_deltas.size();
  return 256 + 160 * files;
}

std::shared_ptr<const core::Pins> ttl_cache_get_pins(Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  auto& caches = engine.caches();
  return caches.pins_cache.get({tenant, dataset}, engine.clock().monotonic_now(), caches.settings.document_cache_ttl)
      .value_or(nullptr);
}

std::shared_ptr<const core::DatasetSchema> ttl_cache_get_schema(Engine& engine, std::uint64_t tenant,
                                                                std::uint64_t dataset) {
  auto& caches = engine.caches();
  return caches.schema_cache.get({tenant, dataset}, engine.clock().monotonic_now(), caches.settings.document_cache_ttl)
      .value_or(nullptr);
}

void ttl_cache_put(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                   std::shared_ptr<const core::DatasetSchema> schema) {
  auto& caches = engine.caches();
  if (caches.settings.document_cache_ttl == std::chrono::nanoseconds::zero()) return;
  caches.schema_cache.put({tenant, dataset}, std::move(schema), engine.clock().monotonic_now());
}

void ttl_cache_put_if_newer(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                            std::shared_ptr<const core::Pins> pins) {
  auto& caches = engine.caches();
  const auto ttl = caches.settings.document_cache_ttl;
  if (ttl == std::chrono::nanoseconds::zero()) return;
  const std::uint64_t next = pins->next_version;
  caches.pins_cache.put_unless({tenant, dataset}, std::move(pins), engine.clock().monotonic_now(), ttl,
                               [next](const std::shared_ptr<const core::Pins>& cached, bool fresh) {
                                 return fresh && cached->next_version > next;
                               });
}

void ttl_cache_remove(Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  engine.caches().schema_cache.remove({tenant, dataset});
}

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
