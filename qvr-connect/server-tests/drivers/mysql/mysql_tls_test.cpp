// Which servers a MySQL session trusts, against real MariaDB servers that show the test
// certificates, and where a pin is checked: before the connection for a PEM that is not the
// thumbprint's, in the handshake and before the sign-in for a server that is not the pinned one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/sha256.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-connect/drivers/mysql/mysql_session.hpp"
#include "qvr-connect/tls/tls_client_config.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"
#include "drivers/mysql/mariadb_sessions.hpp"
#include "tls/roots_environment.hpp"

namespace qvr::connect {
namespace mysql_tls_test {

using qvr::platform::sha256_hex;

namespace asio = boost::asio;
namespace core = tabrix::core;
using tabrix::core::test::MariaDbServer;
using tabrix::core::test::TestCertificate;
using tabrix::core::test::TestCertificates;
using tabrix::store::test::run_on;
using K = ConnectorErrorKind;

// The default host is the name the shared server's certificate is issued for, so a caller passes
// another one only to test an IP address, an unusual spelling or a name its own resolver supplies.
core::Connection tls_connection(const MariaDbServer& server, core::TlsSettings tls, std::string host = "localhost") {
  return test::mariadb_connection(server.port(), server.user(), "", std::move(tls), std::move(host));
}

// Whether a session opens; it is dropped before the pool it ran on.
std::expected<void, ConnectorError> tls_open(MariaDbServer& server, core::TlsSettings tls, std::string host = "localhost",
                                             std::optional<std::string> password = {}) {
  // Locals are destroyed in reverse order, so declaring the runtime first keeps its io context and
  // pool alive until the session in `opened` is gone.
  test::MySqlTestRuntime runtime;
  // Without an explicit password the server's own is used, so a refusal then comes from the TLS
  // settings; the sign-in test passes a wrong one on purpose.
  const std::string secret = password.value_or(server.password());
  const core::Connection c = tls_connection(server, std::move(tls), std::move(host));
  auto opened = run_on(runtime.io, open_mysql_session(c, test::mariadb_secret(secret), false, runtime.options()));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return {};
}

// The DER bytes of a test certificate, and their SHA-256 as `openssl x509 -fingerprint` writes it.
std::vector<std::uint8_t> der_of(const TestCertificate& certificate) {
  // Takes the first certificate of the PEM. A PEM that cannot be read gives an empty vector
  // instead of an error.
  auto read = read_ca_certificates(certificate.cert_pem);
  return read ? read->front() : std::vector<std::uint8_t>{};
}

// Keeps what follows the first '=' in the openssl output, which is the colon-separated hex, so
// callers that compare digits pass it through normalize_pin. A failed run, or output without '=',
// gives an empty string. The path is put in single quotes because the command is one line of text.
std::string openssl_fingerprint(const TestCertificate& certificate, const std::string& digest) {
  const auto out = tabrix::core::test::run_program("openssl x509 -noout -fingerprint -" + digest + " -in '" +
                                                   certificate.cert_path.string() + "'");
  if (!out) return "";
  const std::size_t equals = out->find('=');
  return equals == std::string::npos ? "" : out->substr(equals + 1);
}

// The PEM and the thumbprint are separate arguments so that a test can build a pair that does not
// belong together.
core::TlsSettings pinned(const TestCertificate& pem, const std::string& thumbprint) {
  core::TlsSettings tls;
  tls.pinned_pem = pem.cert_pem;
  tls.pinned_thumbprint = thumbprint;
  return tls;
}

// The servers of the matrix: the shared one shows the CA's certificate for localhost.
struct TlsServers {
  MariaDbServer other_host{&TestCertificates::get().other_host()};
  MariaDbServer self_signed{&TestCertificates::get().self_signed()};
  // A null certificate gives a server without TLS, used to show that no setting falls back to a
  // plain connection.
  MariaDbServer plain{nullptr};
};

// The servers are built on the first call and then shared by the tests. Callers run the installed
// check first, so a machine without MariaDB skips before any of them is constructed.
TlsServers& tls_servers() {
  static TlsServers servers;
  return servers;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would carry on.
#define MYSQL_TLS_NEEDS_SERVER() \
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message()

// Works on the settings alone and connects to nothing, so it needs openssl but no MariaDB server.
TEST(MySqlTls, TheOptionsOfEachDecision) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed";
  const TestCertificate& server = TestCertificates::get().server();
  const std::string sha256 = normalize_pin(openssl_fingerprint(server, "sha256"));
  const std::string sha1 = normalize_pin(openssl_fingerprint(server, "sha1"));
  // 32 bytes of SHA-256 are 64 hex digits and 20 bytes of SHA-1 are 40. A failed openssl run
  // yields an empty string and stops here, before it could be used as an expected value.
  ASSERT_EQ(sha256.size(), 64U);
  ASSERT_EQ(sha1.size(), 40U);

  // Trusting any certificate outranks a pin: even with a matching PEM and thumbprint set, the
  // result is the default options, with no fingerprint to compare.
  core::TlsSettings trust;
  trust.trust_server_certificate = true;
  trust.pinned_pem = server.cert_pem;
  trust.pinned_thumbprint = sha256;
  EXPECT_EQ(mysql_tls_options(trust), MySqlTlsOptions{});

  // The thumbprint may be written with colons and in capitals, as certificate viewers show it.
  auto pin = mysql_tls_options(pinned(server, openssl_fingerprint(server, "sha256")));
  ASSERT_TRUE(pin);
  // The pin is given as SHA-256 but the options carry SHA-1. One digest cannot be turned into the
  // other, so the SHA-1 has to be computed from the pinned PEM, which is why a pin needs both
  // fields. Root verification is off and no roots are passed.
  EXPECT_EQ(*pin, (MySqlTlsOptions{false, "", sha1}));

  // The thumbprint is the server's but the PEM is the self-signed certificate, so the digest of
  // the PEM does not match and no options are produced.
  auto wrong = mysql_tls_options(pinned(TestCertificates::get().self_signed(), sha256));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), connect_error_from_kind(K::tlsUntrusted));
  // The thumbprint is valid here and only the PEM is broken. The test asks for a refusal without
  // fixing which error it is.
  core::TlsSettings unreadable = pinned(server, sha256);
  unreadable.pinned_pem = "-----BEGIN CERTIFICATE-----\n!!!\n";
  EXPECT_FALSE(mysql_tls_options(unreadable));

