#include "tabrix-core/desktop/desktop_principal.hpp"

#include <algorithm>

namespace tabrix::core {

Principal desktop_api_principal(const ActingPrincipal& acting, std::span<const std::uint64_t> staging_tenants,
                                std::span<const std::uint64_t> open_libraries) {
  Principal principal;
  principal.user_id = acting.account_number == 0 ? 1 : acting.account_number;
  principal.name = acting.name;
  // Never reached: a socket authenticated with the launch key would otherwise be asked for a new
  // token at its first tick, and nothing can give it one.
  principal.exp = kDesktopPrincipalExpiry;
  principal.jti = "desktop";
  const std::uint64_t owner = principal.user_id;
  const auto owned = [&](std::uint64_t tenant, bool save_as_dataset) {
    Membership membership;
    membership.tenant_id = tenant;
    membership.role = AccountRole::Owner;
    membership.owner_id = owner;
    membership.save_as_dataset = save_as_dataset;
    return membership;
  };
  principal.memberships.reserve(staging_tenants.size() + 1 + acting.memberships.size());
  for (const std::uint64_t tenant : staging_tenants) principal.memberships.push_back(owned(tenant, true));
  principal.memberships.push_back(owned(kComputerTenant, false));
  // A workspace reaches the API only while its library is open here: the identity's other
  // workspaces have no store on this computer to act on.
  for (const WorkspaceAccess& access : acting.memberships) {
    if (std::find(open_libraries.begin(), open_libraries.end(), access.workspace_id) == open_libraries.end())
      continue;
    Membership membership;
    membership.tenant_id = access.workspace_id;
    membership.role = access.role;
    membership.owner_id = access.owner_id;
    membership.save_as_dataset = access.save_as_dataset;
    principal.memberships.push_back(std::move(membership));
  }
  return principal;
}

}  // namespace tabrix::core
