/*
 * Strips a set of reports of their personal and group grants in one catalog update and returns the
 * personal ones it removed. A first read decides whether there is anything to remove; the update
 * then looks again, since the catalog may have changed in between.
 */
#include "tabrix-engine/catalog/permissions.hpp"

#include <utility>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {
namespace {

bool holds_grants(const core::Catalog& catalog, std::span<const std::uint64_t> reports) {
  for (std::uint64_t id : reports) {
    auto found = catalog.reports.find(id);
    if (found == catalog.reports.end()) continue;
    if (!found->second.grants.empty() || !found->second.group_grants.empty()) return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<RemovedGrant>, EngineError>> remove_report_grants(
    Engine& engine, std::uint64_t tenant, std::span<const std::uint64_t> reports) {
  // A look first, so that a folder of reports without grants costs no catalog write and no notice.
  auto read = co_await load_catalog(engine, tenant);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!holds_grants(*read, reports)) co_return std::vector<RemovedGrant>{};

  std::vector<RemovedGrant> removed;
  CatalogChange take_off = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    // Starts empty on each run, so that a change applied again to a newer catalog does not report
    // a grant twice.
    removed.clear();
    for (std::uint64_t id : reports) {
      auto found = catalog.reports.find(id);
      if (found == catalog.reports.end()) continue;
      // Only personal grants are reported: an empty result can still mean that group grants were
      // cleared.
      for (const auto& grant : found->second.grants) removed.push_back({id, grant.first});
      found->second.grants.clear();
      found->second.group_grants.clear();
    }
    return {};
  };
  if (auto updated = co_await update_catalog(engine, tenant, take_off); !updated) {
    co_return std::unexpected(std::move(updated.error()));
  }
  co_return removed;
}

}  // namespace tabrix::engine
