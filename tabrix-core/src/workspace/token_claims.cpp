/*
 * Describes the JSON shape of token claims and related requests, and reads them into structs.
 * Field tables feed record forms, json_form exposes the forms, and the read functions pass a
 * form's type to the JSON layer together with a dialect. Claims from an already parsed payload and
 * texts still to be parsed go through different entry points, but except for the run id they share
 * kTokenClaimDialect. Reading here concerns shape only: no function compares a time or checks a
 * signature.
 */
#include "tabrix-core/workspace/token_claims.hpp"

#include "tabrix-core/json/body_dialect.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// The untagged style means the JSON carries no marker for the alternative; the value itself,
// number or string, tells which one it is.
constexpr json::VariantForm kIdClaimVariants[] = {
    json::newtype_variant<std::uint64_t>(),
    json::newtype_variant<std::string>(),
};
constexpr json::UnionForm kIdClaim =
    json::union_form<IdClaim>("IdClaim", json::UnionStyle::Untagged, {}, kIdClaimVariants);

// The same two alternatives as IdClaim, with the string listed first; run_id_as_text reduces both
// to text.
constexpr json::VariantForm kRunIdTextVariants[] = {
    json::newtype_variant<std::string>(),
    json::newtype_variant<std::uint64_t>(),
};
constexpr json::UnionForm kRunIdText =
    json::union_form<RunIdText>("RunIdText", json::UnionStyle::Untagged, {}, kRunIdTextVariants);

// Uses the keys of Membership in principal.cpp, but saveAsDataset is not skipped when empty, so a
// false flag is written out here.
constexpr FieldForm kMembershipClaimFields[] = {
    field<&MembershipClaim::tenant_id>("tenantId"),
    field<&MembershipClaim::role>("role"),
    field<&MembershipClaim::owner_id>("ownerId").skip_if_empty(),
    field<&MembershipClaim::save_as_dataset>("saveAsDataset").defaulted(),
    field<&MembershipClaim::cell>("cell").skip_if_empty(),
};
constexpr RecordForm kMembershipClaim{"struct MembershipClaim", kMembershipClaimFields};

constexpr FieldForm kLinkClaimFields[] = {
    field<&LinkClaim::tenant_id>("tenantId"),
    field<&LinkClaim::report_id>("reportId"),
    field<&LinkClaim::group_id>("groupId").skip_if_empty(),
    field<&LinkClaim::cell>("cell").skip_if_empty(),
};
constexpr RecordForm kLinkClaim{"struct LinkClaim", kLinkClaimFields};

// origins is defaulted without being skipped when empty, unlike the same key in EmbedScope.
constexpr FieldForm kEmbedClaimFields[] = {
    field<&EmbedClaim::tenant_id>("tenantId"),
    field<&EmbedClaim::report_id>("reportId"),
    field<&EmbedClaim::client_id>("clientId").skip_if_empty(),
    field<&EmbedClaim::origins>("origins").defaulted(),
    field<&EmbedClaim::group_id>("groupId").skip_if_empty(),
    field<&EmbedClaim::bookmark_id>("bookmarkId").skip_if_empty(),
};
constexpr RecordForm kEmbedClaim{"struct EmbedClaim", kEmbedClaimFields};

// More lenient than AskScope: datasets and rowsAllowed are defaulted here and plain there. An
// absent sessionId is left out here, whereas AskScope writes it as null.
constexpr FieldForm kAskClaimFields[] = {
    field<&AskClaim::zororud_id>("zororudId"),
    field<&AskClaim::tenant_id>("tenantId"),
    field<&AskClaim::datasets>("datasets").defaulted(),
    field<&AskClaim::rows_allowed>("rowsAllowed").defaulted(),
    field<&AskClaim::session_id>("sessionId").skip_if_empty(),
};
constexpr RecordForm kAskClaim{"struct AskClaim", kAskClaimFields};

