#pragma once
// Who a request acts as: a signed-in person (a `Principal`, read from the person's verified token)
// or a credential bound to one workspace (a public link, an embedded report); and the two small
// vocabularies of access, the role of a person in a workspace and the level of a grant.
//
// Members are declared in the order of the stored documents; members that no operation of the
// core library reads join them with the documents' stored forms.
//
// JSON forms. Every record here is a JSON object with camelCase keys in declaration order (also
// the order of the positional form: a JSON array of the values, which readers accept and writers
// never produce; missing trailing values take the default of their key, and an array that ends
// before a required key is refused as too short). Readers skip unknown keys, refuse a key given
// twice and a missing required key; an optional key reads null and absence alike as nothing.
// Booleans, lists and required keys refuse null. Ids are unsigned 64-bit JSON integers, `iat` and
// `exp` signed 64-bit ones.
//
// A principal travels nested in a bus message and is always read from a parsed value: read it with
// `read_principal`, whose reading also takes a role given as {"viewer":{}}. An Ask scope also
// travels alone, as the JSON text of a local Ask's request header: `read_ask_scope`.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tabrix-core/json/error.hpp"

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
class Value;
}  // namespace json

/// A person's role in a workspace. The order is the rank: compare roles with < and >=. Lookups
/// that find no standing answer an empty std::optional<AccountRole>, which ranks below guest, so
/// `role >= AccountRole::Viewer` is false for it, and it is not equal to guest.
enum class AccountRole : std::uint8_t { Guest, Viewer, Editor, Manager, Admin, Owner };

/// The level of a grant on a report or a folder, lowest first.
enum class AccessLevel : std::uint8_t { View, Edit, Manage, Admin };

/// Both are written in JSON as their lower-case words: "guest" … "owner", "view" … "admin"; read
/// from the word or from an object whose one key is the word and whose value is null (from a
/// parsed value, as `read_principal` and a bus message read it, also an empty object). Words are
/// matched case and all.
const json::EnumForm& json_form(std::type_identity<AccountRole>);
const json::EnumForm& json_form(std::type_identity<AccessLevel>);

/// A person's standing in one workspace, as the person's token claims it. JSON keys: "tenantId",
/// "role" (both required), "ownerId" (left out when none), "saveAsDataset" (left out when false;
/// absent reads false, null is refused), "cell" (left out when none).
struct Membership {
  std::uint64_t tenant_id = 0;
  AccountRole role = AccountRole::Guest;
  std::optional<std::uint64_t> owner_id;  ///< user id of the workspace's owner
  /// May save query results as a dataset; honoured for editors and managers only.
  bool save_as_dataset = false;
  std::optional<std::string> cell;  ///< the service cell that serves the workspace
  friend bool operator==(const Membership&, const Membership&) = default;
};

/// The person views one report through its public link: a viewer of the link's workspace and of
/// nothing else. JSON keys: "tenantId", "reportId" (required), "groupId", "cell" (left out when
/// none).
struct LinkScope {
  std::uint64_t tenant_id = 0;  ///< the workspace of the linked report
  std::uint64_t report_id = 0;
  std::optional<std::uint64_t> group_id;  ///< a group that the link names
  std::optional<std::string> cell;        ///< the service cell that serves the workspace
  friend bool operator==(const LinkScope&, const LinkScope&) = default;
};

/// The person is an embedded report, shown by a client application on pages of given origins.
/// JSON keys: "tenantId", "reportId" (required), "clientId" (left out when none), "origins" (left
/// out when empty; absent reads empty), "groupId", "bookmarkId" (left out when none).
struct EmbedScope {
  std::uint64_t tenant_id = 0;  ///< the workspace of the embedded report
  std::uint64_t report_id = 0;
  std::optional<std::string> client_id;  ///< the embedding client application
  /// Web origins allowed to show the report: scheme, host and optional port, no path.
  std::vector<std::string> origins;
  std::optional<std::uint64_t> group_id;
  std::optional<std::uint64_t> bookmark_id;  ///< the report's bookmark to open
  friend bool operator==(const EmbedScope&, const EmbedScope&) = default;
};

/// An Ask delegation: the person answers one asked question with a given set of datasets. JSON
/// keys: "zororudId", "tenantId", "datasets", "rowsAllowed" (all required; null refused),
/// "sessionId" (written as null when none). `datasets` is a JSON object keyed by the dataset id in
/// decimal; a key that is not one is refused, and a key given twice keeps the later entry. Its
/// entries and their texts are sets: order means nothing and repeats read once.
struct AskScope {
  std::uint64_t zororud_id = 0;  ///< the asked question the delegation serves
  std::uint64_t tenant_id = 0;
  /// The datasets the delegation may use, each with texts that the access checks interpret.
  std::map<std::uint64_t, std::set<std::string>> datasets;
  bool rows_allowed = false;  ///< whether rows are given to the delegation
  std::optional<std::string> session_id;  ///< the question's own query session
  friend bool operator==(const AskScope&, const AskScope&) = default;
};

/// A signed-in person: the identity an API request or a live session acts as. JSON keys:
/// "userId", "name", "tenants" (required; `[]` when empty), "memberships" (always written; absent
/// reads empty), "link" (left out when none), "iat", "exp", "jti" (required), "ask", "embed" (left
/// out when none).
struct Principal {
  std::uint64_t user_id = 0;
  std::string name;  ///< display name
  /// Workspaces the person belongs to, as the token lists them (repeats included).
  std::vector<std::uint64_t> tenants;
  /// In token order. Where a workspace is listed more than once the first entry counts, and a
  /// membership always counts over `tenants`.
  std::vector<Membership> memberships;
  /// With a link the person is a viewer of the link's workspace only: `tenants` and `memberships`
  /// give no role then.
  std::optional<LinkScope> link;
  std::int64_t iat = 0;  ///< when the credential was issued, seconds since 1970 UTC
  std::int64_t exp = 0;  ///< when the credential stops being valid, seconds since 1970 UTC
  std::string jti;       ///< the credential's unique id
  std::optional<AskScope> ask;
  std::optional<EmbedScope> embed;
  friend bool operator==(const Principal&, const Principal&) = default;
};

const json::RecordForm& json_form(std::type_identity<Membership>);
const json::RecordForm& json_form(std::type_identity<LinkScope>);
const json::RecordForm& json_form(std::type_identity<EmbedScope>);
const json::RecordForm& json_form(std::type_identity<AskScope>);
const json::RecordForm& json_form(std::type_identity<Principal>);

/// Reads a principal from a parsed JSON value (no positions in errors); roles may also be given
/// as an object whose one key is the word and whose value is `{}`.
[[nodiscard]] std::expected<Principal, json::Error> read_principal(const json::Value& value);

/// Reads an Ask scope from one whole JSON text, as a local Ask's request header carries it.
/// Refusals carry " at line L column C".
[[nodiscard]] std::expected<AskScope, json::Error> read_ask_scope(std::string_view text);

/// A credential that opens one workspace only: a public link, an embedded report and the like.
struct WorkspaceCredential {
  std::uint64_t tenant_id = 0;
  std::optional<std::string> cell;  ///< the service cell that serves the workspace, when known
  friend bool operator==(const WorkspaceCredential&, const WorkspaceCredential&) = default;
};

/// The identity that authentication attaches to a request.
using RequestCredential = std::variant<Principal, WorkspaceCredential>;

}  // namespace tabrix::core
