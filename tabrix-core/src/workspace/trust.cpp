/*
 * Describes the JSON shape of trust data: the keys tokens are verified with, and the lists that
 * revoke users, clients, data sources and runs. TrustBlob and ConnectorRevocationFile are the two
 * outer records, and the others are their parts. The code only maps fields to keys; applying a
 * revocation or choosing a key happens with whoever reads the structs.
 */
#include "tabrix-core/workspace/trust.hpp"

#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr std::string_view kTrustKeyUseWords[] = {"report", "connector", "unknown"};
// Besides the words, this form is given the number of Unknown, an argument that the role and level
// forms in membership.cpp do without.
constexpr json::EnumForm kTrustKeyUse =
    json::enum_form<TrustKeyUse>(kTrustKeyUseWords, static_cast<int>(TrustKeyUse::Unknown));

// use is the only defaulted key; kid, alg and publicKey are plain, since a key entry is of no use
// without them.
constexpr FieldForm kTrustKeyFields[] = {
    field<&TrustKey::kid>("kid"),
    field<&TrustKey::alg>("alg"),
    field<&TrustKey::public_key>("publicKey"),
    field<&TrustKey::use>("use").defaulted(),
};
// Alone among the forms in this file in setting hide_found_texts, so take care to keep it when the
// record changes.
constexpr RecordForm kTrustKey{.expecting = "struct TrustKey", .fields = kTrustKeyFields, .hide_found_texts = true};

// A revocation is a user and a point in time, not a list of tokens, so one entry can cover
// whatever was issued to that user earlier.
constexpr FieldForm kRevocationFields[] = {
    field<&Revocation::user_id>("userId"),
    field<&Revocation::issued_before>("issuedBefore"),
};
constexpr RecordForm kRevocation{"struct Revocation", kRevocationFields};

constexpr FieldForm kClientRevocationFields[] = {
    field<&ClientRevocation::client_id>("clientId"),
    field<&ClientRevocation::issued_before>("issuedBefore"),
};
constexpr RecordForm kClientRevocation{"struct ClientRevocation", kClientRevocationFields};

// All three lists are defaulted, so a blob with only keys and one with only revocations have the
// same standing.
constexpr FieldForm kTrustBlobFields[] = {
    field<&TrustBlob::keys>("keys").defaulted(),
    field<&TrustBlob::revocations>("revocations").defaulted(),
    field<&TrustBlob::client_revocations>("clientRevocations").defaulted(),
};
constexpr RecordForm kTrustBlob{"struct TrustBlob", kTrustBlobFields};

// The data source is named together with its tenant, and none of the three keys is defaulted.
constexpr FieldForm kRevokedDataSourceFields[] = {
    field<&RevokedDataSource::tenant_id>("tenantId"),
    field<&RevokedDataSource::data_source_id>("dataSourceId"),
    field<&RevokedDataSource::revoked_before>("revokedBefore"),
};
constexpr RecordForm kRevokedDataSource{"struct RevokedDataSource", kRevokedDataSourceFields};

// Like TrustBlob, this marks all its keys as defaulted, updatedAt included, so that time may hold
// just a default value.
constexpr FieldForm kConnectorRevocationFileFields[] = {
    field<&ConnectorRevocationFile::updated_at>("updatedAt").defaulted(),
    field<&ConnectorRevocationFile::data_sources>("dataSources").defaulted(),
    field<&ConnectorRevocationFile::runs>("runs").defaulted(),
};
constexpr RecordForm kConnectorRevocationFile{"struct ConnectorRevocationFile", kConnectorRevocationFileFields};

}  // namespace

const json::EnumForm& json_form(std::type_identity<TrustKeyUse>) { return kTrustKeyUse; }
const json::RecordForm& json_form(std::type_identity<TrustKey>) { return kTrustKey; }
const json::RecordForm& json_form(std::type_identity<Revocation>) { return kRevocation; }
const json::RecordForm& json_form(std::type_identity<ClientRevocation>) { return kClientRevocation; }
const json::RecordForm& json_form(std::type_identity<TrustBlob>) { return kTrustBlob; }
const json::RecordForm& json_form(std::type_identity<RevokedDataSource>) { return kRevokedDataSource; }
const json::RecordForm& json_form(std::type_identity<ConnectorRevocationFile>) { return kConnectorRevocationFile; }

}  // namespace tabrix::core
