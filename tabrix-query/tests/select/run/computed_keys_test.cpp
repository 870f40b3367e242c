// Computed keys (an expression under ORDER BY, TOP, DISTINCT, GROUP BY or inside a total) and
// distinct counts, over a dataset read in chunks of 7 and of 1,000 rows, where the expressions are
// worked out over column runs in batch: every result must be the row path's (the same query over
// a temp table copy, whose rows are evaluated one by one), row for row and in the same order, and,
// over data without blanks, SQLite's. Ties keep the order the rows came in; blanks and a key value
// of another kind (a text among numbers) come in the data the row path alone checks.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "select/query_runner.hpp"
#include "select/sqlite_answers.hpp"
#include "select/select_test_support.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/heap_count.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::query {
namespace {

using core::test::CaseRandom;
using test::answer_text;
using test::EnvFixture;
using test::kSqliteProgram;
using test::python_tables;

constexpr const char* kKeyWords[] = {"ab", "b", "cab", "dabba", "bee", "ace", "c", "ca", "deed", "ba", "abc", "cc"};
const std::vector<std::string> kColumns = {"id", "k", "g", "v", "w", "m"};

// Rows of t: id 1…n, k in 0…30, g in 0…4, v in -20…20, w a word; m a number but for one text
// late in the table. With `holes`, v and w are blank in some rows, and a few w are empty texts.
std::vector<Row> make_rows(CaseRandom& random, std::size_t n, bool holes) {
  std::vector<Row> rows;
  for (std::size_t i = 1; i <= n; ++i) {
    const auto number = [](std::int64_t x) { return FormulaValue::number(static_cast<double>(x)); };
    FormulaValue v = number(static_cast<std::int64_t>(random.below(41)) - 20);
    FormulaValue w = FormulaValue::text(kKeyWords[random.below(std::size(kKeyWords))]);
    if (holes && random.chance(6)) v = FormulaValue::blank();
    if (holes && random.chance(7)) w = random.chance(2) ? FormulaValue::blank() : FormulaValue::text("");
    FormulaValue m = i == n - 40 ? FormulaValue::text("late") : number(static_cast<std::int64_t>(random.below(9)));
    rows.push_back({number(static_cast<std::int64_t>(i)), number(static_cast<std::int64_t>(random.below(31))),
                    number(static_cast<std::int64_t>(random.below(5))), std::move(v), std::move(w), std::move(m)});
  }
  return rows;
}

// Holds `rows` as the dataset `name` read in chunks of `chunk_rows` and as the temp table `#name`.
void hold_table(EnvFixture& fx, const std::string& name, const std::vector<std::string>& columns,
                const std::vector<std::string>& texts, const std::vector<Row>& rows, std::size_t chunk_rows) {
  DatasetTableView view;
  view.name = name;
  view.number = 40;
  view.handle = 4;
  TempTableInfo temp{name, {}};
  for (const std::string& c : columns) {
    const bool text = std::ranges::find(texts, c) != texts.end();
    view.stored_columns.push_back({c, text ? formula::FormulaType::Text : formula::FormulaType::Number});
    temp.columns.push_back({c, text ? ValueKind::Text : ValueKind::Number, std::nullopt});
  }
  fx.host.datasets.push_back(view);
  fx.host.dataset_rows.set_chunk_rows(chunk_rows);
  fx.host.dataset_rows.put(view.handle, test::MemoryDataset::from_rows(name, columns, rows));
  fx.host.temp_tables[name] = temp;
  fx.host.temp_rows[name] = rows;
}

void hold_table(EnvFixture& fx, const std::vector<Row>& rows, std::size_t chunk_rows) {
  hold_table(fx, "t", kColumns, {"w", "m"}, rows, chunk_rows);
}

// The rows as the engine gives them, in its order: what the row path must give exactly.
std::string exact_text(const std::expected<SelectResult, QueryError>& result) { return answer_text(result, true); }

struct KeyCase {
  std::string qvql;  ///< over {0}: "t" or "#t"
  std::string sql;   ///< empty: the row path alone is the reference
  bool ordered = false;
};

// Queries whose every key or total is an expression: TOP n and full sorts by numbers (ties broken
// by id, or left to the order the rows came in), by texts and by LEN; DISTINCT of text and number
// functions; groupings by them and totals of them; distinct counts under a text range.
const std::vector<KeyCase>& key_cases() {
  static const std::vector<KeyCase> cases = {
      {"SELECT TOP 7 [id], [v] * [g] - [k] FROM {0} ORDER BY [v] * [g] - [k] DESC, [id]",
       "SELECT id, v * g - k FROM t ORDER BY v * g - k DESC, id LIMIT 7", true},
      {"SELECT TOP 9 [id], [k] FROM {0} ORDER BY MOD([k], 4), [v] * 0 DESC", "", true},
      {"SELECT TOP 1 [id] FROM {0} ORDER BY [v] + [k], [id]", "SELECT id FROM t ORDER BY v + k, id LIMIT 1", true},
      {"SELECT TOP 0 [id] FROM {0} ORDER BY [v] + 1", "", true},
      {"SELECT TOP 2000 [id], [v] FROM {0} ORDER BY -[v], [id]", "SELECT id, v FROM t ORDER BY -v, id", true},
      {"SELECT TOP 6 [id], LEN([w]) FROM {0} ORDER BY LEN([w]) DESC, [id]",
       "SELECT id, length(w) FROM t ORDER BY length(w) DESC, id LIMIT 6", true},
      {"SELECT TOP 5 [id], [w] FROM {0} ORDER BY UPPER([w]) DESC, [id]",
       "SELECT id, w FROM t ORDER BY upper(w) DESC, id LIMIT 5", true},
      // a key of texts after numbers, with rows dropped before it: read again and sorted whole
      {"SELECT TOP 4 [id], [m] FROM {0} ORDER BY [v] * 1, [m], [id]", "", true},
      {"SELECT TOP 4 [id] FROM {0} ORDER BY IF([id] > 150, [w], [v]), [id]", "", true},
      {"SELECT [id], LEN([w]) FROM {0} ORDER BY LEN([w]), [id] DESC",
       "SELECT id, length(w) FROM t ORDER BY length(w), id DESC", true},
      {"SELECT [id] FROM {0} ORDER BY MOD([k], 3) DESC, [v] * 2", "", true},
      {"SELECT [id], UPPER([w]) FROM {0} ORDER BY LEFT([w], 1), [id]",
       "SELECT id, upper(w) FROM t ORDER BY substr(w, 1, 1), id", true},
      {"SELECT DISTINCT LEN([w]) FROM {0}", "SELECT DISTINCT length(w) FROM t"},
      {"SELECT DISTINCT UPPER([w]), [g] FROM {0}", "SELECT DISTINCT upper(w), g FROM t"},
      {"SELECT DISTINCT MOD([k], 4), [v] * 0 + [g] FROM {0}", "SELECT DISTINCT k % 4, v * 0 + g FROM t"},
      {"SELECT DISTINCT TOP 3 LEFT([w], 1) FROM {0}", ""},
      {"SELECT LEN([w]), COUNT(*), SUM([v]) FROM {0} GROUP BY LEN([w])",
       "SELECT length(w), COUNT(*), TOTAL(v) FROM t GROUP BY length(w)"},
      {"SELECT UPPER([w]), MOD([k], 3), COUNT(*), MAX([v]) FROM {0} GROUP BY UPPER([w]), MOD([k], 3)",
       "SELECT upper(w), k % 3, COUNT(*), MAX(v) FROM t GROUP BY upper(w), k % 3"},
      // LEN of a column of numbers and one text; a quotient by zero, blank, among the keys
      {"SELECT LEN([m]), COUNT(*), MIN([id]) FROM {0} GROUP BY LEN([m])", ""},
      {"SELECT TOP 8 [id], [v] / [k] FROM {0} ORDER BY [v] / [k] DESC, [id]", "", true},
      {"SELECT [v] / [k], COUNT(*) FROM {0} WHERE [k] < 3 GROUP BY [v] / [k]", ""},
      {"SELECT [g], SUM(LEN([w])), SUM([v] * [k]) FROM {0} GROUP BY [g]",
       "SELECT g, TOTAL(length(w)), TOTAL(v * k) FROM t GROUP BY g"},
      // What a TOP shows, computed by the rows ordered by plain columns: ties in the key (broken by
      // id, or left to the order the rows came in), blanks in it, the rows in the reverse of the
      // order, a filter, TOP 0 and a TOP past the rows; groups ordered by their key and by a total
      // not shown, with a weighted average among what is shown, and an across-rows function.
      {"SELECT TOP 6 [id], UPPER([w]), LEN([w]) FROM {0} ORDER BY [g], [id]",
       "SELECT id, upper(w), length(w) FROM t ORDER BY g, id LIMIT 6", true},
      {"SELECT TOP 6 [id], LEFT([w], 1), [v] * 2 FROM {0} ORDER BY [g] DESC", "", true},
      {"SELECT TOP 8 [id], UPPER([w]), [k] - [v] FROM {0} ORDER BY [v], [id]",
       "SELECT id, upper(w), k - v FROM t ORDER BY v, id LIMIT 8", true},
      {"SELECT TOP 5 [id], CONCAT([w], '-'), [k] + [g] FROM {0} ORDER BY [id] DESC",
       "SELECT id, w || '-', k + g FROM t ORDER BY id DESC LIMIT 5", true},
      {"SELECT TOP 5 [id], LOWER([w]), LEN([m]) FROM {0} WHERE [k] > 20 ORDER BY [g] DESC, [id]", "", true},
      {"SELECT TOP 2000 [id], UPPER([w]) FROM {0} ORDER BY [k] DESC, [id]",
       "SELECT id, upper(w) FROM t ORDER BY k DESC, id LIMIT 2000", true},
      {"SELECT TOP 0 [id], UPPER([w]) FROM {0} ORDER BY [k]", "", true},
      {"SELECT TOP 4 [k], SUM([v] * [g]) / SUM([g]), COUNT(*) FROM {0} GROUP BY [k] ORDER BY [k]",
       "SELECT k, TOTAL(v * g) / TOTAL(g), COUNT(*) FROM t GROUP BY k ORDER BY k LIMIT 4", true},
      {"SELECT TOP 3 [g], SUM([v] * [k]) / COUNT(*), MAX([id]) FROM {0} GROUP BY [g] ORDER BY COUNT(*) DESC, [g]",
       "SELECT g, TOTAL(v * k) / COUNT(*), MAX(id) FROM t GROUP BY g ORDER BY COUNT(*) DESC, g LIMIT 3", true},
      {"SELECT TOP 50 [g], SUM([v]) * 2 + COUNT(*) FROM {0} GROUP BY [g] HAVING COUNT(*) > 3 ORDER BY [g] DESC",
       "SELECT g, TOTAL(v) * 2 + COUNT(*) FROM t GROUP BY g HAVING COUNT(*) > 3 ORDER BY g DESC LIMIT 50", true},
      {"SELECT TOP 0 [k], SUM([v]) / COUNT(*) FROM {0} GROUP BY [k] ORDER BY [k]", "", true},
      {"SELECT TOP 3 [k], SUM([v]) - 1, RANK(SUM([v])) FROM {0} GROUP BY [k] ORDER BY [k] DESC", "", true},
      {"SELECT [g], DISTINCTCOUNT([k]), DISTINCTCOUNT([w]) FROM {0} WHERE [w] >= 'b' AND [w] < 'd' GROUP BY [g]",
       "SELECT g, COUNT(DISTINCT k), COUNT(DISTINCT w) FROM t WHERE w >= 'b' AND w < 'd' GROUP BY g"},
      {"SELECT [g], DISTINCTCOUNT([v]), DISTINCTCOUNT(LEN([w])) FROM {0} GROUP BY [g]",
       "SELECT g, COUNT(DISTINCT v), COUNT(DISTINCT length(w)) FROM t GROUP BY g"},
      {"SELECT DISTINCTCOUNT([m]), DISTINCTCOUNT([v] * 0) FROM {0} WHERE [w] > 'c'", ""},
      // a group's list told apart as it grows: repeats throughout, and distinct values throughout
      {"SELECT MOD([g], 2), DISTINCTCOUNT(MOD([id], 37)), DISTINCTCOUNT([id]), DISTINCTCOUNT([k]) FROM {0} "
       "GROUP BY MOD([g], 2)",
       "SELECT g % 2, COUNT(DISTINCT id % 37), COUNT(DISTINCT id), COUNT(DISTINCT k) FROM t GROUP BY g % 2"},
  };
  return cases;
}

TEST(ComputedKeys, QueriesAgreeWithTheRowPath) {
  CaseRandom random(0xC0FFEE);
  for (const bool holes : {false, true}) {
    const std::vector<Row> rows = make_rows(random, 700, holes);
    for (const std::size_t chunk_rows : {std::size_t{7}, std::size_t{1000}}) {
      EnvFixture fx;
      hold_table(fx, rows, chunk_rows);
      for (const KeyCase& c : key_cases()) {
        const std::string what = fmt::format("{} (chunks of {}, {})", c.qvql, chunk_rows, holes ? "blanks" : "no blanks");
        fx.memory = 0;
        const std::string got = exact_text(test::run_query(fx, fmt::format(fmt::runtime(c.qvql), "t")));
        EXPECT_TRUE(got.starts_with("ok")) << what << ": " << got;
        fx.memory = 0;
        EXPECT_EQ(got, exact_text(test::run_query(fx, fmt::format(fmt::runtime(c.qvql), "#t")))) << what;
      }
    }
  }
}

TEST(ComputedKeys, QueriesAgreeWithSqlite) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  CaseRandom random(0xC0FFEE);
  const std::vector<Row> rows = make_rows(random, 700, false);
  std::vector<const KeyCase*> compared;
  std::vector<std::string> lines;
  for (const KeyCase& c : key_cases()) {
    if (c.sql.empty()) continue;
    compared.push_back(&c);
    lines.push_back((c.ordered ? "1\t" : "0\t") + c.sql);
  }
  std::vector<test::Column> columns;
  for (const std::string& c : kColumns) columns.push_back({c, c == "w" || c == "m"});
  const auto printed =
      core::test::python_output(python_tables({{"t", columns, rows}}) + std::string(kSqliteProgram), lines);
  ASSERT_TRUE(printed.has_value()) << "python3 with sqlite3 failed";
  std::istringstream answers(*printed);
  for (const std::size_t chunk_rows : {std::size_t{7}, std::size_t{1000}}) {
    EnvFixture fx;
    hold_table(fx, rows, chunk_rows);
    answers.clear();
    answers.seekg(0);
    for (const KeyCase* c : compared) {
      std::string want;
      ASSERT_TRUE(std::getline(answers, want)) << "no answer for " << c->sql;
      fx.memory = 0;
      EXPECT_EQ(answer_text(test::run_query(fx, fmt::format(fmt::runtime(c->qvql), "t")), c->ordered), want)
          << c->qvql << " (chunks of " << chunk_rows << ")";
    }
  }
}


