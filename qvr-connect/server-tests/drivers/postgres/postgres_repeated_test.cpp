// A write statement run once per row is prepared once and then only executed: the session keeps
// the last text it prepared under a name of its own. What must hold is that a kept statement
// never runs in place of another text, survives a failed row and a rollback, and that a text the
// server refuses to prepare is never kept.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "drivers/postgres/postgres_test_session.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace qvr::connect {
namespace pg_repeated_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
using tabrix::core::test::PostgreSqlServer;
using tabrix::store::test::run_on;

std::vector<SqlParam> pg_repeated_row(std::int64_t id, std::string v) {
  return {{"id", SourceValue(id)}, {"v", SourceValue(std::move(v))}};
}

TEST(PostgresRepeatedStatements, AKeptStatementRunsOnlyForItsOwnText) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.sql_or_throw("DROP TABLE IF EXISTS qvr_repeated; CREATE TABLE qvr_repeated (id int8 PRIMARY KEY, v text);");
  asio::io_context io;
  const std::unique_ptr<PostgresSession> opened = test::open_test_postgres_session(io, server, "postgres", true);
  PostgresSession& session = *opened;
  const std::string insert = "INSERT INTO qvr_repeated (id, v) VALUES (@id, @v)";
  const std::string update = "UPDATE qvr_repeated SET v = @v WHERE id = @id";
  const auto run = [&](const std::string& sql, std::vector<SqlParam> params) {
    return run_on(io, session.execute_statement(sql, params));
  };

  EXPECT_EQ(run(insert, pg_repeated_row(1, "a")), 1u);
  EXPECT_EQ(run(insert, pg_repeated_row(2, "b")), 1u);
  EXPECT_EQ(run(update, pg_repeated_row(1, "z")), 1u);
  EXPECT_EQ(run(update, pg_repeated_row(7, "none")), 0u);
  EXPECT_EQ(run(insert, pg_repeated_row(3, "c")), 1u);

  // A failed row leaves the kept statement usable.
  const auto duplicate = run(insert, pg_repeated_row(3, "again"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, "23505");
  EXPECT_EQ(run(insert, pg_repeated_row(4, "d")), 1u);

  // A text whose markers the server does not count as the values is refused each time, and never
  // kept in place of the last good one.
  const std::vector<SqlParam> one{{"id", SourceValue(std::int64_t{5})}};
  const std::string own_marker = "INSERT INTO qvr_repeated (id, v) VALUES (@id, $2)";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(own_marker, one),
              std::unexpected(connect_error(ConnectorErrorKind::invalidInput,
                                            "The statement's parameters do not match its text.")));
  }
  // Nor left on the server: the only statement this session holds is the one counting them.
  EXPECT_EQ(run("INSERT INTO qvr_repeated (id, v) SELECT @id, count(*)::text FROM pg_prepared_statements",
                {{"id", SourceValue(std::int64_t{100})}}),
            1u);

  // A rollback undoes the row, not the statement.
  ASSERT_TRUE(run_on(io, session.begin_write()));
  EXPECT_EQ(run(insert, pg_repeated_row(5, "rolled back")), 1u);
  ASSERT_TRUE(run_on(io, session.rollback()));
  EXPECT_EQ(run(insert, pg_repeated_row(6, "f")), 1u);

  EXPECT_EQ(server.sql_or_throw("SELECT id, v FROM qvr_repeated ORDER BY id;"), "1|z\n2|b\n3|c\n4|d\n6|f\n100|1\n");
}

// The kept statements' names are drawn from the session's token source, so bytes fixed beforehand
// give a name known beforehand.
TEST(PostgresRepeatedStatements, TheNamesComeFromTheSessionsTokenSource) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  class FixedTokens final : public platform::TokenSource {
   public:
    void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), std::uint8_t{0x2a}); }
  };
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.sql_or_throw("DROP TABLE IF EXISTS qvr_repeated_names; CREATE TABLE qvr_repeated_names (name text);");
  asio::io_context io;
  PostgresOpenOptions options;
  options.names = std::make_shared<FixedTokens>();
  const std::unique_ptr<PostgresSession> session =
      test::open_test_postgres_session(io, server, "postgres", true, std::move(options));
  EXPECT_EQ(run_on(io, session->execute_statement(
                           "INSERT INTO qvr_repeated_names SELECT name FROM pg_prepared_statements WHERE @n = 1",
                           {{"n", SourceValue(std::int64_t{1})}})),
            1u);
  EXPECT_EQ(server.sql_or_throw("SELECT name FROM qvr_repeated_names;"), "qvr_repeated_2a2a2a2a2a2a2a2b_1\n");
}

}  // namespace pg_repeated_test
}  // namespace qvr::connect
