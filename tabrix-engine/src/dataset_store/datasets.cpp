/*
 * Reads a dataset's schema, pins and manifests through in-memory caches backed by the document
 * store. Schema and pins come in two forms: one goes straight to the store and refreshes the
 * cache, the other tries the cache first and falls back to that read under a load lock. Manifests
 * are looked up by version, and the pins say which version is current, so resolving a manifest for
 * a reader starts with the pins. For a version other than the current one it is then decided
 * whether it may still be served or is reported as gone.
 */
#include "tabrix-engine/dataset_store/datasets.hpp"

#include <fmt/format.h>

#include <utility>

#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

EngineError dataset_not_found(std::uint64_t dataset) { return EngineError::not_found(fmt::format("dataset {}", dataset)); }

// Answers a request for a version that is absent, closed by a tombstone, expired without a pin, or
// stored under an older generation than the current one.
EngineError version_gone(std::uint64_t dataset, std::uint64_t version) {
  return EngineError::gone(fmt::format("dataset {} version {} is no longer available", dataset, version));
}

EngineError missing_manifest(std::uint64_t dataset, std::uint64_t version) {
  return EngineError::corrupt(fmt::format("dataset {} current names missing manifest {}", dataset, version));
}

// Only a writer's reservation makes a tombstone, and it closes versions above the current one: a
// tombstone where a caller builds on or serves the current version means the store was damaged or
// edited by hand, so it is reported rather than served or read as if merely absent.
EngineError closed_manifest(std::uint64_t dataset, std::uint64_t version) {
  return EngineError::corrupt(fmt::format(
      "dataset {} current names manifest {}, which is the tombstone of a version never published", dataset, version));
}

void cache_manifest(Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint64_t version,
                    std::shared_ptr<const core::DatasetManifest> manifest) {
  const std::uint64_t weight = manifest_weight(*manifest);
  engine.caches().manifest_cache.insert({tenant, dataset, version}, std::move(manifest), weight,
                                        engine.clock().now());
}

}  // namespace

boost::asio::awaitable<std::expected<WithVersion<core::DatasetSchema>, EngineError>> read_dataset_schema_doc(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  auto read = co_await store::get_json<core::DatasetSchema>(engine.store(), dataset_schema_path(tenant, dataset));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  // The outer result tells a store failure, the inner optional an absent object. A schema marked
  // deleted is treated like an absent one: both drop the cache entry and answer not found.
  if (!*read || (*read)->document.deleted) {
    ttl_cache_remove(engine, tenant, dataset);
    co_return std::unexpected(dataset_not_found(dataset));
  }
  // Copies the document, because the next statement moves it out; swapping the two would cache a
  // moved-from schema.
  ttl_cache_put(engine, tenant, dataset, std::make_shared<const core::DatasetSchema>((*read)->document));
  co_return WithVersion<core::DatasetSchema>{std::move((*read)->document), std::move((*read)->version)};
}

boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> load_dataset_schema(Engine& engine,
                                                                                         std::uint64_t tenant,
                                                                                         std::uint64_t dataset) {
  auto read = co_await read_dataset_schema_doc(engine, tenant, dataset);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(read->value);
}

// Serves from the cache, and on a miss takes a load lock for the dataset before reading. The cache
// is looked up again once the lock is held, because whoever held it before may have filled the
// entry, and a second store read would then be wasted.
boost::asio::awaitable<std::expected<std::shared_ptr<const core::DatasetSchema>, EngineError>> dataset_schema(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  if (auto cached = ttl_cache_get_schema(engine, tenant, dataset)) co_return cached;
  auto& caches = engine.caches();
  // Held in a named local until the return, so that it spans the store read and the cache fill
  // inside `read_dataset_schema_doc`; a discarded temporary would end with this statement.
  const auto loading = co_await caches.schema_cache.lock_load({tenant, dataset}, caches.settings.document_cache_ttl);
  if (auto cached = ttl_cache_get_schema(engine, tenant, dataset)) co_return cached;
  auto read = co_await read_dataset_schema_doc(engine, tenant, dataset);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::make_shared<const core::DatasetSchema>(std::move(read->value));
}

bool dataset_schema_eq(const core::DatasetSchema& a, const core::DatasetSchema& b) { return a == b; }

