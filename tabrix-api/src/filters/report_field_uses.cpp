/*
 * Finds which reports use a dataset's fields by walking the workspace catalog, loading the current
 * definition of each candidate and collecting its filters. The reports are read one after another,
 * and the result keeps the catalog's order.
 */
#include "filters/report_field_uses.hpp"

#include <algorithm>
#include <utility>

#include "tabrix-core/report/field_use.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api {

boost::asio::awaitable<std::expected<std::vector<ReportFieldUse>, engine::EngineError>> report_field_uses(
    const engine::Engine& engine, std::uint64_t workspace, std::uint64_t dataset) {
  auto catalog = co_await engine::load_catalog(engine, workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  std::vector<ReportFieldUse> uses;
  for (const auto& [report, summary] : catalog->reports) {
    // Decided from the summary alone, before the definition is loaded.
    if (summary.deleted || std::ranges::find(summary.dataset_ids, dataset) == summary.dataset_ids.end()) continue;
    auto current = co_await engine::load_current_report(engine.store(), workspace, report);
    if (!current) {
      if (current.error().kind == engine::EngineError::Kind::NotFound) continue;
      co_return std::unexpected(std::move(current.error()));
    }
    core::UsedFields used = core::collect_report_filters(current->definition);
    // The collected fields are keyed by dataset, so a report that lists this dataset but filters
    // only on another one has no entry and is left out.
    auto names = used.find(dataset);
    if (names == used.end()) continue;
    uses.push_back(ReportFieldUse{summary.name, std::move(names->second)});
  }
  co_return uses;
}

}  // namespace tabrix::api
