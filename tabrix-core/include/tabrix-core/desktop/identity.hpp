#pragma once
// Who is signed in to the desktop, as the web view hands it over: the person and the workspaces
// the person may use with the role in each.
//
// JSON forms (keys in declaration order, also the order of the array form; unknown keys skipped, a
// key given twice refused, null refused except for `ownerId`):
// - `Identity` ("struct Identity with 3 elements"): {"userId":7,"name":"Ann","workspaces":[…]},
//   all three required and always written.
// - `WorkspaceAccess` ("struct WorkspaceAccess"): {"workspaceId":3,"name":"Sales","role":"editor",
//   "ownerId":40,"saveAsDataset":false}, all five always written (`ownerId` as null when none);
//   `workspaceId`, `name` and `role` required, `ownerId` none and `saveAsDataset` false when absent.
//   `role` is read as "editor" or {"editor":null}.
// - `IdentityStatus`, written only: {"identity":{Identity},"signedIn":true}, both always, the
//   identity as null when none is kept.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::core {

/// One workspace the signed-in person may use.
struct WorkspaceAccess {
  std::uint64_t workspace_id = 0;
  std::string name;
  AccountRole role = AccountRole::Guest;
  std::optional<std::uint64_t> owner_id;  ///< the workspace owner's user id
  bool save_as_dataset = false;           ///< may save query results as a dataset
  friend bool operator==(const WorkspaceAccess&, const WorkspaceAccess&) = default;
};

/// The person signed in to the desktop.
struct Identity {
  std::uint64_t user_id = 0;
  std::string name;
  std::vector<WorkspaceAccess> workspaces;
  friend bool operator==(const Identity&, const Identity&) = default;
};

/// The local profile kept on this computer, as the web view is told of it. It is what the person
/// said they are; nothing vouches for it, so it never stands in for a check of a role.
struct IdentityStatus {
  std::optional<Identity> identity;
  bool signed_in = false;  ///< a profile is kept and its sign-in time is recorded
  friend bool operator==(const IdentityStatus&, const IdentityStatus&) = default;
};

const json::RecordForm& json_form(std::type_identity<WorkspaceAccess>);
const json::RecordForm& json_form(std::type_identity<Identity>);
const json::RecordForm& json_form(std::type_identity<IdentityStatus>);

}  // namespace tabrix::core
