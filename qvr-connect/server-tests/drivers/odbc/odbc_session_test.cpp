// The ODBC session through the real driver manager (unixODBC) and real drivers: psqlODBC against
// PostgreSQL, MariaDB ODBC against MariaDB, registered in a temporary odbcinst.ini. Sign-in with
// awkward names, the refusals made before the driver manager is called, the blocking calls and
// their lock, the catalog, reads, statements and transactions.

#include "drivers/odbc/odbc_session.hpp"
#include "drivers/odbc/odbc_environment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "drivers/postgres/postgres_test_session.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/bounded_channel.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-connect/drivers/driver_values.hpp"
#include "qvr-connect/import/read_preparation.hpp"
#include "tabrix-core/json/form.hpp"
#include "values/column_info.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/odbc_registry.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"
#include "values/number_cells_oracle.hpp"

namespace qvr::connect {
namespace odbc_session_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
using tabrix::core::test::MariaDbServer;
using tabrix::core::test::OdbcRegistry;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;
using tabrix::core::test::TestCertificates;
using tabrix::store::test::run_on;
using K = ConnectorErrorKind;
using OdbcOpened = std::expected<std::unique_ptr<OdbcSession>, ConnectorError>;

// GTEST_SKIP returns from the function it is expanded in, so these checks are a macro and belong
// directly in a test body. Inside a helper function the skip would only leave the helper, and the
// test would go on without its server.
#define ODBC_NEEDS_POSTGRES()                                                      \
  if (!OdbcRegistry::installed()) GTEST_SKIP() << OdbcRegistry::missing_message(); \
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message()

// The registry check comes first here as well. A test that needs both servers lists both macros,
// and the first missing program ends it with its own message.
#define ODBC_NEEDS_MARIADB()                                                       \
  if (!OdbcRegistry::installed()) GTEST_SKIP() << OdbcRegistry::missing_message(); \
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message()

// The io_context the calls complete on outlives the pool, which waits for its calls when it goes.
struct OdbcBed {
  // Members are destroyed in reverse order of declaration, so io must stay declared above pool.
  // With the two swapped, a call finishing while the pool shuts down would complete on a destroyed
  // context.
  asio::io_context io;
  // Ownership is shared because each open call receives its own copy of this pointer in its
  // options, next to the environment pointer.
  std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>(2);
};

// The span only points into the string and copies nothing, so the string must live until the
// session is open. A temporary such as odbc_secret("nope") works because run_on finishes inside
// the same full expression, before the temporary is destroyed.
std::span<const std::uint8_t> odbc_secret(const std::string& password) {
  return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

// The connection carries the user name but no password. The password travels beside it as bytes
// from odbc_secret, so a test can pair one connection with a right and a wrong password.
core::Connection odbc_connection(std::string connection_string, std::string user) {
  core::Connection c;
  c.connection_id = "o1";
  c.name = "odbc";
  c.settings.source_type = core::SourceType::Odbc;
  c.settings.odbc.connection_string = std::move(connection_string);
  c.credential = core::PasswordCredential{std::move(user)};
  return c;
}

// In the format string the doubled braces give literal ones and the inner pair takes the value, so
// a driver named X becomes DRIVER={X};. The text in more goes after the last semicolon and must
// therefore be complete key=value; pairs of its own.
std::string pg_odbc_text(PostgreSqlServer& server, const std::string& driver = OdbcRegistry::kPostgresUnicode,
                         const std::string& more = "") {
  return fmt::format("DRIVER={{{}}};Server=127.0.0.1;Port={};Database=odbc_db;SSLMode=require;{}", driver,
                     server.port(), more);
}

// The shared PostgreSQL server with the tests' database, made once.
PostgreSqlServer& pg_odbc_server() {
  // The connection text asks for SSLMode=require, so this has to be the server instance that
  // speaks TLS.
  PostgreSqlServer& server = PostgreSqlServer::tls();
  // A function-local static runs this setup once per process, however many tests call in. If a
  // statement throws, the static stays uninitialised and the next caller tries again, which works
  // because the script starts by dropping the database.
  static const bool made = [&] {
    (void)OdbcRegistry::get();
    // PostgreSQL accepts an encoding that differs from the default template's only when copying
    // template0, so naming both makes the database UTF-8 whatever the cluster's locale is.
    server.sql_or_throw("DROP DATABASE IF EXISTS odbc_db;\nCREATE DATABASE odbc_db ENCODING 'UTF8' TEMPLATE template0;\n");
    // Later tests depend on these exact rows: orders has ids 1 to 5 with total = id * 1.5, so id 4
    // reads as 6.00 and id 5 as 7.50, and body is NULL throughout. The tests that write use tables
    // of their own, so the count stays 5.
    server.sql_or_throw(
        "CREATE TABLE orders (id integer NOT NULL PRIMARY KEY, note varchar(40), total numeric(10,2), body text);\n"
        "INSERT INTO orders SELECT g, 'n' || g, g * 1.5, NULL FROM generate_series(1, 5) g;\n"
        "CREATE VIEW order_notes AS SELECT id, note FROM orders;\n"
        "CREATE TABLE latin (t text);\nINSERT INTO latin VALUES ('plain'), ('caf\u00e9');\n",
        "odbc_db");
    return true;
  }();
  (void)made;
  return server;
}

// The result comes back unopened so that a test can look at the error itself. The connection is a
// local, which is enough because run_on drives the open to its end before this function returns.
OdbcOpened pg_open(OdbcBed& bed, bool writes_allowed, const std::string& more = "",
                   const std::string& driver = OdbcRegistry::kPostgresUnicode) {
  PostgreSqlServer& server = pg_odbc_server();
  const core::Connection c = odbc_connection(pg_odbc_text(server, driver, more), server.superuser());
  return run_on(bed.io, open_odbc_session(c, odbc_secret(server.password()), writes_allowed, {bed.pool, nullptr}));
}

// This throws where a test would assert, because the ASSERT macros return without a value and
// cannot be used in a function that returns one. GoogleTest reports the exception as a failure of
// the running test.
std::unique_ptr<OdbcSession> pg_session(OdbcBed& bed, bool writes_allowed = false) {
  OdbcOpened opened = pg_open(bed, writes_allowed);
  if (!opened) throw std::runtime_error("the ODBC session did not open: " + opened.error().message);
  return std::move(*opened);
}

// Fills the read by hand instead of going through prepare_read, so the session receives the
// statement exactly as the test wrote it, with its @name parameters still in place. The cap is the
// number of rows after which the read stops.
PreparedRead odbc_read(std::string statement, std::uint64_t cap, std::vector<SqlParam> params = {}) {
  PreparedRead read;
  read.statement = std::move(statement);
  read.params = std::move(params);
  read.row_cap = cap;
  return read;
}

// Builds the text shown when an assertion fails: the kind, the message and, if the source gave
// one, its code in square brackets.
std::string odbc_error_text(const ConnectorError& e) {
  return std::string(connector_error_kind_word(e.kind)) + " " + e.message + (e.code ? " [" + *e.code + "]" : "");
}

// Each driver is given a user name and password containing characters that matter in a connection
// string, on a server where that account was just created. A name cut at a separator or blank
// would be unknown to the server, so a successful sign-in shows that the whole value arrived.
TEST(OdbcSessionOnServers, AwkwardUserNamesAndPasswordsSignInThroughBothDrivers) {
  ODBC_NEEDS_POSTGRES();
  ODBC_NEEDS_MARIADB();
  OdbcBed bed;
  // Separators and blanks that would end or split an unbraced value. psqlODBC reads braces in a
  // password but takes them as part of a user name, so its user name has blanks only.
  // MariaDB ODBC drops blanks at the ends of a braced value, so the blanks stand inside.
  const std::string password = "p;w =x(";
  PostgreSqlServer& pg = pg_odbc_server();
  pg.create_user("o db c", password);
  const auto pg_opened = run_on(bed.io, open_odbc_session(odbc_connection(pg_odbc_text(pg), "o db c"),
                                                          odbc_secret(password), false, {bed.pool, nullptr}));
  ASSERT_TRUE(pg_opened) << odbc_error_text(pg_opened.error());
  // Despite its name, current_user answers here with the database product and, in parentheses, the
  // database, not with the account that signed in.
  EXPECT_EQ(run_on(bed.io, (*pg_opened)->current_user()), std::string("PostgreSQL (odbc_db)"));
  // psqlODBC reports a refused password as a failed connection.
  const auto pg_wrong = run_on(bed.io, open_odbc_session(odbc_connection(pg_odbc_text(pg), "o db c"),
                                                         odbc_secret("nope"), false, {bed.pool, nullptr}));
  ASSERT_FALSE(pg_wrong);
  EXPECT_EQ(pg_wrong.error().code, std::optional<std::string>("08001"));

  MariaDbServer& maria = MariaDbServer::shared();
  const std::string user = "o d=b c";
  maria.create_user(user, password);
  maria.sql_or_throw("CREATE DATABASE IF NOT EXISTS odbc_shop;\n");
  // SSLVERIFY=1 makes the driver check the server's certificate, which succeeds only because SSLCA
  // points at the test authority's certificate.
  const std::string maria_text = fmt::format(
      "DRIVER={{{}}};SERVER=127.0.0.1;PORT={};DATABASE=odbc_shop;SSLCA={};SSLVERIFY=1;", OdbcRegistry::kMariaDbUnicode,
      maria.port(), TestCertificates::get().ca().cert_path.string());
  const auto maria_opened = run_on(bed.io, open_odbc_session(odbc_connection(maria_text, user), odbc_secret(password),
                                                             false, {bed.pool, nullptr}));
  ASSERT_TRUE(maria_opened) << odbc_error_text(maria_opened.error());
  const auto who = run_on(bed.io, (*maria_opened)->current_user());
  ASSERT_TRUE(who);
  // Only the ending is compared, so the text before the database name is left open here, unlike in
  // the PostgreSQL check above.
  EXPECT_TRUE(who->ends_with(" (odbc_shop)")) << *who;

  // A "}" cannot be written so that psqlODBC reads it back: refused before the driver manager.
  const ConnectorError brace =
      connect_error(K::invalidInput, "ODBC user names, passwords and data source names cannot hold '}'.");
  // The connection text names the MariaDB driver, so the brace is refused for either driver and
  // not just for the one that cannot read it. The two calls put the brace first in the user name
  // and then in the password, and both must give the same error.
  EXPECT_EQ(run_on(bed.io, open_odbc_session(odbc_connection(maria_text, "a}b"), odbc_secret(password), false,
                                             {bed.pool, nullptr})),
            std::unexpected(brace));
  EXPECT_EQ(run_on(bed.io, open_odbc_session(odbc_connection(maria_text, user), odbc_secret("p}w"), false,
                                             {bed.pool, nullptr})),
            std::unexpected(brace));
}

// A test library that leaves a marker file when loaded: named as the driver by its path, it must
// never be loaded.
std::optional<std::filesystem::path> odbc_marker_library(const TempFolder& folder) {
  // No compiler, or a failed compile further down, gives an empty result, which the caller turns
  // into a skip and not a failure.
  if (!tabrix::core::test::has_program("cc")) return std::nullopt;
  const std::filesystem::path marker = folder.path() / "loaded";
  // A constructor function runs as soon as the library is loaded, before anyone looks up a symbol
  // in it. The marker file therefore shows even a load that fails afterwards because the library
  // has no ODBC functions.
  const std::filesystem::path source = folder.write(
      "marker.c", "#include <stdio.h>\n__attribute__((constructor)) static void mark(void) {\n  FILE* f = fopen(\"" +
                      marker.string() + "\", \"w\");\n  if (f) fclose(f);\n}\n");
  const std::filesystem::path library = folder.path() / "libmarker.so";
  if (std::system(("cc -shared -fPIC -o '" + library.string() + "' '" + source.string() + "'").c_str()) != 0) {
    return std::nullopt;
  }
  return library;
}

// Each text must be turned down from its wording alone. Three independent signs are checked: the
// exact error, the absence of the files a driver manager would have caused, and a count of
// environments created.
TEST(OdbcSessionOnServers, FilePathsAndFileKeysAreRefusedBeforeTheDriverManager) {
  if (!OdbcRegistry::installed()) GTEST_SKIP() << OdbcRegistry::missing_message();
  (void)OdbcRegistry::get();
  TempFolder folder;
  const std::optional<std::filesystem::path> library = odbc_marker_library(folder);
  if (!library) GTEST_SKIP() << "no C compiler (cc) for the marker library: skipped";
  OdbcBed bed;
  int environments = 0;
  // The environment is built around a counting factory and passed in place of the nullptr the
  // other tests use. The factory would create a real environment, so a refusal made too late would
  // show up both in the count and in the files.
  OdbcEnvironment environment([&]() -> std::optional<SQLHENV> {
    ++environments;
    return create_odbc_environment();
  });
  // The first two name the library by path, bare and in braces. The last two name a driver by its
  // registered name, so the file key is the only thing left in them that can cause the refusal.
  const std::vector<std::string> texts{
      "DRIVER=" + library->string() + ";",
      "DRIVER={" + library->string() + "};",
      "FILEDSN=" + (folder.path() / "x.dsn").string() + ";DRIVER={PostgreSQL Unicode};",
      "DRIVER={PostgreSQL Unicode};SAVEFILE=" + (folder.path() / "saved.dsn").string() + ";",
  };
  const ConnectorError refusal = connect_error(
      K::invalidInput,
      "Name a driver registered with the ODBC driver manager; file paths, FILEDSN and SAVEFILE are not accepted.");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto opened =
        run_on(bed.io, open_odbc_session(odbc_connection(text, "u"), odbc_secret("pw"), false, {bed.pool, &environment}));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), refusal);
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "loaded"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "saved.dsn"));
  EXPECT_EQ(environments, 0);
  // The library does mark when loaded, so its absence above means something.
  const std::string probe = "python3 -c \"import ctypes; ctypes.CDLL('" + library->string() + "')\"";
  // This has to come after the checks above, since it creates the very marker they expect to be
  // absent. Without python3, or if the load fails, the control is left out and the earlier checks
  // stand alone.
  if (tabrix::core::test::has_program("python3") && std::system(probe.c_str()) == 0) {
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "loaded"));
  }
}

