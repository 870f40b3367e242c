#pragma once
// The asynchronous runtime of `App`: the executor the asynchronous commands and background tasks
// are spawned on, the blocking pool for the calls that wait (files, drivers, the credential
// store), and how the commands open source databases. Kept apart from app.hpp so that what only
// reads `App` does not compile Boost.Asio.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "platform/blocking_pool.hpp"
#include "qvr-connect/drivers/connect_source.hpp"

namespace qvr::shell {

struct AppRuntime {
  boost::asio::any_io_executor executor;
  std::shared_ptr<platform::BlockingPool> pool;
  qvr::connect::ConnectOptions connect;
};

}  // namespace qvr::shell
