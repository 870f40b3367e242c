#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "select/bound_query_builders.hpp"
#include "select/query_runner.hpp"
#include "select/row_values.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

void add_temp(FakeHost& host, std::string name, std::vector<std::string> columns, std::vector<Row> rows) {
  TempTableInfo info{name, {}};
  for (std::string& c : columns) info.columns.push_back(TempColumn{std::move(c), ValueKind::Mixed, std::nullopt});
  host.temp_tables[name] = std::move(info);
  host.temp_rows[name] = std::move(rows);
}

/// #sales (g, v): groups a (3), b (5), c (1); #picked (g): a, c.
void add_sales(FakeHost& host) {
  add_temp(host, "sales", {"g", "v"},
           {{txt("a"), num(1)}, {txt("b"), num(5)}, {txt("a"), num(2)}, {txt("c"), num(1)}});
  add_temp(host, "picked", {"g"}, {{txt("a")}, {txt("c")}});
}

TEST(SelectQueries, TableConditionsGoToTheScanAndOrderByMayReadHiddenColumns) {
  EnvFixture f;
  add_sales(f.host);
  auto r = run_query(f, "SELECT [g] FROM #sales WHERE [v] < 5 ORDER BY [v] DESC, [g]");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{txt("a")}, {txt("a")}, {txt("c")}}));
  EXPECT_EQ(plan_ops(r->plan), (std::vector<std::string>{"Project", "Scan"}));
  EXPECT_EQ(r->plan.detail, "1 columns");
  EXPECT_EQ(r->plan.children[0].detail, "#sales");
  EXPECT_EQ(r->plan.children[0].rows_out, 3u);
}

/// Dataset d (id, v) read in chunks, and temp table #d with the same rows.
void add_dataset_and_copy(FakeHost& host, const std::vector<Row>& rows) {
  DatasetTableView view;
  view.name = "d";
  view.number = 7;
  view.handle = 1;
  view.stored_columns = {{"id", formula::FormulaType::Number}, {"v", formula::FormulaType::Number}};
  host.datasets.push_back(view);
  host.dataset_rows.set_chunk_rows(64);
  host.dataset_rows.put(view.handle, MemoryDataset::from_rows("d", {"id", "v"}, rows));
  add_temp(host, "d", {"id", "v"}, rows);
}

TEST(SelectQueries, TopOverOneDatasetGivesTheFullSortsRowsReadingFewer) {
  // The scan of a dataset keeps only rows that can still come first under ORDER BY … TOP; a value
  // that does not order totally with numbers (a text) makes it read everything again. Either way
  // the rows and counts are those of the same query over a temp table, which no scan filters.
  constexpr std::size_t kRows = 5000;
  struct Case {
    const char* what;
    FormulaValue (*v)(std::size_t);
    bool filtered;  // the last read kept fewer rows than the table holds
  };
  const Case cases[] = {
      {"numbers with ties and blanks", [](std::size_t i) { return i % 7 == 0 ? blank() : num(double(i % 50)); }, true},
      {"a text after rows were left out", [](std::size_t i) { return i == 4000 ? txt("x") : num(double(i % 50)); },
       false},
      {"a number's text first", [](std::size_t i) { return i < 3 ? txt("49") : num(double(i % 50)); }, false},
  };
  const char* queries[] = {"SELECT TOP 5 [id], [v] FROM {} ORDER BY [v] DESC, [id]",
                           "SELECT TOP 3 [id] FROM {} ORDER BY [v], [id] DESC",
                           "SELECT TOP 1200 [v] FROM {} ORDER BY [v]"};
  for (const Case& c : cases) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < kRows; ++i) rows.push_back({num(double(i)), c.v(i)});
    for (const char* query : queries) {
      const std::string what = std::string(c.what) + ": " + query;
      EnvFixture dataset;
      add_dataset_and_copy(dataset.host, rows);
      auto got = run_query(dataset, fmt::format(fmt::runtime(query), "d"));
      ASSERT_TRUE(got) << what << ": " << got.error().message;
      EnvFixture temp;
      add_dataset_and_copy(temp.host, rows);
      auto want = run_query(temp, fmt::format(fmt::runtime(query), "#d"));
      ASSERT_TRUE(want) << what << ": " << want.error().message;
      EXPECT_EQ(got->rows, want->rows) << what;
      EXPECT_EQ(dataset.host.dataset_rows.last_read().rows_kept < kRows, c.filtered) << what;
      const PlanNode* scan = find_node(got->plan, "Scan");
      const PlanNode* project = find_node(got->plan, "Project");
      ASSERT_TRUE(scan && scan->scan && project) << what;
      EXPECT_EQ(scan->rows_out, kRows) << what;
      EXPECT_EQ(scan->scan->rows_out, kRows) << what;
      EXPECT_EQ(project->rows_out, kRows) << what;
    }
  }
}

TEST(SelectQueries, TopOverOneDatasetChargesTheMemoryOfEveryRowRead) {
  // [v] * 1 orders as [v] over numbers and blanks but is no column, so nothing filters that scan.
  std::vector<Row> rows;
  for (std::size_t i = 0; i < 5000; ++i) rows.push_back({num(double(i)), i % 7 == 0 ? blank() : num(double(i % 50))});
  EnvFixture filtered;
  add_dataset_and_copy(filtered.host, rows);
  auto got = run_query(filtered, "SELECT TOP 5 [id], [v] FROM d ORDER BY [v] DESC, [id]");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_LT(filtered.host.dataset_rows.last_read().rows_kept, rows.size());
  EnvFixture whole;
  add_dataset_and_copy(whole.host, rows);
  auto want = run_query(whole, "SELECT TOP 5 [id], [v] FROM d ORDER BY [v] * 1 DESC, [id]");
  ASSERT_TRUE(want) << want.error().message;
  ASSERT_EQ(whole.host.dataset_rows.last_read().rows_kept, rows.size());
  EXPECT_EQ(got->rows, want->rows);
  EXPECT_EQ(filtered.memory.load(), whole.memory.load());
  EXPECT_EQ(filtered.statement_rows.load(), whole.statement_rows.load());
}

