/*
 * Keeps each summary calculation in two places: a full document under its own path and a short
 * entry in the catalog that lists it. A save checks the input, settles the id in the catalog,
 * writes the document and then lists it; a delete unlists first and removes the document after.
 * Loads read the document and report a missing one as not found, which the listing skips. The two
 * places are changed in separate steps, so their order decides what a failure in between leaves
 * behind.
 */
#include "tabrix-engine/catalog/summary_calcs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/workspace/catalog_entries.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {

std::string trimmed(const std::string& text) { return std::string(core::trim_white_space(text)); }

// The dialect is left to the caller because the ordinary loads and the read before a rewrite treat
// unknown keys differently. A missing document becomes NotFound, which list_summary_calcs relies
// on to tell it from a store failure.
boost::asio::awaitable<std::expected<core::SummaryCalcSummary, EngineError>> read_summary_calc(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id, core::json::Dialect dialect) {
  auto read = co_await store::get_json<core::SummaryCalcSummary>(store, summary_calc_path(tenant, id), dialect);
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read) co_return std::unexpected(EngineError::not_found(fmt::format("summary calculation {}", id)));
  co_return std::move((*read)->document);
}

}  // namespace

// The primary dataset is compared on its own, so an entry counts even if its dataset_ids do not
// repeat it; the single condition keeps an id from being added twice.
std::vector<std::uint64_t> summary_calcs_using_dataset(const core::Catalog& catalog, std::uint64_t dataset) {
  std::vector<std::uint64_t> using_it;
  for (const auto& [id, calc] : catalog.summary_calcs) {
    if (std::ranges::find(calc.dataset_ids, dataset) != calc.dataset_ids.end() || calc.primary_dataset_id == dataset)
      using_it.push_back(id);
  }
  return using_it;
}


// Not a coroutine itself: it hands on the awaitable of the reader, which holds `store` by
// reference, so the store must live until that has been awaited.
boost::asio::awaitable<std::expected<core::SummaryCalcSummary, EngineError>> load_summary_calc(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t id) {
  return read_summary_calc(store, tenant, id, core::json::kCatalogDocumentDialect);
}

// The result follows the order of `ids` and may be shorter; a failure other than a missing
// document ends the whole listing.
boost::asio::awaitable<std::expected<std::vector<core::SummaryCalcSummary>, EngineError>> list_summary_calcs(
    const store::DocumentStore& store, std::uint64_t tenant, std::vector<std::uint64_t> ids) {
  std::vector<core::SummaryCalcSummary> found;
  for (std::uint64_t id : ids) {
    auto loaded = co_await load_summary_calc(store, tenant, id);
    if (loaded) {
      found.push_back(std::move(*loaded));
      continue;
    }
    // The catalog may list a calculation whose document went after the caller read it.
    if (loaded.error().kind == EngineError::Kind::NotFound) continue;
    co_return std::unexpected(std::move(loaded.error()));
  }
  co_return found;
}

