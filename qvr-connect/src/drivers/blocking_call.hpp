#pragma once
// One call of a blocking driver (ODBC, Oracle) on the runtime's blocking pool, holding its
// session's connection for as long as it runs.
//
// The client libraries block the calling thread, and every session operation is a coroutine: so an
// operation packs its whole driver work into one call and hands it here. The call takes its own
// reference to the connection, so that it may outlive the operation that started it: an operation
// dropped by its caller stops only its waiting, and the call runs on to its end with the lock held,
// so the next operation never meets a connection in the middle of another call.
//
// A call that ends abnormally (it throws: the library answered outside what the call handles)
// breaks the lock for good: nothing is known of the state the connection was left in, so every
// later call of that connection answers `unknown` with the kind's sentence and no code, without
// reaching the library. The text of the failure never reaches the user.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "qvr-connect/values/connector_error.hpp"

namespace qvr::connect {

/// Runs `call(*connection)` on `pool` under `connection->lock()` and gives its result. `Connection`
/// has `std::mutex& lock()` and `bool& broken()` (read and set under the lock). A call that throws,
/// or any call after one did, gives `unknown` with the kind's sentence and no code. The call owns
/// what it uses; `pool` must outlive the call (a runtime's pool does: it joins its calls).
template <class T, class Connection, class F>
boost::asio::awaitable<std::expected<T, ConnectorError>> run_locked_call(platform::BlockingPool& pool,
                                                                         std::shared_ptr<Connection> connection,
                                                                         F call) {
  auto job = [connection = std::move(connection), call = std::move(call)]() mutable -> std::expected<T, ConnectorError> {
    const std::lock_guard held(connection->lock());
    if (connection->broken()) return std::unexpected(connect_error_from_kind(ConnectorErrorKind::unknown));
    try {
      return call(*connection);
    } catch (...) {
      connection->broken() = true;
      throw;
    }
  };
  auto running = pool.run(std::move(job));
  std::expected<std::expected<T, ConnectorError>, platform::BlockingJobError> ran = co_await std::move(running);
  if (!ran) co_return std::expected<T, ConnectorError>(std::unexpect, connect_error_from_kind(ConnectorErrorKind::unknown));
  co_return std::move(*ran);
}

}  // namespace qvr::connect
