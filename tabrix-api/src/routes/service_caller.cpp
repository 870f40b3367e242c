/*
 * Decides whether a request comes from the write-back service and with which role it acts in the
 * workspace it names. The credential kind is tested first, then the query and header, and the role
 * lookup comes last; the resulting caller can then be turned into a principal narrowed to that one
 * workspace.
 */
#include "routes/service_caller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "credentials/request_readers.hpp"
#include "tabrix-api/credentials/credential.hpp"
#include "routes/route_check.hpp"

namespace tabrix::api {

namespace writeback_service_caller {

// A link claim settles the answer alone, so memberships are not consulted for it. Otherwise an
// explicit membership wins over the plain tenant list: a workspace held as viewer and also listed
// in `tenants` gives viewer, not editor.
std::expected<core::AccountRole, ApiError> role_in(const core::Principal& principal, std::uint64_t workspace) {
  const ApiError not_yours = writeback_forbidden_error("that workspace isn't one of yours");
  if (principal.link) {
    if (principal.link->tenant_id != workspace) return std::unexpected(not_yours);
    return core::AccountRole::Viewer;
  }
  const auto membership = std::ranges::find(principal.memberships, workspace, &core::Membership::tenant_id);
  if (membership != principal.memberships.end()) return membership->role;
  if (std::ranges::find(principal.tenants, workspace) != principal.tenants.end()) return core::AccountRole::Editor;
  return std::unexpected(not_yours);
}

}  // namespace writeback_service_caller

std::expected<WritebackServiceCaller, ApiError> authorize_writeback_service_caller(const RouteRequest& request) {
  auto credential = credential_from_request(request);
  if (!credential) return std::unexpected(std::move(credential.error()));
  const auto* grant = std::get_if<credential::ServiceGrant>(*credential);
  if (grant == nullptr) return std::unexpected(route_credentials_mismatch("write-back service caller"));
  // Absent and unreadable values both come back empty here, so they share one refusal.
  const auto owner = query_param_u64(request.head.target, "owner");
  if (!owner) return std::unexpected(writeback_forbidden_error("send ?owner= the workspace"));
  if (request.head.fields.first("x-requested-with") != "qzd")
    return std::unexpected(writeback_forbidden_error(
        fmt::format("a local write-back service call needs {}: {}", "x-requested-with", "qzd")));
  auto role = writeback_service_caller::role_in(grant->principal, *owner);
  if (!role) return std::unexpected(std::move(role.error()));
  return WritebackServiceCaller{*owner, grant->principal.user_id, *role};
}

core::Principal service_caller_principal(const WritebackServiceCaller& caller) {
  core::Principal out;
  out.user_id = caller.user_id;
  out.tenants = {caller.workspace};
  // The guest fallback matters only for a caller built without a role, since a successful
  // authorization above fills it in.
  out.memberships.push_back(
      core::Membership{caller.workspace, caller.role.value_or(core::AccountRole::Guest), std::nullopt, false, std::nullopt});
  return out;
}

}  // namespace tabrix::api
