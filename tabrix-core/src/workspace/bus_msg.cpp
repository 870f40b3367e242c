/*
 * Sets out the JSON shape of BusMsg, and of three plain records, as constant tables, and turns
 * messages into text and back. A field array names the keys, a RecordForm wraps the array, and
 * kBusMsg joins the variant records into one union with its tag under "kind". write_bus_msg and
 * read_bus_msg add nothing of their own to that shape, so a renamed key or tag changes both
 * directions at once. The tables are constexpr at namespace scope, so the references that
 * json_form returns stay valid for the whole run.
 */
#include "tabrix-core/workspace/bus_msg.hpp"

#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kUserRefFields[] = {
    field<&UserRef::user_id>("userId"),
    field<&UserRef::name>("name"),
};
constexpr RecordForm kUserRef{"struct UserRef", kUserRefFields};

constexpr FieldForm kPresenceEntryFields[] = {
    field<&PresenceEntry::user_id>("userId"),
    field<&PresenceEntry::name>("name"),
    field<&PresenceEntry::mode>("mode"),
    field<&PresenceEntry::page_index>("pageIndex"),
};
constexpr RecordForm kPresenceEntry{"struct PresenceEntry", kPresenceEntryFields};

constexpr FieldForm kEditCountsFields[] = {
    field<&EditCounts::updated>("updated"),
    field<&EditCounts::added>("added"),
    field<&EditCounts::deleted>("deleted"),
};
constexpr RecordForm kEditCounts{"struct EditCounts", kEditCountsFields};

// The variants' members. Optional members are written as null, and the array form must hold them.
constexpr FieldForm kEngineFields[] = {field<&bus::Engine::event>("event")};
// Keys inside the variants are in snake_case, while UserRef, PresenceEntry and EditCounts above
// use camelCase keys and the variant tags are camelCase too. One message can thus mix both styles,
// such as the tag "clientRevoked" beside the key "client_id", and evening them out would change
// the text that readers expect.
constexpr FieldForm kDatasetEditedFields[] = {
    field<&bus::DatasetEdited::tenant>("tenant"),
    field<&bus::DatasetEdited::dataset_id>("dataset_id"),
    field<&bus::DatasetEdited::by>("by"),
    field<&bus::DatasetEdited::edits>("edits"),
    field<&bus::DatasetEdited::generation>("generation"),
    field<&bus::DatasetEdited::manifest_version>("manifest_version"),
};
// tenant and report_id carry no mark; the other four have element_needed, the mark that goes with
// the rule on optional members above. An optional member added to a variant needs it as well.
constexpr FieldForm kLockFields[] = {
    field<&bus::Lock::tenant>("tenant"),
    field<&bus::Lock::report_id>("report_id"),
    field<&bus::Lock::holder>("holder").element_needed(),
    field<&bus::Lock::holder_connection>("holder_connection").element_needed(),
    field<&bus::Lock::expires_at>("expires_at").element_needed(),
    field<&bus::Lock::broken_connection>("broken_connection").element_needed(),
};
constexpr FieldForm kEditRequestedFields[] = {
    field<&bus::EditRequested::tenant>("tenant"),
    field<&bus::EditRequested::report_id>("report_id"),
    field<&bus::EditRequested::holder_connection>("holder_connection"),
    field<&bus::EditRequested::by>("by"),
};
constexpr FieldForm kPresenceFields[] = {
    field<&bus::Presence::tenant>("tenant"),
    field<&bus::Presence::report_id>("report_id"),
    field<&bus::Presence::connection>("connection"),
    field<&bus::Presence::entry>("entry").element_needed(),
};
constexpr FieldForm kRevokedFields[] = {field<&bus::Revoked::user_id>("user_id")};
constexpr FieldForm kClientRevokedFields[] = {field<&bus::ClientRevoked::client_id>("client_id")};
constexpr FieldForm kReauthFields[] = {
    field<&bus::Reauth::connection>("connection"),
    field<&bus::Reauth::principal>("principal"),
};
constexpr FieldForm kTenantDeletedFields[] = {field<&bus::TenantDeleted::tenant>("tenant")};
constexpr FieldForm kGrantsRevokedFields[] = {
    field<&bus::GrantsRevoked::tenant>("tenant"),
    field<&bus::GrantsRevoked::grants>("grants"),
};
constexpr FieldForm kAccountChangedFields[] = {
    field<&bus::AccountChanged::tenant>("tenant"),
    field<&bus::AccountChanged::users>("users"),
};

