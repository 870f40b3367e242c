/*
 * Turns a failure reported by the PostgreSQL client into a ConnectorError. An error with a
 * SQLSTATE is classified by that code alone, one without it by words in its text.
 */
#include "qvr-connect/drivers/postgres/postgres_errors.hpp"

#include <array>
#include <string_view>

namespace qvr::connect {

namespace {

struct SqlstateKind {
  std::string_view sqlstate;
  ConnectorErrorKind kind;
};

constexpr std::array<SqlstateKind, 7> kSqlstateKinds{{
    {"25006", ConnectorErrorKind::operationNotAllowed},  // a write in a read-only transaction
    {"28000", ConnectorErrorKind::authFailed},
    {"28P01", ConnectorErrorKind::authFailed},
    {"42501", ConnectorErrorKind::permissionDenied},
    {"42703", ConnectorErrorKind::shapeChanged},
    {"42P01", ConnectorErrorKind::shapeChanged},
    {"57014", ConnectorErrorKind::timeout},  // cancelled, as a statement time-out does
}};

// Changes A to Z only, whatever the locale, so the words searched for must be in lower case.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The order decides: "SSL connection timed out" gives tlsUntrusted, since the TLS words are tested
// first. Text with none of the words, such as "out of memory", gives unreachable.
ConnectorErrorKind kind_of_client_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  const auto mentions = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (mentions("tls") || mentions("certificate") || mentions("ssl")) return ConnectorErrorKind::tlsUntrusted;
  if (mentions("timed out") || mentions("timeout expired")) return ConnectorErrorKind::timeout;
  return ConnectorErrorKind::unreachable;
}

}  // namespace

ConnectorError postgres_error_to_connect_error(const PostgresClientError& error) {
  if (!error.sqlstate) return connect_error_from_kind(kind_of_client_text(error.text));
  ConnectorErrorKind kind = ConnectorErrorKind::unknown;
  for (const SqlstateKind& row : kSqlstateKinds) {
    if (row.sqlstate == *error.sqlstate) kind = row.kind;
  }
  // A code outside the table, such as 23505, stays unknown but still reaches the caller in `code`.
  ConnectorError out = connect_error_from_kind(kind);
  out.code = *error.sqlstate;
  return out;
}

}  // namespace qvr::connect
