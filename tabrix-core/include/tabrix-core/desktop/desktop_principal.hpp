#pragma once
// Who acts on the desktop, and the one principal the loopback API serves for the launch key.
//
// The acting principal is a local profile the front end chose (nothing proves it): role checks
// made with it on this computer guard the user against slips, not against an attacker, whose
// boundary is the OS user, the launch key and the loopback interface.
//
// Tenant ranges: 1 to 8,999,999,999,999 are workspaces (each with at most one library on this
// computer), 9,000,000,000,000 is the computer tenant and 9,000,000,000,001 and up are the staging
// tenants of one run.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::core {

/// The tenant the desktop uses when nobody is signed in; the desktop principal owns it always.
inline constexpr std::uint64_t kComputerTenant = 9'000'000'000'000;
/// The first staging tenant; staging tenants live for one run and are removed at the next start.
inline constexpr std::uint64_t kFirstStagingTenant = 9'000'000'000'001;
/// When the desktop principal expires: 2^61 - 1 seconds, never.
inline constexpr std::int64_t kDesktopPrincipalExpiry = (std::int64_t{1} << 61) - 1;

/// The person who acts on this computer: the signed-in identity while its sign-in is fresh, else
/// the local principal ("You", no workspaces, account number 0).
struct ActingPrincipal {
  std::string name = "You";
  std::vector<WorkspaceAccess> memberships;  ///< in the identity's order
  /// The identity's `userId`, or 0 for the local principal: it scopes what this computer keeps
  /// per person (connection secrets, approvals of typed texts).
  std::uint64_t account_number = 0;
  friend bool operator==(const ActingPrincipal&, const ActingPrincipal&) = default;
};

/// The principal the loopback API serves for the launch key: user `acting.account_number` (1 when
/// 0) named `acting.name`; memberships, none with a cell: an owner of each staging tenant in order,
/// who may save as a dataset; then an owner of the computer tenant, who may not; then, in the
/// acting principal's order, each of its memberships whose workspace is among `open_libraries`,
/// with its role, owner id and flag (those after the computer tenant's are the ones that came from
/// the identity). No tenants, link, embed or Ask scope; issued at 0, expiring at
/// `kDesktopPrincipalExpiry`, its credential id "desktop".
[[nodiscard]] Principal desktop_api_principal(const ActingPrincipal& acting,
                                              std::span<const std::uint64_t> staging_tenants,
                                              std::span<const std::uint64_t> open_libraries);

}  // namespace tabrix::core
