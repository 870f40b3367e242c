/*
 * Copies one report, with its datasets, connections and summary calculations, from a source
 * workspace into a separate target workspace. make_support_copy drives the steps in a fixed order:
 * count the visible rows, claim the target's catalog, copy the datasets, list the links between
 * them, then store and list the report. Later steps need the old-to-new id maps that earlier ones
 * fill, carried in SupportCopyProgress and calc_ids. The target's catalog is changed through
 * callbacks given to update_catalog, written so that a repeated run starts afresh. The first error
 * ends the work and is returned.
 */
#include "tabrix-engine/datasets/support_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-core/workspace/catalog_entries.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/naming.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/datasets/dataset_copy.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/queries/view_counts.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

// Names for the values in the order make_support_copy passes them to emit_if_enabled; reordering
// one side alone would put values under the wrong names.
constexpr std::string_view kSupportCopiedFields[] = {"source", "target", "ticket", "report_id",
                                                     "datasets", "rows", "by"};
constexpr core::trace::EventDef kSupportCopyMade{core::trace::Level::Info, "tabrix_engine::support_copies",
                                                 "support copy made", kSupportCopiedFields, __FILE__, __LINE__};

constexpr core::FilterSource kSupportCopyDropped[] = {core::FilterSource::RowAccess, core::FilterSource::Link};

// The next id of a catalog counter over `listed`, the counter moved past it.
template <class Listed>
Result<std::uint64_t> draw_id(std::uint64_t& counter, const Listed& listed, std::string_view what) {
  const std::uint64_t id = next_catalog_id(counter, listed);
  // Zero means that no id could be drawn, so it is never handed out as an id.
  if (id == 0) return std::unexpected(EngineError::invalid(fmt::format("the workspace has no {} ids left", what)));
  // The counter is a field of the catalog being changed, so the draw lasts only if update_catalog
  // stores that change.
  counter = id + 1;
  return id;
}

// A dataset to copy and the version whose rows were counted.
struct CountedDataset {
  std::uint64_t dataset = 0;
  // The copy reads this same version, so its rows come from the version that was counted.
  std::uint64_t version = 0;
};

// Adds up the rows that the request's scope and access let through, one dataset at a time, and
// stops as soon as the total would pass row_limit. The result keeps the order of dataset_ids. The
// request is held by reference across suspensions, so the caller's object must live until this
// finishes.
asio::awaitable<Result<std::vector<CountedDataset>>> count_visible_rows(std::shared_ptr<Engine> engine,
                                                                        const SupportCopyRequest& request) {
  std::vector<CountedDataset> counted;
  std::uint64_t total = 0;
  for (const std::uint64_t dataset : request.dataset_ids) {
    const auto access = request.dataset_access.find(dataset);
    // A dataset without an access entry is left out rather than failing the copy; links that name
    // it are dropped later by collect_links.
    if (access == request.dataset_access.end()) continue;
    auto schema = co_await load_dataset_schema(*engine, request.source_tenant, dataset);
    // A schema that is not found leaves the dataset out as well, while any other load error ends
    // the count.
    if (!schema && schema.error().kind == EngineError::Kind::NotFound) continue;
    if (!schema) co_return std::unexpected(std::move(schema.error()));
    auto manifest = co_await current_manifest(*engine, request.source_tenant, dataset, std::nullopt);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    auto visible = co_await query_view_rows(engine, request.scope, manifest->version, request.source_tenant, dataset,
                                            access->second);
    if (!visible) co_return std::unexpected(std::move(visible.error()));
    // The total so far is within the limit, so what is left of it cannot wrap.
    if (*visible > request.row_limit - total)
      co_return std::unexpected(EngineError::too_large(support_copy_too_large_text(request.row_limit)));
    // With a limit of 100, datasets of 60 and 40 rows pass, since 40 is not above the 40 left,
    // while 60 and 41 are refused.
    total += *visible;
    counted.push_back({dataset, manifest->version});
  }
  co_return counted;
}