  // A PEM without a thumbprint, or a thumbprint without a PEM, pins nothing: the roots decide.
  const tabrix::core::test::TempFolder folder;
  const std::string ca_file = (folder.path() / "ca.pem").string();
  {
    // The file must be closed before the options are built: the text may sit in the stream's
    // buffer until then, and a reader would find an empty file.
    std::FILE* out = std::fopen(ca_file.c_str(), "w");
    std::fputs(TestCertificates::get().ca().cert_pem.c_str(), out);
    std::fclose(out);
  }
  // From here to the end of the test the system roots come from this file, so the expected roots
  // can be compared with the CA's PEM as exact text whatever the machine has installed.
  const ScopedRootsEnvironment environment(ca_file, folder.path().string());
  core::TlsSettings pem_only;
  pem_only.pinned_pem = server.cert_pem;
  EXPECT_EQ(mysql_tls_options(pem_only), (MySqlTlsOptions{true, TestCertificates::get().ca().cert_pem, std::nullopt}));
  core::TlsSettings thumbprint_only;
  thumbprint_only.pinned_thumbprint = sha256;
  // Any readable certificate would serve as the extra CA. The comparison below also fixes the
  // order: system roots first, then the connection's PEM, joined with nothing between them.
  thumbprint_only.ca_pem = TestCertificates::get().other_host().cert_pem;
  auto added = mysql_tls_options(thumbprint_only);
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->verify);
  EXPECT_FALSE(added->fingerprint);
  // The connection's CA joins the system's roots.
  EXPECT_EQ(added->roots_pem, TestCertificates::get().ca().cert_pem + TestCertificates::get().other_host().cert_pem);
}