// Unlike the schema, the pins are cached with a put that keeps a newer entry: a read overtaken by
// a write of the pins must not put the older state back.
boost::asio::awaitable<std::expected<WithVersion<core::Pins>, EngineError>> read_dataset_pins(Engine& engine,
                                                                                            std::uint64_t tenant,
                                                                                            std::uint64_t dataset) {
  auto read = co_await store::get_json<core::Pins>(engine.store(), dataset_pins_path(tenant, dataset));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read) {
    engine.caches().pins_cache.remove({tenant, dataset});
    co_return std::unexpected(dataset_not_found(dataset));
  }
  ttl_cache_put_if_newer(engine, tenant, dataset, std::make_shared<const core::Pins>((*read)->document));
  co_return WithVersion<core::Pins>{std::move((*read)->document), std::move((*read)->version)};
}

boost::asio::awaitable<std::expected<core::Pins, EngineError>> load_dataset_pins(Engine& engine,
                                                                                std::uint64_t tenant,
                                                                                std::uint64_t dataset) {
  auto read = co_await read_dataset_pins(engine, tenant, dataset);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(read->value);
}

// Same lock and second lookup as `dataset_schema`. The result may lag behind the store while a
// cached entry lives, so it suits readers; a conditional write needs `read_dataset_pins`, which
// also gives the object version.
boost::asio::awaitable<std::expected<std::shared_ptr<const core::Pins>, EngineError>> dataset_pins(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  if (auto cached = ttl_cache_get_pins(engine, tenant, dataset)) co_return cached;
  auto& caches = engine.caches();
  const auto loading = co_await caches.pins_cache.lock_load({tenant, dataset}, caches.settings.document_cache_ttl);
  if (auto cached = ttl_cache_get_pins(engine, tenant, dataset)) co_return cached;
  auto read = co_await read_dataset_pins(engine, tenant, dataset);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::make_shared<const core::Pins>(std::move(read->value));
}

// Meant for the version that the pins call current: an absent manifest or a tombstone is therefore
// reported as damage, not as a plain miss. It does not look in the manifest cache, but leaves
// there what it read.
boost::asio::awaitable<std::expected<core::DatasetManifest, EngineError>> read_manifest(Engine& engine,
                                                                                       std::uint64_t tenant,
                                                                                       std::uint64_t dataset,
                                                                                       std::uint64_t version) {
  auto read = co_await store::get_json<core::DatasetManifest>(engine.store(),
                                                              dataset_manifest_path(tenant, dataset, version));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read) co_return std::unexpected(missing_manifest(dataset, version));
  if (core::is_tombstone((*read)->document)) co_return std::unexpected(closed_manifest(dataset, version));
  cache_manifest(engine, tenant, dataset, version, std::make_shared<const core::DatasetManifest>((*read)->document));
  co_return std::move((*read)->document);
}

namespace {

/// A manifest as `cached_manifest` finds it. A tombstone is reported apart from absence so that the
/// current version's can be told from a version that is merely gone; it never enters the cache.
struct FoundManifest {
  std::shared_ptr<const core::DatasetManifest> manifest;  ///< null when absent or a tombstone
  bool tombstone = false;
};

// Reports absence and a tombstone as values, not errors, and leaves it to the caller to judge
// them, as the meaning depends on whether `version` is the current one. `current` is used here
// just to decide on caching.
boost::asio::awaitable<std::expected<FoundManifest, EngineError>> find_manifest(Engine& engine, std::uint64_t tenant,
                                                                               std::uint64_t dataset,
                                                                               std::uint64_t version,
                                                                               std::uint64_t current) {
  if (auto hit = engine.caches().manifest_cache.get({tenant, dataset, version}, engine.clock().now()))
    co_return FoundManifest{std::move(hit)};
  auto read = co_await store::get_json<core::DatasetManifest>(engine.store(),
                                                              dataset_manifest_path(tenant, dataset, version));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read) co_return FoundManifest{};
  if (core::is_tombstone((*read)->document)) co_return FoundManifest{nullptr, true};
  auto manifest = std::make_shared<const core::DatasetManifest>(std::move((*read)->document));
  // Above the current version only a live result is final: anything else may be a publication
  // that has not moved the pins yet, and may still be closed by a tombstone.
  if (version <= current || core::is_live_result(manifest->origin)) cache_manifest(engine, tenant, dataset, version, manifest);
  co_return FoundManifest{std::move(manifest)};
}

}  // namespace

