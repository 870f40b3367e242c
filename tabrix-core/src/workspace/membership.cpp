/*
 * Answers what a credential may do in a workspace: its role, the owner, the cell, the home
 * workspace and whether datasets can be saved. Most questions come as a pair, where the
 * RequestCredential overload settles the workspace-bound case and hands a Principal to the other
 * overload. For a person, the link is looked at before memberships, and first_membership is the
 * shared lookup that keeps these answers consistent. The role and level words used for JSON and
 * plain text also live here.
 */
#include "tabrix-core/workspace/membership.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <variant>

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

// Position is meaning: account_role_text indexes this list by the enum value and
// parse_account_role casts the index back, so the order must match AccountRole. Inserting a word
// in the middle shifts the later roles.
constexpr std::array<std::string_view, 6> kRoleWords = {"guest",   "viewer", "editor",
                                                        "manager", "admin",  "owner"};
constexpr std::array<std::string_view, 4> kLevelWords = {"view", "edit", "manage", "admin"};

constexpr json::EnumForm kAccountRole = json::enum_form<AccountRole>(kRoleWords);
constexpr json::EnumForm kAccessLevel = json::enum_form<AccessLevel>(kLevelWords);

// The first membership of the workspace decides, whatever later entries say. A person who came
// through a public link holds the link's standing only: their memberships give them nothing.
const Membership* first_membership(const Principal& person, std::uint64_t workspace) noexcept {
  if (person.link) return nullptr;
  // The pointer returned below points into person.memberships, so it lasts only as long as that
  // list is left unchanged.
  const auto it = std::ranges::find(person.memberships, workspace, &Membership::tenant_id);
  return it == person.memberships.end() ? nullptr : &*it;
}

const Membership* first_membership(const RequestCredential& credential,
                                   std::uint64_t workspace) noexcept {
  const auto* person = std::get_if<Principal>(&credential);
  return person == nullptr ? nullptr : first_membership(*person, workspace);
}

}  // namespace

const json::EnumForm& json_form(std::type_identity<AccountRole>) { return kAccountRole; }
const json::EnumForm& json_form(std::type_identity<AccessLevel>) { return kAccessLevel; }

std::string_view account_role_text(AccountRole role) noexcept {
  return kRoleWords[static_cast<std::size_t>(role)];
}

// Ignores ASCII case but trims nothing: "Admin" becomes "admin", found at index 4, while " admin"
// is an error. The error text quotes the lowercased input.
std::expected<AccountRole, std::string> parse_account_role(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::size_t i = 0; i < kRoleWords.size(); ++i)
    if (lower == kRoleWords[i]) return static_cast<AccountRole>(i);
  return std::unexpected(fmt::format("unknown account role '{}'", lower));
}

std::string_view access_level_text(AccessLevel level) noexcept {
  return kLevelWords[static_cast<std::size_t>(level)];
}

std::optional<AccountRole> membership_level_of(const RequestCredential& credential,
                                               std::uint64_t workspace) noexcept {
  if (const auto* bound = std::get_if<WorkspaceCredential>(&credential)) {
    if (bound->tenant_id == workspace) return AccountRole::Viewer;
    return std::nullopt;
  }
  // std::get throws on a credential that is not a Principal, which ends the program inside
  // noexcept; a further credential kind needs its own branch before this line.
  return membership_level_of(std::get<Principal>(credential), workspace);
}

// The link wins, then the first membership, then the plain tenants list, which counts as Editor.
// With tenants {7} and a Guest membership in 7 the answer is Guest, because the membership is
// found before the list is searched.
std::optional<AccountRole> membership_level_of(const Principal& person, std::uint64_t workspace) noexcept {
  if (person.link) {
    if (person.link->tenant_id == workspace) return AccountRole::Viewer;
    return std::nullopt;
  }
  if (const Membership* m = first_membership(person, workspace)) return m->role;
  if (std::ranges::find(person.tenants, workspace) != person.tenants.end())
    return AccountRole::Editor;
  return std::nullopt;
}

