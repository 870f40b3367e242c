// The statement classifier judged by a real PostgreSQL server: every text of the corpus that the
// classifier calls a read runs in a read-only transaction, and every text it calls a write is
// refused there with SQLSTATE 25006, the server's own verdict on writing. A write that the
// classifier took for a read would run into 25006 here and fail the test.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/text/statement_class.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace qvr::connect {
namespace classifier_oracle_test {

using tabrix::core::test::PostgreSqlServer;

struct CorpusEntry {
  std::string header;  // "Read select", "Refused selectInto 2", …
  std::string text;
  std::size_t line = 0;  // of the header in the corpus file
};

std::vector<CorpusEntry> read_statement_corpus() {
  const std::string data = tabrix::core::test::file_text(std::string(TABRIX_TEST_DATA) + "/statement_corpus.txt");
  std::vector<CorpusEntry> entries;
  std::size_t at = 0;
  std::size_t line = 0;
  while (at < data.size()) {
    const std::size_t end = std::min(data.find('\n', at), data.size());
    const std::string_view row(data.data() + at, end - at);
    ++line;
    if (row.starts_with("#> ")) {
      entries.push_back(CorpusEntry{std::string(row.substr(3)), {}, line});
    } else if (!entries.empty()) {
      entries.back().text.append(row).push_back('\n');
    }
    at = end + 1;
  }
  for (CorpusEntry& entry : entries)
    if (!entry.text.empty()) entry.text.pop_back();
  return entries;
}

std::string statement_class_header(const StatementClass& c) {
  switch (c.kind) {
    case StatementKind::Read:
      return "Read " + c.verb;
    case StatementKind::Write:
      return "Write " + c.verb;
    case StatementKind::Call:
      return "Call " + c.verb;
    case StatementKind::Refused:
      return "Refused " + c.reason + " " + std::to_string(c.line);
  }
  return "?";
}

using PgConnection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

PgResult oracle_exec(PGconn* conn, const std::string& text) { return PgResult(PQexec(conn, text.c_str()), &PQclear); }

// What the server says about `text` in a transaction of its own: "" when it ran, else the SQLSTATE
// and message.
std::string oracle_run(PGconn* conn, const std::string& text) {
  oracle_exec(conn, "BEGIN");
  const PgResult result = oracle_exec(conn, text);
  const ExecStatusType status = PQresultStatus(result.get());
  std::string outcome;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    outcome = std::string(state == nullptr ? "none" : state) + " " + PQresultErrorMessage(result.get());
  }
  oracle_exec(conn, "ROLLBACK");
  return outcome;
}

constexpr const char* kOracleFixture = R"sql(
CREATE TABLE t (id int PRIMARY KEY, a int, b text, k int);
CREATE TABLE u (id int PRIMARY KEY, t_id int, amount numeric, note text);
CREATE TABLE orders (id int PRIMARY KEY, customer text, total numeric, placed date);
CREATE TABLE log (id serial PRIMARY KEY, msg text);
CREATE SCHEMA s;
CREATE TABLE s.items (id serial PRIMARY KEY, name text);
CREATE VIEW v AS SELECT id, a FROM t;
CREATE PROCEDURE p_write(msg text) LANGUAGE sql AS $$ INSERT INTO log (msg) VALUES (msg) $$;
INSERT INTO t VALUES (1, 1, 'a', 1), (2, 5, 'bB', 1), (3, 0, 'c1', 2), (4, NULL, NULL, NULL);
INSERT INTO u VALUES (1, 1, 10.5, 'x'), (2, 2, 3, NULL), (3, 9, 7, 'y');
INSERT INTO orders VALUES (1, 'ann', 12, '2024-01-05'), (2, 'bob', 30, '2024-02-10'), (3, 'ann', 4, '2023-12-31');
INSERT INTO log (msg) VALUES ('first');
INSERT INTO s.items (name) VALUES ('ink');
)sql";

TEST(ClassifierOracle, PostgreSqlReadsRunReadOnlyAndWritesAreRefusedThere) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::plain();
  server.sql_or_throw("DROP DATABASE IF EXISTS classifier_oracle;\nCREATE DATABASE classifier_oracle;\n");
  server.sql_or_throw(kOracleFixture, "classifier_oracle");

  const std::string port = std::to_string(server.port());
  const std::string socket = server.socket_folder().string();
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {socket.c_str(),      port.c_str(), "postgres", server.password().c_str(),
                          "classifier_oracle", nullptr};
  const PgConnection conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  ASSERT_EQ(PQresultStatus(oracle_exec(conn.get(), "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY").get()),
            PGRES_COMMAND_OK);
  // The session is read-only for what follows, and the server says so.
  EXPECT_EQ(oracle_run(conn.get(), "SELECT 1 WHERE current_setting('transaction_read_only') = 'on'"), "");
  ASSERT_EQ(oracle_run(conn.get(), "INSERT INTO log DEFAULT VALUES").substr(0, 5), "25006");

  const std::vector<CorpusEntry> corpus = read_statement_corpus();
  std::size_t reads = 0;
  std::size_t writes = 0;
  for (const CorpusEntry& entry : corpus) {
    const StatementClass verdict = classify_sql_statement(tabrix::core::SourceType::PostgreSql, entry.text);
    EXPECT_EQ(statement_class_header(verdict), entry.header) << "corpus line " << entry.line << ": " << entry.text;
    if (verdict.kind == StatementKind::Read) {
      ++reads;
      EXPECT_EQ(oracle_run(conn.get(), entry.text), "")
          << "classified as a read, corpus line " << entry.line << ": " << entry.text;
    } else if (verdict.kind == StatementKind::Write) {
      ++writes;
      EXPECT_EQ(oracle_run(conn.get(), entry.text).substr(0, 5), "25006")
          << "classified as a write, corpus line " << entry.line << ": " << entry.text;
    }
  }
  EXPECT_GE(corpus.size(), 200u);
  EXPECT_GE(reads, 80u);
  EXPECT_GE(writes, 50u);
}

}  // namespace classifier_oracle_test
}  // namespace qvr::connect
