/*
 * Builds the whole picture of a workspace for one caller out of a single cached catalog, narrowed
 * by what that caller can reach. `build_workspace_view` resolves the scope, turns it into `reach`,
 * and uses that as the filter for folders, reports and both kinds of grants; the small functions
 * above it shape single entries. The activity record and the report person grants are read through
 * the engine on the way. The JSON arrays are filled first and moved into the view at the end, so
 * an early error return leaves no partial answer.
 */
#include "routes/workspace/view.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "routes/workspace/answers.hpp"
#include "routes/workspace/grant_rule.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-auth/access_decisions.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/public_link.hpp"
#include "tabrix-engine/catalog/activity.hpp"
#include "tabrix-engine/catalog/report_grants.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace workspace_view_route {

// An absent time stays in the entry as null, so the set of members is the same for every entry.
core::json::Value optional_time(const std::optional<core::UtcDateTime>& time) {
  return time ? core::json::write_json_value(*time) : core::json::Value();
}

core::json::Value optional_id(const std::optional<std::uint64_t>& id) {
  return id ? core::json::Value(*id) : core::json::Value();
}

// One shape serves four kinds of grant. `grantee_member` is the key under which the grantee's id
// is written, "granteeId" for a person and "groupId" for a group: folder 4 granted to person 9
// gives "item" 4 and "granteeId" 9.
core::json::Value grant_entry(std::string_view item_type, std::uint64_t item, std::string_view grantee_member,
                              std::uint64_t grantee, core::AccessLevel mode, std::uint64_t granted_by,
                              const std::optional<core::UtcDateTime>& expires_at) {
  core::json::Object entry;
  entry.push_back_unchecked("itemType", item_type);
  entry.push_back_unchecked("item", item);
  entry.push_back_unchecked(std::string(grantee_member), grantee);
  entry.push_back_unchecked("mode", core::json::write_json_value(mode));
  entry.push_back_unchecked("grantedBy", granted_by);
  entry.push_back_unchecked("expiresAt", optional_time(expires_at));
  return core::json::Value(std::move(entry));
}

// `mode` is the caller's own level on the report, taken from the scope, and not a property of the
// report itself.
core::json::Value report_entry(const core::Catalog& catalog, const core::ReportSummary& report,
                               const std::vector<std::uint64_t>& dataset_ids, core::AccessLevel mode,
                               const core::Activity& activity) {
  core::json::Object entry;
  entry.push_back_unchecked("reportId", report.report_id);
  entry.push_back_unchecked("name", report.name);
  entry.push_back_unchecked("kind", report.kind);
  // A report may name a folder the catalog does not hold; with `folder_id` 12 and no folder 12 the
  // answer is null, so the client never gets an id it cannot look up. The test for a value comes
  // first because an empty optional must not be dereferenced.
  const bool folder_held = report.folder_id && catalog.folders.contains(*report.folder_id);
  entry.push_back_unchecked("folderId", folder_held ? core::json::Value(*report.folder_id) : core::json::Value());
  entry.push_back_unchecked("version", report.version);
  core::json::Array ids;
  ids.reserve(dataset_ids.size());
  for (const std::uint64_t id : dataset_ids) ids.push_back(id);
  entry.push_back_unchecked("datasetIds", std::move(ids));
  entry.push_back_unchecked("createdAt", core::json::write_json_value(report.created_at));
  entry.push_back_unchecked("updatedAt", core::json::write_json_value(report.updated_at));
  entry.push_back_unchecked("mode", core::json::write_json_value(mode));
  entry.push_back_unchecked("publicLink", report.public_link ? core::public_link_for_members_json(*report.public_link)
                                                             : core::json::Value());
  core::json::Array blocked;
  for (const std::uint64_t id : core::public_blocked_by(catalog, report.report_id)) blocked.push_back(id);
  entry.push_back_unchecked("publicBlockedBy", std::move(blocked));
  entry.push_back_unchecked("embed", report.embed ? core::json::write_json_value(*report.embed) : core::json::Value());
  entry.push_back_unchecked("keep", report.keep);
  entry.push_back_unchecked("keptBy", optional_id(report.kept_by));
  entry.push_back_unchecked("keptAt", optional_time(report.kept_at));
  // A report without an entry in the activity record gets null here, which is not an error.
  const auto opened = activity.reports.find(report.report_id);
  entry.push_back_unchecked("lastOpenedAt", opened == activity.reports.end()
                                                ? core::json::Value()
                                                : core::json::write_json_value(opened->second));
  return core::json::Value(std::move(entry));
}

}  // namespace workspace_view_route

