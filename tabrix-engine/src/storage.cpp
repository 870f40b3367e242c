/*
 * Records new stored sizes of datasets in the tenant's catalog and returns how many entries
 * changed. The changes are applied in one document update, whose callback may run again after a
 * lost race.
 */
#include "tabrix-engine/storage.hpp"

#include <utility>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog.hpp"
#include "tabrix-engine/document_update.hpp"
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
      // A dataset that is missing or marked deleted is skipped without an error.
      if (found == catalog.datasets.end() || found->second.deleted) continue;
      std::uint64_t& stored = found->second.stored_bytes;
      if (stored == change.stored_bytes) continue;
      // With an expected size of 100, a stored 120 is left alone, since it no longer matches what
      // the caller saw.
      if (change.expected && stored != *change.expected) continue;
      stored = change.stored_bytes;
      ++changed;
    }
    return changed == 0 ? DocumentChange::Keep : DocumentChange::Write;
  };
  auto updated = co_await update_json_document<core::Catalog>(engine.store(), catalog_path(tenant),
                                                              catalog_update_retries(tenant), apply);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return changed;
}

}  // namespace tabrix::engine