// Marks the target as the holder of this support copy, or refuses it. It runs inside
// update_catalog, so the checks and the mark work on the same catalog state.
Result<void> claim_target(core::Catalog& catalog, const SupportCopyRequest& request, const core::UtcDateTime& at) {
  if (catalog.support_copy) {
    const core::SupportCopyMark& mark = *catalog.support_copy;
    // The same ticket, source workspace and source report may claim the target again. The mark
    // then stays as it is, its time included, and the emptiness checks below are not reached,
    // which matters because an earlier run may have left entries here.
    if (mark.ticket_id == request.ticket_id && mark.source_tenant_id == request.source_tenant &&
        mark.source_report_id == request.source_report_id)
      return {};
    return std::unexpected(
        EngineError::target_in_use(fmt::format("workspace {} holds another support copy", request.target_tenant)));
  }
  // Saved and replay queries are a person's own; anything else means the workspace is someone's.
  if (!catalog.reports.empty() || !catalog.datasets.empty() || !catalog.folders.empty() || !catalog.groups.empty() ||
      !catalog.connections.empty() || !catalog.summary_calcs.empty())
    return std::unexpected(EngineError::target_in_use(
        fmt::format("workspace {} is in use and is not a support workspace", request.target_tenant)));
  // The last value, the copied report's id, stays empty until store_copied_report fills it in.
  catalog.support_copy = core::SupportCopyMark{request.ticket_id, request.source_tenant, request.source_report_id, at,
                                               std::nullopt};
  return {};
}

// at() throws on an id that was not copied, so callers must pass only ids from links that
// collect_links has let through.
std::uint64_t mapped(const CopiedIds& ids, std::uint64_t id) { return ids.at(id); }

// The source's connections and summary calculations that only name copied datasets.
struct CopiedLinks {
  std::vector<core::DatasetConnectionSummary> connections;
  std::vector<core::SummaryCalcSummary> calcs;
};

// Keeps the source's links that can be expressed wholly in new ids. A connection with one end
// outside `copies` is dropped, as mapped would have no id to give it.
asio::awaitable<Result<CopiedLinks>> collect_links(Engine& engine, const SupportCopyRequest& request,
                                                   const CopiedIds& copies) {
  auto source = co_await load_catalog(engine, request.source_tenant);
  if (!source) co_return std::unexpected(std::move(source.error()));
  CopiedLinks links;
  for (const auto& [id, connection] : source->connections)
    if (copies.contains(connection.from_dataset_id) && copies.contains(connection.to_dataset_id))
      links.connections.push_back(connection);
  std::vector<std::uint64_t> ids = request.summary_calc_ids;
  // unique only removes equal neighbours, so the ids are sorted first: 7, 3, 7 becomes 3, 7, 7 and
  // then 3, 7.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Ids that the source catalog does not list are taken out before their documents are asked for.
  std::erase_if(ids, [&](std::uint64_t id) { return !source->summary_calcs.contains(id); });
  auto calcs = co_await list_summary_calcs(engine.store(), request.source_tenant, std::move(ids));
  if (!calcs) co_return std::unexpected(std::move(calcs.error()));
  links.calcs = support_copy_summary_calcs(std::move(*calcs), copies);
  co_return links;
}

