#pragma once
// Recording opens: merging the last open times of reports and datasets into the workspace's
// activity document "u{tenant}/activity.json" (core::Activity) with an optimistic
// read-modify-write. The document only grows: an entry is added, or moved to a later time.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "tabrix-core/workspace/activity.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {

class Engine;

/// How many times recording opens reads and writes the document before giving up on lost races.
inline constexpr int kActivityAttempts = 10;

/// The tenant's activity document; an absent one is the empty activity (and stays absent). A
/// read or decode failure is the Store kind.
[[nodiscard]] boost::asio::awaitable<std::expected<core::Activity, EngineError>> load_activity(Engine& engine,
                                                                                             std::uint64_t tenant);

/// Merges `reports` and `datasets` (id → time of an open) into the tenant's activity document:
/// each id the document lacks is added, each it holds with an earlier time takes the new one. When
/// nothing changes, nothing is written (the document keeps its version; an absent one stays
/// absent). The write is conditional on the version read (on absence, when nobody created it
/// meanwhile); a lost race reads again and merges into the fresh document, 10 attempts in all,
/// then ConcurrentUpdate "activity of tenant {tenant}". A read or decode failure, or any other
/// write failure, is the Store kind at once.
///
/// `engine`, `reports` and `datasets` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> record_opens(
    Engine& engine, std::uint64_t tenant, const core::LatestTimes& reports, const core::LatestTimes& datasets);

}  // namespace tabrix::engine
