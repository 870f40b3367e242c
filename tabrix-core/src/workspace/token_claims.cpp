#include "tabrix-core/workspace/token_claims.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr json::VariantForm kIdClaimVariants[] = {
    json::newtype_variant<std::uint64_t>(),
    json::newtype_variant<std::string>(),
};
constexpr json::UnionForm kIdClaim =
    json::union_form<IdClaim>("IdClaim", json::UnionStyle::Untagged, {}, kIdClaimVariants);

constexpr FieldForm kEnvelopeFields[] = {
    field<&Envelope::typ>("typ"),
    field<&Envelope::jti>("jti"),
    field<&Envelope::iat>("iat"),
    field<&Envelope::exp>("exp"),
};
constexpr RecordForm kEnvelope{"struct Envelope", kEnvelopeFields};

constexpr FieldForm kSupportCopyClaimsFields[] = {
    field<&SupportCopyClaims::sub>("sub"),
    field<&SupportCopyClaims::ticket_id>("ticketId"),
    field<&SupportCopyClaims::source_tenant_id>("sourceTenantId"),
    field<&SupportCopyClaims::report_id>("reportId"),
    field<&SupportCopyClaims::target_tenant_id>("targetTenantId"),
    field<&SupportCopyClaims::cell>("cell").skip_if_empty(),
};
constexpr RecordForm kSupportCopyClaims{"struct SupportCopyClaims", kSupportCopyClaimsFields};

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
constexpr RecordForm kSessionRequest{
    .expecting = "struct SessionRequest", .fields = kSessionRequestFields, .hide_found_texts = true};

}  // namespace

const json::UnionForm& json_form(std::type_identity<IdClaim>) { return kIdClaim; }
const json::RecordForm& json_form(std::type_identity<Envelope>) { return kEnvelope; }
const json::RecordForm& json_form(std::type_identity<SupportCopyClaims>) { return kSupportCopyClaims; }
const json::RecordForm& json_form(std::type_identity<WritebackDelegation>) { return kWritebackDelegation; }
const json::RecordForm& json_form(std::type_identity<SessionRequest>) { return kSessionRequest; }

std::expected<Envelope, json::Error> read_envelope(const json::Value& payload) {
  return json::read_json_value<Envelope>(payload, kTokenClaimDialect);
}

std::expected<SupportCopyClaims, json::Error> read_support_copy_claims(const json::Value& payload) {
  return json::read_json_value<SupportCopyClaims>(payload, kTokenClaimDialect);
}

std::expected<WritebackDelegation, json::Error> read_writeback_delegation(std::string_view text) {
  return json::read_json_text<WritebackDelegation>(text, kTokenClaimDialect);
}

std::expected<SessionRequest, json::Error> read_session_request(std::string_view body) {
  return json::read_json_text<SessionRequest>(body, kTokenClaimDialect);
}

template <class T>
std::expected<T, std::string> read_token_claims(const json::Value& payload) {
  auto read = json::read_json_value<T>(payload, kTokenClaimDialect);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

template std::expected<Envelope, std::string> read_token_claims<Envelope>(const json::Value&);
template std::expected<SupportCopyClaims, std::string> read_token_claims<SupportCopyClaims>(const json::Value&);

}  // namespace tabrix::core
