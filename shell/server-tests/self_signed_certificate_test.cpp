// The connection test and the certificate command through the test host against a PostgreSQL and
// a MariaDB of the test's own that show a self-signed certificate: the certificate the test does
// not trust, and the one the command fetches, are the server's file as openssl and Python read
// it. A role refused the catalogue the object listing reads fails the test with the driver's
// error.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/testing/certificate_oracles.hpp"
#include "shell/testing/host_process.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::self_signed_certificate_test {
namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using tabrix::core::test::MariaDbServer;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;
using test::json_text;
using tabrix::core::test::TestCertificate;
using tabrix::core::test::TestCertificates;

constexpr std::string_view kUntrusted =
    R"(400 {"code":"tlsUntrusted","message":"The server's certificate is not trusted. Check it and pin it, or supply the CA that issued it.","certificate":)";

/// The PostgreSQL of this file's tests, showing the self-signed certificate; started at the first
/// call, so that the process's shared servers are never changed.
PostgreSqlServer& self_signed_postgres() {
  static PostgreSqlServer server(&TestCertificates::get().self_signed());
  return server;
}

/// The certificate member the shell writes for `certificate`, built from openssl's and Python's
/// readings of its file; a self-signed certificate's issuer is its subject.
std::string expected_self_signed(const TestCertificate& certificate) {
  const std::string subject = test::openssl_name(certificate.cert_path, "subject");
  EXPECT_EQ(test::openssl_name(certificate.cert_path, "issuer"), subject) << "openssl sees another issuer";
  return R"({"subject":)" + json_text(subject) + R"(,"issuer":)" + json_text(subject) + R"(,"sha256Thumbprint":")" +
         test::openssl_thumbprint(certificate.cert_path) + R"(",)" + test::python_validity(certificate.cert_path) +
         R"(,"names":)" + test::openssl_alternative_names(certificate.cert_path) + R"(,"pem":)" +
         json_text(tabrix::core::test::file_text(certificate.cert_path)) + R"(,"selfSigned":true})";
}

core::Connection connection_of(std::string id, core::SourceType type, std::uint16_t port, std::string database,
                               std::string user) {
  return test::computer_connection(std::move(id), "Self-signed database", type, "localhost", port,
                                   std::move(database), std::move(user));
}

std::string args_of(const core::Connection& c) { return R"({"connection":)" + json::write_json_text(c) + "}"; }

TEST(SelfSignedCertificate, PostgreSqlShowsItsCertificateToTheTestAndTheCertificateCommand) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = self_signed_postgres();
  const std::string expected = expected_self_signed(TestCertificates::get().self_signed());
  ASSERT_NE(expected.find(R"("names":["localhost","[127, 0, 0, 1]"])"), std::string::npos) << expected;
  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"pg","password":)" + json_text(pg.password()) + "}"),
            "200 null");

  const std::string args = args_of(connection_of("pg", core::SourceType::PostgreSql, pg.port(), pg.database(),
                                                 pg.superuser()));
  EXPECT_EQ(host.ipc("connection_test", args), std::string(kUntrusted) + expected + "}");
  EXPECT_EQ(host.ipc("connection_certificate", args), "200 " + expected);
  EXPECT_EQ(host.finish(), 0);
}

TEST(SelfSignedCertificate, MariaDbShowsItsCertificateToTheTestAndTheCertificateCommand) {
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message();
  MariaDbServer maria(&TestCertificates::get().self_signed());
  const std::string expected = expected_self_signed(TestCertificates::get().self_signed());
  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"maria","password":)" + json_text(maria.password()) + "}"),
            "200 null");

  // Strict TLS with no CA of the connection's own trusts only the system's roots.
  const std::string args = args_of(connection_of("maria", core::SourceType::MySql, maria.port(), "", maria.user()));
  EXPECT_EQ(host.ipc("connection_test", args), std::string(kUntrusted) + expected + "}");
  EXPECT_EQ(host.ipc("connection_certificate", args), "200 " + expected);
  EXPECT_EQ(host.finish(), 0);
}

// The object listing reads pg_class; a role that may not fails the test with the driver's error,
// its SQLSTATE kept as the driver code, while the same role elsewhere passes.
TEST(SelfSignedCertificate, ARoleRefusedTheObjectListingFailsTheTestWithTheDriversError) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = self_signed_postgres();
  constexpr std::string_view kRole = "listing_refused";
  constexpr std::string_view kPassword = "refused pw";
  pg.create_user(std::string(kRole), std::string(kPassword));
  pg.sql_or_throw("DROP DATABASE IF EXISTS no_listing;\nCREATE DATABASE no_listing;\n");
  pg.sql_or_throw("REVOKE SELECT ON pg_catalog.pg_class FROM PUBLIC;\n", "no_listing");
  EXPECT_FALSE(pg.sql("SET ROLE listing_refused;\nSELECT count(*) FROM pg_catalog.pg_class;\n", "no_listing"));
  EXPECT_NE(pg.last_error().find("permission denied for table pg_class"), std::string::npos) << pg.last_error();

  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"refused","password":)" + json_text(kPassword) + "}"),
            "200 null");
  core::Connection c = connection_of("refused", core::SourceType::PostgreSql, pg.port(), "no_listing",
                                     std::string(kRole));
  c.settings.tls.pinned_thumbprint = test::openssl_thumbprint(TestCertificates::get().self_signed().cert_path);
  EXPECT_EQ(host.ipc("connection_test", args_of(c)),
            R"(400 {"code":"permissionDenied","message":"The account cannot read that object.","driverCode":"42501"})");

  c.settings.database = pg.database();
  const std::string elsewhere = host.ipc("connection_test", args_of(c));
  EXPECT_TRUE(elsewhere.starts_with(R"(200 {"identity":"listing_refused","databases":[)")) << elsewhere;
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::self_signed_certificate_test
