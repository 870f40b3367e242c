/*
 * Carries out the socket's lock commands against the engine's lock document, the only arbiter,
 * while `held_locks` remembers which locks the heartbeat has to renew. A take adds its key there
 * only once the engine has granted the lock; a release or a failed renewal removes it. Changes go
 * out as bus events, and an outcome that leaves the lock unchanged is answered on the asking
 * socket, if at all. Socket state is touched in short `with_state` calls between awaits, so each
 * step works on copies or on fresh reads of the document.
 */
#include "ws/edit_locks.hpp"

#include <set>
#include <string>
#include <utility>

#include "credentials/api_events.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-engine/reports/edit_locks.hpp"
#include "ws/socket_checks.hpp"

namespace tabrix::api::ws {

namespace asio = boost::asio;

namespace {

bool socket_follows_report(const SocketHandle& socket, const ItemKey& key) {
  return socket.with_state([&](const SocketState& s) { return s.followed_reports.contains(key); });
}

asio::awaitable<void> publish_lock_notice(const ApiState& state, core::BusMsg notice) {
  co_await bus::publish_bus_message(state.bus, std::move(notice));
}

}  // namespace

asio::awaitable<std::optional<core::LockDoc>> current_lock_or_none(const ApiState& state, std::uint64_t workspace,
                                                                   std::uint64_t report) {
  auto read = co_await engine::read_report_lock(*state.engine, workspace, report);
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

void send_lock_holder(SocketHandle& socket, std::uint64_t workspace, std::uint64_t report,
                      const std::optional<core::LockDoc>& holder) {
  std::optional<core::UserRef> who;
  // Only the user's id and name go to the client; the holder's connection id stays on the server.
  // An empty `holder` sends an empty `who`, which reads as a free lock.
  if (holder) who = core::UserRef{holder->user_id, holder->name};
  socket.send_message(ServerMsg{server::LockChanged{workspace, report, std::move(who), std::nullopt}});
}

// Runs from the cheapest check to the dearest: the follow test in memory, the access decision,
// then the engine's take. Each refusal ends the command before `held_locks` or the bus is touched.
asio::awaitable<void> take_socket_lock(const ApiState& state, SocketHandle& socket, const core::Principal& credential,
                                       std::uint64_t workspace, std::uint64_t report, LockTake how) {
  const ItemKey key{workspace, report};
  if (!socket_follows_report(socket, key)) {
    send_refusal(socket, "subscribe to the report first");
    co_return;
  }
  const bool breaking = how == LockTake::Break;
  const core::AccessLevel needed = breaking ? core::AccessLevel::Admin : core::AccessLevel::Edit;
  if (auto allowed = co_await authorize_socket_report(state, credential, workspace, report, needed); !allowed) {
    send_refusal(socket, std::move(allowed.error()));
    co_return;
  }
  // The lock is recorded under this connection's id as well as the user's, because release and
  // renewal later match on both.
  auto attempt = co_await engine::acquire_report_lock(*state.engine, workspace, report, credential.user_id,
                                                      credential.name, socket.connection_id(), breaking);
  if (!attempt) {
    send_refusal(socket, attempt.error().to_string());
    co_return;
  }
  if (const auto* held = std::get_if<engine::LockAttempt::HeldBy>(&attempt->outcome)) {
    // A break that still meets a holder has failed, so it gets an error; for a plain request a
    // holder is an ordinary answer.
    if (breaking) {
      send_refusal(socket, "the lock could not be taken");
    } else {
      send_lock_holder(socket, workspace, report, held->holder);
    }
    co_return;
  }
  auto& taken = std::get<engine::LockAttempt::Acquired>(attempt->outcome);
  // Recorded before the publish suspends, so the lock is already listed for renewal while the
  // notice is on its way.
  socket.with_state([&](SocketState& s) { s.held_locks.insert(key); });
  std::optional<std::string> broken;
  // Set only when the take replaced an earlier lock document; otherwise the event names no broken
  // connection.
  if (taken.replaced) broken = std::move(taken.replaced->connection_id);
  std::optional<LockHolder> holder = lock_holder_of(taken.holder);
  co_await publish_lock_event(state.bus, workspace, report, std::move(holder), std::move(broken));
}

asio::awaitable<void> release_socket_lock(const ApiState& state, SocketHandle& socket,
                                          const core::Principal& credential, std::uint64_t workspace,
                                          std::uint64_t report) {
  // Dropped first so that no later heartbeat renews a lock the client has given up, even when the
  // release below fails.
  socket.with_state([&](SocketState& s) { s.held_locks.erase(ItemKey{workspace, report}); });
  std::optional<std::string> connection = socket.connection_id();
  auto released = co_await engine::release_report_lock(*state.engine, workspace, report, credential.user_id,
                                                       std::move(connection));
  if (!released) {
    send_refusal(socket, released.error().to_string());
    co_return;
  }
  // False means nothing was cleared; announcing a free lock then would mislead followers while
  // someone else may hold it.
  if (!*released) co_return;
  co_await publish_lock_event(state.bus, workspace, report, std::nullopt, std::nullopt);
}

asio::awaitable<void> request_socket_edit(const ApiState& state, SocketHandle& socket,
                                          const core::Principal& credential, std::uint64_t workspace,
                                          std::uint64_t report) {
  if (auto allowed = co_await authorize_socket_report(state, credential, workspace, report, core::AccessLevel::Edit);
      !allowed) {
    send_refusal(socket, std::move(allowed.error()));
    co_return;
  }
  // Read directly and not through `current_lock_or_none`, which would turn a failed read into "the
  // lock is free".
  auto holder = co_await engine::read_report_lock(*state.engine, workspace, report);
  if (!holder) {
    send_refusal(socket, holder.error().to_string());
    co_return;
  }
  if (!*holder) {
    send_lock_holder(socket, workspace, report, std::nullopt);
    co_return;
  }
  // The notice carries the holder's connection id, so the request is aimed at one socket and not
  // at every connection of that user, and names who is asking.
  core::BusMsg notice{core::bus::EditRequested{workspace, report, std::move((*holder)->connection_id),
                                               credential_user_ref(credential)}};
  co_await publish_lock_notice(state, std::move(notice));
}

namespace {

// Renews the lock while this user holds it live through this connection. The engine renews for
// its holder's user through any connection, so the connection is confirmed on a read first; a take
// by another connection of the same user landing between that read and the write is overwritten,
// and that connection's own next heartbeat then finds the lock gone.
asio::awaitable<bool> renew_one(const ApiState& state, const SocketHandle& socket, const core::Principal& credential,
                                std::uint64_t workspace, std::uint64_t report) {
  auto holder = co_await engine::read_report_lock(*state.engine, workspace, report);
  if (!holder || !*holder) co_return false;
  // Both must match. If user 7 took the lock through connection B, a heartbeat from user 7's
  // connection A passes the first test but fails the second, so A gives up the lock and does not
  // take it back from B.
  if ((*holder)->user_id != credential.user_id || (*holder)->connection_id != socket.connection_id()) co_return false;
  auto attempt = co_await engine::acquire_report_lock(*state.engine, workspace, report, credential.user_id,
                                                      credential.name, socket.connection_id(), false);
  // The take above does not break, so another user's lock that landed after the read comes back as
  // `HeldBy` and counts as not renewed.
  co_return attempt && std::holds_alternative<engine::LockAttempt::Acquired>(attempt->outcome);
}

}  // namespace

asio::awaitable<void> renew_held_locks(const ApiState& state, SocketHandle& socket, const core::Principal& credential) {
  // A copy, because the loop erases from `held_locks` and suspends between entries; iterating the
  // live set would need the socket's lock held across store calls.
  const std::set<ItemKey> held = socket.with_state([](const SocketState& s) { return s.held_locks; });
  for (const auto& [workspace, report] : held) {
    if (co_await renew_one(state, socket, credential, workspace, report)) continue;
    socket.with_state([&](SocketState& s) { s.held_locks.erase(ItemKey{workspace, report}); });
    const std::optional<core::LockDoc> current = co_await current_lock_or_none(state, workspace, report);
    send_lock_holder(socket, workspace, report, current);
  }
}

}  // namespace tabrix::api::ws
