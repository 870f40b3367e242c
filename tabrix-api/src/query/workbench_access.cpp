#include "query/workbench_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "access/authorize.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace tabrix::api {
namespace {

using core::AccountRole;

std::unexpected<ApiError> workbench_refusal(std::string_view message) {
  return std::unexpected(forbidden_error(std::string(message)));
}

// The membership that counts for the workspace: the first one the token lists.
const core::Membership* workbench_membership(const core::Principal& person, std::uint64_t workspace) noexcept {
  const auto at = std::ranges::find(person.memberships, workspace, &core::Membership::tenant_id);
  return at == person.memberships.end() ? nullptr : &*at;
}

bool listed_in_tenants_of(const core::Principal& person, std::uint64_t workspace) noexcept {
  return std::ranges::find(person.tenants, workspace) != person.tenants.end();
}

// The workspace a query route acts in before any check.
std::uint64_t query_route_workspace(const core::Principal& person, std::optional<std::uint64_t> owner) noexcept {
  if (owner) return *owner;
  if (person.link) return person.link->tenant_id;
  if (person.embed) return person.embed->tenant_id;
  const auto owned = std::ranges::find(person.memberships, AccountRole::Owner, &core::Membership::role);
  return owned == person.memberships.end() ? 0 : owned->tenant_id;
}

// An Ask reads in any workspace that is the person's, whatever the role there.
bool is_own_workspace(const core::Principal& person, std::uint64_t workspace) noexcept {
  if (person.link) return person.link->tenant_id == workspace;
  return workbench_membership(person, workspace) != nullptr || listed_in_tenants_of(person, workspace);
}

}  // namespace

boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> authorize_query_route(
    const ApiState& state, const core::Principal& person, std::optional<std::uint64_t> owner) {
  const std::uint64_t workspace = query_route_workspace(person, owner);
  AccessRequest membership{std::nullopt, access_target::Workspace{}};
  auto access = co_await authorize_dataset_access(state, person, workspace, std::move(membership));
  if (!access) co_return std::unexpected(std::move(access.error()));
  if (auto member = require_workbench_member_of(person, workspace, WorkbenchUse::Read); !member)
    co_return std::unexpected(std::move(member.error()));
  co_return workspace;
}

std::expected<void, ApiError> require_workbench_member(const core::Principal& person, std::uint64_t workspace) {
  if (person.link) return workbench_refusal(kLinkOnlyViewsReport);
  if (const core::Membership* membership = workbench_membership(person, workspace)) {
    if (membership->role == AccountRole::Guest) return workbench_refusal(kWorkbenchNotForGuests);
    return {};
  }
  if (listed_in_tenants_of(person, workspace)) return {};
  return workbench_refusal(kNotWorkspaceMember);
}

std::expected<void, ApiError> require_workbench_member_of(const core::Principal& person, std::uint64_t workspace,
                                                          WorkbenchUse use) {
  if (use == WorkbenchUse::Read) {
    if (!person.ask) return require_workbench_member(person, workspace);
    if (is_own_workspace(person, workspace)) return {};
    return workbench_refusal(kNotWorkspaceMember);
  }
  if (auto member = require_workbench_member(person, workspace); !member) return member;
  const core::Membership* membership = workbench_membership(person, workspace);
  if (membership && membership->role <= AccountRole::Viewer) return workbench_refusal(kViewersReadOnly);
  return {};
}

bool is_workspace_editor(const core::Principal& person, std::uint64_t workspace) noexcept {
  if (person.link) return false;
  if (const core::Membership* membership = workbench_membership(person, workspace))
    return membership->role >= AccountRole::Editor;
  return listed_in_tenants_of(person, workspace);
}

bool is_workspace_admin(const core::Principal& person, std::uint64_t workspace) noexcept {
  if (person.link) return false;
  const core::Membership* membership = workbench_membership(person, workspace);
  return membership != nullptr && membership->role >= AccountRole::Admin;
}

query::QueryLimits workbench_deadline(const QuerySettings& settings, std::chrono::nanoseconds time_limit,
                                      std::optional<std::uint64_t> requested_rows,
                                      std::chrono::steady_clock::time_point now) {
  using Steady = std::chrono::steady_clock;
  query::QueryLimits limits;
  limits.max_statement_rows_read = settings.statement_row_limit;
  const std::uint64_t largest = std::max<std::uint64_t>(settings.max_row_limit, 1);
  limits.max_result_rows = std::clamp<std::uint64_t>(requested_rows.value_or(largest), 1, largest);
  const auto limit = std::chrono::duration_cast<Steady::duration>(std::max(time_limit, std::chrono::nanoseconds{0}));
  // A limit too long for the clock means no deadline the run can reach, never one in the past.
  limits.deadline = limit > Steady::time_point::max() - now ? Steady::time_point::max() : now + limit;
  limits.workers = settings.query_workers == 0 ? query::default_query_workers() : settings.query_workers;
  return limits;
}

query::ClockTexts query_clock(std::optional<std::string_view> zone, std::chrono::system_clock::time_point now) {
  const auto instant = core::UtcDateTime::from_sys_time(std::chrono::floor<std::chrono::seconds>(now));
  const core::TimeZone tz = zone ? core::TimeZone::find_or_utc(*zone) : core::TimeZone{};
  const core::NaiveDateTime wall = tz.wall_clock(instant).value_or(instant.wall());
  const std::string date = fmt::format("{:04}-{:02}-{:02}", wall.year(), wall.month(), wall.day());
  return query::ClockTexts{date + "T00:00:00",
                           fmt::format("{}T{:02}:{:02}:{:02}", date, wall.hour(), wall.minute(), wall.second())};
}

}  // namespace tabrix::api