// Has the same seven keys as WritebackDelegation below; the difference is that actionId is
// defaulted here and plain there. A key added to one probably concerns the other.
constexpr FieldForm kWbClaimFields[] = {
    field<&WbClaim::run_id>("runId"),
    field<&WbClaim::tenant_id>("tenantId"),
    field<&WbClaim::dataset_id>("datasetId"),
    field<&WbClaim::action_id>("actionId").defaulted(),
    field<&WbClaim::invoker_user_id>("invokerUserId"),
    field<&WbClaim::invoker_email>("invokerEmail").defaulted(),
    field<&WbClaim::invoker_name>("invokerName").defaulted(),
};
constexpr RecordForm kWbClaim{"struct WbClaim", kWbClaimFields};

// The token's counterpart of Principal: the user sits under "sub" instead of "userId", and wb
// exists only here. name, tenants and jti are defaulted, while Principal has them plain; iat and
// exp are plain in both.
constexpr FieldForm kReportClaimsFields[] = {
    field<&ReportClaims::sub>("sub"),
    field<&ReportClaims::name>("name").defaulted(),
    field<&ReportClaims::tenants>("tenants").defaulted(),
    field<&ReportClaims::memberships>("memberships").defaulted(),
    field<&ReportClaims::link>("link").skip_if_empty(),
    field<&ReportClaims::iat>("iat"),
    field<&ReportClaims::exp>("exp"),
    field<&ReportClaims::jti>("jti").defaulted(),
    field<&ReportClaims::ask>("ask").skip_if_empty(),
    field<&ReportClaims::wb>("wb").skip_if_empty(),
    field<&ReportClaims::embed>("embed").skip_if_empty(),
};
constexpr RecordForm kReportClaims{"struct ReportClaims", kReportClaimsFields};

// Four keys, none of them defaulted. jti is therefore stricter here than in ReportClaims, so one
// payload can fit that form and still fail this one.
constexpr FieldForm kEnvelopeFields[] = {
    field<&Envelope::typ>("typ"),
    field<&Envelope::jti>("jti"),
    field<&Envelope::iat>("iat"),
    field<&Envelope::exp>("exp"),
};
constexpr RecordForm kEnvelope{"struct Envelope", kEnvelopeFields};

// Holds no typ, jti, iat or exp; a caller that needs them has to read the same payload as an
// Envelope too.
constexpr FieldForm kSupportCopyClaimsFields[] = {
    field<&SupportCopyClaims::sub>("sub"),
    field<&SupportCopyClaims::ticket_id>("ticketId"),
    field<&SupportCopyClaims::source_tenant_id>("sourceTenantId"),
    field<&SupportCopyClaims::report_id>("reportId"),
    field<&SupportCopyClaims::target_tenant_id>("targetTenantId"),
    field<&SupportCopyClaims::cell>("cell").skip_if_empty(),
};
constexpr RecordForm kSupportCopyClaims{"struct SupportCopyClaims", kSupportCopyClaimsFields};

// Only the invoker's email and name are defaulted; the ids that tie the delegation to a run,
// dataset, action and user are plain.
constexpr FieldForm kWritebackDelegationFields[] = {
    field<&WritebackDelegation::run_id>("runId"),
    field<&WritebackDelegation::tenant_id>("tenantId"),
    field<&WritebackDelegation::dataset_id>("datasetId"),
    field<&WritebackDelegation::action_id>("actionId"),
    field<&WritebackDelegation::invoker_user_id>("invokerUserId"),
    field<&WritebackDelegation::invoker_email>("invokerEmail").defaulted(),
    field<&WritebackDelegation::invoker_name>("invokerName").defaulted(),
};
constexpr RecordForm kWritebackDelegation{"struct WritebackDelegation", kWritebackDelegationFields};

constexpr FieldForm kSessionRequestFields[] = {
    field<&SessionRequest::token>("token"),
    field<&SessionRequest::connection_id>("connectionId").skip_if_empty(),
};
// The one form in this file that sets hide_found_texts, and the one whose record carries a whole
// token. Keep the flag when adding fields.
constexpr RecordForm kSessionRequest{
    .expecting = "struct SessionRequest", .fields = kSessionRequestFields, .hide_found_texts = true};

}  // namespace