// No server or registry is needed, so nothing is skipped: a factory that returns nothing stands
// for a machine without a driver manager.
TEST(OdbcSessionOnServers, AMissingDriverManagerIsReportedOnceAndThenAtOnce) {
  OdbcBed bed;
  int attempts = 0;
  OdbcEnvironment environment([&]() -> std::optional<SQLHENV> {
    ++attempts;
    return std::nullopt;
  });
  const core::Connection c = odbc_connection("DRIVER={PostgreSQL Unicode};Server=127.0.0.1;", "u");
  const ConnectorError missing =
      connect_error(K::clientMissing, "No ODBC driver manager is installed (on macOS and Linux, install unixODBC).");
  // Both opens share one environment object. The first runs the factory and fails, and the second
  // must return the same error from the remembered failure, so attempts ends at 1 and not 2.
  for (int i = 0; i < 2; ++i) {
    const auto opened = run_on(bed.io, open_odbc_session(c, odbc_secret("pw"), false, {bed.pool, &environment}));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), missing);
  }
  EXPECT_EQ(attempts, 1);
}

TEST(OdbcSessionOnServers, ConnectSourceOpensOdbcWithoutANameLookup) {
  ODBC_NEEDS_POSTGRES();
  OdbcBed bed;
  PostgreSqlServer& server = pg_odbc_server();
  // A resolver that fails every name: ODBC never asks it.
  class NoLookups final : public platform::HostResolver {
   public:
    // Counts the request before failing it, so a lookup shows up in asked even if the caller
    // ignored the error.
    asio::awaitable<std::expected<platform::ResolvedAddresses, platform::HostLookupError>> resolve(
        std::string, std::uint16_t) override {
      ++asked;
      co_return std::unexpected(platform::HostLookupError{});
    }
    int asked = 0;
  };
  auto resolver = std::make_shared<NoLookups>();
  const core::Connection c = odbc_connection(pg_odbc_text(server), server.superuser());
  // The resolver is present and only the pool is left out, so the refusal that follows can come
  // from nothing but the missing pool.
  ConnectOptions without_pool{.resolver = resolver, .postgres = {}, .odbc = {}};
  const auto refused = run_on(bed.io, connect_source(odbc_secret(server.password()), c, false, std::move(without_pool)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), connect_error(K::clientMissing, "This build cannot open ODBC connections yet."));
  ConnectOptions options{.resolver = resolver, .postgres = {}, .odbc = {bed.pool, nullptr}};
  const auto opened = run_on(bed.io, connect_source(odbc_secret(server.password()), c, false, std::move(options)));
  ASSERT_TRUE(opened) << odbc_error_text(opened.error());
  EXPECT_EQ(run_on(bed.io, (*opened)->current_user()), std::string("PostgreSQL (odbc_db)"));
  // The count covers both connects, the refused one and the successful one. The host stands inside
  // the connection string, where the driver reads it.
  EXPECT_EQ(resolver->asked, 0);
}

