/*
 * Works out which filters the row-access limits need on their way along connections, and brings
 * the dataset schemas in step. One pure function derives the wanted field lists of each dataset,
 * and another fits a single schema to its lists. The coroutine loads the input for the first and
 * runs the second inside a schema update for each live dataset. The lists are complete before the
 * first schema is written, so every schema follows the same reading of catalog and rules.
 */
#include "access/link_filters.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "access/name_lists.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace tabrix::engine {

namespace {

// A missing document and a disabled one both give null. The pointer leads into the map and is
// valid only while that entry stays.
const core::RowAccessDoc* enabled_rules(const std::map<std::uint64_t, core::RowAccessDoc>& row_access,
                                        std::uint64_t dataset) {
  const auto found = row_access.find(dataset);
  return found != row_access.end() && found->second.enabled ? &found->second : nullptr;
}

// The limits leaving `dataset` along an edge: its own row-access fields, when it has row access,
// then the fields the edge matches; a name that is already there keeps its first place.
LinkFilterFields passing_fields(const core::RowAccessDoc* rules, const core::ConnectionEdge& edge) {
  return merge_name_lists(rules == nullptr ? std::span<const std::string>{} : std::span<const std::string>{rules->field_names},
                          edge.source_fields);
}

// Deleting a dataset keeps its catalog entry, marked; only the others take part in limits.
bool is_live(const core::Catalog& catalog, std::uint64_t dataset) {
  const auto found = catalog.datasets.find(dataset);
  return found != catalog.datasets.end() && !found->second.deleted;
}

}  // namespace

WantedLinkFilters wanted_link_filters(const core::Catalog& catalog,
                                      const std::map<std::uint64_t, core::RowAccessDoc>& row_access) {
  const std::vector<core::ConnectionEdge> edges = catalog_connection_edges(catalog);
  WantedLinkFilters wanted;
  for (const auto& [start, summary] : catalog.datasets) {
    if (summary.deleted || enabled_rules(row_access, start) == nullptr) continue;
    // The visited set makes each dataset enter the stack at most once per start, so connections
    // that form a circle still end.
    std::set<std::uint64_t> visited{start};
    std::vector<std::uint64_t> stack{start};
    while (!stack.empty()) {
      const std::uint64_t cur = stack.back();
      stack.pop_back();
      const core::RowAccessDoc* rules = enabled_rules(row_access, cur);
      for (const core::ConnectionEdge& edge : edges) {
        if (edge.source_dataset != cur || !is_live(catalog, edge.target_dataset)) continue;
        // Both lists are recorded before the visited test, so an edge leading back to a dataset
        // already seen still gets its filters. Lists found again from another start vanish in the
        // sets.
        wanted[cur].insert(passing_fields(rules, edge));
        wanted[edge.target_dataset].insert(edge.target_fields);
        if (visited.insert(edge.target_dataset).second) stack.push_back(edge.target_dataset);
      }
    }
  }
  return wanted;
}

bool apply_link_filters(core::DatasetSchema& schema, const std::set<LinkFilterFields>& wanted) {
  const std::vector<LinkFilterFields> lists(wanted.begin(), wanted.end());
  bool changed = prune_source_filters(schema, lists, core::FilterSource::Link);
  // The call stands left of `||` so that it runs for each list; with `changed` first, the filters
  // after the first change would never be added.
  for (const LinkFilterFields& fields : lists)
    changed = core::ensure_fields_filter(schema, fields, core::FilterSource::Link) || changed;
  return changed;
}

boost::asio::awaitable<std::expected<std::size_t, EngineError>> sync_link_filters(Engine& engine,
                                                                                 std::uint64_t tenant) {
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));

  std::map<std::uint64_t, core::RowAccessDoc> row_access;
  for (const auto& [dataset, summary] : catalog->datasets) {
    if (summary.deleted) continue;
    auto rules = co_await read_row_access_doc(engine.store(), tenant, dataset);
    if (!rules) co_return std::unexpected(EngineError::from_store(std::move(rules.error())));
    row_access.emplace(dataset, std::move(rules->doc));
  }

  const WantedLinkFilters wanted = wanted_link_filters(*catalog, row_access);
  static const std::set<LinkFilterFields> kNone;
  std::size_t changed_datasets = 0;
  for (const auto& [dataset, summary] : catalog->datasets) {
    if (summary.deleted) continue;
    const auto found = wanted.find(dataset);
    // A dataset that wants nothing is still updated, with an empty set, so that link filters from
    // earlier connections or rules are removed.
    const std::set<LinkFilterFields>& lists = found == wanted.end() ? kNone : found->second;
    // Set afresh on every attempt: only the attempt that was stored counts.
    bool changed = false;
    SchemaEdit edit = [&lists, &changed](core::DatasetSchema& schema) -> std::expected<void, EngineError> {
      changed = apply_link_filters(schema, lists);
      return {};
    };
    auto updated = co_await update_dataset_schema(engine, tenant, dataset, std::move(edit), sync_dataset_jobs);
    // A listed dataset without a live schema has no filters to keep in step.
    if (!updated && updated.error().kind != EngineError::Kind::NotFound)
      co_return std::unexpected(std::move(updated.error()));
    // Both tests are needed: `changed` may be left true by an attempt whose update then failed,
    // and a dataset passed over as not found gets here too.
    if (updated && changed) ++changed_datasets;
  }
  co_return changed_datasets;
}

}  // namespace tabrix::engine
