/*
 * Measures the engine's caches and drops entries from them by dataset, by dataset version or by
 * tenant. The byte-budgeted caches are visited through for_each_bounded_cache, so one added to
 * that list is covered here too; the other caches are named one by one in each function that
 * clears them.
 */
#include "tabrix-engine/engine.hpp"

#include "caches/bounded_caches.hpp"

namespace tabrix::engine {
namespace {

// Every bounded cache's key names its tenant and dataset by these members; paths, checksums and
// versions play no part in matching.
template <class Key>
bool of_dataset(const Key& key, std::uint64_t tenant, std::uint64_t dataset) {
  return key.tenant == tenant && key.dataset == dataset;
}

}  // namespace

CacheWeight cache_weight(const EngineCaches& caches) {
  CacheWeight weight;
  for_each_bounded_cache(caches, [&](const auto& cache) {
    weight.used += cache.used();
    weight.budget += cache.capacity();
  });
  return weight;
}

void invalidate_dataset_caches(EngineCaches& caches, std::uint64_t tenant, std::uint64_t dataset) {
  caches.pins_cache.remove({tenant, dataset});
  caches.schema_cache.remove({tenant, dataset});
  caches.retention_plans.remove({tenant, dataset});
  for_each_bounded_cache(caches, [&](auto& cache) {
    cache.remove_if([&](const auto& key) { return of_dataset(key, tenant, dataset); });
  });
}

void forget_dataset_versions(EngineCaches& caches, std::uint64_t tenant, std::uint64_t dataset,
                             const std::set<std::uint64_t>& versions) {
  if (versions.empty()) return;
  // Version numbers mean something just within one dataset, so tenant and dataset are compared as
  // well. With versions {3, 4}, entries of version 5 stay cached.
  const auto named = [&](const auto& key) { return of_dataset(key, tenant, dataset) && versions.contains(key.version); };
  caches.manifest_cache.remove_if(named);
  caches.delta_map_cache.remove_if(named);
  caches.key_map_cache.remove_if(named);
}

void invalidate_tenant_caches(Engine& engine, std::uint64_t tenant) {
  EngineCaches& caches = engine.caches();
  // These keys are pairs whose first part is the tenant, unlike the bounded caches' keys, which
  // have a named tenant member.
  const auto of_tenant = [tenant](const TtlKey& key) { return key.first == tenant; };
  caches.pins_cache.remove_if(of_tenant);
  caches.schema_cache.remove_if(of_tenant);
  caches.report_state_cache.remove_if(of_tenant);
  caches.retention_plans.remove_if(of_tenant);
  for_each_bounded_cache(caches, [&](auto& cache) {
    cache.remove_if([&](const auto& key) { return key.tenant == tenant; });
  });
  // This cache sits on the engine itself, not in EngineCaches, so it needs its own call.
  engine.personal_data_cache.remove_if(of_tenant);
}

}  // namespace tabrix::engine
