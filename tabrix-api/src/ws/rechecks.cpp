/*
 * Decides again whether sockets may still view what they follow in a workspace. Each starter picks
 * the matching sockets from the hub and spawns one detached coroutine per socket. The coroutine
 * copies the credential and item ids under the socket's lock, then awaits one access decision
 * after another without it. Lost reports are gathered and end in a closed socket, while a lost
 * dataset is removed from the socket's state on the spot; other failures are only logged.
 */
#include "ws/rechecks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/authorize.hpp"
#include "tabrix-api/log_events.hpp"

namespace tabrix::api::ws {
namespace {

/// A refusal that means the access is gone, not that the decision could not be made.
bool recheck_access_lost(const ApiError& error) noexcept { return error.status == 403 || error.status == 404; }

// For the log only, as in "503 unavailable" for status 503 with the message "unavailable".
std::string recheck_error_text(const ApiError& error) { return std::to_string(error.status) + " " + error.message; }

/// The socket's credential and the ids of `keys` in `workspace`, copied under its lock; nothing
/// for a socket that has not authenticated.
template <class Keys>
std::optional<std::pair<core::Principal, std::vector<std::uint64_t>>> copy_followed_items(SocketHandle& socket,
                                                                                 std::uint64_t workspace,
                                                                                 Keys SocketState::*keys) {
  return socket.with_state([&](const SocketState& s) -> std::optional<std::pair<core::Principal, std::vector<std::uint64_t>>> {
    if (!s.credential) return std::nullopt;
    std::vector<std::uint64_t> ids;
    for (const auto& entry : s.*keys) {
      // A map's entry carries the key in `first`, a set's entry is the key. The explicit reference
      // return type avoids copying it.
      const ItemKey& key = [&]() -> const ItemKey& {
        if constexpr (requires { entry.first.first; })
          return entry.first;
        else
          return entry;
      }();
      if (key.first == workspace) ids.push_back(key.second);
    }
    return std::pair{*s.credential, std::move(ids)};
  });
}

// The selection is finished and its locks are released before the first task starts. Each task
// gets its own clone of the state and its own handle, because it can outlive the caller's
// references.
template <class Task>
void start_recheck_tasks(WsHub& hub, const ApiState& state, std::uint64_t workspace,
                    const boost::asio::any_io_executor& executor, bool (*selects)(const SocketState&, std::uint64_t),
                    Task task) {
  for (auto& socket : hub.sockets_where([&](const SocketState& s) { return selects(s, workspace); }))
    boost::asio::co_spawn(executor, task(clone_api_state(state), std::move(socket), workspace), boost::asio::detached);
}

}  // namespace

void recheck_followed_reports(WsHub& hub, const ApiState& state, std::uint64_t workspace,
                              const boost::asio::any_io_executor& executor) {
  start_recheck_tasks(hub, state, workspace, executor, &follows_report_in_workspace, &recheck_report_access);
}

void recheck_followed_datasets(WsHub& hub, const ApiState& state, std::uint64_t workspace,
                               const boost::asio::any_io_executor& executor) {
  start_recheck_tasks(hub, state, workspace, executor, &follows_dataset_directly_in_workspace, &recheck_dataset_access);
}

// The parameters are taken by value so that they live in the coroutine's frame across each
// suspension.
boost::asio::awaitable<void> recheck_report_access(ApiState state, std::shared_ptr<SocketHandle> socket,
                                                   std::uint64_t workspace) {
  auto items = copy_followed_items(*socket, workspace, &SocketState::followed_reports);
  if (!items) co_return;
  // Refers to the copy in `items`, so a token refresh during the loop does not change the
  // credential half way.
  const core::Principal& credential = items->first;
  std::vector<std::uint64_t> lost;
  for (const std::uint64_t report : items->second) {
    auto level = co_await report_access_level(state, credential, workspace, report, core::AccessLevel::View);
    if (level) continue;
    if (recheck_access_lost(level.error()))
      lost.push_back(report);
    else
      log_events::report_recheck_failed(recheck_error_text(level.error()), report);
  }
  if (lost.empty()) co_return;
  // Sent only after all reports are decided, so the client learns of each loss before the close; a
  // single lost report is enough to close the socket.
  for (const std::uint64_t report : lost) socket->send_message(ServerMsg{server::AccessRevoked{workspace, report}});
  socket->close_socket(std::string(close_reason::kAccessRevoked));
}

boost::asio::awaitable<void> recheck_dataset_access(ApiState state, std::shared_ptr<SocketHandle> socket,
                                                    std::uint64_t workspace) {
  auto items = copy_followed_items(*socket, workspace, &SocketState::direct_datasets);
  if (!items) co_return;
  const core::Principal& credential = items->first;
  for (const std::uint64_t dataset : items->second) {
    auto level = co_await dataset_access_level(state, credential, workspace, dataset, core::AccessLevel::View);
    if (level) continue;
    if (!recheck_access_lost(level.error())) {
      log_events::dataset_recheck_failed(recheck_error_text(level.error()), dataset);
      continue;
    }
    const ItemKey key{workspace, dataset};
    // All three entries go in one locked step, so a relay sees the dataset either followed with
    // its view or not at all. The hub's follower table still lists the id, but `live_followers`
    // confirms against this state.
    socket->with_state([&](SocketState& s) {
      s.direct_datasets.erase(key);
      s.followed_datasets.erase(key);
      s.dataset_views.erase(key);
    });
    // Queued after the state lock is released, since `send_message` takes the socket's mutex
    // itself.
    socket->send_message(ServerMsg{server::DatasetAccessRevoked{workspace, dataset}});
  }
}

}  // namespace tabrix::api::ws
