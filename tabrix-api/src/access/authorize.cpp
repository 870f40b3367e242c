/*
 * Decides whether a principal may reach a workspace, report, folder or dataset at a needed level,
 * and passes the row question to the access caches. A request goes through the token's cell, then
 * the target, then the row check, and the first refusal ends it. For reports and datasets an admin
 * or owner gets Admin without a scope; for other roles the level is read from a scope that joins
 * the role, the shared catalog and the current time. A dataset's level comes from the reports that
 * use it or from having created it. The coroutines borrow their reference arguments across each
 * wait.
 */
#include "access/authorize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "credentials/auth_error.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-auth/claims.hpp"
#include "tabrix-core/workspace/public_link.hpp"
#include "tabrix-engine/reports/reports.hpp"

// The order of the checks is fixed here; what grants, folder grants, group grants and links mean
// is the access model's (tabrix-auth access_decisions), read through a scope built once per
// question.

namespace tabrix::api {

namespace {

namespace asio = boost::asio;

using LevelResult = std::expected<core::AccessLevel, ApiError>;

// Relies on the declared order of the roles, where only owner ranks above admin.
bool is_admin_or_owner(WorkspaceRole role) noexcept { return role >= WorkspaceRole::Admin; }

ApiError refusal(const AccessDenial& denial) { return access_denied_error(denial); }

ApiError link_unavailable() { return forbidden_error("this link isn't available"); }

/// `level` when it reaches `needed`, else "needs <needed> permission".
LevelResult at_least(core::AccessLevel level, core::AccessLevel needed) {
  // What comes back is the level held, not the one asked for: holding edit when view is needed
  // gives edit.
  if (level < needed) return std::unexpected(refusal(auth::NeedsLevel{needed}));
  return level;
}

/// The scope of a public link: the report must open now and nothing of it may keep it shut.
std::expected<CallerScope, ApiError> link_scope(std::shared_ptr<const core::Catalog> catalog,
                                                const core::LinkScope& link, const core::UtcDateTime& now) {
  const auto report = catalog->reports.find(link.report_id);
  if (report == catalog->reports.end() || !core::public_link_open(report->second, now)) {
    return std::unexpected(link_unavailable());
  }
  // A single blocking dataset or a single connection shuts the whole link. The answer is the same
  // as for a missing or closed one, so the text does not tell which condition failed.
  if (!core::public_blocked_by(*catalog, link.report_id).empty() ||
      !core::report_connection_ids(*catalog, link.report_id).empty()) {
    return std::unexpected(link_unavailable());
  }
  // The catalog is moved only here because the checks above still read through the pointer.
  return auth::link_access_context(std::move(catalog), link.report_id, now);
}

/// The embed's report must be there, and shown embedded to signed-in people unless the embed
/// names a client of its own.
std::expected<void, ApiError> check_embed(const core::Catalog& catalog, const core::EmbedScope& embed) {
  const auto report = catalog.reports.find(embed.report_id);
  if (report == catalog.reports.end() || report->second.deleted) {
    return std::unexpected(forbidden_error("this report isn't available"));
  }
  // An embed that names a client skips this setting altogether. For the others, a report with no
  // embed setting counts the same as one whose signed-in flag is off.
  if (!embed.client_id && !(report->second.embed && report->second.embed->signed_in)) {
    return std::unexpected(forbidden_error(
        "this report isn't shown embedded to signed-in people: its Embedding setting is off"));
  }
  return {};
}

/// The folder rule: the folder must exist (404 for those who may see every folder), report-bound
/// scopes and the top level reach no folder below admin, the grant is capped by the role.
asio::awaitable<LevelResult> folder_level(AccessCaches& caches, const core::Principal& principal,
                                          std::uint64_t workspace, const access_target::Folder& folder) {
  // Unlike the report and dataset checks, this one resolves a scope for admins too, since the
  // folder has to be looked up in the catalog.
  auto scope = co_await resolve_caller_scope(caches, principal, workspace);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  const bool all_seeing = is_admin_or_owner(scope->role);
  // Must come before the admin shortcut, or an admin would be given Admin on a folder that does
  // not exist. Other callers get the same refusal as for a folder they hold no grant on, so they
  // cannot learn which ids exist.
  if (folder.id && !scope->catalog->folders.contains(*folder.id)) {
    if (all_seeing) co_return std::unexpected(ApiError{404, "notFound", fmt::format("folder {}", *folder.id), {}});
    co_return std::unexpected(refusal(auth::NoPermission{}));
  }
  // Tested before the admin shortcut, so a scope bound to one report is refused folders whatever
  // its role.
  if (scope->scoped_report) co_return std::unexpected(refusal(auth::NoPermission{}));
  if (all_seeing) co_return core::AccessLevel::Admin;
  // The top level has no id to look a grant up by, so below admin it is out of reach.
  if (!folder.id) co_return std::unexpected(refusal(auth::NoPermission{}));
  const auto grant = auth::folder_access(*scope, *folder.id);
  if (!grant) co_return std::unexpected(refusal(auth::NoPermission{}));
  // The cap is applied before the comparison: an edit grant under a role capped at view counts as
  // view and fails when edit is needed.
  co_return at_least(std::min(grant->level, auth::role_level_cap(scope->role)), folder.needed);
}

bool lists(const std::vector<std::uint64_t>& ids, std::uint64_t dataset) {
  return std::ranges::find(ids, dataset) != ids.end();
}

}  // namespace

std::optional<WorkspaceRole> role_in_workspace(const core::Principal& principal, std::uint64_t workspace) noexcept {
  // A link settles the role by itself. Memberships and tenants on the same principal are not
  // consulted, so they cannot raise it above viewer or open a second workspace.
  if (principal.link) {
    if (principal.link->tenant_id == workspace) return WorkspaceRole::Viewer;
    return std::nullopt;
  }
  // Memberships are searched before the tenants list, so a guest membership stays guest even when
  // the workspace is also listed there, which alone would give editor. If a workspace appears
  // twice, the first entry wins.
  for (const auto& membership : principal.memberships) {
    if (membership.tenant_id == workspace) return membership.role;
  }
  if (std::ranges::find(principal.tenants, workspace) != principal.tenants.end()) return WorkspaceRole::Editor;
  return std::nullopt;
}

std::expected<WorkspaceRole, ApiError> required_role_in_workspace(const core::Principal& principal,
                                                                 std::uint64_t workspace) {
  if (auto role = role_in_workspace(principal, workspace)) return *role;
  return std::unexpected(refusal(auth::NotMember{}));
}

asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>> cached_catalog(
    const ApiState& state, std::uint64_t workspace) {
  co_return co_await state.access->cached_catalog(workspace);
}

asio::awaitable<std::expected<CallerScope, ApiError>> resolve_caller_scope(AccessCaches& caches,
                                                                           const core::Principal& principal,
                                                                           std::uint64_t workspace) {
  auto role = required_role_in_workspace(principal, workspace);
  // Ending here keeps a caller with no role from causing a catalog load.
  if (!role) co_return std::unexpected(std::move(role.error()));
  auto catalog = co_await caches.cached_catalog(workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // Read once, after the wait for the catalog, so the link check and the scope built from it share
  // one instant, and time spent loading is already counted.
  const core::UtcDateTime now = caches.utc_now();
  if (principal.link) co_return link_scope(std::move(*catalog), *principal.link, now);
  // Stays empty for an ordinary person; an embed sets it to its report, which narrows the person's
  // scope to that one.
  std::optional<std::uint64_t> bound;
  if (principal.embed) {
    if (auto shown = check_embed(**catalog, *principal.embed); !shown) co_return std::unexpected(shown.error());
    bound = principal.embed->report_id;
  }
  co_return auth::person_access_context(std::move(*catalog), principal.user_id, *role, now, bound);
}

namespace {

/// The scope of a member below admin; none for an admin or owner, who is decided without one.
asio::awaitable<std::expected<std::optional<CallerScope>, ApiError>> scope_below_admin(
    AccessCaches& caches, const core::Principal& principal, std::uint64_t workspace) {
  auto role = required_role_in_workspace(principal, workspace);
  if (!role) co_return std::unexpected(std::move(role.error()));
  // An empty optional is a success here, so callers must test the outer result for an error first
  // and then the inner one for a scope.
  if (is_admin_or_owner(*role)) co_return std::optional<CallerScope>();
  auto scope = co_await resolve_caller_scope(caches, principal, workspace);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  co_return std::optional<CallerScope>(std::move(*scope));
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<const std::vector<std::uint64_t>>, ApiError>> report_dataset_ids(
    AccessCaches& caches, std::shared_ptr<const core::Catalog> catalog, std::uint64_t workspace,
    std::uint64_t report) {
  using Ids = std::shared_ptr<const std::vector<std::uint64_t>>;
  if (const auto entry = catalog->reports.find(report); entry != catalog->reports.end()) {
    // An empty list is trusted only when the count agrees: no ids with a count of 0 is final,
    // while no ids with a count of 3 means the list was not filled in and has to be fetched.
    const core::ReportSummary& summary = entry->second;
    // Borrowed: the list lives as long as the catalog the pointer shares.
    if (!summary.dataset_ids.empty() || summary.dataset_count == 0) co_return Ids(catalog, &summary.dataset_ids);
  }
  if (auto kept = caches.cached_report_datasets(workspace, report)) co_return std::move(*kept);
  auto current = co_await engine::load_current_report(caches.engine().store(), workspace, report);
  std::vector<std::uint64_t> ids;
  if (current) {
    ids = std::move(current->manifest.dataset_ids);
  } else if (current.error().kind != engine::EngineError::Kind::NotFound) {
    co_return std::unexpected(api_error_from_engine(std::move(current.error())));
  }
  Ids shared = std::make_shared<const std::vector<std::uint64_t>>(std::move(ids));
  caches.keep_report_datasets(workspace, report, shared);
  co_return shared;
}

asio::awaitable<LevelResult> dataset_level_from_reach(const CallerScope* scope, const ReportReach& reach,
                                                      AccessCaches& caches, const core::Principal& principal,
                                                      std::uint64_t workspace, std::uint64_t dataset,
                                                      core::AccessLevel needed) {
  auto role = required_role_in_workspace(principal, workspace);
  if (!role) co_return std::unexpected(std::move(role.error()));
  // Decided before the scope is looked at, so a null scope refuses only roles below admin.
  if (is_admin_or_owner(*role)) co_return core::AccessLevel::Admin;
  const ApiError unreached = forbidden_error("no permitted report uses this dataset");
  if (scope == nullptr) co_return std::unexpected(unreached);
  std::optional<core::AccessLevel> best;
  if (*role == WorkspaceRole::Editor || *role == WorkspaceRole::Manager) {
    const auto entry = scope->catalog->datasets.find(dataset);
    // A created dataset that is deleted or absent from the catalog earns nothing here; the caller
    // then depends on the reports alone.
    if (entry != scope->catalog->datasets.end() && !entry->second.deleted &&
        entry->second.created_by == principal.user_id) {
      best = core::AccessLevel::Edit;
      // An editor's answer is final at edit, so no report list is loaded and a need for manage is
      // refused. A manager goes on, because a report held at manage can still raise the result.
      if (*role == WorkspaceRole::Editor) co_return at_least(core::AccessLevel::Edit, needed);
    }
  }
  for (const auto& [report, level] : reach) {
    // Skips the list lookup, which may read from the engine, when it could not change the result.
    // With best at edit, reports at view or edit are passed over and one at manage is examined.
    // The reach has no fixed order, which affects how many lists are loaded but not the highest
    // level found.
    if (best && level <= *best) continue;
    auto ids = co_await report_dataset_ids(caches, scope->catalog, workspace, report);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    if (lists(**ids, dataset)) best = level;
  }
  if (!best) co_return std::unexpected(unreached);
  // Best is the raw maximum over the reports, so the role's cap has to be applied here, before the
  // comparison with needed.
  co_return at_least(std::min(*best, auth::role_level_cap(*role)), needed);
}

asio::awaitable<LevelResult> report_access_level(const ApiState& state, const core::Principal& principal,
                                                 std::uint64_t workspace, std::uint64_t report,
                                                 core::AccessLevel needed) {
  auto scope = co_await scope_below_admin(*state.access, principal, workspace);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  // An empty inner optional means admin or owner, not a refusal. The report id is not looked up on
  // this path, so Admin here does not show that the report exists.
  if (!*scope) co_return core::AccessLevel::Admin;
  const auto access = auth::report_access(**scope, report);
  if (!access) co_return std::unexpected(refusal(auth::NoPermission{}));
  co_return at_least(access->level, needed);
}

asio::awaitable<LevelResult> dataset_access_level(const ApiState& state, const core::Principal& principal,
                                                  std::uint64_t workspace, std::uint64_t dataset,
                                                  core::AccessLevel needed) {
  auto scope = co_await scope_below_admin(*state.access, principal, workspace);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  if (!*scope) co_return core::AccessLevel::Admin;
  const ReportReach reach = auth::accessible_items(**scope).reports;
  // Scope and reach live in this coroutine's frame and are passed by pointer and reference. The
  // call must therefore be awaited here; handing its awaitable to the caller would leave both
  // dangling.
  co_return co_await dataset_level_from_reach(&**scope, reach, *state.access, principal, workspace, dataset, needed);
}

asio::awaitable<std::expected<ItemAccess, ApiError>> lookup_item_access(const ApiState& state,
                                                                        const core::Principal& principal,
                                                                        std::uint64_t workspace,
                                                                        std::uint64_t dataset) {
  co_return co_await state.access->lookup_item_access(principal, workspace, dataset);
}

asio::awaitable<std::expected<Access, ApiError>> authorize_dataset_access(const ApiState& state,
                                                                          const core::Principal& principal,
                                                                          std::uint64_t workspace,
                                                                          AccessRequest request) {
  const auth::ClaimSettings cell{state.served_cell};
  // Runs before any catalog or row document is read, so a token refused for its cell costs no
  // load.
  if (auto checked = auth::check_token_cell(cell, principal, workspace); !checked) {
    co_return std::unexpected(token_error_response(checked.error()));
  }
  const auto role = role_in_workspace(principal, workspace);
  Access access{.workspace = workspace, .role = role, .level = std::nullopt};
  // Three states: empty when the target has no level to ask about, otherwise a level or a refusal.
  std::optional<LevelResult> level;
  if (std::holds_alternative<access_target::Workspace>(request.target)) {
    if (!role && !request.all_rows_of) co_return std::unexpected(refusal(auth::NotMember{}));
  } else if (const auto* report = std::get_if<access_target::Report>(&request.target)) {
    level = co_await report_access_level(state, principal, workspace, report->id, report->needed);
  } else if (const auto* folder = std::get_if<access_target::Folder>(&request.target)) {
    level = co_await folder_level(*state.access, principal, workspace, *folder);
  } else {
    // The three other alternatives are ruled out above, so this get cannot throw. A new target
    // type needs its own branch, or it would end up here and throw.
    const auto& dataset = std::get<access_target::Dataset>(request.target);
    level = co_await dataset_access_level(state, principal, workspace, dataset.id, dataset.needed);
  }
  if (level) {
    if (!*level) co_return std::unexpected(std::move(level->error()));
    access.level = **level;
  }
  if (request.all_rows_of) {
    // Asked in addition to the target's level, and for the id in all_rows_of, which need not be
    // the target's own.
    auto rows = co_await state.access->lookup_item_access(principal, workspace, *request.all_rows_of);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    // The presence of a filter decides, not what it matches: one that happens to let every current
    // row through still refuses.
    if (!rows->unrestricted()) {
      co_return std::unexpected(forbidden_error(
          "row access filtering limits you to some of this dataset's rows, so you cannot replace or delete it"));
    }
  }
  co_return access;
}

}  // namespace tabrix::api
