/*
 * Keeps the stored size of datasets in the catalog and tests a new manifest against a storage
 * limit. One path writes changed sizes into the catalog; the other adds up the recorded sizes,
 * swaps the dataset's old size for the manifest's and refuses when the sum exceeds the limit by
 * more than a tenth. The check itself records nothing, so a new size counts only once it has been
 * noted.
 */
#include "tabrix-engine/catalog/storage.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "tabrix-core/storage/manifest.hpp"
#include "log_events.hpp"
#include "tabrix-store/json_document.hpp"

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {

boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> note_stored_bytes(
    Engine& engine, std::uint64_t tenant, std::span<const StoredBytesChange> changes) {
  std::uint64_t changed = 0;
  auto apply = [&](core::Catalog& catalog) {
    // Counted afresh on every attempt: only the write that succeeds reports its count.
    changed = 0;
    for (const StoredBytesChange& change : changes) {
      auto found = catalog.datasets.find(change.dataset);
      if (found == catalog.datasets.end() || found->second.deleted) continue;
      std::uint64_t& stored = found->second.stored_bytes;
      if (stored == change.stored_bytes) continue;
      // `expected` guards against overwriting a newer figure: with 100 expected and 120 stored,
      // the change is passed over and not counted.
      if (change.expected && stored != *change.expected) continue;
      stored = change.stored_bytes;
      ++changed;
    }
    return changed == 0 ? DocumentChange::Keep : DocumentChange::Write;
  };
  auto updated = co_await update_json_document<core::Catalog>(engine.store(), catalog_path(tenant),
                                                              catalog_update_retries(engine, tenant), apply);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return changed;
}

namespace {

// b is subtracted from the maximum instead of added to a, so the test itself cannot wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t workspace_stored_bytes(const core::Catalog& catalog) noexcept {
  std::uint64_t used = 0;
  for (const auto& [id, summary] : catalog.datasets)
    if (!summary.deleted && summary.dataset_id != 0) used = saturating_add(used, summary.stored_bytes);
  return used;
}

boost::asio::awaitable<std::expected<void, EngineError>> check_storage_limit(Engine& engine, std::uint64_t tenant,
                                                                            std::uint64_t dataset,
                                                                            const core::DatasetManifest& manifest,
                                                                            std::optional<StorageLimitScope> scope) {
  // No scope, or one for another tenant, means that no limit is applied to this call.
  if (!scope || scope->tenant != tenant) co_return std::expected<void, EngineError>{};
  auto read = co_await load_catalog(engine, tenant);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const core::Catalog& catalog = *read;

  std::uint64_t old = 0;
  if (auto found = catalog.datasets.find(dataset); found != catalog.datasets.end()) old = found->second.stored_bytes;
  const std::uint64_t fresh = core::manifest_stored_bytes(manifest);
  // A version no larger than the recorded one is accepted even in a workspace already over its
  // limit, so that shrinking stays possible.
  if (fresh <= old) co_return std::expected<void, EngineError>{};

  const std::uint64_t used = workspace_stored_bytes(catalog);
  // Falls back to 0 where the old size exceeds the total, as it can for a deleted dataset, whose
  // size the total leaves out.
  const std::uint64_t would = saturating_add(used > old ? used - old : 0, fresh);
  // With a limit of 1000, 900 used and an old size of 100, a new size of 300 gives 1100 and is
  // just allowed; 301 is refused.
  const std::uint64_t ceiling = saturating_add(scope->limit, scope->limit / 10);
  if (would <= ceiling) co_return std::expected<void, EngineError>{};
  log_events::publication_refused(tenant, dataset, used, would, scope->limit);
  co_return std::unexpected(EngineError::storage_limit(used, scope->limit, true));
}

}  // namespace tabrix::engine