TEST(MySqlTls, EachDecisionAgainstEachServer) {
  MYSQL_TLS_NEEDS_SERVER();
  MariaDbServer& issued = MariaDbServer::shared();
  TlsServers& servers = tls_servers();
  const TestCertificates& certs = TestCertificates::get();
  const tabrix::core::test::TempFolder folder;
  const std::string ca_file = (folder.path() / "ca.pem").string();
  // An empty roots file stands for a system that trusts nobody. Rows that use it can open only
  // through caPem or trust-any, not through a root that happens to be on the machine.
  const std::string empty_file = (folder.path() / "empty.pem").string();
  for (const auto& [path, text] : {std::pair{ca_file, certs.ca().cert_pem}, std::pair{empty_file, std::string()}}) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), out);
    std::fclose(out);
  }
  core::TlsSettings trust_any;
  trust_any.trust_server_certificate = true;
  core::TlsSettings ca;
  ca.ca_pem = certs.ca().cert_pem;
  core::TlsSettings unrelated_ca;
  // The self-signed certificate did not issue the shared server's certificate, so as a CA it
  // vouches for nothing the shared server shows.
  unrelated_ca.ca_pem = certs.self_signed().cert_pem;
  struct Row {
    std::string what;
    MariaDbServer* server;
    core::TlsSettings tls;
    std::string roots_file;  // SSL_CERT_FILE
    // The host the session is opened with, and the name the certificate must carry whenever the
    // roots decide.
    std::string host;
    // False means refused with the tlsUntrusted error in particular; any other failure fails the
    // row.
    bool opens;
  };
  // Neighbouring rows differ in one thing, so each pair isolates one rule. The unrelated caPem
  // opens the shared server when the roots file holds the CA and is refused when that file is
  // empty: caPem adds to the system roots and does not replace them. The other-host server is
  // refused although its row has the CA, which leaves the name as the reason.
  const Row rows[] = {
      {"trust-any, another host's certificate", &servers.other_host, trust_any, empty_file, "localhost", true},
      {"trust-any, a self-signed certificate", &servers.self_signed, trust_any, empty_file, "127.0.0.1", true},
      {"caPem added to the roots", &issued, ca, empty_file, "localhost", true},
      {"caPem over the IP address the certificate names", &issued, ca, empty_file, "127.0.0.1", true},
      {"caPem, another host's certificate", &servers.other_host, ca, empty_file, "localhost", false},
      {"caPem, a self-signed certificate", &servers.self_signed, ca, empty_file, "localhost", false},
      {"an unrelated caPem, the system roots hold the CA", &issued, unrelated_ca, ca_file, "localhost", true},
      {"an unrelated caPem alone", &issued, unrelated_ca, empty_file, "localhost", false},
      {"the system roots named by SSL_CERT_FILE", &issued, {}, ca_file, "localhost", true},
      {"the system roots without the CA", &issued, {}, empty_file, "localhost", false},
      {"the system roots, another host's certificate", &servers.other_host, {}, ca_file, "localhost", false},
  };
  for (const Row& row : rows) {
    // The environment is set for each row before its session opens and ends with the row, so one
    // row's roots do not reach the next.
    const ScopedRootsEnvironment environment(row.roots_file, folder.path().string());
    auto opened = tls_open(*row.server, row.tls, row.host);
    if (row.opens) {
      EXPECT_TRUE(opened) << row.what << ": " << (opened ? "" : opened.error().message);
    } else {
      // Reading error() of an expected that holds a value is undefined, so an unexpected success
      // must end the test here with ASSERT and not go on with EXPECT.
      ASSERT_FALSE(opened) << row.what;
      EXPECT_EQ(opened.error(), connect_error_from_kind(K::tlsUntrusted)) << row.what;
    }
  }
  // Whatever the settings, a server without TLS is not opened.
  for (const core::TlsSettings& tls : {trust_any, ca, core::TlsSettings{}}) {
    const ScopedRootsEnvironment environment(ca_file, folder.path().string());
    auto opened = tls_open(servers.plain, tls);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), connect_error_from_kind(K::tlsUntrusted));
  }
}

// The server's count of connections that signed in as the test user, from its general log.
std::string signed_in_count(MariaDbServer& server) {
  // The trailing % in the pattern matches any client host and the rest of the log entry. The count
  // comes back as text, and the tests only ask whether two readings are equal.
  return server.sql_or_throw("SELECT count(*) FROM mysql.general_log WHERE command_type = 'Connect' AND argument LIKE " +
                             MariaDbServer::literal(server.user() + "@%") + ";\n");
}

