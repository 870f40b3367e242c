/*
 * Turns a refused access decision into its 403 answer and judges, from the caller's role and own
 * level alone, whether a group grant may be made.
 */
#include "access/access_denial.hpp"

#include "tabrix-core/workspace/membership.hpp"

namespace tabrix::api {

ApiError access_denied_error(const AccessDenial& denial) { return forbidden_error(auth::access_denial_text(denial)); }

std::optional<ApiError> check_grant_level(WorkspaceRole role, core::AccessLevel granted, core::AccessLevel own_level) {
  using core::AccessLevel;
  switch (granted) {
    case AccessLevel::Manage:
      // Either side is enough: a Viewer holding manage on the item passes, an Editor holding edit
      // does not.
      if (role >= WorkspaceRole::Admin || own_level >= AccessLevel::Manage) return std::nullopt;
      return invalid_error("granting manage needs manage on this item");
    case AccessLevel::Admin:
      return invalid_error("grant a group view, edit or manage; admin is an account role");
    case AccessLevel::View:
    case AccessLevel::Edit:
      break;
  }
  return std::nullopt;
}

}  // namespace tabrix::api
