/*
 * Creates, replaces and deletes connections between datasets in the workspace catalog, and
 * afterwards brings the affected datasets in step. Saving and deleting each run a change function
 * inside a catalog update and collect the datasets to tell from the connection's edges. The last
 * two functions split that work for a caller with its own catalog change: the first takes a
 * dataset's connections out of the catalog, the second does the follow-up and belongs after that
 * catalog is stored. Each path ends in the same helper, so an error from it can be returned when
 * the catalog has already changed.
 */
#include "tabrix-engine/access/connection_saves.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "tabrix-core/workspace/catalog_entries.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "tabrix-engine/access/dataset_connections.hpp"
#include "tabrix-engine/engine.hpp"
#include "access/link_filters.hpp"

namespace tabrix::engine {

namespace {

// Repeats may be added here; `bring_connected_in_step` drops them.
void add_edge_targets(const core::DatasetConnectionSummary& connection, std::vector<std::uint64_t>& targets) {
  for (const core::ConnectionEdge& edge : core::connection_edges(connection)) targets.push_back(edge.target_dataset);
}

// What every change of the workspace's connections ends with: the link filters recomputed, then
// each dataset whose limits may have changed told so, ascending and once each.
boost::asio::awaitable<std::expected<void, EngineError>> bring_connected_in_step(Engine& engine,
                                                                                std::uint64_t tenant,
                                                                                std::vector<std::uint64_t> told) {
  // The filters come first, so that no dataset is told of a change before they are recomputed.
  auto synced = co_await sync_link_filters(engine, tenant);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  // `unique` drops only neighbouring repeats, hence the sort: 7, 3, 7 becomes 3, 7, 7 and then 3,
  // 7.
  std::ranges::sort(told);
  const auto repeats = std::ranges::unique(told);
  told.erase(repeats.begin(), repeats.end());
  for (const std::uint64_t dataset : told) {
    // The first failure ends the walk, leaving the datasets with higher ids untold.
    auto announced = co_await announce_connected_row_access(engine, tenant, dataset);
    if (!announced) co_return std::unexpected(std::move(announced.error()));
  }
  co_return std::expected<void, EngineError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<core::DatasetConnectionSummary, EngineError>> save_dataset_connection(
    Engine& engine, std::uint64_t tenant, std::uint64_t connection_id, std::uint64_t actor,
    core::ConnectionInput input) {
  // Id 0 asks for a new connection; any other id names the one to replace.
  const std::optional<std::uint64_t> replaces =
      connection_id == 0 ? std::nullopt : std::optional<std::uint64_t>(connection_id);
  // `input.fields` is moved away here, so the code below uses the matched `pairs` instead.
  const ConnectionDraft draft{input.from_dataset_id, input.to_dataset_id, input.kind, std::move(input.fields), replaces};
  auto pairs = co_await match_connection_draft(engine, tenant, draft);
  if (!pairs) co_return std::unexpected(std::move(pairs.error()));

  // One instant for every attempt, so a retried write stamps what the first one would have.
  const core::UtcDateTime now = utc_now(engine);
  core::DatasetConnectionSummary stored;
  std::optional<core::DatasetConnectionSummary> replaced;
  // May run once per write attempt, so it copies `*pairs` rather than moving it and sets `stored`
  // and `replaced` afresh. Its captures are locals of this coroutine, which stay alive while the
  // update is awaited.
  CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    replaced.reset();
    // Tested against the very catalog about to be changed, since the matching above ran before
    // this update began.
    if (auto listed = check_connection_in_catalog(catalog, input.from_dataset_id, input.to_dataset_id, *pairs,
                                                  replaces);
        !listed)
      return listed;
    stored = core::DatasetConnectionSummary{
        .connection_id = connection_id,
        .from_dataset_id = input.from_dataset_id,
        .to_dataset_id = input.to_dataset_id,
        .kind = input.kind,
        .fields = *pairs,
        .created_by = actor,
        .created_at = now,
        .updated_at = now,
    };
    if (replaces) {
      // `at` throws for an unknown id, so this relies on the check above having refused one.
      const core::DatasetConnectionSummary& old = catalog.connections.at(*replaces);
      // A replacement keeps its first creator and creation time; only `updated_at` takes the new
      // instant.
      stored.created_by = old.created_by;
      stored.created_at = old.created_at;
      replaced = old;
    } else {
      // An id of 0 means none is left. Otherwise the counter moves just past the id taken: after
      // 12 it stands at 13.
      stored.connection_id = next_catalog_id(catalog.next_connection_id, catalog.connections);
      if (stored.connection_id == 0) return std::unexpected(EngineError::invalid("the workspace has no connection ids left"));
      catalog.next_connection_id = stored.connection_id + 1;
    }
    catalog.connections.insert_or_assign(stored.connection_id, stored);
    return {};
  };
  auto written = co_await update_catalog(engine, tenant, std::move(change));
  if (!written) co_return std::unexpected(std::move(written.error()));

  std::vector<std::uint64_t> told;
  add_edge_targets(stored, told);
  // The old edges count too: if a connection's target changes from dataset 5 to dataset 8, both
  // are told, as 5 may have lost a limit.
  if (replaced) add_edge_targets(*replaced, told);
  auto followed = co_await bring_connected_in_step(engine, tenant, std::move(told));
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  co_return stored;
}

boost::asio::awaitable<std::expected<core::DatasetConnectionSummary, EngineError>> delete_dataset_connection(
    Engine& engine, std::uint64_t tenant, std::uint64_t connection_id) {
  core::DatasetConnectionSummary removed;
  CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    const auto found = catalog.connections.find(connection_id);
    if (found == catalog.connections.end())
      return std::unexpected(EngineError::not_found(fmt::format("connection {}", connection_id)));
    // Copied out before the erase, because its edges are still needed once the catalog no longer
    // holds it.
    removed = found->second;
    catalog.connections.erase(found);
    return {};
  };
  auto written = co_await update_catalog(engine, tenant, std::move(change));
  if (!written) co_return std::unexpected(std::move(written.error()));

  std::vector<std::uint64_t> told;
  add_edge_targets(removed, told);
  auto followed = co_await bring_connected_in_step(engine, tenant, std::move(told));
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  co_return removed;
}

// Takes out the connections that have `dataset` at either end. It changes only the catalog in
// memory; the returned list is what `after_dataset_connections_removed` needs.
std::vector<core::DatasetConnectionSummary> take_dataset_connections(core::Catalog& catalog, std::uint64_t dataset) {
  std::vector<core::DatasetConnectionSummary> taken;
  for (auto it = catalog.connections.begin(); it != catalog.connections.end();) {
    if (it->second.from_dataset_id != dataset && it->second.to_dataset_id != dataset) {
      ++it;
      continue;
    }
    taken.push_back(std::move(it->second));
    // `erase` gives the next position, so the loop steps forward itself only past entries it
    // keeps.
    it = catalog.connections.erase(it);
  }
  return taken;
}

boost::asio::awaitable<std::expected<void, EngineError>> after_dataset_connections_removed(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
    std::span<const core::DatasetConnectionSummary> removed) {
  // With nothing removed, the link filters are not recomputed either.
  if (removed.empty()) co_return std::expected<void, EngineError>{};
  std::vector<std::uint64_t> told;
  for (const core::DatasetConnectionSummary& connection : removed)
    told.push_back(connection.from_dataset_id == dataset ? connection.to_dataset_id : connection.from_dataset_id);
  co_return co_await bring_connected_in_step(engine, tenant, std::move(told));
}

}  // namespace tabrix::engine