// Folds a tombstone into the null result, so a caller cannot tell it from an absent version;
// `load_current_manifest` goes to `find_manifest` where the difference counts.
boost::asio::awaitable<std::expected<std::shared_ptr<const core::DatasetManifest>, EngineError>> cached_manifest(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint64_t version, std::uint64_t current) {
  auto found = co_await find_manifest(engine, tenant, dataset, version, current);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return std::move(found->manifest);
}

// Resolves the version to serve: pins first, then the manifest, then, for a version other than the
// current one, whether it may still be read. With `current` 7 and `next_version` 9, no wanted
// version gives 7, wanted 8 is looked up without reading the pins again, and wanted 9 first reads
// the pins from the store, as 9 may have been reserved after they were cached.
boost::asio::awaitable<std::expected<std::shared_ptr<const core::DatasetManifest>, EngineError>>
load_current_manifest(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                      std::optional<std::uint64_t> wanted) {
  auto cached_pins = co_await dataset_pins(engine, tenant, dataset);
  if (!cached_pins) co_return std::unexpected(std::move(cached_pins.error()));
  std::shared_ptr<const core::Pins> pins = std::move(*cached_pins);
  // A version the cached pins cannot know yet may have been published meanwhile.
  if (wanted && *wanted >= pins->next_version) {
    auto fresh = co_await read_dataset_pins(engine, tenant, dataset);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    pins = std::make_shared<const core::Pins>(std::move(fresh->value));
  }
  const std::uint64_t current = pins->current;
  const std::uint64_t target = wanted.value_or(current);

  auto found = co_await find_manifest(engine, tenant, dataset, target, current);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->tombstone && target == current) co_return std::unexpected(closed_manifest(dataset, target));
  std::shared_ptr<const core::DatasetManifest> manifest = std::move(found->manifest);
  if (!manifest) {
    // A wanted version that is missing is reported as gone. Without a wanted version the pins
    // themselves named the target, so its absence means a corrupt dataset.
    if (wanted) co_return std::unexpected(version_gone(dataset, target));
    co_return std::unexpected(missing_manifest(dataset, target));
  }
  // The current version is returned without the generation and expiry checks below.
  if (!wanted || target == current) co_return manifest;

  if (!core::is_live_result(manifest->origin)) {
    // An older version stays readable while its storage generation is still the current one.
    auto now_current = co_await cached_manifest(engine, tenant, dataset, current, current);
    if (!now_current) co_return std::unexpected(std::move(now_current.error()));
    // With this manifest in generation 3, a current one in generation 3 lets it through and one in
    // generation 4 makes it gone.
    if (!*now_current || (*now_current)->generation <= manifest->generation) co_return manifest;
    co_return std::unexpected(version_gone(dataset, target));
  }
  // Reached for live results alone, which go by time instead of generation: past its expiry one
  // stays readable as long as the pins hold it.
  if (core::is_expired(*manifest, utc_now(engine)) && !core::is_pinned(*pins, target))
    co_return std::unexpected(version_gone(dataset, target));
  co_return manifest;
}

boost::asio::awaitable<std::expected<core::DatasetManifest, EngineError>> current_manifest(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::optional<std::uint64_t> wanted) {
  auto loaded = co_await load_current_manifest(engine, tenant, dataset, wanted);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return core::DatasetManifest(**loaded);
}

// Takes both documents from the store, not the caches: the pins first, then the manifest they
// name. Using the number from those same pins makes the two belong together, and the object
// version kept with the pins lets a writer base a conditional write on this state.
boost::asio::awaitable<std::expected<CurrentState, EngineError>> read_current_state(Engine& engine, std::uint64_t tenant,
                                                                          std::uint64_t dataset) {
  auto pins = co_await read_dataset_pins(engine, tenant, dataset);
  if (!pins) co_return std::unexpected(std::move(pins.error()));
  auto manifest = co_await read_manifest(engine, tenant, dataset, pins->value.current);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  co_return CurrentState{std::move(*pins), std::move(*manifest)};
}

}  // namespace tabrix::engine
