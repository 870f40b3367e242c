#pragma once
// The message of the system's message bus. A process that changes something other processes must
// learn about publishes a BusMsg; the bus writes it as one compact JSON text, and receivers read it
// back and hand it to their subscribers (above all the WebSocket hub).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/workspace/engine_event.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

/// Who did something.
struct UserRef {
  std::uint64_t user_id = 0;
  std::string name;  ///< display name
  friend bool operator==(const UserRef&, const UserRef&) = default;
};

/// What one WebSocket session shows of itself on a report.
struct PresenceEntry {
  std::uint64_t user_id = 0;
  std::string name;
  std::string mode;  ///< as the session's client reports it; passed through
  std::uint32_t page_index = 0;
  friend bool operator==(const PresenceEntry&, const PresenceEntry&) = default;
};

/// The size of one committed edit of a dataset.
struct EditCounts {
  std::uint32_t updated = 0;
  std::uint32_t added = 0;
  std::uint32_t deleted = 0;
  friend bool operator==(const EditCounts&, const EditCounts&) = default;
};

namespace bus {

/// An engine change event of one process, passed on to the others.
struct Engine {
  EngineEvent event;
  friend bool operator==(const Engine&, const Engine&) = default;
};
/// Edits to a dataset were committed.
struct DatasetEdited {
  std::uint64_t tenant = 0;
  std::uint64_t dataset_id = 0;
  UserRef by;
  EditCounts edits;
  std::uint32_t generation = 0;
  std::uint64_t manifest_version = 0;
  friend bool operator==(const DatasetEdited&, const DatasetEdited&) = default;
};
/// A report's edit lock was taken (holder set) or freed (holder empty).
struct Lock {
  std::uint64_t tenant = 0;
  std::uint64_t report_id = 0;
  std::optional<UserRef> holder;
  std::optional<std::string> holder_connection;
  std::optional<UtcDateTime> expires_at;
  /// The session from which this change took the lock away.
  std::optional<std::string> broken_connection;
  friend bool operator==(const Lock&, const Lock&) = default;
};
/// A user asks the session holding a report's edit lock to let them edit.
struct EditRequested {
  std::uint64_t tenant = 0;
  std::uint64_t report_id = 0;
  std::string holder_connection;
  UserRef by;
  friend bool operator==(const EditRequested&, const EditRequested&) = default;
};
/// One session's presence on a report changed, or ended (no entry).
struct Presence {
  std::uint64_t tenant = 0;
  std::uint64_t report_id = 0;
  std::string connection;
  std::optional<PresenceEntry> entry;
  friend bool operator==(const Presence&, const Presence&) = default;
};
/// The credentials of one user were revoked.
struct Revoked {
  std::uint64_t user_id = 0;
  friend bool operator==(const Revoked&, const Revoked&) = default;
};
/// The credentials of one service client were revoked.
struct ClientRevoked {
  std::string client_id;
  friend bool operator==(const ClientRevoked&, const ClientRevoked&) = default;
};
/// Every WebSocket session of every receiving process is to refresh.
struct RefreshAll {
  friend bool operator==(const RefreshAll&, const RefreshAll&) = default;
};
/// The session with this connection id, wherever it runs, takes this identity.
struct Reauth {
  std::string connection;
  Principal principal;
  friend bool operator==(const Reauth&, const Reauth&) = default;
};
/// A workspace was deleted.
struct TenantDeleted {
  std::uint64_t tenant = 0;
  friend bool operator==(const TenantDeleted&, const TenantDeleted&) = default;
};
/// Users lost access to reports of a workspace: (report id, user id) pairs.
struct GrantsRevoked {
  std::uint64_t tenant = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> grants;
  friend bool operator==(const GrantsRevoked&, const GrantsRevoked&) = default;
};
/// The accounts of some users in a workspace changed.
struct AccountChanged {
  std::uint64_t tenant = 0;
  std::vector<std::uint64_t> users;
  friend bool operator==(const AccountChanged&, const AccountChanged&) = default;
};

}  // namespace bus

/// One bus message. Its JSON form is an object tagged by "kind" (the tag first when written); the
/// variants' own keys are snake case, those of the nested records camel case.
struct BusMsg : std::variant<bus::Engine, bus::DatasetEdited, bus::Lock, bus::EditRequested, bus::Presence,
                             bus::Revoked, bus::ClientRevoked, bus::RefreshAll, bus::Reauth,
                             bus::TenantDeleted, bus::GrantsRevoked, bus::AccountChanged> {
  using variant::variant;
};

const json::RecordForm& json_form(std::type_identity<UserRef>);
const json::RecordForm& json_form(std::type_identity<PresenceEntry>);
const json::RecordForm& json_form(std::type_identity<EditCounts>);
const json::UnionForm& json_form(std::type_identity<BusMsg>);

/// The message as the bus publishes it: compact JSON.
[[nodiscard]] std::string write_bus_msg(const BusMsg& msg);
/// Reads a published text: one JSON value, then only whitespace.
[[nodiscard]] std::expected<BusMsg, json::Error> read_bus_msg(std::string_view text);

}  // namespace tabrix::core