// Lists the links in the target under new ids; gives the calculations' documents as listed and
// fills `calc_ids`, both from the attempt that was written.
asio::awaitable<Result<std::vector<core::SummaryCalcSummary>>> list_links(Engine& engine,
                                                                          const SupportCopyRequest& request,
                                                                          const SupportCopyProgress& progress,
                                                                          const CopiedLinks& links,
                                                                          CopiedIds& calc_ids) {
  const CopiedIds& copies = progress.dataset_ids;
  const core::UtcDateTime& at = progress.copied_at;
  std::vector<core::SummaryCalcSummary> docs;
  CatalogChange add = [&](core::Catalog& catalog) -> Result<void> {
    // A rerun draws its ids again, so whatever an earlier run left must go first, or docs would
    // hold the same calculations twice.
    docs.clear();
    calc_ids.clear();
    for (const core::DatasetConnectionSummary& from : links.connections) {
      auto id = draw_id(catalog.next_connection_id, catalog.connections, "connection");
      if (!id) return std::unexpected(std::move(id.error()));
      core::DatasetConnectionSummary copy = from;
      copy.connection_id = *id;
      copy.from_dataset_id = mapped(copies, from.from_dataset_id);
      copy.to_dataset_id = mapped(copies, from.to_dataset_id);
      // The source's author id is not carried into the target; 0 takes its place, and both times
      // become the time of the copy.
      copy.created_by = 0;
      copy.created_at = at;
      copy.updated_at = at;
      catalog.connections.insert_or_assign(*id, std::move(copy));
    }
    for (const core::SummaryCalcSummary& from : links.calcs) {
      auto id = draw_id(catalog.next_summary_calc_id, catalog.summary_calcs, "summary calculation");
      if (!id) return std::unexpected(std::move(id.error()));
      core::SummaryCalcSummary doc = from;
      doc.summary_calc_id = *id;
      doc.primary_dataset_id = mapped(copies, from.primary_dataset_id);
      // Each id here is in `copies`, because support_copy_summary_calcs kept only the calculations
      // for which that holds.
      for (std::uint64_t& d : doc.dataset_ids) d = mapped(copies, d);
      doc.created_by = 0;
      doc.created_at = at;
      doc.updated_at = at;
      // The catalog takes only what summary_calc_ref makes of the document. The whole document
      // goes into docs, and make_support_copy writes it to its own path.
      catalog.summary_calcs.insert_or_assign(*id, core::summary_calc_ref(doc));
      calc_ids.insert_or_assign(from.summary_calc_id, *id);
      docs.push_back(std::move(doc));
    }
    return {};
  };
  if (auto listed = co_await update_catalog(engine, request.target_tenant, std::move(add)); !listed)
    co_return std::unexpected(std::move(listed.error()));
  co_return docs;
}

// Draws the report's id in a catalog change of its own, because the definition is rewritten with
// that id before it is stored. The report is not listed yet. If a later step fails, the counter
// has already moved past the id.
asio::awaitable<Result<std::uint64_t>> reserve_report_id(Engine& engine, std::uint64_t tenant) {
  std::uint64_t report = 0;
  CatalogChange reserve = [&report](core::Catalog& catalog) -> Result<void> {
    auto id = draw_id(catalog.next_report_id, catalog.reports, "report");
    if (!id) return std::unexpected(std::move(id.error()));
    report = *id;
    return {};
  };
  if (auto reserved = co_await update_catalog(engine, tenant, std::move(reserve)); !reserved)
    co_return std::unexpected(std::move(reserved.error()));
  co_return report;
}

// Gives the member's text, or the fallback when the definition is not an object, has no such
// member, or holds something other than text there.
std::string text_member(const core::json::Value& definition, std::string_view name, std::string fallback) {
  const auto* object = definition.if_object();
  const core::json::Value* member = object == nullptr ? nullptr : object->find(name);
  const auto text = member == nullptr ? std::nullopt : member->if_text();
  return text ? std::string(*text) : std::move(fallback);
}

// Stores the rewritten definition as version 1 of report `report` and lists it in the target.
asio::awaitable<Result<void>> store_copied_report(Engine& engine, const SupportCopyRequest& request,
                                                  const SupportCopyProgress& progress, const CopiedIds& calc_ids,
                                                  std::uint64_t report) {
  // Rewrites a copy, as the request is const, and does so before anything is read from it: the
  // dataset ids gathered for the manifest below must be the target's, not the source's.
  core::json::Value definition = request.definition;
  rebind_support_copy_report(definition, request.target_tenant, report, progress.dataset_ids, calc_ids);
  core::ReportManifest manifest;
  manifest.version = 1;
  manifest.report_id = report;
  // The name inside the definition wins; the request's report_name serves only when the definition
  // has no text there.
  manifest.name = text_member(definition, "reportName", request.report_name);
  manifest.dataset_ids = report_dataset_ids(definition);
  manifest.saved_by = request.acting_user;
  manifest.saved_at = progress.copied_at;
  auto committed =
      co_await commit_report_version(engine.store(), manifest, definition, request.target_tenant, report, std::nullopt);
  if (!committed) co_return std::unexpected(std::move(committed.error()));

  // The catalog entry is built after the commit has succeeded, so the report is listed only once
  // its version is stored.
  core::ReportSummary entry;
  entry.report_id = report;
  entry.name = manifest.name;
  entry.version = *committed;
  entry.dataset_count = manifest.dataset_ids.size();
  entry.dataset_ids = manifest.dataset_ids;
  entry.created_at = progress.copied_at;
  entry.updated_at = progress.copied_at;
  // Only the exact text "printable" is kept as a kind; a missing or different one becomes the
  // default kind.
  entry.kind = text_member(definition, "kind", "") == "printable" ? "printable" : std::string(core::default_report_kind());
  CatalogChange record = [&entry, report](core::Catalog& catalog) -> Result<void> {
    // The entry is copied rather than moved, so it is still whole if the change runs again.
    catalog.reports.insert_or_assign(report, entry);
    if (catalog.support_copy) catalog.support_copy->copied_report_id = report;
    return {};
  };
  co_return co_await update_catalog(engine, request.target_tenant, std::move(record));
}

}  // namespace

