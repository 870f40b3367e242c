/*
 * Manages the groups of a workspace and their members. The four route functions begin with
 * `require_group_manager`, so a caller without the role is refused before the catalog is read or
 * changed. The list comes from the cached catalog; the changes go through the engine and then drop
 * that cache, so the next list shows them. Member changes need a second path id and use
 * `member_route` in place of the shared framing.
 */
#include "routes/workspace/groups.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/workspace_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/access/group_membership.hpp"
#include "tabrix-engine/access/groups.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

constexpr std::string_view kGroupManagersOnly = "only the owner or an admin manages groups";

// Checks membership first and the role second, so someone outside the workspace gets the
// membership error and a plain member gets the text above.
asio::awaitable<std::expected<void, ApiError>> require_group_manager(const ApiState& state,
                                                                     const core::Principal& person,
                                                                     std::uint64_t workspace) {
  auto access = co_await authorize_dataset_access(state, person, workspace, workspace_target_request());
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return require_role(*access, is_admin_or_owner, kGroupManagersOnly);
}

// Gives the list and the save answer the same form for a group.
core::json::Value group_json(const core::GroupSummary& group) { return core::json::write_json_value(group); }

// Named rather than anonymous: the sources of the library compile in batches.
namespace group_routes {

// Lists the groups in the order the catalog's map holds them. A workspace without groups gives an
// empty array.
asio::awaitable<OperationAnswer> list_groups(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  if (auto allowed = co_await require_group_manager(state, call.person, call.workspace); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto catalog = co_await cached_catalog(state, call.workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  core::json::Array views;
  views.reserve((*catalog)->groups.size());
  for (const auto& [id, group] : (*catalog)->groups) views.push_back(group_json(group));
  co_return core::json::Value(std::move(views));
}

// Saves under the trimmed name: "  Sales " is stored as "Sales", while a name of white space only
// is refused before the engine is called.
asio::awaitable<OperationAnswer> save_group(const ApiState& state, const DatasetRequest<OwnerQuery, GroupBody>& call) {
  if (auto allowed = co_await require_group_manager(state, call.person, call.workspace); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // A view, not a copy, so the text it points to in `call` has to stay alive until the save has
  // finished.
  const std::string_view name = core::trim_white_space(call.body.name);
  // Built as an engine error and mapped like the others, so the client sees the same form as for a
  // refusal by the engine itself.
  if (name.empty()) co_return std::unexpected(api_error_from_engine(engine::EngineError::invalid("a group needs a name")));
  auto saved = co_await engine::save_group(*state.engine, call.workspace, call.id, name, call.person.user_id);
  if (!saved) co_return std::unexpected(api_error_from_engine(std::move(saved.error())));
  state.access->forget_catalog(call.workspace);
  co_return group_json(*saved);
}

asio::awaitable<OperationAnswer> delete_group(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  if (auto allowed = co_await require_group_manager(state, call.person, call.workspace); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto removed = co_await engine::remove_group(*state.engine, call.workspace, call.id);
  if (!removed) co_return std::unexpected(api_error_from_engine(std::move(removed.error())));
  // Reached only after a removal that succeeded; a failed one returns above and leaves the cache
  // as it is.
  state.access->forget_catalog(call.workspace);
  core::json::Object answer;
  answer.push_back_unchecked("message", core::json::Value(std::string_view("Group successfully deleted!")));
  co_return core::json::Value(std::move(answer));
}

// Adds or removes one user, chosen by `add`; both directions share the check, the engine call and
// the cache drop.
asio::awaitable<OperationAnswer> change_member(const ApiState& state, const DatasetRequest<OwnerQuery>& call,
                                               std::uint64_t user, bool add) {
  if (auto allowed = co_await require_group_manager(state, call.person, call.workspace); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto changed = co_await engine::set_group_membership(*state.engine, call.workspace, call.id, user, add);
  if (!changed) co_return std::unexpected(api_error_from_engine(std::move(changed.error())));
  state.access->forget_catalog(call.workspace);
  core::json::Object answer;
  answer.push_back_unchecked("groupId", core::json::Value(call.id));
  answer.push_back_unchecked("userId", core::json::Value(user));
  // The key names the direction asked for and the value is what the engine reported. Adding user 9
  // to group 4 with a result of true answers "groupId" 4, "userId" 9, "added" true.
  answer.push_back_unchecked(add ? "added" : "removed", core::json::Value(*changed));
  co_return core::json::Value(std::move(answer));
}

// Extracts the call first and the user id second, so a bad query is answered before a bad id. Both
// errors are ready responses and are returned unchanged.
asio::awaitable<http::Response> member_route(ApiState state, RouteRequest& request, bool add) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  auto user = path_id(request, "user");
  if (!user) co_return std::move(user.error());
  co_return operation_response(co_await change_member(state, *call, *user, add));
}

}  // namespace group_routes

namespace handler {

boost::asio::awaitable<http::Response> get_groups(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &group_routes::list_groups>(std::move(state), request);
}

boost::asio::awaitable<http::Response> put_group(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, GroupBody, &group_routes::save_group>(std::move(state), request);
}

boost::asio::awaitable<http::Response> delete_group(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &group_routes::delete_group>(std::move(state), request);
}

// PUT and DELETE on a member differ only in the flag: true adds, false removes.
boost::asio::awaitable<http::Response> put_group_member(ApiState state, RouteRequest& request) {
  return group_routes::member_route(std::move(state), request, true);
}

boost::asio::awaitable<http::Response> delete_group_member(ApiState state, RouteRequest& request) {
  return group_routes::member_route(std::move(state), request, false);
}

}  // namespace handler

}  // namespace tabrix::api
