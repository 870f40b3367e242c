// The connection test against the test host over HTTP and the process's TLS PostgreSQL, its
// passwords in the file credential store: the certificate a connection does not trust comes back
// for the user to inspect, and once pinned the test signs in as a role that may read part of the
// database and answers what psql says that role sees. The certificate's thumbprint and dates are
// checked against openssl's and Python's readings of the server's certificate file. The process's
// PostgreSQL and a MariaDB without TLS are refused by the test and by the certificate command,
// each in its words.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/testing/certificate_oracles.hpp"
#include "shell/testing/host_process.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::connection_test_test {
namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using tabrix::core::test::MariaDbServer;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;
using test::json_text;
using test::openssl_thumbprint;
using test::python_validity;

constexpr const char* kReader = "conntest_reader";
constexpr const char* kReaderPassword = "r3ader pw";

/// The test's answer for a connection the connector refused as untrusted, with no certificate to show.
constexpr std::string_view kUntrustedWithoutCertificate =
    R"(400 {"code":"tlsUntrusted","message":"The server's certificate is not trusted. Check it and pin it, or supply the CA that issued it."})";

/// The arguments of a command on the MariaDB connection "maria" to `maria`'s `database`, trusting
/// its certificate as `tls` says.
std::string maria_args(const MariaDbServer& maria, const std::string& database, core::TlsSettings tls) {
  core::Connection c = test::computer_connection("maria", "Orders database", core::SourceType::MySql, "localhost",
                                                 maria.port(), database, maria.user());
  c.settings.tls = std::move(tls);
  return R"({"connection":)" + json::write_json_text(c) + "}";
}

/// The test's arguments for connection `id` signing in as `user` with `tls`.
std::string test_args(const PostgreSqlServer& pg, const std::string& id, const std::string& user, core::TlsSettings tls) {
  core::Connection c = test::computer_connection(id, "Sales database", core::SourceType::PostgreSql, "localhost",
                                                 pg.port(), pg.database(), user);
  c.settings.tls = std::move(tls);
  return R"({"connection":)" + json::write_json_text(c) + "}";
}

TEST(ConnectionTest, AnUntrustedServerShowsItsCertificateAndOncePinnedAnswersWhatTheRoleMaySee) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  pg.create_user(kReader, kReaderPassword);
  pg.sql_or_throw(
      "DROP SCHEMA IF EXISTS conntest CASCADE;\nCREATE SCHEMA conntest;\n"
      "CREATE TABLE conntest.seen (id integer);\nCREATE TABLE conntest.hidden (id integer);\n"
      "CREATE VIEW conntest.seen_view AS SELECT id FROM conntest.seen;\n"
      "GRANT USAGE ON SCHEMA conntest TO conntest_reader;\n"
      "GRANT SELECT ON conntest.seen, conntest.seen_view TO conntest_reader;");
  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"pg","password":)" + json_text(kReaderPassword) + "}"),
            "200 null");

  core::TlsSettings system_roots;
  system_roots.mode = "strict";
  const std::string untrusted = host.ipc("connection_test", test_args(pg, "pg", kReader, system_roots));
  const std::string thumbprint = openssl_thumbprint(tabrix::core::test::TestCertificates::get().server().cert_path);
  ASSERT_EQ(thumbprint.size(), 64u) << thumbprint;
  EXPECT_TRUE(untrusted.starts_with(
      R"(400 {"code":"tlsUntrusted","message":"The server's certificate is not trusted. Check it and pin it, or supply the CA that issued it.","certificate":{"subject":)"))
      << untrusted;
  EXPECT_NE(untrusted.find(R"("sha256Thumbprint":")" + thumbprint + "\""), std::string::npos) << untrusted;
  EXPECT_NE(untrusted.find(R"("pem":)" + json_text(tabrix::core::test::TestCertificates::get().server().cert_pem)),
            std::string::npos)
      << untrusted;
  const std::string validity = python_validity(tabrix::core::test::TestCertificates::get().server().cert_path);
  ASSERT_TRUE(validity.starts_with(R"("notBefore":")")) << validity;
  EXPECT_NE(untrusted.find(validity), std::string::npos) << validity << "\n" << untrusted;
  EXPECT_EQ(untrusted.find("driverCode"), std::string::npos) << untrusted;
  EXPECT_TRUE(untrusted.ends_with("}}")) << untrusted;

  // What the role may connect to and read, as psql sees it under the role.
  const std::string databases = pg.sql_or_throw(
      "SET ROLE conntest_reader;\nSELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate "
      "AND has_database_privilege(datname, 'CONNECT') ORDER BY 1;");
  std::string listed;
  for (std::size_t at = 0; at < databases.size();) {
    const std::size_t end = databases.find('\n', at);
    const std::string name = databases.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!name.empty()) listed += (listed.empty() ? "" : ",") + json_text(name);
    at = end == std::string::npos ? databases.size() : end + 1;
  }
  ASSERT_FALSE(listed.empty());
  std::string readable = pg.sql_or_throw(
      "SET ROLE conntest_reader;\nSELECT count(*) FROM information_schema.tables "
      "WHERE table_schema NOT IN ('pg_catalog', 'information_schema');");
  std::erase(readable, '\n');
  ASSERT_EQ(readable, "2") << "the role sees the table and the view granted to it";

  core::TlsSettings pinned = system_roots;
  pinned.pinned_thumbprint = thumbprint;
  EXPECT_EQ(host.ipc("connection_test", test_args(pg, "pg", kReader, pinned)),
            R"(200 {"identity":")" + std::string(kReader) + R"(","databases":[)" + listed + R"(],"objects":)" +
                readable + "}");

  // A password credential without a kept password still goes to the connector, which refuses it.
  EXPECT_EQ(host.ipc("connection_test", test_args(pg, "nopw", kReader, pinned)),
            R"(400 {"code":"authFailed","message":"Enter the password for conntest_reader."})");
  EXPECT_EQ(host.finish(), 0);
}

