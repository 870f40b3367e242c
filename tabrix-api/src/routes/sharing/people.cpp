/*
 * Lists the person grants on a workspace's reports and ends a person's membership of a workspace.
 * Listing across reports and removing a person both pass `require_people_manager` first, while
 * listing one report's grants asks only for edit on that report. The lists are built from the
 * engine's catalog reads and share `grant_view`, so a grant looks the same in each. Removal is
 * handed to the engine together with a callback that queues its bus messages, and the workspace's
 * cached catalog is dropped afterwards.
 */
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "routes/route_handlers.hpp"
#include "routes/sharing/grants.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/error.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/forwarder.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/access/member_removal.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/report_grants.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace people_routes {

/// One listed person grant; `grantedBy` comes before `expiresAt` here, unlike the set grant's
/// answer.
core::json::Value grant_view(std::uint64_t report, std::uint64_t grantee, const core::Grant& grant) {
  // Five members are reserved for the five pushed below; a member added here should raise the
  // number too.
  core::json::Object view;
  view.reserve(5);
  view.push_back_unchecked("reportId", report);
  view.push_back_unchecked("granteeId", grantee);
  view.push_back_unchecked("mode", std::string(core::access_level_text(grant.mode)));
  view.push_back_unchecked("grantedBy", grant.granted_by);
  // Left as a default value when the grant has no end, so `expiresAt` is a member of every
  // answered grant, with or without a date.
  core::json::Value ends;
  if (grant.expires_at) {
    std::string at;
    core::write_rfc3339(at, *grant.expires_at);
    ends = core::json::Value(std::move(at));
  }
  view.push_back_unchecked("expiresAt", std::move(ends));
  return core::json::Value(std::move(view));
}

// Turns the engine's flat rows into the same views as the catalog's own grants. The last field of
// `core::Grant` is left at its default because `grant_view` does not read it. The order of the
// rows is kept.
core::json::Value grant_views(const std::vector<engine::UserReportGrant>& grants) {
  core::json::Array views;
  views.reserve(grants.size());
  for (const engine::UserReportGrant& grant : grants)
    views.push_back(grant_view(grant.report_id, grant.user_id, core::Grant{grant.mode, grant.granted_by, grant.expires_at, {}}));
  return core::json::Value(std::move(views));
}

/// The person grants of one report, ascending by grantee.
void add_report_grant_views(core::json::Array& views, std::uint64_t report, const core::ReportSummary& summary) {
  // Appends without clearing, which lets `list_people_grants` gather the grants of many reports in
  // one array.
  for (const auto& [grantee, grant] : summary.grants) views.push_back(grant_view(report, grantee, grant));
}

// Answers in one of two ways after the gate: with a grantee in the query, only that person's
// grants, fetched by the engine; without one, the whole catalog is loaded and walked report by
// report. A workspace without grants gives an empty array, not an error.
asio::awaitable<OperationAnswer> list_people_grants(const ApiState& state,
                                                    const DatasetRequest<PermissionsQuery>& call) {
  if (auto gate = co_await require_people_manager(state, call.person, call.workspace); !gate)
    co_return std::unexpected(std::move(gate.error()));
  const engine::Engine& engine = *state.engine;
  // Tests whether the parameter was given, not its value, so a grantee of 0 still narrows the
  // list.
  if (call.query.grantee_user_id) {
    // The person's grants as the catalog holds them (`grants_of_grantee`): reports ascending.
    auto grants = co_await engine::user_report_grants(engine, call.workspace, *call.query.grantee_user_id);
    if (!grants) co_return std::unexpected(api_error_from_engine(std::move(grants.error())));
    co_return grant_views(*grants);
  }
  auto catalog = co_await engine::load_catalog(engine, call.workspace);
  if (!catalog) co_return std::unexpected(api_error_from_engine(std::move(catalog.error())));
  core::json::Array views;
  for (const auto& [report, summary] : catalog->reports) add_report_grant_views(views, report, summary);
  co_return core::json::Value(std::move(views));
}

