#pragma once
// What the Oracle driver asks of an Oracle client: the few calls its session makes, behind an
// interface of its own, so that the driver's logic stands apart from the client library that
// carries it out.
//
// Every call blocks the calling thread; the driver makes them only on the runtime's blocking pool,
// one call of a connection at a time (`OracleSession`'s lock). A failure is an `OracleClientError`:
// the client's display text (never shown to the user) and the Oracle error number, 0 when the
// failure came from the client layer itself rather than from the database or the Oracle client
// library.
//
// This build carries no Oracle client: `unavailable_oracle_binding` loads no library and answers
// every connect as a client layer does that finds none, so that the driver reports the missing
// client software.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_bytes.hpp"
#include "qvr-connect/drivers/driver_values.hpp"

namespace qvr::connect {

/// A failure the Oracle client reported.
struct OracleClientError {
  std::string text;         ///< the client's own description ("ORA-01017: invalid username/…")
  std::int32_t number = 0;  ///< the Oracle error number; 0 for a failure of the client layer
  friend bool operator==(const OracleClientError&, const OracleClientError&) = default;
};

/// One named parameter, bound as character data: `name` without its colon; none binds NULL.
struct OracleBind {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const OracleBind&, const OracleBind&) = default;
};

/// The rows of a running query, fetched one at a time. `column_text` reads a column of the row
/// the last `fetch` gave (none for NULL and for a value the client cannot write as text; it may
/// throw, which counts as the same). Dropping the cursor releases the query and its binds.
class OracleCursor : public ColumnTextReader {
 public:
  /// Moves to the next row; false once the rows have ended.
  [[nodiscard]] virtual std::expected<bool, OracleClientError> fetch() = 0;
  /// The columns of the row `fetch` gave.
  [[nodiscard]] virtual std::size_t column_count() const = 0;
};

/// One connected Oracle connection; dropping it closes the connection (an open transaction is
/// rolled back by the server).
class OracleConnection {
 public:
  virtual ~OracleConnection() = default;
  /// Runs `sql` with `binds` as a statement and releases it; the rows it affected as the client
  /// reports them (0 for a statement that changes no rows).
  [[nodiscard]] virtual std::expected<std::uint64_t, OracleClientError> execute(
      std::string_view sql, const std::vector<OracleBind>& binds) = 0;
  /// Runs `sql` with `binds` as a query; its rows, which borrow the connection until dropped.
  [[nodiscard]] virtual std::expected<std::unique_ptr<OracleCursor>, OracleClientError> query(
      std::string_view sql, const std::vector<OracleBind>& binds) = 0;
  [[nodiscard]] virtual std::expected<void, OracleClientError> commit() = 0;
  [[nodiscard]] virtual std::expected<void, OracleClientError> rollback() = 0;
  /// The address of the server the connection reached (the client resolves a host name itself);
  /// none when the client cannot tell, which the driver refuses as an address it cannot check.
  [[nodiscard]] virtual std::optional<boost::asio::ip::address> peer_address() const = 0;
};

/// The Oracle client: connects with a user name, a password and a connect string alone, no further
/// options. Safe to call from several threads at once; each connection is used by one at a time.
class OracleBinding {
 public:
  virtual ~OracleBinding() = default;
  /// `password` is borrowed for the call; the client keeps what copy it needs, beyond this
  /// program's reach.
  [[nodiscard]] virtual std::expected<std::unique_ptr<OracleConnection>, OracleClientError> connect(
      std::string_view user, const platform::SecretBytes& password, std::string_view connect_string) = 0;
};

/// The display text with which `unavailable_oracle_binding` refuses every connect.
inline constexpr std::string_view kOracleClientNotFound = "DPI-1047: Cannot locate a 64-bit Oracle Client library";

/// This build's binding: no client library is looked for or loaded; every connect fails with
/// `kOracleClientNotFound` and number 0. Shared and stateless.
[[nodiscard]] std::shared_ptr<OracleBinding> unavailable_oracle_binding();

}  // namespace qvr::connect
