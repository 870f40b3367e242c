/*
 * Makes an ODBC environment handle through the function it is given, at most once, and hands the
 * same outcome to each caller. get() does this under std::call_once, so concurrent callers go on
 * with a settled handle_, which the destructor frees if it was made.
 */
#include "drivers/odbc/odbc_environment.hpp"

#include <sqlext.h>

#include <utility>

#include "drivers/odbc/odbc_session.hpp"

namespace qvr::connect {

OdbcEnvironment::OdbcEnvironment(Create create) : create_(std::move(create)) {}

OdbcEnvironment::~OdbcEnvironment() {
  if (handle_) SQLFreeHandle(SQL_HANDLE_ENV, *handle_);
}

OdbcEnvironment& OdbcEnvironment::process() {
  // Never destroyed: connections of sessions still alive at exit hang off it.
  static OdbcEnvironment* environment = new OdbcEnvironment(create_odbc_environment);
  return *environment;
}

std::expected<SQLHENV, ConnectorError> OdbcEnvironment::get() {
  std::call_once(once_, [this] {
    try {
      handle_ = create_();
    } catch (...) {
      // An exception leaving std::call_once would keep the flag unset and let a later call try
      // again; caught here, the failure is final.
      handle_.reset();
    }
  });
  if (!handle_) return std::unexpected(odbc_driver_manager_missing());
  return *handle_;
}

std::optional<SQLHENV> create_odbc_environment() {
  SQLHENV handle = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle))) return std::nullopt;
  // ODBC wants the version set before a connection handle is allocated on the environment.
  if (!SQL_SUCCEEDED(SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    SQLFreeHandle(SQL_HANDLE_ENV, handle);
    return std::nullopt;
  }
  return handle;
}

}  // namespace qvr::connect
