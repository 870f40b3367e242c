#pragma once
// Support copies: one report of a workspace (the source) copied into a workspace kept for a
// support ticket (the target), with the rows of its datasets that the acting person may see, the
// connections between those datasets and the summary calculations that use only them. The source
// is only read; everything is written into the target, and nothing written is ever undone.
//
// A target belongs to one ticket, source workspace and report: the first copy marks its catalog
// (its `supportCopy` member), and a workspace that holds anything else is refused. Copying again for the
// same ticket makes a second copy beside the first, under new ids.
//
// The row limit is checked against the visible rows before the target is touched, and again while
// rows are copied (a dataset may have grown meanwhile): each dataset is read at the version that
// was counted, so commits to the sources during the copy never reach it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/reports/support_copy_report.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::engine {

/// The most rows a support copy takes unless the server is configured otherwise.
inline constexpr std::uint64_t kSupportCopyRowLimit = 500'000;

/// The import id of a support copy's rows.
inline constexpr std::string_view kSupportCopyImportId = "support-copy";

/// What the route asks to copy, as it checked the signed grant and resolved the acting person's
/// access. Nothing of it is stored.
struct SupportCopyRequest {
  std::string report_name;         ///< the report's name, for a definition without a text `reportName`
  core::json::Value definition;    ///< the report's current definition (an object)
  std::uint64_t source_report_id = 0;
  std::vector<std::uint64_t> dataset_ids;       ///< the report's datasets, counted and copied in this order
  std::vector<std::uint64_t> summary_calc_ids;  ///< the calculations the definition uses
  std::uint64_t source_tenant = 0;
  std::uint64_t target_tenant = 0;
  std::uint64_t ticket_id = 0;
  /// The rows the acting person may see of each dataset of the source (row access included); a
  /// dataset without an entry is not copied.
  std::map<std::uint64_t, core::RowFilter> dataset_access;
  std::uint64_t acting_user = 0;
  std::uint64_t row_limit = kSupportCopyRowLimit;
  /// The request's read context: live datasets of the source resolve through it.
  ReadScope scope;
  /// The target's storage limit, for the copies' publications.
  std::optional<StorageLimitScope> storage;
};

/// What a support copy made.
struct SupportCopyOutcome {
  std::uint64_t report_id = 0;     ///< the copied report's id in the target
  std::uint64_t datasets = 0;      ///< datasets copied and published
  std::uint64_t rows = 0;          ///< rows written into them
  friend bool operator==(const SupportCopyOutcome&, const SupportCopyOutcome&) = default;
};

/// What one support copy has done so far, kept across its datasets.
struct SupportCopyProgress {
  core::UtcDateTime copied_at;  ///< the copy's time, stamped on everything it lists
  CopiedIds dataset_ids;        ///< source dataset to its published copy
  std::uint64_t rows = 0;       ///< rows counted against the limit so far
};

/// Copies dataset `dataset` of the source at `version` into a new dataset of the target: one
/// catalog update lists it (a new id from `next_catalog_id`, the source schema's name, the folder
/// `source_catalog` gives the source, `createdBy` 0, the copy time); its schema is the source's
/// with a plain binding, no query definition and no filter sources `rowAccess` or `link` (write-back
/// settings and query editors travel with it); its first documents are stored; then the rows the
/// request's access lets by are imported (`import_copied_rows`, import id `kSupportCopyImportId`),
/// each counted first: the row that takes the count past the limit ends the import and the copy,
/// TooLarge `support_copy_too_large_text`. Once published the pair enters `progress.dataset_ids`.
///
/// Any error ends the copy with it: a dataset `request` gives no access to, Invalid "no access to
/// dataset {dataset} was given", before anything is read; the source schema's read (NotFound
/// included); the catalog's, the documents' and the rows'. What was written stays.
///
/// `engine`, `request`, `source_catalog` and `progress` are borrowed until the returned coroutine
/// ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> copy_support_dataset(
    std::shared_ptr<Engine> engine, const SupportCopyRequest& request, const core::Catalog& source_catalog,
    std::uint64_t dataset, std::uint64_t version, SupportCopyProgress& progress);

/// "the report's datasets hold more than {limit} rows you can see, the most a support copy takes;
/// attach a sample file to the ticket instead"
[[nodiscard]] std::string support_copy_too_large_text(std::uint64_t limit);

/// The calculations of `calcs` that go with a support copy, in their order: those whose primary
/// dataset and every listed dataset are among the copied ones (the keys of `copies`), so that
/// none points into the workspace the copy left behind. Nothing was copied: none. Pure.
[[nodiscard]] std::vector<core::SummaryCalcSummary> support_copy_summary_calcs(
    std::vector<core::SummaryCalcSummary> calcs, const CopiedIds& copies);

/// Makes the support copy `request` asks for, in this order, each refusal returned at once with
/// nothing written before it undone:
/// 1. the source is the target: Invalid "a support copy cannot be made in its own workspace",
///    before anything is read;
/// 2. the visible rows of each dataset that has an access entry and a schema (a dataset without
///    one is left out) are counted at its current version (`query_view_rows`); a total past the
///    row limit is TooLarge `support_copy_too_large_text`, before the target is touched;
/// 3. the target is claimed in one catalog update: a mark for this ticket, source and report is
///    kept; a mark for another is TargetInUse "workspace {target} holds another support copy"; an
///    unmarked catalog that lists any report, dataset, folder, group, connection or summary
///    calculation is TargetInUse "workspace {target} is in use and is not a support workspace"
///    (saved and replay queries do not count), else it gets the mark;
/// 4. each counted dataset is copied (`copy_support_dataset`) at the version counted;
/// 5. the connections of the source (in id order) between copied datasets, and the requested
///    summary calculations (distinct, ascending, listed in the source's catalog, their documents
///    read by `list_summary_calcs`) whose datasets were all copied, are listed in the target under
///    new ids with their datasets renumbered, in one catalog update, made even with nothing to add;
///    the calculations' documents are then written;
/// 6. a report id is drawn; the definition is rewritten (`rebind_support_copy_report`) and stored
///    as version 1 with its manifest (named by the definition's text `reportName`, else the
///    request's name; datasets `report_dataset_ids`; saved by the acting user) through
///    `commit_report_version`, so a version already there is VersionConflict "report {id} version
///    1 was saved by someone else";
/// 7. the report is listed (a "printable" definition `kind` lists it printable, anything else as a
///    dashboard) and the mark names it as the copied report.
/// It logs INFO `tabrix_engine::support_copies` "support copy made" and gives the new report's id
/// with the datasets and rows copied. Catalog updates retry as `update_catalog` does; the copy
/// time is read once, after the count.
///
/// `engine` is shared with the reads; `request` is consumed.
[[nodiscard]] boost::asio::awaitable<std::expected<SupportCopyOutcome, EngineError>> make_support_copy(
    std::shared_ptr<Engine> engine, SupportCopyRequest request);

}  // namespace tabrix::engine
