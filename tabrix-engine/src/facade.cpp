/*
 * Looks up which generation and version of a dataset are current, and broadcasts events about
 * changed datasets. The announcing functions return nothing: when the lookup fails, the event
 * still goes out with less exact numbers.
 */
#include "tabrix-engine/facade.hpp"

#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/events.hpp"
#include "log_events.hpp"

namespace tabrix::engine {

boost::asio::awaitable<std::expected<CurrentGeneration, EngineError>> dataset_current_generation(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  auto manifest = co_await load_current_manifest(engine, tenant, dataset, std::nullopt);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  co_return CurrentGeneration{(*manifest)->generation, (*manifest)->version};
}

boost::asio::awaitable<void> announce_row_access_changed(Engine& engine, std::uint64_t tenant,
                                                         std::uint64_t dataset) {
  // A failed lookup falls back to a value-initialized CurrentGeneration, so the access change is
  // announced even when the manifest cannot be read.
  const auto current = (co_await dataset_current_generation(engine, tenant, dataset)).value_or(CurrentGeneration{});
  broadcast_engine_event(engine.events(),
                         core::events::RowAccessChanged{tenant, dataset, current.generation, current.manifest_version});
}

boost::asio::awaitable<void> announce_dataset_replaced(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                       std::uint32_t generation) {
  // Stays 0 in the event when the pins cannot be read; the failure is logged. The generation needs
  // no lookup because the caller passes it in.
  std::uint64_t version = 0;
  if (auto pins = co_await read_dataset_pins(engine, tenant, dataset)) {
    version = pins->value.current;
  } else {
    log_events::replacement_read_back_failed(tenant, dataset, pins.error().to_string());
  }
  broadcast_engine_event(engine.events(), core::events::DatasetReplaced{tenant, dataset, generation, version});
}

}  // namespace tabrix::engine