// Open to anyone with edit on the report, so an editor can see who shares it without managing the
// workspace's people.
asio::awaitable<OperationAnswer> list_report_grants(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  report_target_request(call.id, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto catalog = co_await engine::load_catalog(*state.engine, call.workspace);
  if (!catalog) co_return std::unexpected(api_error_from_engine(std::move(catalog.error())));
  core::json::Array views;
  // A report that the loaded catalog lacks adds nothing, and the answer is then an empty array
  // rather than a 404.
  if (const auto found = catalog->reports.find(call.id); found != catalog->reports.end())
    add_report_grant_views(views, call.id, found->second);
  co_return core::json::Value(std::move(views));
}

// Carries the engine's result over member by member, so the caller learns what went along with the
// membership.
core::json::Value removal_json(const engine::MemberRemoval& removal) {
  core::json::Object answer;
  answer.reserve(5);
  answer.push_back_unchecked("removed", removal.removed);
  answer.push_back_unchecked("removedFolderGrants", removal.removed_folder_grants);
  answer.push_back_unchecked("removedRowAccess", removal.removed_row_access);
  answer.push_back_unchecked("removedGroups", removal.removed_groups);
  answer.push_back_unchecked("removedQueryEditors", removal.removed_query_editors);
  return core::json::Value(std::move(answer));
}

/// The path's person whose membership ends.
constexpr PathNumber kGrantee[] = {{"grantee"}};
// Must have static storage, as it is passed as a template argument to `framed_parts_route`. Its
// one path number is what `remove_person` reads as `path_ids[0]`; a number put before it would
// shift that index.
constexpr DatasetRequestParts kGranteeParts{.path_ids = kGrantee};

// Checks come before the engine call, the gate first: a caller who does not manage people gets the
// gate's refusal whoever the grantee is, the owner included.
asio::awaitable<OperationAnswer> remove_person(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  const std::uint64_t grantee = call.path_ids[0];
  const std::uint64_t workspace = call.workspace;
  if (auto gate = co_await require_people_manager(state, call.person, workspace); !gate)
    co_return std::unexpected(std::move(gate.error()));
  // Tested before anything is changed, so a request naming the owner leaves the workspace as it
  // was.
  if (core::workspace_owner_of(call.person, workspace) == grantee)
    co_return std::unexpected(invalid_error("the owner cannot be removed"));
  // The queue is copied into the callback, which therefore holds no reference to `state` or to
  // this coroutine.
  const ForwarderQueue queue = state.bus_queue;
  const engine::BusPublish publish = [queue](core::BusMsg msg) { queue_bus_message(queue, std::move(msg)); };
  // The acting person inherits the grantee's saved and replay queries.
  auto removal = co_await engine::remove_member(*state.engine, workspace, grantee, call.person.user_id, publish);
  // Dropped before the result is looked at, so a failed removal clears the cached catalog as well;
  // the next cached read then starts from the store whatever the engine had done by then.
  state.access->forget_catalog(workspace);
  if (!removal) co_return std::unexpected(api_error_from_engine(std::move(removal.error())));
  co_return removal_json(*removal);
}

}  // namespace people_routes

// The shared gate for managing people. It first resolves the caller's access to the workspace as a
// whole and then tests the role in it, so a caller without access gets that error and a member of
// a lower role gets the sentence below. Success carries no value; callers only test it and move
// the error on.
asio::awaitable<std::expected<void, ApiError>> require_people_manager(const ApiState& state,
                                                                     const core::Principal& person,
                                                                     std::uint64_t workspace) {
  auto access = co_await authorize_dataset_access(state, person, workspace, workspace_target_request());
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return require_role(*access, &is_admin_or_owner, "only the owner or an admin manages the tenant's people");
}

namespace handler {

boost::asio::awaitable<http::Response> get_permissions(ApiState state, RouteRequest& request) {
  return framed_route<PermissionsQuery, NoBody, &people_routes::list_people_grants>(std::move(state), request);
}

// Uses the variant with path parts because the grantee's number stands in the path, beside what
// the other two routes need.
boost::asio::awaitable<http::Response> delete_permission(ApiState state, RouteRequest& request) {
  return framed_parts_route<OwnerQuery, NoBody, &people_routes::remove_person, people_routes::kGranteeParts>(
      std::move(state), request);
}

boost::asio::awaitable<http::Response> get_report_permissions(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &people_routes::list_report_grants>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
