#pragma once
// How a dataset reaches its source database: through a connection kept on this computer, or
// through a data source of the gateway; and the settings of one source database.
//
// Member names follow the stored document's keys. No record here is meant to hold a password: a
// connection signs in with a password kept apart, in the operating system's credential store.
// Since a typed ODBC connection string or a pasted PEM text may still carry one, the JSON forms
// never write a password attribute of a connection string nor a private key block of a PEM text,
// and their refusals never quote a text they found.
//
// JSON forms (compact, keys in the order written):
// - SourceConnection, tagged by "kind": {"kind":"local","connectionId":"c1","connection":{...}}
//   (`connection` only with a portable copy) or {"kind":"gateway","dataSourceId":7} (then
//   "allowPublicReports":true only when true). The tag may stand anywhere, may be the variant's
//   index where the union is read from held-aside content, and the array form ["local","c1"] is
//   read too.
// - PortableConnection: {"connectionId":…,"name":…, then the ConnectionSpec keys}; only an object.
// - ConnectionSpec: never an object of its own; its keys stand in the enclosing object:
//   "sourceType" (required), "host", "port" (u16), "database", "instance" (only when present),
//   "tls", "odbc", "timeZone". Absent keys take empty texts, 0, and the defaults below.
// - TlsSettings: {"mode":…, "caPem", "pinnedThumbprint", "pinnedPem" when present,
//   "trustServerCertificate":true only when true}. A `tls` object without "mode" reads as
//   "strict"; a record without `tls` at all holds the empty mode, so both survive a rewrite.
// - OdbcSettings: {"dsn", "connectionString"}, each only when present; `{}` with neither.
// Readers skip unknown keys, refuse a key given twice, and take null for absent optional texts.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
struct UnionForm;
}  // namespace json

/// The source database product: "sqlserver", "postgresql", "mysql", "oracle", "odbc".
enum class SourceType : std::uint8_t { SqlServer, PostgreSql, MySql, Oracle, Odbc };

/// How a connection's TLS session trusts the server; `mode` is the connector's word, carried
/// unchanged (the empty mode of a connection without TLS settings included).
struct TlsSettings {
  std::string mode = "strict";  ///< what a `tls` object without "mode" holds
  std::optional<std::string> ca_pem;             ///< a CA certificate the server's must chain to
  std::optional<std::string> pinned_thumbprint;  ///< the one server certificate to accept
  std::optional<std::string> pinned_pem;         ///< the one server certificate to accept, PEM
  bool trust_server_certificate = false;         ///< accept the server's certificate unchecked
  friend bool operator==(const TlsSettings&, const TlsSettings&) = default;
};

/// The ODBC data source of an "odbc" connection: a data source name or a whole connection string.
struct OdbcSettings {
  std::optional<std::string> dsn;
  std::optional<std::string> connection_string;
  friend bool operator==(const OdbcSettings&, const OdbcSettings&) = default;
};

/// Where and how to open one source database.
struct ConnectionSpec {
  SourceType source_type = SourceType::SqlServer;
  std::string host;
  std::uint16_t port = 0;  ///< 0: the source type's standard port
  std::string database;
  std::optional<std::string> instance;
  /// Without a `tls` key the mode stays empty.
  TlsSettings tls{.mode = "", .ca_pem = {}, .pinned_thumbprint = {}, .pinned_pem = {}};
  OdbcSettings odbc;
  std::string time_zone;
  friend bool operator==(const ConnectionSpec&, const ConnectionSpec&) = default;
};

/// A copy of a connection that travels with a dataset: its id, name and settings, nothing else.
struct PortableConnection {
  std::string connection_id;
  std::string name;
  ConnectionSpec settings;  ///< its keys stand among the copy's own
  friend bool operator==(const PortableConnection&, const PortableConnection&) = default;
};

/// A connection kept on this computer ("local"). The binding check wants a non-blank id.
struct LocalConnection {
  std::string connection_id;
  std::optional<PortableConnection> connection;
  friend bool operator==(const LocalConnection&, const LocalConnection&) = default;
};

/// A data source reached through the gateway ("gateway"). The binding check wants an id other
/// than 0.
struct GatewayConnection {
  std::uint64_t data_source_id = 0;
  bool allow_public_reports = false;  ///< public reports may read through it
  friend bool operator==(const GatewayConnection&, const GatewayConnection&) = default;
};

/// How a query binding reaches its source database.
struct SourceConnection : std::variant<LocalConnection, GatewayConnection> {
  using variant::variant;
};

const json::EnumForm& json_form(std::type_identity<SourceType>);
const json::RecordForm& json_form(std::type_identity<TlsSettings>);
const json::RecordForm& json_form(std::type_identity<OdbcSettings>);
const json::RecordForm& json_form(std::type_identity<ConnectionSpec>);
const json::RecordForm& json_form(std::type_identity<PortableConnection>);
const json::UnionForm& json_form(std::type_identity<SourceConnection>);

/// One attribute of an ODBC connection string as it stands in the text.
struct ConnectionStringAttribute {
  std::string_view text;    ///< all of it, its ";" included when one follows
  std::string_view key;     ///< before its "=", spaces and tabs trimmed; empty for a piece without "="
  std::size_t value_at = 0; ///< where its value starts in `text` (just past the "="); its size without one
  /// Its value as written, from just past the "=" to its ";" (braces and blanks kept).
  [[nodiscard]] std::string_view value() const noexcept {
    std::string_view v = text.substr(value_at);
    if (!v.empty() && v.back() == ';') v.remove_suffix(1);
    return v;
  }
};

/// The attributes of `text` in order, together all of it. A value in braces may hold ";" and "}}"
/// for "}"; a piece without "=" (stray text, an empty ";") is an attribute without key.
[[nodiscard]] std::vector<ConnectionStringAttribute> connection_string_attributes(std::string_view text);

/// `text`, an ODBC connection string, with the value of each password attribute ("PWD" or
/// "Password", case and surrounding blanks ignored) shown as "***": for labels shown to people.
/// A value in braces may hold ";" and "}}" for "}".
[[nodiscard]] std::string mask_connection_string_passwords(std::string_view text);

/// `text` without its password attributes (each "PWD=…;" or "Password=…;" dropped whole), as
/// every JSON form of a connection writes it: the password belongs in the credential store.
[[nodiscard]] std::string drop_connection_string_passwords(std::string_view text);

/// `pem` without its private key blocks (from "-----BEGIN …PRIVATE KEY-----" through the matching
/// END line, or to the end of the text when that is missing), as every JSON form writes a PEM
/// text: a certificate travels, a key pasted beside it must not.
[[nodiscard]] std::string drop_private_keys(std::string_view pem);

}  // namespace tabrix::core
