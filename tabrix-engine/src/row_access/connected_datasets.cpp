/*
 * Tells the datasets downstream of a given one that their row access may have changed. The
 * catalog's connections are flattened into directed edges, which are followed from source to
 * target to find every dataset within reach. One entry point announces the starting dataset and
 * all it reaches; the other leaves out the start and announces the rest only if a row limit can be
 * involved.
 */
#include "tabrix-engine/row_access/connected_datasets.hpp"

#include <algorithm>
#include <set>

#include "tabrix-core/workspace/catalog_entries.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"

namespace tabrix::engine {

std::vector<core::ConnectionEdge> catalog_connection_edges(const core::Catalog& catalog) {
  std::vector<core::ConnectionEdge> edges;
  for (const auto& [id, connection] : catalog.connections)
    for (core::ConnectionEdge& edge : core::connection_edges(connection)) edges.push_back(std::move(edge));
  return edges;
}

// Returns the reached datasets without the start, in the order they are found. With edges 1 to 2,
// 2 to 3 and 3 to 1, starting at 1 gives 2 and 3.
std::vector<std::uint64_t> collect_connected_datasets(const core::Catalog& catalog, std::uint64_t start) {
  const std::vector<core::ConnectionEdge> edges = catalog_connection_edges(catalog);
  std::set<std::uint64_t> visited{start};
  std::vector<std::uint64_t> stack{start};
  std::vector<std::uint64_t> reached;
  while (!stack.empty()) {
    const std::uint64_t cur = stack.back();
    stack.pop_back();
    for (const core::ConnectionEdge& edge : edges) {
      // The insert both tests and marks the target, so cycles end and a dataset reachable by
      // several paths is listed once.
      if (edge.source_dataset != cur || !visited.insert(edge.target_dataset).second) continue;
      reached.push_back(edge.target_dataset);
      stack.push_back(edge.target_dataset);
    }
  }
  return reached;
}

// The dataset itself is announced before the catalog is loaded, so that announcement has been made
// even when the load fails and an error is returned.
boost::asio::awaitable<std::expected<void, EngineError>> announce_connected_row_access(Engine& engine,
                                                                                      std::uint64_t tenant,
                                                                                      std::uint64_t dataset) {
  co_await announce_row_access_changed(engine, tenant, dataset);
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const std::vector<std::uint64_t> reached = collect_connected_datasets(*catalog, dataset);
  for (const std::uint64_t target : reached) co_await announce_row_access_changed(engine, tenant, target);
  co_return std::expected<void, EngineError>{};
}

boost::asio::awaitable<std::expected<void, EngineError>> propagate_to_connected_datasets(Engine& engine,
                                                                                        std::uint64_t tenant,
                                                                                        std::uint64_t dataset) {
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const std::vector<std::uint64_t> reached = collect_connected_datasets(*catalog, dataset);
  // Leaves early to spare the rules read when there is nobody to tell.
  if (reached.empty()) co_return std::expected<void, EngineError>{};
  // New rows only change what others see when they take part in a limit: either limits flow into
  // this dataset from elsewhere, or its own row access is enabled.
  const std::vector<core::ConnectionEdge> edges = catalog_connection_edges(*catalog);
  const bool limited_from_elsewhere =
      std::ranges::any_of(edges, [dataset](const core::ConnectionEdge& edge) { return edge.target_dataset == dataset; });
  // An incoming edge is enough on its own, so the dataset's rules are read only when there is
  // none. A failed read is returned as an error and nothing is announced.
  if (!limited_from_elsewhere) {
    auto rules = co_await read_row_access_doc(engine.store(), tenant, dataset);
    if (!rules) co_return std::unexpected(EngineError::from_store(std::move(rules.error())));
    if (!rules->doc.enabled) co_return std::expected<void, EngineError>{};
  }
  for (const std::uint64_t target : reached) co_await announce_row_access_changed(engine, tenant, target);
  co_return std::expected<void, EngineError>{};
}

}  // namespace tabrix::engine
