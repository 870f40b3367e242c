/*
 * Moves a dataset to another folder, or to none, by changing its catalog entry alone. The lookup,
 * name check and assignment share one catalog change, and the name and folder it stored are
 * returned once the update succeeds.
 */
#include "tabrix-engine/datasets/dataset_folder.hpp"

#include <fmt/format.h>

#include <utility>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {

boost::asio::awaitable<std::expected<DatasetFolderMove, EngineError>> set_dataset_folder(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::optional<std::string> folder) {
  DatasetFolderMove moved;
  CatalogChange move = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    const auto found = catalog.datasets.find(dataset);
    if (found == catalog.datasets.end() || found->second.deleted)
      return std::unexpected(EngineError::not_found(fmt::format("dataset {}", dataset)));
    core::DatasetSummary& entry = found->second;
    // Run on every attempt: the name check sees the catalog that is about to be written.
    if (auto free = check_dataset_name_free(catalog, dataset, folder, entry.name); !free) return free;
    // Copied rather than moved, since a further attempt needs the same folder again.
    entry.folder = folder;
    entry.updated_at = utc_now(engine);
    // Overwritten on each attempt that gets this far, so the caller sees what the last one stored.
    moved = DatasetFolderMove{entry.name, folder};
    return {};
  };
  auto updated = co_await update_catalog(engine, tenant, std::move(move));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::move(moved);
}

}  // namespace tabrix::engine
