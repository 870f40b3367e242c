#pragma once
// The reports a user's stored favourites point at, read leniently: the favourites routes work from
// whatever entries the stored list holds, and an entry they cannot place is passed over rather than
// failing the whole list.
//
// Pure and safe to call from any thread.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tabrix-core/json/value.hpp"

namespace tabrix::engine {

/// (`tenantId`, `reportId`) of every entry of `favorites` that is an object carrying both as JSON
/// numbers held as non-negative integers, in list order. An entry that is no object, lacks either
/// member, or holds a float (3.0 included), a negative number or any other value there is skipped.
/// Repeats are kept; the callers put the pairs into a set.
[[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> favorite_report_keys(
    std::span<const core::json::Value> favorites);

}  // namespace tabrix::engine
