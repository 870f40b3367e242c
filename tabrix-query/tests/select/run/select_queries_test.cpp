#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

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

/// Dataset d (id, v, and w where the rows have a third value) read in chunks, and temp table #d
/// with the same rows. v is a column of numbers where it holds numbers and blanks alone, else of
/// texts.
void add_dataset_and_copy(FakeHost& host, const std::vector<Row>& rows) {
  std::vector<std::string> columns = {"id", "v"};
  DatasetTableView view;
  view.name = "d";
  view.number = 7;
  view.handle = 1;
  const bool numbers = std::ranges::all_of(rows, [](const Row& row) { return row[1].is_number() || row[1].is_blank(); });
  view.stored_columns = {{"id", formula::FormulaType::Number},
                         {"v", numbers ? formula::FormulaType::Number : formula::FormulaType::Text}};
  if (!rows.empty() && rows[0].size() > 2) {
    columns.emplace_back("w");
    view.stored_columns.push_back({"w", formula::FormulaType::Text});
  }
  host.datasets.push_back(view);
  host.dataset_rows.set_chunk_rows(64);
  host.dataset_rows.put(view.handle, MemoryDataset::from_rows("d", columns, rows));
  add_temp(host, "d", columns, rows);
}

/// `query` ("{}" naming the table) over dataset d and over temp table #d, both holding `rows`:
/// the dataset's answer once both answered the same rows, and how many rows its last read kept.
std::optional<std::pair<SelectResult, std::uint64_t>> top_over_dataset_and_copy(const std::vector<Row>& rows,
                                                                                const char* query,
                                                                                const std::string& what) {
  EnvFixture dataset;
  add_dataset_and_copy(dataset.host, rows);
  auto got = run_query(dataset, fmt::format(fmt::runtime(query), "d"));
  EXPECT_TRUE(got) << what << ": " << got.error().message;
  EnvFixture temp;
  add_dataset_and_copy(temp.host, rows);
  auto want = run_query(temp, fmt::format(fmt::runtime(query), "#d"));
  EXPECT_TRUE(want) << what << ": " << want.error().message;
  if (!got || !want) return std::nullopt;
  EXPECT_EQ(got->rows, want->rows) << what;
  return std::pair{std::move(*got), dataset.host.dataset_rows.last_read().rows_kept};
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
                           "SELECT TOP 1200 [v] FROM {} ORDER BY [v]", "SELECT TOP 5 [id], [v] FROM {}",
                           "SELECT TOP 1200 [v] FROM {}"};
  for (const Case& c : cases) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < kRows; ++i) rows.push_back({num(double(i)), c.v(i)});
    // Without ORDER BY (the last two) the first rows read are the first rows, whatever the values
    // hold: the scan leaves the rest out in every case.
    for (const char* query : queries) {
      const std::string what = std::string(c.what) + ": " + query;
      const auto ran = top_over_dataset_and_copy(rows, query, what);
      ASSERT_TRUE(ran);
      const auto& [got, kept] = *ran;
      const bool ordered = std::string_view(query).find("ORDER BY") != std::string_view::npos;
      EXPECT_EQ(kept < kRows, !ordered || c.filtered) << what;
      const PlanNode* scan = find_node(got.plan, "Scan");
      const PlanNode* project = find_node(got.plan, "Project");
      ASSERT_TRUE(scan && scan->scan && project) << what;
      EXPECT_EQ(scan->rows_out, kRows) << what;
      EXPECT_EQ(scan->scan->rows_out, kRows) << what;
      EXPECT_EQ(scan->scan->rows_parsed, kRows) << what;
      EXPECT_EQ(project->rows_out, kRows) << what;
    }
  }
}

