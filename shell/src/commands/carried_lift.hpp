#pragma once
// What the interactive commands do after a success on a connection: a person has used it on this
// computer, so a connection that came with a report file is no longer held back from unattended
// refreshes (qvr-desktop-core/desktop/carried_connections.hpp).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "shell/state/app.hpp"
#include "tabrix-core/source/connection.hpp"

namespace qvr::shell::detail {

/// Takes connection `connection_id` of `workspace` off the carried list, the file write (only
/// when it was listed) made on the runtime's blocking pool.
[[nodiscard]] boost::asio::awaitable<void> lift_carried_connection(const App& app, std::uint64_t workspace,
                                                                   std::string connection_id);

/// The same for `connection` in the library that owns it; a document's own connection is never
/// listed.
[[nodiscard]] boost::asio::awaitable<void> lift_carried_connection(const App& app,
                                                                   const tabrix::core::Connection& connection);

}  // namespace qvr::shell::detail
