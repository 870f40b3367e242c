// The generated table reads judged by a real MariaDB server through the MySQL session: for every
// filter operator over text, integer and decimal columns of hostile names in a table whose name
// needs back-quotes, with values rich in "%", "_", "!", "[", quotes and backslashes (which MySQL
// strings would read as escapes, were values ever written into the text), the session's rows must
// be exactly the rows the local row filter keeps over the rows the session streams unfiltered.
// The text column compares bytes (a binary collation) and its values hold no lower-case letters:
// the local filters compare texts without regard to case.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/postgres/postgres_test_session.hpp"
#include "import/local_filter_ids.hpp"
#include "drivers/mysql/mariadb_sessions.hpp"
#include "qvr-connect/drivers/mysql/mysql_session.hpp"
#include "import/object_read.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect {
namespace object_read_mariadb_test {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::FilterOperator;
using core::SourceType;
using tabrix::core::test::MariaDbServer;
using tabrix::core::test::TestCertificates;

// The raw string hands backslashes to the server untouched, and MySQL's own string reading then
// halves them: '\\' stores one backslash, and 'É\\_' stores three characters. A doubled single
// quote stores one, so row 5 holds 'Q' with its quotes. The row checks in the test rely on these
// 15 rows and on the values of row 6.
constexpr const char* kMariaDbReadFixture = R"(
CREATE TABLE `a``b` (id INT, `t x` VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin, `é` INT,
                     `n.1` DECIMAL(12,2));
INSERT INTO `a``b` VALUES
 (1, '50%', 5, 12.50), (2, '5_0', -3, -0.01), (3, '!', 0, 0), (4, '[X]', NULL, 99.99),
 (5, '''Q''', 12, NULL), (6, '\\', 7, 1000.00), (7, '%_!', 100, 12.5), (8, NULL, 3, -7.25), (9, '', 50, 0.01),
 (10, 'AB%C', 50, 50.00), (11, '"', -20, -0.00), (12, 'X[Y]Z', 8, 7.77), (13, 'É\\_', 1, 1.00),
 (14, '\\%', 2, 2.00), (15, '''', 4, 4.00);
)";

connect::ColumnDescription mdb_column(std::string name, ColumnKind kind) {
  connect::ColumnDescription c;
  c.name = std::move(name);
  c.kind = kind;
  return c;
}

// An empty `input_json` leaves the filter without a value, which is how the IsBlank cases are
// built.
core::Filter mdb_filter(const std::string& column, FilterOperator op, const std::string& input_json) {
  core::Filter f{column, op, std::nullopt};
  if (!input_json.empty()) f.value = core::json::read_json_text<core::InputValue>(input_json).value();
  return f;
}

std::vector<std::vector<core::Filter>> mdb_filter_cases() {
  // The value goes between the JSON quotes as it is, so callers must pass it already escaped for
  // JSON. The C++ literal "\\\\" is two backslashes here and one backslash once the JSON is read.
  const auto text = [](const std::string& v) {
    return fmt::format(R"({{"kind":"fixed","type":"text","value":"{}"}})", v);
  };
  // No quotes are added here: -3 goes in as a JSON number, and a caller that wants a JSON string
  // brings its own quotes. Doubled braces are how fmt prints a single one.
  const auto typed = [](std::string_view type, const std::string& v) {
    return fmt::format(R"({{"kind":"fixed","type":"{}","value":{}}})", type, v);
  };
  const auto typed_list = [](std::string_view type, const std::string& list) {
    return fmt::format(R"({{"kind":"fixed","type":"{}","values":[{}]}})", type, list);
  };
  const FilterOperator comparisons[] = {FilterOperator::Eq, FilterOperator::Ne, FilterOperator::Gt,
                                        FilterOperator::Ge, FilterOperator::Lt, FilterOperator::Le};
  std::vector<std::vector<core::Filter>> cases;
  // Three layers of escapes meet in these literals: "\\\\%" is \\% in the JSON and \% in the
  // filter, the exact text of row 14. Fifteen values give eight cases each, and the empty one
  // gives only the six comparisons.
  for (const std::string v :
       {"%", "_", "!", "[", "'Q'", "\\\\", "50%", "5_", "[X", "%_!", "\\\"", "X[Y]Z", "\xC3\x89\\\\_", "\\\\%", "'", ""}) {
    for (const FilterOperator op : comparisons) cases.push_back({mdb_filter("t x", op, text(v))});
    if (!v.empty()) {
      cases.push_back({mdb_filter("t x", FilterOperator::StartsWith, text(v))});
      cases.push_back({mdb_filter("t x", FilterOperator::Contains, text(v))});
    }
  }
  cases.push_back({mdb_filter("t x", FilterOperator::In, typed_list("text", R"("%","'Q'","\\","AB%C")"))});
  // Byte order decides this range: "50%" sorts before "5_0" because 0 is 0x30 and _ is 0x5F, while
  // "AB%C" starts at 0x41, past the upper end.
  cases.push_back({mdb_filter("t x", FilterOperator::Between, typed_list("text", R"("!","5_0")"))});
  cases.push_back({mdb_filter("t x", FilterOperator::IsBlank, "")});
  for (const std::string v : {"-3", "0", "50"}) {
    for (const FilterOperator op : comparisons) cases.push_back({mdb_filter("\xC3\xA9", op, typed("int", v))});
  }
  // These decimals go in as JSON numbers, the ones further down as JSON strings, so both spellings
  // are read. 12.5 must equal the stored 12.50 of rows 1 and 7.
  for (const std::string v : {"12.5", "-0.01", "0"}) {
    for (const FilterOperator op : comparisons) cases.push_back({mdb_filter("n.1", op, typed("decimal", v))});
  }
  cases.push_back({mdb_filter("\xC3\xA9", FilterOperator::Between, typed_list("int", "-3,12"))});
  cases.push_back({mdb_filter("\xC3\xA9", FilterOperator::In, typed_list("int", "5,50,-20"))});
  cases.push_back({mdb_filter("\xC3\xA9", FilterOperator::IsBlank, "")});
  cases.push_back({mdb_filter("n.1", FilterOperator::Between, typed_list("decimal", "\"-1\",\"12.5\""))});
  cases.push_back({mdb_filter("n.1", FilterOperator::In, typed_list("decimal", "\"12.50\",\"0.01\",\"7.77\""))});
  // Several filters at once keep their parameters in the order the text names them.
  cases.push_back({mdb_filter("\xC3\xA9", FilterOperator::Between, typed_list("int", "0,50")),
                   mdb_filter("t x", FilterOperator::Contains, text("%")),
                   mdb_filter("n.1", FilterOperator::Ge, typed("decimal", "\"0\""))});
  // The combined case above keeps rows 1, 10 and 14. Row 7 also holds a "%", but its 100 lies
  // outside 0 to 50.
  return cases;
}

TEST(ObjectReadOnMariaDb, SessionReadsKeepWhatTheLocalFilterKeeps) {
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message();
  MariaDbServer& server = MariaDbServer::shared();
  // The database is dropped first so that tables left by an earlier run cannot make CREATE TABLE
  // fail. USE must come before the fixture, which names its table without a database.
  server.sql_or_throw(std::string("DROP DATABASE IF EXISTS object_reads;\nCREATE DATABASE object_reads;\n"
                                  "USE object_reads;\n") +
                      kMariaDbReadFixture);
  // Declared before the session so that it is destroyed after it.
  test::MySqlTestRuntime runtime;
  boost::asio::io_context& io = runtime.io;
  auto opened = test::open_mariadb_session(runtime, server, "object_reads", false);
  ASSERT_TRUE(opened) << opened.error().message;

  connect::ObjectDescription description;
  description.type = core::ObjectKind::Table;
  description.columns = {mdb_column("id", ColumnKind::Integer), mdb_column("t x", ColumnKind::Text),
                         mdb_column("\xC3\xA9", ColumnKind::Integer), mdb_column("n.1", ColumnKind::Decimal)};
  // One fixed moment goes to both the statement builder and the local filter, so neither answer
  // depends on the clock.
  const core::UtcDateTime now(core::NaiveDateTime::from_civil(2024, 5, 15, 10).value());
  // Failures come back through `error`, which a successful read does not clear. Callers must
  // therefore check it after each read and stop at the first message.
  const auto session_rows = [&](const core::Query& read, std::string& error) {
    std::vector<SourceRow> rows;
    auto prepared = build_object_read(SourceType::MySql, read, description, std::nullopt, 1000, now);
    if (!prepared) {
      error = prepared.error().message;
      return rows;
    }
    // A filter left over would mean the statement did not do all the filtering, and the rows would
    // no longer judge the generated text alone.
    if (!prepared->filters.empty()) {
      error = "filters left for the rows";
      return rows;
    }
    test::TestSessionRead read_rows = test::read_through_session(io, **opened, *prepared);
    rows = std::move(read_rows.rows);
    if (!read_rows.outcome) error = prepared->statement + ": " + read_rows.outcome.error().message;
    return rows;
  };

  core::Query whole;
  // The reference spells the name in double quotes, while the fixture had to write the same table
  // in back-quotes with the inner one doubled.
  whole.object = core::ObjectRef{"\"a`b\"", core::ObjectKind::Table};
  for (const connect::ColumnDescription& column : description.columns) whole.columns.push_back(column.name);
  std::string error;
  const std::vector<SourceRow> all_rows = session_rows(whole, error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(all_rows.size(), 15U);
  // Proves that the fixture's doubled backslash arrived as one. Were it stored otherwise, both
  // sides could still agree while the backslash cases tested the wrong text.
  EXPECT_EQ(all_rows[5], (SourceRow{"6", "\\", "7", "1000.00"}));

  const std::vector<std::vector<core::Filter>> cases = mdb_filter_cases();
  std::size_t kept_somewhere = 0;
  for (const std::vector<core::Filter>& filters : cases) {
    core::Query read;
    read.object = whole.object;
    // Only the id is selected, so the filters work on columns that are not in the result.
    read.columns = {"id"};
    read.filters = filters;
    const std::vector<SourceRow> rows = session_rows(read, error);
    ASSERT_TRUE(error.empty()) << error;
    std::vector<std::string> session_ids;
    for (const SourceRow& row : rows) session_ids.push_back(row.at(0).value_or("NULL"));
    // The ids sort as texts, "10" before "2". That is enough, since the comparison only needs both
    // lists in the same order.
    std::sort(session_ids.begin(), session_ids.end());
    const std::vector<std::string> local_ids = test::local_filter_ids(description, filters, all_rows, now);
    // The statement is built again only when the comparison fails, to show it in the message.
    EXPECT_EQ(session_ids, local_ids) << build_object_read(SourceType::MySql, read, description, std::nullopt, 1000, now)
                                             ->statement;
    if (!session_ids.empty() && session_ids.size() < all_rows.size()) ++kept_somewhere;
  }
  // Guards against agreement that proves nothing, such as both sides keeping no row. With 171
  // cases the half is 85, so at least 86 must keep some rows and drop others.
  EXPECT_GT(kept_somewhere, cases.size() / 2);
}

}  // namespace object_read_mariadb_test
}  // namespace qvr::connect
