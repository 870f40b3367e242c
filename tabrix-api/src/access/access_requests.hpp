#pragma once
// The questions a request puts to the access check (access/authorize.hpp): the workspace it acts
// in, the item and level it asks for, and the role gates on the access it is given. The route
// steps (routes/steps.hpp) take them in order; the socket's checks and the write-action checks ask
// the same questions. Plain functions over their arguments; safe on any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "access/authorize.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

/// The workspace a principal's request acts in, first match winning: `owner`; the public-link
/// claim's workspace; the embedded-report claim's; that of the first membership (in token order)
/// whose role is owner; else 0, which the access step refuses.
[[nodiscard]] std::uint64_t request_workspace(const core::Principal& principal,
                                              std::optional<std::uint64_t> owner) noexcept;

/// The access question for dataset `dataset` at `needed`; `every_row` sets the every-row flag
/// (`all_rows_of`), which replacing or deleting a dataset asks.
[[nodiscard]] AccessRequest dataset_target_request(std::uint64_t dataset, core::AccessLevel needed,
                                                   bool every_row = false);

/// The access question for report `report` at `needed`.
[[nodiscard]] AccessRequest report_target_request(std::uint64_t report, core::AccessLevel needed);

/// The access question for folder `folder` at `needed`; none is the workspace's top level.
[[nodiscard]] AccessRequest folder_target_request(std::optional<std::uint64_t> folder, core::AccessLevel needed);

/// The access question of a workspace-wide route: membership, which gives the role.
[[nodiscard]] AccessRequest workspace_target_request();

/// Whether a role is editor, manager, admin or owner; no role is not.
[[nodiscard]] bool is_editor_or_above(std::optional<core::AccountRole> role) noexcept;
/// Whether a role is admin or owner; no role is not.
[[nodiscard]] bool is_admin_or_owner(std::optional<core::AccountRole> role) noexcept;

/// A role gate: `is_editor_or_above`, `is_admin_or_owner`.
using RoleRule = bool (*)(std::optional<core::AccountRole>) noexcept;

/// The role gate of a route: `access.role` passes `rule`, else 403 "forbidden" `sentence`.
[[nodiscard]] std::expected<void, ApiError> require_role(const Access& access, RoleRule rule,
                                                         std::string_view sentence);

}  // namespace tabrix::api
