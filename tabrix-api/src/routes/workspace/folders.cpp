/*
 * Saves and deletes report folders and lists, sets and removes the grants on them. A route
 * function first asks `folder_access` or the workspace check for the caller's rights, then lets
 * the engine make the change, then drops the workspace's cached catalog so later reads do not see
 * the old state. Person and group grants share one path, told apart by `Holder`. Routes with only
 * the folder id in the path go through `framed_route`; the grant changes carry a second id and
 * have their own small route coroutines.
 */
#include "routes/workspace/folders.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "access/grant_rules.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "routes/workspace/answers.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/report_bodies.hpp"
#include "bodies/workspace_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/reports/folders.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace folder_routes {

// Replaces the general refusal in `save_folder` when the place asked for is the top level, where
// there is no folder to name.
constexpr std::string_view kTopLevelRefused = "only the owner or an admin can use the top level";

// Asks for `needed` on one folder, or on the top level when `folder` is empty. Callers that need
// more than yes or no read the role and level from the `Access` it returns.
asio::awaitable<std::expected<Access, ApiError>> folder_access(const ApiState& state, const core::Principal& person,
                                                               std::uint64_t workspace,
                                                               std::optional<std::uint64_t> folder,
                                                               core::AccessLevel needed) {
  co_return co_await authorize_dataset_access(state, person, workspace, folder_target_request(folder, needed));
}

core::json::Value id_list_json(std::span<const std::uint64_t> ids) {
  core::json::Array out;
  out.reserve(ids.size());
  for (const std::uint64_t id : ids) out.emplace_back(id);
  return core::json::Value(std::move(out));
}

// Creates, renames or moves a folder. The checks run from wide to narrow: membership, edit on the
// folder itself, edit on its destination; the engine is called only after those that apply have
// passed.
asio::awaitable<OperationAnswer> save_folder(const ApiState& state,
                                             const DatasetRequest<OwnerQuery, FolderBody>& call) {
  if (auto member = co_await authorize_dataset_access(state, call.person, call.workspace, workspace_target_request());
      !member)
    co_return std::unexpected(std::move(member.error()));
  // Id 0 means a new folder, so there is nothing yet to hold edit on.
  if (call.id != 0)
    if (auto changed = co_await folder_access(state, call.person, call.workspace, call.id, core::AccessLevel::Edit);
        !changed)
      co_return std::unexpected(std::move(changed.error()));
  // `parent_id` has three states: left out, given as empty (top level) and given as an id. For
  // folder 12, leaving it out skips this check since the folder stays where it is, empty checks
  // the top level, and 5 checks folder 5. A new folder is checked in each case, and without a
  // parent it goes to the top level.
  if (call.id == 0 || call.body.parent_id) {
    const std::optional<std::uint64_t> target = call.body.parent_id.value_or(std::nullopt);
    if (auto placed = co_await folder_access(state, call.person, call.workspace, target, core::AccessLevel::Edit);
        !placed) {
      // Only a 403 at the top level is reworded. A refusal on a named parent, or a failure of
      // another kind, reaches the caller unchanged.
      if (!target && placed.error().status == 403) co_return std::unexpected(forbidden_error(std::string(kTopLevelRefused)));
      co_return std::unexpected(std::move(placed.error()));
    }
  }
  // Passes on the nested optional, not `target`: `target` is empty both for "left out" and for
  // "top level", so the engine could no longer tell a rename from a move.
  const engine::FolderSave change{call.body.name, call.body.parent_id};
  auto saved = co_await engine::save_folder(*state.engine, call.workspace, call.id, change, call.person.user_id);
  if (!saved) co_return std::unexpected(api_error_from_engine(std::move(saved.error())));
  // Has to come before the view check below, so that the check is not answered from a catalog
  // cached before the save.
  state.access->forget_catalog(call.workspace);
  // Taken from the result because `call.id` is 0 for a new folder, and read before `*saved` is
  // moved into the map.
  const std::uint64_t id = saved->folder_id;
  // Stays empty when the caller has no view on the saved folder. The save has already happened by
  // then, so a refusal here is no error of the request.
  FolderLevels levels;
  if (auto shown = co_await folder_access(state, call.person, call.workspace, id, core::AccessLevel::View);
      shown && shown->level)
    levels.emplace(id, *shown->level);
  // A map with one folder lets the list writer shape the answer, so a saved folder looks the same
  // as a listed one. `front()` relies on the single id passed in.
  core::FlatMap<std::uint64_t, core::FolderSummary> one;
  one.insert_or_assign(id, std::move(*saved));
  core::json::Array entries = folder_list_json(one, std::span(&id, 1), levels);
  co_return std::move(entries.front());
}