TEST(SelectQueries, TopOverOneDatasetLeavesRowsOutOnItsLeadingNumberKeysAndKeepsTheirTies) {
  // ORDER BY a number, then a text: a row is left out on the number alone, and every row tied
  // with the best on it is kept for the text to order. Where a later key's values over the rows
  // kept do not order totally as the sort orders them, or a key that was compared stops ordering
  // once rows were left out, everything is read again. Either way the rows are those of the same
  // query over a temp table, which no scan filters.
  constexpr std::size_t kRows = 8000;
  static constexpr const char* kWords[] = {"Beta", "alpha", " gamma", "ALPHA", "delta ", "b", "\u00c9p\u00e9e", "10", "9"};
  using Value = FormulaValue (*)(std::size_t);
  const Value words = [](std::size_t i) { return txt(kWords[i * 7 % std::size(kWords)]); };
  struct Case {
    const char* what;
    Value w;
    bool filtered;  // the last read kept fewer rows than the table holds
  };
  // Row 4049 holds the largest [v] (49), row 4001 a small one (1).
  const Case cases[] = {
      {"texts", words, true},
      {"dates", [](std::size_t i) { return txt(fmt::format("2024-01-{:02}", i * 11 % 28 + 1)); }, true},
      {"blanks, then texts", [](std::size_t i) { return i < 20 ? blank() : txt(kWords[i % std::size(kWords)]); }, true},
      {"a date among texts in a row left out", [](std::size_t i) { return i == 4001 ? txt("2024-01-02") : txt(kWords[i % 9]); },
       true},
      {"a date among the best rows' texts", [](std::size_t i) { return i == 4049 ? txt("2024-01-02") : txt(kWords[i % 9]); },
       false},
      {"a number among the best rows' texts", [](std::size_t i) { return i == 4049 ? num(3) : txt(kWords[i % 9]); },
       false},
      {"a truth value among the best rows' numbers",
       [](std::size_t i) { return i == 4049 ? boolean(true) : num(double(i % 3)); }, false},
      {"blanks until a text came after rows were left out",
       [](std::size_t i) { return i < 4000 ? blank() : txt(kWords[i % 9]); }, false},
  };
  const char* queries[] = {"SELECT TOP 5 [id], [v], [w] FROM {} ORDER BY [v] DESC, [w]",
                           "SELECT TOP 3 [id] FROM {} ORDER BY [v] DESC, [w] DESC, [id]",
                           "SELECT TOP 1200 [w], [v] FROM {} ORDER BY [v] DESC, [w]"};
  for (const Case& c : cases) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < kRows; ++i) rows.push_back({num(double(i)), num(double(i % 50)), c.w(i)});
    for (const char* query : queries) {
      const std::string what = std::string(c.what) + ": " + query;
      const auto ran = top_over_dataset_and_copy(rows, query, what);
      ASSERT_TRUE(ran);
      EXPECT_EQ(ran->second < kRows / 2, c.filtered) << what << ": " << ran->second;
    }
  }
}

