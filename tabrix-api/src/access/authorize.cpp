#include "tabrix-api/access/authorize.hpp"

#include <algorithm>
#include <utility>

#include "tabrix-api/access/row_scope.hpp"
#include "tabrix-api/engine_errors.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

// Provisional decisions: workspace membership is decided in full; every other target is open to
// admins and owners only, until the access caches and the report and folder decisions arrive.

namespace tabrix::api {

namespace {

bool is_admin_or_owner(WorkspaceRole role) noexcept { return role >= WorkspaceRole::Admin; }

ApiError no_permission_error() { return access_denied_error(auth::NoPermission{}); }

}  // namespace

std::optional<WorkspaceRole> role_in_workspace(const core::Principal& principal, std::uint64_t workspace) noexcept {
  if (principal.link) {
    if (principal.link->tenant_id == workspace) return WorkspaceRole::Viewer;
    return std::nullopt;
  }
  for (const auto& membership : principal.memberships) {
    if (membership.tenant_id == workspace) return membership.role;
  }
  if (std::ranges::find(principal.tenants, workspace) != principal.tenants.end()) return WorkspaceRole::Editor;
  return std::nullopt;
}

std::expected<WorkspaceRole, ApiError> required_role_in_workspace(const core::Principal& principal,
                                                                 std::uint64_t workspace) {
  if (auto role = role_in_workspace(principal, workspace)) return *role;
  return std::unexpected(access_denied_error(auth::NotMember{}));
}

boost::asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>> cached_catalog(
    const ApiState& state, std::uint64_t workspace) {
  auto catalog = co_await engine::load_catalog(*state.engine, workspace);
  if (!catalog) co_return std::unexpected(api_error_from_engine(std::move(catalog.error())));
  co_return std::make_shared<const core::Catalog>(std::move(*catalog));
}

boost::asio::awaitable<std::expected<core::AccessLevel, ApiError>> report_access_level(
    const ApiState&, const core::Principal& principal, std::uint64_t workspace, std::uint64_t, core::AccessLevel) {
  auto role = required_role_in_workspace(principal, workspace);
  if (!role) co_return std::unexpected(std::move(role.error()));
  if (is_admin_or_owner(*role)) co_return core::AccessLevel::Admin;
  co_return std::unexpected(no_permission_error());
}

boost::asio::awaitable<std::expected<core::AccessLevel, ApiError>> dataset_access_level(
    const ApiState&, const core::Principal& principal, std::uint64_t workspace, std::uint64_t, core::AccessLevel) {
  auto role = required_role_in_workspace(principal, workspace);
  if (!role) co_return std::unexpected(std::move(role.error()));
  if (is_admin_or_owner(*role)) co_return core::AccessLevel::Admin;
  co_return std::unexpected(access_denied_error(auth::NoPermission{}));
}

boost::asio::awaitable<std::expected<ItemAccess, ApiError>> lookup_item_access(const ApiState& state,
                                                                               const core::Principal& principal,
                                                                               std::uint64_t workspace,
                                                                               std::uint64_t dataset) {
  EngineRowScopeReads reads(state.engine, engine::ReadScope::for_request());
  auto scope = co_await dataset_row_scope(reads, nullptr, principal, workspace, dataset);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  if (std::holds_alternative<core::AllRows>(*scope)) co_return ItemAccess{};
  co_return ItemAccess{std::move(*scope)};
}

boost::asio::awaitable<std::expected<Access, ApiError>> authorize_dataset_access(const ApiState& state,
                                                                                 const core::Principal& principal,
                                                                                 std::uint64_t workspace,
                                                                                 AccessRequest request) {
  const auto role = role_in_workspace(principal, workspace);
  Access access{.workspace = workspace, .role = role, .level = std::nullopt};
  if (std::holds_alternative<access_target::Workspace>(request.target)) {
    if (!role) co_return std::unexpected(access_denied_error(auth::NotMember{}));
  } else if (const auto* report = std::get_if<access_target::Report>(&request.target)) {
    auto level = co_await report_access_level(state, principal, workspace, report->id, report->needed);
    if (!level) co_return std::unexpected(std::move(level.error()));
    access.level = *level;
  } else if (const auto* dataset = std::get_if<access_target::Dataset>(&request.target)) {
    auto level = co_await dataset_access_level(state, principal, workspace, dataset->id, dataset->needed);
    if (!level) co_return std::unexpected(std::move(level.error()));
    access.level = *level;
  } else {
    if (!role) co_return std::unexpected(access_denied_error(auth::NotMember{}));
    if (!is_admin_or_owner(*role)) co_return std::unexpected(no_permission_error());
    access.level = core::AccessLevel::Admin;
  }
  if (request.all_rows_of) {
    auto rows = co_await lookup_item_access(state, principal, workspace, *request.all_rows_of);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    if (!rows->unrestricted()) {
      co_return std::unexpected(forbidden_error(
          "row access filtering limits you to some of this dataset's rows, so you cannot replace or delete it"));
    }
  }
  co_return access;
}

}  // namespace tabrix::api
