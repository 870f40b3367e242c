#pragma once
// How a dataset reaches its source database: through a connection kept on this computer, or
// through a data source of the gateway; and the settings of one source database.
//
// Member names follow the stored document's keys. No value here holds a password.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tabrix::core {

enum class SourceType : std::uint8_t { SqlServer, PostgreSql, MySql, Oracle, Odbc };

/// How a connection's TLS session trusts the server; `mode` is the connector's word.
struct TlsSettings {
  std::string mode;
  std::optional<std::string> ca_pem;
  std::optional<std::string> pinned_thumbprint;
  std::optional<std::string> pinned_pem;
  bool trust_server_certificate = false;
  friend bool operator==(const TlsSettings&, const TlsSettings&) = default;
};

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
  TlsSettings tls;
  OdbcSettings odbc;
  std::string time_zone;
  friend bool operator==(const ConnectionSpec&, const ConnectionSpec&) = default;
};

/// A copy of a connection that travels with a dataset: its id, name and settings, nothing else.
struct PortableConnection {
  std::string connection_id;
  std::string name;
  ConnectionSpec settings;  /// flattened into the connection's own members
  friend bool operator==(const PortableConnection&, const PortableConnection&) = default;
};

/// A connection kept on this computer.
struct LocalConnection {
  std::string connection_id;
  std::optional<PortableConnection> connection;
  friend bool operator==(const LocalConnection&, const LocalConnection&) = default;
};

/// A data source reached through the gateway.
struct GatewayConnection {
  std::uint64_t data_source_id = 0;
  bool allow_public_reports = false;
  friend bool operator==(const GatewayConnection&, const GatewayConnection&) = default;
};

struct SourceConnection : std::variant<LocalConnection, GatewayConnection> {
  using variant::variant;
};

}  // namespace tabrix::core