// Removes the folder through the engine and hands it a callback that reports revoked grants on the
// bus. The answer is built from the ids the engine says it removed.
asio::awaitable<OperationAnswer> delete_folder(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  if (auto allowed = co_await folder_access(state, call.person, call.workspace, call.id, core::AccessLevel::Edit);
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  const std::uint64_t workspace = call.workspace;
  bus::Bus bus = state.bus;
  // The callback is a coroutine that runs inside `remove_folder`, so it captures the workspace and
  // the bus by value instead of referring to this function's locals.
  engine::RevokedGrantsNotice tell = [workspace, bus](const std::vector<engine::RemovedGrant>& grants)
      -> asio::awaitable<void> {
    core::bus::GrantsRevoked revoked{workspace, {}};
    for (const engine::RemovedGrant& grant : grants) revoked.grants.emplace_back(grant.report, grant.user);
    // A named value: g++ 12 destroys a temporary built inside a co_await expression twice.
    core::BusMsg msg = std::move(revoked);
    co_await bus::publish_bus_message(bus, std::move(msg));
  };
  auto removed = co_await engine::remove_folder(*state.engine, workspace, call.id, call.person.user_id, std::move(tell));
  // Done before the result is looked at, unlike in the other changes: a removal that fails may
  // already have changed part of the workspace, and the cached catalog would then be out of date
  // as well.
  state.access->forget_catalog(workspace);
  if (!removed) co_return std::unexpected(api_error_from_engine(std::move(removed.error())));
  core::json::Object answer;
  // The counts are the lengths of the two id lists below, so the numbers and the lists agree.
  answer.push_back_unchecked("removedFolders", static_cast<std::uint64_t>(removed->folder_ids.size()));
  answer.push_back_unchecked("removedReports", static_cast<std::uint64_t>(removed->report_ids.size()));
  answer.push_back_unchecked("folderIds", id_list_json(removed->folder_ids));
  answer.push_back_unchecked("reportIds", id_list_json(removed->report_ids));
  co_return core::json::Value(std::move(answer));
}

// Needs edit, not just view, to see who holds grants on the folder.
asio::awaitable<OperationAnswer> list_grants(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  if (auto allowed = co_await folder_access(state, call.person, call.workspace, call.id, core::AccessLevel::Edit);
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto catalog = co_await cached_catalog(state, call.workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const auto found = (*catalog)->folders.find(call.id);
  // A folder the cached catalog does not hold gives an empty list, not an error.
  if (found == (*catalog)->folders.end()) co_return core::json::Value(core::json::Array{});
  co_return core::json::Value(folder_grants_json(call.id, found->second.grants));
}

// Who is given a grant: a person or a group, and the answer's name for its id.
enum class Holder : std::uint8_t { Person, Group };

// The engine's change of the holder's grant, chosen before it is awaited: g++ 12 destroys the
// result of a co_await in a branch of a conditional expression twice, so an error answer freed it
// twice.
template <class Body>
asio::awaitable<std::expected<bool, engine::EngineError>> set_grant(engine::Engine& engine,
                                                                    const DatasetRequest<OwnerQuery, Body>& call,
                                                                    Holder holder, std::uint64_t who,
                                                                    std::optional<core::AccessLevel> mode) {
  // An empty `mode` takes the grant away, which is how `delete_grant` uses this. The bool is of
  // use only there; `put_grant` looks at nothing but the error.
  if (holder == Holder::Person)
    co_return co_await engine::set_folder_grant(engine, call.workspace, call.id, who, mode, call.person.user_id);
  co_return co_await engine::set_folder_group_grant(engine, call.workspace, call.id, who, mode, call.person.user_id);
}

// Sets a grant after two access checks, since each gives a different fact: the folder check yields
// the caller's own level there, the workspace check the caller's role. Both go into the rule on
// what the caller may hand out.
asio::awaitable<OperationAnswer> put_grant(const ApiState& state, const DatasetRequest<OwnerQuery, GrantBody>& call,
                                           Holder holder, std::uint64_t who) {
  auto on_folder = co_await folder_access(state, call.person, call.workspace, call.id, core::AccessLevel::Edit);
  if (!on_folder) co_return std::unexpected(std::move(on_folder.error()));
  auto in_workspace = co_await authorize_dataset_access(state, call.person, call.workspace, workspace_target_request());
  if (!in_workspace) co_return std::unexpected(std::move(in_workspace.error()));
  // An access without a role or a level counts as `Guest` and `View` in the rule below.
  const WorkspaceRole role = in_workspace->role.value_or(WorkspaceRole::Guest);
  const core::AccessLevel own = on_folder->level.value_or(core::AccessLevel::View);
  const core::AccessLevel mode = call.body.mode;
  // The person rule also gets the workspace's owner and the grantee, which have no counterpart for
  // a group; a group grant is judged by role, wanted level and own level alone. An empty result
  // means the grant is allowed.
  const std::optional<ApiError> refused =
      holder == Holder::Person
          ? check_person_grant(role, core::workspace_owner_of(call.person, call.workspace), who, mode, own,
                               AdminGrants::Refused)
          : check_grant_level(role, mode, own);
  if (refused) co_return std::unexpected(*refused);
  auto set = co_await set_grant(*state.engine, call, holder, who, mode);
  if (!set) co_return std::unexpected(api_error_from_engine(std::move(set.error())));
  state.access->forget_catalog(call.workspace);
  core::json::Object answer;
  answer.push_back_unchecked("folderId", call.id);
  // The key follows the holder: a grant to person 9 on folder 12 answers "folderId" 12 and
  // "granteeId" 9, one to group 4 answers "groupId" 4.
  answer.push_back_unchecked(holder == Holder::Person ? "granteeId" : "groupId", who);
  answer.push_back_unchecked("mode", core::json::write_json_value(mode));
  answer.push_back_unchecked("grantedBy", call.person.user_id);
  co_return core::json::Value(std::move(answer));
}

// Edit on the folder is enough here: the caller's role and own level are not weighed as they are
// when a grant is set.
asio::awaitable<OperationAnswer> delete_grant(const ApiState& state, const DatasetRequest<OwnerQuery>& call,
                                              Holder holder, std::uint64_t who) {
  if (auto allowed = co_await folder_access(state, call.person, call.workspace, call.id, core::AccessLevel::Edit);
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto removed = co_await set_grant(*state.engine, call, holder, who, std::nullopt);
  if (!removed) co_return std::unexpected(api_error_from_engine(std::move(removed.error())));
  state.access->forget_catalog(call.workspace);
  core::json::Object answer;
  // False is a normal answer, not an error, so repeating a DELETE is harmless to the client.
  answer.push_back_unchecked("removed", *removed);
  co_return core::json::Value(std::move(answer));
}

// Has to match the name of the second path id in the route, which is "grantee" or "group".
std::string_view holder_param(Holder holder) { return holder == Holder::Person ? "grantee" : "group"; }

// Reads the request in two steps, as the holder's id is not part of the extracted call. A bad
// query or body is therefore answered before a bad id. Both errors are finished responses and go
// out as they are, while the outcome of `put_grant` still has to be turned into one. `request` is
// held by reference and has to outlive the coroutine.
asio::awaitable<http::Response> put_grant_route(ApiState state, RouteRequest& request, Holder holder) {
  auto call = co_await extract_dataset_request<OwnerQuery, GrantBody>(request);
  if (!call) co_return std::move(call.error());
  auto who = path_id(request, holder_param(holder));
  if (!who) co_return std::move(who.error());
  co_return operation_response(co_await put_grant(state, *call, holder, *who));
}

// The same steps as for setting a grant, but without a body type, so no mode is asked for.
asio::awaitable<http::Response> delete_grant_route(ApiState state, RouteRequest& request, Holder holder) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  auto who = path_id(request, holder_param(holder));
  if (!who) co_return std::move(who.error());
  co_return operation_response(co_await delete_grant(state, *call, holder, *who));
}

}  // namespace folder_routes

namespace handler {

// `framed_route` takes the query type, the body type and the route function as template arguments;
// `NoBody` marks the routes that take no body.
boost::asio::awaitable<http::Response> put_folder(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, FolderBody, &folder_routes::save_folder>(std::move(state), request);
}

boost::asio::awaitable<http::Response> delete_folder(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &folder_routes::delete_folder>(std::move(state), request);
}

boost::asio::awaitable<http::Response> get_folder_permissions(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &folder_routes::list_grants>(std::move(state), request);
}

// This and the three handlers below differ only in the `Holder` they pass and in setting or
// removing; the holder also decides which path id is read.
boost::asio::awaitable<http::Response> put_folder_permission(ApiState state, RouteRequest& request) {
  return folder_routes::put_grant_route(std::move(state), request, folder_routes::Holder::Person);
}

boost::asio::awaitable<http::Response> delete_folder_permission(ApiState state, RouteRequest& request) {
  return folder_routes::delete_grant_route(std::move(state), request, folder_routes::Holder::Person);
}

boost::asio::awaitable<http::Response> put_folder_group_permission(ApiState state, RouteRequest& request) {
  return folder_routes::put_grant_route(std::move(state), request, folder_routes::Holder::Group);
}

boost::asio::awaitable<http::Response> delete_folder_group_permission(ApiState state, RouteRequest& request) {
  return folder_routes::delete_grant_route(std::move(state), request, folder_routes::Holder::Group);
}

}  // namespace handler

}  // namespace tabrix::api
