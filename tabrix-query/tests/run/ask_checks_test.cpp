#include "tabrix-query/run/ask_checks.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "syntax/tree_dump.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace {

std::vector<Statement> parse(std::string_view script) {
  auto s = parse_script_text(script);
  EXPECT_TRUE(s) << script << ": " << s.error().message;
  return s ? std::move(*s) : std::vector<Statement>{};
}

AskLimits limits() {
  AskLimits l;
  l.max_rows = 10;
  l.max_row_level_rows = 100;
  l.max_row_level_columns = 5;
  l.max_joins = 2;
  l.max_subquery_depth = 1;
  l.max_union_selects = 3;
  l.row_level_allowed = true;
  return l;
}

constexpr std::string_view kRuns =
    ". It runs SELECT, SELECT … INTO #temp and EXEC of a read-only replay query";

TEST(AskChecks, Statements) {
  struct Case {
    std::string_view script;
    std::string detail;  // empty: allowed
  };
  const Case cases[] = {
      {"SELECT a FROM t", ""},
      {"SELECT a INTO #x FROM t", ""},
      {"EXEC anything", ""},
      {"DECLARE @x NUMBER", "variables" + std::string(kRuns)},
      {"SET @x = 1", "variables" + std::string(kRuns)},
      {"INSERT INTO #t VALUES (1)", "changing data" + std::string(kRuns)},
      {"UPDATE #t SET a = 1", "changing data" + std::string(kRuns)},
      {"DELETE FROM #t", "changing data" + std::string(kRuns)},
      {"DROP TABLE #t", "DROP TABLE" + std::string(kRuns)},
      {"CREATE REPLAY r AS SELECT 1", "changing replay queries" + std::string(kRuns)},
      {"DROP REPLAY r", "changing replay queries" + std::string(kRuns)},
      {"PRINT 1", "PRINT" + std::string(kRuns)},
      {"SELECT a FROM (SELECT a FROM t) s", ""},
      {"SELECT a FROM (SELECT a FROM (SELECT a FROM t) s) s", "subqueries nest 1 deep at most"},
      {"SELECT a FROM t JOIN (SELECT a FROM (SELECT 1 FROM u) x) s ON 1",
       "subqueries nest 1 deep at most"},
      {"SELECT 1 UNION SELECT 2 UNION SELECT 3", ""},
      {"SELECT 1 UNION SELECT 2 UNION SELECT 3 EXCEPT SELECT 4",
       "UNION and EXCEPT combine 3 SELECTs at most"},
      {"SELECT a FROM t JOIN u ON 1 JOIN v ON 1", ""},
      {"SELECT a FROM t JOIN u ON 1 JOIN v ON 1 JOIN w ON 1", "a SELECT joins 3 tables at most"},
      {"SELECT 1 + 2", ""},
  };
  for (const Case& c : cases) {
    const std::vector<Statement> s = parse(c.script);
    ASSERT_EQ(s.size(), 1u);
    auto got = check_ask_statement(s[0], limits());
    if (c.detail.empty()) {
      EXPECT_TRUE(got) << c.script << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.script;
      EXPECT_EQ(got.error().message, "Ask doesn't allow this: " + c.detail) << c.script;
      EXPECT_EQ(got.error().number, 50003u);
    }
  }
}

TEST(AskChecks, RefusalPositions) {
  const std::string script = "SELECT 1; SELECT a FROM t JOIN u ON 1 JOIN v ON 1 JOIN w ON 1; DECLARE @x NUMBER";
  const std::vector<Statement> s = parse(script);
  ASSERT_EQ(s.size(), 3u);
  auto joins = check_ask_statement(s[1], limits());
  ASSERT_FALSE(joins);
  EXPECT_EQ(joins.error().start, 10u);
  EXPECT_EQ(joins.error().end, script.find(';', 10));
  auto declare = check_ask_statement(s[2], limits());
  ASSERT_FALSE(declare);
  EXPECT_EQ(declare.error().start, script.find("DECLARE"));
  EXPECT_EQ(declare.error().end, script.size());
}

