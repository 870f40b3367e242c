// A PostgreSQL read asks for several batches of its cursor ahead: these tests pin down what the
// consumer and the session see when the result ends on a batch's edge, when the server fails in a
// batch while later ones are asked for already, and when the read runs inside the caller's
// transaction.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/postgres/postgres_test_session.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "values/column_info.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace qvr::connect {
namespace pg_read_window_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
using tabrix::core::test::PostgreSqlServer;
using tabrix::store::test::run_on;
using WindowRead = test::TestSessionRead;

struct WindowSession {
  asio::io_context io;
  std::unique_ptr<PostgresSession> session;
};

std::unique_ptr<WindowSession> window_open(bool writes_allowed) {
  auto out = std::make_unique<WindowSession>();
  out->session = test::open_test_postgres_session(out->io, PostgreSqlServer::tls(), "postgres", writes_allowed);
  return out;
}

WindowRead window_read(WindowSession& s, std::string statement, std::vector<std::string> columns,
                       std::uint64_t cap) {
  PreparedRead read;
  read.statement = std::move(statement);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    read.columns.push_back(column_info(core::SourceType::PostgreSql, columns[i], static_cast<std::int32_t>(i + 1),
                                       "text", std::nullopt, std::nullopt, std::nullopt, true));
  }
  read.row_cap = cap;
  return test::read_through_session(s.io, *s.session, read);
}

// The session answers a plain query at once: nothing of the read is left on the connection.
void expect_window_session_ready(WindowSession& s) {
  auto one = run_on(s.io, query_text_rows(s.session->client(), "SELECT 1::text", {}));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(*one, std::vector<TextRow>{TextRow{"1"}});
}

// Row i of a result counting from 1 is "i": every row arrives once, in order.
void expect_counted_rows(const std::vector<TextRow>& rows, std::size_t count) {
  ASSERT_EQ(rows.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(rows[i], TextRow{std::to_string(i + 1)}) << "row " << i;
  }
}

TEST(PostgresReadWindow, ResultsEndingOnAndBesideBatchEdgesArriveWhole) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = window_open(false);
  const struct {
    std::uint64_t rows;
    std::uint64_t cap;
    std::size_t sent;
  } cases[] = {{0, UINT64_MAX, 0},       {1000, UINT64_MAX, 1000}, {2000, UINT64_MAX, 2000},
               {2001, UINT64_MAX, 2001}, {3999, UINT64_MAX, 3999}, {7000, 2000, 2000},
               {7000, 3001, 3001},       {1, 1, 1},               {5000, 999, 999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, cap " + std::to_string(c.cap));
    WindowRead r = window_read(*s, "SELECT g FROM generate_series(1, " + std::to_string(c.rows) + ") g", {"g"}, c.cap);
    ASSERT_TRUE(r.outcome) << r.outcome.error().message;
    EXPECT_EQ(r.outcome->rows, c.sent);
    expect_counted_rows(r.rows, c.sent);
    EXPECT_FALSE(s->session->client().in_transaction());
  }
  expect_window_session_ready(*s);
}

TEST(PostgresReadWindow, AFailureInALaterBatchIsTheServersFirstError) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = window_open(false);
  // Row 1500 divides by zero while the batches after it are asked for already; those then fail
  // as an aborted transaction, which must not hide the division.
  for (const std::uint64_t failing : {1u, 1500u, 4321u}) {
    SCOPED_TRACE(failing);
    WindowRead r = window_read(
        *s, "SELECT g, 1 / (g - " + std::to_string(failing) + ") AS q FROM generate_series(1, 9000) g", {"g", "q"},
        UINT64_MAX);
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error().code, "22012") << r.outcome.error().message;
    // What was handed over is the rows before the failing one's batch, in order.
    ASSERT_LT(r.rows.size(), failing);
    for (std::size_t i = 0; i < r.rows.size(); ++i) ASSERT_EQ(r.rows[i].front(), std::to_string(i + 1));
    EXPECT_FALSE(s->session->client().in_transaction());
    expect_window_session_ready(*s);
  }
}

TEST(PostgresReadWindow, AReadInsideTheCallersTransactionLeavesItOpen) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = window_open(true);
  ASSERT_TRUE(run_on(s->io, s->session->begin_write()));
  for (int round = 0; round < 2; ++round) {
    WindowRead r = window_read(*s, "SELECT g FROM generate_series(1, 4500) g", {"g"}, UINT64_MAX);
    ASSERT_TRUE(r.outcome) << r.outcome.error().message;
    expect_counted_rows(r.rows, 4500);
    EXPECT_TRUE(s->session->client().in_transaction());
  }
  // The cursor is closed, so the same name serves the next read and the commit succeeds.
  ASSERT_TRUE(run_on(s->io, s->session->commit()));
  EXPECT_FALSE(s->session->client().in_transaction());
  expect_window_session_ready(*s);
}

}  // namespace pg_read_window_test
}  // namespace qvr::connect
