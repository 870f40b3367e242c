/*
 * Opens PostgreSQL sessions against a local test server and checks how opening, querying, losing
 * and dropping them behave; a few tests use a fake endpoint or a bare listener instead. The
 * helpers stack up: one describes the connection, open_on drives the opening to its end on the
 * caller's io_context, and rows_of and try_rows then run queries on the resulting session. Work on
 * a session advances while its io_context is being run, so tests that wait for something in the
 * background run it themselves. The server is shared between tests, so those that look for their
 * own backend in pg_stat_activity sign in as a user of their own.
 */
#include "qvr-connect/drivers/postgres/postgres_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/session_reads.hpp"
#include "platform/sha256.hpp"
#include "qvr-connect/values/decimal.hpp"
#include "values/source_cells.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/fake_postgres_endpoint.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "values/decimal_corpus.hpp"
#include "values/number_cells_oracle.hpp"

namespace qvr::connect {
namespace pg_session_test {

using qvr::platform::sha256_hex;

namespace asio = boost::asio;
namespace core = tabrix::core;
using tabrix::core::test::FakePostgresEndpoint;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TestCertificates;
using K = ConnectorErrorKind;
using Opened = std::expected<std::unique_ptr<PostgresSession>, ConnectorError>;

// A macro rather than a function, because GTEST_SKIP returns from the function it is written in
// and a helper would let the test body go on. The do-while makes the two checks one statement that
// takes a semicolon.
#define PG_SESSION_NEEDS_SERVER()                                                   \
  do {                                                                              \
    if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message(); \
    if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed"; \
  } while (false)

// Returns a view into the string, not a copy, so the string has to outlive each use of the span.
// Passing a temporary that ends before the opening does would leave the span dangling.
std::span<const std::uint8_t> secret_of(const std::string& password) {
  return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

// Names the test CA as the root to trust and leaves the pin and the switch that accepts any
// certificate at their defaults, so the opening depends on the chain check.
core::TlsSettings trust_the_test_ca() {
  core::TlsSettings tls;
  tls.ca_pem = TestCertificates::get().ca().cert_pem;
  return tls;
}

// The port goes into the settings, and open_on builds the address from that same field, so the two
// cannot drift apart.
core::Connection connection_to(std::uint16_t port, core::TlsSettings tls, std::string user, std::string database = "postgres") {
  core::Connection c;
  c.connection_id = "c1";
  c.name = "test";
  c.settings.source_type = core::SourceType::PostgreSql;
  // The certificate names localhost; libpq connects to the checked address and verifies this name.
  c.settings.host = "localhost";
  c.settings.port = port;
  c.settings.database = std::move(database);
  c.settings.tls = std::move(tls);
  // The credential holds just the user name. The password travels beside the connection, as the
  // secret handed to the opening.
  c.credential = core::PasswordCredential{std::move(user)};
  return c;
}

platform::ResolvedAddresses loopback(std::uint16_t port) {
  return {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
}

// A null password means that no secret is given at all, which differs from an empty password: that
// would arrive as a span of length zero. The address is always the loopback one, so tests that
// need other addresses call open_postgres_session themselves.
Opened open_on(asio::io_context& io, const core::Connection& connection, const std::string* password,
               bool writes_allowed, PostgresOpenOptions options = {}) {
  std::optional<std::span<const std::uint8_t>> secret;
  if (password != nullptr) secret = secret_of(*password);
  return tabrix::store::test::run_on(
      io, open_postgres_session(connection, secret, writes_allowed, loopback(connection.settings.port),
                                std::move(options)));
}

Opened open_superuser(asio::io_context& io, PostgreSqlServer& server, bool writes_allowed,
                      core::TlsSettings tls = trust_the_test_ca()) {
  const core::Connection c = connection_to(server.port(), std::move(tls), server.superuser());
  return open_on(io, c, &server.password(), writes_allowed);
}

// For queries that should succeed. A failure is recorded without ending the test and comes back as
// no rows, so a caller that indexes the result must assert its size first.
std::vector<TextRow> rows_of(asio::io_context& io, PostgresSession& session, std::string sql,
                             std::vector<std::string> params = {}) {
  auto rows = tabrix::store::test::run_on(io, query_text_rows(session.client(), std::move(sql), std::move(params)));
  if (!rows) ADD_FAILURE() << "query failed: " << rows.error().message << " " << rows.error().code.value_or("");
  return rows ? *rows : std::vector<TextRow>{};
}

// For queries that may be refused: the error is returned to the caller instead of being recorded
// as a test failure.
std::expected<std::vector<TextRow>, ConnectorError> try_rows(asio::io_context& io, PostgresSession& session,
                                                             std::string sql) {
  return tabrix::store::test::run_on(io, query_text_rows(session.client(), std::move(sql), {}));
}

TEST(PostgresSession, SessionSettingsAndReadOnly) {
  PG_SESSION_NEEDS_SERVER();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.sql_or_throw("DROP TABLE IF EXISTS pg_session_rows; CREATE TABLE pg_session_rows (n int);");
  // Declared before the sessions so that it is destroyed after them, since locals go in reverse
  // order.
  asio::io_context io;
  Opened session = open_superuser(io, server, false);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(first_text_cells(rows_of(io, **session, "SHOW TimeZone")), std::vector<std::string>{"UTC"});
  EXPECT_EQ(first_text_cells(rows_of(io, **session, "SHOW DateStyle")), std::vector<std::string>{"ISO, YMD"});
  // The server's text for a float depends on this setting, and ServerTextsBecomeCells compares
  // such texts.
  EXPECT_EQ(first_text_cells(rows_of(io, **session, "SHOW extra_float_digits")), std::vector<std::string>{"1"});
  EXPECT_EQ(first_text_cells(rows_of(io, **session, "SELECT application_name::text FROM pg_stat_activity WHERE pid = pg_backend_pid()")),
            std::vector<std::string>{"Quorvia Desktop"});
  // The connection went to the checked address and is encrypted.
  EXPECT_EQ(first_text_cells(rows_of(io, **session, "SELECT host(inet_server_addr()) || ' ' || ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()")),
            std::vector<std::string>{"127.0.0.1 true"});
  // 25006 is PostgreSQL's code for a write in a read-only transaction, so the refusal comes from
  // the server and not from a check of the text on this side. The writer below runs the same
  // insert, and the final count of 1 shows that this one left no row.
  EXPECT_EQ(try_rows(io, **session, "INSERT INTO pg_session_rows VALUES (1)"),
            std::unexpected(test::coded_error(K::operationNotAllowed, "25006")));

  Opened writer = open_superuser(io, server, true);
  ASSERT_TRUE(writer) << writer.error().message;
  EXPECT_TRUE(try_rows(io, **writer, "INSERT INTO pg_session_rows VALUES (1)"));
  EXPECT_EQ(server.sql_or_throw("SELECT count(*) FROM pg_session_rows;"), "1\n");
}

// Goes through three address lists: a refusing address followed by a good one opens on the second,
// a refusing one alone is unreachable, and an empty list is unreachable with a message that names
// the host.
TEST(PostgresSession, EachCheckedAddressIsTriedInTurn) {
  PG_SESSION_NEEDS_SERVER();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  const core::Connection c = connection_to(server.port(), trust_the_test_ca(), server.superuser());
  // The server listens on 127.0.0.1 alone: the first address refuses the connection.
  const platform::ResolvedAddresses addresses{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), server.port()),
                                              asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port())};
  // One view serves all three openings below, as the server object keeps the password it points
  // into.
  const std::span<const std::uint8_t> secret = secret_of(server.password());
  asio::io_context io;
  Opened session = tabrix::store::test::run_on(io, open_postgres_session(c, secret, false, addresses));
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(first_text_cells(rows_of(io, **session, "SELECT host(inet_server_addr())")),
            std::vector<std::string>{"127.0.0.1"});
  const platform::ResolvedAddresses refused{addresses[0]};
  const Opened none = tabrix::store::test::run_on(io, open_postgres_session(c, secret, false, refused));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), connect_error_from_kind(K::unreachable));
  // With no address there is nothing to connect to, so the message blames the lookup of the host
  // name, taken from the settings, rather than a refused connection.
  const Opened empty = tabrix::store::test::run_on(io, open_postgres_session(c, secret, false, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), connect_error(K::unreachable, "'localhost' could not be found from this computer."));
}