std::string refused_sign_ins(MariaDbServer& server) {
  // Counts refusals for every user on the server, not only the test user.
  return server.sql_or_throw(
      "SELECT count(*) FROM mysql.general_log WHERE command_type = 'Connect' AND argument LIKE 'Access denied%';\n");
}

TEST(MySqlTls, APinIsCheckedInTheHandshakeBeforeTheSignIn) {
  MYSQL_TLS_NEEDS_SERVER();
  MariaDbServer& server = MariaDbServer::shared();
  const TestCertificates& certs = TestCertificates::get();
  // With log_output set to TABLE the general log goes to mysql.general_log, where the two counting
  // queries can read it. Both settings are global and must be in place before the first count.
  server.sql_or_throw("SET GLOBAL log_output = 'TABLE';\nSET GLOBAL general_log = 1;\n");
  const std::string right = sha256_hex(der_of(certs.server()));
  // This is the right pin for the self-signed server and wrong only for the shared one; it is used
  // in both roles below.
  const std::string wrong = sha256_hex(der_of(certs.self_signed()));

  const std::string before = signed_in_count(server);
  // The pinned certificate is trusted by no root here; a self-signed one likewise.
  auto opened = tls_open(server, pinned(certs.server(), right), "127.0.0.1");
  ASSERT_TRUE(opened) << opened.error().message;
  // This session goes to a different server, so it adds nothing to the shared server's count.
  auto self_signed = tls_open(tls_servers().self_signed, pinned(certs.self_signed(), wrong), "127.0.0.1");
  EXPECT_TRUE(self_signed) << self_signed.error().message;
  const std::string after = signed_in_count(server);
  // Shows that the counter moves on a successful sign-in. Without this, the unchanged count at the
  // end of the test would prove nothing.
  EXPECT_NE(after, before);

  // The log sees a sign-in attempt, even a refused one.
  const std::string refused_before = refused_sign_ins(server);
  // The pin is right, so the handshake passes and the server itself refuses the password with
  // 1045, its access-denied error. This shows that the refusal counter moves too.
  auto bad_password = tls_open(server, pinned(certs.server(), right), "localhost", std::string("wrong"));
  ASSERT_FALSE(bad_password);
  EXPECT_EQ(bad_password.error().code, "1045");
  EXPECT_NE(refused_sign_ins(server), refused_before);

  // Another server's certificate pinned: refused in the handshake, before any sign-in reached the
  // server, with the right password.
  const std::string signed_in_then = signed_in_count(server);
  const std::string refused_then = refused_sign_ins(server);
  // The PEM and the thumbprint belong to each other here, so the check made before connecting
  // passes. Only the certificate the server shows in the handshake can give the mismatch away.
  auto other = tls_open(server, pinned(certs.self_signed(), wrong));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), connect_error_from_kind(K::tlsUntrusted));
  // Both counters must stand still: a sign-in that got through would raise the first, and one that
  // was turned down would raise the second.
  EXPECT_EQ(signed_in_count(server), signed_in_then);
  EXPECT_EQ(refused_sign_ins(server), refused_then);
  server.sql_or_throw("SET GLOBAL general_log = 0;\n");
}

TEST(MySqlTls, APemThatIsNotTheThumbprintsMakesNoConnection) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed";
  // A listener that never accepts: a connection made to it would wait in its queue.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so bind lets the kernel pick a free one; getsockname then writes the
  // chosen port back into this structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once the socket listens, the kernel completes incoming connections by itself and queues them,
  // so an attempt leaves a trace although nothing calls accept during the open.
  ASSERT_EQ(::listen(listener, 8), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const TestCertificates& certs = TestCertificates::get();
  core::Connection c;
  c.settings.source_type = core::SourceType::MySql;
  c.settings.host = "127.0.0.1";
  c.settings.port = ntohs(address.sin_port);
  // The PEM is the server's and the thumbprint is the self-signed certificate's, a mismatch that
  // can be seen without any network traffic.
  c.settings.tls = pinned(certs.server(), sha256_hex(der_of(certs.self_signed())));
  c.credential = core::PasswordCredential{"ann"};
  const std::string password = "pw";
  test::MySqlTestRuntime runtime;
  auto opened = run_on(runtime.io, open_mysql_session(c, test::mariadb_secret(password), false, runtime.options()));
  ASSERT_FALSE(opened);
  // A refusal in the handshake gives the same error, so this alone does not tell where the pin was
  // checked. The look into the listener's queue below does.
  EXPECT_EQ(opened.error(), connect_error_from_kind(K::tlsUntrusted));
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  // The listener was made non-blocking just before, so an empty queue returns -1 at once; a
  // blocking accept would hang the test exactly when it should pass.
  const int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_LT(accepted, 0);
  // Tells an empty queue apart from an accept that failed for some other reason.
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
}