TEST(SelectQueries, TopOverOneDatasetChargesTheMemoryOfEveryRowRead) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < 5000; ++i) rows.push_back({num(double(i)), i % 7 == 0 ? blank() : num(double(i % 50))});
  // `filtered` leaves rows out as the scan reads them; `whole`, ordered by a key that is no
  // column, sends the rows to the sort's bounded heap as they are read, none kept in the read's
  // list: every row is decoded and charged all the same.
  const auto charged_alike = [&](const char* filtered_query, const char* whole_query) {
    SCOPED_TRACE(filtered_query);
    EnvFixture filtered;
    add_dataset_and_copy(filtered.host, rows);
    auto got = run_query(filtered, filtered_query);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_LT(filtered.host.dataset_rows.last_read().rows_kept, rows.size());
    EnvFixture whole;
    add_dataset_and_copy(whole.host, rows);
    auto want = run_query(whole, whole_query);
    ASSERT_TRUE(want) << want.error().message;
    ASSERT_EQ(whole.host.dataset_rows.last_read().rows_parsed, rows.size());
    ASSERT_EQ(whole.host.dataset_rows.last_read().rows_kept, 0u);
    EXPECT_EQ(got->rows, want->rows);
    EXPECT_EQ(filtered.memory.load(), whole.memory.load());
    EXPECT_EQ(filtered.statement_rows.load(), whole.statement_rows.load());
  };
  // [v] * 1 orders as [v] over numbers and blanks but is no column, so nothing filters that scan.
  charged_alike("SELECT TOP 5 [id], [v] FROM d ORDER BY [v] DESC, [id]",
                "SELECT TOP 5 [id], [v] FROM d ORDER BY [v] * 1 DESC, [id]");
  // A TOP without ORDER BY leaves out the rows after its first ones: the rows of the order they
  // are read in.
  charged_alike("SELECT TOP 5 [id], [v] FROM d", "SELECT TOP 5 [id], [v] FROM d ORDER BY [id] * 1");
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
  // Joined, the FROM table's part of the scope row holds only its columns read, the joined
  // table's part follows it; a joined table is read at its own width, so only the rows compare.
  struct Case {
    const char* query;
    bool same_memory;
  };
  const Case cases[] = {
      {"SELECT [v], [id] FROM {0} WHERE [id] > 10 ORDER BY [v] DESC, [id]", true},
      {"SELECT TOP 3 [id] FROM {0} ORDER BY [v], [id] DESC", true},
      {"SELECT [v], COUNT(*), SUM([id]) FROM {0} WHERE [v] <> 3 GROUP BY [v] ORDER BY [v]", true},
      {"SELECT COUNT(*) FROM {0}", true},
      {"SELECT DISTINCT [v] FROM {0} ORDER BY 1", true},
      {"SELECT a[v], COUNT(*), SUM(b[id]) FROM {0} AS a JOIN {0} AS b ON a[v] = b[v] WHERE a[id] < 50 GROUP BY a[v]",
       false},
      {"SELECT a[id], b[id], b[v] FROM {0} AS a LEFT JOIN {0} AS b ON a[id] = b[v] AND a[v] < b[id] "
       "WHERE b[id] IS NULL OR b[id] > 200 ORDER BY 1, 2",
       false},
      {"SELECT a[v], b[id] FROM {0} AS a FULL JOIN {0} AS b ON a[id] = b[v] * 100 ORDER BY 1, 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EnvFixture wide;
    add(wide.host, "wide", {"note", "id", "note2", "v", "note3"}, 300);
    auto got = run_query(wide, fmt::format(fmt::runtime(c.query), "wide"));
    ASSERT_TRUE(got) << got.error().message;
    EnvFixture slim;
    add(slim.host, "slim", {"id", "v"}, 300);
    auto want = run_query(slim, fmt::format(fmt::runtime(c.query), "slim"));
    ASSERT_TRUE(want) << want.error().message;
    EXPECT_EQ(got->rows, want->rows);
    EXPECT_FALSE(got->rows.empty());
    if (c.same_memory) {
      EXPECT_EQ(wide.memory.load(), slim.memory.load());
    }
  }
}

