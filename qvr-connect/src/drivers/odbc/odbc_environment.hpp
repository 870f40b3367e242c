#pragma once
// The ODBC environment handle, which only the ODBC driver and its tests reach.

#include <sql.h>

#include <expected>
#include <functional>
#include <mutex>
#include <optional>

#include "qvr-connect/drivers/odbc/odbc_open_options.hpp"
#include "qvr-connect/values/connector_error.hpp"

namespace qvr::connect {

/// The one ODBC environment of a process (ODBC 3): created at its first use, at most once, and its
/// outcome kept, a failure included, for the rest of its life.
class OdbcEnvironment {
 public:
  /// Makes the environment handle; none when there is no driver manager to make it.
  using Create = std::function<std::optional<SQLHENV>()>;
  explicit OdbcEnvironment(Create create);
  ~OdbcEnvironment();
  OdbcEnvironment(const OdbcEnvironment&) = delete;
  OdbcEnvironment& operator=(const OdbcEnvironment&) = delete;

  /// The process's environment, made with `create_odbc_environment`.
  [[nodiscard]] static OdbcEnvironment& process();
  /// The handle, made at the first call (concurrent first calls wait for it);
  /// `odbc_driver_manager_missing` when it could not be made then.
  [[nodiscard]] std::expected<SQLHENV, ConnectorError> get();

 private:
  Create create_;
  std::once_flag once_;
  std::optional<SQLHENV> handle_;
};

/// The driver manager's environment handle with ODBC version 3 set; none when it refuses either.
[[nodiscard]] std::optional<SQLHENV> create_odbc_environment();

}  // namespace qvr::connect
