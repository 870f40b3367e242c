/*
 * Turns trust changes and edit-lock states into bus messages and awaits their publication one at a
 * time. Every path builds a core::BusMsg from one message type and moves it into
 * publish_bus_message, so the next message is not started until the last has been handed over.
 */
#include "credentials/api_events.hpp"

#include <utility>

namespace tabrix::api {

// Each message is a named value before it is awaited on: g++ 12 destroys a temporary built inside
// a co_await expression twice.

boost::asio::awaitable<void> publish_api_event(bus::Bus bus, auth::TrustChanges changes) {
  for (const core::Revocation& revocation : changes.revoked_users) {
    core::BusMsg msg = core::bus::Revoked{revocation.user_id};
    co_await bus::publish_bus_message(bus, std::move(msg));
  }
  // The changes belong to this coroutine, so each client id can be moved out rather than copied.
  for (core::ClientRevocation& revocation : changes.revoked_clients) {
    core::BusMsg msg = core::bus::ClientRevoked{std::move(revocation.client_id)};
    co_await bus::publish_bus_message(bus, std::move(msg));
  }
  if (changes.report_keys_changed) {
    core::BusMsg msg = core::bus::RefreshAll{};
    co_await bus::publish_bus_message(bus, std::move(msg));
  }
}

LockHolder lock_holder_of(const core::LockDoc& lock) {
  return LockHolder{core::UserRef{lock.user_id, lock.name}, lock.connection_id, lock.expires_at};
}

boost::asio::awaitable<void> publish_lock_event(bus::Bus bus, std::uint64_t tenant, std::uint64_t report_id,
                                                std::optional<LockHolder> holder,
                                                std::optional<std::string> broken_connection) {
  // Starts as the notice of a released lock; only a holder fills in person, connection and expiry,
  // so the three are set together or not at all.
  core::bus::Lock lock{tenant, report_id, std::nullopt, std::nullopt, std::nullopt, std::move(broken_connection)};
  if (holder) {
    lock.holder = std::move(holder->person);
    lock.holder_connection = std::move(holder->connection);
    lock.expires_at = holder->expires_at;
  }
  core::BusMsg msg = std::move(lock);
  co_await bus::publish_bus_message(bus, std::move(msg));
}

}  // namespace tabrix::api
