// The generated table reads judged by real servers: for every filter operator over the column
// kinds of a table (and columns) of hostile names, with values rich in "%", "_", "!", "[", quotes,
// backslashes (which MySQL strings would read as escapes, were values ever written into the text)
// and NULLs, a read through the driver's session, as the import runs it (`build_object_read`'s
// read handed to `run_read` as it is, over TLS, the rows taken off the row channel), must keep
// exactly the rows the local row filter keeps over the rows the session streams for a read of
// every column without filters. So quoting, LIKE escapes, parameter order, the wrapping SELECT and
// the texts the session hands on are all judged. Text values hold no lower-case letters: the local
// filters compare texts without regard to case, the servers (a binary collation, no locale) byte
// for byte. On PostgreSQL the statements are also run through libpq, bound as its placeholders
// send them.

#include <libpq-fe.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/postgres/postgres_test_session.hpp"
#include "drivers/server_drivers.hpp"
#include "import/local_filter_ids.hpp"
#include "import/object_read.hpp"
#include "query/column_selection.hpp"
#include "query/placeholders.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "values/type_words.hpp"

namespace qvr::connect {
namespace object_read_server_test {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::FilterOperator;
using core::SourceType;
using tabrix::core::test::PostgreSqlServer;

using PgConnection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

constexpr const char* kMariaDbReadFixture = R"(
CREATE TABLE `a``b` (id INT, `t x` VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin, `é` INT,
                     `n.1` DECIMAL(12,2));
INSERT INTO `a``b` VALUES
 (1, '50%', 5, 12.50), (2, '5_0', -3, -0.01), (3, '!', 0, 0), (4, '[X]', NULL, 99.99),
 (5, '''Q''', 12, NULL), (6, '\\', 7, 1000.00), (7, '%_!', 100, 12.5), (8, NULL, 3, -7.25), (9, '', 50, 0.01),
 (10, 'AB%C', 50, 50.00), (11, '"', -20, -0.00), (12, 'X[Y]Z', 8, 7.77), (13, 'É\\_', 1, 1.00),
 (14, '\\%', 2, 2.00), (15, '''', 4, 4.00);
)";

constexpr const char* kPostgresReadFixture = R"(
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

connect::ColumnDescription read_column(std::string name, ColumnKind kind) {
  connect::ColumnDescription c;
  c.name = std::move(name);
  c.kind = kind;
  return c;
}

core::Filter read_filter(const std::string& column, FilterOperator op, const std::string& input_json) {
  core::Filter f{column, op, std::nullopt};
  if (!input_json.empty()) f.value = core::json::read_json_text<core::InputValue>(input_json).value();
  return f;
}

std::string text_input(const std::string& v) { return fmt::format(R"({{"kind":"fixed","type":"text","value":"{}"}})", v); }
std::string typed_input(std::string_view type, const std::string& v) {
  return fmt::format(R"({{"kind":"fixed","type":"{}","value":{}}})", type, v);
}
std::string typed_list_input(std::string_view type, const std::string& list) {
  return fmt::format(R"({{"kind":"fixed","type":"{}","values":[{}]}})", type, list);
}

// A column of a kind other than text, and the values its filters compare with.
struct TypedColumn {
  std::string column;
  std::string_view type;
  std::vector<std::string> values;
  std::string between;
  std::string list;
};

// One driver's table of hostile names: where it stands, its rows and the filters over it.
struct ReadRig {
  const test::ServerDriver* driver;
  std::string database;
  std::string fixture;
  // The table's name and, on servers that have schemas, a copy's in a schema of a hostile name.
  std::vector<std::string> objects;
  connect::ObjectDescription description;
  std::size_t rows;
  // The texts of "t x" that its filters compare with (as JSON string contents).
  std::vector<std::string> texts;
  std::vector<TypedColumn> typed;
  // The third filter of the read of several filters.
  core::Filter last_of_several;
  // A row of every column as the session streams it, at its place among all rows.
  std::optional<std::pair<std::size_t, SourceRow>> streamed_row;
};

connect::ObjectDescription table_description(std::vector<connect::ColumnDescription> columns) {
  connect::ObjectDescription description;
  description.type = core::ObjectKind::Table;
  description.columns = std::move(columns);
  return description;
}

// The texts both fixtures hold and many near them, as JSON string contents.
const std::vector<std::string> kSharedTexts{"%",  "_",   "!",    "[",     "'Q'",           "\\\\", "50%",
                                            "5_", "[X",  "%_!",  "\\\"",  "X[Y]Z", "\xC3\x89\\\\_"};

const std::vector<TypedColumn> kNumberColumns{
    {"\xC3\xA9", "int", {"-3", "0", "50"}, "-3,12", "5,50,-20"},
    {"n.1", "decimal", {"12.5", "-0.01", "0"}, "\"-1\",\"12.5\"", "\"12.50\",\"0.01\",\"7.77\""},
};

ReadRig mariadb_read_rig() {
  std::vector<std::string> texts = kSharedTexts;
  texts.insert(texts.end(), {"\\\\%", "'", ""});
  return {&test::mariadb_driver(),
          "object_reads",
          kMariaDbReadFixture,
          {"\"a`b\""},
          table_description({read_column("id", ColumnKind::Integer), read_column("t x", ColumnKind::Text),
                             read_column("\xC3\xA9", ColumnKind::Integer), read_column("n.1", ColumnKind::Decimal)}),
          15,
          std::move(texts),
          kNumberColumns,
          read_filter("n.1", FilterOperator::Ge, typed_input("decimal", "\"0\"")),
          std::pair<std::size_t, SourceRow>{5, SourceRow{"6", "\\", "7", "1000.00"}}};
}

// The described columns of the PostgreSQL fixture's tables, the id first.
connect::ObjectDescription postgres_read_description() {
  return table_description({read_column("id", ColumnKind::Integer),      read_column("t x", ColumnKind::Text),
                            read_column("\xC3\xA9", ColumnKind::Integer), read_column("n.1", ColumnKind::Decimal),
                            read_column("b!", ColumnKind::Boolean),       read_column("d[", ColumnKind::Date),
                            read_column("ts'", ColumnKind::DateTime),     read_column("tz\\", ColumnKind::DateTimeOffset)});
}

ReadRig postgres_read_rig() {
  std::vector<std::string> texts = kSharedTexts;
  texts.push_back("");
  std::vector<TypedColumn> typed = kNumberColumns;
  typed.insert(typed.end(),
               {
                   {"b!", "bool", {"true", "false"}, "false,true", "true"},
                   {"d[", "date", {"\"2024-01-31\"", "\"2024-02-29\""}, "\"2024-01-01\",\"2024-02-29\"",
                    "\"2024-01-31\",\"1970-01-01\""},
                   {"ts'", "datetime", {"\"2024-01-31T23:59:59\"", "\"2024-02-29T12:00:00.5\""},
                    "\"2024-01-01T00:00:00\",\"2024-02-01T00:00:00\"", "\"2024-01-31T00:00:00\",\"1970-01-01T00:00:00\""},
                   {"tz\\", "datetime", {"\"2024-01-31T23:00:00\"", "\"2024-01-31T00:00:00\""},
                    "\"2024-01-31T00:00:00\",\"2024-02-01T00:00:00\"", "\"2024-01-31T22:00:00\",\"2024-02-01T00:00:00\""},
               });
  return {&test::postgres_driver(),
          "object_session_reads",
          std::string(kPostgresReadFixture) +
              "CREATE SCHEMA \"q.s\"\"\"; CREATE TABLE \"q.s\"\"\".\"x y\" AS SELECT * FROM \"a\"\"b\";\n",
          {"\"a\"\"b\"", "\"q.s\"\"\".\"x y\""},
          postgres_read_description(),
          13,
          std::move(texts),
          std::move(typed),
          read_filter("d[", FilterOperator::Ge, typed_input("date", "\"2024-01-01\"")),
          std::nullopt};
}

// Every filter operator over every column kind of `rig`, and one read of several filters.
std::vector<std::vector<core::Filter>> read_filter_cases(const ReadRig& rig) {
  const FilterOperator comparisons[] = {FilterOperator::Eq, FilterOperator::Ne, FilterOperator::Gt,
                                        FilterOperator::Ge, FilterOperator::Lt, FilterOperator::Le};
  std::vector<std::vector<core::Filter>> cases;
  for (const std::string& v : rig.texts) {
    for (const FilterOperator op : comparisons) cases.push_back({read_filter("t x", op, text_input(v))});
    if (!v.empty()) {
      cases.push_back({read_filter("t x", FilterOperator::StartsWith, text_input(v))});
      cases.push_back({read_filter("t x", FilterOperator::Contains, text_input(v))});
    }
  }
  cases.push_back({read_filter("t x", FilterOperator::In, typed_list_input("text", R"("%","'Q'","\\","AB%C")"))});
  cases.push_back({read_filter("t x", FilterOperator::Between, typed_list_input("text", R"("!","5_0")"))});
  for (const TypedColumn& c : rig.typed) {
    for (const std::string& v : c.values) {
      for (const FilterOperator op : comparisons) cases.push_back({read_filter(c.column, op, typed_input(c.type, v))});
    }
    cases.push_back({read_filter(c.column, FilterOperator::Between, typed_list_input(c.type, c.between))});
    cases.push_back({read_filter(c.column, FilterOperator::In, typed_list_input(c.type, c.list))});
    cases.push_back({read_filter(c.column, FilterOperator::IsBlank, "")});
  }
  cases.push_back({read_filter("t x", FilterOperator::IsBlank, "")});
  // Several filters at once keep their parameters in the order the text names them.
  cases.push_back({read_filter("\xC3\xA9", FilterOperator::Between, typed_list_input("int", "0,50")),
                   read_filter("t x", FilterOperator::Contains, text_input("%")), rig.last_of_several});
  return cases;
}

class ObjectReadOnServer : public testing::TestWithParam<ReadRig> {};

TEST_P(ObjectReadOnServer, SessionReadsKeepWhatTheLocalFilterKeeps) {
  const ReadRig& rig = GetParam();
  const test::ServerDriver& driver = *rig.driver;
  if (!driver.installed()) GTEST_SKIP() << driver.missing_message();
  driver.make_database(rig.database);
  driver.sql(rig.database, rig.fixture);
  const std::unique_ptr<test::ServerSession> opened = driver.open(rig.database, false);

  const connect::ObjectDescription& description = rig.description;
  const core::UtcDateTime now(core::NaiveDateTime::from_civil(2024, 5, 15, 10).value());
  // Every row the session streams for `read`; the failure's message when it fails.
  const auto session_rows = [&](const core::Query& read, std::string& error) {
    std::vector<SourceRow> rows;
    auto prepared = build_object_read(driver.type, read, description, std::nullopt, 1000, now);
    if (!prepared) {
      error = prepared.error().message;
      return rows;
    }
    // The statement filters by itself: no filter is left for the rows.
    if (!prepared->filters.empty()) {
      error = "filters left for the rows";
      return rows;
    }
    test::TestSessionRead read_rows = test::read_through_session(opened->io(), opened->session(), *prepared);
    const std::expected<ReadOutcome, ConnectorError>& outcome = read_rows.outcome;
    rows = std::move(read_rows.rows);
    if (!outcome) {
      error = prepared->statement + ": " + outcome.error().message;
    } else if (outcome->rows != rows.size()) {
      error = "the outcome counts " + std::to_string(outcome->rows) + " rows, the channel carried " +
              std::to_string(rows.size());
    }
    return rows;
  };

  const std::vector<std::vector<core::Filter>> cases = read_filter_cases(rig);
  for (const std::string& object : rig.objects) {
    SCOPED_TRACE(object);
    core::Query whole;
    whole.object = core::ObjectRef{object, core::ObjectKind::Table};
    for (const connect::ColumnDescription& column : description.columns) whole.columns.push_back(column.name);
    std::string error;
    const std::vector<SourceRow> all_rows = session_rows(whole, error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(all_rows.size(), rig.rows);
    if (rig.streamed_row) {
      EXPECT_EQ(all_rows[rig.streamed_row->first], rig.streamed_row->second);
    }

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
      EXPECT_EQ(session_ids, local_ids)
          << build_object_read(driver.type, read, description, std::nullopt, 1000, now)->statement;
      if (!session_ids.empty() && session_ids.size() < all_rows.size()) ++kept_somewhere;
    }
    // The cases tell rows apart: most keep some rows and drop others.
    EXPECT_GT(kept_somewhere, cases.size() / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ObjectReadOnServer, testing::Values(mariadb_read_rig(), postgres_read_rig()),
                         [](const testing::TestParamInfo<ReadRig>& info) { return std::string(info.param.driver->name); });

std::vector<SourceRow> pg_rows(PGconn* conn, const std::string& text, const std::vector<const char*>& values,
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

// The statements themselves, bound as the PostgreSQL placeholders send them, run through libpq
// over the unix socket of a server without TLS, the rows read as the driver reads them.
TEST(ObjectReadOnPostgres, GeneratedFiltersKeepWhatTheLocalFilterKeeps) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::plain();
  server.sql_or_throw("DROP DATABASE IF EXISTS object_reads;\nCREATE DATABASE object_reads;\n");
  server.sql_or_throw(kPostgresReadFixture, "object_reads");
  const std::string port = std::to_string(server.port());
  const std::string socket = server.socket_folder().string();
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {socket.c_str(), port.c_str(), "postgres", server.password().c_str(), "object_reads", nullptr};
  const PgConnection conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  PQclear(PQexec(conn.get(), "SET TimeZone = 'UTC'"));

  const ReadRig rig = postgres_read_rig();
  const connect::ObjectDescription& description = rig.description;

  // Every row as the driver reads it: each column cast to text under its own name.
  const std::vector<std::string> projection = text_projection_items(SourceType::PostgreSql, description.columns).value();
  std::string error;
  const auto all_rows = pg_rows(conn.get(), fmt::format("SELECT {} FROM \"a\"\"b\"", fmt::join(projection, ", ")),
                                {}, error);
  ASSERT_EQ(all_rows.size(), 13u) << error;

  const std::vector<std::vector<core::Filter>> cases = read_filter_cases(rig);

  const core::UtcDateTime now(core::NaiveDateTime::from_civil(2024, 5, 15, 10).value());
  std::size_t kept_somewhere = 0;
  for (const std::vector<core::Filter>& filters : cases) {
    core::Query read;
    read.object = core::ObjectRef{"\"a\"\"b\"", core::ObjectKind::Table};
    read.columns = {"id"};
    read.filters = filters;
    auto prepared = build_object_read(SourceType::PostgreSql, read, description, std::nullopt, 1000, now);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    const RewrittenStatement bound = rewrite_named_parameters(tabrix::core::SourceType::PostgreSql, prepared->statement,
                                                              '@', prepared->params, PlaceholderStyle::PostgreSql);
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

}  // namespace object_read_server_test
}  // namespace qvr::connect
