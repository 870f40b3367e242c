#pragma once
// The API's own notices on the message bus: what a reload of the trust blob changed, and the state
// of a report's edit lock after a socket or a lock route took, broke or released it. Both publish
// through `publish_bus_message`, which always delivers in this process and, with Redis, to the
// others; a Redis failure never fails them, so they report nothing.
//
// Callers await them inside their own request or socket task; the publications of one call are
// made one after another, so their order on the bus is the order stated here.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "tabrix-auth/trust.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"

namespace tabrix::api {

/// Publishes `changes`: one `revoked` per new user revocation, in order; then one `clientRevoked`
/// per new client revocation, in order; then one `refreshAll` when the report keys changed. An
/// installation that changed none of these publishes nothing.
[[nodiscard]] boost::asio::awaitable<void> publish_api_event(bus::Bus bus, auth::TrustChanges changes);

/// Who holds a report's edit lock.
struct LockHolder {
  core::UserRef person;
  /// The holding socket's connection id.
  std::string connection;
  core::UtcDateTime expires_at;
};

/// The holder a notice names for the stored lock `lock`.
[[nodiscard]] LockHolder lock_holder_of(const core::LockDoc& lock);

/// Publishes one `lock` message for report `report_id` of workspace `tenant`: with `holder`, its
/// person, connection and expiry; without, none of the three (the lock was released). A
/// `broken_connection` names the socket whose lock was broken.
[[nodiscard]] boost::asio::awaitable<void> publish_lock_event(bus::Bus bus, std::uint64_t tenant,
                                                              std::uint64_t report_id,
                                                              std::optional<LockHolder> holder,
                                                              std::optional<std::string> broken_connection);

}  // namespace tabrix::api