// Once a blocking call has thrown, the state of the driver's handles is unknown, so the session
// must answer from then on with one fixed error. The order matters: the session is broken first
// and then each operation is tried on the same object.
TEST(OdbcSessionOnServers, ACallThatThrowsBreaksTheSessionForGood) {
  ODBC_NEEDS_POSTGRES();
  OdbcBed bed;
  auto session = pg_session(bed);
  const ConnectorError broken = connect_error_from_kind(K::unknown);
  // The thrown text must not reach the user. The error is compared with the plain one for its
  // kind, and the message is checked word for word, so no part of the exception's text can appear
  // in it.
  const auto thrown = run_on(bed.io, run_blocking<int>(*session, [](OdbcConnection&) -> std::expected<int, ConnectorError> {
                               throw std::runtime_error("secret driver text");
                             }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), broken);
  EXPECT_EQ(thrown.error().message, "The database reported an error.");
  // Every later operation that needs the driver is refused without it.
  int reached = 0;
  // The same error alone would not show that the call was withheld, so the function counts its
  // runs. With reached still 0, the refusal came before the driver's connection was handed out.
  const auto later = run_on(bed.io, run_blocking<int>(*session, [&](OdbcConnection&) -> std::expected<int, ConnectorError> {
                              return ++reached;
                            }));
  EXPECT_EQ(later, std::unexpected(broken));
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(run_on(bed.io, session->current_user()), std::unexpected(broken));
  EXPECT_EQ(run_on(bed.io, session->list_database_objects()), std::unexpected(broken));
  EXPECT_EQ(run_on(bed.io, session->describe_object(core::ObjectRef{"orders"}, core::ObjectKind::Table)),
            std::unexpected(broken));
  EXPECT_EQ(test::read_through_session(bed.io, *session, odbc_read("SELECT 1", 10)).outcome, std::unexpected(broken));
  EXPECT_EQ(run_on(bed.io, session->execute_statement("SELECT 1", {})), std::unexpected(broken));
  EXPECT_EQ(run_on(bed.io, session->commit()), std::unexpected(broken));
  EXPECT_EQ(run_on(bed.io, session->rollback()), std::unexpected(broken));
  // What needs no driver still answers.
  EXPECT_EQ(run_on(bed.io, session->list_databases()), std::vector<std::string>());
  // A procedure gets a successful but empty answer even on a broken session, whereas the table of
  // the same name above gets the error. Only the requested kind separates the two cases.
  const auto procedure = run_on(bed.io, session->describe_object(core::ObjectRef{"orders"}, core::ObjectKind::Procedure));
  ASSERT_TRUE(procedure);
  EXPECT_FALSE(*procedure);
  EXPECT_TRUE(run_on(bed.io, session->begin_write()));
}

