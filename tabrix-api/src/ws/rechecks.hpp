#pragma once
// Access re-checks of followed items. A socket may follow a report or a dataset because it could
// when it subscribed; a change that rewrites the workspace's catalog can take that away. After the
// relay has applied a `catalogChanged` (and so dropped the cached catalog), each open socket that
// follows a report of the workspace has those reports decided again, and each socket that follows
// a dataset of it directly has those datasets decided again (a dataset followed only through a
// report is covered by that report's check).
//
// - A report refused with 403 or 404 is lost: the socket gets `accessRevoked` for each lost report
//   in the order decided, then is closed with "access revoked".
// - A dataset refused with 403 or 404 is unfollowed at once (its view and both follow entries
//   dropped) and the socket gets `datasetAccessRevoked`; the socket stays open.
// - Any other failure is never taken as a loss: the item stays followed, a warning is logged
//   ("followed report access re-check failed" / "followed dataset access re-check failed") and the
//   next catalog change checks it again.
//
// One task per selected socket, started together and not tracked: each holds the socket's handle
// and a copy of the API state while it decides its items one after another, with the credential
// and item list copied at its start. The socket's state lock is never held across a decision. A
// socket that closes meanwhile drops what its task still queues.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/ws/hub.hpp"

namespace tabrix::api::ws {

/// Starts `recheck_report_access` on `executor` for every authenticated socket of `hub` that
/// follows a report of `workspace`; returns at once.
void recheck_followed_reports(WsHub& hub, const ApiState& state, std::uint64_t workspace,
                              const boost::asio::any_io_executor& executor);
/// Starts `recheck_dataset_access` for every socket that follows a dataset of `workspace`
/// directly; returns at once.
void recheck_followed_datasets(WsHub& hub, const ApiState& state, std::uint64_t workspace,
                               const boost::asio::any_io_executor& executor);

/// One socket's followed reports of `workspace`, decided again.
[[nodiscard]] boost::asio::awaitable<void> recheck_report_access(ApiState state, std::shared_ptr<SocketHandle> socket,
                                                                 std::uint64_t workspace);
/// One socket's directly followed datasets of `workspace`, decided again.
[[nodiscard]] boost::asio::awaitable<void> recheck_dataset_access(ApiState state, std::shared_ptr<SocketHandle> socket,
                                                                  std::uint64_t workspace);

}  // namespace tabrix::api::ws
