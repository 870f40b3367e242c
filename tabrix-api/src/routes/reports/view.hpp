#pragma once
// The reader's view of a report: what GET "/reports/{id}" and GET "/reports/{id}/{report}" answer
// once the route has taken its permit, checked view access and read the current version. One JSON
// object, members in this order:
//   "ownerId"              the workspace;
//   "report"               the version with its definition (`core::report_document_to_value`);
//   "datasets"             one entry per id of the version's `datasetIds`, in that order: a dataset
//                          the engine does not find is {"datasetId", "missing": true}; any other is
//                          {"schema", "editability", "generation", "manifestVersion",
//                          "recordCount", "rowAccessScope"} and, for a dataset that reads through
//                          without a query definition, "live" (`live_result_json`);
//   "references"           `report_reference_entry` of each element of the definition's
//                          "datasets";
//   "publicLink"           the catalog summary's link: its stored form for a caller holding manage
//                          on the report, else `core::public_link_for_members_json` (a link's token
//                          and recipients reach no reader below manage); null without one;
//   "publicBlockedBy"      `core::public_blocked_by`;
//   "embed"                the summary's embedding setting, or null;
//   "summaryCalculations"  `visible_summary_calcs`;
//   "lastOpenedAt"         the report's last noted opening, or null.
//
// An entry reads the dataset's schema (cached) and the manifest the reader sees
// (`open_dataset_for_route` through the reader's share) side by side, then the reader's row scope,
// the write-action check (edit on the dataset through the caller's scope opens it) and the
// reader's count. At most `kReportViewWindow` entries run at once; they are placed by position,
// so the answer is the same whatever order they finish in, and the first failing entry in the
// report's order is the view's failure. Building the view notes the opening, with the datasets
// found, as recent activity. Times by `core::write_rfc3339`.
//
// Plain functions over their arguments; any number of views at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "access/authorize.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/routes/datasets/route_services.hpp"
#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::engine {
class Engine;
struct GenerationView;
struct ReportVersion;
}  // namespace tabrix::engine

namespace tabrix::api {

struct ApiState;

/// How many dataset entries of one view are built at once.
inline constexpr std::size_t kReportViewWindow = 8;

/// What every dataset entry of one reader's view shares: who reads, in which workspace, and the
/// caller's scope there with the reports it reaches, resolved once per view (a refused scope
/// reaches nothing, so that entries judge the dataset alone). Borrows `state` and `person`.
struct ViewReader {
  const ApiState& state;
  const core::Principal& person;
  std::uint64_t workspace = 0;
  std::optional<CallerScope> scope;
  ReportReach reports;
};

/// `ViewReader` of `person` in `workspace`; never fails.
[[nodiscard]] boost::asio::awaitable<ViewReader> resolve_view_reader(const ApiState& state,
                                                                     const core::Principal& person,
                                                                     std::uint64_t workspace);

/// What a reader is shown of one dataset that is there, once its schema and a manifest are read.
struct ShownDataset {
  /// The schema with its write actions checked for the reader (edit on the dataset through the
  /// reader's scope opens it), and what the reader may write to the rows.
  WriteActionCheck checked;
  /// `row_scope_word` of the reader's rows (`lookup_item_access`).
  std::string_view row_scope;
  /// The records of `manifest` the reader's rows let by (`reader_record_count`).
  std::uint64_t record_count = 0;
};

/// The reader steps of an entry, in this order: the reader's rows, the write-action check, the
/// count. `unrestricted` is the generation's own view of `manifest`; when null it is built from
/// `manifest` only for a reader limited to some rows, whom only a view can count. The first
/// refusal is the result. Everything is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<ShownDataset, ApiError>> show_view_dataset(
    const ViewReader& reader, std::shared_ptr<const core::DatasetSchema> schema, std::uint64_t dataset,
    std::shared_ptr<engine::GenerationView> unrestricted, std::shared_ptr<const core::DatasetManifest> manifest);