TEST(OdbcSessionOnServers, CallsOfOneSessionNeverOverlapEvenWhenOneIsDropped) {
  ODBC_NEEDS_POSTGRES();
  OdbcBed bed;
  auto session = pg_session(bed);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::atomic<bool> first_started = false;
  std::atomic<bool> release = false;
  // Runs on a pool thread and stays inside until release is set, so the test decides how long the
  // connection is occupied. Raising inside on entry and keeping the highest value in most makes an
  // overlap visible afterwards as 2.
  auto held = [&](OdbcConnection&) -> std::expected<int, ConnectorError> {
    most = std::max(most.load(), ++inside);
    first_started = true;
    while (!release) std::this_thread::yield();
    --inside;
    return 1;
  };
  auto quick = [&](OdbcConnection&) -> std::expected<int, ConnectorError> {
    most = std::max(most.load(), ++inside);
    --inside;
    return 2;
  };
  // The first call's operation is dropped while its call runs on the pool.
  {
    auto dropped = std::make_unique<asio::awaitable<std::expected<int, ConnectorError>>>(run_blocking<int>(*session, held));
    asio::co_spawn(bed.io, std::move(*dropped), asio::detached);
    // A context that ran out of work in an earlier run stays stopped until it is restarted, and
    // polling it would then do nothing. poll runs what is ready without waiting, which takes the
    // coroutine as far as handing its call to the pool.
    bed.io.restart();
    bed.io.poll();
    while (!first_started) std::this_thread::yield();
  }
  std::optional<std::expected<int, ConnectorError>> second;
  asio::co_spawn(bed.io, run_blocking<int>(*session, quick), [&](std::exception_ptr, std::expected<int, ConnectorError> r) {
    second = r;
  });
  bed.io.restart();
  bed.io.poll();
  // This check must come before release is set. The first call is known to be inside by now, and
  // the second has been polled as far as it can get, so a result here would mean it had run beside
  // the first.
  EXPECT_FALSE(second);  // still waiting for the lock
  // The loop below waits for the second call, which can start only after the first returns.
  // Setting release any later would leave both waiting for ever.
  release = true;
  while (!second) bed.io.run_one();
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(most.load(), 1);
}

