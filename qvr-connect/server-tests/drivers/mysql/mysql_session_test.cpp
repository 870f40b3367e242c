// The MySQL session against a real MariaDB server through Connector/C: its settings, its errors
// from real causes, the values of the binary protocol, the catalog, reads and statements.

#include "qvr-connect/drivers/mysql/mysql_session.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bounded_channel.hpp"
#include "platform/clock.hpp"
#include "platform/deadline.hpp"
#include "drivers/mysql/mariadb_sessions.hpp"
#include "drivers/session_reads.hpp"
#include "drivers/mysql/mysql_values.hpp"
#include "values/column_info.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"
#include "values/number_cells_oracle.hpp"

namespace qvr::connect {
namespace mysql_session_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
using tabrix::core::test::MariaDbServer;
using tabrix::store::test::run_on;
using K = ConnectorErrorKind;
using test::coded_error;
using Opened = std::expected<std::unique_ptr<MySqlSession>, ConnectorError>;
using test::mariadb_connection;
using test::mariadb_secret;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test body. It comes first in each test, before anything touches the server.
#define MYSQL_NEEDS_SERVER() \
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message()

// Opens with the given account and password and runs the opening to its end on the runtime's
// io_context. Failures come back in the result, so a test can check them.
Opened open_with(test::MySqlTestRuntime& runtime, const core::Connection& connection, const std::string& password,
                 bool writes_allowed) {
  return run_on(runtime.io, open_mysql_session(connection, mariadb_secret(password), writes_allowed, runtime.options()));
}

// The shared server's database for these tests, made once.
MariaDbServer& shop_server() {
  MariaDbServer& server = MariaDbServer::shared();
  // A static local is initialized once per process, so the tables are made by whichever test asks
  // first. If the SQL throws, the initialization does not count as done and the next call tries
  // again.
  static const bool made = [&] {
    // Several tests count on exactly these five orders and three objects. A test that writes for
    // good uses a table of its own, and one that leaves such a table behind changes what the
    // catalog test has to drop.
    server.sql_or_throw(
        "DROP DATABASE IF EXISTS shop;\nCREATE DATABASE shop;\nUSE shop;\n"
        "CREATE TABLE Orders (id INT NOT NULL PRIMARY KEY, note VARCHAR(40) NULL, total DECIMAL(10,2),\n"
        "  body LONGTEXT);\n"
        "CREATE TABLE 2024_sales (n INT);\n"
        "CREATE VIEW `open orders` AS SELECT id FROM Orders;\n"
        "INSERT INTO Orders VALUES (1,'a',1.50,NULL),(2,'b',2.00,NULL),(3,'c',3.25,NULL),(4,'d',4.00,NULL),"
        "(5,'e',5.00,NULL);\n");
    return true;
  }();
  (void)made;
  return server;
}

// A session on the shop database, which shop_server() creates first if no test has yet.
Opened open_shop(test::MySqlTestRuntime& runtime, bool writes_allowed) {
  return test::open_mariadb_session(runtime, shop_server(), "shop", writes_allowed);
}

// Fills in only what these tests vary. The cap of 1000 rows is far above the five orders, so it
// matters only where a test passes its own.
PreparedRead mysql_read(std::string statement, std::uint64_t cap = 1000, std::vector<SqlParam> params = {}) {
  PreparedRead read;
  read.statement = std::move(statement);
  read.params = std::move(params);
  read.row_cap = cap;
  return read;
}

using MySqlReadResult = test::TestSessionRead;

// Runs `read` beside a consumer that takes at most `keep` rows and then drops its end of a
// channel of `capacity` rows.
MySqlReadResult read_rows(asio::io_context& io, MySqlSession& session, const PreparedRead& read,
                          std::size_t keep = SIZE_MAX, std::size_t capacity = 4) {
  // The helper takes the capacity before the number of rows to keep, the reverse of this function.
  // Both are std::size_t, so a swap would compile and only change what is tested.
  return test::read_through_session(io, session, read, capacity, keep);
}

TEST(MySqlSession, ReadSessionsAreReadOnlyAndEverySessionRunsInUtc) {
  MYSQL_NEEDS_SERVER();
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  // The same query on both kinds of session: the zone must be +00:00 for each, while tx_read_only
  // is 1 for reading and 0 for writing.
  for (const bool writes : {false, true}) {
    Opened session = open_shop(runtime, writes);
    ASSERT_TRUE(session) << session.error().message;
    MySqlReadResult zone = read_rows(io, **session, mysql_read("SELECT @@session.time_zone, @@session.tx_read_only"));
    ASSERT_TRUE(zone.outcome) << zone.outcome.error().message;
    EXPECT_EQ(zone.rows, (std::vector<TextRow>{{"+00:00", writes ? "0" : "1"}})) << writes;
    EXPECT_EQ((*session)->database(), "shop");
  }
  Opened reading = open_shop(runtime, false);
  ASSERT_TRUE(reading);
  auto insert = run_on(io, (*reading)->execute_statement("INSERT INTO Orders VALUES (9, 'x', 1, NULL)", {}));
  ASSERT_FALSE(insert);
  // 1792 is the server's own refusal of a write in a read-only transaction, so the protection
  // holds on the server and not only in the client.
  EXPECT_EQ(insert.error(), coded_error(K::operationNotAllowed, "1792"));
  // The classifier's reads run there without the refusal.
  MySqlReadResult read = read_rows(io, **reading, mysql_read("SELECT count(*) FROM Orders"));
  ASSERT_TRUE(read.outcome);
  EXPECT_EQ(read.rows, (std::vector<TextRow>{{"5"}}));
}

TEST(MySqlSession, AServerThatGoesQuietFailsTheWaitingCallOnceItsReadLimitPasses) {
  MYSQL_NEEDS_SERVER();
  // A server of its own, so that stopping it stalls no other test.
  MariaDbServer quiet;
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  MySqlOpenOptions options = runtime.options();
  // One second keeps the test short, and it is far below the sixty-second deadline set further
  // down, so the two limits cannot be confused.
  options.read_timeout = std::chrono::seconds(1);
  const core::Connection connection = mariadb_connection(quiet.port(), quiet.user());
  Opened session = run_on(io, open_mysql_session(connection, mariadb_secret(quiet.password()), false, options));
  ASSERT_TRUE(session) << session.error().message;

  // A stop reaches the server's threads in their own time, and one still running could answer the
  // call: nothing is asked before the whole server has stopped.
  ASSERT_EQ(::kill(quiet.pid(), SIGSTOP), 0);
  int stop_status = 0;
  // WUNTRACED makes waitpid return for a child that has stopped and not only for one that has
  // ended. This works because the server is a child of the test process.
  ASSERT_EQ(::waitpid(quiet.pid(), &stop_status, WUNTRACED), quiet.pid());
  ASSERT_TRUE(WIFSTOPPED(stop_status));
  const std::shared_ptr<platform::Clock> clock = platform::real_clock();
  // An awaitable does nothing until it is awaited, so the question goes out only inside
  // with_deadline, when the server is known to stand still.
  auto asking = (*session)->current_user();
  // The outer deadline is there for the test alone: if the read limit did not work, the test would
  // fail after a minute and not hang.
  auto asked = run_on(io, platform::with_deadline(*clock, clock->now() + std::chrono::seconds(60), std::move(asking)));
  ::kill(quiet.pid(), SIGCONT);
  // The two layers tell who gave up. An empty outer result is the test's deadline, and an error in
  // the inner one is the session's read limit. The server was continued before this first check of
  // the outcome, because a failed ASSERT leaves the test at once.
  ASSERT_TRUE(asked) << "the call still waited for the stopped server after a minute";
  ASSERT_FALSE(*asked);
  EXPECT_EQ(asked->error(), connect_error_from_kind(K::unreachable)) << asked->error().message;
}

TEST(MySqlSession, AnEmptyDatabaseOpensTheAccountsDefault) {
  MYSQL_NEEDS_SERVER();
  MariaDbServer& server = shop_server();
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  Opened session = open_with(runtime, mariadb_connection(server.port(), server.user()), server.password(), false);
  ASSERT_TRUE(session) << session.error().message;
  // The session reports an empty name where the server, asked below, answers NULL: this account
  // has no database selected.
  EXPECT_EQ((*session)->database(), "");
  MySqlReadResult read = read_rows(io, **session, mysql_read("SELECT DATABASE()"));
  ASSERT_TRUE(read.outcome);
  EXPECT_EQ(read.rows, (std::vector<TextRow>{{std::nullopt}}));
}

TEST(MySqlSession, RefusesLocalFilesAndSeveralStatements) {
  MYSQL_NEEDS_SERVER();
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  // Opened for writing, so a refusal of the load cannot come from a read-only transaction.
  Opened session = open_shop(runtime, true);
  ASSERT_TRUE(session);
  const tabrix::core::test::TempFolder folder;
  const std::string file = (folder.path() / "rows.txt").string();
  {
    // Closed again before the load is tried, so the row is in the file and a load that was let
    // through would find it.
    std::FILE* out = std::fopen(file.c_str(), "w");
    std::fputs("77\tlocal\n", out);
    std::fclose(out);
  }
  // With and without a column list, as two forms of the same statement. Only the failure is
  // checked and not its code.
  for (const std::string& sql : {"LOAD DATA LOCAL INFILE '" + file + "' INTO TABLE Orders (id, note)",
                                 "LOAD DATA LOCAL INFILE '" + file + "' INTO TABLE Orders"}) {
    auto loaded = run_on(io, (*session)->execute_statement(sql, {}));
    EXPECT_FALSE(loaded) << sql;
  }
  // Asked over the server helper's own connection. No other test uses id 77, so any count but 0
  // comes from the file.
  EXPECT_EQ(shop_server().sql_or_throw("SELECT count(*) FROM shop.Orders WHERE id = 77;\n"), "0\n");

  MySqlReadResult two = read_rows(io, **session, mysql_read("SELECT 1; SELECT 2"));
  ASSERT_FALSE(two.outcome);
  // The server takes the text as one statement and stops with a syntax error at what follows the
  // semicolon, so not even the first SELECT gives a row.
  EXPECT_EQ(two.outcome.error(), coded_error(K::unknown, "1064"));
  EXPECT_TRUE(two.rows.empty());
}

TEST(MySqlSession, ErrorsFromRealCauses) {
  MYSQL_NEEDS_SERVER();
  MariaDbServer& server = shop_server();
  // The account is made afresh, so one left by an earlier run does no harm. It may read 2024_sales
  // only, which lets it open shop and yet be refused Orders. REQUIRE SSL means its login succeeds
  // only over TLS.
  server.sql_or_throw(
      "DROP USER IF EXISTS 'narrow'@'%';\nCREATE USER 'narrow'@'%' IDENTIFIED BY 'narrow-pw' REQUIRE SSL;\n"
      "GRANT SELECT ON shop.`2024_sales` TO 'narrow'@'%';\n");
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;

  // A wrong password and a closed port: session_opening_server_test.cpp.
  Opened narrow = open_with(runtime, mariadb_connection(server.port(), "narrow", "shop"), "narrow-pw", false);
  ASSERT_TRUE(narrow) << narrow.error().message;
  Opened session = open_shop(runtime, false);
  ASSERT_TRUE(session);
  struct Case {
    // The session is part of the case because the permission error needs the narrow account, while
    // the others use the general one.
    MySqlSession* session;
    std::string sql;
    ConnectorError error;
  };
  // A missing table and a missing column are both shapeChanged and differ only in the code. The
  // last case sleeps one second under a limit of 0.01 seconds, so the server itself ends it.
  const Case cases[] = {
      {session->get(), "SELECT * FROM no_such_table", coded_error(K::shapeChanged, "1146")},
      {session->get(), "SELECT no_such_column FROM Orders", coded_error(K::shapeChanged, "1054")},
      {narrow->get(), "SELECT * FROM Orders", coded_error(K::permissionDenied, "1142")},
      {session->get(), "SELEC 1", coded_error(K::unknown, "1064")},
      {session->get(), "SET STATEMENT max_statement_time=0.01 FOR SELECT SLEEP(1)", coded_error(K::timeout, "1969")},
  };
  for (const Case& c : cases) {
    MySqlReadResult read = read_rows(io, *c.session, mysql_read(c.sql));
    ASSERT_FALSE(read.outcome) << c.sql;
    EXPECT_EQ(read.outcome.error(), c.error) << c.sql << ": " << read.outcome.error().message << " "
                                             << read.outcome.error().code.value_or("");
  }
  // The session is usable after each.
  MySqlReadResult after = read_rows(io, **session, mysql_read("SELECT 1"));
  ASSERT_TRUE(after.outcome);
  EXPECT_EQ(after.rows, (std::vector<TextRow>{{"1"}}));
}

TEST(MySqlSession, ValuesOfTheBinaryProtocol) {
  MYSQL_NEEDS_SERVER();
  // The values are picked at the edges: the largest unsigned and the smallest signed 64-bit
  // number, a negative time beyond 24 hours, a byte that is not UTF-8, and a second row that is
  // mostly NULL but has an empty string.
  shop_server().sql_or_throw(
      "USE shop;\nDROP TABLE IF EXISTS typed;\n"
      "CREATE TABLE typed (d DATE, t TIME(6), f FLOAT, g DOUBLE, u BIGINT UNSIGNED, b VARBINARY(8), "
      "dt DATETIME(6), s BIGINT, e ENUM('x','y'), j JSON, dec_col DECIMAL(12,4), bit_col BIT(8), y YEAR);\n"
      "INSERT INTO typed VALUES ('2024-02-29', '-26:03:04.000005', 0.1, 2.5, 18446744073709551615, X'61FF62', "
      "'2024-03-01 13:14:15.123456', -9223372036854775808, 'y', '{\"a\": 1}', -12.5000, b'01000001', 2024);\n"
      "INSERT INTO typed VALUES (NULL, '08:00:00.0005', 3, 3, 0, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL);\n");
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  Opened session = open_shop(runtime, false);
  ASSERT_TRUE(session);
  // Descending by u puts the row with 18446744073709551615 before the one with 0, which fixes the
  // order of the expected rows.
  MySqlReadResult read = read_rows(io, **session, mysql_read("SELECT * FROM typed ORDER BY u DESC"));
  ASSERT_TRUE(read.outcome) << read.outcome.error().message << " " << read.outcome.error().code.value_or("");
  // A DATE comes with a midnight time, and fractions are filled to six digits, so .0005 becomes
  // .000500. The FLOAT reads 0.1 without the digits of its binary value. The byte FF becomes
  // U+FFFD, and b'01000001' is the character A. The literal is split before "b" because b would
  // otherwise count as a hex digit of the escape.
  const std::vector<TextRow> want{
      {"2024-02-29 00:00:00.000000", "-26:03:04.000005", "0.1", "2.5", "18446744073709551615", "a\xEF\xBF\xBD" "b",
       "2024-03-01 13:14:15.123456", "-9223372036854775808", "y", "{\"a\": 1}", "-12.5000", "A", "2024"},
      {std::nullopt, "08:00:00.000500", "3", "3", "0", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(read.rows, want);
  EXPECT_EQ(*read.outcome, ReadOutcome{2});
}

// The widest decimals arrive with every digit, and their cells are the doubles Python's decimal
// makes of those digits: 65 digits stay far inside the double range.
TEST(MySqlSession, TheWidestDecimalsArriveWhole) {
  MYSQL_NEEDS_SERVER();
  // 35 digits before the point and 30 after it make 65, the full width of DECIMAL(65,30).
  const std::string fraction(30, '9');
  const std::string whole(35, '9');
  const auto select_row = [](const std::string& n, const std::string& w) {
    return "SELECT CAST(" + n + " AS DECIMAL(65,30)) AS n, CAST(" + w + " AS DECIMAL(65,0)) AS w";
  };
  // The largest value, the smallest one, and the least step above zero, 29 zeros and a 1. ORDER BY
  // applies to the whole union, so the negative row is expected first although it is written
  // second.
  const std::string statement = select_row(whole + "." + fraction, std::string(65, '9')) + " UNION ALL " +
                                select_row("-" + whole + "." + fraction, "-1" + std::string(64, '0')) + " UNION ALL " +
                                select_row("0." + std::string(29, '0') + "1", "9223372036854775807") + " ORDER BY n";
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  Opened session = open_shop(runtime, false);
  ASSERT_TRUE(session);
  MySqlReadResult read = read_rows(io, **session, mysql_read(statement));
  ASSERT_TRUE(read.outcome) << read.outcome.error().message;
  const std::vector<TextRow> want{
      {"-" + whole + "." + fraction, "-1" + std::string(64, '0')},
      {"0." + std::string(29, '0') + "1", "9223372036854775807"},
      {whole + "." + fraction, std::string(65, '9')},
  };
  // An ASSERT, because the loop below dereferences both cells of each row, and only equality with
  // `want` shows that none is NULL.
  ASSERT_EQ(read.rows, want);
  std::vector<std::string> texts;
  for (const TextRow& row : read.rows) texts.insert(texts.end(), {*row[0], *row[1]});
  // The texts have been compared by now. Without python3 just the number cells stay unchecked, and
  // the test is reported as skipped.
  if (!test::expect_number_cells_as_python(texts)) GTEST_SKIP() << "python3 is missing";
}

TEST(MySqlSession, ParametersReachTheServerWithTheirTypes) {
  MYSQL_NEEDS_SERVER();
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  Opened session = open_shop(runtime, false);
  ASSERT_TRUE(session);
  // Nine digits of fraction, while the server keeps six: the expected .999999 shows that the rest
  // is cut off, as rounding would give 01:30:01.
  const auto at = *core::NaiveDateTime::from_civil(2024, 1, 1, 1, 30, 0, 999'999'999);
  const std::vector<SqlParam> params{
      {"d", SourceDate{*core::NaiveDateTime::from_civil(2024, 2, 29)}},
      {"dto", SourceDateTimeOffset{core::UtcDateTime(at), 7200}},
      {"n", std::int64_t{21}},
      {"dec", *Decimal::parse("0.10")},
      {"b", true},
      {"nul", TypedNull{connect::ColumnKind::Integer}},
  };
  // One value serves every place that names it, so @n gives 21 * 2 and 21 + 21, both 42. The
  // quoted '@n' stays text, and the undeclared name reads as NULL. The time with an offset of 7200
  // seconds arrives as its UTC time, 01:30. The semicolon and comment at the end are accepted.
  MySqlReadResult read = read_rows(
      io, **session,
      mysql_read("SELECT CAST(@d AS DATE), DATE_ADD(CAST(@d AS DATE), INTERVAL 1 DAY), CAST(@dto AS DATETIME(6)), @n * 2, "
                 "@n + @n, CAST(@dec AS CHAR), @b, @nul IS NULL, '@n', @undeclared IS NULL ; -- the end",
                 10, params));
  ASSERT_TRUE(read.outcome) << read.outcome.error().message << " " << read.outcome.error().code.value_or("");
  EXPECT_EQ(read.rows, (std::vector<TextRow>{{"2024-02-29 00:00:00.000000", "2024-03-01 00:00:00.000000",
                                               "2024-01-01 01:30:00.999999", "42", "42", "0.10", "1", "1", "@n",
                                               "1"}}));
  // A list is refused on both paths, reading and executing, with the same error.
  const std::vector<SqlParam> list{{"ids", ValueList{{std::int64_t{1}, std::int64_t{2}}, connect::ColumnKind::Integer}}};
  const ConnectorError no_lists =
      connect_error(K::invalidInput, "MySQL has no list parameters; send the list delimited.");
  MySqlReadResult listed = read_rows(io, **session, mysql_read("SELECT id FROM Orders WHERE id IN (@ids)", 10, list));
  ASSERT_FALSE(listed.outcome);
  EXPECT_EQ(listed.outcome.error(), no_lists);
  auto executed = run_on(io, (*session)->execute_statement("DELETE FROM Orders WHERE id IN (@ids)", list));
  ASSERT_FALSE(executed);
  // The session is read-only, so a DELETE that got as far as running would give 1792. This error
  // shows that the list was refused first.
  EXPECT_EQ(executed.error(), no_lists);
}

TEST(MySqlSession, MarkersTheRewriteDidNotWriteAreRefusedAndThoseTheServerReadsAsTextAreLeft) {
  MYSQL_NEEDS_SERVER();
  shop_server().sql_or_throw(
      "USE shop;\nDROP TABLE IF EXISTS noted;\nCREATE TABLE noted (id INT PRIMARY KEY, note TEXT, n INT);\n"
      "INSERT INTO noted VALUES (1, NULL, NULL);\n");
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  Opened session = open_shop(runtime, true);
  ASSERT_TRUE(session);
  const ConnectorError mismatch = connect_error(K::invalidInput, "The statement's parameters do not match its text.");
  const std::vector<SqlParam> one{{"id", std::int64_t{1}}};
  // A marker of the text's own.
  MySqlReadResult own = read_rows(io, **session, mysql_read("SELECT id FROM Orders WHERE id = ? OR id = @id", 10, one));
  // The text has a ? of its own, and @id becomes another: two markers for one value.
  ASSERT_FALSE(own.outcome);
  EXPECT_EQ(own.outcome.error(), mismatch);
  // Markers in an escaped string and in comments stay as written, an apostrophe in a comment
  // shields nothing, and each value is bound where the server reads code.
  const std::vector<SqlParam> values{{"n", std::int64_t{7}}, {"id", std::int64_t{1}}};
  ASSERT_TRUE(run_on(io, (*session)->begin_write()));
  // For the server the backslash escapes the apostrophe, so the string runs on to the next one and
  // holds x', @n, with a space at the end. Code resumes at n = @n. The names after #, and inside
  // the block comment, are not replaced, which leaves two places for the two values.
  auto updated = run_on(io, (*session)->execute_statement(
                                "UPDATE noted SET note = 'x\\', @n, ', n = @n -- don't forget\nWHERE id = @id # @n\n/* @id */",
                                values));
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(*updated, 1U);
  ASSERT_TRUE(run_on(io, (*session)->commit()));
  // Read over another connection, which sees the row only because of the commit. The note still
  // holds @n as text, while the column n got 7.
  EXPECT_EQ(shop_server().sql_or_throw("SELECT CONCAT(note, '|', n) FROM shop.noted;\n"), "x', @n, |7\n");
  // The catalog test expects exactly the three objects of shop, and it does not drop this table
  // itself.
  shop_server().sql_or_throw("DROP TABLE shop.noted;\n");
}

TEST(MySqlSession, ReadsStopAtTheCapAndWhenTheConsumerLeaves) {
  MYSQL_NEEDS_SERVER();
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  Opened session = open_shop(runtime, false);
  ASSERT_TRUE(session);
  // The cap of 2 is below the five orders, so the read ends by the cap and the outcome counts just
  // the rows sent.
  MySqlReadResult capped = read_rows(io, **session, mysql_read("SELECT id FROM Orders ORDER BY id", 2));
  ASSERT_TRUE(capped.outcome);
  EXPECT_EQ(*capped.outcome, ReadOutcome{2});
  EXPECT_EQ(capped.rows, (std::vector<TextRow>{{"1"}, {"2"}}));

  // A channel of one row: the second row waits for room until the consumer has left.
  MySqlReadResult left = read_rows(io, **session, mysql_read("SELECT id FROM Orders ORDER BY id", 100), 1, 1);
  ASSERT_TRUE(left.outcome);
  // The consumer keeps one row and the channel has room for one, so what it received stays at one
  // even though the outcome counts two.
  EXPECT_EQ(left.rows, (std::vector<TextRow>{{"1"}}));
  // The row whose send failed counts; nothing is sent after it.
  EXPECT_EQ(*left.outcome, ReadOutcome{2});

  // DO gives no result set at all. That is a read of zero rows and not an error.
  MySqlReadResult none = read_rows(io, **session, mysql_read("DO 1"));
  ASSERT_TRUE(none.outcome);
  EXPECT_EQ(*none.outcome, ReadOutcome{0});
  EXPECT_TRUE(none.rows.empty());

  // The session is ready for the next operation after each early end.
  MySqlReadResult all = read_rows(io, **session, mysql_read("SELECT id FROM Orders ORDER BY id;  "));
  ASSERT_TRUE(all.outcome);
  EXPECT_EQ(*all.outcome, ReadOutcome{5});
}

TEST(MySqlSession, AReadThatEndsEarlyStopsTheServersQueryAndTheSessionGoesOn) {
  MYSQL_NEEDS_SERVER();
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  Opened session = open_shop(runtime, false);
  ASSERT_TRUE(session);
  // Read to its end, or drained, this result takes minutes.
  const std::string huge = "SELECT seq, seq * 2 FROM seq_1_to_1000000000";
  // Each case leaves one limit open and sets the other to 10, so both must end with the same ten
  // rows while only one cause can have stopped the read.
  const struct {
    const char* how;
    std::uint64_t cap;
    std::size_t keep;
  } cases[] = {{"the consumer leaves", UINT64_MAX, 10}, {"the cap is reached", 10, SIZE_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // The time covers the stopped read and the one after it, since draining the rest of the result
    // could be put off until the next query.
    const auto started = std::chrono::steady_clock::now();
    MySqlReadResult stopped = read_rows(io, **session, mysql_read(huge, c.cap), c.keep);
    ASSERT_TRUE(stopped.outcome) << stopped.outcome.error().message;
    ASSERT_EQ(stopped.rows.size(), 10u);
    EXPECT_EQ(stopped.rows.back(), (TextRow{"10", "20"}));
    // Run on the same session, so it succeeds only if nothing of the stopped result is left on the
    // connection.
    MySqlReadResult next = read_rows(io, **session, mysql_read("SELECT COUNT(*) FROM Orders"));
    ASSERT_TRUE(next.outcome) << next.outcome.error().message;
    EXPECT_EQ(next.rows, (std::vector<TextRow>{{"5"}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Nothing of the huge read runs on the server any more.
    EXPECT_EQ(shop_server().sql_or_throw("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                         "'%seq_1_to_1000000000%' AND ID <> CONNECTION_ID();\n"),
              "0\n");
  }
}

TEST(MySqlSession, StatementsCountMatchedRowsInOneTransaction) {
  MYSQL_NEEDS_SERVER();
  // A table of its own, made anew, so the counts do not depend on other tests and the five orders
  // stay as they are.
  shop_server().sql_or_throw(
      "USE shop;\nDROP TABLE IF EXISTS counted;\nCREATE TABLE counted (id INT PRIMARY KEY, v INT);\n"
      "INSERT INTO counted VALUES (1, 10), (2, 10), (3, 30);\n");
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  Opened session = open_shop(runtime, true);
  ASSERT_TRUE(session);
  ASSERT_TRUE(run_on(io, (*session)->begin_write()));
  const std::vector<SqlParam> ten{{"v", std::int64_t{10}}};
  // Rows 1 and 2 hold 10 and are set to 10. The one value fills both places of @v.
  auto same = run_on(io, (*session)->execute_statement("UPDATE counted SET v = @v WHERE v = @v", ten));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(*same, 2U);  // matched, though nothing changed
  // Each of the next two statements uses one of these and ignores the other: a value the text does
  // not name is no mismatch.
  const std::vector<SqlParam> set{{"v", std::int64_t{5}}, {"none", TypedNull{connect::ColumnKind::Integer}}};
  auto changed = run_on(io, (*session)->execute_statement("UPDATE counted SET v = @v WHERE id <> 99", set));
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 3U);
  auto nulled = run_on(io, (*session)->execute_statement("UPDATE counted SET v = @none WHERE id = 3", set));
  ASSERT_TRUE(nulled);
  EXPECT_EQ(*nulled, 1U);
  auto nothing = run_on(io, (*session)->execute_statement("UPDATE counted SET v = 1 WHERE id = 99", {}));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0U);
  // Takes back both updates at once, so the table is again 10, 10, 30. It also ends the
  // transaction, and the session can begin another.
  ASSERT_TRUE(run_on(io, (*session)->rollback()));
  EXPECT_EQ(shop_server().sql_or_throw("SELECT v FROM shop.counted ORDER BY id;\n"), "10\n10\n30\n");
  ASSERT_TRUE(run_on(io, (*session)->begin_write()));
  ASSERT_TRUE(run_on(io, (*session)->execute_statement("UPDATE counted SET v = @v WHERE id = 3", ten)));
  ASSERT_TRUE(run_on(io, (*session)->commit()));
  // Only row 3 was changed in the second transaction, from 30 to 10, and the commit makes that
  // visible to the other connection.
  EXPECT_EQ(shop_server().sql_or_throw("SELECT v FROM shop.counted ORDER BY id;\n"), "10\n10\n10\n");
}

TEST(MySqlSession, TheCatalogOfTheSessionsDatabase) {
  MYSQL_NEEDS_SERVER();
  // A second database with a known name, to show that the list goes beyond the session's own and
  // that a name qualified with it is not found below.
  shop_server().sql_or_throw("DROP DATABASE IF EXISTS zoo;\nCREATE DATABASE zoo;\n");
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  Opened session = open_shop(runtime, false);
  ASSERT_TRUE(session);
  auto user = run_on(io, (*session)->current_user());
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, shop_server().user() + "@%");

  auto databases = run_on(io, (*session)->list_databases());
  ASSERT_TRUE(databases);
  // The server's own list, other tests' databases included, without the system schemas.
  std::vector<std::string> shown;
  // The expected list is built from the server's answer, one name to a line, because other tests
  // may have made databases of their own.
  std::istringstream lines(shop_server().sql_or_throw("SHOW DATABASES;\n"));
  for (std::string line; std::getline(lines, line);) {
    if (line != "mysql" && line != "information_schema" && line != "performance_schema" && line != "sys") {
      shown.push_back(line);
    }
  }
  // Sorted by bytes, so the session's list has to come in that order too.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(*databases, shown);
  EXPECT_NE(std::find(databases->begin(), databases->end(), "zoo"), databases->end());

  // Other tests may have left these tables, depending on the order of the run. They have to go
  // before the exact list is checked.
  shop_server().sql_or_throw("USE shop;\nDROP TABLE IF EXISTS typed;\nDROP TABLE IF EXISTS counted;\n");
  auto objects = run_on(io, (*session)->list_database_objects());
  ASSERT_TRUE(objects);
  // In the order of the query: the catalog's collation ignores letter case.
  EXPECT_EQ(*objects, (std::vector<SourceObject>{{"\"2024_sales\"", core::ObjectKind::Table},
                                                 {"\"open orders\"", core::ObjectKind::View},
                                                 {"Orders", core::ObjectKind::Table}}));

  // The qualifier is written in other letters than the database was created with. The object is
  // still found, and the description carries the name as it was asked for.
  auto described = run_on(io, (*session)->describe_object({"SHOP.Orders", core::ObjectKind::Table}, core::ObjectKind::Table));
  ASSERT_TRUE(described);
  ASSERT_TRUE(*described);
  EXPECT_EQ((*described)->name, "SHOP.Orders");
  EXPECT_EQ((*described)->type, core::ObjectKind::Table);
  ASSERT_EQ((*described)->columns.size(), 4U);
  const auto& columns = (*described)->columns;
  EXPECT_EQ(columns[0], column_info(core::SourceType::MySql, "id", 1, "int", std::nullopt, 10, 0, false));
  EXPECT_EQ(columns[1], column_info(core::SourceType::MySql, "note", 2, "varchar", 40, std::nullopt, std::nullopt, true));
  EXPECT_EQ(columns[2], column_info(core::SourceType::MySql, "total", 3, "decimal", std::nullopt, 10, 2, true));
  // The length is 2147483647, the largest signed 32-bit number, which is less than LONGTEXT can
  // hold on the server.
  EXPECT_EQ(columns[3], column_info(core::SourceType::MySql, "body", 4, "longtext", 2147483647, std::nullopt,
                                    std::nullopt, true));

  struct Absent {
    core::ObjectRef object;
    core::ObjectKind kind;
  };
  // In turn: a kind that is not the object's, a database that lacks it, a table asked for as a
  // view, a view asked for as a table, and a name that does not exist.
  const Absent absent[] = {
      {{"Orders", core::ObjectKind::Table}, core::ObjectKind::Procedure},
      {{"zoo.Orders", core::ObjectKind::Table}, core::ObjectKind::Table},
      {{"Orders", core::ObjectKind::View}, core::ObjectKind::View},
      {{"\"open orders\"", core::ObjectKind::Table}, core::ObjectKind::Table},
      {{"missing", core::ObjectKind::Table}, core::ObjectKind::Table},
  };
  for (const Absent& a : absent) {
    auto got = run_on(io, (*session)->describe_object(a.object, a.kind));
    // An absent object is a successful answer with nothing in it; an error would mean that the
    // catalog could not be asked.
    ASSERT_TRUE(got) << a.object.name;
    EXPECT_FALSE(*got) << a.object.name;
  }
  auto view = run_on(io, (*session)->describe_object({"\"open orders\"", core::ObjectKind::View}, core::ObjectKind::View));
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->name, "\"open orders\"");
  EXPECT_EQ((*view)->columns.size(), 1U);
}

TEST(MySqlSession, DescribesAQueryWithoutRunningIt) {
  MYSQL_NEEDS_SERVER();
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  // Opened for writing, so nothing but describing itself keeps the INSERT below from adding a row.
  Opened session = open_shop(runtime, true);
  ASSERT_TRUE(session);
  const std::vector<SqlParam> params{{"min", std::int64_t{1}}};
  auto described = run_on(io, (*session)->describe_query(
                                  "SELECT id, note, total, body, b'1' AS flag, CAST(1 AS DATE) AS d, 2.5e0 AS g "
                                  "FROM Orders WHERE id > @min;",
                                  params));
  ASSERT_TRUE(described) << described.error().message;
  ASSERT_TRUE(*described);
  std::vector<std::string> got;
  // Each column becomes one line of text, with a word for each optional field that is set, so a
  // missing word in the expected list means an empty field.
  for (const connect::ColumnDescription& column : **described) {
    got.push_back(column.name + " " + std::to_string(column.ordinal) + " " + column.data_type +
                  (column.is_nullable ? " null" : " not null") + (column.max_length ? " length" : "") +
                  (column.precision ? " precision" : ""));
  }
  // This differs from the catalog's description of the same table: id counts as nullable and has
  // no precision, and body and the bit value both come out as varchar. No column has a length.
  EXPECT_EQ(got, (std::vector<std::string>{"id 1 int null", "note 2 varchar null", "total 3 decimal null",
                                           "body 4 varchar null", "flag 5 varchar null", "d 6 date null",
                                           "g 7 double null"}));
  EXPECT_EQ((**described)[0],
            column_info(core::SourceType::MySql, "id", 1, "int", std::nullopt, std::nullopt, std::nullopt, true));
  auto insert = run_on(io, (*session)->describe_query("INSERT INTO Orders (id) VALUES (@min)", params));
  ASSERT_TRUE(insert && *insert);
  // A statement without a result set is described by an empty list, which is not the same as no
  // description.
  EXPECT_TRUE((*insert)->empty());
  EXPECT_EQ(shop_server().sql_or_throw("SELECT count(*) FROM shop.Orders;\n"), "5\n");
  auto bad = run_on(io, (*session)->describe_query("SELECT * FROM nowhere", {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), coded_error(K::shapeChanged, "1146"));
}

TEST(MySqlSession, ASessionEndsCleanlyWithItsIoContextAndPoolWhileItsCallStillRuns) {
  MYSQL_NEEDS_SERVER();
  MariaDbServer& server = shop_server();
  // Stands outside the block, because the coroutine holds a reference to it and is destroyed only
  // with the runtime.
  bool resumed = false;
  {
    // Declared before the session, so on leaving the block the session would go first and the
    // runtime after it.
    test::MySqlTestRuntime runtime;
    Opened session = open_shop(runtime, true);
    ASSERT_TRUE(session) << session.error().message;
    // The session and the flag are passed as parameters and not captured: the lambda object is
    // gone after this statement, while the coroutine's frame keeps its parameters.
    asio::co_spawn(
        runtime.io,
        [](MySqlSession& s, bool& done) -> asio::awaitable<void> {
          // The text and the empty list are locals of the coroutine, so they last as long as the
          // call that is waiting on them.
          const std::string sql = "DO SLEEP(1.25)";
          const std::vector<SqlParam> none;
          auto sleeping = s.execute_statement(sql, none);
          (void)co_await std::move(sleeping);
          done = true;
        }(**session, resumed),
        asio::detached);
    // poll() runs what is ready and returns without waiting, which is enough to start the call.
    // The io_context is not run again after this, so the completion has no chance to resume the
    // coroutine.
    runtime.io.poll();
    // The call is on the pool once the server runs it.
    bool running = false;
    for (int i = 0; i < 1000 && !running; ++i) {
      // The pattern is anchored at the start of the statement, so this query, which begins with
      // SELECT, does not find itself. The answer is a word to search for, which does not depend on
      // how the output is laid out.
      running = server
                    .sql_or_throw("SELECT IF(count(*) > 0, 'call-running', 'call-waiting') FROM "
                                  "information_schema.PROCESSLIST WHERE INFO LIKE 'DO SLEEP(1.25%';\n")
                    .find("call-running") != std::string::npos;
    }
    ASSERT_TRUE(running);
    // Ends the session while the server is still sleeping, which is the situation the test is
    // about. The check above makes sure that the call had really begun.
    session->reset();
    // The pool is joined here, with the call and the connection's close, before the io_context
    // its completion was bound for ends; under ASan a pool that outlived it would be caught.
  }
  // The coroutine was destroyed where it waited and did not run on, so nothing after the co_await
  // touched the session that was already gone.
  EXPECT_FALSE(resumed);
}

}  // namespace mysql_session_test
}  // namespace qvr::connect
