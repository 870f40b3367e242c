#pragma once
// The server's token trust and connector revocations, as two files that another party writes and
// the server only reads, at start and on each refresh:
//
// - the trust blob "report-token-trust.json": the public keys that verify signed tokens, by key
//   id, and the users and clients whose tokens issued before a given instant are no longer taken;
// - the connector revocation file "connector-revocations.json": revoked data sources and runs.
//
// JSON forms (every record also reads as the array of its members in declaration order; unknown
// keys are skipped, a key given twice is refused):
//
//   {"keys":[{"kid":"k1","alg":"RS256","publicKey":"MIIB…","use":"report"}],
//    "revocations":[{"userId":42,"issuedBefore":"2024-03-05T14:07:09Z"}],
//    "clientRevocations":[{"clientId":"desk-7","issuedBefore":"2024-03-05T14:07:09Z"}]}
//
//   {"updatedAt":1709647629,"dataSources":[{"tenantId":3,"dataSourceId":9,"revokedBefore":1709640000}],
//    "runs":[11,12]}
//
// Every member of `TrustBlob` and `ConnectorRevocationFile` may be absent (an empty list, or 0),
// so `{}` and `[]` read as empty files; every member of the records inside them is required except
// a key's "use", which reads as "report" when absent. Lists are kept in file order, repeats and
// all: what a repeated revocation means is the consumer's to decide.
//
// A key's "publicKey" is key material: refusals from inside a `TrustKey` never quote a text they
// found, so that no part of a key reaches a log through a reading error.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

/// The file name of the trust blob.
inline constexpr std::string_view kTrustBlobFileName = "report-token-trust.json";
/// The file name of the connector revocation file.
inline constexpr std::string_view kConnectorRevocationFileName = "connector-revocations.json";

/// What a trust key verifies: "report", "connector" or "unknown". Any other word, as the file's
/// writer may add uses this program does not know yet, reads as `Unknown` rather than refusing
/// the whole blob; keys of unknown use verify nothing.
enum class TrustKeyUse : std::uint8_t { Report, Connector, Unknown };

/// One token-verification key. The texts are kept as the file gives them: `kid` and `alg` are not
/// checked here, and `public_key` is either a whole PEM block or its bare base64 body.
struct TrustKey {
  std::string kid;         ///< the key id that a token's header names
  std::string alg;         ///< the signature algorithm's name
  std::string public_key;  ///< the public key, PEM or bare base64
  TrustKeyUse use = TrustKeyUse::Report;
  friend bool operator==(const TrustKey&, const TrustKey&) = default;
};

/// A user whose tokens issued before `issued_before` are no longer accepted.
struct Revocation {
  std::uint64_t user_id = 0;
  UtcDateTime issued_before;
  friend bool operator==(const Revocation&, const Revocation&) = default;
};

/// A client (named by text, unlike a user) whose tokens issued before `issued_before` are no longer
/// accepted.
struct ClientRevocation {
  std::string client_id;
  UtcDateTime issued_before;
  friend bool operator==(const ClientRevocation&, const ClientRevocation&) = default;
};

/// The trust blob "report-token-trust.json".
struct TrustBlob {
  std::vector<TrustKey> keys;
  std::vector<Revocation> revocations;
  std::vector<ClientRevocation> client_revocations;
  friend bool operator==(const TrustBlob&, const TrustBlob&) = default;
};

/// One revoked data source of one tenant. `revoked_before` is a number whose unit the consumer
/// defines, not a date-time text.
struct RevokedDataSource {
  std::uint64_t tenant_id = 0;
  std::uint64_t data_source_id = 0;
  std::int64_t revoked_before = 0;
  friend bool operator==(const RevokedDataSource&, const RevokedDataSource&) = default;
};

/// The connector revocation file "connector-revocations.json". The same tenant and data source may
/// be listed more than once; the consumer keeps the largest `revoked_before`.
struct ConnectorRevocationFile {
  std::int64_t updated_at = 0;  ///< a number, as the writer counts it; 0 when absent
  std::vector<RevokedDataSource> data_sources;
  std::vector<std::uint64_t> runs;  ///< revoked runs, in file order
  friend bool operator==(const ConnectorRevocationFile&, const ConnectorRevocationFile&) = default;
};

const json::EnumForm& json_form(std::type_identity<TrustKeyUse>);
const json::RecordForm& json_form(std::type_identity<TrustKey>);
const json::RecordForm& json_form(std::type_identity<Revocation>);
const json::RecordForm& json_form(std::type_identity<ClientRevocation>);
const json::RecordForm& json_form(std::type_identity<TrustBlob>);
const json::RecordForm& json_form(std::type_identity<RevokedDataSource>);
const json::RecordForm& json_form(std::type_identity<ConnectorRevocationFile>);

}  // namespace tabrix::core