TEST(OdbcSessionOnServers, TheCatalogOfPostgresThroughPsqlOdbc) {
  ODBC_NEEDS_POSTGRES();
  OdbcBed bed;
  auto session = pg_session(bed);
  const auto objects = run_on(bed.io, session->list_database_objects());
  ASSERT_TRUE(objects) << odbc_error_text(objects.error());
  const auto has = [&](const SourceObject& wanted) { return std::ranges::find(*objects, wanted) != objects->end(); };
  EXPECT_TRUE(has(SourceObject{"public.orders", core::ObjectKind::Table}));
  EXPECT_TRUE(has(SourceObject{"public.order_notes", core::ObjectKind::View}));
  // For PostgreSQL the quote is the default-constructed one. The MariaDB test further down shows a
  // driver that reports a different character.
  EXPECT_EQ(session->odbc_quote(), OdbcQuote{});

  // The table is described as a view on purpose: the requested kind is carried into the answer and
  // is not used to reject the object.
  const auto described = run_on(bed.io, session->describe_object(core::ObjectRef{"public.orders"}, core::ObjectKind::View));
  ASSERT_TRUE(described) << odbc_error_text(described.error());
  ASSERT_TRUE(*described);
  EXPECT_EQ((*described)->name, "public.orders");
  EXPECT_EQ((*described)->type, core::ObjectKind::View);  // as asked, not as the catalog has it
  // The expected columns come from the same column_info the product code can use, given the ODBC
  // type code as text, such as "4" for id. The sizes and the nullable flag are the ones psqlODBC
  // reports, including 8190 for the unbounded text column.
  std::vector<connect::ColumnDescription> expected{
      column_info(core::SourceType::Odbc, "id", 1, "4", 10, 10, 0, false),
      column_info(core::SourceType::Odbc, "note", 2, "-9", 40, 40, std::nullopt, true),
      column_info(core::SourceType::Odbc, "total", 3, "2", 10, 10, 2, true),
      column_info(core::SourceType::Odbc, "body", 4, "-10", 8190, 8190, std::nullopt, true),
  };
  // The shown type is the driver's own type name followed by the ODBC code in parentheses, so it
  // is set over whatever column_info derived from the code alone.
  expected[0].data_type = "int4 (4)";
  expected[1].data_type = "varchar (-9)";
  expected[2].data_type = "numeric (2)";
  expected[3].data_type = "text (-10)";
  EXPECT_EQ((*described)->columns, expected);
  const auto missing = run_on(bed.io, session->describe_object(core::ObjectRef{"public.missing"}, core::ObjectKind::Table));
  // An object that does not exist is not an error: the call succeeds and holds an empty
  // description.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(run_on(bed.io, session->list_databases()), std::vector<std::string>());
}

TEST(OdbcSessionOnServers, SixThousandTablesListFiveThousand) {
  ODBC_NEEDS_POSTGRES();
  PostgreSqlServer& server = pg_odbc_server();
  server.sql_or_throw("DROP DATABASE IF EXISTS odbc_many;\nCREATE DATABASE odbc_many;\n");
  std::string script;
  // Twelve blocks make 500 tables each, the first 1 to 500 and the last 5501 to 6000. lpad writes
  // the number with four digits, so name order equals number order; without it t10 would sort
  // before t2 and the last listed name could not be predicted.
  for (int from = 1; from <= 6000; from += 500) {
    script += fmt::format(
        "DO $$ BEGIN FOR i IN {}..{} LOOP EXECUTE format('CREATE TABLE t%s (a int)', lpad(i::text, 4, '0')); END LOOP; "
        "END $$;\n",
        from, from + 499);
  }
  server.sql_or_throw(script, "odbc_many");
  OdbcBed bed;
  const core::Connection c = odbc_connection(
      fmt::format("DRIVER={{PostgreSQL Unicode}};Server=127.0.0.1;Port={};Database=odbc_many;SSLMode=require;", server.port()),
      server.superuser());
  auto opened = run_on(bed.io, open_odbc_session(c, odbc_secret(server.password()), false, {bed.pool, nullptr}));
  ASSERT_TRUE(opened) << odbc_error_text(opened.error());
  const auto objects = run_on(bed.io, (*opened)->list_database_objects());
  ASSERT_TRUE(objects) << odbc_error_text(objects.error());
  // The listing is cut without an error. Exactly 5,000 entries running from t0001 to t5000 mean
  // that the first names in order are kept and that no system table takes one of the places.
  ASSERT_EQ(objects->size(), 5000u);
  EXPECT_EQ(objects->front(), (SourceObject{"public.t0001", core::ObjectKind::Table}));
  EXPECT_EQ(objects->back(), (SourceObject{"public.t5000", core::ObjectKind::Table}));
}

TEST(OdbcSessionOnServers, ReadsStopAtTheCapAndAtAGoneConsumer) {
  ODBC_NEEDS_POSTGRES();
  OdbcBed bed;
  auto session = pg_session(bed);
  // The table has five rows and the cap is two, so the outcome counts the rows delivered and not
  // those the statement could have given.
  const auto capped = test::read_through_session(bed.io, *session, odbc_read("SELECT id, note FROM orders ORDER BY id", 2));
  EXPECT_EQ(capped.outcome, (ReadOutcome{2}));
  EXPECT_EQ(capped.rows, (std::vector<TextRow>{{"1", "n1"}, {"2", "n2"}}));
  // The values are listed as low, p while the statement uses @p before @low, so they must be
  // matched by name and put in the order of the markers. The quote in x'y comes back unchanged
  // because it is sent as a value, and the closing semicolon is accepted.
  const auto all = test::read_through_session(
      bed.io, *session,
      odbc_read("SELECT id, total, body, @p FROM orders WHERE id > @low ORDER BY id;", 100,
                {SqlParam{"low", SourceValue(std::int64_t{3})}, SqlParam{"p", SourceValue(std::string("x'y"))}}));
  EXPECT_EQ(all.outcome, (ReadOutcome{2}));
  EXPECT_EQ(all.rows, (std::vector<TextRow>{{"4", "6.00", std::nullopt, "x'y"}, {"5", "7.50", std::nullopt, "x'y"}}));
  // A statement that returns no result set counts as a read of zero rows, not as a failure.
  EXPECT_EQ(test::read_through_session(bed.io, *session, odbc_read("SET TIME ZONE 'UTC'", 10)).outcome, (ReadOutcome{0}));

  // The consumer goes after the first row. The second row may still land in the one-row buffer
  // before the receiver is gone, so the failed send is the second or the third; it counts either way.
  auto [sender, receiver] = platform::make_bounded<TextRow>(bed.io.get_executor(), 1);
  std::optional<TextRow> first;
  // The coroutine owns the receiver through its by-value parameter, so the receiver is destroyed
  // when the coroutine ends after one row, and the sender's next send fails. The lambda captures
  // nothing because its temporary is gone before the coroutine runs; first is passed by reference
  // and outlives it.
  asio::co_spawn(
      bed.io,
      [](RowReceiver r, std::optional<TextRow>& out) -> asio::awaitable<void> { out = co_await r.recv(); }(
          std::move(receiver), first),
      asio::detached);
  const auto dropped = run_on(bed.io, session->run_read(odbc_read("SELECT id FROM orders ORDER BY id", 100), std::move(sender)));
  // A consumer that leaves early ends the read normally, with a count and not an error, so the
  // same session can be used again right after.
  ASSERT_TRUE(dropped) << odbc_error_text(dropped.error());
  EXPECT_TRUE(*dropped == ReadOutcome{2} || *dropped == ReadOutcome{3});
  EXPECT_EQ(first, (TextRow{"1"}));
  // The session goes on after it.
  EXPECT_EQ(test::read_through_session(bed.io, *session, odbc_read("SELECT count(*) FROM orders", 5)).rows,
            (std::vector<TextRow>{{"5"}}));
}