// Keeps, in their order, the calculations whose primary dataset and listed datasets were all
// copied. With datasets 4 and 5 copied, one over 4 and 5 stays and one over 4 and 6 goes. An empty
// dataset_ids list passes, leaving the primary dataset to decide.
std::vector<core::SummaryCalcSummary> support_copy_summary_calcs(std::vector<core::SummaryCalcSummary> calcs,
                                                              const CopiedIds& copies) {
  std::erase_if(calcs, [&copies](const core::SummaryCalcSummary& calc) {
    return !copies.contains(calc.primary_dataset_id) ||
           !std::ranges::all_of(calc.dataset_ids, [&copies](std::uint64_t d) { return copies.contains(d); });
  });
  return calcs;
}

// Shared by the count made up front and the check made during the copy, so both refusals read the
// same.
std::string support_copy_too_large_text(std::uint64_t limit) {
  return fmt::format(
      "the report's datasets hold more than {} rows you can see, the most a support copy takes; attach a sample "
      "file to the ticket instead",
      limit);
}

// Copies one dataset in steps: draw an id and list the entry, store the schema documents, then
// import the rows. `source_catalog` serves only to find the folder, while `progress` carries the
// running row count and the id map from one dataset to the next.
asio::awaitable<Result<void>> copy_support_dataset(std::shared_ptr<Engine> engine, const SupportCopyRequest& request,
                                                   const core::Catalog& source_catalog, std::uint64_t dataset,
                                                   std::uint64_t version, SupportCopyProgress& progress) {
  const auto access = request.dataset_access.find(dataset);
  if (access == request.dataset_access.end())
    co_return std::unexpected(EngineError::invalid(fmt::format("no access to dataset {} was given", dataset)));
  auto source = co_await load_dataset_schema(*engine, request.source_tenant, dataset);
  if (!source) co_return std::unexpected(std::move(source.error()));
  std::optional<std::string> folder;
  // The folder stays unset when the source catalog has no entry for the dataset.
  if (const auto entry = source_catalog.datasets.find(dataset); entry != source_catalog.datasets.end())
    folder = entry->second.folder;

  std::uint64_t copy = 0;
  CatalogChange list = [&](core::Catalog& catalog) -> Result<void> {
    auto id = draw_id(catalog.next_dataset_id, catalog.datasets, "dataset");
    if (!id) return std::unexpected(std::move(id.error()));
    // Kept outside the change because the steps below need the id; a rerun overwrites it with the
    // id it drew itself.
    copy = *id;
    catalog.datasets.insert_or_assign(copy, copy_catalog_entry(copy, source->name, folder, *source, 0,
                                                               progress.copied_at));
    return {};
  };
  if (auto listed = co_await update_catalog(*engine, request.target_tenant, std::move(list)); !listed)
    co_return std::unexpected(std::move(listed.error()));

  const core::DatasetSchema schema = copied_schema(*engine, *source, request.target_tenant, copy, kSupportCopyDropped);
  if (auto stored = co_await store_first_dataset_documents(*engine, request.target_tenant, copy, schema); !stored)
    co_return std::unexpected(std::move(stored.error()));

  // The version, scope and access are the ones count_visible_rows used, so the import works from
  // the same selection as the count. The schema is passed by address and must outlive the import,
  // which it does because the import is awaited here.
  const CopySource from{request.source_tenant, dataset, version, &*source, access->second,
                        request.scope};
  CopyTarget to{request.target_tenant, copy, std::string(kSupportCopyImportId), request.acting_user, request.storage};
  const CopyRowCheck count = [&]() -> Result<void> {
    // progress.rows runs on across datasets, so the limit covers the whole copy and not each
    // dataset. With a limit of 100 the hundredth call passes and the next one fails.
    if (++progress.rows > request.row_limit)
      return std::unexpected(EngineError::too_large(support_copy_too_large_text(request.row_limit)));
    return {};
  };
  if (auto imported = co_await import_copied_rows(engine, from, std::move(to), count); !imported)
    co_return std::unexpected(std::move(imported.error()));
  // Recorded last, so the map names only datasets whose import succeeded; the links and the report
  // are built from it.
  progress.dataset_ids.insert_or_assign(dataset, copy);
  co_return Result<void>{};
}

