// The generated table reads judged by a real PostgreSQL server: for every filter operator over
// columns of seven kinds in a table and columns of hostile names, with values rich in "%", "_",
// "!", "[", quotes, backslashes and NULLs, the statement's rows (bound as the PostgreSQL
// placeholders send them) must be exactly the rows the local row filter keeps when it runs over
// every row's texts. Text values hold no lower-case letters: the local filters compare texts
// without regard to case, the server (no locale) byte for byte.

#include <libpq-fe.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/postgres/postgres_test_session.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "import/object_read.hpp"
#include "query/column_selection.hpp"
#include "query/placeholders.hpp"
#include "values/type_words.hpp"
#include "tabrix-core/json/form.hpp"
#include "import/local_filter_ids.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace qvr::connect {
namespace object_read_postgres_test {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::FilterOperator;
using core::SourceType;
using tabrix::core::test::PostgreSqlServer;

using PgConnection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

constexpr const char* kReadFixture = R"(
CREATE TABLE "a""b" (id integer, "t x" text, "é" integer, "n.1" numeric(12,2), "b!" boolean, "d[" date,
                     "ts'" timestamp, "tz\" timestamptz);
INSERT INTO "a""b" VALUES
 (1, '50%', 5, 12.50, true, '2024-01-31', '2024-01-31 23:59:59', '2024-01-31 22:00:00+00'),
 (2, '5_0', -3, -0.01, false, '2023-12-31', '2023-12-31 00:00:00', '2024-02-01 01:00:00+02'),
 (3, '!', 0, 0, NULL, '2024-02-29', NULL, '2024-01-31 23:30:00-01'),
 (4, '[X]', NULL, 99.99, true, NULL, '2024-02-29 12:00:00.5', NULL),
 (5, '''Q''', 12, NULL, false, '2024-01-01', '2024-01-01 00:00:00', '2023-12-31 23:00:00+00'),
 (6, '\', 7, 1000.00, true, '2000-02-29', '1999-12-31 23:59:59.999999', '2000-01-01 00:00:00+14'),
 (7, '%_!', 100, 12.5, false, '2024-01-31', '2024-01-31 00:00:00', '2024-01-31 00:00:00+00'),
 (8, NULL, 3, -7.25, true, '2024-03-01', '2024-03-01 08:00:00', '2024-03-01 08:00:00-08'),
 (9, '', 50, 0.01, NULL, '1970-01-01', '1970-01-01 00:00:00', '1970-01-01 00:00:00+00'),
 (10, 'AB%C', 50, 50.00, true, '2024-01-30', '2024-01-30 23:59:59', '2024-01-30 23:59:59+00'),
 (11, '"', -20, -0.00, false, '2024-02-01', '2024-02-01 00:00:00', '2024-02-01 00:00:00+00'),
 (12, 'X[Y]Z', 8, 7.77, true, '2024-12-31', '2024-12-31 23:59:59', '2025-01-01 00:00:00+01'),
 (13, 'É\_', 1, 1.00, false, '2024-06-15', '2024-06-15 12:30:00', '2024-06-15 12:30:00+05:30');
)";

connect::ColumnDescription pg_column(std::string name, ColumnKind kind) {
  connect::ColumnDescription c;
  c.name = std::move(name);
  c.kind = kind;
  return c;
}

core::Filter pg_filter(const std::string& column, FilterOperator op, const std::string& input_json) {
  core::Filter f{column, op, std::nullopt};
  if (!input_json.empty()) f.value = core::json::read_json_text<core::InputValue>(input_json).value();
  return f;
}

std::vector<SourceRow> pg_rows(PGconn* conn, const std::string& text,
                                                             const std::vector<const char*>& values,
                                                             std::string& error) {
  const PgResult result(PQexecParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                     nullptr, nullptr, 0),
                        &PQclear);
  std::vector<SourceRow> rows;
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    error = text + ": " + PQresultErrorMessage(result.get());
    return rows;
  }
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    SourceRow row;
    for (int c = 0; c < PQnfields(result.get()); ++c) {
      if (PQgetisnull(result.get(), r, c)) {
        row.emplace_back();
      } else {
        row.emplace_back(PQgetvalue(result.get(), r, c));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The described columns of the fixture's tables, the id first.
connect::ObjectDescription pg_read_description() {
  connect::ObjectDescription description;
  description.type = core::ObjectKind::Table;
  description.columns = {pg_column("id", ColumnKind::Integer),      pg_column("t x", ColumnKind::Text),
                         pg_column("\xC3\xA9", ColumnKind::Integer), pg_column("n.1", ColumnKind::Decimal),
                         pg_column("b!", ColumnKind::Boolean),       pg_column("d[", ColumnKind::Date),
                         pg_column("ts'", ColumnKind::DateTime),     pg_column("tz\\", ColumnKind::DateTimeOffset)};
  return description;
}

// Every filter operator over every column kind, with values rich in wildcards, quotes and
// backslashes, and one read of several filters.
std::vector<std::vector<core::Filter>> pg_filter_cases() {
  const auto text = [](const std::string& v) {
    return fmt::format(R"({{"kind":"fixed","type":"text","value":"{}"}})", v);
  };
  const auto typed = [](std::string_view type, const std::string& v) {
    return fmt::format(R"({{"kind":"fixed","type":"{}","value":{}}})", type, v);
  };
  const auto typed_list = [](std::string_view type, const std::string& list) {
    return fmt::format(R"({{"kind":"fixed","type":"{}","values":[{}]}})", type, list);
  };
  const FilterOperator comparisons[] = {FilterOperator::Eq, FilterOperator::Ne, FilterOperator::Gt,
                                        FilterOperator::Ge, FilterOperator::Lt, FilterOperator::Le};
  std::vector<std::vector<core::Filter>> cases;
  for (const std::string v : {"%", "_", "!", "[", "'Q'", "\\\\", "50%", "5_", "[X", "%_!", "\\\"", "X[Y]Z", "\xC3\x89\\\\_", ""}) {
    for (const FilterOperator op : comparisons) cases.push_back({pg_filter("t x", op, text(v))});
    if (!v.empty()) {
      cases.push_back({pg_filter("t x", FilterOperator::StartsWith, text(v))});
      cases.push_back({pg_filter("t x", FilterOperator::Contains, text(v))});
    }
  }
  cases.push_back({pg_filter("t x", FilterOperator::In, typed_list("text", R"("%","'Q'","\\","AB%C")"))});
  cases.push_back({pg_filter("t x", FilterOperator::Between, typed_list("text", R"("!","5_0")"))});
  const struct {
    std::string column;
    std::string_view type;
    std::vector<std::string> values;
    std::string between;
    std::string list;
  } typed_columns[] = {
      {"\xC3\xA9", "int", {"-3", "0", "50"}, "-3,12", "5,50,-20"},
      {"n.1", "decimal", {"12.5", "-0.01", "0"}, "\"-1\",\"12.5\"", "\"12.50\",\"0.01\",\"7.77\""},
      {"b!", "bool", {"true", "false"}, "false,true", "true"},
      {"d[", "date", {"\"2024-01-31\"", "\"2024-02-29\""}, "\"2024-01-01\",\"2024-02-29\"",
       "\"2024-01-31\",\"1970-01-01\""},
      {"ts'", "datetime", {"\"2024-01-31T23:59:59\"", "\"2024-02-29T12:00:00.5\""},
       "\"2024-01-01T00:00:00\",\"2024-02-01T00:00:00\"", "\"2024-01-31T00:00:00\",\"1970-01-01T00:00:00\""},
      {"tz\\", "datetime", {"\"2024-01-31T23:00:00\"", "\"2024-01-31T00:00:00\""},
       "\"2024-01-31T00:00:00\",\"2024-02-01T00:00:00\"", "\"2024-01-31T22:00:00\",\"2024-02-01T00:00:00\""},
  };
  for (const auto& c : typed_columns) {
    for (const std::string& v : c.values) {
      for (const FilterOperator op : comparisons) cases.push_back({pg_filter(c.column, op, typed(c.type, v))});
    }
    cases.push_back({pg_filter(c.column, FilterOperator::Between, typed_list(c.type, c.between))});
    cases.push_back({pg_filter(c.column, FilterOperator::In, typed_list(c.type, c.list))});
    cases.push_back({pg_filter(c.column, FilterOperator::IsBlank, "")});
  }
  cases.push_back({pg_filter("t x", FilterOperator::IsBlank, "")});
  // Several filters at once keep their parameters in the order the text names them.
  cases.push_back({pg_filter("\xC3\xA9", FilterOperator::Between, typed_list("int", "0,50")),
                   pg_filter("t x", FilterOperator::Contains, text("%")),
                   pg_filter("d[", FilterOperator::Ge, typed("date", "\"2024-01-01\""))});
  return cases;
}

TEST(ObjectReadOnPostgres, GeneratedFiltersKeepWhatTheLocalFilterKeeps) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::plain();
  server.sql_or_throw("DROP DATABASE IF EXISTS object_reads;\nCREATE DATABASE object_reads;\n");
  server.sql_or_throw(kReadFixture, "object_reads");
  const std::string port = std::to_string(server.port());
  const std::string socket = server.socket_folder().string();
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {socket.c_str(), port.c_str(), "postgres", server.password().c_str(), "object_reads", nullptr};
  const PgConnection conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  PQclear(PQexec(conn.get(), "SET TimeZone = 'UTC'"));

  const connect::ObjectDescription description = pg_read_description();

  // Every row as the driver reads it: each column cast to text under its own name.
  const std::vector<std::string> projection = text_projection_items(SourceType::PostgreSql, description.columns).value();
  std::string error;
  const auto all_rows = pg_rows(conn.get(), fmt::format("SELECT {} FROM \"a\"\"b\"", fmt::join(projection, ", ")),
                                {}, error);
  ASSERT_EQ(all_rows.size(), 13u) << error;

  const std::vector<std::vector<core::Filter>> cases = pg_filter_cases();

  const core::UtcDateTime now(core::NaiveDateTime::from_civil(2024, 5, 15, 10).value());
  std::size_t kept_somewhere = 0;
  for (const std::vector<core::Filter>& filters : cases) {
    core::Query read;
    read.object = core::ObjectRef{"\"a\"\"b\"", core::ObjectKind::Table};
    read.columns = {"id"};
    read.filters = filters;
    auto prepared = build_object_read(SourceType::PostgreSql, read, description, std::nullopt, 1000, now);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    const RewrittenStatement bound =
        rewrite_named_parameters(tabrix::core::SourceType::PostgreSql, prepared->statement, '@', prepared->params, PlaceholderStyle::PostgreSql);
    std::vector<std::string> texts;
    for (const ParamValue& value : bound.values) texts.push_back(value_type_and_text(std::get<SourceValue>(value)).text);
    std::vector<const char*> pointers;
    for (const std::string& t : texts) pointers.push_back(t.c_str());
    const auto server_rows = pg_rows(conn.get(), bound.text, pointers, error);
    ASSERT_TRUE(error.empty()) << error;
    std::vector<std::string> server_ids;
    for (const auto& row : server_rows) server_ids.push_back(*row[0]);
    std::sort(server_ids.begin(), server_ids.end());

    const std::vector<std::string> local_ids = test::local_filter_ids(description, filters, all_rows, now);
    EXPECT_EQ(server_ids, local_ids) << bound.text << " with " << fmt::format("{}", fmt::join(texts, " | "));
    if (!server_ids.empty() && server_ids.size() < all_rows.size()) ++kept_somewhere;
  }
  // The cases tell rows apart: most keep some rows and drop others.
  EXPECT_GT(kept_somewhere, cases.size() / 2);
}

// The same reads through the session, as the import runs them: `build_object_read`'s read handed
// to `run_read` as it is, over a TLS connection, the rows taken off the row channel. The local
// answer runs over the rows the session itself streams for a read of every column without filters,
// so quoting, LIKE escapes, parameter order, the wrapping SELECT and the texts the session hands on
// are all judged. The fixture stands in two tables of hostile names, one in a schema whose name
// holds a dot and a quote.
TEST(ObjectReadOnPostgres, SessionReadsKeepWhatTheLocalFilterKeeps) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.sql_or_throw("DROP DATABASE IF EXISTS object_session_reads;\nCREATE DATABASE object_session_reads;\n");
  server.sql_or_throw(std::string(kReadFixture) +
                          "CREATE SCHEMA \"q.s\"\"\"; CREATE TABLE \"q.s\"\"\".\"x y\" AS SELECT * FROM \"a\"\"b\";\n",
                      "object_session_reads");

  boost::asio::io_context io;
  const std::unique_ptr<PostgresSession> session =
      test::open_test_postgres_session(io, server, "object_session_reads", false);

  const connect::ObjectDescription description = pg_read_description();
  const core::UtcDateTime now(core::NaiveDateTime::from_civil(2024, 5, 15, 10).value());
  // Every row the session streams for `read`; the failure's message when it fails.
  const auto session_rows = [&](const core::Query& read, std::string& error) {
    std::vector<SourceRow> rows;
    auto prepared = build_object_read(SourceType::PostgreSql, read, description, std::nullopt, 1000, now);
    if (!prepared) {
      error = prepared.error().message;
      return rows;
    }
    // The statement filters by itself: no filter is left for the rows.
    if (!prepared->filters.empty()) {
      error = "filters left for the rows";
      return rows;
    }
    test::TestSessionRead read_rows = test::read_through_session(io, *session, *prepared);
    const std::expected<ReadOutcome, ConnectorError>& outcome = read_rows.outcome;
    rows = std::move(read_rows.rows);
    if (!outcome) {
      error = outcome.error().message;
    } else if (outcome->rows != rows.size()) {
      error = "the outcome counts " + std::to_string(outcome->rows) + " rows, the channel carried " +
              std::to_string(rows.size());
    }
    return rows;
  };

  const std::vector<std::vector<core::Filter>> cases = pg_filter_cases();
  for (const std::string object : {"\"a\"\"b\"", "\"q.s\"\"\".\"x y\""}) {
    SCOPED_TRACE(object);
    core::Query whole;
    whole.object = core::ObjectRef{object, core::ObjectKind::Table};
    for (const connect::ColumnDescription& column : description.columns) whole.columns.push_back(column.name);
    std::string error;
    const std::vector<SourceRow> all_rows = session_rows(whole, error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(all_rows.size(), 13u);

    std::size_t kept_somewhere = 0;
    for (const std::vector<core::Filter>& filters : cases) {
      core::Query read;
      read.object = whole.object;
      read.columns = {"id"};
      read.filters = filters;
      const std::vector<SourceRow> rows = session_rows(read, error);
      ASSERT_TRUE(error.empty()) << error;
      std::vector<std::string> session_ids;
      for (const SourceRow& row : rows) {
        ASSERT_EQ(row.size(), 1u);
        session_ids.push_back(row[0].value_or("NULL"));
      }
      std::sort(session_ids.begin(), session_ids.end());
      const std::vector<std::string> local_ids = test::local_filter_ids(description, filters, all_rows, now);
      EXPECT_EQ(session_ids, local_ids) << build_object_read(SourceType::PostgreSql, read, description, std::nullopt,
                                                             1000, now)
                                               ->statement;
      if (!session_ids.empty() && session_ids.size() < all_rows.size()) ++kept_somewhere;
    }
    EXPECT_GT(kept_somewhere, cases.size() / 2);
  }
}

}  // namespace object_read_postgres_test
}  // namespace qvr::connect
