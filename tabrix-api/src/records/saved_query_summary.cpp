/*
 * Decides who may see a saved query and writes its list entry with the caller's rights. The rights
 * are worked out first, from folder, ownership and workspace role, and then inserted beside the
 * query's own members. Building an entry does not test visibility; that is a separate call.
 */
#include "records/saved_query_summary.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::api {
namespace {

using core::AccountRole;
using core::json::Value;

const core::Membership* summary_membership(const core::Principal& principal, std::uint64_t tenant) {
  // A workspace listed twice counts by its first entry.
  for (const core::Membership& m : principal.memberships)
    if (m.tenant_id == tenant) return &m;
  return nullptr;
}

struct SavedQueryRights {
  bool can_save = false;
  bool can_delete = false;
};

SavedQueryRights saved_query_rights(const core::SavedQuerySummary& query, const core::Principal& principal,
                                    std::uint64_t tenant) {
  const bool mine = query.owner_user_id == principal.user_id;
  // Workspace roles play no part here: even an admin gets neither right on another person's query.
  if (query.folder == core::SavedQueryFolder::Mine) return {mine, mine};
  // Has to come before the role checks, or an admin's role would grant saving through a public
  // link.
  if (principal.link) return {false, mine};
  const core::Membership* member = summary_membership(principal, tenant);
  // The comparison relies on `AccountRole` values rising with rank, so an owner passes as well.
  const bool admin_here = member != nullptr && member->role >= AccountRole::Admin;
  bool can_save = admin_here;
  // Replaces the admin result instead of adding to it. An owner of the query whose role is below
  // Editor gets `can_save` false but can still delete it. The `tenants` list counts only when
  // there is no membership entry.
  if (mine) {
    can_save = member != nullptr ? member->role >= AccountRole::Editor
                                 : std::ranges::find(principal.tenants, tenant) != principal.tenants.end();
  }
  return {can_save, mine || admin_here};
}

}  // namespace

bool saved_query_visible(core::SavedQueryFolder folder, std::uint64_t owner, const core::Principal& principal) noexcept {
  return folder == core::SavedQueryFolder::Shared || owner == principal.user_id;
}

Value saved_query_summary(const core::SavedQuerySummary& query, const core::Principal& principal,
                          std::uint64_t tenant) {
  const SavedQueryRights rights = saved_query_rights(query, principal, tenant);
  std::string updated;
  core::write_rfc3339(updated, query.updated_at);
  core::json::Object out;
  out.insert("savedQueryId", Value(query.saved_query_id));
  out.insert("name", Value(query.name));
  out.insert("folder", Value(query.folder == core::SavedQueryFolder::Shared ? "shared" : "mine"));
  out.insert("ownerUserId", Value(query.owner_user_id));
  out.insert("updatedAt", Value(updated));
  out.insert("canSave", Value(rights.can_save));
  out.insert("canDelete", Value(rights.can_delete));
  return Value(std::move(out));
}

}  // namespace tabrix::api