// Takes the request by value because the steps below hold references to it across suspensions.
asio::awaitable<Result<SupportCopyOutcome>> make_support_copy(std::shared_ptr<Engine> engine,
                                                              SupportCopyRequest request) {
  if (request.source_tenant == request.target_tenant)
    co_return std::unexpected(EngineError::invalid("a support copy cannot be made in its own workspace"));
  // Counting comes before the claim, so a request over the limit is refused without a change to
  // the target.
  auto counted = co_await count_visible_rows(engine, request);
  if (!counted) co_return std::unexpected(std::move(counted.error()));

  SupportCopyProgress progress;
  // One time is taken for the whole copy, and the new mark, the catalog entries and the report
  // manifest all carry it.
  progress.copied_at = utc_now(*engine);
  CatalogChange claim = [&](core::Catalog& catalog) { return claim_target(catalog, request, progress.copied_at); };
  if (auto claimed = co_await update_catalog(*engine, request.target_tenant, std::move(claim)); !claimed)
    co_return std::unexpected(std::move(claimed.error()));

  auto source_catalog = co_await load_catalog(*engine, request.source_tenant);
  if (!source_catalog) co_return std::unexpected(std::move(source_catalog.error()));
  for (const CountedDataset& next : *counted) {
    if (auto copied = co_await copy_support_dataset(engine, request, *source_catalog, next.dataset, next.version,
                                                    progress);
        !copied)
      co_return std::unexpected(std::move(copied.error()));
  }

  // Needs the finished id map, since a connection may join any two of the copied datasets.
  auto links = co_await collect_links(*engine, request, progress.dataset_ids);
  if (!links) co_return std::unexpected(std::move(links.error()));
  CopiedIds calc_ids;
  auto calcs = co_await list_links(*engine, request, progress, *links, calc_ids);
  if (!calcs) co_return std::unexpected(std::move(calcs.error()));
  for (const core::SummaryCalcSummary& calc : *calcs) {
    auto written = co_await store::put_json(engine->store(), summary_calc_path(request.target_tenant,
                                                                               calc.summary_calc_id), calc);
    if (!written) co_return std::unexpected(EngineError::from_store(std::move(written.error())));
  }

  auto report = co_await reserve_report_id(*engine, request.target_tenant);
  if (!report) co_return std::unexpected(std::move(report.error()));
  if (auto stored = co_await store_copied_report(*engine, request, progress, calc_ids, *report); !stored)
    co_return std::unexpected(std::move(stored.error()));

  // The dataset count is that of the copies made, which is lower than the number asked for when
  // some were skipped.
  const SupportCopyOutcome outcome{*report, progress.dataset_ids.size(), progress.rows};
  core::trace::emit_if_enabled(kSupportCopyMade, request.source_tenant, request.target_tenant, request.ticket_id,
                               outcome.report_id, outcome.datasets, outcome.rows, request.acting_user);
  co_return outcome;
}

}  // namespace tabrix::engine
