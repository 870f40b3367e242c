/*
 * Files a version of a live result under a report in the dataset's pins, then traces the change.
 * The change is handed to update_dataset_pins as a function, and the event is emitted only after
 * that call succeeds; a failure is returned with nothing traced.
 */
#include "tabrix-engine/live/live_share.hpp"

#include <string_view>
#include <utility>

#include "tabrix-core/storage/pins.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {

namespace log_events {
namespace live_share_detail {
// Same order as the values share_live_result passes to emit_values; change both together.
constexpr std::string_view kLiveShareFields[] = {"tenant", "dataset", "report", "version", "by"};
}  // namespace live_share_detail

constexpr core::trace::EventDef kLiveShareSet{core::trace::Level::Info, "tabrix_engine::live_results", "live-share set",
                                              live_share_detail::kLiveShareFields, __FILE__, __LINE__};
}  // namespace log_events

boost::asio::awaitable<std::expected<void, EngineError>> share_live_result(Engine& engine, std::uint64_t tenant,
                                                                          std::uint64_t dataset, std::uint64_t report,
                                                                          std::uint64_t version, std::uint64_t by) {
  // Replaces an earlier share of the same report: after version 3, sharing 5 leaves 5, and other
  // reports keep theirs.
  PinsChange share = [report, version](core::Pins& pins) { pins.shares.insert_or_assign(report, version); };
  auto updated = co_await update_dataset_pins(engine, tenant, dataset, std::move(share));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  if (core::trace::enabled(log_events::kLiveShareSet))
    core::trace::emit_values(log_events::kLiveShareSet, tenant, dataset, report, version, by);
  co_return std::expected<void, EngineError>{};
}

}  // namespace tabrix::engine
