#pragma once
// The MySQL driver's values and errors, between MariaDB Connector/C's binary protocol and the
// connector's own forms.
//
// Cells and parameters travel as typed values of the binary protocol (integers, floats, dates and
// times as the server sends them), never as the client library's string conversions, so that a
// cell's text is the same whatever type the library would have picked, and a parameter reaches the
// server with its own type.
//
// A failure of the client becomes the connector's error by its number alone (the client's and the
// server's wording never reach the user), except for the connection failures that may stem from
// TLS, whose description is looked at for that.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/values/source_value.hpp"

namespace qvr::connect {

/// A date and time of the binary protocol (DATE, DATETIME and TIMESTAMP alike).
struct MySqlDate {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t microsecond = 0;
  friend bool operator==(const MySqlDate&, const MySqlDate&) = default;
};

/// A TIME of the binary protocol: a signed duration that may exceed a day.
struct MySqlTime {
  bool negative = false;
  /// Wider than the library's day count, which its hours may add to.
  std::uint64_t days = 0;
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;
  std::uint32_t microseconds = 0;
  friend bool operator==(const MySqlTime&, const MySqlTime&) = default;
};

/// The NULL of the binary protocol.
struct MySqlNull {
  friend bool operator==(const MySqlNull&, const MySqlNull&) = default;
};

/// One cell or parameter: NULL, bytes, signed and unsigned 64-bit integers, 32-bit and 64-bit
/// floats, a date and time, a time.
using MySqlValue =
    std::variant<MySqlNull, std::string, std::int64_t, std::uint64_t, float, double, MySqlDate, MySqlTime>;

/// The years a MySQL date parameter may have: what the protocol's year field carries and the
/// server's DATE and DATETIME store (below 1000 too, as given, though outside the documented range).
inline constexpr std::int64_t kMySqlFirstYear = 0;
inline constexpr std::int64_t kMySqlLastYear = 9999;

/// A TIME cell as the client library fills its time structure: the sign, the days, the hours
/// (which may hold whole days too, as TIME reaches 838 hours), the minutes, the seconds and the
/// microseconds. The hours beyond a day go to the days.
[[nodiscard]] MySqlTime mysql_time_cell(bool negative, std::uint32_t days, std::uint32_t hours, std::uint32_t minutes,
                                        std::uint32_t seconds, std::uint64_t microseconds) noexcept;

/// The cell's text; none for NULL. Bytes are read as UTF-8 with every ill-formed sequence
/// replaced by U+FFFD; integers as their digits; floats as their shortest plain digits
/// (`plain_float_text`: no exponent, none of ".0", "NaN", "inf", "-inf"); a date as
/// "YYYY-MM-DD hh:mm:ss.ffffff", its time and six fraction digits always written; a time as
/// "-" when negative, the hours (days × 24 + hours, at least two digits), ":mm:ss", and
/// ".ffffff" only when the microseconds are not 0. Taken by value so that valid bytes move on.
[[nodiscard]] std::optional<std::string> mysql_value_text(MySqlValue value);

/// The value `value` is bound as: text as its bytes; int signed; a decimal as its text at its own
/// scale (0.10 stays "0.10"); float as a double; bool as 1 or 0; date at midnight; datetime with
/// its microseconds (nanoseconds ÷ 1000, rounded down); datetimeoffset as its UTC date and time,
/// the offset dropped, since every session runs at "+00:00"; time as a positive time of day; guid
/// as its 36-character lower-case text. A date whose year (after the offset is dropped) lies
/// outside `kMySqlFirstYear`–`kMySqlLastYear` is `invalidInput` "MySQL dates run from the year
/// 0 to 9999; the year {} is outside them.", nothing being sent.
[[nodiscard]] std::expected<MySqlValue, ConnectorError> mysql_param_value(const SourceValue& value);

/// A failure as Connector/C reported it: its error number (a client error 2000–2999 or
/// 5000–5999, else the server's) and its description, which is only searched for TLS words.
struct MySqlClientError {
  unsigned number = 0;
  std::string description;
};

/// The connector's error for `error`, with the kind's standard sentence. Server errors by number,
/// the number in decimal as the code: 1044, 1045, 1698 `authFailed`; 1054, 1146 `shapeChanged`;
/// 1142, 1143, 1227 `permissionDenied`; 1792 `operationNotAllowed`; 3024 (MySQL's statement time
/// limit) and 1969 (MariaDB's) `timeout`; any other `unknown`. Client errors carry no code: 2026
/// (the TLS layer) `tlsUntrusted`; the connection's failures 2002, 2003, 2005, 2006 and 2013
/// `tlsUntrusted` when their description, lower-cased, holds "tls", "certificate" or "ssl",
/// otherwise `unreachable`; every other, and a failure without a number, `unknown`.
[[nodiscard]] ConnectorError mysql_error_to_connect_error(const MySqlClientError& error);

/// The connector's error for `error` on a connection whose handshake is done: as
/// `mysql_error_to_connect_error`, except that a failure of the TLS layer (2026) and a lost or
/// refused connection (2002, 2003, 2005, 2006, 2013) are `unreachable`, whatever their text: the
/// certificate was judged in the handshake, and the TLS layer fails later when a read or write of
/// its own timed out or the connection went.
[[nodiscard]] ConnectorError mysql_error_after_handshake(const MySqlClientError& error);

}  // namespace qvr::connect
