/*
 * Decides what a read of a dataset gets: rows computed by the live runner, or the manifest of a
 * stored version. manifest_for_read fetches the schema and resolve_dataset_read tries the live
 * path first, going on to a stored version only when that path yields a null pointer. For a stored
 * read-through dataset the version comes from the caller, then from a pin in the scope, then from
 * the dataset's pins. Errors are handed up as they come, except that a run whose result is gone is
 * reported as expired.
 */
#include "tabrix-engine/live/live.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "tabrix-engine/dataset_store/datasets.hpp"
#include "log_events.hpp"

namespace tabrix::engine {

// Live takes three things at once: read-through mode, a query definition and a source that is
// either a replay or a QVQL query that is not frozen. A frozen query therefore gives false, and
// its reads go on to a stored version.
bool is_live_dataset(const core::DatasetSchema& schema) noexcept {
  const auto& binding = schema.binding;
  if (binding.mode != core::BindingMode::ReadThrough || !schema.query_definition || !binding.source) return false;
  if (std::holds_alternative<core::ReplaySource>(*binding.source)) return true;
  const auto* qvql = std::get_if<core::QvqlSource>(&*binding.source);
  return qvql && !qvql->frozen;
}

// A share with no entry is not an error but falls through to the latest. With shares {7: 3},
// latest 5 and current 2, share 7 gives 3 and share 8 gives 5; without a latest, share 8 gives 2.
std::uint64_t live_result_in_pins(const core::Pins& pins, std::optional<std::uint64_t> share) noexcept {
  if (share) {
    if (auto it = pins.shares.find(*share); it != pins.shares.end()) return it->second;
  }
  return pins.latest.value_or(pins.current);
}

boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> live_result_version(
    std::optional<std::uint64_t> share, Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  auto pins = co_await dataset_pins(engine, tenant, dataset);
  if (!pins) co_return std::unexpected(std::move(pins.error()));
  co_return live_result_in_pins(**pins, share);
}

boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> live_result_version(
    const ReadScope& scope, Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  // The pin counts for its own dataset only, so other datasets read under the same scope still
  // resolve by share or latest. A match answers without reading the pins at all.
  if (scope.read_version_pin && scope.read_version_pin->dataset_id == dataset)
    co_return scope.read_version_pin->version;
  co_return co_await live_result_version(scope.share_key, engine, tenant, dataset);
}

boost::asio::awaitable<std::expected<LiveResultInfo, EngineError>> load_live_result_manifest(
    const ReadScope& scope, Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  // One read of the pins serves both the resolution and `is_latest`.
  auto pins = co_await dataset_pins(engine, tenant, dataset);
  if (!pins) co_return std::unexpected(std::move(pins.error()));
  const bool pinned = scope.read_version_pin && scope.read_version_pin->dataset_id == dataset;
  LiveResultInfo info;
  info.version = pinned ? scope.read_version_pin->version : live_result_in_pins(**pins, scope.share_key);
  // An empty latest equals no version, so this is false when the version fell back to current. A
  // pinned version that happens to be the latest still gives true.
  info.is_latest = (*pins)->latest == info.version;
  auto manifest = co_await load_current_manifest(engine, tenant, dataset, info.version);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  // A manifest without a live-result origin reads as stored rows whichever way it was written, so
  // only a live result is described by its manifest.
  if (core::is_live_result((*manifest)->origin)) info.manifest = std::move(*manifest);
  co_return info;
}

boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> run_live_result_version(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string_view run_id) {
  // Copied because a view does not keep the caller's text alive across the awaits below, and both
  // the lookups and the error text need it.
  const std::string run(run_id);
  auto expired = [&] {
    return EngineError::live_result_expired(fmt::format("live result of run {} has expired or does not exist", run));
  };
  std::optional<std::uint64_t> version;
  auto cached = co_await dataset_pins(engine, tenant, dataset);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  if (auto it = (*cached)->runs.find(run); it != (*cached)->runs.end()) version = it->second;
  // A miss in the first pins is not final: they are loaded again before the run is called expired,
  // which finds a run filed since those pins were read.
  if (!version) {
    auto fresh = co_await load_dataset_pins(engine, tenant, dataset);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    if (auto it = fresh->runs.find(run); it != fresh->runs.end()) version = it->second;
  }
  if (!version) co_return std::unexpected(expired());
  // The manifest is loaded only to prove that the version can still be read, since the pins may
  // name one whose manifest is gone. Gone becomes the same expired error as an unknown run; other
  // errors keep their kind.
  auto manifest = co_await load_current_manifest(engine, tenant, dataset, *version);
  if (!manifest) {
    if (manifest.error().kind == EngineError::Kind::Gone) co_return std::unexpected(expired());
    co_return std::unexpected(std::move(manifest.error()));
  }
  co_return *version;
}

boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, EngineError>> choose_read_version(
    const ReadScope& scope, std::optional<std::uint64_t> version, Engine& engine, const core::DatasetSchema& schema,
    std::uint64_t tenant, std::uint64_t dataset) {
  // A version named by the caller wins in every binding mode and over a pin in the scope. For a
  // dataset that is not read-through, an empty result is a success that leaves the choice to
  // load_current_manifest.
  if (version) co_return version;
  if (schema.binding.mode != core::BindingMode::ReadThrough) co_return std::nullopt;
  auto resolved = co_await live_result_version(scope, engine, tenant, dataset);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return *resolved;
}

// Stands in for a live result that cannot be computed: version 0, no records and a next record id
// of 1.
std::shared_ptr<const LiveRows> empty_live_rows(const Engine& engine) {
  return std::make_shared<const LiveRows>(add_live_temp_table({}, 0, utc_now(engine)));
}

boost::asio::awaitable<std::expected<std::shared_ptr<const LiveRows>, EngineError>> run_live_if_live(
    const ReadScope& scope, std::uint64_t tenant, std::uint64_t dataset, Engine& engine,
    std::shared_ptr<const core::DatasetSchema> schema) {
  // A null pointer means "not live, read a stored version", whereas empty rows mean "live, but
  // with nothing to show". Mixing the two up would send a live dataset to its stored version.
  if (!is_live_dataset(*schema)) co_return std::shared_ptr<const LiveRows>();
  // Taken once: a runner replaced meanwhile serves this read to its end.
  const std::shared_ptr<LiveRunner> runner = engine.live_runner();
  // Null both when the scope has no cell and when the cell is not filled yet. In either case the
  // query is not run, because there is nobody to run it for.
  const std::shared_ptr<const core::Principal> reader = scope.reader ? scope.reader->get() : nullptr;
  if (!runner || !reader) co_return empty_live_rows(engine);
  // The limit itself is allowed: a scope at kMaxLiveDepth still runs, and the nested scope it
  // hands to the runner is one deeper, so a live read made in that one gets empty rows. This ends
  // a chain of live datasets that read each other.
  if (scope.live_depth > kMaxLiveDepth) {
    log_events::live_nesting_too_deep(tenant, dataset);
    co_return empty_live_rows(engine);
  }
  co_return co_await runner->run(scope.nested_live(), tenant, dataset, std::move(schema));
}

boost::asio::awaitable<std::expected<DatasetRead, EngineError>> resolve_dataset_read(
    const ReadScope& scope, std::optional<std::uint64_t> version, Engine& engine,
    std::shared_ptr<const core::DatasetSchema> schema, std::uint64_t tenant, std::uint64_t dataset) {
  // The schema is copied into this call, not moved, because choose_read_version still needs it
  // below. The requested version plays no part when the dataset is live.
  auto live = co_await run_live_if_live(scope, tenant, dataset, engine, schema);
  if (!live) co_return std::unexpected(std::move(live.error()));
  // One side of the result is always null: rows without a separate manifest here, a manifest
  // without rows below. Callers tell the cases apart by testing live.
  if (*live) co_return DatasetRead{std::move(*live), nullptr};
  auto chosen = co_await choose_read_version(scope, version, engine, *schema, tenant, dataset);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  auto manifest = co_await load_current_manifest(engine, tenant, dataset, *chosen);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  co_return DatasetRead{nullptr, std::move(*manifest)};
}

boost::asio::awaitable<std::expected<std::shared_ptr<const core::DatasetManifest>, EngineError>> manifest_for_read(
    const ReadScope& scope, std::optional<std::uint64_t> version, Engine& engine, std::uint64_t tenant,
    std::uint64_t dataset) {
  auto schema = co_await dataset_schema(engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  auto read = co_await resolve_dataset_read(scope, version, engine, std::move(*schema), tenant, dataset);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The shared pointer is copied out, so the manifest outlives the rows it came with.
  if (read->live) co_return read->live->manifest;
  co_return std::move(read->manifest);
}

}  // namespace tabrix::engine
