/*
 * Converts values and errors between MariaDB Connector/C's typed binary form and the connector's
 * own. Cells leave through mysql_value_text and parameters enter through mysql_param_value; each
 * visits a variant and hands dates, times and guids to the helpers in the unnamed namespace.
 * Errors are split by number into the client's and the server's, then looked up in the constant
 * tables. mysql_error_after_handshake catches the connection failures itself and passes the rest
 * to mysql_error_to_connect_error. No state is kept between calls.
 */
#include "drivers/mysql/mysql_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "values/float_text.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace {

namespace core = tabrix::core;

struct MySqlNumberKind {
  unsigned number;
  ConnectorErrorKind kind;
};

// Scanned from front to back without stopping at a match, so each number may appear only once: a
// later duplicate would win. A number that is not listed stays `unknown`.
constexpr std::array<MySqlNumberKind, 11> kMySqlServerKinds{{
    {1044, ConnectorErrorKind::authFailed},
    {1045, ConnectorErrorKind::authFailed},
    {1698, ConnectorErrorKind::authFailed},
    {1054, ConnectorErrorKind::shapeChanged},
    {1146, ConnectorErrorKind::shapeChanged},
    {1142, ConnectorErrorKind::permissionDenied},
    {1143, ConnectorErrorKind::permissionDenied},
    {1227, ConnectorErrorKind::permissionDenied},
    {1792, ConnectorErrorKind::operationNotAllowed},
    {3024, ConnectorErrorKind::timeout},
    {1969, ConnectorErrorKind::timeout},
}};

// The client's failures of the connection itself: the socket could not be opened or was lost.
constexpr std::array<unsigned, 5> kMySqlConnectionFailures{2002, 2003, 2005, 2006, 2013};
// Kept out of the list above because, during the handshake, it means `tlsUntrusted` without a look
// at the description.
constexpr unsigned kMySqlTlsLayerFailure = 2026;

// Decides whose number it is, and with that whether the user gets a code: 2013 is the client's,
// 1045 and 3024 are the server's.
bool mysql_is_client_error(unsigned number) {
  // No number at all is no server's report either.
  return number == 0 || (number >= 2000 && number <= 2999) || (number >= 5000 && number <= 5999);
}

