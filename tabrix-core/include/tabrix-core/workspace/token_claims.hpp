#pragma once
// The claims that signed tokens and delegation headers carry, as the API reads them. None of these
// records is ever written by this program: each is read from what a caller sent.
//
// - `Envelope`: the standard claims of every signed token (type, id, issue and expiry), read first
//   from the token's verified payload;
// - `ReportClaims`: the claims of a report token and of an embed token, read from the same payload,
//   with the records nested in it (`MembershipClaim`, `LinkClaim`, `EmbedClaim`, `AskClaim`,
//   `WbClaim`);
// - `SupportCopyClaims`: the claims of a support-copy grant, read from the same payload;
// - `WritebackDelegation`: a delegated write-back run, read from the text of its header;
// - `SessionRequest`: the body of the session exchange, a token to swap for a session;
// - `RunIdText`: a run id that a request body gives as a text or as a whole number.
//
// Reading rules (all of them): a record is a JSON object or the JSON array of its members in
// declaration order; object keys match exactly, unknown keys are skipped with their value whatever
// it is, a key given twice is refused (only text can repeat one: a parsed payload holds each key
// once); the first absent required member in declaration order is "missing field `<key>`", an
// array form that stops before one is "invalid length <its position>, expected struct <Record>
// with <members> elements", and a value of the wrong JSON type names a found null "unit value".
// Refusals read from text end with " at line L column C"; refusals from a payload have no place.
// A refusal from inside a nested record (a membership, the link) is that record's own message,
// with nothing in front: "invalid type: integer `5`, expected struct LinkClaim".
//
// Ids of token claims (`IdClaim`) come as a JSON number (0 to 2^64 - 1, no sign, fraction or
// exponent) or as any JSON text, kept as it came ("42" stays a text); anything else is refused with
// "data did not match any variant of untagged enum IdClaim". What a text id means is decided by
// the claim checks that turn ids into numbers, not here.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/source.hpp"

