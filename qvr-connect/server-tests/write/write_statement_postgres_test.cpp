// The generated table writes judged by a real PostgreSQL server: the INSERT, the UPDATE with
// patching, clearing and plain bindings, and the DELETE run with their values bound beside the
// text (untyped, so the server infers each parameter's type from the statement), inside a
// transaction that is committed or rolled back. Values with quotes, an emoji, 28 significant
// digits and a zoned time read back equal.

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/placeholders.hpp"
#include "qvr-connect/write/write_statement.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace qvr::connect {
namespace write_statement_postgres_test {

namespace core = tabrix::core;
using core::Binding;
using core::BindingValueSource;
using core::SourceType;
using core::WriteOperation;
using tabrix::core::test::PostgreSqlServer;

using PgConnection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A patch left out stays nullopt and leaves the choice to the statement builder. In the UPDATE
// below, a New binding without it behaves as patching: row 1 sends NULL for it and the column
// keeps its text. An explicit false makes NULL a value to write.
Binding pg_binding(std::string column, BindingValueSource source, std::optional<bool> patch = std::nullopt) {
  Binding b;
  b.parameter = std::move(column);
  b.source = source;
  b.patch = patch;
  return b;
}

// One change row: the value of each binding by its position (none for NULL).
using PgRowValues = std::map<std::size_t, std::optional<std::string>>;

// Runs `statement` once with the row's values, each marker "@vN" sent as "$N+1".
std::string pg_write(PGconn* conn, const WriteStatement& statement, const PgRowValues& row) {
  // PostgreSQL counts parameters from $1 while the markers count from 0, so "@v0" becomes "$1" and
  // "@v12" becomes "$13". The callback gets the name without the '@' and returns false for a name
  // that does not start with 'v'. After the 'v' it needs digits, since std::stoul throws on
  // anything else.
  const std::string text = substitute_named_markers(tabrix::core::SourceType::PostgreSql, statement.text, '@', [](std::string_view name, std::string& out) {
    if (!name.starts_with('v')) return false;
    out += '$';
    out += std::to_string(std::stoul(std::string(name.substr(1))) + 1);
    return true;
  });
  // These pointers borrow the strings inside `row`, which has to stay alive and unchanged until
  // the statement has run.
  std::vector<const char*> values;
  for (const StatementParameter& p : statement.parameters) {
    // Values go out in the order of the statement's parameters, which need not be the order of the
    // bindings; binding_index leads back to the row's entry. A position absent from the row throws
    // from at(), so a NULL has to be given as an explicit nullopt.
    const std::optional<std::string>& value = row.at(p.binding_index);
    // libpq sends a null pointer as SQL NULL, which keeps it distinct from an empty string.
    values.push_back(value ? value->c_str() : nullptr);
  }
  // The null type array leaves each parameter's type to the server. Null lengths and formats mean
  // zero-terminated text, and the final 0 asks for text results.
  const PgResult result(PQexecParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                     nullptr, nullptr, 0),
                        &PQclear);
  // A failure comes back as the sent text plus the server's message, so a comparison with a row
  // count fails and shows both.
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return text + ": " + PQresultErrorMessage(result.get());
  return PQcmdTuples(result.get());
}

// Gives "ok" for a command without rows, the error message on failure, and otherwise one line per
// row with '|' between columns. A query that finds no rows gives an empty string.
std::string pg_query(PGconn* conn, const std::string& text) {
  const PgResult result(PQexec(conn, text.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_COMMAND_OK) return "ok";
  if (status != PGRES_TUPLES_OK) return PQresultErrorMessage(result.get());
  std::string out;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    for (int c = 0; c < PQnfields(result.get()); ++c) {
      out += c == 0 ? "" : "|";
      // PQgetvalue returns an empty string for NULL too, so only PQgetisnull can tell the two
      // apart.
      out += PQgetisnull(result.get(), r, c) ? "NULL" : PQgetvalue(result.get(), r, c);
    }
    out += "\n";
  }
  return out;
}

