#pragma once
// The connector's one error value. Every failure the connector reports to a user, whatever driver
// or check it comes from, is a `ConnectorError`: one of sixteen kinds, a sentence for the user and,
// only where a database or driver reported one, the driver's own code. The driver's or server's own
// wording never reaches the user; a creator that knows more than the kind says puts it in its own
// message.
//
// The kinds are numbered 0-15 in one order shared by every part of the connector; each has a word
// (its JSON form and the code of the desktop's command error) and a standard sentence, both held in
// one table (`connector_error_kinds`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "qvr-connect/desktop/certificate_info.hpp"
#include "qvr-connect/desktop/command_result.hpp"

namespace tabrix::core::json {
struct EnumForm;
}  // namespace tabrix::core::json

namespace qvr::connect {

/// Member names are the kinds' words, so that the code, the JSON and the logs say one name.
enum class ConnectorErrorKind : std::uint8_t {
  authFailed,            ///< the database refused the sign-in
  tlsUntrusted,          ///< the server's certificate is not trusted
  timeout,               ///< the database took too long to answer
  permissionDenied,      ///< the account cannot read the object
  hostRefused,           ///< the address is not allowed (cloud metadata or reserved)
  objectNotAllowed,      ///< the object cannot be read
  shapeChanged,          ///< the object's columns changed since the read was set up
  limitExceeded,         ///< the read went past its row or size limit
  unreachable,           ///< the server cannot be reached from this computer
  invalidInput,          ///< a value is not valid
  operationNotAllowed,   ///< the operation is not allowed on this connection
  clientMissing,         ///< the database's client software is not installed
  notUnique,             ///< a key matched more than one row
  textRefusedByScanner,  ///< the query text matches a pattern that is never allowed
  cancelled,             ///< the operation was cancelled
  unknown,               ///< any other database error
};

inline constexpr std::size_t kConnectorErrorKindCount = 16;

/// One row of the kinds' table: the kind, its word and its standard sentence.
struct ConnectorErrorKindInfo {
  ConnectorErrorKind kind;
  std::string_view word;
  std::string_view sentence;
};

/// The sixteen kinds in their order: row i holds the kind whose value is i.
[[nodiscard]] const std::array<ConnectorErrorKindInfo, kConnectorErrorKindCount>&
connector_error_kinds();

/// The kind's word, such as "authFailed".
[[nodiscard]] std::string_view connector_error_kind_word(ConnectorErrorKind kind);
/// The kind's standard sentence, such as "The database took too long to answer.".
[[nodiscard]] std::string_view connector_error_kind_sentence(ConnectorErrorKind kind);

/// The kind's JSON form: its word, read and written.
const tabrix::core::json::EnumForm& json_form(std::type_identity<ConnectorErrorKind>);

struct ConnectorError {
  ConnectorErrorKind kind = ConnectorErrorKind::unknown;
  std::string message;              ///< the sentence the user reads, complete
  std::optional<std::string> code;  ///< the database's or driver's own code (an SQLSTATE, an error number)
  /// The server certificate a connection did not trust, for the user to inspect.
  std::optional<qvr::connect::CertificateInfo> certificate;
  std::optional<std::string> detail;  ///< further detail a later layer may show
  friend bool operator==(const ConnectorError&, const ConnectorError&) = default;
};

/// An error of `kind` with the kind's standard sentence and nothing else.
[[nodiscard]] ConnectorError connect_error_from_kind(ConnectorErrorKind kind);

/// An error of `kind` with a message of the creator's own (the value refusals, for example).
[[nodiscard]] ConnectorError connect_error(ConnectorErrorKind kind, std::string message);

/// The refusal of a CA text whose certificate the TLS library will not take as a root:
/// `invalidInput` "The CA certificate cannot be used.". The library's own wording is dropped unread
/// by the caller, and no further certificates are added.
[[nodiscard]] ConnectorError ca_certificate_unusable();

/// What the ODBC driver manager or the Oracle client reported with a failure: the SQLSTATE of its
/// first diagnostic record, or none when the failure came without one. The drivers fill it from
/// their client's error and hand it over; the bytes are read as UTF-8, invalid ones replaced.
struct DiagnosticRecord {
  std::optional<std::string> state;
};

/// The connector's error for a failure of the ODBC or Oracle client: the kind chosen from the
/// SQLSTATE, the kind's standard sentence, and the state text as the driver code (none without a
/// diagnostic record). A state that is not five characters long is only tested for the
/// connection-class prefix "08".
[[nodiscard]] ConnectorError odbc_or_oracle_error_to_connect_error(const DiagnosticRecord& record);

/// The desktop's command error for `error`: its code is the kind's word, the driver code,
/// certificate and detail carried over (the detail as a JSON string).
[[nodiscard]] qvr::connect::CmdError to_cmd_error(const ConnectorError& error);

}  // namespace qvr::connect
