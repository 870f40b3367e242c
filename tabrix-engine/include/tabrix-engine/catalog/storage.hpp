#pragma once
// The stored sizes that the catalog caches per dataset (`DatasetSummary::storedBytes`). Publishing
// a version notes its dataset's new size; the maintenance visit repairs sizes that drifted, and
// only where the catalog still holds the size it measured against, so a publish in between wins.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/workspace/catalog.hpp"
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

/// The storage limit a request runs under: the caller's allowance check found `limit` bytes for
/// workspace `tenant`. Handed to a publication explicitly; a publication without one, or with one
/// for another workspace, is never refused for storage.
struct StorageLimitScope {
  std::uint64_t tenant = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const StorageLimitScope&, const StorageLimitScope&) = default;
};

/// The bytes the workspace stores by its catalog: `storedBytes` summed over the summaries that are
/// not deleted and are not dataset 0, stopping at the largest 64-bit value.
[[nodiscard]] std::uint64_t workspace_stored_bytes(const core::Catalog& catalog) noexcept;

/// Whether publishing `manifest` for (tenant, dataset) stays within `scope`'s limit plus a tenth.
/// A publication that does not grow the dataset beyond the size its summary notes always passes;
/// otherwise the workspace's size with this dataset's noted size replaced by the manifest's must
/// not pass the limit plus a tenth of it (reaching it passes). A refusal is StorageLimit (used
/// bytes, the limit, would exceed) and the INFO event "storage limit: publication refused". An
/// absent catalog counts as empty; a catalog that cannot be read is the Store error.
///
/// `engine` and `manifest` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> check_storage_limit(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::DatasetManifest& manifest,
    std::optional<StorageLimitScope> scope);

}  // namespace tabrix::engine
