#include "tabrix-engine/datasets/dataset_delete.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/access/connection_saves.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

EngineError deleted_dataset_not_found(std::uint64_t dataset) { return EngineError::not_found(fmt::format("dataset {}", dataset)); }

/// Whether the catalog still shows the dataset as in use: a live entry, or a connection or
/// summary calculation that names it.
bool catalog_uses(const core::Catalog& catalog, std::uint64_t dataset) {
  if (const auto entry = catalog.datasets.find(dataset); entry != catalog.datasets.end() && !entry->second.deleted)
    return true;
  for (const auto& [id, connection] : catalog.connections) {
    if (connection.from_dataset_id == dataset || connection.to_dataset_id == dataset) return true;
  }
  return !summary_calcs_using_dataset(catalog, dataset).empty();
}

/// Whether an earlier deletion stopped after marking the schema: the stored schema says deleted
/// while the catalog still uses the dataset. Only then may a repeated call go on past the schema.
asio::awaitable<std::expected<bool, EngineError>> left_half_deleted(Engine& engine, std::uint64_t tenant,
                                                                    std::uint64_t dataset) {
  auto read = co_await store::get_json<core::DatasetSchema>(engine.store(), dataset_schema_path(tenant, dataset));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read || !(*read)->document.deleted) co_return false;
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  co_return catalog_uses(*catalog, dataset);
}

/// What the catalog step took out, from its last (successful) attempt.
struct TakenOut {
  std::vector<core::DatasetConnectionSummary> connections;
  std::vector<std::uint64_t> summary_calcs;  ///< ascending, as the catalog keeps them
};

}  // namespace

asio::awaitable<std::expected<void, EngineError>> delete_dataset(Engine& engine, std::uint64_t tenant,
                                                                std::uint64_t dataset, DatasetJobsSync sync_jobs) {
  if (dataset == 0) co_return std::unexpected(EngineError::invalid("the permissions dataset cannot be deleted"));

  SchemaEdit mark = [](core::DatasetSchema& schema) -> std::expected<void, EngineError> {
    schema.deleted = true;
    return {};
  };
  auto marked = co_await update_dataset_schema(engine, tenant, dataset, std::move(mark), std::move(sync_jobs));
  bool finishing = false;
  if (!marked) {
    if (marked.error().kind != EngineError::Kind::NotFound) co_return std::unexpected(std::move(marked.error()));
    auto half = co_await left_half_deleted(engine, tenant, dataset);
    if (!half) co_return std::unexpected(std::move(half.error()));
    if (!*half) co_return std::unexpected(std::move(marked.error()));
    finishing = true;
  }

  TakenOut taken;
  CatalogChange take_out = [&engine, dataset, finishing, &taken](core::Catalog& c) -> std::expected<void, EngineError> {
    taken = {};
    // Another call finishing the same deletion got there first: nothing is left to do here.
    if (finishing && !catalog_uses(c, dataset)) return std::unexpected(deleted_dataset_not_found(dataset));
    if (const auto entry = c.datasets.find(dataset); entry != c.datasets.end()) {
      entry->second.deleted = true;
      entry->second.deleted_at = utc_now(engine);
      entry->second.stored_bytes = 0;
    }
    taken.connections = take_dataset_connections(c, dataset);
    taken.summary_calcs = summary_calcs_using_dataset(c, dataset);
    for (const std::uint64_t id : taken.summary_calcs) c.summary_calcs.erase(id);
    return {};
  };
  if (auto updated = co_await update_catalog(engine, tenant, std::move(take_out)); !updated)
    co_return std::unexpected(std::move(updated.error()));

  for (const std::uint64_t id : taken.summary_calcs) {
    auto deleted = co_await engine.store().delete_object(summary_calc_path(tenant, id));
    if (!deleted) co_return std::unexpected(EngineError::from_store(std::move(deleted.error())));
  }

  co_return co_await after_dataset_connections_removed(engine, tenant, dataset, taken.connections);
}

}  // namespace tabrix::engine
