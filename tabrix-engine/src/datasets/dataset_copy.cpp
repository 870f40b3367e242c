/*
 * Copies a dataset's rows, schema and row access rules into a new dataset that has no connections,
 * source or query of its own. `copy_dataset` first makes its refusals and fixes the source version
 * to read, then lists the new id in the catalog, and `fill_copy` stores documents and rows under
 * that id. Rows travel page by page into one pending import, which is published only after the
 * last page. Once the entry is listed, a failure goes through `remove_copy`, so a half-made copy
 * is taken away again.
 */
#include "tabrix-engine/datasets/dataset_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/dataset/names.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-core/workspace/engine_event.hpp"
#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/datasets/dataset_delete.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/queries/dataset_query.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

using core::trace::EventDef;
using core::trace::Level;

constexpr std::string_view kDatasetCopies = "tabrix_engine::dataset_copies";
// Same order as the values emitted at the end of `copy_dataset`; `version` is the source version
// that was read, not one of the copy.
constexpr std::string_view kDatasetCopiedFields[] = {"tenant", "source", "dataset", "by", "version"};
constexpr std::string_view kCopyLeftFields[] = {"tenant", "dataset", "error"};
constexpr EventDef kDatasetCopied{Level::Info, kDatasetCopies, "dataset copied", kDatasetCopiedFields, __FILE__,
                                  __LINE__};
// Used when the clean-up itself fails; the caller still gets the error that stopped the copy.
constexpr EventDef kPartMadeCopyLeft{Level::Warn, kDatasetCopies, "a part-made dataset copy was not deleted",
                                     kCopyLeftFields, __FILE__, __LINE__};

// Link filters depend on connections, and a copy has none.
constexpr core::FilterSource kDatasetCopyDropped[] = {core::FilterSource::Link};

// The first dataset upstream of `source` whose row access is enabled refuses the copy. Datasets the
// catalog no longer lists as live are neither read nor walked through.
asio::awaitable<Result<void>> check_upstream_rules(const Engine& engine, std::uint64_t tenant,
                                                   const core::Catalog& catalog, std::uint64_t source) {
  const std::vector<core::ConnectionEdge> edges = catalog_connection_edges(catalog);
  // Depth-first walk against the direction of the edges. With edges 5 to 7 and 7 to 9 and source
  // 9, the first round checks 7 and pushes it, the second checks 5.
  std::vector<std::uint64_t> stack{source};
  // Starting with `source` marked ends a cycle that leads back to it. Its own rules are thus not
  // checked here; they are copied along instead.
  std::set<std::uint64_t> visited{source};
  while (!stack.empty()) {
    // Held by value, since the inner loop pushes onto the stack and may move its storage.
    const std::uint64_t limited = stack.back();
    stack.pop_back();
    for (const core::ConnectionEdge& edge : edges) {
      // The order of the two conditions matters: the insert runs only for an edge into `limited`,
      // so an unrelated edge does not mark its dataset as seen. A dataset reached by two paths has
      // its rules read once.
      if (edge.target_dataset != limited || !visited.insert(edge.source_dataset).second) continue;
      const auto entry = catalog.datasets.find(edge.source_dataset);
      if (entry == catalog.datasets.end() || entry->second.deleted) continue;
      auto rules = co_await read_row_access_doc(engine.store(), tenant, edge.source_dataset);
      if (!rules) co_return std::unexpected(EngineError::from_store(std::move(rules.error())));
      if (rules->doc.enabled)
        co_return std::unexpected(EngineError::invalid(
            "row access on a connected dataset limits this dataset's rows; a copy has no connections, so it "
            "would not be limited"));
      // Disabled rules do not end the walk, as a dataset further up may still have enabled ones.
      stack.push_back(edge.source_dataset);
    }
  }
  co_return Result<void>{};
}