boost::asio::awaitable<std::expected<core::SummaryCalcSummary, EngineError>> save_summary_calc(
    Engine& engine, std::uint64_t tenant, std::uint64_t id, SummaryCalcInput input, std::uint64_t user) {
  const std::string name = trimmed(input.name);
  if (name.empty()) co_return std::unexpected(EngineError::invalid("a Summary Calculation needs a name"));
  if (name.find_first_of("[]") != std::string::npos) {
    co_return std::unexpected(EngineError::invalid("a Summary Calculation's name cannot contain [ or ]"));
  }
  const std::string formula = trimmed(input.formula);
  if (formula.empty()) {
    co_return std::unexpected(EngineError::invalid(fmt::format("Summary Calculation '{}' needs a formula", name)));
  }
  // The primary dataset goes first and repeats are dropped: primary 7 with 3, 7, 3, 9 gives 7, 3,
  // 9. The order counts, because the test for a taken name compares the lists element by element.
  std::vector<std::uint64_t> datasets{input.primary_dataset_id};
  for (std::uint64_t d : input.dataset_ids) {
    if (std::find(datasets.begin(), datasets.end(), d) == datasets.end()) datasets.push_back(d);
  }
  if (std::find(datasets.begin(), datasets.end(), 0u) != datasets.end()) {
    co_return std::unexpected(EngineError::not_found("dataset 0"));
  }
  const std::string format = trimmed(input.format);
  const std::string description = trimmed(input.description);
  const auto now = utc_now(engine);

  // Stays empty for a new calculation; otherwise it supplies the creator and creation time that
  // the rewrite keeps.
  std::optional<core::SummaryCalcSummary> replaced;
  if (id != 0) {
    // The replacement is written over this document, so it is read as the store reads it: what
    // the loads would refuse under an unknown key goes with the rewrite instead of blocking it.
    auto loaded = co_await read_summary_calc(engine.store(), tenant, id,
                                             core::json::document_dialect<core::SummaryCalcSummary>());
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    replaced = std::move(*loaded);
  }

  const std::string lower_name = core::lower_case(name);
  std::uint64_t assigned = id;
  // A new id is drawn inside the catalog update, so that two saves at once do not get the same
  // one. It is not listed yet: if the document write then fails, the id stays unused and no entry
  // points to a missing document.
  CatalogChange reserve = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    for (std::uint64_t d : datasets) {
      auto found = catalog.datasets.find(d);
      if (found == catalog.datasets.end() || found->second.deleted) {
        return std::unexpected(EngineError::not_found(fmt::format("dataset {}", d)));
      }
    }
    for (const auto& [other_id, entry] : catalog.summary_calcs) {
      // Id 0 asks for a new id, so no listed entry is the one being saved, whatever id it records.
      if (id != 0 && other_id == id) continue;
      // Names are compared lower-cased: "Margin" clashes with "margin" on datasets 7, 3, yet
      // either may be used again on 7 alone.
      if (entry.dataset_ids == datasets && core::lower_case(entry.name) == lower_name) {
        return std::unexpected(EngineError::invalid(fmt::format(
            "Summary Calculation {} is already named '{}' on these datasets", other_id, entry.name)));
      }
    }
    if (id == 0) {
      // The counter only grows: an id handed out here is never handed out again, used or not.
      assigned = next_catalog_id(catalog.next_summary_calc_id, catalog.summary_calcs);
      if (assigned == 0) return std::unexpected(EngineError::invalid("the workspace has no summary calculation ids left"));
      catalog.next_summary_calc_id = assigned + 1;
    }
    return {};
  };
  if (auto reserved = co_await update_catalog(engine, tenant, reserve); !reserved) {
    co_return std::unexpected(std::move(reserved.error()));
  }

  core::SummaryCalcSummary doc;
  // The path and the catalog key say which calculation this is; an id recorded otherwise inside
  // the stored document must not follow it into the new one.
  doc.summary_calc_id = assigned;
  doc.name = name;
  doc.formula = formula;
  doc.primary_dataset_id = input.primary_dataset_id;
  doc.dataset_ids = datasets;
  doc.format = format;
  doc.higher_is_better = input.higher_is_better;
  doc.description = description;
  doc.created_by = replaced ? replaced->created_by : user;
  doc.created_at = replaced ? replaced->created_at : now;
  doc.updated_at = now;

  // `assigned` is the given id or the one just reserved. The document is written before it is
  // listed, so that whoever finds a new entry has a document to read.
  auto written = co_await store::put_json(engine.store(), summary_calc_path(tenant, assigned), doc);
  if (!written) co_return std::unexpected(EngineError::from_store(std::move(written.error())));

  const core::SummaryCalcRef ref = core::summary_calc_ref(doc);
  // One step serves both cases: it adds the entry of a new id and replaces that of a listed one.
  CatalogChange list = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    catalog.summary_calcs.insert_or_assign(assigned, ref);
    return {};
  };
  if (auto listed = co_await update_catalog(engine, tenant, list); !listed) {
    co_return std::unexpected(std::move(listed.error()));
  }
  co_return doc;
}

boost::asio::awaitable<std::expected<void, EngineError>> delete_summary_calc(Engine& engine, std::uint64_t tenant,
                                                                              std::uint64_t id) {
  // Unlisting comes first, so a failure of the second step leaves a document that the catalog does
  // not list rather than an entry without a document. An id that is not listed is refused before
  // its document is touched.
  CatalogChange unlist = [id](core::Catalog& catalog) -> std::expected<void, EngineError> {
    if (catalog.summary_calcs.erase(id) == 0)
      return std::unexpected(EngineError::not_found(fmt::format("summary calculation {}", id)));
    return {};
  };
  if (auto unlisted = co_await update_catalog(engine, tenant, std::move(unlist)); !unlisted)
    co_return std::unexpected(std::move(unlisted.error()));
  auto deleted = co_await engine.store().delete_object(summary_calc_path(tenant, id));
  if (!deleted) co_return std::unexpected(EngineError::from_store(std::move(deleted.error())));
  co_return std::expected<void, EngineError>{};
}

}  // namespace tabrix::engine
