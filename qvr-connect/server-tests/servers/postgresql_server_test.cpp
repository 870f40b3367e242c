// The test PostgreSQL servers as `psql` sees them: which connections each takes and which it
// refuses, checked from outside.

#include "tabrix-testing/postgresql_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tabrix::core::test {
namespace {

// What psql prints (errors included) connecting over TCP with `options`, and how it ended.
std::string pg_server_psql(const PostgreSqlServer& server, const std::string& options, const std::string& user,
                           const std::string& password, const std::string& query) {
  // `user` goes into the conninfo as it stands, so a name with spaces or quotes must arrive
  // already quoted by conninfo rules. `shell_quoted` below covers only the shell's layer.
  const std::string conninfo = "host=localhost hostaddr=127.0.0.1 port=" + std::to_string(server.port()) +
                               " dbname=postgres user=" + user + " connect_timeout=10 " + options;
  // `-A -t` prints bare rows with `|` between the columns, and `-X` skips any psqlrc. The exit
  // status becomes the last line of the text, which is how callers tell success from refusal.
  const std::string command = "PGPASSWORD=" + shell_quoted(password) + " " + PostgreSqlServer::kBin +
                              "/psql -X -A -t " + shell_quoted(conninfo) + " -c " + shell_quoted(query) +
                              " 2>&1; echo \"exit $?\"";
  return run_program(command).value_or("did not run");
}

// Asks the server about the very connection the query runs on. Without TLS the version is null and
// prints as nothing, hence `f|`.
constexpr const char* kPgSslQuery = "SELECT ssl, version FROM pg_stat_ssl WHERE pid = pg_backend_pid()";

struct PgConnectCase {
  const char* name;
  std::string options;
  std::string expected;  // the whole output, or a part of it for a refusal
};

void expect_pg_cases(const PostgreSqlServer& server, const std::vector<PgConnectCase>& cases,
                     const std::string& user, const std::string& password) {
  for (const PgConnectCase& c : cases) {
    const std::string out = pg_server_psql(server, c.options, user, password, kPgSslQuery);
    // The ending of `expected` picks the comparison. A refusal is matched in part, because psql's
    // message also holds details such as the port, which varies; psql's status 2 shows that the
    // connection failed, not the query.
    if (c.expected.ends_with("exit 0\n"))
      EXPECT_EQ(out, c.expected) << c.name;
    else
      EXPECT_TRUE(out.find(c.expected) != std::string::npos && out.ends_with("exit 2\n")) << c.name << ":\n" << out;
  }
}

TEST(PostgreSqlServer, TlsServerTakesVerifiedTlsAndRefusesTheRest) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  const TestCertificates& certs = TestCertificates::get();
  const std::string ca = "sslrootcert=" + certs.ca().cert_path.string();
  const std::string wrong_root = "sslrootcert=" + certs.self_signed().cert_path.string();
  // The refusals come from different sides: "plain" is turned away by the server's pg_hba rules,
  // "another root" by psql itself while it checks the certificate.
  expect_pg_cases(server,
                  {{"verify-full with the CA", "sslmode=verify-full " + ca, "t|TLSv1.3\nexit 0\n"},
                   {"require", "sslmode=require", "t|TLSv1.3\nexit 0\n"},
                   {"plain", "sslmode=disable", "no pg_hba.conf entry for host \"127.0.0.1\""},
                   {"verify-full with another root", "sslmode=verify-full " + wrong_root,
                    "certificate verify failed"}},
                  server.superuser(), server.password());
  EXPECT_NE(pg_server_psql(server, "sslmode=require", server.superuser(), server.password() + "x", "SELECT 1")
                .find("password authentication failed for user \"postgres\""),
            std::string::npos);

  server.create_user("tls user 'one'", "p'w \"two\"");
  // The conninfo value is `'tls user \'one\''`: quoted as a whole, with a backslash before each
  // inner quote. The password needs no such form, since it travels in PGPASSWORD.
  EXPECT_EQ(pg_server_psql(server, "sslmode=verify-full " + ca, "'tls user \\'one\\''", "p'w \"two\"",
                           "SELECT current_user"),
            "tls user 'one'\nexit 0\n");
  // Several statements in one call give their rows one after another, without headers.
  EXPECT_EQ(server.sql("SELECT 1;\nSELECT 'a' || 'b', 2;\n"), "1\nab|2\n");
  EXPECT_EQ(server.sql("SELECT * FROM no_such_table;"), std::nullopt);
  EXPECT_NE(server.last_error().find("relation \"no_such_table\" does not exist"), std::string::npos);
  EXPECT_EQ(server.sql("SHOW server_encoding; SHOW fsync; SHOW password_encryption;"), "UTF8\noff\nscram-sha-256\n");
}

TEST(PostgreSqlServer, PlainServerTakesPlainConnectionsOnly) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::plain();
  // The two servers run side by side on ports of their own, so the cases below cannot reach the
  // TLS server by mistake.
  EXPECT_NE(server.port(), PostgreSqlServer::tls().port());
  // `prefer` asks for TLS, is told no and carries on in plain text, so it prints the same as
  // `disable`; `require` stops at that answer.
  expect_pg_cases(server,
                  {{"plain", "sslmode=disable", "f|\nexit 0\n"},
                   {"prefer", "sslmode=prefer", "f|\nexit 0\n"},
                   {"require", "sslmode=require", "server does not support SSL, but SSL was required"}},
                  server.superuser(), server.password());
}

}  // namespace
}  // namespace tabrix::core::test
