/*
 * Adds a user to a group or takes one out, and announces the row access of the datasets whose
 * rules name that group. The membership is stored in the catalog first, and announcements follow
 * only when it really changed. An error while announcing is returned although the new membership
 * stays stored.
 */
#include "tabrix-engine/access/group_membership.hpp"

#include <fmt/format.h>

#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {

boost::asio::awaitable<std::expected<bool, EngineError>> set_group_membership(Engine& engine, std::uint64_t tenant,
                                                                             std::uint64_t group, std::uint64_t user,
                                                                             bool add) {
  bool changed = false;
  // Set afresh on every attempt: only the attempt that was stored answers.
  CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    const auto found = catalog.groups.find(group);
    if (found == catalog.groups.end()) return std::unexpected(EngineError::not_found(fmt::format("group {}", group)));
    std::set<std::uint64_t>& members = found->second.members;
    // `insert` and `erase` both tell whether the set changed. Adding 7 to {7} gives false, so
    // `updated_at` keeps its value and nothing is announced.
    changed = add ? members.insert(user).second : members.erase(user) != 0;
    if (changed) found->second.updated_at = utc_now(engine);
    return {};
  };
  auto updated = co_await update_catalog(engine, tenant, std::move(change));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  if (!changed) co_return false;

  auto told = co_await announce_group_row_access(engine, tenant, group);
  if (!told) co_return std::unexpected(std::move(told.error()));
  co_return true;
}

// Membership decides whom a rule for the group applies to, so a change of members matters to each
// dataset naming it. The first failure ends the loop; datasets before it have been announced.
boost::asio::awaitable<std::expected<void, EngineError>> announce_group_row_access(Engine& engine, std::uint64_t tenant,
                                                                                  std::uint64_t group) {
  auto rules = co_await load_all_row_access_docs(engine, tenant);
  if (!rules) co_return std::unexpected(std::move(rules.error()));
  for (const DatasetRowAccess& dataset : *rules) {
    if (!dataset.doc.groups.contains(group)) continue;
    auto told = co_await announce_connected_row_access(engine, tenant, dataset.dataset_id);
    if (!told) co_return std::unexpected(std::move(told.error()));
  }
  co_return std::expected<void, EngineError>{};
}

}  // namespace tabrix::engine
