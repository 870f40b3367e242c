// The statement classifier judged by a real MariaDB server through a read-only MySQL session:
// every text it calls a read runs there, and every text it calls a write is refused there with
// error 1792, the server's own verdict on writing. A write taken for a read would run into 1792
// and fail the test; a read taken for a write would run.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bounded_channel.hpp"
#include "drivers/mysql/mariadb_sessions.hpp"
#include "qvr-connect/drivers/mysql/mysql_session.hpp"
#include "qvr-connect/text/statement_class.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect {
namespace classifier_mariadb_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
using tabrix::core::test::MariaDbServer;
using tabrix::core::test::TestCertificates;
using tabrix::store::test::run_on;

struct MariaDbCorpusCase {
  std::string text;
  StatementKind kind;
  std::string verb;
};

// What the read-only session makes of `text`: "" when it ran, else the error's code.
std::string mariadb_verdict(asio::io_context& io, MySqlSession& session, const std::string& text, bool as_read) {
  if (!as_read) {
    auto ran = run_on(io, session.execute_statement(text, {}));
    return ran ? "" : ran.error().code.value_or(ran.error().message);
  }
  auto [sender, receiver] = platform::make_bounded<TextRow>(io.get_executor(), 64);
  bool drained = false;
  asio::co_spawn(
      io,
      [](RowReceiver r, bool& done) -> asio::awaitable<void> {
        while (co_await r.recv()) {
        }
        done = true;
      }(std::move(receiver), drained),
      asio::detached);
  PreparedRead read;
  read.statement = text;
  read.row_cap = 1000;
  auto outcome = run_on(io, session.run_read(read, std::move(sender)));
  while (!drained) io.run_one();
  return outcome ? "" : outcome.error().code.value_or(outcome.error().message);
}

TEST(ClassifierOnMariaDb, ReadsRunReadOnlyAndWritesAreRefusedThere) {
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message();
  MariaDbServer& server = MariaDbServer::shared();
  server.sql_or_throw(
      "DROP DATABASE IF EXISTS classify;\nCREATE DATABASE classify;\nUSE classify;\n"
      "CREATE TABLE t (id INT PRIMARY KEY, a INT, b VARCHAR(20), k INT);\n"
      "CREATE TABLE u (id INT PRIMARY KEY, t_id INT, amount DECIMAL(10,2), note VARCHAR(20));\n"
      "CREATE TABLE `odd name` (`we``ird` INT);\n"
      "CREATE VIEW v AS SELECT id, a FROM t;\n"
      "INSERT INTO t VALUES (1, 1, 'a', 1), (2, 5, 'bB', 1), (3, 0, 'c1', 2), (4, NULL, NULL, NULL);\n"
      "INSERT INTO u VALUES (1, 1, 10.5, 'x'), (2, 2, 3, NULL);\n");
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  auto opened = test::open_mariadb_session(runtime, server, "classify", false);
  ASSERT_TRUE(opened) << opened.error().message;

  using SK = StatementKind;
  const MariaDbCorpusCase cases[] = {
      {"SELECT 1", SK::Read, "select"},
      {"select id, a, b from t", SK::Read, "select"},
      {"SELECT * FROM t WHERE a > 1 ORDER BY id LIMIT 2", SK::Read, "select"},
      {"SELECT t.id, u.amount FROM t JOIN u ON u.t_id = t.id", SK::Read, "select"},
      {"SELECT t.id FROM t LEFT JOIN u ON u.t_id = t.id WHERE u.id IS NULL", SK::Read, "select"},
      {"SELECT k, count(*) FROM t GROUP BY k HAVING count(*) > 0", SK::Read, "select"},
      {"SELECT id FROM t UNION ALL SELECT id FROM u", SK::Read, "select"},
      {"SELECT * FROM (SELECT id, a FROM t) AS d WHERE d.a IS NOT NULL", SK::Read, "select"},
      {"SELECT id FROM t WHERE id IN (SELECT t_id FROM u)", SK::Read, "select"},
      {"WITH c AS (SELECT id FROM t) SELECT * FROM c", SK::Read, "with"},
      {"SELECT `we``ird` FROM `odd name`", SK::Read, "select"},
      {"SELECT 'INSERT INTO t VALUES (9)' AS s", SK::Read, "select"},
      {"SELECT id -- DELETE FROM t\nFROM t", SK::Read, "select"},
      {"SELECT id /* UPDATE t SET a = 1 */ FROM v", SK::Read, "select"},
      {"SELECT \"a\" AS quoted, 'it\\'s' AS esc", SK::Read, "select"},
      {"SELECT id FROM t # a comment\n", SK::Read, "select"},
      {"(SELECT id FROM t) ORDER BY id", SK::Read, "select"},
      {"INSERT INTO t VALUES (10, 1, 'x', 1)", SK::Write, "insert"},
      {"insert into u (id, t_id) select id + 100, id from t", SK::Write, "insert"},
      {"INSERT INTO t VALUES (1, 1, 'a', 1) ON DUPLICATE KEY UPDATE a = a + 1", SK::Write, "insert"},
      {"UPDATE t SET a = a + 1 WHERE id = 1", SK::Write, "update"},
      {"UPDATE t JOIN u ON u.t_id = t.id SET t.a = 0", SK::Write, "update"},
      {"DELETE FROM t WHERE id = 4", SK::Write, "delete"},
      {"DELETE t FROM t JOIN u ON u.t_id = t.id", SK::Write, "delete"},
      {"REPLACE INTO t VALUES (2, 2, 'r', 2)", SK::Write, "replace"},
      {"UPDATE `odd name` SET `we``ird` = 1", SK::Write, "update"},
  };
  std::size_t reads = 0;
  std::size_t writes = 0;
  for (const MariaDbCorpusCase& entry : cases) {
    const StatementClass verdict = classify_sql_statement(core::SourceType::MySql, entry.text);
    EXPECT_EQ(verdict.kind, entry.kind) << entry.text << " (" << verdict.reason << ")";
    EXPECT_EQ(verdict.verb, entry.verb) << entry.text;
    if (verdict.kind == StatementKind::Read) {
      ++reads;
      EXPECT_EQ(mariadb_verdict(io, **opened, entry.text, true), "") << "classified as a read: " << entry.text;
    } else if (verdict.kind == StatementKind::Write) {
      ++writes;
      EXPECT_EQ(mariadb_verdict(io, **opened, entry.text, false), "1792") << "classified as a write: " << entry.text;
    }
  }
  EXPECT_EQ(reads, 17U);
  EXPECT_EQ(writes, 9U);
  EXPECT_EQ(server.sql_or_throw("SELECT count(*) FROM classify.t;\n"), "4\n");
}

}  // namespace classifier_mariadb_test
}  // namespace qvr::connect
