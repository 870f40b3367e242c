// The fake PostgreSQL endpoint against libpq's own client, psql: it reports a password exactly
// when psql sends one, and what came before it.

#include "tabrix-testing/fake_postgres_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-testing/postgresql_server.hpp"

namespace tabrix::core::test {
namespace {

// What psql prints (errors included) when it tries the endpoint with `options`.
std::string fake_endpoint_psql(const FakePostgresEndpoint& endpoint, const std::string& options, bool with_password) {
  // `hostaddr` fixes the address that is dialled, while `host` stays the name that verify-full
  // compares with the certificate. `gssencmode=disable` keeps libpq from asking for GSS encryption
  // first, so the TLS request or the startup message comes first.
  const std::string conninfo = "host=localhost hostaddr=127.0.0.1 port=" + std::to_string(endpoint.port()) +
                               " user=alice dbname=shop connect_timeout=10 gssencmode=disable " + options;
  // `-w` keeps psql from prompting, so a run without PGPASSWORD ends with an error instead of
  // waiting for input. The closing `true` makes the shell end with 0 even when psql was refused,
  // and `2>&1` puts the refusal into the returned text.
  return run_program(std::string(with_password ? "PGPASSWORD='s3cr\"et' " : "") + PostgreSqlServer::kBin +
                     "/psql -X -w " + shell_quoted(conninfo) + " -c 'SELECT 1' 2>&1; true")
      .value_or("psql failed");
}

TEST(FakePostgresEndpoint, ReportsAPasswordOnlyWhenTheClientSendsOne) {
  if (!FakePostgresEndpoint::installed()) GTEST_SKIP() << FakePostgresEndpoint::missing_message();
  // The real server's installation is needed too, because psql is run from its `kBin`.
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  const TestCertificates& certs = TestCertificates::get();
  FakePostgresEndpoint trusted(certs.server());
  FakePostgresEndpoint other_host(certs.other_host());
  FakePostgresEndpoint plain = FakePostgresEndpoint::without_tls();
  const std::string ca = "sslrootcert=" + certs.ca().cert_path.string();
  // The whole map is compared, so one more or one fewer startup parameter fails a case.
  // `application_name` is psql's own addition; the other two come from the conninfo.
  const std::map<std::string, std::string> startup{
      {"user", "alice"}, {"database", "shop"}, {"application_name", "psql"}};
  struct Case {
    const char* name;
    FakePostgresEndpoint& endpoint;
    std::string options;
    bool with_password;
    // With a wrong host name the handshake itself succeeds (`tls` true, `tls_failed` false), but
    // psql then leaves before its startup message (`started` false). With an untrusted root the
    // handshake already fails.
    bool tls;
    bool tls_failed;
    bool started;
    std::optional<std::string> password;
    std::string psql_says;
  };
  const Case cases[] = {
      {"verified", trusted, "sslmode=verify-full " + ca, true, true, false, true, "s3cr\"et",
       "password authentication failed for user \"alice\""},
      {"verified, no password to give", trusted, "sslmode=verify-full " + ca, false, true, false, true, std::nullopt,
       "no password supplied"},
      {"untrusted root", trusted, "sslmode=verify-full sslrootcert=" + certs.self_signed().cert_path.string(), true,
       false, true, false, std::nullopt, "certificate verify failed"},
      {"wrong host name", other_host, "sslmode=verify-full " + ca, true, true, false, false, std::nullopt,
       "does not match host name \"localhost\""},
      {"TLS refused, required", plain, "sslmode=require", true, false, false, false, std::nullopt,
       "server does not support SSL, but SSL was required"},
      {"TLS refused, preferred", plain, "sslmode=prefer", true, false, false, true, "s3cr\"et",
       "password authentication failed for user \"alice\""},
  };
  for (const Case& c : cases) {
    const std::string said = fake_endpoint_psql(c.endpoint, c.options, c.with_password);
    EXPECT_NE(said.find(c.psql_says), std::string::npos) << c.name << ": " << said;
    // psql has ended by now, and each case takes one visit. This also holds for `prefer`: after
    // the refusal of TLS, libpq goes on in plain text over the same connection.
    const auto visit = c.endpoint.next_visit();
    ASSERT_TRUE(visit) << c.name;
    EXPECT_EQ(visit->tls, c.tls) << c.name;
    EXPECT_EQ(!visit->tls_error.empty(), c.tls_failed) << c.name << ": " << visit->tls_error;
    const std::map<std::string, std::string> none;
    EXPECT_EQ(visit->startup, c.started ? startup : none) << c.name;
    // An optional is compared, so "no password sent" is told apart from an empty one.
    EXPECT_EQ(visit->password, c.password) << c.name;
  }
}

}  // namespace
}  // namespace tabrix::core::test
