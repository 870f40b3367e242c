/*
 * Keeps the connector's error kinds in one table, with each kind's word and user sentence, and
 * builds errors from it. A driver's diagnostic record passes through `kind_of_state` to a kind,
 * becomes a ConnectorError carrying that kind's sentence, and `to_cmd_error` reshapes it for the
 * caller. State "HYT00", for example, becomes kind `timeout` and leaves as code "timeout" with
 * driver code "HYT00". The table is constant, so no call depends on another having run before.
 */
#include "qvr-connect/values/connector_error.hpp"

#include <utility>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace {

using K = ConnectorErrorKind;

// The row's position is the kind's numeric value, because lookups index the table directly. A new
// kind needs its row at the same place as in the enumeration and a matching count.
constexpr std::array<ConnectorErrorKindInfo, kConnectorErrorKindCount> kKinds{{
    {K::authFailed, "authFailed",
     "The database refused the sign-in. Check the user name and password, or that your Windows "
     "account has access."},
    {K::tlsUntrusted, "tlsUntrusted",
     "The server's certificate is not trusted. Check it and pin it, or supply the CA that issued "
     "it."},
    {K::timeout, "timeout", "The database took too long to answer."},
    {K::permissionDenied, "permissionDenied", "The account cannot read that object."},
    {K::hostRefused, "hostRefused",
     "That address is not allowed (a cloud metadata or reserved address)."},
    {K::objectNotAllowed, "objectNotAllowed", "That object cannot be read."},
    {K::shapeChanged, "shapeChanged",
     "The object's columns have changed since the read was set up."},
    {K::limitExceeded, "limitExceeded",
     "The read went past its row or size limit, so nothing was imported."},
    {K::unreachable, "unreachable", "The server could not be reached from this computer."},
    {K::invalidInput, "invalidInput", "A value in the read is not valid."},
    {K::operationNotAllowed, "operationNotAllowed", "That is not allowed on this connection."},
    {K::clientMissing, "clientMissing",
     "The database's client software is not installed on this computer."},
    {K::notUnique, "notUnique", "A key matched more than one row, so nothing was written."},
    {K::textRefusedByScanner, "textRefusedByScanner",
     "The query text matches a pattern that is never allowed."},
    {K::cancelled, "cancelled", "The read was cancelled."},
    {K::unknown, "unknown", "The database reported an error."},
}};

// Evaluated by the compiler, so two swapped rows stop the build instead of giving one kind the
// other's word. A forgotten row is caught too: it is filled with zeros, and its kind value 0
// differs from its index.
constexpr bool kinds_in_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(kinds_in_order(), "row i of the kinds' table must hold the kind whose value is i");

// Derived from the table, so a word is written in one place only; the words keep the order of the
// enumeration's values.
constexpr std::array<std::string_view, kConnectorErrorKindCount> kKindWords = [] {
  std::array<std::string_view, kConnectorErrorKindCount> words{};
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = kKinds[i].word;
  return words;
}();
constexpr tabrix::core::json::EnumForm kKindForm = tabrix::core::json::enum_form<ConnectorErrorKind>(kKindWords);

const ConnectorErrorKindInfo& kind_info(ConnectorErrorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A value outside the enumeration gets the row of `unknown` instead of reading past the table. A
  // negative value becomes a huge index through the unsigned cast and ends there too.
  return kKinds[index < kKinds.size() ? index : static_cast<std::size_t>(K::unknown)];
}

// First matching row wins; a state of another length is only tested for the "08" prefix.
ConnectorErrorKind kind_of_state(std::string_view state) {
  // Tested before the length, so "08001" and a bare "08" both count as unreachable.
  if (state.size() >= 2 && state.starts_with("08")) return K::unreachable;
  if (tabrix::core::char_count(state) != 5) return K::unknown;
  if (state == "28000") return K::authFailed;
  if (state == "IM002" || state == "IM003" || state == "IM004") return K::clientMissing;
  if (state == "42S02" || state == "42S22") return K::shapeChanged;
  if (state == "42000") return K::permissionDenied;
  if (state == "HYT00" || state == "HYT01") return K::timeout;
  return K::unknown;
}

}  // namespace

const std::array<ConnectorErrorKindInfo, kConnectorErrorKindCount>& connector_error_kinds() {
  return kKinds;
}

// The argument carries no data; its type only selects the overload for this enumeration.
const tabrix::core::json::EnumForm& json_form(std::type_identity<ConnectorErrorKind>) { return kKindForm; }

std::string_view connector_error_kind_word(ConnectorErrorKind kind) {
  return kind_info(kind).word;
}

std::string_view connector_error_kind_sentence(ConnectorErrorKind kind) {
  return kind_info(kind).sentence;
}

ConnectorError connect_error_from_kind(ConnectorErrorKind kind) {
  return connect_error(kind, std::string(connector_error_kind_sentence(kind)));
}

// Sets the kind and message only; the other members keep their defaults, for callers to fill in
// afterwards.
ConnectorError connect_error(ConnectorErrorKind kind, std::string message) {
  ConnectorError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

ConnectorError ca_certificate_unusable() {
  return connect_error(K::invalidInput, "The CA certificate cannot be used.");
}

ConnectorError odbc_or_oracle_error_to_connect_error(const DiagnosticRecord& record) {
  if (!record.state) return connect_error_from_kind(K::unknown);
  // Repaired before use, so the state that is classified is also the one stored as `code`, and
  // malformed bytes do not travel on in the error.
  std::string state = tabrix::core::utf8::replace_malformed(*record.state);
  ConnectorError error = connect_error_from_kind(kind_of_state(state));
  // The move comes last because `kind_of_state` still reads `state` on the line above.
  error.code = std::move(state);
  return error;
}

qvr::connect::CmdError to_cmd_error(const ConnectorError& error) {
  qvr::connect::CmdError out;
  out.code = std::string(connector_error_kind_word(error.kind));
  out.message = error.message;
  out.driver_code = error.code;
  out.certificate = error.certificate;
  // Wrapped as a JSON value only when there is one; otherwise `out.detail` keeps its default.
  if (error.detail) out.detail = tabrix::core::json::Value(*error.detail);
  return out;
}

}  // namespace qvr::connect