TEST(SelectQueries, SelectListsThatOnlyMoveColumnsGiveTheRowsOfAnyOtherProjection) {
  // A list naming each column read once (in order or not) moves the scan's values instead of
  // evaluating them; a repeated column or an expression evaluates. Both must give the same rows,
  // unsorted, sorted and de-duplicated.
  const std::vector<Row> records = {{num(1), txt(" b"), txt("x")}, {blank(), txt("a long text past the small size"), num(2)},
                                    {num(1), txt("b"), boolean(true)}, {txt("1"), txt(""), num(-0.0)},
                                    {num(3), blank(), txt("x")}};
  EnvFixture f;
  DatasetTableView view;
  view.name = "d";
  view.number = view.handle = 1;
  view.stored_columns = {{"a", formula::FormulaType::Number}, {"b", formula::FormulaType::Text},
                         {"c", formula::FormulaType::Text}};
  f.host.datasets.push_back(view);
  f.host.dataset_rows.put(view.handle, MemoryDataset::from_rows("d", {"a", "b", "c"}, records));
  // Each query beside itself with a constant added to its list, which takes the general
  // projection: with the constant taken off again, the rows must be the same.
  const char* queries[] = {
      "SELECT [c], [a] FROM d",
      "SELECT [a], [c] FROM d",
      "SELECT [b], [a], [b] FROM d",
      "SELECT [b], [a] FROM d ORDER BY [c] DESC, [a]",
      "SELECT [c], [b] FROM d ORDER BY [b]",
      "SELECT DISTINCT [a], [c] FROM d",
      "SELECT DISTINCT [c] FROM d",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    auto got = run_query(f, query);
    ASSERT_TRUE(got) << got.error().message;
    std::string general = query;
    general.insert(general.find(" FROM"), ", 0");
    auto want = run_query(f, general);
    ASSERT_TRUE(want) << want.error().message;
    for (Row& row : want->rows) row.pop_back();
    EXPECT_EQ(got->rows, want->rows);
    EXPECT_EQ(got->rows.size(), std::string_view(query).starts_with("SELECT DISTINCT [c]") ? 4u : 5u);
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

/// Datasets d (id, g, v: 3000 records whose g and v change kind, blanks and empty texts among
/// them) and e (g, k: keys that meet some of d's g once, twice or never), and the same rows as
/// temp tables #d and #e. The columns are of any kind.
void add_mixed_tables(FakeHost& host) {
  auto add = [&](const char* name, std::vector<std::string> columns, std::vector<Row> rows) {
    DatasetTableView view;
    view.name = name;
    view.number = view.handle = host.datasets.size() + 1;
    for (const std::string& c : columns) view.stored_columns.push_back({c, formula::FormulaType::Blank});
    host.datasets.push_back(view);
    host.dataset_rows.put(view.handle, MemoryDataset::from_rows(name, columns, rows));
    add_temp(host, name, std::move(columns), std::move(rows));
  };
  host.dataset_rows.set_chunk_rows(100);
  const FormulaValue groups[] = {txt("a"), txt("A"), txt(" a "), blank(), txt(""), num(1), txt("1"), boolean(true), txt("b")};
  std::vector<Row> d;
  for (std::size_t i = 0; i < 3000; ++i) {
    const FormulaValue v = i % 11 == 0   ? blank()
                           : i % 17 == 0 ? txt("7")
                           : i % 19 == 0 ? txt("x")
                           : i % 23 == 0 ? boolean(false)
                                         : num(double(i % 13));
    d.push_back({num(double(i)), groups[(i * 7 + i / 9) % std::size(groups)], v});
  }
  add("d", {"id", "g", "v"}, std::move(d));
  add("e", {"g", "k"},
      {{txt("a"), num(1)}, {txt("a"), num(2)}, {txt("A"), num(3)}, {num(1), num(4)}, {txt("1"), num(5)},
       {blank(), num(6)}, {txt("zz"), num(7)}, {txt(" b"), num(8)}});
}

TEST(SelectQueries, AGroupingFedRowByRowGivesWhatItGivesOverTheListedRows) {
  // A grouped SELECT folds the rows of its FROM dataset's scan or of its last join as they are
  // made. The second query of each pair takes the same rows as a list: from a temp table, or
  // through a WHERE across tables that holds on every row.
  constexpr const char* kAlways = " WHERE NOT (d[id] = 0.5 AND e[k] = 0.5)";
  struct Case {
    std::string fed;
    std::string listed;
  };
  const std::string totals = "COUNT(*), SUM([v]), MIN([v]), MAX([v]), DISTINCTCOUNT([v]), AVERAGE([v]), COUNT([v])";
  const std::string join_totals = "COUNT(*), SUM(d[v]), DISTINCTCOUNT(d[v]), MAX(e[k])";
  const std::vector<Case> cases = {
      {"SELECT [g], " + totals + " FROM d GROUP BY [g]", "SELECT [g], " + totals + " FROM #d GROUP BY [g]"},
      {"SELECT " + totals + " FROM d WHERE [id] < 0", "SELECT " + totals + " FROM #d WHERE [id] < 0"},
      {"SELECT [g], COUNT(*) FROM d WHERE [id] < 0 GROUP BY [g]", "SELECT [g], COUNT(*) FROM #d WHERE [id] < 0 GROUP BY [g]"},
      {"SELECT [g], SUM([v]), RANK(SUM([v])) FROM d WHERE [id] > 10 GROUP BY [g] HAVING COUNT(*) > 2 ORDER BY 2 DESC",
       "SELECT [g], SUM([v]), RANK(SUM([v])) FROM #d WHERE [id] > 10 GROUP BY [g] HAVING COUNT(*) > 2 ORDER BY 2 DESC"},
      {"SELECT [v] + 1, COUNT(*) FROM d GROUP BY [v] + 1", "SELECT [v] + 1, COUNT(*) FROM #d GROUP BY [v] + 1"},
      {"SELECT e[k], " + join_totals + " FROM d JOIN e ON d[g] = e[g] GROUP BY e[k]",
       "SELECT e[k], " + join_totals + " FROM d JOIN e ON d[g] = e[g]" + kAlways + " GROUP BY e[k]"},
      // A residual that refuses some of a row's matches: a row left unmatched has blanks for e.
      {"SELECT d[g], e[k], " + join_totals + " FROM d LEFT JOIN e ON d[g] = e[g] AND d[v] < e[k] GROUP BY d[g], e[k]",
       "SELECT d[g], e[k], " + join_totals + " FROM d LEFT JOIN e ON d[g] = e[g] AND d[v] < e[k]" + kAlways +
           " GROUP BY d[g], e[k]"},
      {"SELECT d[g], e[k], " + join_totals + " FROM #d AS d FULL JOIN #e AS e ON d[g] = e[g] GROUP BY d[g], e[k]",
       "SELECT d[g], e[k], " + join_totals + " FROM #d AS d FULL JOIN #e AS e ON d[g] = e[g]" + kAlways +
           " GROUP BY d[g], e[k]"},
      {"SELECT COUNT(*), SUM(d[v]) FROM d JOIN e ON d[g] = e[g] WHERE e[k] > 100",
       "SELECT COUNT(*), SUM(d[v]) FROM d JOIN e ON d[g] = e[g] WHERE e[k] > 100 AND NOT (d[id] = 0.5 AND e[k] = 0.5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fed);
    EnvFixture fed;
    add_mixed_tables(fed.host);
    auto got = run_query(fed, c.fed);
    EnvFixture listed;
    add_mixed_tables(listed.host);
    auto want = run_query(listed, c.listed);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(want) << want.error().message;
    EXPECT_EQ(got->rows, want->rows);
    const PlanNode* got_groups = find_node(got->plan, "Aggregate");
    const PlanNode* want_groups = find_node(want->plan, "Aggregate");
    ASSERT_TRUE(got_groups && want_groups);
    EXPECT_EQ(got_groups->rows_in, want_groups->rows_in);
    EXPECT_EQ(find_node(got->plan, "Filter"), nullptr) << "the fed query takes no list";
    if (const PlanNode* join = find_node(got->plan, "HashJoin")) {
      EXPECT_EQ(join->rows_out, find_node(want->plan, "HashJoin")->rows_out);
    } else {
      EXPECT_EQ(find_node(got->plan, "Scan")->rows_out, find_node(want->plan, "Scan")->rows_out);
    }
  }
}

/// The one query of `text`, bound at depth 0.
std::expected<BoundQuery, QueryError> bound_text(boost::asio::io_context& io, const QueryEnv& env,
                                                 std::string_view text) {
  auto query = parse_one_query(text);
  if (!query) return std::unexpected(std::move(query.error()));
  return store::test::run_on(io, bind_query(env, *query, 0));
}

TEST(SelectQueries, AnErrorOfTheReadOnALaterRowWinsOverAGroupingOrSortErrorOnAnEarlierOne) {
  // The grouping key or the ORDER BY key fails from row 3 on, the table's condition from row 2000
  // on. The read runs to its end before the grouping or the sort reports anything, fed row by row
  // or not; so does a dataset's read that runs into the memory budget.
  const char* queries[] = {
      "SELECT COUNT(*) FROM {} WHERE [id] < 2000 OR UPPER([g]) = 'A' GROUP BY [id] < 3 OR LOWER([g]) = 'a'",
      "SELECT [id] FROM {} WHERE [id] < 2000 OR UPPER([g]) = 'A' ORDER BY [id] < 3 OR LOWER([g]) = 'a'",
  };
  for (const char* text : queries) {
    for (const char* table : {"d", "#d"}) {
      SCOPED_TRACE(fmt::format(fmt::runtime(text), table));
      EnvFixture f;
      add_mixed_tables(f.host);
      boost::asio::io_context io;
      const QueryEnv env = f.env();
      auto bound = bound_text(io, env, fmt::format(fmt::runtime(text), table));
      ASSERT_TRUE(bound) << bound.error().message;
      BoundSelect& select = bound->selects.at(0).second;
      for (BoundExpr& e : select.tables.at(0).conditions) break_calls(e, "UPPER");
      if (auto* grouped = std::get_if<GroupedClauses>(&select.clauses)) {
        for (BoundExpr& e : grouped->group_by) break_calls(e, "LOWER");
      } else {
        for (BoundOrderItem& item : std::get<UngroupedClauses>(select.clauses).order_by) break_calls(item.expr, "LOWER");
      }
      auto failing = store::test::run_on(io, run_subquery_source({}, *bound, env));
      ASSERT_FALSE(failing);
      EXPECT_EQ(failing.error().message, "Unknown function NOUPPER()");

      // Without the failing condition: a dataset's read charges its rows as it keeps them (a temp
      // table's are charged later), and then the grouping's or the sort's own error comes out.
      for (BoundExpr& e : select.tables.at(0).conditions) e = BoundExpr::constant(boolean(true));
      if (std::string_view(table) == "d") {
        f.host.query_limits.max_memory_bytes = 100'000;
        auto over_budget = store::test::run_on(io, run_subquery_source({}, *bound, env));
        ASSERT_FALSE(over_budget);
        EXPECT_EQ(over_budget.error().number, kQueryLimit) << over_budget.error().message;
        f.host.query_limits = QueryLimits{};
      }
      auto clause_fails = store::test::run_on(io, run_subquery_source({}, *bound, env));
      ASSERT_FALSE(clause_fails);
      EXPECT_EQ(clause_fails.error().message, "Unknown function NOLOWER()");
    }
  }
}

/// Dataset s (id, w, v, x, m: 3000 records; w texts in several cases, accented, with white space,
/// long and short, empty and blank; v numbers with ties and blanks; x numbers alone, the
/// infinities among them; m of mixed kinds) and the same rows as temp table #s.
void add_sort_table(FakeHost& host) {
  const FormulaValue words[] = {txt("pear"),    txt("Pear"),   txt(" pear"), txt("p\xC3\xA9" "ar"), txt("apple"),
                                txt("APPLE\t"), txt(""),       blank(),      txt("zebra"),          txt("2024-01-05"),
                                txt("10"),      txt("9"),      txt("a long text past sixteen bytes"),
                                txt("a long text past sixteen bytez"),       txt("abcdefghijklmnop")};
  const FormulaValue mixed[] = {num(10), txt("9"), txt("10a"), boolean(true), txt("x"), blank()};
  std::vector<Row> rows;
  for (std::size_t i = 0; i < 3000; ++i) {
    const double x = i % 97 == 0 ? std::numeric_limits<double>::infinity() : double((i * 31) % 200) - 50;
    rows.push_back({num(double(i)), words[(i * 7 + i / 11) % std::size(words)],
                    i % 13 == 0 ? blank() : num(double(i % 17)), num(x), mixed[(i * 5 + i / 7) % std::size(mixed)]});
  }
  DatasetTableView view;
  view.name = "s";
  view.number = view.handle = host.datasets.size() + 1;
  const std::vector<std::string> columns = {"id", "w", "v", "x", "m"};
  for (const std::string& c : columns) view.stored_columns.push_back({c, formula::FormulaType::Blank});
  host.datasets.push_back(view);
  host.dataset_rows.set_chunk_rows(100);
  host.dataset_rows.put(view.handle, MemoryDataset::from_rows("s", columns, rows));
  add_temp(host, "s", columns, std::move(rows));
}

TEST(SelectQueries, AnOrderByFedRowByRowGivesWhatItGivesOverTheListedRows) {
  // An ORDER BY over one dataset's scan takes each row's keys and projection as the scan makes
  // it. A TOP past every row, or a temp table, lists the rows and sorts the list: the same rows,
  // the same counts and, for the TOP, the same charges. The read hands the rows on column by
  // column, numbers as doubles or as values, or record by record.
  const char* queries[] = {
      "SELECT {top}[id] FROM {t} ORDER BY [w], [id]",
      "SELECT {top}[w], [x] FROM {t} ORDER BY [x] DESC, [w] DESC",
      "SELECT {top}[id] FROM {t} ORDER BY [v], [w] DESC",
      "SELECT {top}[id], [w] FROM {t} ORDER BY [m]",
      "SELECT {top}[m], [v] FROM {t} ORDER BY [m] DESC, [v]",
      "SELECT {top}[w], 1 FROM {t} WHERE [x] > 10 ORDER BY -[x], [id]",
      "SELECT {top}* FROM {t} ORDER BY [w], [v] DESC, [x], [id]",
      "SELECT {top}[id] FROM {t} ORDER BY 'k', [id] DESC",
      "SELECT {top}[id] FROM {t} WHERE [id] < 1 ORDER BY [w]",
      "SELECT {top}[id] FROM {t} WHERE [id] < 0 ORDER BY [w]",
      "SELECT DISTINCT {top}[w] FROM {t} ORDER BY [w] DESC",
  };
  struct Mode {
    bool columns;
    bool numbers;
  };
  for (const Mode mode : {Mode{true, true}, Mode{true, false}, Mode{false, false}}) {
    for (const char* query : queries) {
      const std::string fed_text = fmt::format(fmt::runtime(query), fmt::arg("top", ""), fmt::arg("t", "s"));
      SCOPED_TRACE(fed_text + (mode.columns ? mode.numbers ? " (columns, doubles)" : " (columns)" : " (records)"));
      const auto run = [&](EnvFixture& f, const char* top, const char* table) {
        add_sort_table(f.host);
        f.host.dataset_rows.hand_columns = mode.columns;
        f.host.dataset_rows.hand_numbers = mode.numbers;
        return run_query(f, fmt::format(fmt::runtime(query), fmt::arg("top", top), fmt::arg("t", table)));
      };
      EnvFixture fed;
      auto got = run(fed, "", "s");
      ASSERT_TRUE(got) << got.error().message;
      EnvFixture temp;
      auto from_temp = run(temp, "", "#s");
      ASSERT_TRUE(from_temp) << from_temp.error().message;
      EXPECT_EQ(got->rows, from_temp->rows);
      const PlanNode* project = find_node(got->plan, "Project");
      ASSERT_TRUE(project);
      EXPECT_EQ(project->rows_out, find_node(from_temp->plan, "Project")->rows_out);
      if (std::string_view(query).starts_with("SELECT DISTINCT")) continue;
      EnvFixture listed;
      auto want = run(listed, "TOP 2000000 ", "s");
      ASSERT_TRUE(want) << want.error().message;
      EXPECT_EQ(got->rows, want->rows);
      EXPECT_EQ(project->rows_out, find_node(want->plan, "Project")->rows_out);
      EXPECT_EQ(find_node(got->plan, "Scan")->rows_out, find_node(want->plan, "Scan")->rows_out);
      EXPECT_EQ(fed.memory.load(), listed.memory.load());
      EXPECT_EQ(fed.statement_rows.load(), listed.statement_rows.load());
    }
  }
}

/// What runs of a query over dataset d (id, g) give on hosts that cancel the run once
/// `check_running` has been asked 0, 1, 2, … times, up to the first run that finishes.
struct CancelledRuns {
  std::vector<std::uint64_t> parsed;  ///< the records each cancelled run had read
  std::vector<Row> finished;          ///< the rows of the run that finished
};

CancelledRuns run_until_not_cancelled(const std::vector<Row>& rows, std::string_view text) {
  CancelledRuns out;
  for (std::int64_t allowed = 0; allowed < 64; ++allowed) {
    CancellingHost host;
    host.checks_allowed = allowed;
    DatasetTableView view;
    view.name = "d";
    view.number = view.handle = 1;
    view.stored_columns = {{"id", formula::FormulaType::Number}, {"g", formula::FormulaType::Text}};
    host.datasets.push_back(view);
    host.dataset_rows.put(view.handle, MemoryDataset::from_rows("d", {"id", "g"}, rows));
    QueryVariables variables;
    std::atomic<std::uint64_t> memory{0}, statement_rows{0}, run_rows{0};
    const QueryEnv env{host.clock_texts(), host, variables, memory, statement_rows, run_rows};
    auto query = parse_one_query(text);
    EXPECT_TRUE(query);
    if (!query) break;
    boost::asio::io_context io;
    auto result = store::test::run_on(io, bind_and_run(env, std::move(*query)));
    if (result) {
      out.finished = std::move(result->rows);
      break;
    }
    EXPECT_EQ(result.error(), QueryError::make("Query was cancelled", kScriptCancelled));
    out.parsed.push_back(host.dataset_rows.last_read().rows_parsed);
  }
  return out;
}

/// Whether some run was cancelled after it had read some records and before it had read `half`.
::testing::AssertionResult stopped_midway(const CancelledRuns& runs, std::uint64_t half) {
  if (std::any_of(runs.parsed.begin(), runs.parsed.end(), [&](std::uint64_t n) { return n > 0 && n < half; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "records read when cancelled: " << fmt::format("{}", fmt::join(runs.parsed, ", "));
}

TEST(SelectQueries, ACancellationStopsAGroupedReadWhileItRuns) {
  // Rows folded as the read makes them are checked every few thousand rows: a cancellation stops
  // the read midway, where a grouping of the listed rows would see it only after the whole read.
  constexpr std::size_t kRecords = 40'000;
  std::vector<Row> rows;
  for (std::size_t i = 0; i < kRecords; ++i) rows.push_back({num(double(i)), txt(i % 2 == 0 ? "x" : "y")});
  const CancelledRuns runs = run_until_not_cancelled(rows, "SELECT [g], COUNT(*), SUM([id]) FROM d GROUP BY [g]");
  EXPECT_EQ(runs.finished, (std::vector<Row>{{txt("x"), num(kRecords / 2), num(399'980'000)},
                                             {txt("y"), num(kRecords / 2), num(400'000'000)}}));
  EXPECT_TRUE(stopped_midway(runs, kRecords / 2));
}

TEST(SelectQueries, ACancellationStopsASortedReadWhileItRuns) {
  // An ORDER BY that takes the rows as the read makes them asks the host every few thousand rows,
  // as the sort of the listed rows does, so a cancellation stops the read midway.
  constexpr std::size_t kRecords = 40'000;
  std::vector<Row> rows;
  for (std::size_t i = 0; i < kRecords; ++i) rows.push_back({num(double(i)), txt(i % 3 == 0 ? "x" : "y")});
  const CancelledRuns runs = run_until_not_cancelled(rows, "SELECT [id] FROM d ORDER BY [g] DESC, [id] DESC");
  ASSERT_EQ(runs.finished.size(), kRecords);
  EXPECT_EQ(runs.finished.front(), (Row{num(kRecords - 2)})) << "the last y";
  EXPECT_EQ(runs.finished.back(), (Row{num(0)}));
  EXPECT_TRUE(stopped_midway(runs, kRecords / 2));
}

}  // namespace
}  // namespace tabrix::query
