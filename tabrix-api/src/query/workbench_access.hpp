#pragma once
// Who may use the Query Workbench in a workspace, and the limits and clock of one Workbench run:
// the checks every query route and every run shares.
//
// The workspace of a query route (`authorize_query_route`), first match wins: the request's
// `owner`; a public link's workspace; an embedded report's workspace; the first membership whose
// role is owner; else workspace 0, which the access decision refuses. That workspace must then
// pass the access decision (access/authorize.hpp, a `Workspace` target) and the read form of
// `require_workbench_member_of`, in that order; either refusal is answered unchanged.
//
// The refusals, all 403 "forbidden":
//   a public link                            "a public link can only view its report"
//   a guest member                           "the Query Workbench is for workspace members, not guests"
//   no membership, not among `tenants`       "you are not a member of this workspace"
//   a viewer (or guest) asking to change     "viewers use the Query Workbench read-only; changing
//                                            data, replay queries and shared queries is for editors
//                                            and above"
//
// Roles here differ on purpose from `role_in_workspace` (access/authorize.hpp), which makes a
// person listed in `tenants` an editor everywhere: `is_workspace_editor` agrees with it for
// `tenants`, but `is_workspace_admin` never counts `tenants` as admin, and both say no to a public
// link. Each rule is named once here and read by name, never re-derived.
//
// Everything but `authorize_query_route` is pure over its arguments; all are safe on any thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "tabrix-api/error.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::api {

struct ApiState;

inline constexpr std::string_view kLinkOnlyViewsReport = "a public link can only view its report";
inline constexpr std::string_view kWorkbenchNotForGuests = "the Query Workbench is for workspace members, not guests";
inline constexpr std::string_view kNotWorkspaceMember = "you are not a member of this workspace";
inline constexpr std::string_view kViewersReadOnly =
    "viewers use the Query Workbench read-only; changing data, replay queries and shared queries is for editors "
    "and above";

/// What a query route is about to do in the workspace.
enum class WorkbenchUse : std::uint8_t {
  Read,    ///< the query routes: run, list, open sessions
  Change,  ///< changing data, replay queries or shared queries through the Workbench
};

/// The workspace a query route works in (see the header comment), once the access decision and
/// `require_workbench_member_of` (read form) passed it. `state` and `person` are borrowed until the
/// returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> authorize_query_route(
    const ApiState& state, const core::Principal& person, std::optional<std::uint64_t> owner);

/// A public link is refused; a membership of the workspace passes unless its role is guest; else
/// a person listing the workspace in `tenants` passes; anyone else is not a member.
[[nodiscard]] std::expected<void, ApiError> require_workbench_member(const core::Principal& person,
                                                                     std::uint64_t workspace);

/// Read: without an Ask scope `require_workbench_member`; with one, only that the workspace is the
/// person's (any membership or `tenants`; for a link, the link's workspace), so an Ask answered for
/// a guest still reads. Change: `require_workbench_member`, then a guest or viewer membership is
/// refused; an editor or above passes, and so does a workspace listed only in `tenants`.
[[nodiscard]] std::expected<void, ApiError> require_workbench_member_of(const core::Principal& person,
                                                                        std::uint64_t workspace, WorkbenchUse use);

/// Whether the person edits in the workspace: never through a public link; by membership, editor
/// or above; listed only in `tenants`, yes. (A run asks it of its context's person and workspace.)
[[nodiscard]] bool is_workspace_editor(const core::Principal& person, std::uint64_t workspace) noexcept;

/// Whether the person is an admin of the workspace: a membership of admin or owner; never through a
/// public link, never by `tenants` alone.
[[nodiscard]] bool is_workspace_admin(const core::Principal& person, std::uint64_t workspace) noexcept;

/// The limits of one Workbench run (the run records' `RunLimits`: the query limits with their
/// deadline). Rows one statement reads come from the settings; the result's row limit is
/// `requested_rows`, else the settings' largest, then kept within 1 and that largest (a largest of
/// 0 counts as 1); the deadline is `now` plus `time_limit` on the monotonic clock, the clock's end
/// when the sum would not fit, `now` for a negative limit; the workers are the settings'
/// `query_workers`, the process's cores (`query::default_query_workers`) for 0. Every other limit
/// is the Workbench's default, with no Ask limits (`cap_for_ask` adds them).
[[nodiscard]] query::QueryLimits workbench_deadline(const QuerySettings& settings, std::chrono::nanoseconds time_limit,
                                                    std::optional<std::uint64_t> requested_rows,
                                                    std::chrono::steady_clock::time_point now);

/// The run's today ("%Y-%m-%dT00:00:00") and now ("%Y-%m-%dT%H:%M:%S", whole seconds) at the wall
/// time `now`, read in the IANA zone `zone` (its offset at that instant, so the date may differ
/// from UTC's); no zone, or a name the zone database does not know, reads UTC. Never fails.
[[nodiscard]] query::ClockTexts query_clock(std::optional<std::string_view> zone,
                                            std::chrono::system_clock::time_point now);

}  // namespace tabrix::api