// For an idle backend, pg_stat_activity shows the last text it ran. A statement sent after the
// batch would therefore replace it there and fail the comparison, in the writing as in the
// read-only form.
TEST(PostgresSession, TheBatchIsTheLastTextTheServerRan) {
  PG_SESSION_NEEDS_SERVER();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.create_user("qvr_batch_user", "batch-password");
  for (const bool writes : {true, false}) {
    asio::io_context io;
    const std::string password = "batch-password";
    Opened session = open_on(io, connection_to(server.port(), trust_the_test_ca(), "qvr_batch_user"), &password, writes);
    ASSERT_TRUE(session) << session.error().message;
    // Asked over the server helper, not over the session under test, because a query on that
    // session would itself become its last text.
    EXPECT_EQ(server.sql_or_throw("SELECT query FROM pg_stat_activity WHERE usename = 'qvr_batch_user';"),
              postgres_session_batch(writes) + "\n");
  }
}

// The first case expects 3D000, PostgreSQL's code for a database that does not exist. It shows
// that the whole text, equals signs included, reached the test server as one name; had it been
// read as settings, the connect would have gone to 127.0.0.2.
TEST(PostgresSession, OpeningFailures) {
  PG_SESSION_NEEDS_SERVER();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.create_user("qvr_fail_user", "right-password");
  const std::string right = "right-password";
  struct Case {
    const char* name;
    core::Connection connection;
    const std::string* password;
    ConnectorError error;
  };
  // Accepting any certificate waives the check of the certificate, not the encryption: a server
  // that offers no TLS must still be refused under these settings.
  core::TlsSettings trust_any;
  trust_any.trust_server_certificate = true;
  // A wrong password and a closed port: session_opening_server_test.cpp.
  const std::vector<Case> cases = {
      // Read as a name, not as settings that would switch TLS off and go elsewhere.
      {"database text with keywords",
       connection_to(server.port(), trust_the_test_ca(), "qvr_fail_user", "host=127.0.0.2 sslmode=disable"), &right,
       test::coded_error(K::unknown, "3D000")},
      {"a server without TLS", connection_to(PostgreSqlServer::plain().port(), trust_any, "postgres"),
       &PostgreSqlServer::plain().password(), connect_error_from_kind(K::tlsUntrusted)},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    const Opened got = open_on(io, c.connection, c.password, false);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

// Variables set for one scope and put back as they were when it ends.
class ScopedEnvironment {
 public:
  // Saves each old value before overwriting it. The names must differ from one another: a repeated
  // name would save the value just set here, and the destructor, going in the same order, would
  // put that one back last.
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      old_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // A variable that was not set before is removed rather than set to an empty text, since programs
  // can tell the two apart.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : old_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A copy would put the old values back a second time, at the end of its own scope, over whatever
  // had been set since.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // An empty optional means the variable was not set; an empty string means it was set to nothing.
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

// libpq reads these from the environment for any keyword it is not given; none may change the
// session. Read, each would refuse the connect, open another database, change a setting or cap
// the TLS version.
TEST(PostgresSession, LibpqVariablesChangeNoSession) {
  PG_SESSION_NEEDS_SERVER();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  // Read before the variables change, as the value to expect later. The trailing newline is
  // stripped because the value goes into the middle of the expected line.
  std::string work_mem = server.sql_or_throw("SHOW work_mem;");
  while (!work_mem.empty() && work_mem.back() == '\n') work_mem.pop_back();
  const ScopedEnvironment environment({
      {"PGDATABASE", "qvr_no_such_database"},
      {"PGOPTIONS", "-c work_mem=77kB"},
      {"PGTARGETSESSIONATTRS", "standby"},
      {"PGSSLMAXPROTOCOLVERSION", "TLSv1.2"},
  });
  asio::io_context io;
  // The empty database name leaves the choice open, which is where PGDATABASE could step in; the
  // session must land in postgres all the same.
  const core::Connection c = connection_to(server.port(), trust_the_test_ca(), server.superuser(), "");
  Opened session = open_on(io, c, &server.password(), false);
  ASSERT_TRUE(session) << session.error().message;
  // One row checks three variables at once: the database against PGDATABASE, work_mem against
  // PGOPTIONS, and TLSv1.3 against the cap of TLSv1.2. PGTARGETSESSIONATTRS is covered by the
  // opening itself, as this server is no standby.
  EXPECT_EQ(first_text_cells(rows_of(io, **session,
                                     "SELECT current_database()::text || ' ' || current_setting('work_mem') || ' ' || version::text "
                                     "FROM pg_stat_ssl WHERE pid = pg_backend_pid()")),
            std::vector<std::string>{"postgres " + work_mem + " TLSv1.3"});
}

TEST(PostgresSession, CertificateChecks) {
  PG_SESSION_NEEDS_SERVER();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  const TestCertificates& certs = TestCertificates::get();
  // A pin is the SHA-256 of a certificate, in hex. The list read from the PEM text is a temporary,
  // but it lives to the end of the full expression, so its first entry is still there while it is
  // hashed.
  const std::string server_pin = sha256_hex(*read_ca_certificates(certs.server().cert_pem)->begin());
  const std::string other_pin = sha256_hex(*read_ca_certificates(certs.self_signed().cert_pem)->begin());
  struct Case {
    const char* name;
    core::TlsSettings tls;
    // Empty when the opening must succeed, otherwise the kind of error it must fail with.
    std::optional<K> refused;
  };
  // These settings hold a pin and no CA. As the test CA is no system root either, an opening that
  // succeeds shows that a matching pin is enough without a trusted chain.
  core::TlsSettings right_pin;
  right_pin.pinned_thumbprint = server_pin;
  core::TlsSettings wrong_pin;
  wrong_pin.pinned_thumbprint = other_pin;
  core::TlsSettings other_ca;
  other_ca.ca_pem = certs.self_signed().cert_pem;
  core::TlsSettings system;  // the test CA is no system root
  const std::vector<Case> cases = {
      {"right pin", right_pin, std::nullopt},
      {"wrong pin", wrong_pin, K::tlsUntrusted},
      {"the CA that issued it", trust_the_test_ca(), std::nullopt},
      {"another CA", other_ca, K::tlsUntrusted},
      {"system roots", system, K::tlsUntrusted},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    const Opened got = open_superuser(io, server, false, c.tls);
    if (!c.refused) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().message);
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // Kind and message are compared one by one rather than as a whole error, because a refusal can
    // also carry the server's certificate, as the pin's does below.
    EXPECT_EQ(got.error().kind, *c.refused) << c.name;
    EXPECT_EQ(got.error().message, connect_error_from_kind(*c.refused).message) << c.name;
  }
  // The pin's refusal shows the certificate the server sent.
  asio::io_context io;
  const Opened refused = open_superuser(io, server, false, wrong_pin);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().certificate);
  // A SHA-256 is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(refused.error().certificate->sha256_thumbprint.size(), 64u);
}

TEST(PostgresSession, RootFilesAreGoneOnceTheConnectEnds) {
  PG_SESSION_NEEDS_SERVER();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  // The opening's private folders go to the temporary folder of the moment: this test's own.
  const tabrix::core::test::TempFolder temp;
  const char* before = std::getenv("TMPDIR");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv. From here
  // on, before is only tested for null.
  const std::string previous = before != nullptr ? before : "";
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  core::TlsSettings other_ca;
  other_ca.ca_pem = TestCertificates::get().self_signed().cert_pem;
  asio::io_context io;
  // One opening succeeds and one is refused, so the clean-up is checked on both ways out.
  const Opened opened = open_superuser(io, server, false);
  const Opened refused = open_superuser(io, server, false, other_ca);
  // TMPDIR is put back before the first expectation on the results, and no assertion stands in
  // between: a fatal one would return early and leave later tests with this folder.
  if (before != nullptr) {
    ::setenv("TMPDIR", previous.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // The opened session is still alive while the folder is checked, so its files must go when the
  // connect ends and not when the session does.
  EXPECT_TRUE(opened);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// Runs one opening with a wrong pin and one with the right pin against an endpoint that records
// what reaches it. The right pin is the control: it shows that the endpoint does record a startup
// packet and a password when they are sent, so their absence in the other round means something.
TEST(PostgresSession, ThePinIsComparedBeforeThePasswordIsSent) {
  if (!FakePostgresEndpoint::installed()) GTEST_SKIP() << FakePostgresEndpoint::missing_message();
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed";
  const TestCertificates& certs = TestCertificates::get();
  FakePostgresEndpoint endpoint(certs.server());
  const std::string password = "pin-test-password";
  for (const bool right : {false, true}) {
    core::TlsSettings tls;
    tls.pinned_thumbprint =
        sha256_hex(*read_ca_certificates(right ? certs.server().cert_pem : certs.other_host().cert_pem)->begin());
    asio::io_context io;
    const Opened got = open_on(io, connection_to(endpoint.port(), tls, "ann"), &password, false);
    // The endpoint never lets anyone in.
    ASSERT_FALSE(got);
    // Taken once per opening, so that each round looks at its own connection.
    const std::optional<tabrix::core::test::FakePostgresVisit> visit = endpoint.next_visit();
    ASSERT_TRUE(visit);
    // Expected in both rounds: the certificate arrives within the TLS handshake, so the pin can be
    // compared once that is done and before PostgreSQL's own startup packet goes out.
    EXPECT_TRUE(visit->tls) << visit->tls_error;
    if (right) {
      EXPECT_EQ(visit->startup.at("user"), "ann");
      EXPECT_EQ(visit->password, password);
    } else {
      EXPECT_EQ(got.error().kind, K::tlsUntrusted);
      EXPECT_TRUE(visit->startup.empty()) << "the server saw the startup packet";
      EXPECT_EQ(visit->password, std::nullopt);
    }
  }
}

// The first two cases do supply a secret, so it is the kind of credential that gets them refused;
// the third has the right kind and no secret.
TEST(PostgresSession, CredentialsFailBeforeAnyPacket) {
  PG_SESSION_NEEDS_SERVER();
  asio::io_context io;
  // Port 0 lets the system pick a free one. Nothing accepts during the loop, so a connection
  // attempt would stay in the listen queue, where the check at the end finds it.
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = listener.local_endpoint().port();
  const std::string password = "p";
  struct Case {
    core::Credential credential;
    bool with_secret;
    ConnectorError error;
  };
  const Case cases[] = {
      {core::IntegratedCredential{}, true,
       connect_error(K::operationNotAllowed, "PostgreSQL connections sign in with a user name and password.")},
      {core::NoCredential{}, true,
       connect_error(K::operationNotAllowed, "PostgreSQL connections sign in with a user name and password.")},
      {core::PasswordCredential{"ann"}, false, connect_error(K::authFailed, "Enter the password for ann.")},
  };
  for (const Case& c : cases) {
    core::Connection connection = connection_to(port, trust_the_test_ca(), "x");
    connection.credential = c.credential;
    const Opened got = open_on(io, connection, c.with_secret ? &password : nullptr, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // Without this, accept would wait forever on an empty queue, which is the outcome the test hopes
  // for. In non-blocking mode the empty queue is reported as would_block.
  listener.non_blocking(true);
  boost::system::error_code ec;
  asio::ip::tcp::socket accepted(io);
  listener.accept(accepted, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the listener saw a connection";
}

TEST(PostgresSession, AListenerThatNeverAnswersTimesOut) {
  PG_SESSION_NEEDS_SERVER();
  asio::io_context io;
  // The system completes the TCP handshake from the listen queue; nobody ever reads the request.
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const core::Connection connection = connection_to(listener.local_endpoint().port(), trust_the_test_ca(), "ann");
  // Time moves on this clock when the test advances it, so the limit of three seconds costs no
  // real wait.
  const auto clock = std::make_shared<platform::ManualClock>();
  // The coroutine gets a view of this text and runs on after co_spawn returns, so the string has
  // to live as long as the opening does.
  const std::string password = "p";
  std::optional<Opened> got;
  asio::co_spawn(io,
                 open_postgres_session(connection, secret_of(password), false, loopback(connection.settings.port),
                                       {std::chrono::seconds(3), clock, {}}),
                 [&](std::exception_ptr, Opened r) { got = std::move(r); });
  // Waits until the opening waits for the server's answer, then lets the limit pass.
  tabrix::store::test::settle(io, *clock, 1);
  // Advances by exactly the limit, so reaching it must already count as a timeout.
  clock->advance(std::chrono::seconds(3));
  // An io_context that has stopped or run out of work returns at once until it is restarted. The
  // loop below then allows ten seconds of real time for each handler, and a count of zero fails
  // the test instead of hanging it.
  io.restart();
  while (!got) ASSERT_GT(io.run_one_for(std::chrono::seconds(10)), 0u);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), connect_error_from_kind(K::timeout));
}

TEST(PostgresSession, AnIdleSessionNoticesTheServerEndingIt) {
  PG_SESSION_NEEDS_SERVER();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.create_user("qvr_idle_user", "idle-password");
  tabrix::core::trace::test::CaptureEvents events;
  asio::io_context io;
  const std::string password = "idle-password";
  Opened session = open_on(io, connection_to(server.port(), trust_the_test_ca(), "qvr_idle_user"), &password, false);
  ASSERT_TRUE(session) << session.error().message;
  // The test's own user restricts this to its one session, and the count of 1 confirms that
  // exactly one backend was told to end.
  EXPECT_EQ(server.sql_or_throw("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = "
                                "'qvr_idle_user';"),
            "1\n");
  const auto ended = [&] {
    for (const auto& e : events.events()) {
      if (e.message == "postgres connection ended") return true;
    }
    return false;
  };
  // The session is idle: only its watch reads the socket.
  io.restart();
  // Waits at most about ten seconds, 100 turns of up to 100 ms, and stops as soon as the event is
  // there.
  for (int i = 0; i < 100 && !ended(); ++i) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(ended());
  for (const auto& e : events.events()) {
    if (e.message != "postgres connection ended") continue;
    EXPECT_EQ(e.level, tabrix::core::trace::Level::Debug);
    EXPECT_EQ(e.target, "qvr_connect::drivers::postgres");
    // Fatal on a mismatch, because the next line reads the value that belongs to this field.
    ASSERT_EQ(e.fields, std::vector<std::string>{"error"});
    EXPECT_FALSE(std::get<std::string>(e.values.at(0)).empty());
  }
  const auto after = try_rows(io, **session, "SELECT 1::text");
  ASSERT_FALSE(after);
  // No code, as the server never answered this query: the failure comes from the connection being
  // gone.
  EXPECT_FALSE(after.error().code);
}

// The loss can be noticed in three places: the running query, the idle watch and the next query.
// Together they must log it one time.
TEST(PostgresSession, AConnectionLostDuringAQueryIsLoggedOnce) {
  PG_SESSION_NEEDS_SERVER();
  tabrix::core::trace::test::CaptureEvents events;
  asio::io_context io;
  Opened session = open_superuser(io, PostgreSqlServer::tls(), false);
  ASSERT_TRUE(session) << session.error().message;
  // The backend ends inside the query, while the query reads the socket rather than the watch.
  EXPECT_FALSE(try_rows(io, **session, "SELECT pg_terminate_backend(pg_backend_pid())::text, pg_sleep(5)::text"));
  EXPECT_FALSE(try_rows(io, **session, "SELECT 1::text"));
  // Runs the handlers that are still pending, so that a second event logged late would be counted
  // too.
  tabrix::store::test::settle(io);
  std::size_t ended = 0;
  for (const auto& e : events.events()) {
    if (e.message == "postgres connection ended") ++ended;
  }
  EXPECT_EQ(ended, 1u);
}

TEST(PostgresSession, ADroppedSessionEndsItsConnectionQuietly) {
  PG_SESSION_NEEDS_SERVER();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.create_user("qvr_drop_user", "drop-password");
  tabrix::core::trace::test::CaptureEvents events;
  asio::io_context io;
  const std::string password = "drop-password";
  Opened session = open_on(io, connection_to(server.port(), trust_the_test_ca(), "qvr_drop_user"), &password, false);
  ASSERT_TRUE(session) << session.error().message;
  // The arrow reaches the unique_ptr inside the expected, so this destroys the session and leaves
  // a null pointer behind; the expected itself still counts as a success.
  session->reset();
  // Lets the handlers left over from the dropped session finish, so that anything they might log
  // is there before the check.
  tabrix::store::test::settle(io);
  EXPECT_TRUE(events.events().empty());
  // The server sees the session go: no backend of that user stays.
  EXPECT_TRUE(tabrix::store::test::eventually([&] {
    // Polled, because the backend leaves pg_stat_activity in its own time after the connection
    // closes.
    return server.sql_or_throw("SELECT count(*) FROM pg_stat_activity WHERE usename = 'qvr_drop_user';") == "0\n";
  }));
}

TEST(PostgresSession, ServerTextsBecomeCells) {
  PG_SESSION_NEEDS_SERVER();
  asio::io_context io;
  Opened session = open_superuser(io, PostgreSqlServer::tls(), false);
  ASSERT_TRUE(session) << session.error().message;
  using CK = connect::ColumnKind;
  struct Case {
    const char* expression;
    CK kind;
    const char* cell;
  };
  // Each row goes from a server value to a compact JSON cell. For instance 13:45:06.123+02 becomes
  // 11:45:06.123, as the session's zone is UTC, and one day with 02:03:04.5 becomes
  // 1.02:03:04.5000000, with seven digits of fraction. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it shows that integers do not pass through one. NaN has no JSON number
  // and becomes null.
  const Case cases[] = {
      {"'-32768'::int2", CK::Integer, "-32768"},
      {"'9007199254740993'::int8", CK::Integer, "9007199254740993"},
      {"'-12.50'::numeric", CK::Decimal, "-12.5"},
      {"'0.1'::float8", CK::Float, "0.1"},
      {"'1e300'::float8", CK::Float, "1e+300"},
      {"'NaN'::float8", CK::Float, "null"},
      {"true", CK::Boolean, R"("TRUE")"},
      {"false", CK::Boolean, R"("FALSE")"},
      {"'6F9619FF-8B86-D011-B42D-00C04FC964FF'::uuid", CK::Guid, R"("6f9619ff-8b86-d011-b42d-00c04fc964ff")"},
      {"'2024-02-29'::date", CK::Date, R"("2024-02-29")"},
      {"'13:45:06.5'::time", CK::Time, R"("13:45:06.5000000")"},
      {"'2024-02-29 13:45:06.123'::timestamp", CK::DateTime, R"("2024-02-29T13:45:06.123")"},
      {"'2024-02-29 13:45:06.123+02'::timestamptz", CK::DateTimeOffset, R"("2024-02-29T11:45:06.123")"},
      {"'1 day 02:03:04.5'::interval", CK::Time, R"("1.02:03:04.5000000")"},
  };
  for (const Case& c : cases) {
    // The cast to text is needed: an uncast column of a type such as numeric would read as no
    // text, as the query after the loop shows.
    const std::vector<TextRow> rows = rows_of(io, **session, std::string("SELECT (") + c.expression + ")::text");
    ASSERT_EQ(rows.size(), 1u) << c.expression;
    const core::CellValue cell = cell_from_source_text(rows[0][0], c.kind, false);
    EXPECT_EQ(core::json::to_compact(cell), c.cell) << c.expression << " sent as " << rows[0][0].value_or("<null>");
  }
  // An uncast numeric column reads as no text, exactly as NULL does.
  EXPECT_EQ(rows_of(io, **session, "SELECT 1.5::numeric, NULL::text, 'a'::varchar, 'b'::name"),
            (std::vector<TextRow>{{std::nullopt, std::nullopt, "a", "b"}}));
  // Three rows go in and two texts come out: first_text_cells leaves out the NULL, so its size is
  // not a row count.
  EXPECT_EQ(first_text_cells(rows_of(io, **session, "SELECT x FROM (VALUES ('a'), (NULL), ('c')) v(x)")),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(rows_of(io, **session, "SELECT 'a'::text WHERE false").empty());
}

// Numerics past the double range (PostgreSQL's reach 131,072 digits) keep the digits the server
// sent; those within it are the nearest double, as Python's decimal makes them.
TEST(PostgresSession, NumericsPastTheDoubleRangeKeepTheirDigits) {
  PG_SESSION_NEEDS_SERVER();
  asio::io_context io;
  Opened session = open_superuser(io, PostgreSqlServer::tls(), false);
  ASSERT_TRUE(session) << session.error().message;
  // The values sit on both sides of the limits. 2^1024 is the first power of two past the double
  // range; the long literal ending in 791 is one below the halfway point and still rounds to the
  // largest double. The last two are -2^63, which fits a signed 64-bit integer, and 2^63, which
  // does not.
  const char* const expressions[] = {
      "1e400::numeric",
      "-(10::numeric ^ 999)",
      "repeat('7', 1000)::numeric / 1000",
      "2::numeric ^ 1024",
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692"
      "887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842"
      "914819860834936475292719074168444365510704342711559699508093042880177904174497791::numeric",
      // The halfway point to the next power of two, which rounds past the range.
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692"
      "887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842"
      "914819860834936475292719074168444365510704342711559699508093042880177904174497792::numeric",
      "1.7976931348623157e308::numeric",
      "99999999999999999999999999999999999.999999999999999999999999999999::numeric",
      "('0.' || repeat('0', 400) || '1')::numeric",
      "-9223372036854775808::numeric",
      "9223372036854775808::numeric",
  };
  std::vector<std::string> texts;
  for (const char* expression : expressions) {
    const std::vector<TextRow> rows = rows_of(io, **session, std::string("SELECT (") + expression + ")::text");
    ASSERT_EQ(rows.size(), 1u) << expression;
    // Checked before the dereference below, because a cell without text is an empty optional.
    ASSERT_TRUE(rows[0][0]) << expression;
    texts.push_back(*rows[0][0]);
  }
  // The server writes a numeric out in full, without an exponent, so 1e400 arrives as a 1 and 400
  // zeros. Such a value must become a text cell, since no double can hold it.
  EXPECT_EQ(texts[0], "1" + std::string(400, '0'));
  EXPECT_TRUE(cell_from_source_text(texts[0], connect::ColumnKind::Decimal, false).if_text());
  // All texts are handed over together for Python to compare. Without python3 the test ends as
  // skipped, but the checks above have run by then.
  if (!test::expect_number_cells_as_python(texts)) GTEST_SKIP() << "python3 is missing";
}

TEST(PostgresSession, DecimalsComeBackEqualThroughNumeric) {
  PG_SESSION_NEEDS_SERVER();
  asio::io_context io;
  Opened session = open_superuser(io, PostgreSqlServer::tls(), false);
  ASSERT_TRUE(session) << session.error().message;
  const std::vector<std::string> texts = decimal_test::decimal_oracle_texts();
  std::size_t compared = 0;
  // The corpus's edge cases come first; a few thousand of the random ones follow them.
  for (std::size_t i = 0; i < texts.size() && i < 3000; ++i) {
    const auto mine = parse_decimal_text(texts[i]);
    // A text the parser refuses has no value to compare, so it is passed over and not counted.
    if (!mine) continue;
    const std::vector<TextRow> rows = rows_of(io, **session, "SELECT $1::numeric::text", {texts[i]});
    ASSERT_EQ(rows.size(), 1u) << texts[i];
    const auto back = parse_decimal_text(*rows[0][0]);
    ASSERT_TRUE(back) << texts[i] << " came back as " << *rows[0][0];
    // Equality is tested as neither being less than the other, which compares values and not
    // spellings: 1.50 and 1.5 would count as equal.
    EXPECT_TRUE(!(*back < *mine) && !(*mine < *back)) << texts[i] << " came back as " << *rows[0][0];
    ++compared;
  }
  // Guards against an empty success: if the parser refused nearly all of the up to 3000 texts, the
  // loop would pass without comparing much.
  EXPECT_GT(compared, 1000u);
}

}  // namespace pg_session_test
}  // namespace qvr::connect
