#include "routes/sharing/grants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/access_denial.hpp"
#include "access/authorize.hpp"
#include "access/grant_rules.hpp"
#include "access/caches.hpp"
#include "bodies/report_bodies.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/error.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "routes/steps.hpp"
#include "routes/route_handlers.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-auth/access_decisions.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_grant_routes {

/// Whom a report grant is given to: a person (`grants`, by user id) or a group (`groupGrants`).
enum class Holder : std::uint8_t { Person, Group };

core::Grants& grants_of(core::ReportSummary& report, Holder holder) {
  return holder == Holder::Person ? report.grants : report.group_grants;
}

/// A report grant route taken apart: the second path number (the grantee or the group) is read in
/// the path's order, before the query and the body.
template <class Body>
using GrantCall = DatasetRequest<OwnerQuery, Body>;

constexpr PathNumber kGrantee[] = {{"grantee"}};
constexpr DatasetRequestParts kGranteeParts{.path_ids = kGrantee};
constexpr PathNumber kGroup[] = {{"group"}};
constexpr DatasetRequestParts kGroupParts{.path_ids = kGroup};

/// The grant's holder: the path's grantee or group.
template <class Body>
std::uint64_t holder_id(const GrantCall<Body>& call) {
  return call.path_ids[0];
}

core::json::Value end_json(const std::optional<core::UtcDateTime>& end) {
  if (!end) return core::json::Value();
  std::string at;
  core::write_rfc3339(at, *end);
  return core::json::Value(std::move(at));
}

core::json::Value removed_json(bool removed) {
  core::json::Object answer;
  answer.push_back_unchecked("removed", removed);
  return core::json::Value(std::move(answer));
}

/// The report access of every grant route, at edit, then the level the manage rule reads: the one
/// the caller holds on the report before the role's cap. An editor holding manage on a report may
/// give manage there although the editor's access stops at edit.
asio::awaitable<std::expected<core::AccessLevel, ApiError>> report_edit_level(
    const ApiState& state, const DatasetRequest<OwnerQuery, GrantBody>& call) {
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  report_target_request(call.id, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));
  const core::AccessLevel capped = access->level.value_or(core::AccessLevel::View);
  if (capped == core::AccessLevel::Admin) co_return capped;
  auto scope = co_await resolve_caller_scope(*state.access, call.person, call.workspace);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  const std::optional<auth::ItemAccess> held = auth::report_access(*scope, call.id);
  co_return held && held->grant ? std::max(capped, held->grant->level) : capped;
}

/// The caller's role in the workspace as the access decision gives it; none is guest.
asio::awaitable<std::expected<WorkspaceRole, ApiError>> workspace_role(const ApiState& state,
                                                                       const core::Principal& person,
                                                                       std::uint64_t workspace) {
  auto access = co_await authorize_dataset_access(state, person, workspace, workspace_target_request());
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return access->role.value_or(WorkspaceRole::Guest);
}

/// The steps after the grant rules, in order: an end not later than now refused, the report's
/// stored definition required, then one catalog update giving `holder` the grant (a group must
/// be in the catalog, checked before the report), and the cached catalog forgotten.
asio::awaitable<std::expected<core::Grant, ApiError>> store_grant(const ApiState& state,
                                                                  const GrantCall<GrantBody>& call, Holder holder) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t report = call.id;
  engine::Engine& engine = *state.engine;
  if (call.body.expires_at && *call.body.expires_at <= engine::utc_now(engine))
    co_return std::unexpected(invalid_error("the end date has already passed"));
  if (auto current = co_await engine::load_current_report(engine.store(), workspace, report); !current)
    co_return std::unexpected(api_error_from_engine(std::move(current.error())));
  const std::uint64_t who = holder_id(call);
  core::Grant stored;
  engine::CatalogChange give = [&](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
    if (holder == Holder::Group && !catalog.groups.contains(who))
      return std::unexpected(engine::EngineError::not_found(fmt::format("group {}", who)));
    const auto found = catalog.reports.find(report);
    if (found == catalog.reports.end())
      return std::unexpected(engine::EngineError::not_found(fmt::format("report {}", report)));
    core::Grants& grants = grants_of(found->second, holder);
    // A person's replaced grant keeps what these routes do not set (a guest share); a group's
    // grant is only what is given.
    core::Grant grant;
    if (const auto old = grants.find(who); holder == Holder::Person && old != grants.end()) grant = old->second;
    grant.mode = call.body.mode;
    grant.granted_by = call.person.user_id;
    grant.expires_at = call.body.expires_at;
    grants.insert_or_assign(who, grant);
    stored = std::move(grant);
    return {};
  };
  auto updated = co_await engine::update_catalog(engine, workspace, std::move(give));
  if (!updated) co_return std::unexpected(api_error_from_engine(std::move(updated.error())));
  state.access->forget_catalog(workspace);
  co_return stored;
}