// Needs a real membership: a workspace credential, a link visitor or a person known only through
// the tenants list gets false, even where membership_level_of says Editor. The save_as_dataset
// flag matters for Editor and Manager alone.
bool can_save_as_dataset(const RequestCredential& credential, std::uint64_t workspace) noexcept {
  const Membership* m = first_membership(credential, workspace);
  if (m == nullptr) return false;
  switch (m->role) {
    case AccountRole::Admin:
    case AccountRole::Owner:
      return true;
    case AccountRole::Editor:
    case AccountRole::Manager:
      return m->save_as_dataset;
    case AccountRole::Guest:
    case AccountRole::Viewer:
      break;
  }
  return false;
}

std::optional<std::uint64_t> workspace_owner_of(const RequestCredential& credential,
                                                std::uint64_t workspace) noexcept {
  const auto* person = std::get_if<Principal>(&credential);
  return person == nullptr ? std::nullopt : workspace_owner_of(*person, workspace);
}

// An Owner's own user id is the answer; for other roles the owner recorded in the membership is
// passed on as it stands, and may be empty.
std::optional<std::uint64_t> workspace_owner_of(const Principal& person, std::uint64_t workspace) noexcept {
  const Membership* m = first_membership(person, workspace);
  if (m == nullptr) return std::nullopt;
  if (m->role == AccountRole::Owner) return person.user_id;
  return m->owner_id;
}

// The result is a view, not a copy, so the credential must outlive it. Another workspace and a
// missing cell both give nullopt.
std::optional<std::string_view> membership_cell_of(const RequestCredential& credential,
                                                   std::uint64_t workspace) noexcept {
  if (const auto* bound = std::get_if<WorkspaceCredential>(&credential)) {
    if (bound->tenant_id != workspace || !bound->cell) return std::nullopt;
    return *bound->cell;
  }
  return membership_cell_of(std::get<Principal>(credential), workspace);
}

std::optional<std::string_view> membership_cell_of(const Principal& person, std::uint64_t workspace) noexcept {
  if (const auto& link = person.link) {
    if (link->tenant_id != workspace || !link->cell) return std::nullopt;
    return *link->cell;
  }
  const Membership* m = first_membership(person, workspace);
  if (m == nullptr || !m->cell) return std::nullopt;
  return *m->cell;
}

// The scope a credential is tied to comes first: bound workspace, then link, then embed. Only
// without these does the first membership with role Owner decide.
std::optional<std::uint64_t> home_workspace_of(const RequestCredential& credential) noexcept {
  if (const auto* bound = std::get_if<WorkspaceCredential>(&credential)) return bound->tenant_id;
  const auto& person = std::get<Principal>(credential);
  if (person.link) return person.link->tenant_id;
  if (person.embed) return person.embed->tenant_id;
  const auto it = std::ranges::find(person.memberships, AccountRole::Owner, &Membership::role);
  if (it == person.memberships.end()) return std::nullopt;
  return it->tenant_id;
}

std::vector<std::uint64_t> non_owned_workspaces_of(const Principal& person) {
  std::vector<std::uint64_t> ids = person.tenants;
  for (const Membership& m : person.memberships) ids.push_back(m.tenant_id);
  // unique drops only neighbouring duplicates, so the sort must come first. Tenants {5, 3} with
  // memberships 3 as Owner and 8 as Editor give {3, 5, 8}, and the Owner filter leaves {5, 8}.
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
  std::erase_if(ids, [&person](std::uint64_t id) {
    const Membership* m = first_membership(person, id);
    return m != nullptr && m->role == AccountRole::Owner;
  });
  return ids;
}

// Scans the whole group catalog, as membership is stored on the group; ids follow the iteration
// order of catalog.groups.
std::vector<std::uint64_t> groups_of_user(const Catalog& catalog, std::uint64_t user_id) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, group] : catalog.groups)
    if (group.members.contains(user_id)) ids.push_back(id);
  return ids;
}

}  // namespace tabrix::core