// Everything of a copy that failed half way: taken out of use first, so that nothing treats it as
// a dataset while its files go, then its files and its catalog entry. The copy is new, so nothing
// else names it.
asio::awaitable<Result<void>> remove_copy(Engine& engine, std::uint64_t tenant, std::uint64_t dataset) {
  auto deleted = co_await delete_dataset(engine, tenant, dataset);
  // A copy that failed before its schema was stored is not a dataset yet: nothing to take out of use.
  if (!deleted && deleted.error().kind != EngineError::Kind::NotFound) co_return deleted;
  // Files go before the catalog entry, so if this fails the entry still names the id whose files
  // remain.
  auto files = co_await engine.store().delete_prefix(dataset_dir_path(tenant, dataset));
  if (!files) co_return std::unexpected(EngineError::from_store(std::move(files.error())));
  // `store_first_dataset_documents` put the schema and pins of this id in the caches, so deleting
  // the files alone would leave them there.
  invalidate_dataset_caches(engine.caches(), tenant, dataset);
  CatalogChange unlist = [dataset](core::Catalog& catalog) -> Result<void> {
    // Erased outright rather than marked deleted. `next_dataset_id` is not turned back.
    catalog.datasets.erase(dataset);
    return {};
  };
  co_return co_await update_catalog(engine, tenant, std::move(unlist));
}

// What a copy does once it is listed: its documents, its rows, its schema read back.
asio::awaitable<Result<core::DatasetSchema>> fill_copy(std::shared_ptr<Engine> engine, std::uint64_t tenant,
                                                       std::uint64_t dataset, const core::DatasetSchema& schema,
                                                       const CopySource& from,
                                                       const std::optional<core::RowAccessDoc>& rules,
                                                       std::uint64_t by, std::optional<StorageLimitScope> storage) {
  // The schema, manifest and pins must exist before rows can be imported into the dataset.
  auto stored = co_await store_first_dataset_documents(*engine, tenant, dataset, schema);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (auto noted = co_await note_dataset_binding_on_catalog(*engine, tenant, dataset, **stored); !noted)
    co_return std::unexpected(std::move(noted.error()));
  // Written before the rows, so the copy does not hold published rows while its access rules are
  // still missing. Empty `rules` means that no document is created.
  if (rules) {
    auto written = co_await store::create_json(engine->store(), dataset_row_access_path(tenant, dataset), *rules);
    if (!written) co_return std::unexpected(EngineError::from_store(std::move(written.error())));
  }
  CopyTarget to{tenant, dataset, std::string(kDatasetCopyImportId), by, storage};
  // The check lets each row through, as the whole dataset is copied. `import_copied_rows` takes it
  // by reference; the temporary lives until this `co_await` expression is done.
  auto imported = co_await import_copied_rows(engine, from, std::move(to), [] { return Result<void>{}; });
  if (!imported) co_return std::unexpected(std::move(imported.error()));
  co_return co_await load_dataset_schema(*engine, tenant, dataset);
}

}  // namespace

// Name, folder and creator come from the caller, while only the input flag is read from the
// source's schema. Creation and update carry the same time, so a new copy does not look edited.
core::DatasetSummary copy_catalog_entry(std::uint64_t dataset, std::string name, std::optional<std::string> folder,
                                        const core::DatasetSchema& source, std::uint64_t by,
                                        const core::UtcDateTime& at) {
  core::DatasetSummary entry;
  entry.dataset_id = dataset;
  entry.name = std::move(name);
  entry.folder = std::move(folder);
  entry.input = source.rows.input.has_value();
  entry.created_by = by;
  entry.created_at = at;
  entry.updated_at = at;
  // The summary of a plain binding: kept, no source, public reports allowed.
  entry.binding = core::BindingSummary{};
  return entry;
}

