/*
 * Pins how `postgres_error_to_connect_error` sorts a failure into a `ConnectorErrorKind`. When the
 * failure has a SQLSTATE, that alone decides the kind and is kept as the error's code; otherwise
 * the words of the text decide. The tables build their expected errors with
 * `connect_error_from_kind`, so only the last test spells out a message the user reads.
 */
#include "qvr-connect/drivers/postgres/postgres_errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace qvr::connect {
namespace {

using K = ConnectorErrorKind;

// A row without `sqlstate` is a failure that brought none. Rows of the SQLSTATE table must set it,
// because that test dereferences it unchecked.
struct PgErrorCase {
  std::optional<std::string_view> sqlstate;
  std::string_view text;
  ConnectorErrorKind kind;
};

// The text must not influence the result once a state is present: `08P01` stays unknown although
// its text speaks of both SSL and a timeout.
TEST(PostgresErrorMapping, ServerErrorsByTheirSqlstate) {
  constexpr PgErrorCase kCases[] = {
      {"25006", "cannot execute INSERT in a read-only transaction", K::operationNotAllowed},
      {"28000", "no pg_hba.conf entry for host", K::authFailed},
      {"28P01", "password authentication failed for user \"ann\"", K::authFailed},
      {"42501", "permission denied for table t", K::permissionDenied},
      {"42703", "column \"x\" does not exist", K::shapeChanged},
      {"42P01", "relation \"t\" does not exist", K::shapeChanged},
      {"57014", "canceling statement due to statement timeout", K::timeout},
      // Unlisted states, also ones whose text would match the client words.
      {"22P02", "invalid input syntax for type integer", K::unknown},
      {"3D000", "database \"host=127.0.0.2 sslmode=disable\" does not exist", K::unknown},
      {"08P01", "SSL connection is required, timed out", K::unknown},
      {"57P01", "terminating connection due to administrator command", K::unknown},
  };
  for (const PgErrorCase& c : kCases) {
    const ConnectorError got =
        postgres_error_to_connect_error({std::string(*c.sqlstate), std::string(c.text)});
    // The expected error is the standard one for the kind plus the SQLSTATE, so the comparison
    // also catches a kind that is right but has lost its code.
    ConnectorError want = connect_error_from_kind(c.kind);
    want.code = std::string(*c.sqlstate);
    EXPECT_EQ(got, want) << *c.sqlstate;
  }
}

// TLS words are tested before timeout words, so `tls handshake timed out` is a trust failure, and
// case does not matter, as `Timed Out` shows. A text matching neither group, even an empty one,
// means unreachable.
TEST(PostgresErrorMapping, ClientFailuresByTheirWords) {
  constexpr PgErrorCase kCases[] = {
      {std::nullopt, "server does not support SSL, but SSL was required", K::tlsUntrusted},
      {std::nullopt, "SSL error: certificate verify failed", K::tlsUntrusted},
      {std::nullopt, "server certificate for \"other.test\" does not match host name \"localhost\"",
       K::tlsUntrusted},
      {std::nullopt, "TLS handshake failed", K::tlsUntrusted},
      // The first test wins.
      {std::nullopt, "tls handshake timed out", K::tlsUntrusted},
      {std::nullopt, "connection Timed Out", K::timeout},
      {std::nullopt, "timeout expired", K::timeout},
      {std::nullopt,
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server "
       "running on that host and accepting TCP/IP connections?",
       K::unreachable},
      {std::nullopt, "could not translate host name \"nowhere.test\" to address", K::unreachable},
      {std::nullopt, "server closed the connection unexpectedly", K::unreachable},
      {std::nullopt, "", K::unreachable},
  };
  for (const PgErrorCase& c : kCases) {
    EXPECT_EQ(postgres_error_to_connect_error({std::nullopt, std::string(c.text)}), connect_error_from_kind(c.kind))
        << c.text;
  }
}

// The sentence is written out here because the tables take theirs from `connect_error_from_kind`
// and would follow a change of wording without failing.
TEST(PostgresErrorMapping, WrongPasswordReadsAsTheSignInSentence) {
  const ConnectorError got = postgres_error_to_connect_error({"28P01", "password authentication failed"});
  EXPECT_EQ(got.message,
            "The database refused the sign-in. Check the user name and password, or that your Windows "
            "account has access.");
  EXPECT_EQ(got.code, "28P01");
}

}  // namespace
}  // namespace qvr::connect
