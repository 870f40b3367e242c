#pragma once
// The group routes: GET "/groups", PUT and DELETE "/groups/{id}", PUT and DELETE
// "/groups/{id}/members/{user}". Each reads the person, its path ids and `OwnerQuery`, acts in
// `request_workspace`'s workspace and first passes `require_group_manager`, GET included: only the
// workspace's owner and its admins see or change its groups. Then:
// - GET: every group of the (cached) catalog as `group_json`, ascending id.
// - PUT "/groups/{id}": the name trimmed of Unicode white space, an empty one 400 "invalid: a group
//   needs a name" before anything is read; `engine::save_group` (id 0 a new group); its view.
// - DELETE "/groups/{id}": `engine::remove_group` (the row-access rules first, the group last, so
//   a repeat after a failure half-way finishes); {"message":"Group successfully deleted!"}.
// - PUT and DELETE of a member: `engine::set_group_membership`; {"groupId","userId","added"} or
//   {..,"removed"}, false when nothing changed (the catalog is saved even then).
// Each change ends with the workspace's cached catalog forgotten, so the caller sees it at once.
//
// Plain functions; any number of requests at once (the catalog's conditional writes decide races).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "tabrix-api/error.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// The gate of every group route: `authorize_dataset_access` on the workspace (its refusals
/// unchanged), then a role below admin is 403 "forbidden" "only the owner or an admin manages
/// groups".
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> require_group_manager(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace);

/// A group's view: "groupId", "name", "members" (ascending), "createdBy", "createdAt",
/// "updatedAt".
[[nodiscard]] core::json::Value group_json(const core::GroupSummary& group);


}  // namespace tabrix::api
