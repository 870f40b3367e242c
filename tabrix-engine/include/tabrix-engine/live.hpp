#pragma once
// Which stored version a read of a read-through (live) dataset sees: its rows are read from the
// source and kept only as live results, each a manifest version that the dataset's pins keep.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

/// The live result a reader sees: the version the pins share with `share` (a report id) when they
/// hold one, else their `latest`, else their `current`. A share the pins do not hold is no error.
/// Fails with the error of reading the pins (cached while fresh).
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> live_result_version(
    std::optional<std::uint64_t> share, Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

}  // namespace tabrix::engine
