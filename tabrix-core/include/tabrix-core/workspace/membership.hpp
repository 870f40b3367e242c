#pragma once
// The questions access checks ask of a request's credential and of the workspace's catalog: the
// caller's role in a workspace, whether the caller may save query results as a dataset, the
// workspace's owner and cell, the caller's home workspace and other workspaces, and the groups a
// user belongs to. Lookups answer no role, false or nothing when the workspace, membership or
// member is missing; only reading a role from text refuses.
//
// Every function here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::core {

/// "guest", "viewer", "editor", "manager", "admin" or "owner".
[[nodiscard]] std::string_view account_role_text(AccountRole role) noexcept;

/// The role whose text equals `text` after its ASCII letters are lower-cased; nothing is trimmed,
/// so " owner" and "owner " are refused. Refusal: "unknown account role '<lower-cased text>'".
[[nodiscard]] std::expected<AccountRole, std::string> parse_account_role(std::string_view text);

/// "view", "edit", "manage" or "admin".
[[nodiscard]] std::string_view access_level_text(AccessLevel level) noexcept;

/// The caller's role in `workspace`: viewer for a credential bound to that workspace, and for a
/// person with a link scope viewer of the link's workspace and no role elsewhere; for any other
/// person the role of the first membership of the workspace, else editor when `tenants` lists it;
/// else no role.
[[nodiscard]] std::optional<AccountRole> membership_level_of(const RequestCredential& credential,
                                                             std::uint64_t workspace) noexcept;

/// The same questions of a person, without wrapping the principal in a credential.
[[nodiscard]] std::optional<AccountRole> membership_level_of(const Principal& person,
                                                             std::uint64_t workspace) noexcept;
[[nodiscard]] std::optional<std::uint64_t> workspace_owner_of(const Principal& person,
                                                              std::uint64_t workspace) noexcept;
[[nodiscard]] std::optional<std::string_view> membership_cell_of(const Principal& person,
                                                                 std::uint64_t workspace) noexcept;

/// Whether the caller may save query results as a dataset in `workspace`: only a person with a
/// membership of it who is admin or owner, or editor or manager with `save_as_dataset` set. A
/// workspace listed only in `tenants` does not qualify, nor does a person with a link scope.
[[nodiscard]] bool can_save_as_dataset(const RequestCredential& credential,
                                       std::uint64_t workspace) noexcept;

/// The owner of `workspace` as the caller's credential tells it: the person themself when their
/// membership's role is owner, else the membership's `owner_id`; nothing without a membership,
/// for a person with a link scope, or for a credential that is not a person's.
[[nodiscard]] std::optional<std::uint64_t> workspace_owner_of(const RequestCredential& credential,
                                                              std::uint64_t workspace) noexcept;

/// The service cell of `workspace`: the cell of a person's membership of it, or the cell of a
/// credential or a person's link scope bound to it. The view points into `credential`.
[[nodiscard]] std::optional<std::string_view> membership_cell_of(
    const RequestCredential& credential, std::uint64_t workspace) noexcept;

/// The workspace the caller acts in by default: the workspace of a bound credential, of a person's
/// link scope or embedded report, or else the first workspace the person owns.
[[nodiscard]] std::optional<std::uint64_t> home_workspace_of(
    const RequestCredential& credential) noexcept;

/// Every workspace the person belongs to (by `tenants` or by membership) that the person does not
/// own; ascending, each once.
[[nodiscard]] std::vector<std::uint64_t> non_owned_workspaces_of(const Principal& person);

/// The ids of the catalog's groups that hold `user_id`, ascending.
[[nodiscard]] std::vector<std::uint64_t> groups_of_user(const Catalog& catalog,
                                                        std::uint64_t user_id);

}  // namespace tabrix::core