const json::UnionForm& json_form(std::type_identity<IdClaim>) { return kIdClaim; }
const json::UnionForm& json_form(std::type_identity<RunIdText>) { return kRunIdText; }
const json::RecordForm& json_form(std::type_identity<MembershipClaim>) { return kMembershipClaim; }
const json::RecordForm& json_form(std::type_identity<LinkClaim>) { return kLinkClaim; }
const json::RecordForm& json_form(std::type_identity<EmbedClaim>) { return kEmbedClaim; }
const json::RecordForm& json_form(std::type_identity<AskClaim>) { return kAskClaim; }
const json::RecordForm& json_form(std::type_identity<WbClaim>) { return kWbClaim; }
const json::RecordForm& json_form(std::type_identity<ReportClaims>) { return kReportClaims; }
const json::RecordForm& json_form(std::type_identity<Envelope>) { return kEnvelope; }
const json::RecordForm& json_form(std::type_identity<SupportCopyClaims>) { return kSupportCopyClaims; }
const json::RecordForm& json_form(std::type_identity<WritebackDelegation>) { return kWritebackDelegation; }
const json::RecordForm& json_form(std::type_identity<SessionRequest>) { return kSessionRequest; }
// Must name the same dialect as read_session_request, or a body would be judged differently
// depending on which route reads it.
json::Dialect body_dialect(std::type_identity<SessionRequest>) { return kTokenClaimDialect; }

// Takes a parsed payload, so a caller can read the envelope first and then read the same value
// again as the claims its typ calls for.
std::expected<Envelope, json::Error> read_envelope(const json::Value& payload) {
  return json::read_json_value<Envelope>(payload, kTokenClaimDialect);
}

std::expected<ReportClaims, json::Error> read_report_claims(const json::Value& payload) {
  return json::read_json_value<ReportClaims>(payload, kTokenClaimDialect);
}

std::expected<SupportCopyClaims, json::Error> read_support_copy_claims(const json::Value& payload) {
  return json::read_json_value<SupportCopyClaims>(payload, kTokenClaimDialect);
}

// Starts from raw text rather than a parsed value, so malformed JSON also surfaces as the returned
// error.
std::expected<WritebackDelegation, json::Error> read_writeback_delegation(std::string_view text) {
  return json::read_json_text<WritebackDelegation>(text, kTokenClaimDialect);
}

std::expected<SessionRequest, json::Error> read_session_request(std::string_view body) {
  return json::read_json_text<SessionRequest>(body, kTokenClaimDialect);
}

// The only reader here that uses the request body dialect instead of the token one.
std::expected<RunIdText, json::Error> read_run_id_text(std::string_view text) {
  return json::read_json_text<RunIdText>(text, json::kRequestBodyDialect);
}

// Takes its argument by value so that a string can be moved out instead of copied. The number 42
// and the string "42" both end up as "42".
std::string run_id_as_text(RunIdText id) {
  if (auto* text = std::get_if<std::string>(&id)) return std::move(*text);
  return std::to_string(std::get<std::uint64_t>(id));
}

// Does the same reading as the typed functions above but flattens the error to text, for callers
// that need a message and not a json::Error.
template <class T>
std::expected<T, std::string> read_token_claims(const json::Value& payload) {
  auto read = json::read_json_value<T>(payload, kTokenClaimDialect);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

// The template body is visible only in this source file, so these instantiations are what other
// sources link against. A further claim type needs its own line here, or its callers fail to link.
template std::expected<Envelope, std::string> read_token_claims<Envelope>(const json::Value&);
template std::expected<ReportClaims, std::string> read_token_claims<ReportClaims>(const json::Value&);
template std::expected<SupportCopyClaims, std::string> read_token_claims<SupportCopyClaims>(const json::Value&);

}  // namespace tabrix::core