namespace tabrix::core {

namespace json {
class Value;
struct RecordForm;
struct UnionForm;
}  // namespace json

/// The reading settings of the token claims, the delegation header and the session body: a found
/// null is "unit value", a found float is written with a decimal point, and a value skipped under
/// an unknown key may nest as deep as the text does (skipping takes no stack).
inline constexpr json::Dialect kTokenClaimDialect{.found_words = json::FoundWords::UnitValue};

/// An id as a token's issuer wrote it: the number form, or the text form kept unconverted.
struct IdClaim : std::variant<std::uint64_t, std::string> {
  using variant::variant;
};

/// The standard claims read first from every signed token. In the object form only the keys "typ",
/// "jti", "iat" and "exp" are read; `iat` is looked for missing before `exp`. An absent or null
/// `typ` or `jti` is nothing. The array form may leave off neither time: an array of up to three
/// elements is "invalid length 2 …" or "invalid length 3, expected struct Envelope with 4
/// elements".
struct Envelope {
  std::optional<std::string> typ;
  std::optional<std::string> jti;
  std::int64_t iat = 0;  ///< issued, whole seconds since 1970-01-01 UTC
  std::int64_t exp = 0;  ///< expires, same unit
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

/// One workspace the token's user belongs to. `tenant_id` and `role` are required; `role` is the
/// issuer's text, unchecked (the claim checks match it to a role).
struct MembershipClaim {
  IdClaim tenant_id;
  std::string role;
  std::optional<IdClaim> owner_id;  ///< the workspace's owner
  bool save_as_dataset = false;     ///< absent: false
  std::optional<std::string> cell;  ///< the Report API cell that serves the workspace
  friend bool operator==(const MembershipClaim&, const MembershipClaim&) = default;
};

/// The public link a report token opens: one report of one workspace.
struct LinkClaim {
  IdClaim tenant_id;
  IdClaim report_id;
  std::optional<IdClaim> group_id;
  std::optional<std::string> cell;
  friend bool operator==(const LinkClaim&, const LinkClaim&) = default;
};

/// The embedded report an embed token opens. `origins` reads absent as empty.
struct EmbedClaim {
  IdClaim tenant_id;
  IdClaim report_id;
  std::optional<std::string> client_id;  ///< the embedding client
  std::vector<std::string> origins;      ///< the web origins the embed names, as given
  std::optional<IdClaim> group_id;
  std::optional<IdClaim> bookmark_id;
  friend bool operator==(const EmbedClaim&, const EmbedClaim&) = default;
};

/// The Ask scope a token grants. `datasets` is a JSON object from dataset id (a text key, not
/// checked here) to a list of texts, absent: empty; `rowsAllowed` absent: false.
struct AskClaim {
  IdClaim zororud_id;
  IdClaim tenant_id;
  std::map<std::string, std::vector<std::string>> datasets;
  bool rows_allowed = false;
  std::optional<std::string> session_id;
  friend bool operator==(const AskClaim&, const AskClaim&) = default;
};

/// A write-back run the token delegates. `actionId`, `invokerEmail` and `invokerName` read absent
/// as empty; every id is required.
struct WbClaim {
  IdClaim run_id;
  IdClaim tenant_id;
  IdClaim dataset_id;
  std::string action_id;
  IdClaim invoker_user_id;
  std::string invoker_email;
  std::string invoker_name;
  friend bool operator==(const WbClaim&, const WbClaim&) = default;
};

/// The claims of a report token or an embed token, keys in this order (the array form's):
/// "sub", "name", "tenants", "memberships", "link", "iat", "exp", "jti", "ask", "wb", "embed".
/// Required: `sub`, `iat`, `exp` (looked for missing in that order); `name` and `jti` read absent
/// as "", the two lists as empty; the five records are optional (absent or null: none).
struct ReportClaims {
  IdClaim sub;  ///< the user the token speaks for
  std::string name;
  std::vector<IdClaim> tenants;  ///< workspaces the user is an editor of without a membership entry
  std::vector<MembershipClaim> memberships;
  std::optional<LinkClaim> link;
  std::int64_t iat = 0;  ///< issued, whole seconds since 1970-01-01 UTC
  std::int64_t exp = 0;  ///< expires, same unit
  std::string jti;
  std::optional<AskClaim> ask;
  std::optional<WbClaim> wb;
  std::optional<EmbedClaim> embed;
  friend bool operator==(const ReportClaims&, const ReportClaims&) = default;
};

/// The claims of a support-copy grant: one ticket's permission to copy one report from one
/// workspace into another. Every id is required; `cell` (the Report API cell the grant names) is
/// optional.
struct SupportCopyClaims {
  IdClaim sub;               ///< the user the grant speaks for
  IdClaim ticket_id;         ///< the support ticket the copy serves
  IdClaim source_tenant_id;  ///< the workspace the report is copied from
  IdClaim report_id;         ///< the report to copy
  IdClaim target_tenant_id;  ///< the workspace the copy goes into
  std::optional<std::string> cell;
  friend bool operator==(const SupportCopyClaims&, const SupportCopyClaims&) = default;
};

/// A delegated write-back run, as the local API takes it from its header. Its ids take the number
/// form only (a text id is "invalid type: string …, expected u64"), and `action_id` is required;
/// the invoker's e-mail address and name default to empty.
struct WritebackDelegation {
  std::uint64_t run_id = 0;
  std::uint64_t tenant_id = 0;
  std::uint64_t dataset_id = 0;
  std::string action_id;
  std::uint64_t invoker_user_id = 0;
  std::string invoker_email;
  std::string invoker_name;
  friend bool operator==(const WritebackDelegation&, const WritebackDelegation&) = default;
};

/// The body of the session exchange: a signed token to exchange for a session, and the WebSocket
/// connection whose session the exchange renews (absent or null: none).
///
/// The token is a credential: no refusal of this record quotes a text it found (a body that is one
/// JSON text is "invalid type: string, expected struct SessionRequest"), so that a token sent in the
/// wrong shape does not reach a log through its reading error.
struct SessionRequest {
  std::string token;
  std::optional<std::string> connection_id;
  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};

/// A run id as a request body gives it: a JSON text (tried first), or a whole number from 0 to
/// 2^64 - 1 without sign, fraction or exponent. Anything else is refused with "data did not match
/// any variant of untagged enum RunIdText".
struct RunIdText : std::variant<std::string, std::uint64_t> {
  using variant::variant;
};

/// The run id as the bodies keep it: a text as it came, a number as its decimal digits.
[[nodiscard]] std::string run_id_as_text(RunIdText id);

const json::UnionForm& json_form(std::type_identity<IdClaim>);
const json::UnionForm& json_form(std::type_identity<RunIdText>);
const json::RecordForm& json_form(std::type_identity<MembershipClaim>);
const json::RecordForm& json_form(std::type_identity<LinkClaim>);
const json::RecordForm& json_form(std::type_identity<EmbedClaim>);
const json::RecordForm& json_form(std::type_identity<AskClaim>);
const json::RecordForm& json_form(std::type_identity<WbClaim>);
const json::RecordForm& json_form(std::type_identity<ReportClaims>);
const json::RecordForm& json_form(std::type_identity<Envelope>);
const json::RecordForm& json_form(std::type_identity<SupportCopyClaims>);
const json::RecordForm& json_form(std::type_identity<WritebackDelegation>);
const json::RecordForm& json_form(std::type_identity<SessionRequest>);
/// Read as a request body (`decode_json`), a session body keeps `kTokenClaimDialect`'s words.
json::Dialect body_dialect(std::type_identity<SessionRequest>);

/// The envelope of a token's verified payload. The value is only read (texts are copied out).
[[nodiscard]] std::expected<Envelope, json::Error> read_envelope(const json::Value& payload);
/// A report or embed token's claims from its verified payload.
[[nodiscard]] std::expected<ReportClaims, json::Error> read_report_claims(const json::Value& payload);
/// A support-copy grant's claims from the token's verified payload.
[[nodiscard]] std::expected<SupportCopyClaims, json::Error> read_support_copy_claims(const json::Value& payload);
/// A delegation from its header's JSON text: the one record, then only white space ("trailing
/// characters" otherwise, an array form longer than seven elements included).
[[nodiscard]] std::expected<WritebackDelegation, json::Error> read_writeback_delegation(std::string_view text);
/// The session exchange's request body, by the same text rules.
[[nodiscard]] std::expected<SessionRequest, json::Error> read_session_request(std::string_view body);
/// One run id from its JSON text (only white space around it), by the request bodies' rules.
[[nodiscard]] std::expected<RunIdText, json::Error> read_run_id_text(std::string_view text);

/// A claims record (`Envelope`, `ReportClaims`, `SupportCopyClaims`) read from a token's verified payload, or the
/// text of the reader's refusal: its message, then " at line L column C" when it has a position.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_token_claims(const json::Value& payload);

extern template std::expected<Envelope, std::string> read_token_claims<Envelope>(const json::Value&);
extern template std::expected<ReportClaims, std::string> read_token_claims<ReportClaims>(const json::Value&);
extern template std::expected<SupportCopyClaims, std::string> read_token_claims<SupportCopyClaims>(
    const json::Value&);

}  // namespace tabrix::core