TEST(OdbcSessionOnServers, LongCellsAreCutAndForeignBytesAreAbsent) {
  ODBC_NEEDS_POSTGRES();
  OdbcBed bed;
  auto session = pg_session(bed);
  // Cells are limited to 65,536 bytes. The first has 70,000 and is cut to the limit. The second
  // has 65,535 letters plus a two-byte "é", 65,537 in all, so the cut would leave half a character
  // and the cell becomes absent. The other two are below the limit and stay whole.
  const auto long_cells = test::read_through_session(
      bed.io, *session,
      odbc_read("SELECT repeat('a', 70000), (repeat('a', 65535) || 'é')::varchar(70000), 'café', repeat('b', 40000)", 1));
  ASSERT_TRUE(long_cells.outcome) << odbc_error_text(long_cells.outcome.error());
  ASSERT_EQ(long_cells.rows.size(), 1u);
  EXPECT_EQ(long_cells.rows[0][0], std::string(65536, 'a'));
  EXPECT_EQ(long_cells.rows[0][1], std::nullopt);  // the cut falls inside "é"
  EXPECT_EQ(long_cells.rows[0][2], std::string("café"));
  // A text longer than psqlODBC's nominal text length (8,190 characters) arrives whole.
  EXPECT_EQ(long_cells.rows[0][3], std::string(40000, 'b'));

  // The ANSI driver hands over the bytes of the client's single-byte encoding.
  OdbcOpened ansi = pg_open(bed, false, "ConnSettings={SET client_encoding TO 'LATIN1'};", OdbcRegistry::kPostgresAnsi);
  ASSERT_TRUE(ansi) << odbc_error_text(ansi.error());
  // In LATIN1 "é" is one byte that is not valid UTF-8 by itself, so that cell is absent while the
  // plain ASCII one reads normally. The descending order puts "plain" before "café".
  const auto latin = test::read_through_session(bed.io, **ansi, odbc_read("SELECT t FROM latin ORDER BY t DESC", 10));
  ASSERT_TRUE(latin.outcome) << odbc_error_text(latin.outcome.error());
  EXPECT_EQ(latin.rows, (std::vector<TextRow>{{"plain"}, {std::nullopt}}));
}

// psqlODBC hands over numerics of any width as their digits: past the double range they keep
// them, whatever width the column declares.
TEST(OdbcSessionOnServers, NumericsArriveWithEveryDigit) {
  ODBC_NEEDS_POSTGRES();
  OdbcBed bed;
  auto session = pg_session(bed);
  const auto read = test::read_through_session(
      bed.io, *session,
      odbc_read("SELECT 1e400::numeric, -(repeat('7', 1000)::numeric), 12.5::numeric(10, 2), "
                "(10::numeric ^ 60)::numeric(70, 5), 1.5e300::numeric",
                1));
  ASSERT_TRUE(read.outcome) << odbc_error_text(read.outcome.error());
  ASSERT_EQ(read.rows.size(), 1u);
  // The digits are spelled out from the casts: 1e400 is a 1 and 400 zeros, far above the double
  // limit of about 1.8e308. numeric(10, 2) pads 12.5 to 12.50, numeric(70, 5) adds five decimals
  // to 10^60, and 1.5e300 is 15 followed by 299 zeros.
  const TextRow want{"1" + std::string(400, '0'), "-" + std::string(1000, '7'), "12.50",
                     "1" + std::string(60, '0') + ".00000", "15" + std::string(299, '0')};
  EXPECT_EQ(read.rows[0], want);
  std::vector<std::string> texts;
  for (const std::optional<std::string>& cell : read.rows[0]) texts.push_back(cell.value_or(""));
  // The same texts then go through a comparison with Python's reading of them. The digits are
  // already checked by this point, so a missing python3 only skips this second part.
  if (!test::expect_number_cells_as_python(texts)) GTEST_SKIP() << "python3 is missing";
}

