#pragma once
// What the server sends over the API's WebSocket: one JSON object with one member, whose key is the
// message's tag and whose value an object of the message's fields (`{}` for the messages without
// any), in the order declared here. An optional field without a value is left out, key and all.
// Only written: clients read these, the server never does.
//
// Messages are plain values. A records change shares its rows with the engine's event it came
// from, never copying them; the rows are never changed once built. Safe to write from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-core/workspace/engine_event.hpp"

namespace tabrix::api::ws {

/// Who did something: the bus's own record, written {"userId","name"}.
using core::UserRef;
/// The size of one committed edit: the bus's own record, written {"updated","added","deleted"}.
using core::EditCounts;

/// One socket's presence on a report, as the report's other followers see it.
struct PresenceItem {
  std::uint64_t user_id = 0;
  std::string name;
  std::string mode;
  std::uint32_t page_index = 0;
  bool holds_lock = false;  ///< whether this socket holds the report's edit lock
  friend bool operator==(const PresenceItem&, const PresenceItem&) = default;
};

/// The version of a followed dataset that the server knows of.
struct DatasetVersionRef {
  std::uint64_t owner_id = 0;
  std::uint64_t dataset_id = 0;
  std::uint32_t generation = 0;
  std::uint64_t manifest_version = 0;
  friend bool operator==(const DatasetVersionRef&, const DatasetVersionRef&) = default;
};

/// The definition version of a followed report that the server knows of.
struct ReportVersionRef {
  std::uint64_t owner_id = 0;
  std::uint64_t report_id = 0;
  std::uint64_t version = 0;
  friend bool operator==(const ReportVersionRef&, const ReportVersionRef&) = default;
};

namespace server {

/// A credential was installed on the socket.
struct Authenticated {
  std::uint64_t user_id = 0;
  std::int64_t expires_at = 0;  ///< the credential's expiry, seconds since the epoch; may be negative
  std::string connection_id;
  friend bool operator==(const Authenticated&, const Authenticated&) = default;
};
/// A commit wrote these records into a new generation of a followed dataset.
struct RecordsChanged {
  std::uint64_t owner_id = 0;
  std::uint64_t dataset_id = 0;
  std::uint32_t generation = 0;
  std::uint64_t manifest_version = 0;
  /// Each record as an object of field name to cell value, in the record's own member order; an
  /// empty pointer is written as no records.
  std::shared_ptr<const core::RowObjects> records;
  /// Equal when the numbers and the rows are, wherever the rows are held.
  friend bool operator==(const RecordsChanged& a, const RecordsChanged& b);
};
/// Edits were committed to a followed dataset.
struct DatasetEdited {
  std::uint64_t owner_id = 0;
  std::uint64_t dataset_id = 0;
  UserRef by;
  std::optional<EditCounts> edits;  ///< none for a reader who may not see the counts: left out
  std::uint32_t generation = 0;
  std::uint64_t manifest_version = 0;
  friend bool operator==(const DatasetEdited&, const DatasetEdited&) = default;
};
/// A followed dataset's content was replaced outside a commit.
struct DatasetReplaced {
  std::uint64_t owner_id = 0;
  std::uint64_t dataset_id = 0;
  std::uint32_t generation = 0;
  std::uint64_t manifest_version = 0;
  friend bool operator==(const DatasetReplaced&, const DatasetReplaced&) = default;
};
/// The row access of a followed dataset changed; the numbers, when known, are its current ones.
struct RowAccessChanged {
  std::uint64_t owner_id = 0;
  std::uint64_t dataset_id = 0;
  std::optional<std::uint32_t> generation;        ///< left out when none
  std::optional<std::uint64_t> manifest_version;  ///< left out when none
  friend bool operator==(const RowAccessChanged&, const RowAccessChanged&) = default;
};
/// The socket's user may no longer read a followed dataset.
struct DatasetAccessRevoked {
  std::uint64_t owner_id = 0;
  std::uint64_t dataset_id = 0;
  friend bool operator==(const DatasetAccessRevoked&, const DatasetAccessRevoked&) = default;
};
/// A followed report's definition was saved in a new version.
struct DefinitionChanged {
  std::uint64_t owner_id = 0;
  std::uint64_t report_id = 0;
  std::uint64_t version = 0;
  std::uint64_t by = 0;  ///< the user id of who saved: a bare id, not a UserRef
  friend bool operator==(const DefinitionChanged&, const DefinitionChanged&) = default;
};
/// The socket's user may no longer read a followed report.
struct AccessRevoked {
  std::uint64_t owner_id = 0;
  std::uint64_t report_id = 0;
  friend bool operator==(const AccessRevoked&, const AccessRevoked&) = default;
};
/// The socket's credential expired or was revoked: send a new one.
struct TokenRefresh {
  friend bool operator==(const TokenRefresh&, const TokenRefresh&) = default;
};
/// Accounts of a workspace changed.
struct AccountChanged {
  std::uint64_t owner_id = 0;
  friend bool operator==(const AccountChanged&, const AccountChanged&) = default;
};
/// A report's edit lock was taken, handed over, broken or freed.
struct LockChanged {
  std::uint64_t owner_id = 0;
  std::uint64_t report_id = 0;
  std::optional<UserRef> holder;  ///< none: nobody holds the lock (written as null, never left out)
  std::optional<bool> broken;     ///< left out when none
  friend bool operator==(const LockChanged&, const LockChanged&) = default;
};
/// Someone asks the lock's holder to hand a report over.
struct EditRequested {
  std::uint64_t owner_id = 0;
  std::uint64_t report_id = 0;
  UserRef by;
  friend bool operator==(const EditRequested&, const EditRequested&) = default;
};
/// Who is on a followed report now.
struct Presence {
  std::uint64_t owner_id = 0;
  std::uint64_t report_id = 0;
  std::vector<PresenceItem> users;
  friend bool operator==(const Presence&, const Presence&) = default;
};
/// A client message failed, or the socket's authentication did.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
/// The answer to a heartbeat: the versions of everything the socket follows.
struct HeartbeatAck {
  std::vector<DatasetVersionRef> datasets;
  std::vector<ReportVersionRef> reports;
  friend bool operator==(const HeartbeatAck&, const HeartbeatAck&) = default;
};
/// Bus messages were lost: whatever the client holds may be stale.
struct Resync {
  friend bool operator==(const Resync&, const Resync&) = default;
};

}  // namespace server

/// One server message. Tags, in declaration order: "authenticated", "recordsChanged",
/// "datasetEdited", "datasetReplaced", "rowAccessChanged", "datasetAccessRevoked",
/// "definitionChanged", "accessRevoked", "tokenRefresh", "accountChanged", "lockChanged",
/// "editRequested", "presence", "error", "heartbeatAck", "resync".
struct ServerMsg
    : std::variant<server::Authenticated, server::RecordsChanged, server::DatasetEdited, server::DatasetReplaced,
                   server::RowAccessChanged, server::DatasetAccessRevoked, server::DefinitionChanged,
                   server::AccessRevoked, server::TokenRefresh, server::AccountChanged, server::LockChanged,
                   server::EditRequested, server::Presence, server::Error, server::HeartbeatAck, server::Resync> {
  using variant::variant;
};

const core::json::RecordForm& json_form(std::type_identity<PresenceItem>);
const core::json::RecordForm& json_form(std::type_identity<DatasetVersionRef>);
const core::json::RecordForm& json_form(std::type_identity<ReportVersionRef>);
const core::json::UnionForm& json_form(std::type_identity<ServerMsg>);

/// The message as one compact JSON text (no white space): `{"<tag>":{<fields>}}`. Texts are
/// escaped as JSON requires (quote, backslash, control characters; those without a short escape as
/// \u00XX in lower-case hex) and otherwise copied as they are. Writing cannot fail: every field is a
/// number, a text, a cell value or a record of these.
[[nodiscard]] std::string write_server_msg(const ServerMsg& msg);

// How the server ends a socket: every close it starts carries one status and one of these reasons.

/// The status of every close frame the server starts.
inline constexpr std::uint16_t kCloseStatus = 4000;

/// The reasons of the server's close frames.
namespace close_reason {
/// No authentication within 10 seconds of opening.
inline constexpr std::string_view kAuthTimeout = "auth timeout";
/// A requested token refresh did not come within its 30 seconds.
inline constexpr std::string_view kTokenRefreshTimeout = "token refresh timeout";
/// Authenticating would pass the user's number of open sockets.
inline constexpr std::string_view kSocketLimit = "socket limit";
/// An `auth` message failed on a socket that has no credential yet.
inline constexpr std::string_view kAuthFailed = "auth failed";
/// An `auth` message tried to change the socket's user, or an embed's report.
inline constexpr std::string_view kUserChanged = "user changed";
/// The user lost access to a followed report.
inline constexpr std::string_view kAccessRevoked = "access revoked";
/// A workspace whose reports or datasets the socket follows was deleted.
inline constexpr std::string_view kWorkspaceDeleted = "workspace deleted";
}  // namespace close_reason

}  // namespace tabrix::api::ws
