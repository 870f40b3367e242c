#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "platform/tls_offer.hpp"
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
  // Without a name the server opens the user's database; it is named here, since libpq takes an
  // empty or missing one from PGDATABASE.
  options.emplace_back("dbname", settings.database.empty() ? std::string(user) : settings.database);
  options.emplace_back("application_name", std::string(kPostgresApplicationName));
  options.emplace_back("sslmode", std::string(ssl_mode));
  options.emplace_back("sslrootcert", std::string(root_file.empty() ? kPostgresNoFile : root_file));
  options.emplace_back("sslcert", std::string(kPostgresNoFile));
  options.emplace_back("sslkey", std::string(kPostgresNoFile));
  options.emplace_back("passfile", std::string(kPostgresNoFile));
  options.emplace_back("gssencmode", "disable");
  // Never below TLS 1.2, whatever PGSSLMINPROTOCOLVERSION says.
  options.emplace_back("ssl_min_protocol_version", std::string(platform::kTlsFloorName));
  options.emplace_back("connect_timeout", fmt::format("{}", seconds));
  // libpq takes every keyword not given, or given empty, from the environment (PGOPTIONS,
  // PGSSLSNI, PGCHANNELBINDING, ...), which would change the session for the whole process. Each
  // gets libpq's own default; a blank is no server option, as nothing is.
  options.emplace_back("options", " ");
  options.emplace_back("target_session_attrs", "any");
  options.emplace_back("channel_binding", "prefer");
  options.emplace_back("sslsni", "1");
  options.emplace_back("sslcompression", "0");
  options.emplace_back("sslcrl", std::string(kPostgresNoFile));
  options.emplace_back("ssl_max_protocol_version", "TLSv1.3");
  return options;
}

}  // namespace qvr::connect
