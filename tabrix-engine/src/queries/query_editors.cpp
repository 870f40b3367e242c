/*
 * Maintains the list of users who may edit a dataset's query: replacing it whole, taking one user
 * off one dataset, or taking a user off throughout a tenant. Each change is a SchemaEdit closure
 * given to update_dataset_schema. The tenant-wide removal walks the catalog and calls the
 * single-dataset removal where the user is listed.
 */
#include "tabrix-engine/queries/query_editors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {

boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> set_query_editors(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<std::uint64_t> editors,
    DatasetJobsSync sync_jobs) {
  std::ranges::sort(editors);
  // unique drops only neighbouring repeats, hence the sort before it: 7, 0, 3, 7 becomes 0, 3, 7,
  // 7, then 0, 3, 7, and finally 3, 7.
  const auto repeated = std::ranges::unique(editors);
  editors.erase(repeated.begin(), repeated.end());
  // Sorted, a 0 can only come first.
  if (!editors.empty() && editors.front() == 0) editors.erase(editors.begin());
  // Checked after repeats and 0 are gone, so neither counts towards the limit.
  if (editors.size() > kMaxQueryEditors)
    co_return std::unexpected(
        EngineError::invalid(fmt::format("a dataset has at most {} query editors", kMaxQueryEditors)));
  const SchemaEdit replace = [editors = std::move(editors)](core::DatasetSchema& schema)
      -> std::expected<void, EngineError> {
    // Copied, not moved: the closure's capture is const, and another call would find the list
    // intact.
    schema.query_editors = editors;
    return {};
  };
  co_return co_await update_dataset_schema(engine, tenant, dataset, replace, std::move(sync_jobs));
}

boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> remove_dataset_query_editor(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint64_t user, DatasetJobsSync sync_jobs) {
  const SchemaEdit take_off = [user](core::DatasetSchema& schema) -> std::expected<void, EngineError> {
    std::erase(schema.query_editors, user);
    return {};
  };
  co_return co_await update_dataset_schema(engine, tenant, dataset, take_off, std::move(sync_jobs));
}

boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_query_editor(Engine& engine,
                                                                                     std::uint64_t tenant,
                                                                                     std::uint64_t user,
                                                                                     DatasetJobsSync sync_jobs) {
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  std::uint64_t handled = 0;
  for (const auto& [id, summary] : catalog->datasets) {
    if (summary.deleted) continue;
    auto schema = co_await dataset_schema(engine, tenant, id);
    if (!schema) {
      // A dataset the catalog lists but whose schema is not found is passed over, not treated as a
      // failure.
      if (schema.error().kind == EngineError::Kind::NotFound) continue;
      co_return std::unexpected(std::move(schema.error()));
    }
    // Skipping datasets that do not list the user avoids a needless update and keeps them out of
    // the count.
    if (std::ranges::find((*schema)->query_editors, user) == (*schema)->query_editors.end()) continue;
    auto removed = co_await remove_dataset_query_editor(engine, tenant, id, user, sync_jobs);
    if (!removed) {
      // Deleted since the look (or only the cache still held it): nobody edits its query any more.
      if (removed.error().kind == EngineError::Kind::NotFound) continue;
      // Any other error ends the walk and the count is lost, but earlier removals stand. A
      // repeated call passes over those datasets, as the user is no longer listed there.
      co_return std::unexpected(std::move(removed.error()));
    }
    ++handled;
  }
  co_return handled;
}

}  // namespace tabrix::engine