// Works on its own copy of the schema, so the caller's source stays as it was. What is not reset
// here, such as the fields and the input keys, carries over; the caller names the filter sources
// to drop.
core::DatasetSchema copied_schema(const Engine& engine, core::DatasetSchema source, std::uint64_t tenant,
                                  std::uint64_t dataset, std::span<const core::FilterSource> dropped) {
  source.dataset_id = dataset;
  source.binding = plain_dataset_binding(engine, tenant, dataset);
  // The copy holds the rows that a query gave, not the query.
  source.query_definition.reset();
  // A filter that lists no source at all is kept, as every other pruning of sources keeps it: only
  // one whose last sources were the dropped ones goes.
  std::vector<core::FilterDef> kept;
  kept.reserve(source.filters.size());
  for (core::FilterDef& filter : source.filters) {
    const auto gone =
        std::erase_if(filter.sources, [&](core::FilterSource s) { return std::ranges::find(dropped, s) != dropped.end(); });
    // With Link dropped, a filter with only Link has `gone` 1 and no sources left, so it goes; one
    // with Link and Key stays with Key; one that had no sources has `gone` 0 and stays.
    if (gone == 0 || !filter.sources.empty()) kept.push_back(std::move(filter));
  }
  source.filters = std::move(kept);
  return source;
}

// `from`, the schema it points to and `check` are held by reference across suspensions, so the
// caller must keep them alive until the result is awaited.
asio::awaitable<Result<core::ImportResult>> import_copied_rows(std::shared_ptr<Engine> engine, const CopySource& from,
                                                               CopyTarget to, const CopyRowCheck& check) {
  auto begun = co_await import_into_dataset(*engine, to.tenant, to.dataset, to.import_id, to.by);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  // The target is new, so an import already recorded under this id means that the stored state
  // contradicts itself.
  if (std::holds_alternative<AlreadyImported>(*begun))
    co_return std::unexpected(
        EngineError::corrupt(fmt::format("dataset {} was imported before it was created", to.dataset)));
  PendingImport pending = std::move(std::get<PendingImport>(*begun));

  // The captures of a coroutine lambda live in the closure, not in the coroutine's frame. The
  // closure is therefore a named local that outlasts the `co_await` below; called as a temporary
  // kept no longer than the call, it would leave the captures dangling.
  const auto write_rows = [&]() -> asio::awaitable<Result<void>> {
    std::uint64_t cursor = 0;
    for (;;) {
      // Each page asks for the same version, so changes to the source during the copy neither
      // shift the cursor nor mix two states.
      auto page = co_await query_dataset_with(engine, from.scope, from.version, from.tenant, from.dataset, cursor,
                                              kCopyPageRows, std::nullopt, from.rows);
      if (!page) co_return std::unexpected(std::move(page.error()));
      for (const core::Record& record : page->rows) {
        // Skipped before the check, so `check` sees live rows only.
        if (record.deleted) continue;
        // Asked again before each row, so a refusal can stop the copy midway; the error then leads
        // to the abort below.
        if (auto allowed = check(); !allowed) co_return allowed;
        const core::json::Object row = core::row_object(record, from.schema->fields);
        if (auto written = co_await write_import_chunks(*engine, pending, row, record.key); !written) co_return written;
      }
      // The missing cursor ends the loop, not an empty page: a page with nothing but deleted
      // records still leads on to the next.
      if (!page->next_cursor) co_return Result<void>{};
      cursor = *page->next_cursor;
    }
  };
  // The pending import is moved into exactly one of abort and publish. After an abort the caller
  // gets the write's error.
  if (auto written = co_await write_rows(); !written) {
    co_await abort_import(*engine, std::move(pending));
    co_return std::unexpected(std::move(written.error()));
  }
  co_return co_await publish_import(*engine, std::move(pending), to.storage);
}

