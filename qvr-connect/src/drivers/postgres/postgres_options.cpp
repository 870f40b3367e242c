#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "qvr-connect/drivers/postgres/postgres_session.hpp"

namespace qvr::connect {

std::string postgres_session_batch(bool writes_allowed) {
  std::string batch;
  if (!writes_allowed) batch = kPostgresReadOnlyStatement;
  batch += kPostgresSessionSettings;
  return batch;
}

std::string_view postgres_ssl_mode(const TlsTrust& trust) {
  // Trusting any certificate and a pin check nothing in libpq: the pin is compared by the opening.
  const bool checks_chain = std::holds_alternative<CaRoots>(trust) || std::holds_alternative<SystemRoots>(trust);
  return checks_chain ? "verify-full" : "require";
}

std::vector<PostgresOption> postgres_connect_options(const tabrix::core::ConnectionSpec& settings, std::string_view user,
                                                     std::string_view address, std::string_view ssl_mode,
                                                     std::string_view root_file,
                                                     std::chrono::milliseconds connect_timeout) {
  const std::uint16_t port = settings.port != 0 ? settings.port : default_port(tabrix::core::SourceType::PostgreSql).value_or(5432);
  const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(connect_timeout).count());
  std::vector<PostgresOption> options{
      {"host", settings.host},
      {"hostaddr", std::string(address)},
      {"port", fmt::format("{}", port)},
      {"user", std::string(user)},
  };
  // An empty name is not sent, so that the server opens its default database.
  if (!settings.database.empty()) options.emplace_back("dbname", settings.database);
  options.emplace_back("application_name", std::string(kPostgresApplicationName));
  options.emplace_back("sslmode", std::string(ssl_mode));
  options.emplace_back("sslrootcert", std::string(root_file.empty() ? kPostgresNoFile : root_file));
  options.emplace_back("sslcert", std::string(kPostgresNoFile));
  options.emplace_back("sslkey", std::string(kPostgresNoFile));
  options.emplace_back("passfile", std::string(kPostgresNoFile));
  options.emplace_back("gssencmode", "disable");
  // Never below TLS 1.2, whatever PGSSLMINPROTOCOLVERSION says.
  options.emplace_back("ssl_min_protocol_version", "TLSv1.2");
  options.emplace_back("connect_timeout", fmt::format("{}", seconds));
  return options;
}

}  // namespace qvr::connect