TEST(SelectQueries, AQueryOverOneDatasetHoldsAndChargesOnlyTheColumnsItReads) {
  // Dataset "wide" has a column between and after the ones the queries read; dataset "slim" holds
  // only those. Both give the same rows and the same memory charge.
  auto add = [](FakeHost& host, const char* name, std::vector<std::string> columns, std::size_t rows) {
    DatasetTableView view;
    view.name = name;
    view.number = view.handle = host.datasets.size() + 1;
    std::vector<Row> records;
    for (std::size_t i = 0; i < rows; ++i) {
      Row record;
      for (const std::string& c : columns) {
        record.push_back(c.starts_with("note") ? txt(std::string(40, char('a' + i % 26))) : num(double(c == "v" ? i % 7 : i)));
      }
      records.push_back(std::move(record));
    }
    for (const std::string& c : columns) view.stored_columns.push_back({c, formula::FormulaType::Number});
    host.datasets.push_back(view);
    host.dataset_rows.put(view.handle, MemoryDataset::from_rows(name, columns, records));
  };
  const char* queries[] = {
      "SELECT [v], [id] FROM {} WHERE [id] > 10 ORDER BY [v] DESC, [id]",
      "SELECT TOP 3 [id] FROM {} ORDER BY [v], [id] DESC",
      "SELECT [v], COUNT(*), SUM([id]) FROM {} WHERE [v] <> 3 GROUP BY [v] ORDER BY [v]",
      "SELECT COUNT(*) FROM {}",
      "SELECT DISTINCT [v] FROM {} ORDER BY 1",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    EnvFixture wide;
    add(wide.host, "wide", {"note", "id", "note2", "v", "note3"}, 300);
    auto got = run_query(wide, fmt::format(fmt::runtime(query), "wide"));
    ASSERT_TRUE(got) << got.error().message;
    EnvFixture slim;
    add(slim.host, "slim", {"id", "v"}, 300);
    auto want = run_query(slim, fmt::format(fmt::runtime(query), "slim"));
    ASSERT_TRUE(want) << want.error().message;
    EXPECT_EQ(got->rows, want->rows);
    EXPECT_EQ(wide.memory.load(), slim.memory.load());
  }
}

TEST(SelectQueries, WithoutFrom) {
  EnvFixture f;
  auto r = run_query(f, "SELECT 1 + 1 AS two, 'x'");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{num(2), txt("x")}}));
  EXPECT_EQ(plan_ops(r->plan), (std::vector<std::string>{"Project", "Constant"}));
  EXPECT_EQ(r->plan.detail, "2 columns");
  ASSERT_EQ(r->columns.size(), 2u);
  EXPECT_EQ(r->columns[0].name, "two");
}

TEST(SelectQueries, SetOperationsOverTablesWithTheQueryOrderBy) {
  EnvFixture f;
  add_sales(f.host);
  auto r = run_query(f, "SELECT [g] FROM #sales UNION ALL SELECT 'd' EXCEPT SELECT [g] FROM #picked ORDER BY 1 DESC");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{txt("d")}, {txt("b")}}));
  EXPECT_EQ(r->plan.op, "SetOp");
  EXPECT_EQ(r->plan.detail, "UNION ALL, EXCEPT");
  EXPECT_EQ(r->plan.children.size(), 3u);
}

TEST(SelectQueries, KeysAreNotPushedIntoAGroupedSubqueryWithAcrossRowsFunctions) {
  // Ranked over every group, b (5) is first and a (3) second; with the join's keys (a, c) pushed
  // into the subquery's scan, b would be missing and a would rank first.
  EnvFixture f;
  add_sales(f.host);
  auto r = run_query(f,
                     "SELECT p[g], x[r] FROM #picked AS p "
                     "JOIN (SELECT [g], RANK(SUM([v])) AS r FROM #sales GROUP BY [g]) AS x ON p[g] = x[g]");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{txt("a"), num(2)}, {txt("c"), num(3)}}));
  const PlanNode& join = r->plan.children[0];
  ASSERT_EQ(join.op, "HashJoin");
  const PlanNode& sub = join.children[1];
  EXPECT_EQ(sub.op, "Subquery");
  ASSERT_FALSE(sub.children.empty());
  EXPECT_EQ(sub.children[0].notes,
            std::vector<std::string>{"Join keys weren't pushed into the subquery: it uses an across-rows function"});

  // Without the across-rows function the keys go into the subquery's scan.
  EnvFixture g;
  add_sales(g.host);
  auto pushed = run_query(g,
                          "SELECT p[g], x[t] FROM #picked AS p "
                          "JOIN (SELECT [g], SUM([v]) AS t FROM #sales GROUP BY [g]) AS x ON p[g] = x[g]");
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(pushed->rows, (std::vector<Row>{{txt("a"), num(3)}, {txt("c"), num(1)}}));
  const PlanNode& inner = pushed->plan.children[0].children[1].children[0];
  EXPECT_TRUE(inner.notes.empty());
  EXPECT_EQ(plan_ops(inner).back(), "Scan");
  const PlanNode* scan = &inner;
  while (!scan->children.empty()) scan = &scan->children.front();
  EXPECT_EQ(scan->rows_out, 3u) << "only the rows of a and c are read";
}

}  // namespace
}  // namespace tabrix::query
