#pragma once
// Access decisions for the reports and folders of one workspace: the level a person (or a public
// link, or an embedded report) holds on one report, on one folder, and on everything at once for
// listings, and the sentences with which the API refuses access. Dataset access is decided on top
// of the report decisions, elsewhere.
//
// A decision weighs, in this order of precedence:
// - the role in the workspace: admin and owner hold admin on everything without looking at any
//   grant; every other role caps what grants give (`role_level_cap`);
// - the grants on the report itself and on the folders above it, for the person's user id and for
//   the groups that list the person; a grant lapses at its `expiresAt` (a grant whose `expiresAt`
//   equals the context's moment no longer counts), and a lapsed grant counts as absent everywhere;
// - the workspace's grant rule: "nearest" lets the report's own grant, else the nearest folder
//   with a grant, decide; "highest" takes the highest level found, a tie going to the report's own
//   grant, then to the nearer folder.
// Within one item the person's own grant wins a tie with a group's, and among groups the lowest
// group id wins.
//
// The folder tree comes from storage and may be damaged: a parent may be missing and parent links
// may form a loop; every walk here goes through `core::folder_chain`, which visits each folder once.
//
// Every function here is pure: it reads the context and its catalog and returns new values, so any
// number of requests decide at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::auth {

/// One principal in one workspace, as the access checks gather it once per request.
struct AccessContext {
  /// Set for a public link (the link's report) and an embedded report (the embed's report): the
  /// context then reaches that report only, and at view only.
  std::optional<std::uint64_t> scoped_report;
  /// The workspace's catalog, shared and read-only; never null.
  std::shared_ptr<const core::Catalog> catalog;
  /// The person's own grant on each report, only grants in force at `now`. For a public link: the
  /// linked report at view.
  std::unordered_map<std::uint64_t, core::Grant> report_grants;
  std::uint64_t user_id = 0;
  /// The workspace's groups that list the person as a member; empty for a public link and for a
  /// guest.
  std::set<std::uint64_t> groups;
  /// The moment the context was built; grant expiry is judged against it.
  core::UtcDateTime now;
  core::AccountRole role = core::AccountRole::Guest;
};

/// The context of a person (or of an embedded report shown to a person, with `scoped_report` the
/// embed's report) with `role` in the catalog's workspace: the person's report grants in force at
/// `now`, and the groups whose members list `user_id` (none for a guest). `catalog` must not be
/// null.
[[nodiscard]] AccessContext person_access_context(std::shared_ptr<const core::Catalog> catalog, std::uint64_t user_id,
                                                  core::AccountRole role, core::UtcDateTime now,
                                                  std::optional<std::uint64_t> scoped_report = std::nullopt);

/// The context of a public link to `report`: a viewer scoped to that report, holding a view grant
/// on it, with no groups. `catalog` must not be null.
[[nodiscard]] AccessContext link_access_context(std::shared_ptr<const core::Catalog> catalog, std::uint64_t report,
                                                core::UtcDateTime now);

/// Whether `grant` is in force at `now`: it has no `expiresAt`, or `now` is before it.
[[nodiscard]] bool grant_in_force(const core::Grant& grant, const core::UtcDateTime& now) noexcept;

/// The highest level a grant gives `role`: view for guests and viewers, edit for editors, manage
/// for managers, admin for admins and owners.
[[nodiscard]] core::AccessLevel role_level_cap(core::AccountRole role) noexcept;

/// The grant that decided an access.
struct DecidingGrant {
  /// The group that holds the grant; none when the person holds it.
  std::optional<std::uint64_t> group_id;
  std::uint64_t granted_by = 0;
  core::AccessLevel level = core::AccessLevel::View;
  friend bool operator==(const DecidingGrant&, const DecidingGrant&) = default;
};

/// What decided an item access.
enum class AccessVia : std::uint8_t {
  Role,    ///< the role alone: admin or owner
  Report,  ///< a grant on the report itself
  Folder,  ///< a grant on the report's folder or one above it
};
/// Written as "role", "report", "folder" (the `via` of a report listing's entries).
const core::json::EnumForm& json_form(std::type_identity<AccessVia>);

/// The access on one item.
struct ItemAccess {
  core::AccessLevel level = core::AccessLevel::View;
  AccessVia via = AccessVia::Role;
  std::optional<DecidingGrant> grant;  ///< none when `via` is Role
  friend bool operator==(const ItemAccess&, const ItemAccess&) = default;
};

/// The access on everything at once, for listings.
struct AccessListing {
  /// Every report that is not deleted and that the principal can reach.
  std::unordered_map<std::uint64_t, core::AccessLevel> reports;
  /// Every folder the principal reaches through grants (every folder for an admin or owner); none
  /// for a scoped context.
  std::unordered_map<std::uint64_t, core::AccessLevel> folders;
  /// The folders to show so that the reachable items can be found: the folder chains of every
  /// reachable report and folder.
  std::unordered_set<std::uint64_t> visible_folders;
};

/// The person's grant that decides among the person's own grant on an item (`own`, null for none)
/// and the item's grants for groups: the own grant when in force, replaced by the grant of each of
/// the person's groups in ascending id whose grant in force is strictly higher. None when nothing
/// in force is left.
[[nodiscard]] std::optional<DecidingGrant> grants_access(const AccessContext& context, const core::Grant* own,
                                                         const core::Grants& group_grants);

/// The grant that decides the person's access through `folder_id` and the folders above it, by the
/// catalog's grant rule; uncapped (callers cap it by role). None for a folder the catalog lacks or
/// when no folder of the chain grants anything.
[[nodiscard]] std::optional<DecidingGrant> folder_access(const AccessContext& context, std::uint64_t folder_id);

/// The access on `report_id`, capped by the role; none when nothing grants it or the context is
/// scoped to another report. Admins and owners get admin on any id, even one the catalog lacks; a
/// scoped context gets view whatever was computed.
[[nodiscard]] std::optional<ItemAccess> report_access(const AccessContext& context, std::uint64_t report_id);

/// The access on every report and folder of the catalog, walking both maps once in ascending id.
/// A scoped context lists only its report (when it exists and is not deleted) with the folders of
/// its chain as visible, and no folder levels.
[[nodiscard]] AccessListing accessible_items(const AccessContext& context);

/// The route required `level` and the principal's level is below it.
struct NeedsLevel {
  core::AccessLevel level = core::AccessLevel::View;
  friend bool operator==(const NeedsLevel&, const NeedsLevel&) = default;
};
/// The principal has no role in the workspace.
struct NotMember {
  friend bool operator==(const NotMember&, const NotMember&) = default;
};
/// The principal reaches nothing on the item.
struct NoPermission {
  friend bool operator==(const NoPermission&, const NoPermission&) = default;
};
/// Why access was refused; the API answers each as 403 "forbidden" with its text.
using AccessDenial = std::variant<NeedsLevel, NotMember, NoPermission>;

/// "needs {level} permission" (the required level's word), "not a member of this tenant", or "no
/// permission on this item".
[[nodiscard]] std::string access_denial_text(const AccessDenial& denial);

}  // namespace tabrix::auth