// The steps share one write transaction and build on each other, so their order matters: insert,
// change to NULL, create an index, two refusals, commit, then a delete that is rolled back.
TEST(OdbcSessionOnServers, StatementsCountRowsRefuseListsAndMismatchedMarkers) {
  ODBC_NEEDS_POSTGRES();
  pg_odbc_server().sql_or_throw("DROP TABLE IF EXISTS notes;\nCREATE TABLE notes (id int PRIMARY KEY, v text);\n", "odbc_db");
  OdbcBed bed;
  auto session = pg_session(bed, true);
  ASSERT_TRUE(run_on(bed.io, session->begin_write()));
  // Two values are given for v and the later one wins: the rows become (1, 'b') and (2, 'b@v'),
  // and the count is 2. The '@v' inside quotes is plain text and must not become a marker, or
  // there would be more markers than values.
  const auto inserted = run_on(bed.io, session->execute_statement(
                                           "INSERT INTO notes VALUES (@id, @v), (@id + 1, @v || '@v')",
                                           {SqlParam{"id", SourceValue(std::int64_t{1})}, SqlParam{"v", SourceValue(std::string("a"))},
                                            SqlParam{"v", SourceValue(std::string("b"))}}));
  EXPECT_EQ(inserted, std::uint64_t{2});
  // A typed null is bound like any other value, so row 2 ends up with NULL, and the final listing
  // shows it that way.
  const auto nulled = run_on(bed.io, session->execute_statement("UPDATE notes SET v = @v WHERE id = @id",
                                                                {SqlParam{"v", TypedNull{}}, SqlParam{"id", SourceValue(std::int64_t{2})}}));
  EXPECT_EQ(nulled, std::uint64_t{1});
  // A statement that changes no rows by its nature reports zero and still succeeds.
  EXPECT_EQ(run_on(bed.io, session->execute_statement("CREATE INDEX notes_v ON notes (v)", {})), std::uint64_t{0});
  // A marker of the user's own would take a value meant for another.
  const auto mismatch = run_on(bed.io, session->execute_statement("UPDATE notes SET v = ? WHERE id = @id",
                                                                  {SqlParam{"id", SourceValue(std::int64_t{1})}}));
  // The user's "?" and the one made from @id give two markers for a single value, so the statement
  // is refused instead of being run with values in the wrong places.
  EXPECT_EQ(mismatch, std::unexpected(parameter_count_mismatch_error()));
  // The list holds just one value and is still refused, so the refusal depends on the kind of
  // parameter and not on its length.
  const auto list = run_on(bed.io, session->execute_statement(
                                       "DELETE FROM notes WHERE id = ANY(@ids)",
                                       {SqlParam{"ids", ValueList{{SourceValue(std::int64_t{1})}, connect::ColumnKind::Integer}}}));
  EXPECT_EQ(list, std::unexpected(invalid_value_error("ODBC has no list parameters; send the list delimited.")));
  // Nothing is visible outside the transaction before the commit.
  EXPECT_EQ(pg_odbc_server().sql_or_throw("SELECT count(*) FROM notes;\n", "odbc_db"), "0\n");
  ASSERT_TRUE(run_on(bed.io, session->commit()));
  EXPECT_EQ(pg_odbc_server().sql_or_throw("SELECT id, coalesce(v, 'NULL') FROM notes ORDER BY id;\n", "odbc_db"),
            "1|b\n2|NULL\n");
  // No begin_write comes before this delete, and yet the rollback undoes it: the session is still
  // working in a transaction after the commit, and both rows remain.
  ASSERT_TRUE(run_on(bed.io, session->execute_statement("DELETE FROM notes", {})));
  ASSERT_TRUE(run_on(bed.io, session->rollback()));
  EXPECT_EQ(pg_odbc_server().sql_or_throw("SELECT count(*) FROM notes;\n", "odbc_db"), "2\n");
  const auto failed = run_on(bed.io, session->execute_statement("INSERT INTO missing_table VALUES (1)", {}));
  ASSERT_FALSE(failed);
  // PostgreSQL's own state for a missing table, which the ODBC mapping does not know.
  EXPECT_EQ(failed.error(), (ConnectorError{K::unknown, "The database reported an error.", "42P01", std::nullopt,
                                            std::nullopt}));
}