// Searches a lower-cased copy, so "SSL connection error" matches through "ssl". Folding ASCII
// letters is enough, as the three words are ASCII.
bool mysql_mentions_tls(std::string_view description) {
  std::string lower(description);
  for (char& c : lower) c = core::ascii_lower(c);
  for (const std::string_view word : {"tls", "certificate", "ssl"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// No field is checked here, so an all-zero date reads "0000-00-00 00:00:00.000000". The 8-bit
// fields print as numbers, since fmt treats unsigned char as an integer.
std::string mysql_date_text(const MySqlDate& d) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", d.year, d.month, d.day, d.hour, d.minute, d.second,
                     d.microsecond);
}

// Days fold back into hours: negative, 2 days and 3 hours give 2 × 24 + 3 = 51, so "-51:00:00".
// The width of two is a minimum, and longer hour counts print in full.
std::string mysql_time_text(const MySqlTime& t) {
  const std::uint64_t hours = t.days * 24 + t.hours;
  std::string out = fmt::format("{}{:02}:{:02}:{:02}", t.negative ? "-" : "", hours, t.minutes, t.seconds);
  if (t.microseconds != 0) out += fmt::format(".{:06}", t.microseconds);
  return out;
}

// Narrows the year without a test of its own, so callers come through mysql_date_within_range.
MySqlDate mysql_date_fields(const core::NaiveDateTime& at) {
  MySqlDate out;
  out.year = static_cast<std::uint16_t>(at.year());
  out.month = static_cast<std::uint8_t>(at.month());
  out.day = static_cast<std::uint8_t>(at.day());
  out.hour = static_cast<std::uint8_t>(at.hour());
  out.minute = static_cast<std::uint8_t>(at.minute());
  out.second = static_cast<std::uint8_t>(at.second());
  // A leap second's nanoseconds run past a second; MySQL has none, so it stays in second 59.
  out.microsecond = std::min<std::uint32_t>(at.nanosecond() / 1000, 999'999);
  return out;
}

// The protocol carries a year in 16 bits, which a larger one (or a negative one) would wrap into
// another date, so those are refused before anything is sent.
std::expected<MySqlValue, ConnectorError> mysql_date_within_range(const core::NaiveDateTime& at) {
  // Both bounds are inclusive: 9999 passes and 10000 is refused. Without the test, the year 67560
  // would lose 65536 in the narrowing and arrive as 2024.
  if (at.year() < kMySqlFirstYear || at.year() > kMySqlLastYear) {
    return std::unexpected(connect_error(
        ConnectorErrorKind::invalidInput,
        fmt::format("MySQL dates run from the year {} to {}; the year {} is outside them.", kMySqlFirstYear,
                    kMySqlLastYear, at.year())));
  }
  return mysql_date_fields(at);
}

// Writes the bytes in the order they are stored, swapping none. Hyphens before bytes 4, 6, 8 and
// 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 hyphens fill the 36 reserved.
std::string mysql_guid_text(const SourceGuid& guid) {
  std::string out;
  out.reserve(36);
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (std::size_t i = 0; i < guid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // High half first, so the byte 0xA7 becomes "a7".
    out += kDigits[guid.bytes[i] >> 4];
    out += kDigits[guid.bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

MySqlTime mysql_time_cell(bool negative, std::uint32_t days, std::uint32_t hours, std::uint32_t minutes,
                          std::uint32_t seconds, std::uint64_t microseconds) noexcept {
  // Widened to 64 bits before multiplying, as a large 32-bit day count times 24 would overflow. 0
  // days and 838 hours come out as 34 days and 22 hours.
  const std::uint64_t all_hours = static_cast<std::uint64_t>(days) * 24 + hours;
  return MySqlTime{negative, all_hours / 24, static_cast<std::uint8_t>(all_hours % 24),
                   static_cast<std::uint8_t>(minutes), static_cast<std::uint8_t>(seconds),
                   static_cast<std::uint32_t>(microseconds)};
}

std::optional<std::string> mysql_value_text(MySqlValue value) {
  struct Visit {
    std::optional<std::string> operator()(MySqlNull) const { return std::nullopt; }
    // Takes a non-const reference, which works because `value` is the function's own copy and is
    // visited as an lvalue; well-formed bytes can then be moved out.
    std::optional<std::string> operator()(std::string& bytes) const {
      if (core::utf8::is_well_formed(bytes)) return std::move(bytes);
      return core::utf8::replace_malformed(bytes);
    }
    std::optional<std::string> operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::optional<std::string> operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::optional<std::string> operator()(float v) const { return plain_float_text(v); }
    std::optional<std::string> operator()(double v) const { return plain_float_text(v); }
    std::optional<std::string> operator()(const MySqlDate& d) const { return mysql_date_text(d); }
    std::optional<std::string> operator()(const MySqlTime& t) const { return mysql_time_text(t); }
  };
  return std::visit(Visit{}, value);
}

std::expected<MySqlValue, ConnectorError> mysql_param_value(const SourceValue& value) {
  using Bound = std::expected<MySqlValue, ConnectorError>;
  struct Visit {
    Bound operator()(const std::string& text) const { return text; }
    Bound operator()(std::int64_t v) const { return v; }
    Bound operator()(const Decimal& d) const { return d.to_text_with_scale(); }
    Bound operator()(double v) const { return v; }
    // Built as std::int64_t so that the variant holds its signed 64-bit alternative.
    Bound operator()(bool v) const { return std::int64_t{v ? 1 : 0}; }
    Bound operator()(const SourceDate& d) const { return mysql_date_within_range(d.midnight); }
    Bound operator()(const core::NaiveDateTime& at) const { return mysql_date_within_range(at); }
    // The range is tested on the UTC time, so an offset can push a date over the edge: 9999-12-31
    // 23:00 at -02:00 is the year 10000 in UTC and is refused.
    Bound operator()(const SourceDateTimeOffset& at) const { return mysql_date_within_range(at.utc.wall()); }
    Bound operator()(const SourceTime& t) const {
      MySqlTime out;
      // Second 45296 of the day gives 45296 / 3600 = 12 hours, 754 % 60 = 34 minutes and 45296 %
      // 60 = 56 seconds. The sign and the days keep their defaults.
      out.hours = static_cast<std::uint8_t>(t.second_of_day / 3600);
      out.minutes = static_cast<std::uint8_t>(t.second_of_day / 60 % 60);
      out.seconds = static_cast<std::uint8_t>(t.second_of_day % 60);
      out.microseconds = t.nanosecond / 1000;
      return out;
    }
    Bound operator()(const SourceGuid& guid) const { return mysql_guid_text(guid); }
  };
  return std::visit(Visit{}, value);
}

ConnectorError mysql_error_to_connect_error(const MySqlClientError& error) {
  // Each path in this branch returns, so the table lookup below sees server numbers only and no
  // client number is ever written as a code.
  if (mysql_is_client_error(error.number)) {
    if (error.number == kMySqlTlsLayerFailure) return connect_error_from_kind(ConnectorErrorKind::tlsUntrusted);
    for (const unsigned failure : kMySqlConnectionFailures) {
      if (failure == error.number) {
        return connect_error_from_kind(mysql_mentions_tls(error.description) ? ConnectorErrorKind::tlsUntrusted
                                                                       : ConnectorErrorKind::unreachable);
      }
    }
    return connect_error_from_kind(ConnectorErrorKind::unknown);
  }
  ConnectorErrorKind kind = ConnectorErrorKind::unknown;
  for (const MySqlNumberKind& row : kMySqlServerKinds) {
    if (row.number == error.number) kind = row.kind;
  }
  ConnectorError out = connect_error_from_kind(kind);
  // Written for unlisted numbers too, so that an `unknown` server error can still be told by its
  // number.
  out.code = fmt::format("{}", error.number);
  return out;
}

ConnectorError mysql_error_after_handshake(const MySqlClientError& error) {
  // The certificate was judged in the handshake; what the TLS layer names later is the read or
  // write it was in when the connection went, not a certificate.
  if (error.number == kMySqlTlsLayerFailure ||
      std::find(kMySqlConnectionFailures.begin(), kMySqlConnectionFailures.end(), error.number) !=
          kMySqlConnectionFailures.end()) {
    return connect_error_from_kind(ConnectorErrorKind::unreachable);
  }
  // The six numbers that can lead to `tlsUntrusted` have been dealt with above, so that kind
  // cannot come out of this call.
  return mysql_error_to_connect_error(error);
}

}  // namespace qvr::connect
