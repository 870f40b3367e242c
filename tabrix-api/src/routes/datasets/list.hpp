#pragma once
// The two read routes of a workspace's datasets: GET "/datasets", one entry per dataset of the
// catalog showing the caller's level and row scope on it, and GET "/datasets/{id}", one dataset's
// schema as the write-action check prepares it for the caller.
//
// The list reads what every entry shares once per request (the catalog and the reports' current
// versions through the access caches, the activity document, the caller's scope) and then builds
// the entries at most `kDatasetListWindow` at a time. Every entry runs to its end even when an
// earlier one failed, and the results are placed by their position, so the answer is the same in
// whatever order the entries finish: the entries in ascending dataset id, or the first error in
// that order. An entry whose dataset or current manifest went after the catalog was read is left
// out. Deleted datasets and the permissions dataset (id 0) never reach an entry.
//
// Every member lists every dataset: `mode` is null where the caller has no level on it.
//
// Times are written by `core::write_rfc3339`. Nothing is written to the store.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-api/error.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/workspace/activity.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::engine {
struct GenerationView;
}  // namespace tabrix::engine

namespace tabrix::api {

struct ApiState;

/// How many entries of the list are built at once.
inline constexpr std::size_t kDatasetListWindow = 8;

/// What the list reads once per request and every entry shares.
struct DatasetListContext {
  std::uint64_t workspace = 0;
  /// The caller's scope in the workspace (`resolve_caller_scope`); none when it was refused, and
  /// then the reports it reaches are none either.
  std::optional<CallerScope> scope;
  ReportReach reach;
  /// By dataset id, the catalog's reports that are not deleted and whose current definition lists
  /// the dataset, in catalog order, each once: made in one pass over the definitions, since every
  /// entry of a list asks it.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> used_by;
  core::Activity activity;
};

/// "all" for every row, "none" for no row, "some" for any filter (even one that lets every row by).
[[nodiscard]] std::string_view row_scope_word(const ItemAccess& access);

/// What a reader is shown of a dataset's row access, as the list's entries and the manifest show it.
struct ShownRowAccess {
  /// The dataset's own row-access rules are switched on (`AccessCaches::row_access`).
  bool enabled = false;
  /// A dataset connected to it has row-access rules switched on (`authorize_dataset_rows`).
  bool linked = false;
  /// `row_scope_word` of the reader's rows.
  std::string_view scope;
};

/// The dataset's rule and its connections' through the access caches, then the reader's scope
/// word of `rows`; a read's refusal unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<ShownRowAccess, ApiError>> shown_row_access(
    const ApiState& state, std::uint64_t workspace, std::uint64_t dataset, const ItemAccess& rows);

/// How many records of a generation a reader bound to `rule` sees: none for no row, the
/// generation's count for every row, else the rows of the reader's view
/// (`AccessCaches::reader_dataset_view`) of `unrestricted`, the generation's own view. Without
/// `unrestricted` (only every row or no row may then be asked) the count is `manifest`'s.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> reader_record_count(
    const ApiState& state, const core::RowFilter& rule, std::uint64_t workspace, std::uint64_t dataset,
    std::shared_ptr<engine::GenerationView> unrestricted, const core::DatasetManifest& manifest);

/// One entry: the dataset's members for the acting person, in the list's member order; nothing
/// when the dataset or its current manifest went after the catalog was read (the engine's
/// NotFound of either read); any other failure as its `ApiError` (engine errors mapped by
/// `api_error_from_engine`). The schema (cached) and the current manifest are read side by side.
/// Everything is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<core::json::Value>, ApiError>> dataset_list_entry(
    const core::DatasetSummary& summary, const ApiState& state, const core::Principal& principal,
    const DatasetListContext& context);

/// An entry's result with the position of its dataset among the list's candidates.
struct ListedDataset {
  std::size_t position = 0;
  std::expected<std::optional<core::json::Value>, ApiError> entry;
};

/// `dataset_list_entry` of the candidate at `position`, its result (an error included) handed back
/// with the position; it never fails itself, so that one failing entry stops no other.
[[nodiscard]] boost::asio::awaitable<std::expected<ListedDataset, ApiError>> listed_dataset_future(
    const ApiState& state, const core::Principal& principal, const DatasetListContext& context,
    const core::DatasetSummary& summary, std::size_t position);

/// GET "/datasets" for `principal`, past extraction: membership of the workspace (`owner`, else
/// the principal's default workspace), the catalog, the activity document, the reports' current
/// versions, the caller's scope, then the entries. The JSON array or the first refusal.
[[nodiscard]] boost::asio::awaitable<OperationAnswer> list_datasets(const ApiState& state,
                                                                   const core::Principal& principal,
                                                                   std::optional<std::uint64_t> owner);

/// GET "/datasets/{id}" for `principal`, past extraction: id 0 is 404 "notFound" "dataset 0"
/// before anything is read; view access on the dataset; its schema read fresh from the store; then
/// the schema as `check_write_actions` marks its write actions for the caller.
[[nodiscard]] boost::asio::awaitable<OperationAnswer> describe_dataset(const ApiState& state,
                                                                      const core::Principal& principal,
                                                                      std::optional<std::uint64_t> owner,
                                                                      std::uint64_t dataset);


}  // namespace tabrix::api
