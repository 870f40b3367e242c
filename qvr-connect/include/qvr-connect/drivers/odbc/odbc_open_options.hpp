#pragma once
// What the opening of an ODBC session is given besides the connection, apart from the session
// itself, so that whoever only passes options along (`ConnectOptions`) never sees the driver
// manager's headers.

#include <memory>

#include "platform/blocking_pool.hpp"

namespace qvr::connect {

/// The ODBC environment a session is opened in; only the ODBC driver looks inside it.
class OdbcEnvironment;

/// What the opening of an ODBC session is given besides the connection.
struct OdbcOpenOptions {
  /// The runtime's pool every driver call runs on; required.
  std::shared_ptr<platform::BlockingPool> pool;
  /// The environment, borrowed for as long as the opening runs; the process's when none.
  OdbcEnvironment* environment = nullptr;
};

}  // namespace qvr::connect