// A server that takes no TLS refuses every connection of the program, which never signs in in
// the clear: the test's answer is the connector's, as for an untrusted certificate but without
// one, and only the certificate command says what the server lacks. The screen builds its
// advice on exactly this pair of answers.
TEST(ConnectionTest, APostgreSqlWithoutTlsFailsTheTestWithoutACertificateAndTheCertificateCommandSaysWhy) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::plain();
  pg.create_user(kReader, kReaderPassword);
  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"plain","password":)" + json_text(kReaderPassword) + "}"),
            "200 null");
  core::TlsSettings tls;
  tls.mode = "strict";
  const std::string args = test_args(pg, "plain", kReader, tls);
  EXPECT_EQ(host.ipc("connection_test", args),
            kUntrustedWithoutCertificate);
  EXPECT_EQ(host.ipc("connection_certificate", args),
            R"(400 {"code":"tlsUntrusted","message":"The server does not offer TLS."})");
  // Trusting any certificate changes nothing: there is none to trust.
  tls.trust_server_certificate = true;
  EXPECT_EQ(host.ipc("connection_test", test_args(pg, "plain", kReader, tls)),
            kUntrustedWithoutCertificate);
  EXPECT_EQ(host.finish(), 0);
}

// A MariaDB without TLS: the program's client requires it, so the test fails before the sign-in as
// the PostgreSQL one does, and the certificate command finds no TLS flag in the server's greeting.
TEST(ConnectionTest, AMariaDbWithoutTlsFailsTheTestWithoutACertificateAndTheCertificateCommandSaysWhy) {
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message();
  MariaDbServer maria(nullptr);
  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"maria","password":)" + json_text(maria.password()) + "}"),
            "200 null");
  core::TlsSettings tls;
  tls.mode = "strict";
  const std::string args = maria_args(maria, "", tls);
  EXPECT_EQ(host.ipc("connection_test", args),
            kUntrustedWithoutCertificate);
  EXPECT_EQ(host.ipc("connection_certificate", args),
            R"(400 {"code":"tlsUntrusted","message":"The server does not offer TLS."})");
  EXPECT_EQ(host.finish(), 0);
}

// MySQL's driver opens only with the resolver and the blocking pool of the program's connect
// options: a MariaDB connection's test and its listing both reach the server through them.
TEST(ConnectionTest, AMariaDbConnectionIsTestedAndListedThroughTheProgramsConnectOptions) {
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message();
  MariaDbServer& maria = MariaDbServer::shared();
  maria.sql_or_throw(
      "CREATE DATABASE IF NOT EXISTS conntest_m;\nCREATE OR REPLACE TABLE conntest_m.seen (id INT PRIMARY KEY);\n");
  std::string shown = maria.sql_or_throw("SHOW DATABASES;\n");
  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  ASSERT_EQ(host.ipc("secret_set", R"({"connectionId":"maria","password":)" + json_text(maria.password()) + "}"),
            "200 null");
  core::TlsSettings by_ca;
  by_ca.mode = "strict";
  by_ca.ca_pem = tabrix::core::test::TestCertificates::get().ca().cert_pem;
  const std::string args = maria_args(maria, "conntest_m", by_ca);

  const std::string tested = host.ipc("connection_test", args);
  ASSERT_TRUE(tested.starts_with(R"(200 {"identity":")" + maria.user())) << tested;
  const std::string listed = host.ipc("connection_databases", args);
  ASSERT_TRUE(listed.starts_with("200 [")) << listed;
  EXPECT_NE(listed.find(R"("conntest_m")"), std::string::npos) << listed << "\nthe server shows:\n" << shown;
  // The test's databases are the same list the browsing answers.
  EXPECT_NE(tested.find(R"("databases":)" + listed.substr(4) + R"(,"objects":)"), std::string::npos)
      << tested << "\n" << listed;
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::connection_test_test
