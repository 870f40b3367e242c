// A grouped subquery's result held by column, against the same result listed as rows: the
// subquery run both ways gives the same rows in the same order, plan, charges and errors; and
// whole queries that join onto such results, filter them and read them in FROM give the rows and
// errors of the row path (the same subqueries with DISTINCT, which keeps the listed form and
// changes nothing of a grouping's distinct rows), charging what they charged when every subquery
// was listed.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "select/outcome_rows.hpp"
#include "select/query_runner.hpp"
#include "select/row_values.hpp"
#include "tabrix-query/select/run/plan_form.hpp"

namespace tabrix::query {
namespace subquery_table_test {

using test::blank;
using test::EnvFixture;
using test::num;
using test::txt;
using Outcome = test::RunOutcome;

// T (id, k, g, v, w) and D (k, x). T's keys mix numbers, texts that read as numbers, padded and
// empty texts, blanks and -0; its totals' column holds blanks and texts among the numbers. Read
// in chunks of 7 records, a column comes as doubles in some chunks and as values in others.
void put_tables(EnvFixture& fx, unsigned seed) {
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<FormulaValue> odd_keys = {txt("7"), txt(" 7 "), txt(""), blank(), num(-0.0), num(2.5), txt("x")};
  const std::vector<FormulaValue> words = {txt("a"), txt("b"), txt("ab"), txt("A"), txt(""), blank(), txt("ba")};
  std::vector<Row> t;
  for (std::size_t i = 0; i < 700; ++i) {
    FormulaValue k = pick(6) == 0 ? odd_keys[pick(odd_keys.size())] : num(static_cast<double>(pick(40)));
    FormulaValue g = pick(10) == 0 ? txt("g") : num(static_cast<double>(pick(4)));
    FormulaValue v = pick(12) == 0 ? (pick(2) == 0 ? blank() : txt("12")) : num(static_cast<double>(pick(2000)) / 2);
    t.push_back({num(static_cast<double>(i)), std::move(k), std::move(g), std::move(v), words[pick(words.size())]});
  }
  std::vector<Row> d;
  for (std::size_t i = 0; i < 60; ++i) {
    FormulaValue k = pick(8) == 0 ? odd_keys[pick(odd_keys.size())] : num(static_cast<double>(pick(50)));
    d.push_back({std::move(k), num(static_cast<double>(pick(100)) / 100)});
  }
  fx.host.dataset_rows.set_chunk_rows(7);
  const auto put = [&](std::string name, std::uint64_t handle, std::vector<std::string> columns, std::vector<Row> rows) {
    DatasetTableView view;
    view.name = name;
    view.number = view.handle = handle;
    for (const std::string& c : columns) view.stored_columns.push_back({c, formula::FormulaType::Blank});
    fx.host.datasets.push_back(view);
    fx.host.dataset_rows.put(handle, test::MemoryDataset::from_rows(name, columns, rows));
  };
  put("T", 1, {"id", "k", "g", "v", "w"}, std::move(t));
  put("D", 2, {"k", "x"}, std::move(d));
}

// Renames every call of `from` in `e` to a function that does not exist: it then fails on the
// rows that evaluate it.
void break_calls(BoundExpr& e, std::string_view from) {
  if (auto* call = std::get_if<bound::Call>(&e.node); call && call->name == from) {
    call->name = "NO" + call->name;
    call->function = nullptr;
  }
  for (BoundExpr* child : bound_children(e)) break_calls(*child, from);
}

// Every call of UPPER in the grouped clauses of the query's SELECT, and in the conditions of the
// tables of every SELECT, broken.
void break_upper(BoundQuery& query) {
  for (auto& [op, select] : query.selects) {
    for (TableInScope& table : select.tables) {
      for (BoundExpr& e : table.conditions) break_calls(e, "UPPER");
      if (auto* sub = std::get_if<SubquerySource>(&table.source)) {
        auto copy = std::make_shared<BoundQuery>(*sub->query);
        break_upper(*copy);
        sub->query = std::move(copy);
      }
    }
    for (BoundExpr& e : select.where) break_calls(e, "UPPER");
    if (auto* grouped = std::get_if<GroupedClauses>(&select.clauses)) {
      for (BoundExpr& e : grouped->items) break_calls(e, "UPPER");
      if (grouped->having) break_calls(*grouped->having, "UPPER");
      for (BoundOrderItem& item : grouped->order_by) break_calls(item.expr, "UPPER");
    }
  }
}

// `text` bound, UPPER broken where `broken`, run through the subquery source, its rows held by
// column where `as_table` (and listed for the comparison), under `budget` (0: the default). The
// subqueries it reads take their own path either way.
Outcome run(const std::string& text, bool broken, bool as_table, std::uint64_t budget = 0) {
  EnvFixture fx;
  put_tables(fx, 5);
  if (budget != 0) fx.host.query_limits.max_memory_bytes = budget;
  boost::asio::io_context io;
  const QueryEnv env = fx.env();
  auto query = test::parse_one_query(text);
  if (!query) return Outcome::of(std::unexpected(query.error()), fx);
  auto bound = store::test::run_on(io, bind_query(env, *query, 0));
  if (!bound) return Outcome::of(std::unexpected(bound.error()), fx);
  if (broken) break_upper(*bound);
  auto result = store::test::run_on(io, run_subquery_source({}, *bound, env, as_table));
  if (result && as_table) {
    EXPECT_TRUE(result->table.has_value()) << text;
    if (result->table) result->rows = result->table->take_rows();
  }
  return Outcome::of(result, fx);
}

TEST(SubqueryTable, AGroupedResultHeldByColumnIsTheListedOne) {
  const char* queries[] = {
      "SELECT k, SUM(v) AS s, COUNT(*) AS n FROM T GROUP BY k",
      "SELECT g, k, MAX(v) AS m, MIN(w) AS lo FROM T GROUP BY g, k",
      "SELECT k, COUNT(*) AS n FROM T GROUP BY k HAVING COUNT(*) > 15 OR UPPER(MIN(w)) = 'B'",
      // The grouped ORDER BY: ties kept in group order, mixed keys in the formula order.
      "SELECT k, COUNT(*) AS n, SUM(v) AS s FROM T GROUP BY k ORDER BY n DESC",
      "SELECT g, k, AVERAGE(v) AS a FROM T GROUP BY g, k ORDER BY k, UPPER(MAX(w)) DESC, g",
      "SELECT TOP 7 k, COUNT(*) AS n FROM T GROUP BY k ORDER BY n, k DESC",
      "SELECT TOP 0 k FROM T GROUP BY k",
      // A SELECT list that is no reordering of the keys and totals is evaluated row by row.
      "SELECT COUNT(*) * 2 AS n2, UPPER(k) AS uk, k FROM T GROUP BY k",
      "SELECT w, DISTINCTCOUNT(k) AS dk, MIN(k) AS lo, MAX(k) AS hi FROM T WHERE id > 100 GROUP BY w",
      "SELECT COUNT(*), SUM(v) FROM T",
      "SELECT COUNT(*), SUM(v) FROM T WHERE v > 5000",
      "SELECT k, SUM(v) FROM T WHERE v > 5000 GROUP BY k",
      // Grouped over a join, a WHERE above it and a grouped subquery in FROM.
      "SELECT d.k, COUNT(*) AS n, MAX(t.v) AS m FROM D AS d JOIN T AS t ON d.k = t.k GROUP BY d.k",
      "SELECT a.n, COUNT(*) FROM (SELECT k, COUNT(*) AS n FROM T GROUP BY k) AS a WHERE a.k <> 3 GROUP BY a.n "
      "ORDER BY 1",
  };
  for (const char* text : queries) {
    for (const bool broken : {false, true}) {
      const Outcome want = run(text, broken, false);
      const Outcome got = run(text, broken, true);
      EXPECT_EQ(got, want) << text << (broken ? " (UPPER broken)" : "") << "\n"
                           << test::describe(got) << "\nagainst\n"
                           << test::describe(want);
      if (broken || !want.rows) continue;
      // Refused under the same budgets, with the same charges.
      for (std::uint64_t budget = want.memory / 8; budget < want.memory + want.memory / 8; budget += want.memory / 8) {
        EXPECT_EQ(run(text, false, true, budget), run(text, false, false, budget)) << text << " budget " << budget;
      }
    }
  }
}

// `text` with DISTINCT after the SELECT of each of its subqueries (written "(SELECT ").
std::string subqueries_distinct(std::string text) {
  for (std::size_t at = text.find("(SELECT "); at != std::string::npos; at = text.find("(SELECT ", at + 1)) {
    text.insert(at + 8, "DISTINCT ");
  }
  return text;
}

TEST(SubqueryTable, QueriesOverGroupedSubqueriesGiveTheRowPathsRowsAndCharges) {
  struct Case {
    std::string query;
    std::uint64_t memory;  // charged when every subquery's result was listed (pairs folded into a
                           // grouping, never held, are not charged)
  };
  const std::string by_k = "(SELECT k, MAX(v) AS m, COUNT(*) AS n FROM T GROUP BY k)";
  const std::string by_gk = "(SELECT g, k, SUM(v) AS s, MIN(w) AS lo FROM T GROUP BY g, k)";
  const std::vector<Case> cases = {
      // Joined back on one key and on two.
      {"SELECT COUNT(*), SUM(t.v) FROM T AS t JOIN " + by_k + " AS a ON t.k = a.k WHERE t.v = a.m", 119296},
      {"SELECT t.k, a.n FROM T AS t JOIN " + by_k + " AS a ON t.k = a.k WHERE t.v = a.m", 196588},
      {"SELECT t.id, a.s, a.lo FROM T AS t JOIN " + by_gk + " AS a ON t.g = a.g AND t.k = a.k WHERE t.v >= a.s / 4",
       365040},
      {"SELECT d.k, d.x, a.n FROM D AS d LEFT JOIN " + by_k + " AS a ON d.k = a.k", 65994},
      // An anti-join onto a filtered grouping, the filter in its HAVING and on its table.
      {"SELECT COUNT(*), SUM(d.x) FROM D AS d LEFT JOIN (SELECT k, COUNT(*) AS n FROM T WHERE v > 500 GROUP BY k "
       "HAVING COUNT(*) > 3) AS a ON d.k = a.k WHERE a.k IS NULL",
       26546},
      {"SELECT d.k FROM D AS d LEFT JOIN " + by_k + " AS a ON d.k = a.k AND a.n > 20 WHERE a.k IS NULL", 60260},
      // Conditions on the subquery's table: one with a batch form, one evaluated row by row,
      // one that fails where UPPER is broken.
      {"SELECT d.k, a.m FROM D AS d JOIN " + by_k + " AS a ON d.k = a.k WHERE a.n > 15 AND a.m < 990", 56673},
      {"SELECT d.k, a.m FROM D AS d JOIN " + by_k + " AS a ON d.k = a.k WHERE POWER(a.n, 2) > 200 AND a.n <> 17", 56946},
      {"SELECT d.k, a.n FROM D AS d JOIN " + by_k + " AS a ON d.k = a.k WHERE a.n > 17 OR UPPER(a.k) = '7'", 55503},
      // In FROM, ordered and cut, then joined; and three tables.
      {"SELECT a.k, a.n, d.x FROM (SELECT TOP 9 k, COUNT(*) AS n FROM T GROUP BY k ORDER BY n DESC, k) AS a JOIN "
       "D AS d ON a.k = d.k",
       67409},
      {"SELECT a.k, a.n FROM (SELECT TOP 12 k, COUNT(*) AS n FROM T GROUP BY k ORDER BY k DESC) AS a", 46868},
      {"SELECT COUNT(*), MAX(b.s) FROM T AS t JOIN " + by_k + " AS a ON t.k = a.k JOIN " + by_gk +
           " AS b ON t.g = b.g AND t.k = b.k WHERE t.v <= a.m",
       446934},
      // Onto plain columns of a filtered scan, which stay listed (its rows distinct by their id).
      {"SELECT COUNT(*) FROM D AS d LEFT JOIN (SELECT id, k FROM T WHERE v > 900) AS a ON d.k = a.k WHERE a.k IS NULL",
       11371},
      {"SELECT d.k, a.v FROM D AS d JOIN (SELECT k, v, w, id FROM T WHERE v > 800) AS a ON d.k = a.k WHERE "
       "UPPER(a.w) = 'A' OR a.v > 950",
       39665},
      {"SELECT t.w, COUNT(*) FROM T AS t JOIN (SELECT w, MAX(id) AS hi FROM T GROUP BY w) AS a ON t.w = a.w "
       "GROUP BY t.w",
       101331},
  };
  for (const Case& c : cases) {
    for (const bool broken : {false, true}) {
      const Outcome got = run(c.query, broken, false);
      const Outcome want = run(subqueries_distinct(c.query), broken, false);
      EXPECT_EQ(got.error, want.error) << c.query;
      ASSERT_EQ(got.rows.has_value(), want.rows.has_value()) << c.query << "\n" << got.error << want.error;
      if (got.rows) {
        EXPECT_TRUE(Outcome::same_rows(*got.rows, *want.rows))
            << c.query << "\n" << test::describe(got) << "\nagainst\n" << test::describe(want);
      }
      if (!broken) {
        EXPECT_EQ(got.memory, c.memory) << c.query;
      }
    }
  }
}

}  // namespace subquery_table_test
}  // namespace tabrix::query
