/*
 * Settles the two cases special to a person, the owner as grantee and an admin grant, and leaves
 * every other level to `check_grant_level`.
 */
#include "access/grant_rules.hpp"

namespace tabrix::api {

std::optional<ApiError> check_person_grant(WorkspaceRole role, std::optional<std::uint64_t> owner,
                                           std::uint64_t grantee, core::AccessLevel granted,
                                           core::AccessLevel own_level, AdminGrants admin_grants) {
  // An empty `owner` equals no id, so an unknown owner refuses nobody here.
  if (owner == grantee) return invalid_error("the owner always has full access");
  if (granted == core::AccessLevel::Admin) {
    if (admin_grants == AdminGrants::Allowed && role >= WorkspaceRole::Admin) return std::nullopt;
    return invalid_error("grant view, edit or manage; admin is an account role");
  }
  return check_grant_level(role, granted, own_level);
}

}  // namespace tabrix::api