constexpr RecordForm kEngine{"struct variant BusMsg::Engine", kEngineFields};
constexpr RecordForm kDatasetEdited{"struct variant BusMsg::DatasetEdited", kDatasetEditedFields};
constexpr RecordForm kLock{"struct variant BusMsg::Lock", kLockFields};
constexpr RecordForm kEditRequested{"struct variant BusMsg::EditRequested", kEditRequestedFields};
constexpr RecordForm kPresence{"struct variant BusMsg::Presence", kPresenceFields};
constexpr RecordForm kRevoked{"struct variant BusMsg::Revoked", kRevokedFields};
constexpr RecordForm kClientRevoked{"struct variant BusMsg::ClientRevoked", kClientRevokedFields};
constexpr RecordForm kReauth{"struct variant BusMsg::Reauth", kReauthFields};
constexpr RecordForm kTenantDeleted{"struct variant BusMsg::TenantDeleted", kTenantDeletedFields};
constexpr RecordForm kGrantsRevoked{"struct variant BusMsg::GrantsRevoked", kGrantsRevokedFields};
constexpr RecordForm kAccountChanged{"struct variant BusMsg::AccountChanged", kAccountChangedFields};

// A row holds the tag, a second name and a record form, but names no C++ alternative. Don't
// reorder rows without checking how union_form pairs them with BusMsg. refreshAll is a unit
// variant, so it has no field array and no record form.
constexpr json::VariantForm kBusMsgVariants[] = {
    json::variant("engine", "Engine", kEngine),
    json::variant("datasetEdited", "DatasetEdited", kDatasetEdited),
    json::variant("lock", "Lock", kLock),
    json::variant("editRequested", "EditRequested", kEditRequested),
    json::variant("presence", "Presence", kPresence),
    json::variant("revoked", "Revoked", kRevoked),
    json::variant("clientRevoked", "ClientRevoked", kClientRevoked),
    json::unit_variant("refreshAll", "RefreshAll"),
    json::variant("reauth", "Reauth", kReauth),
    json::variant("tenantDeleted", "TenantDeleted", kTenantDeleted),
    json::variant("grantsRevoked", "GrantsRevoked", kGrantsRevoked),
    json::variant("accountChanged", "AccountChanged", kAccountChanged),
};
constexpr json::UnionForm kBusMsg =
    json::union_form<BusMsg>("BusMsg", json::UnionStyle::Internal, "kind", kBusMsgVariants);

}  // namespace

// The type_identity argument is an empty tag that picks the overload, so no object of the type is
// needed. Its template argument makes tabrix::core an associated namespace, which lets a template
// in namespace json find these functions by argument-dependent lookup; moving them to another
// namespace would break that.
const json::RecordForm& json_form(std::type_identity<UserRef>) { return kUserRef; }
const json::RecordForm& json_form(std::type_identity<PresenceEntry>) { return kPresenceEntry; }
const json::RecordForm& json_form(std::type_identity<EditCounts>) { return kEditCounts; }
const json::UnionForm& json_form(std::type_identity<BusMsg>) { return kBusMsg; }

std::string write_bus_msg(const BusMsg& msg) { return json::write_json_text(msg); }

// A text that can't be read comes back as the json::Error in the expected, passed on unchanged, so
// callers must test the result before using the message.
std::expected<BusMsg, json::Error> read_bus_msg(std::string_view text) {
  return json::read_json_text<BusMsg>(text);
}

}  // namespace tabrix::core