// Rows of u: id 1…n, g in 0…4999 (a few rows a group), s one of 9,000 texts of 307 to 315
// bytes in random order, with the case of its first letter varying: more distinct texts and bytes
// than the batches keep from run to run, so that a column's texts and a step's results are
// forgotten and numbered again partway, and the texts met before come back after. s is blank in
// some rows, and in every row of the groups from 4,900 on, whose distinct counts are then 0.
std::vector<Row> make_many_texts(CaseRandom& random, std::size_t n) {
  std::vector<Row> rows;
  const std::string padding(315, 'x');
  for (std::size_t i = 1; i <= n; ++i) {
    const std::uint64_t g = random.below(5000);
    const std::uint64_t text = random.below(9000);
    FormulaValue s;
    if (g < 4900 && !random.chance(9)) {
      const char first = static_cast<char>((text % 2 == 0 ? 'a' : 'A') + text % 26);
      s = FormulaValue::text(fmt::format("{}{:06}{}", first, text, padding.substr(0, 300 + text % 9)));
    }
    rows.push_back({FormulaValue::number(static_cast<double>(i)), FormulaValue::number(static_cast<double>(g)),
                    std::move(s)});
  }
  return rows;
}

TEST(ComputedKeys, ManyLongTextsAndManyGroupsAgreeWithTheRowPathAndSqlite) {
  CaseRandom random(0x5EED);
  const std::vector<Row> rows = make_many_texts(random, 20'000);
  const std::vector<std::string> columns = {"id", "g", "s"};
  const std::vector<KeyCase> cases = {
      {"SELECT [g], COUNT(*), DISTINCTCOUNT([s]), DISTINCTCOUNT(LEFT([s], 4)) FROM {0} GROUP BY [g]",
       "SELECT g, COUNT(*), COUNT(DISTINCT s), COUNT(DISTINCT substr(s, 1, 4)) FROM u GROUP BY g"},
      {"SELECT DISTINCTCOUNT(UPPER(LEFT([s], 7))), DISTINCTCOUNT([g]) FROM {0} WHERE [s] >= 'b'",
       "SELECT COUNT(DISTINCT upper(substr(s, 1, 7))), COUNT(DISTINCT g) FROM u WHERE s >= 'b' COLLATE NOCASE"},
      {"SELECT UPPER(LEFT([s], 5)), COUNT(*), MIN([id]) FROM {0} WHERE [s] >= 'A' GROUP BY UPPER(LEFT([s], 5))",
       "SELECT upper(substr(s, 1, 5)), COUNT(*), MIN(id) FROM u WHERE s >= 'A' GROUP BY upper(substr(s, 1, 5))"},
      {"SELECT DISTINCT LEFT([s], 6), MOD([g], 3) FROM {0} WHERE [s] >= 'A'",
       "SELECT DISTINCT substr(s, 1, 6), g % 3 FROM u WHERE s >= 'A'"},
      {"SELECT TOP 12 [id], LEN([s]) FROM {0} ORDER BY LEN([s]) DESC, [id]",
       "SELECT id, length(s) FROM u ORDER BY length(s) DESC, id LIMIT 12", true},
      {"SELECT [id], UPPER([s]) FROM {0} WHERE [g] < 300 AND [s] >= 'A' ORDER BY UPPER([s]) DESC, [id]",
       "SELECT id, upper(s) FROM u WHERE g < 300 AND s >= 'A' ORDER BY upper(s) DESC, id", true},
      {"SELECT LEN([s]), COUNT(*) FROM {0} GROUP BY LEN([s])", ""},
      {"SELECT LEFT([s], 4), COUNT(*), MAX([id]) FROM {0} GROUP BY LEFT([s], 4)", ""},
      {"SELECT DISTINCT UPPER([s]) FROM {0} WHERE [g] >= 4890", ""},
  };
  std::vector<std::string> lines;
  for (const KeyCase& c : cases) {
    if (!c.sql.empty()) lines.push_back((c.ordered ? "1\t" : "0\t") + c.sql);
  }
  std::optional<std::string> printed;
  if (core::test::has_program("python3")) {
    printed = core::test::python_output(
        python_tables({{"u", {{"id", false}, {"g", false}, {"s", true}}, rows}}) + std::string(kSqliteProgram), lines);
    ASSERT_TRUE(printed.has_value()) << "python3 with sqlite3 failed";
  }
  for (const std::size_t chunk_rows : {std::size_t{7}, std::size_t{1000}}) {
    EnvFixture fx;
    hold_table(fx, "u", columns, {"s"}, rows, chunk_rows);
    std::istringstream answers(printed.value_or(""));
    for (const KeyCase& c : cases) {
      const std::string what = fmt::format("{} (chunks of {})", c.qvql, chunk_rows);
      fx.memory = 0;
      const std::string got = answer_text(test::run_query(fx, fmt::format(fmt::runtime(c.qvql), "u")), c.ordered);
      EXPECT_TRUE(got.starts_with("ok")) << what << ": " << got.substr(0, 200);
      fx.memory = 0;
      EXPECT_EQ(got, answer_text(test::run_query(fx, fmt::format(fmt::runtime(c.qvql), "#u")), c.ordered)) << what;
      std::string want;
      if (!c.sql.empty() && printed && std::getline(answers, want)) {
        EXPECT_EQ(got, want) << what;
      }
    }
  }
}

// A TOP over computed number keys holds its best rows as the dataset is read, once; a key value of
// another kind after rows were dropped has the rows read a second time and sorted whole, and one
// before any was dropped turns the held rows into the whole sort's. Each gives the row path's rows.
TEST(ComputedKeys, ATopReadsItsDatasetAgainOnlyForAValueOfAnotherKindAfterRowsWereDropped) {
  CaseRandom random(7);
  const std::vector<Row> rows = make_rows(random, 700, true);
  struct Case {
    const char* qvql;
    std::uint64_t reads;
  };
  const Case cases[] = {
      {"SELECT TOP 5 [id], [v] FROM {0} ORDER BY [v] * [g] DESC, [id]", 1},
      {"SELECT TOP 5 [id], [m] FROM {0} ORDER BY [v] - [g], [m]", 2},
      {"SELECT TOP 800 [id], [m] FROM {0} ORDER BY [v] - [g], [m]", 1},
      {"SELECT TOP 5 [id] FROM {0} ORDER BY IF([id] > 3, [w], [v]), [id]", 1},
  };
  for (const Case& c : cases) {
    EnvFixture fx;
    hold_table(fx, rows, 64);
    const std::string got = exact_text(test::run_query(fx, fmt::format(fmt::runtime(c.qvql), "t")));
    EXPECT_EQ(fx.statement_rows.load(), c.reads * rows.size()) << c.qvql;
    EXPECT_EQ(got, exact_text(test::run_query(fx, fmt::format(fmt::runtime(c.qvql), "#t")))) << c.qvql;
  }
}

// A TOP ordered by a column of numbers that holds a text (m, late in the table) holds its best
// rows by the keys' words until the text comes, and then reads the rows again or sorts them
// whole: the rows are the row path's either way.
TEST(ComputedKeys, ATopByAColumnOfNumbersHoldingATextGivesTheRowPathsRows) {
  CaseRandom random(5);
  const std::vector<Row> rows = make_rows(random, 700, true);
  const char* queries[] = {
      "SELECT TOP 5 [id], UPPER([w]) FROM {0} ORDER BY [m], [id]",
      "SELECT TOP 5 [id], [m], [v] + 1 FROM {0} ORDER BY [m] DESC, [v]",
      "SELECT TOP 800 [id], LEN([w]) FROM {0} ORDER BY [m], [id] DESC",
  };
  for (const std::size_t chunk_rows : {std::size_t{7}, std::size_t{1000}}) {
    EnvFixture fx;
    hold_table(fx, "t", kColumns, {"w"}, rows, chunk_rows);
    for (const char* query : queries) {
      fx.memory = 0;
      const std::string got = exact_text(test::run_query(fx, fmt::format(fmt::runtime(query), "t")));
      EXPECT_TRUE(got.starts_with("ok")) << query << ": " << got;
      fx.memory = 0;
      EXPECT_EQ(got, exact_text(test::run_query(fx, fmt::format(fmt::runtime(query), "#t"))))
          << query << " (chunks of " << chunk_rows << ")";
    }
  }
}

// A TOP works out what it shows for the rows it keeps alone, however many rows pass through its
// choice: rows that come in the reverse of the order (each better than those held before it),
// ties in the key, a computed key, and groups ordered by their key. Every value shown here is a
// text too long to be held without the heap, so a SELECT list worked out for every row would
// allocate once a row at least; the same query showing the stored texts is the baseline.
TEST(ComputedKeys, ATopWorksOutWhatItShowsForTheRowsItKeepsAlone) {
  constexpr std::size_t kRows = 3000;
  std::vector<Row> rows;
  for (std::size_t i = 1; i <= kRows; ++i) {
    const auto number = [](std::size_t x) { return FormulaValue::number(static_cast<double>(x)); };
    rows.push_back({number(i), number(i % 7), number(i % 5), number(i % 11),
                    FormulaValue::text(fmt::format("{:06}-a-text-longer-than-any-held-in-place", i * 7919 % kRows)),
                    number(0)});
  }
  const char* queries[] = {
      "SELECT TOP 3 [id], {1} FROM {0} ORDER BY [id] DESC",
      "SELECT TOP 3 [id], {1} FROM {0} ORDER BY [k], [id] DESC",
      "SELECT TOP 3 [id], {1} FROM {0} ORDER BY [id] * 2 DESC",
      "SELECT TOP 3 [id], {1}, COUNT(*) FROM {0} GROUP BY [id], [w] ORDER BY [id] DESC",
  };
  for (const std::size_t chunk_rows : {std::size_t{7}, std::size_t{1000}}) {
    EnvFixture fx;
    hold_table(fx, rows, chunk_rows);
    for (const char* query : queries) {
      for (const char* from : {"t", "#t"}) {
        std::size_t allocations[2] = {};
        for (int computed = 0; computed < 2; ++computed) {
          const std::string text = fmt::format(fmt::runtime(query), from, computed ? "CONCAT([w], '!')" : "[w]");
          fx.memory = 0;
          const std::size_t before = core::test::allocation_count();
          const auto got = test::run_query(fx, text);
          allocations[computed] = core::test::allocation_count() - before;
          ASSERT_TRUE(got) << text << ": " << got.error().message;
          ASSERT_EQ(got->rows.size(), 3u) << text;
        }
        EXPECT_LT(allocations[1], allocations[0] + kRows / 10)
            << fmt::format(fmt::runtime(query), from, "CONCAT([w], '!')") << " (chunks of " << chunk_rows << ")";
      }
    }
  }
}

// A grouped TOP whose SELECT list can fail works it out for every group, as the whole projection
// before the TOP does: the error it meets on a group past the TOP is still the answer.
TEST(ComputedKeys, AGroupedTopWorksOutAnItemThatCanFailForEveryGroup) {
  CaseRandom random(11);
  const std::vector<Row> rows = make_rows(random, 200, false);
  EnvFixture fx;
  hold_table(fx, rows, 16);
  for (const char* from : {"t", "#t"}) {
    auto query = test::parse_one_query(
        fmt::format("SELECT TOP 1 [g], IF([g] > 2, 1, 0) FROM {} GROUP BY [g] ORDER BY [g]", from));
    ASSERT_TRUE(query);
    boost::asio::io_context io;
    const QueryEnv env = fx.env();
    auto bound = store::test::run_on(io, bind_query(env, *query, 0));
    ASSERT_TRUE(bound) << bound.error().message;
    auto& item = std::get<GroupedClauses>(bound->selects[0].second.clauses).items.at(1);
    std::get<bound::Call>(item.node).args.at(1) = BoundExpr(bound::Call{"NOSUCHFN", {}, nullptr});
    const auto got = store::test::run_on(io, run_subquery_source({}, *bound, env));
    ASSERT_FALSE(got) << from;
    EXPECT_EQ(got.error().message, "Unknown function NOSUCHFN()") << from;
  }
}

}  // namespace
}  // namespace tabrix::query