TEST(MySqlTls, ConnectSourceOpensTheMySqlDriver) {
  MYSQL_TLS_NEEDS_SERVER();
  MariaDbServer& server = MariaDbServer::shared();
  core::TlsSettings ca;
  ca.ca_pem = TestCertificates::get().ca().cert_pem;
  // The spaces and the trailing dot are deliberate. The CA setting has the name checked, so the
  // session opens only if the host is still matched to the certificate's localhost.
  const core::Connection c = tls_connection(server, ca, " localhost. ");
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  ConnectOptions options;
  // The resolver is set but options.mysql is not, so the first attempt lacks only the driver's own
  // part.
  options.resolver = platform::system_host_resolver(runtime.pool);
  const std::string password = server.password();
  // Without the driver's pool nothing is opened, as for ODBC.
  auto unpooled = run_on(io, connect_source(test::mariadb_secret(password), c, false, options));
  ASSERT_FALSE(unpooled);
  EXPECT_EQ(unpooled.error(), connect_error(K::clientMissing, "This build cannot open " +
                                                        std::string(display_label(core::SourceType::MySql)) +
                                                        " connections yet."));
  // Nothing else changes between the two attempts, which pins the first refusal on the missing
  // MySQL options.
  options.mysql = runtime.options();
  auto opened = run_on(io, connect_source(test::mariadb_secret(password), c, false, options));
  ASSERT_TRUE(opened) << opened.error().message;
  // A query over the new session shows that it is usable and signed in, not merely connected.
  auto user = run_on(io, (*opened)->current_user());
  ASSERT_TRUE(user);
  // The % is literal text here, the host part of the account the server matched, and not a
  // wildcard as in the log query.
  EXPECT_EQ(*user, server.user() + "@%");
}

TEST(MySqlTls, WhereNoNameIsCheckedTheLibraryIsHandedTheCheckedAddresses) {
  MYSQL_TLS_NEEDS_SERVER();
  MariaDbServer& server = MariaDbServer::shared();
  // A name only this resolver knows: had the library resolved it again, it would find nothing.
  auto resolver = std::make_shared<platform::MapHostResolver>();
  // The resolver maps the name to loopback, where the shared server listens. The name is under
  // .test, a reserved domain that public DNS does not serve.
  resolver->set("mariadb.test", {asio::ip::make_address("127.0.0.1")});
  core::TlsSettings any;
  any.trust_server_certificate = true;
  const TestCertificate& shown = TestCertificates::get().server();
  // These are the two settings that turn root verification off, as the options test shows, so the
  // library needs no host name to compare with the certificate.
  const std::pair<const char*, core::TlsSettings> kCases[] = {
      {"any certificate", any},
      {"a pin", pinned(shown, sha256_hex(der_of(shown)))},
  };
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  const std::string password = server.password();
  for (const auto& [what, tls] : kCases) {
    const core::Connection c = tls_connection(server, tls, "mariadb.test");
    // Built anew for each case because the call below moves it away; the resolver is a shared
    // pointer and serves both cases.
    ConnectOptions options;
    options.resolver = resolver;
    options.mysql = runtime.options();
    auto opened = run_on(io, connect_source(test::mariadb_secret(password), c, false, std::move(options)));
    ASSERT_TRUE(opened) << what << ": " << opened.error().message;
    auto user = run_on(io, (*opened)->current_user());
    ASSERT_TRUE(user) << what;
    EXPECT_EQ(*user, server.user() + "@%") << what;
  }
}

}  // namespace mysql_tls_test
}  // namespace qvr::connect
