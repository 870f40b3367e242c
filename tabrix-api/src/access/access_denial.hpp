#pragma once
// Why an access check refused a caller, and the answers built from it: the 403 of a denial, and
// the check on the level a person may grant a group. The access checks return an `AccessDenial`
// rather than an `ApiError` so that callers which only test for refusal need not build the text.
//
// The role and level vocabularies are the core's: a person's role in a workspace is
// `core::AccountRole` (guest < viewer < editor < manager < admin < owner; the API's
// `WorkspaceRole`), the level of a grant `core::AccessLevel` (view < edit < manage < admin).
//
// Pure; safe on any thread.

#include <expected>
#include <optional>

#include "tabrix-api/error.hpp"
#include "tabrix-auth/access_decisions.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

/// The API's name for a person's role in a workspace.
using WorkspaceRole = core::AccountRole;

/// Why an access check refused: the one type of the access decisions (tabrix-auth), whose
/// `access_denial_text` gives the sentence the caller is answered with.
using AccessDenial = auth::AccessDenial;

/// 403 "forbidden" with the denial's text and no details.
[[nodiscard]] ApiError access_denied_error(const AccessDenial& denial);

/// The same refusal as the failure of an operation that yields a `T`.
template <class T>
[[nodiscard]] std::expected<T, ApiError> access_denied_result(const AccessDenial& denial) {
  return std::unexpected(access_denied_error(denial));
}

/// Whether a caller with `role` in the workspace (guest when none) and `own_level` on the item
/// (view when none) may grant a group `granted`; nothing means the grant may go ahead:
/// - manage: only for an admin or owner, or a caller holding manage or admin on the item; else
///   400 "invalid" "granting manage needs manage on this item";
/// - admin: never, 400 "invalid" "grant a group view, edit or manage; admin is an account role"
///   (an owner included: admin is a role of the workspace, not a level a group holds);
/// - view and edit: always.
[[nodiscard]] std::optional<ApiError> check_grant_level(WorkspaceRole role, core::AccessLevel granted,
                                                        core::AccessLevel own_level);

}  // namespace tabrix::api
