/*
 * Checks the carried list on the calling thread and starts a pool job only when the connection is
 * listed. The overload that takes a whole connection finds the workspace of its owning library,
 * then goes through the first.
 */
#include "commands/carried_lift.hpp"

#include <utility>
#include <variant>

#include "platform/blocking_pool.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "state/app_runtime.hpp"

namespace qvr::shell::detail {

boost::asio::awaitable<void> lift_carried_connection(const App& app, std::uint64_t workspace,
                                                     std::string connection_id) {
  desktop::CarriedConnections& carried = app.desktop->carried_connections();
  if (!carried.is_listed(workspace, connection_id)) co_return;
  // The id moves into the job, which then owns it, while `carried` is held by reference, so the
  // desktop state must outlive the job.
  auto lifting = app.runtime->pool->run([&carried, workspace, id = std::move(connection_id)] {
    carried.lift(workspace, id);
  });
  // A pool that cannot take the job leaves the connection held back: the safe side.
  (void)co_await std::move(lifting);
}

boost::asio::awaitable<void> lift_carried_connection(const App& app, const tabrix::core::Connection& connection) {
  const auto* library = std::get_if<tabrix::core::LibraryOwner>(&connection.owner);
  if (library == nullptr) co_return;
  std::string id = connection.connection_id;
  auto lifting = lift_carried_connection(app, library->workspace_id, std::move(id));
  co_await std::move(lifting);
}

}  // namespace qvr::shell::detail