TEST(AskChecks, ResultLimits) {
  struct Case {
    std::string_view query;
    PlannedQueryShape planned;
    bool require_top;
    bool row_level_allowed;
    std::string detail;  // empty: allowed
  };
  const std::string kMax = std::to_string(std::numeric_limits<std::uint64_t>::max());
  const Case cases[] = {
      {"SELECT TOP 10 a FROM t", {false, 1}, true, true, ""},
      {"SELECT TOP 6 a FROM t UNION SELECT TOP 6 a FROM u", {false, 1}, true, true,
       "TOP is at most 10 for results"},
      {"SELECT TOP 6 a FROM t UNION SELECT a FROM u", {false, 1}, true, true,
       "a query that returns rows needs TOP (at most 10)"},
      {"SELECT a FROM t", {false, 50}, true, true, "a query that returns rows needs TOP (at most 10)"},
      {"SELECT TOP 5 a FROM t", {false, 50}, true, true, ""},
      {"SELECT TOP 100 a FROM t", {true, 5}, true, true, ""},
      {"SELECT TOP 101 a FROM t", {true, 5}, true, true, "TOP is at most 100 for row-level results"},
      {"SELECT a FROM t", {true, 6}, false, true, "row-level results have 5 columns at most"},
      {"SELECT a FROM t", {true, 5}, false, true, ""},
      {"SELECT a FROM t", {false, 1}, false, true, ""},
      {"SELECT TOP 1 a FROM t", {true, 1}, true, false,
       "row-level results (a SELECT that neither groups nor totals) aren't allowed for this "
       "question. Group or total the rows"},
      // The sum saturates: the largest count plus 2 must not wrap to 1.
      {"SELECT TOP 18446744073709551615 a FROM t UNION ALL SELECT TOP 2 a FROM u", {false, 1}, true,
       true, "TOP is at most 10 for results"},
  };
  for (const Case& c : cases) {
    const std::vector<Statement> s = parse(c.query);
    ASSERT_EQ(s.size(), 1u);
    AskLimits l = limits();
    l.row_level_allowed = c.row_level_allowed;
    const Query& q = std::get<stmt::Query>(s[0].node).query;
    auto got = check_ask_result_limits(q, c.planned, l, c.require_top);
    if (c.detail.empty()) {
      EXPECT_TRUE(got) << c.query << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().message, "Ask doesn't allow this: " + c.detail) << c.query;
    }
  }
}

TEST(AskChecks, DatasetsAScriptWrites) {
  struct Case {
    std::string_view script;
    bool writes;
    std::vector<DatasetRef> datasets;
  };
  const Case cases[] = {
      {"SELECT a FROM Sales; INSERT INTO #t VALUES (1); DROP TABLE #t", false, {}},
      {"UPDATE t SET a = 1 FROM #tmp t", false, {}},
      {"UPDATE t SET a = 1 FROM Sales t", true, {{std::nullopt, "Sales"}}},
      {"DELETE x FROM #a JOIN Sales x ON 1", true, {{std::nullopt, "Sales"}}},
      {"DELETE FROM #t JOIN F.Sales s ON 1", false, {}},
      {"DELETE t FROM #t JOIN F.Sales s ON 1", false, {}},
      {"DELETE FROM F.Sales JOIN #k k ON 1", true, {{"F", "Sales"}}},
      {"UPDATE nowhere SET a = 1 FROM #t", true, {}},
      {"UPDATE Sales SET a = 1", true, {{std::nullopt, "Sales"}}},
      {"INSERT INTO Sales VALUES (1); INSERT INTO Sales VALUES (2); INSERT INTO sales VALUES (3)",
       true, {{std::nullopt, "Sales"}}},
      {"INSERT INTO F.Sales VALUES (1); INSERT INTO f.sales VALUES (2); INSERT INTO Sales VALUES (3)",
       true, {{"F", "Sales"}, {std::nullopt, "Sales"}}},
      {"UPDATE q SET a = 1 FROM (SELECT 1 AS a) q", true, {}},
  };
  for (const Case& c : cases) {
    const std::vector<Statement> s = parse(c.script);
    EXPECT_EQ(script_writes_datasets(s), c.writes) << c.script;
    EXPECT_EQ(datasets_written_by_script(s), c.datasets) << c.script;
  }
  EXPECT_FALSE(script_writes_datasets({}));
}

TEST(AskChecks, DatasetRefsCompareFoldersAfterLowerCasing) {
  std::vector<DatasetRef> refs = {{std::nullopt, "orders"}};
  add_dataset_ref_once(refs, {std::nullopt, "Orders"});
  EXPECT_EQ(refs.size(), 1u);
  refs = {{"Archive", "orders"}};
  add_dataset_ref_once(refs, {std::nullopt, "Orders"});
  EXPECT_EQ(refs.size(), 2u);
  refs = {{"\u00C4rger", "x"}};
  add_dataset_ref_once(refs, {"\u00E4RGER", "X"});
  EXPECT_EQ(refs.size(), 1u);
}

}  // namespace
}  // namespace tabrix::query