TEST(WriteStatementOnPostgres, GeneratedWritesDoWhatTheirBindingsSay) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::plain();
  // Dropping first lets a rerun start from an empty database even when an earlier run left one
  // behind.
  server.sql_or_throw("DROP DATABASE IF EXISTS write_statements;\nCREATE DATABASE write_statements;\n");
  server.sql_or_throw(
      "CREATE SCHEMA \"s.1\";\n"
      "CREATE TABLE \"s.1\".\"w \"\"t\"\"\" (id integer PRIMARY KEY, \"a\"\"b\" text, n numeric(38,10), "
      "at timestamptz, keep text);\n",
      "write_statements");
  // The parameter arrays hold bare pointers, so the port and the socket folder live in named
  // strings until the connection is made.
  const std::string port = std::to_string(server.port());
  const std::string socket = server.socket_folder().string();
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {socket.c_str(), port.c_str(), "postgres", server.password().c_str(), "write_statements",
                          nullptr};
  const PgConnection conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // A timestamptz is printed in the session's zone. With UTC fixed, 12:00:00.123456+02 reads back
  // as 10:00:00.123456+00 on any machine.
  ASSERT_EQ(pg_query(conn.get(), "SET TimeZone = 'UTC'"), "ok");

  // Names are passed raw here; the quoted SQL in this test doubles each inner quote, so w "t"
  // appears there as "w ""t""".
  const ObjectName table{std::string("s.1"), "w \"t\""};
  // A binding's place in this list is its key in the row maps: 0 is id, 3 is at. The Now binding
  // takes its time from the row as well, which is why an exact value can be expected.
  const std::vector<Binding> inserts{pg_binding("id", BindingValueSource::New),
                                     pg_binding("a\"b", BindingValueSource::New),
                                     pg_binding("n", BindingValueSource::Const),
                                     pg_binding("at", BindingValueSource::Now),
                                     pg_binding("keep", BindingValueSource::User)};
  // The column a"b is bound twice: position 0 carries the new value and position 2 the clear
  // marker, "1" to empty the column and "0" to leave it to the patch rule. The key sits at
  // position 1, between them.
  const std::vector<Binding> updates{pg_binding("a\"b", BindingValueSource::New),
                                     pg_binding("id", BindingValueSource::Key),
                                     pg_binding("a\"b", BindingValueSource::Cleared),
                                     pg_binding("n", BindingValueSource::New, false),
                                     pg_binding("keep", BindingValueSource::New, true),
                                     pg_binding("at", BindingValueSource::Const)};
  const std::vector<Binding> deletes{pg_binding("id", BindingValueSource::Key)};
  const auto insert = build_write_statement(SourceType::PostgreSql, WriteOperation::Insert, table, inserts);
  const auto update = build_write_statement(SourceType::PostgreSql, WriteOperation::Update, table, updates);
  const auto remove = build_write_statement(SourceType::PostgreSql, WriteOperation::Delete, table, deletes);
  ASSERT_TRUE(insert && update && remove);

  const std::string rows = "SELECT id, \"a\"\"b\", n, at, keep FROM \"s.1\".\"w \"\"t\"\"\" ORDER BY id";
  // The "@v1" inside this value must come back untouched: markers are replaced in the statement
  // text only, and the value travels separately.
  const std::string emoji = "it's \"\xF0\x9F\x98\x80\" @v1 \\";
  ASSERT_EQ(pg_query(conn.get(), "BEGIN"), "ok");
  EXPECT_EQ(pg_write(conn.get(), *insert,
                     {{0, "1"}, {1, emoji}, {2, "123456789012345678.9012345678"}, {3, "2024-05-15 12:00:00.123456+02"},
                      {4, "k1"}}),
            "1");
  // The number is the smallest step numeric(38,10) can hold, and the missing time checks that an
  // untyped NULL is accepted for a timestamptz column.
  EXPECT_EQ(pg_write(conn.get(), *insert, {{0, "2"}, {1, "x"}, {2, "-0.0000000001"}, {3, std::nullopt}, {4, "k2"}}),
            "1");
  // COMMIT after a failed statement rolls back yet still reports success, so the read that follows
  // is what proves the rows were stored.
  ASSERT_EQ(pg_query(conn.get(), "COMMIT"), "ok");
  EXPECT_EQ(pg_query(conn.get(), rows),
            "1|" + emoji + "|123456789012345678.9012345678|2024-05-15 10:00:00.123456+00|k1\n"
                           "2|x|-0.0000000001|NULL|k2\n");

  ASSERT_EQ(pg_query(conn.get(), "BEGIN"), "ok");
  // Row 1: a NULL for the patching bindings keeps their columns; the non-patching one is written
  // NULL. Row 2: the clear marker empties its column whatever the new value.
  EXPECT_EQ(pg_write(conn.get(), *update,
                     {{0, std::nullopt}, {1, "1"}, {2, "0"}, {3, std::nullopt}, {4, std::nullopt},
                      {5, "2000-01-01 00:00:00+00"}}),
            "1");
  // The marker "1" at position 2 wins over "gone", so a"b ends as NULL. The 1.5 reads back as
  // 1.5000000000 because the column has scale 10.
  EXPECT_EQ(pg_write(conn.get(), *update,
                     {{0, "gone"}, {1, "2"}, {2, "1"}, {3, "1.5"}, {4, "k2 new"}, {5, "2001-02-03 04:05:06+00"}}),
            "1");
  ASSERT_EQ(pg_query(conn.get(), "COMMIT"), "ok");
  const std::string updated =
      "1|" + emoji + "|NULL|2000-01-01 00:00:00+00|k1\n"
                     "2|NULL|1.5000000000|2001-02-03 04:05:06+00|k2 new\n";
  EXPECT_EQ(pg_query(conn.get(), rows), updated);

  // Each whole row is cast to text and joined in id order, so the hash does not depend on the
  // order in which the server scans the table.
  const std::string digest = "SELECT md5(string_agg(t::text, ',' ORDER BY id)) FROM \"s.1\".\"w \"\"t\"\"\" t";
  const std::string before = pg_query(conn.get(), digest);
  ASSERT_EQ(pg_query(conn.get(), "BEGIN"), "ok");
  EXPECT_EQ(pg_write(conn.get(), *remove, {{0, "1"}}), "1");
  ASSERT_EQ(pg_query(conn.get(), "ROLLBACK"), "ok");
  EXPECT_EQ(pg_query(conn.get(), digest), before);
  EXPECT_EQ(pg_query(conn.get(), rows), updated);

  // No transaction is open now, so this delete commits by itself.
  EXPECT_EQ(pg_write(conn.get(), *remove, {{0, "1"}}), "1");
  // A key that matches no row is no error; the statement succeeds with a count of 0.
  EXPECT_EQ(pg_write(conn.get(), *remove, {{0, "7"}}), "0");
  EXPECT_EQ(pg_query(conn.get(), "SELECT id FROM \"s.1\".\"w \"\"t\"\"\""), "2\n");
}

}  // namespace write_statement_postgres_test
}  // namespace qvr::connect
