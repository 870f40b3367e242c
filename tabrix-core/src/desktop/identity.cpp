/*
 * Gives the JSON record forms for an identity, the workspaces listed in it and the status that
 * wraps it. The forms nest by type: a member that is itself a record is described by its own
 * json_form overload, so a key is changed in one table only.
 */
#include "tabrix-core/desktop/identity.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// Only saveAsDataset is marked defaulted; the other keys have no fallback declared here, so a new
// key that existing texts lack would need the same mark.
constexpr FieldForm kWorkspaceAccessFields[] = {
    field<&WorkspaceAccess::workspace_id>("workspaceId"),
    field<&WorkspaceAccess::name>("name"),
    field<&WorkspaceAccess::role>("role"),
    field<&WorkspaceAccess::owner_id>("ownerId"),
    field<&WorkspaceAccess::save_as_dataset>("saveAsDataset").defaulted(),
};
constexpr RecordForm kWorkspaceAccess{"struct WorkspaceAccess", kWorkspaceAccessFields};

constexpr FieldForm kIdentityFields[] = {
    field<&Identity::user_id>("userId"),
    field<&Identity::name>("name"),
    field<&Identity::workspaces>("workspaces"),
};
constexpr RecordForm kIdentity{"struct Identity", kIdentityFields};

constexpr FieldForm kIdentityStatusFields[] = {
    field<&IdentityStatus::identity>("identity"),
    field<&IdentityStatus::signed_in>("signedIn"),
};
constexpr RecordForm kIdentityStatus{"struct IdentityStatus", kIdentityStatusFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<WorkspaceAccess>) { return kWorkspaceAccess; }
const json::RecordForm& json_form(std::type_identity<Identity>) { return kIdentity; }
const json::RecordForm& json_form(std::type_identity<IdentityStatus>) { return kIdentityStatus; }

}  // namespace tabrix::core
