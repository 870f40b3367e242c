#pragma once
// The request bodies of sharing a folder or report, saving a version of a report and asking for a
// support copy of one, in the JSON forms of tabrix-core's json module. The program only reads them;
// the writers exist so that tests and tools can make a body that reads back as itself. Read them
// with the request bodies' dialect (`decode_json`).
//
// Common rules as for every body: the object, or the array of the members in declaration order;
// unknown keys skipped, a key twice "duplicate field `k`", a missing required key "missing field
// `k`"; a body that is neither object nor array "invalid type: …, expected struct <Record>".
//
// - `GrantBody` (PUT /folders|reports/{id}/permissions|group-permissions/{who}): "mode" required,
//   a `core::AccessLevel` word (the object {"<word>":null} read too); "expiresAt" an RFC 3339
//   date-time of any offset, held in UTC, none when absent or null.
// - `CreateBody` (POST /reports/{id}/saved-versions): "name" (""), "expiresAt" and "source" none
//   when absent or null, "datasets" ([]) a list of `LivePinBody` (of run_bodies.hpp). Every member
//   may be left out, so {} and [] both read.
// - `SupportCopyBody` as "struct CopyBody" (POST /support-copies): "grant", "sourceTenantId" and
//   "reportId" all required, none taking null. (The dataset copy route's body has the same name in
//   its messages and another form.)
// - `ExpiryBody` (PUT /reports/{id}/link/expiry): "expiresAt" as in `GrantBody`, but its key must be
//   given (null clears the expiry): a body under another key is refused rather than clearing it.
//   "struct ExpiryBody with 1 element".
// - `LabelBody` (POST and PUT of a link's recipients): "label" ("").
// - `OrderBody` (PUT /favorites/order): "favorites" required, a list of `FavoriteKey`, whose
//   "tenantId" and "reportId" are both required. Array forms: "struct OrderBody with 1 element",
//   "struct FavoriteKey with 2 elements".
// - `SaveBody` (PUT /reports/{id}): "definition" required, any JSON value (null too: the route
//   wants an object); "editedFromVersion" (0); "folderId" none when absent or null. Array form:
//   "struct SaveBody with 3 elements".
// - `PublicBody` (PUT /reports/{id}/public): "enabled" required; "groupId" and "expiresAt" (as in
//   `GrantBody`) none when absent or null. "struct PublicBody with 3 elements".
// - `EmbedBody` (PUT /reports/{id}/embed): "signedIn" required; "origins" ([], null refused), in
//   the body's order with its repeats. "struct EmbedBody with 2 elements".
// - `MetaBody` (PUT /reports/{id}/meta): "name" none when absent or null; "folderId" a
//   `FolderMove`, absent unlike null. No member is required, so {} and [] both read.
// Ids are u64: a negative one "invalid value: integer `-1`, expected u64", a fraction, an exponent
// or 2^64 "invalid type: floating point …, expected u64".
// The live share's body, `LiveShareBody`, is in run_bodies.hpp beside the saved version's pins.
//
// Pure and safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bodies/folder_move.hpp"
#include "query/run_bodies.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace tabrix::api {

/// How far a grant on a folder or report reaches, and until when.
struct GrantBody {
  core::AccessLevel mode = core::AccessLevel::View;
  std::optional<core::UtcDateTime> expires_at;  ///< none: the grant does not end
  friend bool operator==(const GrantBody&, const GrantBody&) = default;
};

/// A saved version of a report to create, with the live results it keeps.
struct CreateBody {
  std::string name;
  std::optional<core::UtcDateTime> expires_at;  ///< none: it does not expire
  std::optional<std::string> source;            ///< what made it; the route takes only "delivery"
  std::vector<LivePinBody> datasets;            ///< at most one per read-through dataset
  friend bool operator==(const CreateBody&, const CreateBody&) = default;
};

/// A support-copy grant presented for a copy of one report of another workspace.
struct SupportCopyBody {
  std::string grant;  ///< the signed token of type "support-copy"
  std::uint64_t source_tenant_id = 0;
  std::uint64_t report_id = 0;
  friend bool operator==(const SupportCopyBody&, const SupportCopyBody&) = default;
};

/// When a report's link stops opening the report.
struct ExpiryBody {
  std::optional<core::UtcDateTime> expires_at;  ///< none: the link does not expire
  friend bool operator==(const ExpiryBody&, const ExpiryBody&) = default;
};

/// Whom a tracked link is for, as sent: the route trims and measures it.
struct LabelBody {
  std::string label;
  friend bool operator==(const LabelBody&, const LabelBody&) = default;
};

/// One favourite report.
struct FavoriteKey {
  std::uint64_t tenant_id = 0;
  std::uint64_t report_id = 0;
  friend bool operator==(const FavoriteKey&, const FavoriteKey&) = default;
};

/// The person's favourites in the order they are to be listed, repeats as sent.
struct OrderBody {
  std::vector<FavoriteKey> favorites;
  friend bool operator==(const OrderBody&, const OrderBody&) = default;
};

/// A report's whole definition as the editor holds it, saved as its next version.
struct SaveBody {
  core::json::Value definition;  ///< as sent, objects in their key order
  std::uint64_t edited_from_version = 0;
  std::optional<std::uint64_t> folder_id;  ///< none: no folder given
  friend bool operator==(const SaveBody&, const SaveBody&) = default;
};

/// A report's public link switched on or off, tied to a group, until an instant.
struct PublicBody {
  bool enabled = false;
  std::optional<std::uint64_t> group_id;        ///< none: no group
  std::optional<core::UtcDateTime> expires_at;  ///< none: the link does not expire
  friend bool operator==(const PublicBody&, const PublicBody&) = default;
};

/// Whether signed-in people may see a report embedded, and in pages of which origins.
struct EmbedBody {
  bool signed_in = false;
  std::vector<std::string> origins;  ///< as sent: the route normalises them
  friend bool operator==(const EmbedBody&, const EmbedBody&) = default;
};

/// A report's new name and place, each none to leave it as it is.
struct MetaBody {
  std::optional<std::string> name;
  FolderMove folder_id;
  friend bool operator==(const MetaBody&, const MetaBody&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<GrantBody>);
const core::json::RecordForm& json_form(std::type_identity<CreateBody>);
const core::json::RecordForm& json_form(std::type_identity<SupportCopyBody>);
const core::json::RecordForm& json_form(std::type_identity<ExpiryBody>);
const core::json::RecordForm& json_form(std::type_identity<LabelBody>);
const core::json::RecordForm& json_form(std::type_identity<FavoriteKey>);
const core::json::RecordForm& json_form(std::type_identity<OrderBody>);
const core::json::RecordForm& json_form(std::type_identity<SaveBody>);
const core::json::RecordForm& json_form(std::type_identity<PublicBody>);
const core::json::RecordForm& json_form(std::type_identity<EmbedBody>);
const core::json::RecordForm& json_form(std::type_identity<MetaBody>);

}  // namespace tabrix::api
