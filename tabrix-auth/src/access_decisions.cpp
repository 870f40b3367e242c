/*
 * Works out what level of access a context has to a report or a folder, and which grant or role
 * gave it. A context is built first, for a person or for a link, and the decision functions then
 * read it together with the catalog it holds. Grants at one place are ranked by grants_access,
 * folder_access applies that along a folder's chain, and report_access weighs the two by the
 * catalog's grant rule before the role caps the result. The listing runs the same decisions over
 * the whole catalog, so it agrees with single lookups.
 */
#include "tabrix-auth/access_decisions.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/folder.hpp"
#include "tabrix-core/workspace/membership.hpp"

namespace tabrix::auth {
namespace {

constexpr std::string_view kAccessViaWords[] = {"role", "report", "folder"};
constexpr core::json::EnumForm kAccessVia = core::json::enum_form<AccessVia>(kAccessViaWords);


// The result points into the map itself, so it is valid while the map keeps that entry. Null means
// there is no entry.
template <class Map>
const typename Map::mapped_type* entry_of(const Map& map, std::uint64_t key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// An empty group marks a grant made directly to the person.
DecidingGrant deciding(const core::Grant& grant, std::optional<std::uint64_t> group) {
  return DecidingGrant{group, grant.granted_by, grant.mode};
}

void show_chain(const core::Catalog& catalog, std::uint64_t folder, std::unordered_set<std::uint64_t>& visible) {
  for (std::uint64_t id : core::folder_chain(catalog, folder)) visible.insert(id);
}

}  // namespace

AccessContext person_access_context(std::shared_ptr<const core::Catalog> catalog, std::uint64_t user_id,
                                    core::AccountRole role, core::UtcDateTime now,
                                    std::optional<std::uint64_t> scoped_report) {
  AccessContext context;
  context.scoped_report = scoped_report;
  context.user_id = user_id;
  context.now = now;
  context.role = role;
  for (const auto& [id, report] : catalog->reports) {
    const core::Grant* own = entry_of(report.grants, user_id);
    if (own != nullptr && grant_in_force(*own, now)) context.report_grants.emplace(id, *own);
  }
  // A guest gets no groups, so grants made to a group do not reach a guest even when the catalog
  // lists them as a member.
  if (role != core::AccountRole::Guest) {
    const std::vector<std::uint64_t> groups = core::groups_of_user(*catalog, user_id);
    context.groups.insert(groups.begin(), groups.end());
  }
  // Moved last, because the grant loop and the group lookup above still read through this pointer.
  context.catalog = std::move(catalog);
  return context;
}

AccessContext link_access_context(std::shared_ptr<const core::Catalog> catalog, std::uint64_t report,
                                  core::UtcDateTime now) {
  AccessContext context;
  context.scoped_report = report;
  context.catalog = std::move(catalog);
  // The entry has to exist for report_access to find a grant. Its level does not matter, since a
  // scoped context ends at View.
  context.report_grants.emplace(report, core::Grant{});
  context.now = now;
  context.role = core::AccountRole::Viewer;
  return context;
}

// The expiry instant itself is already outside: a grant expiring at 12:00:00 holds at 11:59:59 and
// is gone at 12:00:00.
bool grant_in_force(const core::Grant& grant, const core::UtcDateTime& now) noexcept {
  return !grant.expires_at || now < *grant.expires_at;
}

core::AccessLevel role_level_cap(core::AccountRole role) noexcept {
  switch (role) {
    case core::AccountRole::Guest:
    case core::AccountRole::Viewer:
      return core::AccessLevel::View;
    case core::AccountRole::Editor:
      return core::AccessLevel::Edit;
    case core::AccountRole::Manager:
      return core::AccessLevel::Manage;
    case core::AccountRole::Admin:
    case core::AccountRole::Owner:
      // Both roles leave the switch for the Admin level below. A value without a case would do the
      // same, so a new role needs its own case.
      break;
  }
  return core::AccessLevel::Admin;
}

// The level returned is not yet capped by role. With an own View grant and Edit grants for groups
// 4 and 9, group 4 decides with Edit.
std::optional<DecidingGrant> grants_access(const AccessContext& context, const core::Grant* own,
                                           const core::Grants& group_grants) {
  std::optional<DecidingGrant> best;
  if (own != nullptr && grant_in_force(*own, context.now)) best = deciding(*own, std::nullopt);
  // Groups come in ascending id and only a strictly higher level replaces, so the person's own
  // grant and then the lowest group id win ties.
  for (std::uint64_t group : context.groups) {
    const core::Grant* grant = entry_of(group_grants, group);
    if (grant == nullptr || !grant_in_force(*grant, context.now)) continue;
    if (!best || grant->mode > best->level) best = deciding(*grant, group);
  }
  return best;
}

std::optional<DecidingGrant> folder_access(const AccessContext& context, std::uint64_t folder_id) {
  const core::Catalog& catalog = *context.catalog;
  std::optional<DecidingGrant> best;
  for (std::uint64_t id : core::folder_chain(catalog, folder_id)) {
    // Relies on folder_chain yielding ids that are present in the catalog's folders.
    const core::FolderSummary& folder = catalog.folders.find(id)->second;
    auto candidate = grants_access(context, entry_of(folder.grants, context.user_id), folder.group_grants);
    if (!candidate) continue;
    // The first folder in the chain with a grant in force ends the search, even if a later one
    // gives more. With View first and Edit after it, Nearest answers View and Highest answers
    // Edit.
    if (catalog.grant_rule == core::GrantRule::Nearest) return candidate;
    if (!best || candidate->level > best->level) best = std::move(candidate);
  }
  return best;
}

std::optional<ItemAccess> report_access(const AccessContext& context, std::uint64_t report_id) {
  // Tested before the role, so a scope shuts out other reports for an administrator too.
  if (context.scoped_report && *context.scoped_report != report_id) return std::nullopt;
  std::optional<ItemAccess> access;
  // Neither the catalog entry nor its deleted flag is consulted here, so existence is for the
  // caller to check.
  if (context.role >= core::AccountRole::Admin) {
    access = ItemAccess{core::AccessLevel::Admin, AccessVia::Role, std::nullopt};
  } else {
    static const core::Grants kNoGrants;
    const core::ReportSummary* report = entry_of(context.catalog->reports, report_id);
    const auto own = grants_access(context, entry_of(context.report_grants, report_id),
                                   report != nullptr ? report->group_grants : kNoGrants);
    const std::optional<std::uint64_t> folder = report != nullptr ? report->folder_id : std::nullopt;
    std::optional<DecidingGrant> decided;
    AccessVia via = AccessVia::Report;
    if (context.catalog->grant_rule == core::GrantRule::Highest) {
      decided = own;
      if (folder) {
        // The folder decides only over a strictly lower (or missing) grant on the report itself.
        auto inherited = folder_access(context, *folder);
        if (inherited && (!own || inherited->level > own->level)) {
          decided = std::move(inherited);
          via = AccessVia::Folder;
        }
      }
    } else if (own) {
      decided = own;
    } else if (folder) {
      decided = folder_access(context, *folder);
      via = AccessVia::Folder;
    }
    if (!decided) return std::nullopt;
    // Braced initialisers run left to right, so the level is read before decided is moved from. An
    // Editor holding a Manage grant gets Edit, while the deciding grant still says Manage.
    access = ItemAccess{std::min(decided->level, role_level_cap(context.role)), via, std::move(decided)};
  }
  if (context.scoped_report) access->level = core::AccessLevel::View;
  return access;
}

AccessListing accessible_items(const AccessContext& context) {
  const core::Catalog& catalog = *context.catalog;
  AccessListing listing;
  for (const auto& [id, report] : catalog.reports) {
    if (report.deleted) continue;
    const auto access = report_access(context, id);
    if (!access) continue;
    listing.reports.emplace(id, access->level);
    // The report's folder chain becomes visible even without a grant on those folders, so the
    // report can be reached in the tree.
    if (report.folder_id) show_chain(catalog, *report.folder_id, listing.visible_folders);
  }
  // A scoped listing ends with its report and the folders leading to it, with no folder access of
  // its own.
  if (context.scoped_report) return listing;
  for (const auto& [id, folder] : catalog.folders) {
    std::optional<core::AccessLevel> level;
    if (context.role >= core::AccountRole::Admin)
      level = core::AccessLevel::Admin;
    else if (const auto grant = folder_access(context, id))
      level = std::min(grant->level, role_level_cap(context.role));
    if (!level) continue;
    listing.folders.emplace(id, *level);
    show_chain(catalog, id, listing.visible_folders);
  }
  return listing;
}

std::string access_denial_text(const AccessDenial& denial) {
  if (const auto* needs = std::get_if<NeedsLevel>(&denial))
    return fmt::format("needs {} permission", core::access_level_text(needs->level));
  if (std::holds_alternative<NotMember>(denial)) return "not a member of this tenant";
  return "no permission on this item";
}

const core::json::EnumForm& json_form(std::type_identity<AccessVia>) { return kAccessVia; }

}  // namespace tabrix::auth
