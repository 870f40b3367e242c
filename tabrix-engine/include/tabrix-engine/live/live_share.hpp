#pragma once
// Which stored live result of a read-through dataset a report shares: the report's entry in the
// `shares` of the dataset's pins, which keeps that version stored while it is there. The caller
// has checked that the report reads the dataset and that the version is still stored.
//
// Borrows `engine` until its coroutine ends; any number at once (the pins' conditional write
// decides races).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-core/trace.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// Sets the share of `report` in the pins of `dataset` of `tenant` to `version` through
/// `update_dataset_pins` (added or overwritten, nothing else changed; the same version writes
/// nothing), then logs INFO `tabrix_engine::live_results` "live-share set" (tenant, dataset,
/// report, version, by) whether or not anything was written. `by` is only logged. Errors as
/// `update_dataset_pins`: NotFound "dataset {dataset}" without pins, ConcurrentUpdate "the pins of
/// dataset {dataset} kept changing" after 8 lost races.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> share_live_result(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint64_t report, std::uint64_t version,
    std::uint64_t by);

namespace log_events {

/// INFO `tabrix_engine::live_results` "live-share set": tenant, dataset, report, version, by.
extern const core::trace::EventDef kLiveShareSet;

}  // namespace log_events

}  // namespace tabrix::engine
