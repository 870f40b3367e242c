/*
 * Checks what a PostgreSQL session is opened with: the keyword list for libpq, the `sslmode` that
 * follows from the trust decision, and the SET statements joined into one batch. The option lists
 * are compared whole, so a missing, extra or reordered keyword fails the test.
 */
#include "qvr-connect/drivers/postgres/postgres_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qvr::connect {
namespace {

using Options = std::vector<PostgresOption>;

// Port 0 and an empty database stand for values the user left out, which lets a test see the
// defaults filled in.
tabrix::core::ConnectionSpec pg_options_settings(std::uint16_t port, std::string database) {
  tabrix::core::ConnectionSpec settings;
  settings.source_type = tabrix::core::SourceType::PostgreSql;
  settings.host = "db.example.test";
  settings.port = port;
  settings.database = std::move(database);
  return settings;
}

// libpq fills a keyword that is left out from environment variables or default files, so a new
// keyword belongs in both lists below. It connects to `hostaddr` but checks the certificate
// against `host`, which is why both are given. `/dev/null/none` can never exist, as `/dev/null` is
// no directory, so no certificate, key or password file is picked up from the user's home.
TEST(PostgresConnectOptions, EveryKeywordLibpqReadsIsSet) {
  // Here the defaults apply: port 0 becomes `5432`, the empty database becomes the user name
  // `ann`, and the empty root path becomes `/dev/null/none`. The timeout is written in whole
  // seconds, 20 s as `20`; the second case rounds 1500 ms up to `2`, where truncation would cut
  // the wait to 1 s.
  EXPECT_EQ(postgres_connect_options(pg_options_settings(0, ""), "ann", "10.1.2.3", "require", "",
                                     std::chrono::seconds(20)),
            (Options{{"host", "db.example.test"},
                     {"hostaddr", "10.1.2.3"},
                     {"port", "5432"},
                     {"user", "ann"},
                     {"dbname", "ann"},
                     {"application_name", "Quorvia Desktop"},
                     {"sslmode", "require"},
                     {"sslrootcert", "/dev/null/none"},
                     {"sslcert", "/dev/null/none"},
                     {"sslkey", "/dev/null/none"},
                     {"passfile", "/dev/null/none"},
                     {"gssencmode", "disable"},
                     {"ssl_min_protocol_version", "TLSv1.2"},
                     {"connect_timeout", "20"},
                     {"options", " "},
                     {"target_session_attrs", "any"},
                     {"channel_binding", "prefer"},
                     {"sslsni", "1"},
                     {"sslcompression", "0"},
                     {"sslcrl", "/dev/null/none"},
                     {"ssl_max_protocol_version", "TLSv1.3"}}));
  // A database text that reads like a connection text is passed as it is, as a name.
  EXPECT_EQ(postgres_connect_options(pg_options_settings(6543, "host=127.0.0.2 sslmode=disable"), "bob", "::1",
                                     "verify-full", "/tmp/qvr-pg-x/root.crt", std::chrono::milliseconds(1500)),
            (Options{{"host", "db.example.test"},
                     {"hostaddr", "::1"},
                     {"port", "6543"},
                     {"user", "bob"},
                     {"dbname", "host=127.0.0.2 sslmode=disable"},
                     {"application_name", "Quorvia Desktop"},
                     {"sslmode", "verify-full"},
                     {"sslrootcert", "/tmp/qvr-pg-x/root.crt"},
                     {"sslcert", "/dev/null/none"},
                     {"sslkey", "/dev/null/none"},
                     {"passfile", "/dev/null/none"},
                     {"gssencmode", "disable"},
                     {"ssl_min_protocol_version", "TLSv1.2"},
                     {"connect_timeout", "2"},
                     {"options", " "},
                     {"target_session_attrs", "any"},
                     {"channel_binding", "prefer"},
                     {"sslsni", "1"},
                     {"sslcompression", "0"},
                     {"sslcrl", "/dev/null/none"},
                     {"ssl_max_protocol_version", "TLSv1.3"}}));
}

// `require` encrypts without checking the server's name, so it serves the decisions that do not
// rest on a chain of authorities. Given roots and system roots both need `verify-full`, which
// checks the chain and the host name.
TEST(PostgresConnectOptions, TlsModeFollowsTheTrustDecision) {
  EXPECT_EQ(postgres_ssl_mode(TrustAnyCertificate{}), "require");
  EXPECT_EQ(postgres_ssl_mode(PinnedCertificate{std::string(64, 'a')}), "require");
  EXPECT_EQ(postgres_ssl_mode(CaRoots{{{0x30}}}), "verify-full");
  EXPECT_EQ(postgres_ssl_mode(SystemRoots{}), "verify-full");
}

TEST(PostgresConnectOptions, SessionBatch) {
  // The sizes pin the separators: the read-only statement's 54 characters include its trailing `;
  // `, so the two constants join with nothing between them, 54 + 77 = 131.
  EXPECT_EQ(kPostgresReadOnlyStatement.size(), 54u);
  EXPECT_EQ(kPostgresSessionSettings.size(), 77u);
  // The argument says whether writes are allowed: true leaves out the read-only statement, false
  // puts it ahead of the settings.
  EXPECT_EQ(postgres_session_batch(true),
            "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'; SET extra_float_digits = 1;");
  EXPECT_EQ(postgres_session_batch(false),
            "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY; SET TimeZone = 'UTC'; SET DateStyle = 'ISO, "
            "YMD'; SET extra_float_digits = 1;");
  EXPECT_EQ(postgres_session_batch(false).size(), 131u);
}

}  // namespace
}  // namespace qvr::connect
