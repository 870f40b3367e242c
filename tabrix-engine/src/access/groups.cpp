/*
 * Creates, renames and removes the groups in a tenant's catalog. Each edit is a function handed to
 * `update_catalog`, and it makes its checks on the very catalog it changes. Removing a group also
 * clears it from the row-access documents and from report and folder grants, with the catalog
 * entry going last.
 */
#include "tabrix-engine/access/groups.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/access/member_removal.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace catalog_groups {

EngineError group_not_found(std::uint64_t group) { return EngineError::not_found(fmt::format("group {}", group)); }

}  // namespace catalog_groups

// Group 0 asks for a new group; any other id renames an existing one and leaves its members as
// they are. `actor` is used only for a new group.
asio::awaitable<std::expected<core::GroupSummary, EngineError>> save_group(Engine& engine, std::uint64_t tenant,
                                                                          std::uint64_t group, std::string_view name,
                                                                          std::uint64_t actor) {
  core::GroupSummary saved;
  CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    // The group's own entry is skipped, so "Sales" may become "SALES", while another group named
    // "sales" refuses it. Only ASCII letters are compared without regard to case.
    for (const auto& [id, other] : catalog.groups)
      if (id != group && core::equal_ignoring_ascii_case(other.name, name))
        return std::unexpected(EngineError::invalid(fmt::format("a group named '{}' already exists", name)));
    const core::UtcDateTime now = utc_now(engine);
    if (group != 0) {
      const auto found = catalog.groups.find(group);
      if (found == catalog.groups.end()) return std::unexpected(catalog_groups::group_not_found(group));
      found->second.name = std::string(name);
      found->second.updated_at = now;
      saved = found->second;
      return {};
    }
    // An id of 0 means that none is left, which fits its use as the mark for a new group. The
    // counter then moves past the id taken: after 12 it stands at 13.
    const std::uint64_t id = next_catalog_id(catalog.next_group_id, catalog.groups);
    if (id == 0) return std::unexpected(EngineError::invalid("no group id is left"));
    catalog.next_group_id = id + 1;
    saved = core::GroupSummary{id, std::string(name), {}, actor, now, now};
    catalog.groups.insert_or_assign(id, saved);
    return {};
  };
  auto updated = co_await update_catalog(engine, tenant, std::move(change));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return saved;
}

asio::awaitable<std::expected<void, EngineError>> remove_group(Engine& engine, std::uint64_t tenant,
                                                              std::uint64_t group) {
  auto look = co_await load_catalog(engine, tenant);
  if (!look) co_return std::unexpected(std::move(look.error()));
  // An unknown group is refused here, before any row-access document is touched.
  if (!look->groups.contains(group)) co_return std::unexpected(catalog_groups::group_not_found(group));

  auto rules = co_await load_all_row_access_docs(engine, tenant);
  if (!rules) co_return std::unexpected(std::move(rules.error()));
  // The documents are cleared while the group is still in the catalog. If one of them fails, a
  // repeated call passes the check above and goes on with the documents that still name the group.
  for (const DatasetRowAccess& dataset : *rules) {
    if (!dataset.doc.groups.contains(group)) continue;
    auto removed =
        co_await remove_row_access_entry(engine, tenant, dataset.dataset_id, &core::RowAccessDoc::groups, group);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
  }

  CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    // Checked again because the group may have been removed since the first look.
    if (catalog.groups.erase(group) == 0) return std::unexpected(catalog_groups::group_not_found(group));
    for (auto& [id, report] : catalog.reports) report.group_grants.erase(group);
    for (auto& [id, folder] : catalog.folders) folder.group_grants.erase(group);
    return {};
  };
  co_return co_await update_catalog(engine, tenant, std::move(change));
}

}  // namespace tabrix::engine
