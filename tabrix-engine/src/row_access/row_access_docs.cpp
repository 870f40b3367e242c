/*
 * Reads row access documents, either for one dataset or for all the live datasets of a tenant. The
 * bulk read takes the dataset ids from the catalog and calls the single read for each in turn.
 */
#include "tabrix-engine/row_access/row_access_docs.hpp"

#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {

// A missing document is not an error: it gives a default result without a store version, which is
// how callers tell it from a stored one.
boost::asio::awaitable<store::StoreResult<RowAccessRead>> read_row_access_doc(const store::DocumentStore& store,
                                                                               std::uint64_t tenant,
                                                                               std::uint64_t dataset) {
  auto read = co_await store::get_json<core::RowAccessDoc>(store, dataset_row_access_path(tenant, dataset));
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return RowAccessRead{};
  co_return RowAccessRead{std::move((*read)->document), std::move((*read)->version)};
}

// Datasets that are deleted or have no stored document are left out. The first failed read ends
// the call, so a partial list is not mistaken for a full one.
boost::asio::awaitable<std::expected<std::vector<DatasetRowAccess>, EngineError>> load_all_row_access_docs(
    const Engine& engine, std::uint64_t tenant) {
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  std::vector<DatasetRowAccess> found;
  for (const auto& [dataset, summary] : catalog->datasets) {
    if (summary.deleted) continue;
    auto read = co_await read_row_access_doc(engine.store(), tenant, dataset);
    if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
    if (!read->store_version) continue;
    found.push_back(DatasetRowAccess{dataset, std::move(read->doc), std::move(*read->store_version)});
  }
  co_return found;
}

}  // namespace tabrix::engine
