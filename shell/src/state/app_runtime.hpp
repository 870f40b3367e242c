#pragma once
// The asynchronous runtime of `App`: the executor the asynchronous commands and background tasks
// are spawned on, the blocking pool for the calls that wait (files, drivers, the credential
// store), and how the commands open source databases. Kept apart from app.hpp so that what only
// reads `App` does not compile Boost.Asio.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/blocking_pool.hpp"
#include "qvr-connect/drivers/connect_source.hpp"

namespace qvr::shell {

/// Opens a read-only session on a connection with its password (none when none is kept); both are
/// borrowed until the opening completes.
using SourceOpener = std::function<
    boost::asio::awaitable<std::expected<std::unique_ptr<qvr::connect::SourceSession>, qvr::connect::ConnectorError>>(
        std::optional<std::span<const std::uint8_t>> secret, const tabrix::core::Connection& connection)>;

struct AppRuntime {
  boost::asio::any_io_executor executor;
  std::shared_ptr<platform::BlockingPool> pool;
  qvr::connect::ConnectOptions connect;
  /// How the connection test and the browsing commands open their sessions: `connect_source` with
  /// `connect` when empty, as the program runs; a test puts sessions of its own here to make a
  /// session's question fail, which no real server does on demand.
  SourceOpener open_source;
};

/// The runtime as the program runs it: `executor`, `pool`, and the program's connect options over
/// that pool; no session opener of a test's.
[[nodiscard]] std::shared_ptr<AppRuntime> program_runtime(boost::asio::any_io_executor executor,
                                                          std::shared_ptr<platform::BlockingPool> pool);

}  // namespace qvr::shell
