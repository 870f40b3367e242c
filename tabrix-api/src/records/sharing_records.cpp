/*
 * Supplies the JSON forms of a report grant and a tracked-link recipient. Each pairs member
 * pointers with JSON names, and the `json_form` overload chosen by the record's type returns the
 * static constant.
 */
#include "records/sharing_records.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::api {
namespace {

using core::json::field;
using core::json::FieldForm;
using core::json::RecordForm;

// `expiresAt` has no skip rule, so a grant without an end writes null instead of losing the
// member.
constexpr FieldForm kGrantEntryFields[] = {
    field<&GrantEntry::report_id>("reportId"),
    field<&GrantEntry::grantee_id>("granteeId"),
    field<&GrantEntry::mode>("mode"),
    field<&GrantEntry::granted_by>("grantedBy"),
    field<&GrantEntry::expires_at>("expiresAt"),
};
constexpr RecordForm kGrantEntry{"struct GrantEntry", kGrantEntryFields};

// The recipient's members follow `tag` directly at the same level, not inside a nested object.
constexpr FieldForm kLinkRecipientEntryFields[] = {
    field<&LinkRecipientEntry::report_id>("reportId"),
    field<&LinkRecipientEntry::tag>("tag"),
    core::json::flatten<&LinkRecipientEntry::recipient>(),
};
constexpr RecordForm kLinkRecipientEntry{
    .expecting = "struct LinkRecipientEntry", .fields = kLinkRecipientEntryFields, .array_form = false};

}  // namespace

const RecordForm& json_form(std::type_identity<GrantEntry>) { return kGrantEntry; }
const RecordForm& json_form(std::type_identity<LinkRecipientEntry>) { return kLinkRecipientEntry; }

}  // namespace tabrix::api
