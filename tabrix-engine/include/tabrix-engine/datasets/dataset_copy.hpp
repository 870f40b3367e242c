#pragma once
// Copying a dataset: a new plain dataset whose rows are those of one version of another, read
// page by page and written through the import path (imports.hpp), so that the copy's generation
// becomes visible through the one publication protocol like any import's. The source is only
// read. `copy_dataset` copies a dataset inside its workspace; the support copies
// (support_copy.hpp) build on the same pieces across workspaces.
//
// A copy is a dataset of its own from the start: a new id from the catalog, a catalog entry, a
// schema stripped of what ties the source to where its rows come from, an empty first version,
// and then one import of the copied rows. Readers see the copy empty until that import publishes.
//
// Only one version of the source is read: the version is fixed before the first page, so commits
// to the source while the copy runs never reach it and the copy is never a mix of two versions.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/import_result.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::engine {

/// Rows read from the source at a time.
inline constexpr std::uint64_t kCopyPageRows = 5000;

/// The import id of a dataset copy's rows.
inline constexpr std::string_view kDatasetCopyImportId = "dataset-copy";

/// `source` as the schema of dataset `dataset` of `tenant`, a copy of it: `datasetId` the new id, a
/// plain binding (`plain_dataset_binding`), no query definition, and `dropped` taken off every
/// filter's sources (the others keep their order); a filter that this leaves with no source goes,
/// the others keep their order and ids (one that listed none to begin with stays). Everything
/// else stays as it was.
[[nodiscard]] core::DatasetSchema copied_schema(const Engine& engine, core::DatasetSchema source,
                                                std::uint64_t tenant, std::uint64_t dataset,
                                                std::span<const core::FilterSource> dropped);

/// The catalog entry of copy `dataset` named `name` in `folder`, made by `by` at `at`: an input
/// dataset when `source` has input keys, kept without a source, nothing stored yet.
[[nodiscard]] core::DatasetSummary copy_catalog_entry(std::uint64_t dataset, std::string name,
                                                      std::optional<std::string> folder,
                                                      const core::DatasetSchema& source, std::uint64_t by,
                                                      const core::UtcDateTime& at);

/// Where copied rows come from: one version of a dataset, as a row filter lets them by.
struct CopySource {
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::uint64_t version = 0;
  /// The source's schema: rows are turned into field values under its fields.
  const core::DatasetSchema* schema = nullptr;
  /// Which rows are copied.
  core::RowFilter rows = core::AllRows{};
  /// The read's context (a live source resolves its rows through it).
  ReadScope scope;
};

/// Where copied rows go: a dataset just made, with no import yet.
struct CopyTarget {
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::string import_id;
  std::uint64_t by = 0;  ///< the acting user
  std::optional<StorageLimitScope> storage;
};

/// Asked before each row is written; a refusal ends the copy with it.
using CopyRowCheck = std::function<std::expected<void, EngineError>()>;

/// Imports the rows of `from` into `to`: begins the import (`import_into_dataset`; a dataset that
/// already recorded the import id is Corrupt "dataset {to.dataset} was imported before it was
/// created"), reads `from.version` in pages of `kCopyPageRows` (`query_dataset_with` under
/// `from.rows`), asks `check` for each live row and hands it, with its key, to
/// `write_import_chunks`, and publishes (`publish_import` under `to.storage`). A failure of a read,
/// a check or a write ends the import (`abort_import`) and is the answer; the rows read are never
/// held but a page at a time. Gives the import's result.
///
/// `engine`, `from` and `check` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ImportResult, EngineError>> import_copied_rows(
    std::shared_ptr<Engine> engine, const CopySource& from, CopyTarget to, const CopyRowCheck& check);

/// Copies dataset `source` of `tenant` into a new dataset of the same workspace named `name`
/// (trimmed of Unicode white space), for user `by`, and gives the copy's schema as read back.
///
/// Refusals before anything is written, in this order: dataset 0, Invalid "the permissions dataset
/// cannot be copied"; a name that `core::check_dataset_name` refuses, Invalid with its text (an
/// empty one "a dataset needs a name"); the source schema's read
/// error (NotFound "dataset {source}"); a read-through source, Invalid "a read-through dataset
/// keeps no rows here to copy"; the catalog's read error; a dataset upstream of the source (over
/// the connection edges, a one-to-one's reverse edge included, walked only through datasets the
/// catalog lists and does not mark deleted)
/// whose row access is enabled, Invalid "row access on a connected dataset limits this dataset's
/// rows; a copy has no connections, so it would not be limited" (the copy has no connections, so it
/// would show rows the source hides); the row-access reads' errors; the current manifest's read
/// error. Its version is the one copied.
///
/// Then one catalog update draws the copy's id (`next_catalog_id`) and lists it in the source's
/// folder (a source missing or deleted: NotFound "dataset {source}"; the name taken there:
/// `check_dataset_name_free`'s refusal), kept, `createdBy` `by`, stamped with the copy time. The
/// copy's schema keeps the source's fields, filters (less their `link` sources), display, Ask and
/// rows settings and drops its binding, query definition, write-back settings and query editors;
/// its first documents are stored (`store_first_dataset_documents`), the binding noted on the
/// catalog, the source's row-access document, when it has one, stored unchanged beside it, and the
/// rows imported (`import_copied_rows`, import id `kDatasetCopyImportId`, every row of the version
/// whoever asks, published under `storage`).
///
/// A failure once the copy is listed removes it whole: `delete_dataset`, every stored object under
/// its folder, then its catalog entry. A removal that fails is logged (WARN
/// `tabrix_engine::dataset_copies` "a part-made dataset copy was not deleted") and the copy stays
/// as far as it got; the answer is always the error that stopped the copy. A finished copy logs
/// INFO "dataset copied" with the tenant, source, dataset, by and the version copied.
///
/// Not atomic with the upstream check: a rule or connection made upstream meanwhile does not stop a
/// copy under way. `engine` is shared with the reads; `name` is consumed.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> copy_dataset(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t source, std::string name, std::uint64_t by,
    std::optional<StorageLimitScope> storage = std::nullopt);

}  // namespace tabrix::engine