/// One dataset entry of a view: its object, and whether it shows the dataset (false for one
/// marked missing or unavailable).
struct ViewEntry {
  core::json::Value value;
  bool shown = false;
};

/// Makes entry `i` of a view.
using ViewEntryMaker = std::function<boost::asio::awaitable<std::expected<ViewEntry, ApiError>>(std::size_t)>;

/// `make(0)` to `make(count - 1)`, at most `kReportViewWindow` at once, each run to its end
/// whatever the others give: the entries in index order whatever order they finish in, or the
/// first failing one in index order. `make` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<ViewEntry>, ApiError>> view_entries_in_order(
    std::size_t count, const ViewEntryMaker& make);

/// The view of `report` (its current version) for `person` in `workspace`, its live reads in
/// `scope` (the request's), or the first refusal: the catalog's and the activity record's read
/// errors and the first failing entry's. Everything borrowed is borrowed until the returned
/// coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::json::Value, ApiError>> build_report_view(
    const engine::ReportVersion& report, const ApiState& state, const core::Principal& person,
    std::uint64_t workspace, engine::ReadScope scope = engine::ReadScope::for_request());

/// The reference entry of one element of a definition's "datasets": for an object whose "dataset"
/// reads as a `DatasetRef` that `references` lists, {"datasetName" (the element's, unchanged, or
/// null), "home", "workspaceId", "datasetId"}; nothing otherwise.
[[nodiscard]] std::optional<core::json::Value> report_reference_entry(const core::json::Value& element,
                                                                      std::span<const core::DatasetRef> references);

/// The summary calculations of `definition` that `person` may see, as their stored summaries: the
/// non-negative integer "summaryCalcId" of each element of its "summaryCalculations", in order,
/// repeats kept; an id `catalog` does not list, or whose document is gone, is skipped, and so is
/// one reading a dataset the caller may not view (judged through the caller's scope, resolved
/// once); any other failure to load one gives the empty list. Never fails.
[[nodiscard]] boost::asio::awaitable<core::json::Array> visible_summary_calcs(const core::json::Value& definition,
                                                                             const core::Catalog& catalog,
                                                                             const core::Principal& person,
                                                                             const ApiState& state,
                                                                             std::uint64_t workspace);

namespace report_view {
/// The non-negative integer "summaryCalcId" of each element of `definition`'s
/// "summaryCalculations", in order, repeats kept; other elements are skipped.
[[nodiscard]] std::vector<std::uint64_t> summary_calc_ids(const core::json::Value& definition);
}  // namespace report_view

/// `visible_summary_calcs` judged through `reader`'s scope, already resolved.
[[nodiscard]] boost::asio::awaitable<core::json::Array> visible_summary_calcs(const core::json::Value& definition,
                                                                             const core::Catalog& catalog,
                                                                             const ViewReader& reader);

/// Counts a guest's opening of `report` on the guest share of `user`'s grant, at most once a
/// minute by the engine's clock: reads the catalog, and only when the report, the grant and its
/// share are there and the share's `openedAt` is a minute old or more (or absent) updates the
/// catalog, setting `openedAt` to now and adding one to `openCount`. A failure is logged at DEBUG
/// (`tabrix_api::routes::reports` "counting a guest's open failed": tenant, report, error) and
/// dropped.
[[nodiscard]] boost::asio::awaitable<void> count_guest_open_task(std::shared_ptr<engine::Engine> engine,
                                                                 std::uint64_t workspace, std::uint64_t report,
                                                                 std::uint64_t user);

/// `count_guest_open_task` started on `executor`, detached: it returns at once, and nobody learns
/// the task's outcome.
void count_guest_open(boost::asio::any_io_executor executor, std::shared_ptr<engine::Engine> engine,
                      std::uint64_t workspace, std::uint64_t report, std::uint64_t user);

}  // namespace tabrix::api
