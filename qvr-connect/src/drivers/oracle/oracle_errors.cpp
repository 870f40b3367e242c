/*
 * Translates errors of the Oracle client into the connector's own error kinds, and supplies a
 * binding for when no client is available. That binding answers every connect with a client error,
 * which takes the same route through the translation as one from a real client.
 */
#include <fmt/format.h>

#include "qvr-connect/drivers/oracle/oracle_binding.hpp"
#include "qvr-connect/drivers/oracle/oracle_session.hpp"

namespace qvr::connect {

namespace {

using K = ConnectorErrorKind;

struct OracleNumberKind {
  std::int32_t number;
  K kind;
};

// Server error numbers with a kind of their own; a number not listed stays unknown but keeps its
// code in the answer.
constexpr OracleNumberKind kOracleNumberKinds[] = {
    {904, K::shapeChanged},        {942, K::shapeChanged},      {1005, K::authFailed},     {1017, K::authFailed},
    {28000, K::authFailed},        {28001, K::authFailed},      {1013, K::timeout},        {1031, K::permissionDenied},
    {1045, K::permissionDenied},   {12170, K::unreachable},     {12514, K::unreachable},   {12541, K::unreachable},
    {12543, K::unreachable},       {12545, K::unreachable},     {28759, K::tlsUntrusted},  {28860, K::tlsUntrusted},
    {29003, K::tlsUntrusted},      {29024, K::tlsUntrusted},    {29039, K::tlsUntrusted},
};

class UnavailableOracleBinding final : public OracleBinding {
 public:
  std::expected<std::unique_ptr<OracleConnection>, OracleClientError> connect(std::string_view,
                                                                              const platform::SecretBytes&,
                                                                              std::string_view) override {
    return std::unexpected(OracleClientError{std::string(kOracleClientNotFound), 0});
  }
};

}  // namespace

std::shared_ptr<OracleBinding> unavailable_oracle_binding() {
  // One stateless instance is shared by all callers and created on first use.
  static const std::shared_ptr<OracleBinding> binding = std::make_shared<UnavailableOracleBinding>();
  return binding;
}

// The text is searched before the number is looked at, so a library failure is recognised even
// when its number is 0.
ConnectorError oracle_error_to_connect_error(const OracleClientError& error) {
  // The client layer's own codes for a library it could not load, or one too old.
  if (error.text.find("DPI-1047") != std::string::npos || error.text.find("DPI-1072") != std::string::npos) {
    return connect_error(K::clientMissing,
                         "Oracle Instant Client (19 or later, 64-bit) is not installed. Install it from Oracle's "
                         "website and restart the app.");
  }
  // Without a positive number there is no code to show, so the plain unknown error is returned.
  if (error.number <= 0) return connect_error_from_kind(K::unknown);
  K kind = K::unknown;
  for (const OracleNumberKind& row : kOracleNumberKinds) {
    if (row.number == error.number) kind = row.kind;
  }
  ConnectorError out = connect_error_from_kind(kind);
  // Numbers are padded to five digits: 942 becomes ORA-00942 with the kind shapeChanged.
  out.code = fmt::format("ORA-{:05}", error.number);
  return out;
}

}  // namespace qvr::connect