asio::awaitable<Result<core::DatasetSchema>> copy_dataset(std::shared_ptr<Engine> engine, std::uint64_t tenant,
                                                          std::uint64_t source, std::string name, std::uint64_t by,
                                                          std::optional<StorageLimitScope> storage) {
  if (source == 0) co_return std::unexpected(EngineError::invalid("the permissions dataset cannot be copied"));
  auto checked_name = core::check_dataset_name(name);
  if (!checked_name) co_return std::unexpected(EngineError::invalid(std::move(checked_name.error())));
  const std::string trimmed = std::move(*checked_name);
  auto source_schema = co_await load_dataset_schema(*engine, tenant, source);
  if (!source_schema) co_return std::unexpected(std::move(source_schema.error()));
  if (source_schema->binding.mode == core::BindingMode::ReadThrough)
    co_return std::unexpected(EngineError::invalid("a read-through dataset keeps no rows here to copy"));
  // This snapshot serves the upstream check only. Whether the source is live and the name free is
  // decided again inside the catalog change.
  auto catalog = co_await load_catalog(*engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  if (auto upstream = co_await check_upstream_rules(*engine, tenant, *catalog, source); !upstream)
    co_return std::unexpected(std::move(upstream.error()));
  auto manifest = co_await current_manifest(*engine, tenant, source, std::nullopt);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  // Fixed here for the whole copy, and reported in the trace event.
  const std::uint64_t version = manifest->version;
  auto source_rules = co_await read_row_access_doc(engine->store(), tenant, source);
  if (!source_rules) co_return std::unexpected(EngineError::from_store(std::move(source_rules.error())));
  std::optional<core::RowAccessDoc> rules;
  // Only a document with a store version is carried over; otherwise `rules` stays empty and
  // `fill_copy` writes none.
  if (source_rules->store_version) rules = std::move(source_rules->doc);
  const core::UtcDateTime copied_at = utc_now(*engine);

  std::uint64_t dataset = 0;
  // Sets `dataset` afresh on each run and only copies from its captures, so running it again on a
  // newer catalog gives a consistent result.
  CatalogChange list = [&](core::Catalog& c) -> Result<void> {
    const auto found = c.datasets.find(source);
    if (found == c.datasets.end() || found->second.deleted)
      return std::unexpected(EngineError::not_found(fmt::format("dataset {}", source)));
    // The copy goes into the source's folder, and the name must be free there. The 0 says that no
    // listed dataset is the one being named.
    if (auto free = check_dataset_name_free(c, 0, dataset_folder(found->second), trimmed); !free) return free;
    dataset = next_catalog_id(c.next_dataset_id, c.datasets);
    if (dataset == 0) return std::unexpected(EngineError::invalid("the workspace has no dataset ids left"));
    // Saved in the same change as the entry: after drawing 41, the next id starts from 42.
    c.next_dataset_id = dataset + 1;
    c.datasets.insert_or_assign(dataset,
                                copy_catalog_entry(dataset, trimmed, found->second.folder, *source_schema, by, copied_at));
    return {};
  };
  // The steps before this one only read, so a refusal up to here leaves nothing to remove.
  if (auto listed = co_await update_catalog(*engine, tenant, std::move(list)); !listed)
    co_return std::unexpected(std::move(listed.error()));

  core::DatasetSchema schema = copied_schema(*engine, *source_schema, tenant, dataset, kDatasetCopyDropped);
  schema.name = trimmed;
  // Dropped here and not in `copied_schema`, so another user of that function has to decide on
  // writeback and query editors itself.
  schema.writeback.reset();
  schema.query_editors.clear();
  // Holds the address of `source_schema`, which must therefore stay in place until `fill_copy` is
  // done.
  const CopySource from{tenant, source, version, &*source_schema, core::AllRows{}, ReadScope{}};
  auto copied = co_await fill_copy(engine, tenant, dataset, schema, from, rules, by, storage);
  // A failed removal is only traced; the error returned is the one that stopped the copy.
  if (!copied) {
    if (auto removed = co_await remove_copy(*engine, tenant, dataset); !removed)
      core::trace::emit_if_enabled(kPartMadeCopyLeft, tenant, dataset, removed.error().to_string());
    co_return std::unexpected(std::move(copied.error()));
  }
  core::trace::emit_if_enabled(kDatasetCopied, tenant, source, dataset, by, version);
  co_return std::move(*copied);
}

}  // namespace tabrix::engine
