/*
 * Holds the fixed tables that give every server message its JSON shape. A field table ties struct
 * members to JSON keys, a record form wraps that table, the variant table gives each message form
 * its outer key, and one union form joins them. `write_server_msg` is the way out to text, while
 * the `json_form` overloads hand the same tables to other JSON code. The tables are compile-time
 * constants that refer to one another, so each must be declared before the one that uses it.
 */
#include "tabrix-api/ws/server_msg.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::api::ws {
// Named apart: the sources of a unity batch share one translation unit.
namespace server_msg_form {

namespace json = core::json;
using json::field;
using json::FieldForm;
using json::RecordForm;
using namespace server;

// Each entry binds a member pointer to a key text. Renaming the member without the table stops the
// build, but changing the text compiles and silently changes what clients receive. `holdsLock` is
// not among the values `publish_presence` puts on the bus.
constexpr FieldForm kPresenceItemFields[] = {
    field<&PresenceItem::user_id>("userId"),
    field<&PresenceItem::name>("name"),
    field<&PresenceItem::mode>("mode"),
    field<&PresenceItem::page_index>("pageIndex"),
    field<&PresenceItem::holds_lock>("holdsLock"),
};
constexpr RecordForm kPresenceItem{"struct PresenceItem", kPresenceItemFields};

// Uses the same four keys as `kDatasetReplacedFields`, so a client can compare a version from here
// with one from that message key by key.
constexpr FieldForm kDatasetVersionRefFields[] = {
    field<&DatasetVersionRef::owner_id>("ownerId"),
    field<&DatasetVersionRef::dataset_id>("datasetId"),
    field<&DatasetVersionRef::generation>("generation"),
    field<&DatasetVersionRef::manifest_version>("manifestVersion"),
};
constexpr RecordForm kDatasetVersionRef{"struct DatasetVersionRef", kDatasetVersionRefFields};

// A report has a single `version`, where a dataset is placed by `generation` and `manifestVersion`
// together.
constexpr FieldForm kReportVersionRefFields[] = {
    field<&ReportVersionRef::owner_id>("ownerId"),
    field<&ReportVersionRef::report_id>("reportId"),
    field<&ReportVersionRef::version>("version"),
};
constexpr RecordForm kReportVersionRef{"struct ReportVersionRef", kReportVersionRefFields};

// The messages' fields. An optional field without a value is left out, except the lock's holder,
// which is always there (null when nobody holds the lock).
constexpr FieldForm kAuthenticatedFields[] = {
    field<&Authenticated::user_id>("userId"),
    field<&Authenticated::expires_at>("expiresAt"),
    field<&Authenticated::connection_id>("connectionId"),
};
// `records` has no skip rule, so its key is written even when there are no rows. The copy made for
// a row-filtered follower uses this form too: its deletion stubs are ordinary entries of
// `records`.
constexpr FieldForm kRecordsChangedFields[] = {
    field<&RecordsChanged::owner_id>("ownerId"),
    field<&RecordsChanged::dataset_id>("datasetId"),
    field<&RecordsChanged::generation>("generation"),
    field<&RecordsChanged::manifest_version>("manifestVersion"),
    field<&RecordsChanged::records>("records"),
};
// The skip rule on `edits` is what the relay needs for row-filtered followers: with the counts
// taken out, the key disappears too, while both version fields are still written.
constexpr FieldForm kDatasetEditedFields[] = {
    field<&DatasetEdited::owner_id>("ownerId"),
    field<&DatasetEdited::dataset_id>("datasetId"),
    field<&DatasetEdited::by>("by"),
    field<&DatasetEdited::edits>("edits").skip_if_empty(),
    field<&DatasetEdited::generation>("generation"),
    field<&DatasetEdited::manifest_version>("manifestVersion"),
};
constexpr FieldForm kDatasetReplacedFields[] = {
    field<&DatasetReplaced::owner_id>("ownerId"),
    field<&DatasetReplaced::dataset_id>("datasetId"),
    field<&DatasetReplaced::generation>("generation"),
    field<&DatasetReplaced::manifest_version>("manifestVersion"),
};
// Here the two version fields may be missing, unlike in `kDatasetReplacedFields`, where both are
// always written. A reader must not count on them.
constexpr FieldForm kRowAccessChangedFields[] = {
    field<&RowAccessChanged::owner_id>("ownerId"),
    field<&RowAccessChanged::dataset_id>("datasetId"),
    field<&RowAccessChanged::generation>("generation").skip_if_empty(),
    field<&RowAccessChanged::manifest_version>("manifestVersion").skip_if_empty(),
};
// Only the ids: unlike the other dataset messages, this one has no place for a version.
constexpr FieldForm kDatasetAccessRevokedFields[] = {
    field<&DatasetAccessRevoked::owner_id>("ownerId"),
    field<&DatasetAccessRevoked::dataset_id>("datasetId"),
};
// The definition itself is not sent, only the report's ids, a version and `by`.
constexpr FieldForm kDefinitionChangedFields[] = {
    field<&DefinitionChanged::owner_id>("ownerId"),
    field<&DefinitionChanged::report_id>("reportId"),
    field<&DefinitionChanged::version>("version"),
    field<&DefinitionChanged::by>("by"),
};
constexpr FieldForm kAccessRevokedFields[] = {
    field<&AccessRevoked::owner_id>("ownerId"),
    field<&AccessRevoked::report_id>("reportId"),
};
constexpr FieldForm kAccountChangedFields[] = {field<&AccountChanged::owner_id>("ownerId")};
// `holder` must stay without a skip rule, or a freed lock would look the same as a message that
// says nothing about the holder. `broken` is the opposite case: a missing key is its normal empty
// state.
constexpr FieldForm kLockChangedFields[] = {
    field<&LockChanged::owner_id>("ownerId"),
    field<&LockChanged::report_id>("reportId"),
    field<&LockChanged::holder>("holder"),
    field<&LockChanged::broken>("broken").skip_if_empty(),
};
constexpr FieldForm kEditRequestedFields[] = {
    field<&EditRequested::owner_id>("ownerId"),
    field<&EditRequested::report_id>("reportId"),
    field<&EditRequested::by>("by"),
};
// `users` is written for an empty list as well, so a report that nobody views any more still gets
// a message with the key in place.
constexpr FieldForm kPresenceFields[] = {
    field<&Presence::owner_id>("ownerId"),
    field<&Presence::report_id>("reportId"),
    field<&Presence::users>("users"),
};
// The text is all a client gets: there is no code and no reference to the message that was
// refused. The refusals of `authenticate_socket` and `send_refusal` all go out in this form.
constexpr FieldForm kErrorFields[] = {field<&server::Error::message>("message")};
// Neither list has a skip rule, so a client finds both keys even when it follows only datasets or
// only reports.
constexpr FieldForm kHeartbeatAckFields[] = {
    field<&HeartbeatAck::datasets>("datasets"),
    field<&HeartbeatAck::reports>("reports"),
};

// All these forms have the same C++ type, so that type does not tie a form to its message. The
// name text and the field table are paired by hand and must be kept in step.
constexpr RecordForm kAuthenticated{"struct variant ServerMsg::Authenticated", kAuthenticatedFields};
constexpr RecordForm kRecordsChanged{"struct variant ServerMsg::RecordsChanged", kRecordsChangedFields};
constexpr RecordForm kDatasetEdited{"struct variant ServerMsg::DatasetEdited", kDatasetEditedFields};
constexpr RecordForm kDatasetReplaced{"struct variant ServerMsg::DatasetReplaced", kDatasetReplacedFields};
constexpr RecordForm kRowAccessChanged{"struct variant ServerMsg::RowAccessChanged", kRowAccessChangedFields};
constexpr RecordForm kDatasetAccessRevoked{"struct variant ServerMsg::DatasetAccessRevoked",
                                           kDatasetAccessRevokedFields};
constexpr RecordForm kDefinitionChanged{"struct variant ServerMsg::DefinitionChanged", kDefinitionChangedFields};
constexpr RecordForm kAccessRevoked{"struct variant ServerMsg::AccessRevoked", kAccessRevokedFields};
// The messages without fields are still written with their content object: {"tokenRefresh":{}}.
constexpr RecordForm kTokenRefresh{"struct variant ServerMsg::TokenRefresh", {}};
constexpr RecordForm kAccountChanged{"struct variant ServerMsg::AccountChanged", kAccountChangedFields};
constexpr RecordForm kLockChanged{"struct variant ServerMsg::LockChanged", kLockChangedFields};
constexpr RecordForm kEditRequested{"struct variant ServerMsg::EditRequested", kEditRequestedFields};
constexpr RecordForm kPresence{"struct variant ServerMsg::Presence", kPresenceFields};
constexpr RecordForm kError{"struct variant ServerMsg::Error", kErrorFields};
constexpr RecordForm kHeartbeatAck{"struct variant ServerMsg::HeartbeatAck", kHeartbeatAckFields};
constexpr RecordForm kResync{"struct variant ServerMsg::Resync", {}};

// The first text is the key clients see, the second the C++ name. The entries do not carry the
// message's C++ type, and `tokenRefresh` and `resync` have equally empty forms, so only name and
// place tell those two apart. A new message needs an entry here besides its record form.
constexpr json::VariantForm kServerMsgVariants[] = {
    json::variant("authenticated", "Authenticated", kAuthenticated),
    json::variant("recordsChanged", "RecordsChanged", kRecordsChanged),
    json::variant("datasetEdited", "DatasetEdited", kDatasetEdited),
    json::variant("datasetReplaced", "DatasetReplaced", kDatasetReplaced),
    json::variant("rowAccessChanged", "RowAccessChanged", kRowAccessChanged),
    json::variant("datasetAccessRevoked", "DatasetAccessRevoked", kDatasetAccessRevoked),
    json::variant("definitionChanged", "DefinitionChanged", kDefinitionChanged),
    json::variant("accessRevoked", "AccessRevoked", kAccessRevoked),
    json::variant("tokenRefresh", "TokenRefresh", kTokenRefresh),
    json::variant("accountChanged", "AccountChanged", kAccountChanged),
    json::variant("lockChanged", "LockChanged", kLockChanged),
    json::variant("editRequested", "EditRequested", kEditRequested),
    json::variant("presence", "Presence", kPresence),
    json::variant("error", "Error", kError),
    json::variant("heartbeatAck", "HeartbeatAck", kHeartbeatAck),
    json::variant("resync", "Resync", kResync),
};
// The external style makes the variant's key the single outer key around the content object, so
// the content needs no type field of its own.
constexpr json::UnionForm kServerMsg =
    json::union_form<ServerMsg>("ServerMsg", json::UnionStyle::External, {}, kServerMsgVariants);

// Treats missing records as an empty list, so callers need no null check. The static empty list
// outlives every call; otherwise the reference points into what `m` holds and is good only as long
// as that is.
const core::RowObjects& rows_of(const RecordsChanged& m) {
  static const core::RowObjects kNone;
  return m.records ? *m.records : kNone;
}

}  // namespace server_msg_form

