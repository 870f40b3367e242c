#pragma once
// The stored sizes that the catalog caches per dataset (`DatasetSummary::storedBytes`). Publishing
// a version notes its dataset's new size; the maintenance visit repairs sizes that drifted, and
// only where the catalog still holds the size it measured against, so a publish in between wins.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// One dataset's new stored size; with `expected`, applied only while the catalog holds that size.
struct StoredBytesChange {
  std::uint64_t dataset = 0;
  std::uint64_t stored_bytes = 0;
  std::optional<std::uint64_t> expected;
};

/// Applies `changes` in order to the tenant's catalog, each against the size the previous one
/// left; datasets the catalog lacks or marks deleted, equal sizes and unmet expectations change
/// nothing. Gives how many sizes the write changed; when none changes (or there is no catalog)
/// nothing is written. Writes conditionally on the version read and re-applies every change to the
/// fresh catalog after a lost race, 20 attempts in all, then ConcurrentUpdate "catalog for tenant
/// {tenant}". Sends no change notice: a size is bookkeeping, not a change of the catalog's content.
///
/// `engine` and `changes` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> note_stored_bytes(
    Engine& engine, std::uint64_t tenant, std::span<const StoredBytesChange> changes);

}  // namespace tabrix::engine
