// The test MariaDB server as the `mariadb` client sees it: the test user gets in over verified
// TLS only, checked from outside.

#include "tabrix-testing/mariadb_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tabrix::core::test {
namespace {

// What the client prints (errors included) connecting over TCP with `options`, and how it ended.
std::string maria_server_client(const MariaDbServer& server, const std::string& host, const std::string& user,
                                const std::string& password, const std::string& options) {
  // `--no-defaults` has to come first among the options and keeps the machine's option files out.
  // `--protocol=TCP` matters for `localhost`, which would otherwise mean the Unix socket. An empty
  // `password` still gives `--password=''`, which is an empty password and not a prompt. The last
  // `echo` puts the client's exit status into the text.
  return run_program("mariadb --no-defaults --batch --skip-column-names --connect-timeout=10 --protocol=TCP -h " +
                     host + " -P " + std::to_string(server.port()) + " -u " + shell_quoted(user) +
                     " --password=" + shell_quoted(password) + " " + options +
                     " -e \"SELECT 1, VARIABLE_VALUE FROM information_schema.SESSION_STATUS"
                     " WHERE VARIABLE_NAME = 'SSL_VERSION'\" 2>&1; echo \"exit $?\"")
      .value_or("did not run");
}

TEST(MariaDbServer, TestUserGetsInOverVerifiedTlsOnly) {
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message();
  MariaDbServer& server = MariaDbServer::shared();
  const TestCertificates& certs = TestCertificates::get();
  const std::string verified = "--ssl --ssl-verify-server-cert --ssl-ca=" + shell_quoted(certs.ca().cert_path.string());
  struct Case {
    const char* name;
    std::string host;
    std::string password;
    std::string options;
    std::string expected;
  };
  // The server sends this same refusal for a wrong password and for the right password without
  // TLS, so the two cases below differ only in what is passed in.
  const std::string denied = "ERROR 1045 (28000): Access denied for user '" + server.user() + "'@'127.0.0.1'";
  // The whole output is compared, tab and exit line included. "another root" ends with the
  // client's own error 2026 instead of 1045: the client gives up during the TLS handshake, before
  // any login is decided.
  const Case cases[] = {
      {"verified by IP", "127.0.0.1", server.password(), verified, "1\tTLSv1.3\nexit 0\n"},
      {"verified by name", "localhost", server.password(), verified, "1\tTLSv1.3\nexit 0\n"},
      {"without TLS", "127.0.0.1", server.password(), "--skip-ssl", denied + " (using password: YES)\nexit 1\n"},
      {"wrong password", "127.0.0.1", server.password() + "x", verified, denied + " (using password: YES)\nexit 1\n"},
      {"another root", "127.0.0.1", server.password(),
       "--ssl --ssl-verify-server-cert --ssl-ca=" + shell_quoted(certs.self_signed().cert_path.string()),
       "ERROR 2026 (HY000): TLS/SSL error: self-signed certificate in certificate chain\nexit 1\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(maria_server_client(server, c.host, server.user(), c.password, c.options), c.expected) << c.name;

  EXPECT_EQ(server.sql("SELECT 1;\nSELECT 'a', @@character_set_server;\n"), "1\na\tutf8mb4\n");
  // A failing statement gives `nullopt` rather than empty text, and the client's message is then
  // read from `last_error()`.
  EXPECT_EQ(server.sql("SELECT * FROM mysql.no_such_table;"), std::nullopt);
  EXPECT_NE(server.last_error().find("Table 'mysql.no_such_table' doesn't exist"), std::string::npos);
  // The name holds a space, quotes and a backslash followed by `n` (not a line break), so it must
  // survive both the SQL quoting and the shell quoting. With `false` the user gets in without TLS,
  // and the TLS version printed below is therefore empty.
  server.create_user("plain 'o\\ne'", "pw", false);
  EXPECT_EQ(maria_server_client(server, "127.0.0.1", "plain 'o\\ne'", "pw", "--skip-ssl"), "1\t\nexit 0\n");
  // The 40 characters end inside the word "user", which leaves the account, the host and the
  // password remark out of the comparison.
  EXPECT_EQ(maria_server_client(server, "127.0.0.1", "root", "", "--skip-ssl").substr(0, 40),
            "ERROR 1045 (28000): Access denied for us");
}

}  // namespace
}  // namespace tabrix::core::test
