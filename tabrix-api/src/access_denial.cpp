/*
 * Words the refusals of access and decides, from the granter's role and own level on the item,
 * whether a level may be granted.
 */
#include "tabrix-api/access_denial.hpp"

#include "tabrix-core/workspace/membership.hpp"

namespace tabrix::api {

std::string AccessDenial::text() const {
  struct Visitor {
    std::string operator()(const NeedsLevel& needs) const {
      std::string out = "needs ";
      out += core::access_level_text(needs.level);
      out += " permission";
      return out;
    }
    std::string operator()(const NotMember&) const { return "not a member of this tenant"; }
    std::string operator()(const NoPermission&) const { return "no permission on this item"; }
  };
  // `Visitor` needs an overload for every alternative of `reason`; one added without it does not
  // compile.
  return std::visit(Visitor{}, reason);
}

ApiError access_denied_error(const AccessDenial& denial) { return forbidden_error(denial.text()); }

std::optional<ApiError> check_grant_level(WorkspaceRole role, core::AccessLevel granted, core::AccessLevel own_level) {
  using core::AccessLevel;
  switch (granted) {
    case AccessLevel::Manage:
      // Either condition is enough, so a workspace admin holding no level on the item passes. Both
      // comparisons rely on the enums running from least to most.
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
