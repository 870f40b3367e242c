/*
 * Picks the version of a dataset that a read sees from the dataset's pins: the one filed under the
 * share key, else the latest, else the current one.
 */
#include "tabrix-engine/live.hpp"

#include "tabrix-engine/datasets.hpp"

namespace tabrix::engine {

boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> live_result_version(
    std::optional<std::uint64_t> share, Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  auto pins = co_await dataset_pins(engine, tenant, dataset);
  if (!pins) co_return std::unexpected(std::move(pins.error()));
  if (share) {
    if (auto it = (*pins)->shares.find(*share); it != (*pins)->shares.end()) co_return it->second;
  }
  co_return (*pins)->latest.value_or((*pins)->current);
}

}  // namespace tabrix::engine
