/*
 * Builds the question a request puts to the access check and gates the answer by role: the
 * workspace is picked from the principal, a builder wraps the target, and require_role tests the
 * role in the Access that comes back.
 */
#include "access/access_requests.hpp"

#include <string>

namespace tabrix::api {

std::uint64_t request_workspace(const core::Principal& principal, std::optional<std::uint64_t> owner) noexcept {
  if (owner) return *owner;
  if (principal.link) return principal.link->tenant_id;
  if (principal.embed) return principal.embed->tenant_id;
  for (const core::Membership& m : principal.memberships)
    if (m.role == core::AccountRole::Owner) return m.tenant_id;
  return 0;
}

AccessRequest dataset_target_request(std::uint64_t dataset, core::AccessLevel needed, bool every_row) {
  // With every_row the same id fills both fields, so the level check and the row check look at one
  // dataset.
  return {every_row ? std::optional(dataset) : std::nullopt, access_target::Dataset{dataset, needed}};
}

AccessRequest report_target_request(std::uint64_t report, core::AccessLevel needed) {
  return {std::nullopt, access_target::Report{report, needed}};
}

AccessRequest folder_target_request(std::optional<std::uint64_t> folder, core::AccessLevel needed) {
  return {std::nullopt, access_target::Folder{folder, needed}};
}

AccessRequest workspace_target_request() { return {std::nullopt, access_target::Workspace{}}; }

bool is_editor_or_above(std::optional<core::AccountRole> role) noexcept {
  return role && *role >= core::AccountRole::Editor;
}

bool is_admin_or_owner(std::optional<core::AccountRole> role) noexcept {
  return role && *role >= core::AccountRole::Admin;
}

std::expected<void, ApiError> require_role(const Access& access, RoleRule rule, std::string_view sentence) {
  // The rule receives the optional itself, so an Access without a role fails the gate instead of
  // being dereferenced.
  if (rule(access.role)) return {};
  return std::unexpected(forbidden_error(std::string(sentence)));
}

}  // namespace tabrix::api
