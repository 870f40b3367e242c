/*
 * Maps the caller's identity and its narrower scopes to and from JSON. Field tables pair struct
 * members with key names, record forms wrap the tables, and the json_form overloads hand those
 * forms to the JSON layer, which also uses them for the records nested inside Principal. The key
 * strings are the stored and exchanged format, so renaming a member is harmless while renaming a
 * key is not.
 */
#include "tabrix-core/workspace/principal.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// saveAsDataset is both defaulted and skipped when empty, so a false flag can be left out of the
// output and still be read back.
constexpr FieldForm kMembershipFields[] = {
    field<&Membership::tenant_id>("tenantId"),
    field<&Membership::role>("role"),
    field<&Membership::owner_id>("ownerId").skip_if_empty(),
    field<&Membership::save_as_dataset>("saveAsDataset").defaulted().skip_if_empty(),
    field<&Membership::cell>("cell").skip_if_empty(),
};
constexpr RecordForm kMembership{"struct Membership", kMembershipFields};

constexpr FieldForm kLinkScopeFields[] = {
    field<&LinkScope::tenant_id>("tenantId"),
    field<&LinkScope::report_id>("reportId"),
    field<&LinkScope::group_id>("groupId").skip_if_empty(),
    field<&LinkScope::cell>("cell").skip_if_empty(),
};
constexpr RecordForm kLinkScope{"struct LinkScope", kLinkScopeFields};

// origins carries the same pair of marks as saveAsDataset above; the other optional keys here are
// skipped when empty.
constexpr FieldForm kEmbedScopeFields[] = {
    field<&EmbedScope::tenant_id>("tenantId"),
    field<&EmbedScope::report_id>("reportId"),
    field<&EmbedScope::client_id>("clientId").skip_if_empty(),
    field<&EmbedScope::origins>("origins").defaulted().skip_if_empty(),
    field<&EmbedScope::group_id>("groupId").skip_if_empty(),
    field<&EmbedScope::bookmark_id>("bookmarkId").skip_if_empty(),
};
constexpr RecordForm kEmbedScope{"struct EmbedScope", kEmbedScopeFields};

// `sessionId` is the one optional key written as null: the local API's readers expect the key.
constexpr FieldForm kAskScopeFields[] = {
    field<&AskScope::zororud_id>("zororudId"),
    field<&AskScope::tenant_id>("tenantId"),
    field<&AskScope::datasets>("datasets"),
    field<&AskScope::rows_allowed>("rowsAllowed"),
    field<&AskScope::session_id>("sessionId"),
};
constexpr RecordForm kAskScope{"struct AskScope", kAskScopeFields};

// memberships is the one key marked defaulted. link, ask and embed are optional scopes that are
// left out when absent, so an ordinary person's record has none of the three keys.
constexpr FieldForm kPrincipalFields[] = {
    field<&Principal::user_id>("userId"),
    field<&Principal::name>("name"),
    field<&Principal::tenants>("tenants"),
    field<&Principal::memberships>("memberships").defaulted(),
    field<&Principal::link>("link").skip_if_empty(),
    field<&Principal::iat>("iat"),
    field<&Principal::exp>("exp"),
    field<&Principal::jti>("jti"),
    field<&Principal::ask>("ask").skip_if_empty(),
    field<&Principal::embed>("embed").skip_if_empty(),
};
constexpr RecordForm kPrincipal{"struct Principal", kPrincipalFields};

}  // namespace

// The type_identity argument carries no data and only selects the overload. The references point
// to constants with static storage, so callers need not manage their lifetime.
const json::RecordForm& json_form(std::type_identity<Membership>) { return kMembership; }
const json::RecordForm& json_form(std::type_identity<LinkScope>) { return kLinkScope; }
const json::RecordForm& json_form(std::type_identity<EmbedScope>) { return kEmbedScope; }
const json::RecordForm& json_form(std::type_identity<AskScope>) { return kAskScope; }
const json::RecordForm& json_form(std::type_identity<Principal>) { return kPrincipal; }

std::expected<Principal, json::Error> read_principal(const json::Value& value) {
  json::Dialect dialect;
  // This departs from the default dialect that read_ask_scope below relies on, so the two readers
  // can judge the same JSON differently.
  dialect.empty_object_as_unit_in_value = true;
  return json::read_json_value<Principal>(value, dialect);
}

std::expected<AskScope, json::Error> read_ask_scope(std::string_view text) {
  return json::read_json_text<AskScope>(text);
}

}  // namespace tabrix::core