/// DELETE of a report grant: a look at the catalog first, which writes nothing when there is
/// nothing to remove; else one catalog update removing it if the report is still there. Whether
/// the saved attempt removed it.
asio::awaitable<std::expected<bool, ApiError>> remove_grant(const ApiState& state,
                                                           const GrantCall<NoBody>& call, Holder holder) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t report = call.id;
  const std::uint64_t who = holder_id(call);
  auto access = co_await authorize_dataset_access(state, call.person, workspace,
                                                  report_target_request(report, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));
  engine::Engine& engine = *state.engine;
  auto look = co_await engine::load_catalog(engine, workspace);
  if (!look) co_return std::unexpected(api_error_from_engine(std::move(look.error())));
  const auto seen = look->reports.find(report);
  if (seen == look->reports.end() || !grants_of(seen->second, holder).contains(who)) {
    state.access->forget_catalog(workspace);
    co_return false;
  }
  bool removed = false;
  engine::CatalogChange take = [&](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
    const auto found = catalog.reports.find(report);
    removed = found != catalog.reports.end() && grants_of(found->second, holder).erase(who) != 0;
    return {};
  };
  auto updated = co_await engine::update_catalog(engine, workspace, std::move(take));
  if (!updated) co_return std::unexpected(api_error_from_engine(std::move(updated.error())));
  state.access->forget_catalog(workspace);
  co_return removed;
}

asio::awaitable<OperationAnswer> set_group_grant(const ApiState& state, const GrantCall<GrantBody>& call) {
  auto level = co_await report_edit_level(state, call);
  if (!level) co_return std::unexpected(std::move(level.error()));
  auto role = co_await workspace_role(state, call.person, call.workspace);
  if (!role) co_return std::unexpected(std::move(role.error()));
  if (auto refused = check_grant_level(*role, call.body.mode, *level)) co_return std::unexpected(std::move(*refused));
  auto stored = co_await store_grant(state, call, Holder::Group);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  core::json::Object answer;
  answer.reserve(5);
  answer.push_back_unchecked("reportId", call.id);
  answer.push_back_unchecked("groupId", holder_id(call));
  answer.push_back_unchecked("mode", std::string(core::access_level_text(stored->mode)));
  answer.push_back_unchecked("expiresAt", end_json(stored->expires_at));
  answer.push_back_unchecked("grantedBy", stored->granted_by);
  co_return core::json::Value(std::move(answer));
}

asio::awaitable<OperationAnswer> set_person_grant(const ApiState& state, const GrantCall<GrantBody>& call) {
  auto level = co_await report_edit_level(state, call);
  if (!level) co_return std::unexpected(std::move(level.error()));
  auto role = co_await workspace_role(state, call.person, call.workspace);
  if (!role) co_return std::unexpected(std::move(role.error()));
  if (auto refused = check_person_grant(*role, core::workspace_owner_of(call.person, call.workspace), holder_id(call),
                                        call.body.mode, *level, AdminGrants::Allowed))
    co_return std::unexpected(std::move(*refused));
  auto stored = co_await store_grant(state, call, Holder::Person);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  core::json::Object answer;
  answer.reserve(4);
  answer.push_back_unchecked("reportId", call.id);
  answer.push_back_unchecked("granteeId", holder_id(call));
  answer.push_back_unchecked("mode", std::string(core::access_level_text(stored->mode)));
  answer.push_back_unchecked("expiresAt", end_json(stored->expires_at));
  co_return core::json::Value(std::move(answer));
}

asio::awaitable<OperationAnswer> delete_group_grant(const ApiState& state, const GrantCall<NoBody>& call) {
  auto removed = co_await remove_grant(state, call, Holder::Group);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return removed_json(*removed);
}

asio::awaitable<OperationAnswer> delete_person_grant(const ApiState& state, const GrantCall<NoBody>& call) {
  auto removed = co_await remove_grant(state, call, Holder::Person);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  if (*removed) {
    // Awaited before the answer, as the sockets of the grantee are to be told first; a failed
    // publish never changes the answer.
    core::BusMsg revoked = core::bus::GrantsRevoked{call.workspace, {{call.id, holder_id(call)}}};
    co_await bus::publish_bus_message(state.bus, std::move(revoked));
  }
  co_return removed_json(*removed);
}

}  // namespace report_grant_routes

namespace handler {

boost::asio::awaitable<http::Response> put_report_permission(ApiState state, RouteRequest& request) {
  return framed_parts_route<OwnerQuery, GrantBody, &report_grant_routes::set_person_grant,
                            report_grant_routes::kGranteeParts>(std::move(state), request);
}

boost::asio::awaitable<http::Response> delete_report_permission(ApiState state, RouteRequest& request) {
  return framed_parts_route<OwnerQuery, NoBody, &report_grant_routes::delete_person_grant,
                            report_grant_routes::kGranteeParts>(std::move(state), request);
}

boost::asio::awaitable<http::Response> put_report_group_permission(ApiState state, RouteRequest& request) {
  return framed_parts_route<OwnerQuery, GrantBody, &report_grant_routes::set_group_grant,
                            report_grant_routes::kGroupParts>(std::move(state), request);
}

boost::asio::awaitable<http::Response> delete_report_group_permission(ApiState state, RouteRequest& request) {
  return framed_parts_route<OwnerQuery, NoBody, &report_grant_routes::delete_group_grant,
                            report_grant_routes::kGroupParts>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