TEST(OdbcSessionOnServers, ReadSessionsChangeNothingOnTheServerWriteSessionsDo) {
  ODBC_NEEDS_POSTGRES();
  ODBC_NEEDS_MARIADB();
  PostgreSqlServer& pg = pg_odbc_server();
  pg.sql_or_throw("DROP TABLE IF EXISTS marks;\nCREATE TABLE marks (id int);\n", "odbc_db");
  MariaDbServer& maria = MariaDbServer::shared();
  maria.sql_or_throw("CREATE DATABASE IF NOT EXISTS odbc_marks;\nUSE odbc_marks;\nDROP TABLE IF EXISTS marks;\n"
                     "CREATE TABLE marks (id INT);\n");
  const std::string maria_text =
      fmt::format("DRIVER={{{}}};SERVER=127.0.0.1;PORT={};DATABASE=odbc_marks;SSLCA={};SSLVERIFY=1;",
                  OdbcRegistry::kMariaDbUnicode, maria.port(), TestCertificates::get().ca().cert_path.string());
  // Each case carries its own way of counting, which asks the server directly, so the result does
  // not rest on what the ODBC session under test reports.
  const struct {
    const char* driver;
    core::Connection connection;
    std::string password;
    std::function<std::string()> count;
  } cases[] = {
      {"psqlODBC", odbc_connection(pg_odbc_text(pg), pg.superuser()), pg.password(),
       [&] { return pg.sql_or_throw("SELECT count(*) FROM marks;\n", "odbc_db"); }},
      {"MariaDB ODBC", odbc_connection(maria_text, maria.user()), maria.password(),
       [&] { return maria.sql_or_throw("SELECT count(*) FROM odbc_marks.marks;\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    OdbcBed bed;
    // Both kinds of session run against one table, the reading one first. The final count of 1
    // then means that the first added nothing and the second added exactly one row.
    for (const bool writes_allowed : {false, true}) {
      auto opened = run_on(bed.io, open_odbc_session(c.connection, odbc_secret(c.password), writes_allowed,
                                                     {bed.pool, nullptr}));
      ASSERT_TRUE(opened) << odbc_error_text(opened.error());
      OdbcSession& session = **opened;
      const auto inserted = run_on(bed.io, session.execute_statement("INSERT INTO marks VALUES (1)", {}));
      // The read follows the insert on purpose. In a read session it shows that the session is
      // still usable after the server has refused a statement.
      const auto read = test::read_through_session(bed.io, session, odbc_read("SELECT count(*) FROM marks", 5));
      ASSERT_TRUE(read.outcome) << odbc_error_text(read.outcome.error());
      if (!writes_allowed) {
        // The server's own read-only refusal.
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error().code, "25006") << odbc_error_text(inserted.error());
        EXPECT_EQ(read.rows, (std::vector<TextRow>{{"0"}}));
      } else {
        EXPECT_EQ(inserted, std::uint64_t{1});
        // Without this commit the inserted row would be lost when the session closes, and the
        // final count would be 0.
        ASSERT_TRUE(run_on(bed.io, session.commit()));
      }
    }
    EXPECT_EQ(c.count(), "1\n");
  }
}

TEST(OdbcSessionOnServers, MariaDbOdbcListsNamesWithoutSchemasAndReadsRows) {
  ODBC_NEEDS_MARIADB();
  (void)OdbcRegistry::get();
  MariaDbServer& maria = MariaDbServer::shared();
  // The view and table are dropped and made again so that the row checks hold however often the
  // shared server has been used. The view goes first, since it reads from the table.
  maria.sql_or_throw(
      "CREATE DATABASE IF NOT EXISTS odbc_shop;\nUSE odbc_shop;\nDROP VIEW IF EXISTS item_names;\n"
      "DROP TABLE IF EXISTS items;\nCREATE TABLE items (id INT NOT NULL PRIMARY KEY, name VARCHAR(20));\n"
      "INSERT INTO items VALUES (1, 'caf\u00e9'), (2, NULL), (3, 'three');\n"
      "CREATE VIEW item_names AS SELECT name FROM items;\n");
  OdbcBed bed;
  const std::string text = fmt::format(
      "DRIVER={{{}}};SERVER=127.0.0.1;PORT={};DATABASE=odbc_shop;SSLCA={};SSLVERIFY=1;", OdbcRegistry::kMariaDbUnicode,
      maria.port(), TestCertificates::get().ca().cert_path.string());
  auto opened = run_on(bed.io, open_odbc_session(odbc_connection(text, maria.user()), odbc_secret(maria.password()),
                                                 false, {bed.pool, nullptr}));
  ASSERT_TRUE(opened) << odbc_error_text(opened.error());
  OdbcSession& session = **opened;
  const auto objects = run_on(bed.io, session.list_database_objects());
  ASSERT_TRUE(objects) << odbc_error_text(objects.error());
  // MariaDB ODBC lists every database's tables the account sees (a catalog, no schema), each by
  // its name alone.
  const auto listed = [&](const SourceObject& wanted) { return std::ranges::find(*objects, wanted) != objects->end(); };
  EXPECT_TRUE(listed(SourceObject{"item_names", core::ObjectKind::View}));
  EXPECT_TRUE(listed(SourceObject{"items", core::ObjectKind::Table}));
  EXPECT_TRUE(std::ranges::none_of(*objects, [](const SourceObject& o) { return o.name.find('.') != std::string::npos; }));
  const auto described = run_on(bed.io, session.describe_object(core::ObjectRef{"items"}, core::ObjectKind::Table));
  ASSERT_TRUE(described && *described);
  ASSERT_EQ((*described)->columns.size(), 2u);
  EXPECT_EQ((*described)->columns[0].name, "id");
  EXPECT_EQ((*described)->columns[0].kind, connect::ColumnKind::Integer);
  EXPECT_FALSE((*described)->columns[0].is_nullable);
  EXPECT_EQ((*described)->columns[1].kind, connect::ColumnKind::Text);
  const auto read = test::read_through_session(bed.io, session, odbc_read("SELECT id, name FROM items ORDER BY id", 10));
  EXPECT_EQ(read.outcome, (ReadOutcome{3}));
  EXPECT_EQ(read.rows, (std::vector<TextRow>{{"1", "caf\u00e9"}, {"2", std::nullopt}, {"3", "three"}}));

  // A kept read of the table, built as a refresh builds it: MariaDB takes double-quoted names for
  // texts, so every name must be quoted with the back-quote the driver names.
  EXPECT_EQ(session.odbc_quote(), (OdbcQuote{'`', '`'}));
  // The query is read from its JSON form, as a saved one would be: two columns and one filter, id
  // at least 2, with a fixed integer value.
  auto kept = core::json::read_json_text<core::Query>(
      R"({"object":{"name":"items","type":"table"},"columns":["id","name"],)"
      R"("filters":[{"column":"id","operator":"ge","value":{"kind":"fixed","type":"int","value":2}}]})");
  ASSERT_TRUE(kept) << kept.error().to_string();
  // prepare_read takes a clock, and a manual one holds it at a set day. The filter's value is
  // fixed, so the expected statement contains nothing that depends on the date.
  const platform::ManualClock clock(std::chrono::sys_days(std::chrono::year(2024) / 5 / 15));
  core::ConnectionSpec connection;
  connection.source_type = core::SourceType::Odbc;
  auto prepared = run_on(bed.io, prepare_read(session, connection, *kept, 10, clock));
  ASSERT_TRUE(prepared) << odbc_error_text(prepared.error());
  // Names are written into the statement in back-quotes, while the value 2 stays out of it as the
  // parameter @p0. The read that follows binds it and returns rows 2 and 3.
  EXPECT_EQ(prepared->statement, "SELECT `id`, `name` FROM `items` WHERE `id` >= @p0");
  const auto kept_rows = test::read_through_session(bed.io, session, *prepared);
  ASSERT_TRUE(kept_rows.outcome) << odbc_error_text(kept_rows.outcome.error());
  EXPECT_EQ(kept_rows.rows, (std::vector<TextRow>{{"2", std::nullopt}, {"3", "three"}}));
}

}  // namespace odbc_session_test
}  // namespace qvr::connect