namespace json = core::json;

namespace server {
// Ids and versions are compared first, so rows are looked at only when those agree. Equal
// `records` handles then settle it without a row-by-row comparison. Otherwise the contents decide,
// and a message without records equals one with an empty list.
bool operator==(const RecordsChanged& a, const RecordsChanged& b) {
  return a.owner_id == b.owner_id && a.dataset_id == b.dataset_id && a.generation == b.generation &&
         a.manifest_version == b.manifest_version &&
         (a.records == b.records || server_msg_form::rows_of(a) == server_msg_form::rows_of(b));
}
}  // namespace server

// The argument carries only a type, so a form can be asked for without building a message. The
// references point to constants and stay good for the whole run.
const json::RecordForm& json_form(std::type_identity<PresenceItem>) { return server_msg_form::kPresenceItem; }
const json::RecordForm& json_form(std::type_identity<DatasetVersionRef>) { return server_msg_form::kDatasetVersionRef; }
const json::RecordForm& json_form(std::type_identity<ReportVersionRef>) { return server_msg_form::kReportVersionRef; }
const json::UnionForm& json_form(std::type_identity<ServerMsg>) { return server_msg_form::kServerMsg; }

// For example, `server::Error{"x"}` becomes {"error":{"message":"x"}}.
std::string write_server_msg(const ServerMsg& msg) { return json::write_json_text(msg); }

}  // namespace tabrix::api::ws
