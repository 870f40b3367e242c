#pragma once
// The one question every route, socket command and query script asks before it touches a
// workspace's content: may this principal reach this workspace, report, folder or dataset at this
// level? `authorize_dataset_access` answers it with an `Access` record or the finished refusal the
// caller returns unchanged. The inner decisions (`report_access_level`, `dataset_access_level`)
// and the row question (`lookup_item_access`) are offered on their own for callers that need one
// of them only (socket re-checks, a query run's per-dataset checks).
//
// Every operation reads the workspace's catalog and row-access documents through the access
// caches of the API state, so a burst of checks loads each of them once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "access/access_denial.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;
class AccessCaches;

namespace access_target {
/// Membership of the workspace; no level.
struct Workspace {
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
struct Report {
  std::uint64_t id = 0;
  core::AccessLevel needed = core::AccessLevel::View;
  friend bool operator==(const Report&, const Report&) = default;
};
/// A folder; no id is the workspace's top level.
struct Folder {
  std::optional<std::uint64_t> id;
  core::AccessLevel needed = core::AccessLevel::View;
  friend bool operator==(const Folder&, const Folder&) = default;
};
struct Dataset {
  std::uint64_t id = 0;
  core::AccessLevel needed = core::AccessLevel::View;
  friend bool operator==(const Dataset&, const Dataset&) = default;
};
}  // namespace access_target

/// What is asked for.
using AccessTarget =
    std::variant<access_target::Workspace, access_target::Report, access_target::Folder, access_target::Dataset>;

/// What a handler asks: a target and, when set, a dataset every row of which the caller must see
/// (asked before replacing or deleting it).
struct AccessRequest {
  std::optional<std::uint64_t> all_rows_of;
  AccessTarget target;
  friend bool operator==(const AccessRequest&, const AccessRequest&) = default;
};

/// A passing decision: the workspace, the caller's role there (none only for a workspace target
/// asked with `all_rows_of`, which the row check then refuses) and the level on the target (none
/// for a workspace target).
struct Access {
  std::uint64_t workspace = 0;
  std::optional<WorkspaceRole> role;
  std::optional<core::AccessLevel> level;
  friend bool operator==(const Access&, const Access&) = default;
};

/// What row access leaves a reader of one dataset: none is every row (no filter applies).
struct ItemAccess {
  std::optional<core::RowFilter> filter;
  [[nodiscard]] bool unrestricted() const noexcept { return !filter.has_value(); }
  friend bool operator==(const ItemAccess&, const ItemAccess&) = default;
};

/// The principal's role in `workspace`: without a link scope the role of its membership there, else
/// editor when the workspace is among its `tenants`; with a link scope viewer in the link's
/// workspace only. None when it has no role there.
[[nodiscard]] std::optional<WorkspaceRole> role_in_workspace(const core::Principal& principal,
                                                             std::uint64_t workspace) noexcept;

/// `role_in_workspace` where a role is required: none is 403 "forbidden" "not a member of this
/// tenant".
[[nodiscard]] std::expected<WorkspaceRole, ApiError> required_role_in_workspace(const core::Principal& principal,
                                                                               std::uint64_t workspace);

/// The workspace's catalog, shared, through the access caches; engine errors mapped by
/// `api_error_from_engine`.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>> cached_catalog(
    const ApiState& state, std::uint64_t workspace);

/// The decision: `Access` or the refusal to answer unchanged. `state` and `principal` are borrowed
/// until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<Access, ApiError>> authorize_dataset_access(
    const ApiState& state, const core::Principal& principal, std::uint64_t workspace, AccessRequest request);

/// The caller's level on a report, at least `needed`, or the refusal.
[[nodiscard]] boost::asio::awaitable<std::expected<core::AccessLevel, ApiError>> report_access_level(
    const ApiState& state, const core::Principal& principal, std::uint64_t workspace, std::uint64_t report,
    core::AccessLevel needed);

/// The caller's level on a dataset, at least `needed`, or the refusal.
[[nodiscard]] boost::asio::awaitable<std::expected<core::AccessLevel, ApiError>> dataset_access_level(
    const ApiState& state, const core::Principal& principal, std::uint64_t workspace, std::uint64_t dataset,
    core::AccessLevel needed);

/// The rows of a dataset the principal reads: unrestricted for an admin or owner, else the row
/// scope over the dataset's connections. An embedded report is never unrestricted by its person's
/// role: an embed carries no role of its own, so an admin's embed sees what row access allows. No
/// role is 403 "not a member of this tenant".
[[nodiscard]] boost::asio::awaitable<std::expected<ItemAccess, ApiError>> lookup_item_access(
    const ApiState& state, const core::Principal& principal, std::uint64_t workspace, std::uint64_t dataset);

/// What `resolve_caller_scope` gives: the access model's context of the principal in one
/// workspace. Its `scoped_report` is set for a report-bound scope (a public link's or an embed's
/// report); its catalog is the shared one of the access caches.
using CallerScope = auth::AccessContext;

/// The reports a scope may open, each with its level (the access model's listing of reports).
using ReportReach = std::unordered_map<std::uint64_t, core::AccessLevel>;

/// The principal's scope in `workspace`, in this order: a role is required ("not a member of this
/// tenant"); the catalog through the caches (errors pass through); then
/// - a public link: its report is in the catalog with a link that opens now (`public_link_open`),
///   none of the report's datasets forbids public reports (`public_blocked_by`) and none takes
///   part in a dataset connection (`report_connection_ids`); else 403 "this link isn't
///   available". The scope is the link's: a viewer of that report only;
/// - an embed: its report is in the catalog and not deleted, else 403 "this report isn't
///   available"; unless the embed names a client, the report's Embedding setting is present and
///   lets signed-in people see it, else 403 "this report isn't shown embedded to signed-in people:
///   its Embedding setting is off". The scope is the person's, bound to that report;
/// - a person: the person's grants in force now and the groups listing the user id (a guest none).
/// "Now" is the caches' UTC clock. `caches` and `principal` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<CallerScope, ApiError>> resolve_caller_scope(
    AccessCaches& caches, const core::Principal& principal, std::uint64_t workspace);

/// The ids of the datasets report `report` uses: the catalog entry's list when it is not empty (or
/// empty with a dataset count of 0), borrowed from `catalog` without any read; otherwise (no
/// entry, or an empty list while the count says there are datasets) a fresh cached list, else the
/// current manifest's list read through the engine and cached. A report the engine does not find
/// uses no dataset (cached like any list); any other engine error is mapped and nothing cached.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const std::vector<std::uint64_t>>, ApiError>>
report_dataset_ids(AccessCaches& caches, std::shared_ptr<const core::Catalog> catalog, std::uint64_t workspace,
                   std::uint64_t report);

/// The principal's level on `dataset` through `reach`: a role is required; admins and owners get
/// admin. Without a scope: 403 "no permitted report uses this dataset". The creator rule: an
/// editor or manager who created the dataset (in the catalog, not deleted) starts at edit, and an
/// editor is answered at once. Then the highest level among the reports of `reach` that use the
/// dataset, looking only at reports whose level would raise the best so far; none found is "no
/// permitted report uses this dataset". The level is capped by the role (`auth::role_level_cap`);
/// below `needed` is "needs <level> permission". Errors of `report_dataset_ids` end the decision.
/// Everything passed is borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::AccessLevel, ApiError>> dataset_level_from_reach(
    const CallerScope* scope, const ReportReach& reach, AccessCaches& caches, const core::Principal& principal,
    std::uint64_t workspace, std::uint64_t dataset, core::AccessLevel needed);

}  // namespace tabrix::api
