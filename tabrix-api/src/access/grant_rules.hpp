#pragma once
// Which levels a caller may grant one person on a report or a folder. A person's grant adds two
// rules to a group's (`check_grant_level`): the workspace's owner cannot be given anything, since
// the owner's access is whole already, and an admin grant is possible where the item's kind
// allows it and only from an admin or owner of the workspace.
//
// Pure; safe on any thread.

#include <cstdint>
#include <optional>

#include "access/access_denial.hpp"

namespace tabrix::api {

/// Whether admin may be granted to a person on the item's kind: reports take it, folders do not.
enum class AdminGrants { Allowed, Refused };

/// Whether a caller with `role` in the workspace (guest when none) and `own_level` on the item may
/// grant `grantee` the level `granted`; nothing means the grant may go ahead. In this order, each
/// refusal a 400 "invalid":
/// - `grantee` is `owner` (`core::workspace_owner_of`; none when unknown): "the owner always has
///   full access", whatever the level;
/// - manage: as `check_grant_level`;
/// - admin: only when `admin_grants` allows it and the role is admin or owner; else "grant view,
///   edit or manage; admin is an account role";
/// - view and edit: always.
[[nodiscard]] std::optional<ApiError> check_person_grant(WorkspaceRole role, std::optional<std::uint64_t> owner,
                                                         std::uint64_t grantee, core::AccessLevel granted,
                                                         core::AccessLevel own_level, AdminGrants admin_grants);

}  // namespace tabrix::api