asio::awaitable<OperationAnswer> build_workspace_view(const ApiState& state, const core::Principal& principal,
                                                      std::optional<std::uint64_t> owner) {
  using namespace workspace_view_route;
  const std::uint64_t workspace = request_workspace(principal, owner);
  auto scope = co_await resolve_caller_scope(*state.access, principal, workspace);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  // This copy of the pointer keeps the catalog alive across the awaits below, even if the cache
  // lets go of it meanwhile. `catalog`, and the `report` and `folder` references in the loops, all
  // point into it.
  const std::shared_ptr<const core::Catalog> shared = scope->catalog;
  const core::Catalog& catalog = *shared;
  const auth::AccessListing reach = auth::accessible_items(*scope);
  // Copied and sorted here, so the ascending order does not depend on how `visible_folders` is
  // kept.
  std::vector<std::uint64_t> listed(reach.visible_folders.begin(), reach.visible_folders.end());
  std::ranges::sort(listed);
  // Removes ids the catalog does not hold: 2, 5, 9 becomes 2, 9 when folder 5 is missing. The
  // grants loop below relies on this, since its `at` throws for an unknown id.
  std::erase_if(listed, [&catalog](std::uint64_t id) { return !catalog.folders.contains(id); });

  core::json::Array folders = folder_list_json(catalog.folders, listed, reach.folders);

  // Loaded once ahead of the loop, so every report's "lastOpenedAt" comes from the same record.
  auto activity = co_await engine::load_activity(*state.engine, workspace);
  if (!activity) co_return std::unexpected(api_error_from_engine(std::move(activity.error())));
  core::json::Array reports;
  for (const auto& [id, report] : catalog.reports) {
    if (report.deleted) continue;
    // The lookup both decides whether the report is shown and yields the level written as its
    // "mode".
    const auto level = reach.reports.find(id);
    if (level == reach.reports.end()) continue;
    auto ids = co_await report_dataset_ids(*state.access, shared, workspace, id);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    reports.push_back(report_entry(catalog, report, **ids, level->second, *activity));
  }

  core::json::Array grants;
  core::json::Array group_grants;
  // Walks `listed`, so grants follow the same ascending folder order as "folders". Folder entries
  // are given no expiry, which makes their "expiresAt" null.
  for (const std::uint64_t id : listed) {
    const core::FolderSummary& folder = catalog.folders.at(id);
    for (const auto& [person, grant] : folder.grants)
      grants.push_back(grant_entry("folder", id, "granteeId", person, grant.mode, grant.granted_by, std::nullopt));
    for (const auto& [group, grant] : folder.group_grants)
      group_grants.push_back(grant_entry("folder", id, "groupId", group, grant.mode, grant.granted_by, std::nullopt));
  }
  // A second pass over the reports, placed after the folders so that "groupGrants" holds all
  // folder entries before the first report entry.
  for (const auto& [id, report] : catalog.reports) {
    if (!reach.reports.contains(id)) continue;
    for (const auto& [group, grant] : report.group_grants)
      group_grants.push_back(grant_entry("report", id, "groupId", group, grant.mode, grant.granted_by, grant.expires_at));
  }
  core::json::Array groups;
  // A guest gets an empty array, not a missing member.
  if (scope->role != core::AccountRole::Guest) groups = group_summaries_json(catalog.groups);
  if (!reach.reports.empty()) {
    auto stored = co_await engine::list_report_grants(*state.engine, workspace);
    if (!stored) co_return std::unexpected(api_error_from_engine(std::move(stored.error())));
    // The list covers the whole workspace, so each grant is matched against `reach`. Because it is
    // read afresh, it can also name a report that the cached catalog does not have yet; such a
    // grant is dropped here.
    for (const engine::UserReportGrant& grant : *stored)
      if (reach.reports.contains(grant.report_id))
        grants.push_back(grant_entry("report", grant.report_id, "granteeId", grant.user_id, grant.mode,
                                     grant.granted_by, grant.expires_at));
  }

  core::json::Object view;
  view.push_back_unchecked("ownerId", workspace);
  view.push_back_unchecked("role", core::json::write_json_value(scope->role));
  view.push_back_unchecked("folders", std::move(folders));
  view.push_back_unchecked("reports", std::move(reports));
  view.push_back_unchecked("grants", std::move(grants));
  view.push_back_unchecked("groupGrants", std::move(group_grants));
  view.push_back_unchecked("groups", std::move(groups));
  // Only `Highest` is tested; any other rule is written as "nearest".
  view.push_back_unchecked("grantRule", catalog.grant_rule == core::GrantRule::Highest ? "highest" : "nearest");
  co_return core::json::Value(std::move(view));
}

namespace handler {

// `state` and `call` live in this coroutine's frame, which satisfies the borrowing of
// `build_workspace_view` because it is awaited right here.
boost::asio::awaitable<http::Response> get_workspace(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await build_workspace_view(state, call->person, call->query.owner));
}

}  // namespace handler

}  // namespace tabrix::api
