#pragma once
// What a PostgreSQL failure becomes for the user. Every failure of the PostgreSQL client, while a
// session opens and in every operation after, is reported through `postgres_error_to_connect_error`:
// the user reads the kind's standard sentence, never the client's or the server's own text, and a
// server error keeps only its SQLSTATE as the error's code.
//
// Pure functions, safe from any thread.

#include <optional>
#include <string>

#include "qvr-connect/values/connector_error.hpp"

namespace qvr::connect {

/// A failure as the PostgreSQL client reported it.
struct PostgresClientError {
  /// The five-character SQLSTATE of an error report from the server; none for a failure of the
  /// client itself (a connection refused or lost, a TLS failure, a time limit).
  std::optional<std::string> sqlstate;
  /// The client's description of the failure with its cause. It may quote connection settings, so
  /// it goes to the log only through `mask_secrets_in_text`.
  std::string text;
};

/// The connector's error for `error`. A server error is classed by its SQLSTATE: 25006
/// `operationNotAllowed`; 28000 and 28P01 `authFailed`; 42501 `permissionDenied`; 42703 and
/// 42P01 `shapeChanged`; 57014 `timeout`; any other `unknown`; the SQLSTATE is the code. Any other
/// failure is classed by its text, lower-cased, in this order: one that mentions "tls",
/// "certificate" or "ssl" is `tlsUntrusted`; one that mentions "timed out" or "timeout expired"
/// (the client's words for its connect time limit) is `timeout`; everything else is `unreachable`;
/// no code. The message is always the kind's standard sentence.
[[nodiscard]] ConnectorError postgres_error_to_connect_error(const PostgresClientError& error);

}  // namespace qvr::connect
