// Whole queries run here and by SQLite (through Python's sqlite3) on the same generated tables, in
// the domain where the two languages mean the same: no blanks in the stored data, whole numbers,
// texts of lower-case letters (nothing reads as a number or a date, nothing to trim or fold).
// Blanks still arise from outer joins; they are only ever shown, grouped, counted, ordered or
// tested with IS NULL, where a blank behaves as SQL's NULL. SUM is compared with SQLite's TOTAL
// (0, not NULL, over no values) and the dense RANK with DENSE_RANK.
//
// The generator is seeded (QUERY_DIFFERENTIAL_SEED in the environment replays another sequence)
// and every mismatch prints both query texts and both answers. Results compare as lists where the
// query orders every result column, else as multisets.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "select/bound_query_builders.hpp"
#include "select/query_runner.hpp"
#include "select/sqlite_answers.hpp"
#include "select/select_test_support.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::query {
namespace {

using core::test::CaseRandom;
using test::answer_text;
using test::Column;
using test::EnvFixture;
using test::GeneratedTable;
using test::kSqliteProgram;
using test::python_tables;
using test::rows_text;

// One piece of a query in both languages.
struct Both {
  std::string qvql;
  std::string sql;
};

Both same(std::string text) { return {text, std::move(text)}; }
Both operator+(Both a, const Both& b) { return {a.qvql + b.qvql, a.sql + b.sql}; }
Both operator+(Both a, std::string_view b) { return {a.qvql.append(b), a.sql.append(b)}; }
Both operator+(std::string_view a, const Both& b) { return {std::string(a) + b.qvql, std::string(a) + b.sql}; }


// Words that read as nothing but text in either language.
constexpr const char* kWords[] = {"a", "b", "c", "d", "e", "ab", "ba", "ca", "bd", "aa", "cab", "dab", "ace", "bee"};

std::vector<GeneratedTable> generate_tables(CaseRandom& random) {
  auto word = [&](std::size_t among) { return FormulaValue::text(kWords[random.below(among)]); };
  auto number = [](std::uint64_t n, std::int64_t offset) {
    return FormulaValue::number(static_cast<double>(static_cast<std::int64_t>(n) + offset));
  };
  std::vector<GeneratedTable> tables(3);
  tables[0] = {"t1", {{"id"}, {"k"}, {"g"}, {"v"}, {"w", true}}, {}};
  for (int i = 0; i < 80; ++i) {
    tables[0].rows.push_back({number(i, 1), number(random.below(12), 0), number(random.below(5), 0),
                              number(random.below(41), -20), word(std::size(kWords))});
  }
  tables[1] = {"t2", {{"k"}, {"x"}, {"w", true}}, {}};
  for (int i = 0; i < 30; ++i) {
    tables[1].rows.push_back({number(random.below(12), 3), number(random.below(21), -10), word(std::size(kWords))});
  }
  tables[2] = {"t3", {{"w", true}, {"y"}}, {}};
  for (int i = 0; i < 14; ++i) tables[2].rows.push_back({word(10), number(random.below(100), 0)});
  return tables;
}

// A table a query reads: a dataset, a temp table or a subquery, in both languages.
struct Source {
  Both from;
  std::vector<Column> columns;
};

// Per table, the ways to read it. The subqueries over t2 cover those that take pushed join keys
// and those that must refuse them (DISTINCT, TOP, UNION, an across-rows function).
std::vector<std::vector<Source>> table_sources(const std::vector<GeneratedTable>& tables) {
  std::vector<std::vector<Source>> out;
  for (const GeneratedTable& t : tables) {
    out.push_back({Source{same(t.name), t.columns}, Source{{"#" + t.name, t.name}, t.columns}});
  }
  const std::vector<Column> kxw = {{"k"}, {"x"}, {"w", true}};
  auto& t2 = out[1];
  t2.push_back({same("(SELECT k, x, w FROM t2 WHERE x > 0)"), kxw});
  t2.push_back({{"(SELECT k, SUM(x) AS x, COUNT(*) AS n FROM #t2 GROUP BY k)",
                 "(SELECT k, TOTAL(x) AS x, COUNT(*) AS n FROM t2 GROUP BY k)"},
                {{"k"}, {"x"}, {"n"}}});
  t2.push_back({same("(SELECT DISTINCT k, w FROM t2)"), {{"k"}, {"w", true}}});
  t2.push_back({{"(SELECT k, SUM(x) AS x, RANK(SUM(x)) AS r FROM t2 GROUP BY k)",
                 "(SELECT k, TOTAL(x) AS x, DENSE_RANK() OVER (ORDER BY TOTAL(x) DESC) AS r FROM t2 GROUP BY k)"},
                {{"k"}, {"x"}, {"r"}}});
  t2.push_back({{"(SELECT TOP 1000 k, x, w FROM t2)", "(SELECT k, x, w FROM t2 LIMIT 1000)"}, kxw});
  t2.push_back({{"(SELECT k, w FROM t2 UNION SELECT k, w FROM #t1)", "(SELECT k, w FROM t2 UNION SELECT k, w FROM t1)"},
                {{"k"}, {"w", true}}});
  return out;
}

struct GeneratedQuery {
  Both text;
  bool ordered = false;  ///< every result column is ordered: compare as lists
};

class QueryGenerator {
 public:
  QueryGenerator(std::uint64_t seed, const std::vector<std::vector<Source>>& sources)
      : random_(seed), sources_(sources) {}

  GeneratedQuery next() {
    const auto shape = random_.below(20);
    if (shape < 3) return set_operation();
    if (shape < 10) return grouped();
    return plain();
  }

 private:
  struct Use {
    const Source* source = nullptr;
    std::string alias;
    bool nullable = false;
  };

  std::uint64_t below(std::uint64_t n) { return random_.below(n); }
  bool chance(std::uint64_t one_in) { return random_.chance(one_in); }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

  const Source& source_of(std::size_t table) {
    const auto& ways = sources_[table];
    if (ways.size() > 2 && chance(3)) return ways[2 + below(ways.size() - 2)];
    return ways[below(2)];
  }

  // Columns of the tables in scope, as "alias.name".
  std::vector<std::string> columns(std::optional<bool> text, bool nullable_too) const {
    std::vector<std::string> out;
    for (const Use& use : uses_) {
      if (use.nullable && !nullable_too) continue;
      for (const Column& c : use.source->columns) {
        if (!text || c.text == *text) out.push_back(use.alias + "." + c.name);
      }
    }
    return out;
  }

  Both from_clause() {
    uses_.clear();
    std::vector<std::size_t> remaining = {0, 1, 2};
    const std::size_t first = remaining[below(3)];
    std::erase(remaining, first);
    uses_.push_back({&source_of(first), "a", false});
    Both out = " FROM " + uses_[0].source->from + " AS a";
    const auto wanted = chance(3) ? 1 : 2 + below(2);
    while (uses_.size() < wanted && !remaining.empty()) {
      const std::size_t table = remaining[below(remaining.size())];
      std::erase(remaining, table);
      const Source& joined = source_of(table);
      const std::string alias(1, static_cast<char>('a' + uses_.size()));
      std::vector<std::string> keys;
      for (const Use& earlier : uses_) {
        for (const Column& e : earlier.source->columns) {
          for (const Column& j : joined.columns) {
            if ((e.name == "k" || e.name == "w") && e.name == j.name && e.text == j.text) {
              keys.push_back(chance(2) ? earlier.alias + "." + e.name + " = " + alias + "." + j.name
                                       : alias + "." + j.name + " = " + earlier.alias + "." + e.name);
            }
          }
        }
      }
      if (keys.empty()) continue;
      std::string on = pick(keys);
      if (keys.size() > 1 && chance(4)) {
        const std::string second = pick(keys);
        if (second != on) on += " AND " + second;
      }
      if (chance(5)) {
        for (const Column& j : joined.columns) {
          if (!j.text) {
            on += fmt::format(" AND {}.{} {} {}", alias, j.name, chance(2) ? ">" : "<=", below(6));
            break;
          }
        }
      }
      const auto kind = below(10);
      const char* word = kind < 5 ? " JOIN " : kind < 9 ? " LEFT JOIN " : " FULL JOIN ";
      if (kind == 9) {
        for (Use& u : uses_) u.nullable = true;
      }
      uses_.push_back({&joined, alias, kind >= 5});
      out = out + word + joined.from + " AS " + alias + " ON " + on;
    }
    return out;
  }

  Both number(int depth) {
    const auto cols = columns(false, false);
    if (depth == 0 || chance(2)) {
      if (cols.empty() || chance(4)) return same(std::to_string(below(10)));
      return same(pick(cols));
    }
    static const std::vector<std::string> kOps = {" + ", " - ", " * "};
    return "(" + number(depth - 1) + pick(kOps) + number(depth - 1) + ")";
  }

  Both condition(int depth) {
    static const std::vector<std::string> kCompare = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    switch (depth == 0 ? below(6) : below(9)) {
      case 0:
      case 1:
        return number(1) + pick(kCompare) + number(1);
      case 2: {
        const auto texts = columns(true, false);
        if (texts.empty()) return condition(0);
        const std::string column = pick(texts);
        const auto word = [&] { return std::string(kWords[below(std::size(kWords))]); };
        // Lists of texts and the prefix and substring tests, as users write them; the words are
        // lower-case letters, which LIKE matches as the text tests do.
        switch (below(5)) {
          case 0: {
            std::string items = "'" + word() + "'";
            for (auto n = below(5); n > 0; --n) items += ", '" + word() + "'";
            return same(column + (chance(3) ? " NOT IN (" : " IN (") + items + ")");
          }
          case 1: {
            const std::string part = word();
            return {"STARTSWITH(" + column + ", '" + part + "')", column + " LIKE '" + part + "%'"};
          }
          case 2: {
            const std::string part = word();
            return {"CONTAINS(" + column + ", '" + part + "')", column + " LIKE '%" + part + "%'"};
          }
          default:
            return same(column + pick(kCompare) + "'" + word() + "'");
        }
      }
      case 3: {
        const auto low = below(10);
        return number(1) + (chance(3) ? " NOT BETWEEN " : " BETWEEN ") + fmt::format("{} AND {}", low, low + below(8));
      }
      case 4: {
        std::string items = std::to_string(below(10));
        for (auto n = below(3); n > 0; --n) items += ", " + std::to_string(below(12));
        return number(1) + (chance(3) ? " NOT IN (" : " IN (") + items + ")";
      }
      case 5: {
        std::vector<std::string> nullable;
        for (const Use& u : uses_) {
          if (u.nullable) nullable.push_back(u.alias + "." + pick(u.source->columns).name);
        }
        if (nullable.empty()) return condition(0);
        return same(pick(nullable) + (chance(2) ? " IS NULL" : " IS NOT NULL"));
      }
      case 6:
        return "NOT (" + condition(depth - 1) + ")";
      default:
        return "(" + condition(depth - 1) + (chance(2) ? " AND " : " OR ") + condition(depth - 1) + ")";
    }
  }

  Both where_clause() { return chance(4) ? Both{} : " WHERE " + condition(2); }

  // ORDER BY every item (by its text, or by its number where the text is a bare number, which
  // both languages read as a column number), each in a direction of its own.
  Both order_all(const std::vector<Both>& items) {
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[below(i)]);
    Both out = same(" ORDER BY ");
    for (std::size_t n = 0; n < order.size(); ++n) {
      const Both& item = items[order[n]];
      const bool bare_number = item.sql.find_first_not_of("0123456789") == std::string::npos;
      const Both key = bare_number || chance(4) ? same(std::to_string(order[n] + 1)) : item;
      out = out + (n ? ", " : "") + key + (chance(2) ? " DESC" : "");
    }
    return out;
  }

  static Both listed(const std::vector<Both>& items) {
    Both out;
    for (std::size_t i = 0; i < items.size(); ++i) out = out + (i ? ", " : "") + items[i];
    return out;
  }

  GeneratedQuery finish(const std::vector<Both>& items, const Both& middle, bool allow_distinct) {
    const bool distinct = allow_distinct && chance(5);
    const bool ordered = chance(3) != 0 || chance(2);
    std::optional<std::uint64_t> top;
    if (ordered && chance(3)) top = below(15);
    Both head = same(distinct ? "SELECT DISTINCT " : "SELECT ");
    if (top) head.qvql += fmt::format("TOP {} ", *top);
    Both text = head + listed(items) + middle;
    if (ordered) text = text + order_all(items);
    if (top) text.sql += fmt::format(" LIMIT {}", *top);
    return {text, ordered};
  }

  GeneratedQuery plain() {
    const Both from = from_clause();
    const Both where = where_clause();
    std::vector<Both> items;
    const auto all = columns(std::nullopt, true);
    for (auto n = 1 + below(4); n > 0; --n) {
      items.push_back(chance(2) && !columns(false, false).empty() ? number(1) : same(pick(all)));
    }
    return finish(items, from + where, true);
  }

  // A total over the scope: its texts in both languages.
  Both total() {
    const auto any = columns(std::nullopt, true);
    auto numeric = [&] {
      const auto plain_numbers = columns(false, true);
      if (!columns(false, false).empty() && chance(2)) return number(1);
      return plain_numbers.empty() ? same("1") : same(pick(plain_numbers));
    };
    switch (below(6)) {
      case 0:
        return same("COUNT(*)");
      case 1:
        return same("COUNT(" + pick(any) + ")");
      case 2: {
        const Both arg = numeric();
        return {"SUM(" + arg.qvql + ")", "TOTAL(" + arg.sql + ")"};
      }
      case 3: {
        const Both arg = numeric();
        return {"AVERAGE(" + arg.qvql + ")", "AVG(" + arg.sql + ")"};
      }
      default:
        return same(std::string(chance(2) ? "MIN(" : "MAX(") + pick(any) + ")");
    }
  }

  // A condition on totals that is false or true alike in both languages: no total that can be
  // blank (MIN and MAX only of columns that are never blank).
  Both having_condition() {
    static const std::vector<std::string> kCompare = {" = ", " < ", " > ", " >= "};
    const auto numbers = columns(false, false);
    Both total = same("COUNT(*)");
    const auto which = below(3);
    if (which == 1 && !numbers.empty()) {
      const Both arg = number(1);
      total = {"SUM(" + arg.qvql + ")", "TOTAL(" + arg.sql + ")"};
    } else if (which == 2 && !numbers.empty()) {
      total = same(std::string(chance(2) ? "MIN(" : "MAX(") + pick(numbers) + ")");
    }
    return total + pick(kCompare) + std::to_string(below(12));
  }

  GeneratedQuery grouped() {
    const Both from = from_clause();
    const Both where = where_clause();
    std::vector<Both> keys;
    const auto all = columns(std::nullopt, true);
    for (auto n = chance(4) ? 0 : 1 + below(2); n > 0; --n) {
      // A bare number in GROUP BY would name a column by its position in SQL.
      Both key = chance(5) ? number(1) : same(pick(all));
      if (key.sql.find('.') == std::string::npos) key = same(pick(all));
      if (std::none_of(keys.begin(), keys.end(), [&](const Both& k) { return k.sql == key.sql; })) {
        keys.push_back(std::move(key));
      }
    }
    std::vector<Both> items = keys;
    for (auto n = 1 + below(3); n > 0; --n) items.push_back(total());
    for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[below(i)]);
    Both middle = from + where;
    if (!keys.empty()) {
      middle = middle + " GROUP BY " + listed(keys);
      if (chance(3)) {
        Both having = having_condition();
        if (chance(3)) having = having + (chance(2) ? " AND " : " OR ") + having_condition();
        middle = middle + " HAVING " + having;
      }
    }
    return finish(items, middle, true);
  }

  GeneratedQuery set_operation() {
    static const std::vector<std::vector<bool>> kShapes = {{false}, {true}, {false, true}, {true, false}, {false, false}};
    const auto& shape = pick(kShapes);
    Both text;
    const auto selects = 2 + below(2);
    for (std::uint64_t i = 0; i < selects; ++i) {
      if (i > 0) {
        static const std::vector<std::string> kOps = {" UNION ", " UNION ALL ", " EXCEPT "};
        text = text + pick(kOps);
      }
      uses_.clear();
      uses_.push_back({&sources_[below(3)][below(2)], "a", false});
      std::vector<Both> items;
      for (const bool is_text : shape) items.push_back(same(pick(columns(is_text, false))));
      text = text + (chance(6) ? "SELECT DISTINCT " : "SELECT ") + listed(items) + " FROM " + uses_[0].source->from +
             " AS a" + (chance(2) ? " WHERE " + condition(1) : Both{});
    }
    const bool ordered = chance(2);
    if (ordered) {
      text = text + " ORDER BY ";
      for (std::size_t c = 0; c < shape.size(); ++c) text = text + fmt::format("{}{}{}", c ? ", " : "", c + 1, chance(2) ? " DESC" : "");
    }
    return {text, ordered};
  }

  CaseRandom random_;
  const std::vector<std::vector<Source>>& sources_;
  std::vector<Use> uses_;
};

// The tables as datasets (read in small chunks, every column indexed, so that chunk skipping and
// pushed key sets take part) and as temp tables of the same names.
void hold_tables(EnvFixture& fx, const std::vector<GeneratedTable>& tables, std::size_t chunk_rows = 16) {
  fx.host.dataset_rows.set_chunk_rows(chunk_rows);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const GeneratedTable& t = tables[i];
    DatasetTableView view;
    view.name = t.name;
    view.number = 100 + i;
    view.handle = 1 + i;
    TempTableInfo temp{t.name, {}};
    std::vector<std::string> names;
    for (const Column& c : t.columns) {
      view.stored_columns.push_back({c.name, c.text ? formula::FormulaType::Text : formula::FormulaType::Number});
      temp.columns.push_back({c.name, c.text ? ValueKind::Text : ValueKind::Number, std::nullopt});
      names.push_back(c.name);
    }
    fx.host.datasets.push_back(view);
    fx.host.dataset_rows.put(view.handle, test::MemoryDataset::from_rows(t.name, names, t.rows));
    fx.host.temp_tables[t.name] = temp;
    fx.host.temp_rows[t.name] = t.rows;
  }
}

// SQLite's answer to each of `lines` ("1" or "0" for ordered, a tab, the SQL), a line each.
std::vector<std::string> sqlite_answers(const std::vector<GeneratedTable>& tables, const std::vector<std::string>& lines) {
  const auto printed = core::test::python_output(python_tables(tables) + std::string(kSqliteProgram), lines);
  EXPECT_TRUE(printed.has_value()) << "python3 with sqlite3 failed";
  std::vector<std::string> want;
  std::istringstream answers(printed.value_or(""));
  for (std::string line; std::getline(answers, line);) want.push_back(line);
  return want;
}

std::uint64_t differential_seed() {
  if (const char* text = std::getenv("QUERY_DIFFERENTIAL_SEED")) return std::strtoull(text, nullptr, 0);
  return 0x5EEDu;
}

TEST(QueryDifferential, GeneratedQueriesAgreeWithSqlite) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::uint64_t seed = differential_seed();
  CaseRandom data_random(seed);
  const auto tables = generate_tables(data_random);
  const auto sources = table_sources(tables);
  QueryGenerator generator(seed * 31 + 7, sources);
  std::vector<GeneratedQuery> queries;
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) {
    queries.push_back(generator.next());
    lines.push_back((queries.back().ordered ? "1\t" : "0\t") + queries.back().text.sql);
  }
  const auto printed = core::test::python_output(python_tables(tables) + std::string(kSqliteProgram), lines);
  ASSERT_TRUE(printed.has_value()) << "python3 with sqlite3 failed";

  // On one thread, and on four that read the tables' chunks of 7 records side by side.
  for (const auto& [workers, chunk_rows] : {std::pair<std::size_t, std::size_t>{1, 16}, {4, 7}}) {
    EnvFixture fx;
    hold_tables(fx, tables, chunk_rows);
    fx.workers = workers;
    std::istringstream answers(*printed);
    int mismatches = 0;
    for (const GeneratedQuery& q : queries) {
      std::string want;
      ASSERT_TRUE(std::getline(answers, want)) << "no answer for " << q.text.sql;
      fx.memory = 0;
      fx.statement_rows = 0;
      const std::string got = answer_text(test::run_query(fx, q.text.qvql), q.ordered);
      if (got == want) continue;
      if (++mismatches <= 10) {
        ADD_FAILURE() << "seed " << seed << ", " << workers << " workers\nquery: " << q.text.qvql
                      << "\nSQL:   " << q.text.sql << "\nhere:   " << got.substr(0, 600)
                      << "\nSQLite: " << want.substr(0, 600);
      }
    }
    EXPECT_EQ(mismatches, 0) << "seed " << seed << ", " << workers << " workers";
  }
}

// Queries that read grouped subqueries (held by column on their way to the join, the filter or
// the FROM that reads them): joined back on one key and on two, an anti-join onto a filtered
// grouping, conditions on the subquery's table, text keys, a grouping ordered and cut in FROM,
// three tables.
TEST(QueryDifferential, QueriesOverGroupedSubqueriesAgreeWithSqlite) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  CaseRandom data_random(differential_seed());
  const auto tables = generate_tables(data_random);
  const Both by_k = same("(SELECT k, MAX(v) AS m, COUNT(*) AS n FROM t1 GROUP BY k)");
  const Both by_gk = {"(SELECT g, k, SUM(v) AS s FROM t1 GROUP BY g, k)", "(SELECT g, k, TOTAL(v) AS s FROM t1 GROUP BY g, k)"};
  const GeneratedQuery queries[] = {
      {{"SELECT COUNT(*), SUM(t.v) FROM t1 AS t JOIN " + by_k.qvql + " AS a ON t.k = a.k WHERE t.v = a.m",
        "SELECT COUNT(*), TOTAL(t.v) FROM t1 AS t JOIN " + by_k.sql + " AS a ON t.k = a.k WHERE t.v = a.m"}},
      {"SELECT t.id, a.s FROM t1 AS t JOIN " + by_gk + " AS a ON t.g = a.g AND a.k = t.k WHERE t.v * 3 >= a.s"},
      {same("SELECT b.k, b.x FROM t2 AS b LEFT JOIN (SELECT k, COUNT(*) AS n FROM t1 WHERE v > 0 GROUP BY k "
            "HAVING COUNT(*) > 3) AS a ON b.k = a.k WHERE a.k IS NULL")},
      {"SELECT b.k, b.x, a.n FROM t2 AS b LEFT JOIN " + by_k + " AS a ON b.k = a.k AND a.n > 6 WHERE a.k IS NULL"},
      {"SELECT b.k, a.m FROM t2 AS b JOIN " + by_k + " AS a ON b.k = a.k WHERE a.n > 5 AND a.m < 15"},
      {"SELECT b.k, a.m, b.w FROM t2 AS b LEFT JOIN " + by_k + " AS a ON b.k = a.k WHERE a.n * 2 IN (12, 14, 16)"},
      {same("SELECT c.w, c.y, a.n FROM t3 AS c JOIN (SELECT w, COUNT(*) AS n, MIN(v) AS lo FROM t1 GROUP BY w) AS a "
            "ON c.w = a.w WHERE a.lo < 0")},
      {{"SELECT a.k, a.n, b.x FROM (SELECT TOP 5 k, COUNT(*) AS n FROM t1 GROUP BY k ORDER BY n DESC, k) AS a "
        "JOIN t2 AS b ON a.k = b.k",
        "SELECT a.k, a.n, b.x FROM (SELECT k, COUNT(*) AS n FROM t1 GROUP BY k ORDER BY n DESC, k LIMIT 5) AS a "
        "JOIN t2 AS b ON a.k = b.k"}},
      {{"SELECT TOP 6 a.k, a.s FROM " + by_gk.qvql + " AS a ORDER BY a.s DESC, a.k, a.g",
        "SELECT a.k, a.s FROM " + by_gk.sql + " AS a ORDER BY a.s DESC, a.k, a.g LIMIT 6"},
       true},
      {"SELECT COUNT(*) FROM t1 AS t JOIN " + by_k + " AS a ON t.k = a.k JOIN (SELECT w, COUNT(*) AS n FROM t1 "
       "GROUP BY w) AS c ON t.w = c.w WHERE t.v >= a.m - 10"},
      {"SELECT a.n, COUNT(*) FROM " + by_k + " AS a WHERE a.k <> 3 GROUP BY a.n ORDER BY a.n", true},
  };
  std::vector<std::string> lines;
  for (const GeneratedQuery& q : queries) lines.push_back((q.ordered ? "1\t" : "0\t") + q.text.sql);
  const auto printed = core::test::python_output(python_tables(tables) + std::string(kSqliteProgram), lines);
  ASSERT_TRUE(printed.has_value()) << "python3 with sqlite3 failed";
  EnvFixture fx;
  hold_tables(fx, tables);
  std::istringstream answers(*printed);
  for (const GeneratedQuery& q : queries) {
    std::string want;
    ASSERT_TRUE(std::getline(answers, want)) << "no answer for " << q.text.sql;
    EXPECT_TRUE(want.starts_with("ok\t") && want.size() > 3) << q.text.sql << "\n" << want;
    fx.memory = 0;
    EXPECT_EQ(answer_text(test::run_query(fx, q.text.qvql), q.ordered), want) << q.text.qvql;
  }
}

// Distinct counts of columns and of computed values (text functions, arithmetic, a join's values
// of both tables), grouped, with HAVING and TOP and over all rows, on one thread and on four
// reading chunks of 7 records side by side.
TEST(QueryDifferential, DistinctCountsOfComputedValuesAgreeWithSqlite) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  CaseRandom data_random(differential_seed());
  const auto tables = generate_tables(data_random);
  const GeneratedQuery queries[] = {
      {{"SELECT g, DISTINCTCOUNT(k), DISTINCTCOUNT(w), DISTINCTCOUNT(LEFT(w, 1)) FROM t1 GROUP BY g",
        "SELECT g, COUNT(DISTINCT k), COUNT(DISTINCT w), COUNT(DISTINCT substr(w, 1, 1)) FROM t1 GROUP BY g"}},
      {{"SELECT DISTINCTCOUNT(v * 2), DISTINCTCOUNT(UPPER(w)), DISTINCTCOUNT(CONCAT(w, k)) FROM t1 WHERE k > 3",
        "SELECT COUNT(DISTINCT v * 2), COUNT(DISTINCT upper(w)), COUNT(DISTINCT w || k) FROM t1 WHERE k > 3"}},
      {{"SELECT k, DISTINCTCOUNT(w) AS n FROM t1 GROUP BY k HAVING DISTINCTCOUNT(g) > 2",
        "SELECT k, COUNT(DISTINCT w) AS n FROM t1 GROUP BY k HAVING COUNT(DISTINCT g) > 2"}},
      {{"SELECT TOP 3 g, DISTINCTCOUNT(v - k) AS n FROM t1 GROUP BY g ORDER BY n DESC, g",
        "SELECT g, COUNT(DISTINCT v - k) AS n FROM t1 GROUP BY g ORDER BY n DESC, g LIMIT 3"},
       true},
      {{"SELECT b.k, DISTINCTCOUNT(a.w), DISTINCTCOUNT(a.v + b.x), COUNT(*) FROM t1 AS a JOIN t2 AS b ON a.k = b.k "
        "GROUP BY b.k",
        "SELECT b.k, COUNT(DISTINCT a.w), COUNT(DISTINCT a.v + b.x), COUNT(*) FROM t1 AS a JOIN t2 AS b ON a.k = b.k "
        "GROUP BY b.k"}},
      {{"SELECT LEFT(w, 1), DISTINCTCOUNT(g) FROM t1 GROUP BY LEFT(w, 1)",
        "SELECT substr(w, 1, 1), COUNT(DISTINCT g) FROM t1 GROUP BY substr(w, 1, 1)"}},
  };
  std::vector<std::string> lines;
  for (const GeneratedQuery& q : queries) lines.push_back((q.ordered ? "1\t" : "0\t") + q.text.sql);
  const std::vector<std::string> want = sqlite_answers(tables, lines);
  ASSERT_EQ(want.size(), std::size(queries));
  for (const auto& [workers, chunk_rows] : {std::pair<std::size_t, std::size_t>{1, 16}, {4, 7}}) {
    EnvFixture fx;
    hold_tables(fx, tables, chunk_rows);
    fx.workers = workers;
    for (std::size_t i = 0; i < std::size(queries); ++i) {
      EXPECT_TRUE(want[i].starts_with("ok\t") && want[i].size() > 3) << queries[i].text.sql << "\n" << want[i];
      fx.memory = 0;
      EXPECT_EQ(answer_text(test::run_query(fx, queries[i].text.qvql), queries[i].ordered), want[i])
          << queries[i].text.qvql << " (" << workers << " workers)";
    }
  }
}

// Conditions combined with NOT, AND and OR over stored columns with blanks in every position,
// against SQLite and against the rows tested one by one. The engine's logic has two values (a
// comparison with a blank is false but for <>, a blank is IN a list only with NULL in it, NOT of
// anything false is true), so each SQL condition is written in that logic: its leaves never give
// NULL. Read as datasets in chunks of 7 and of 1,000 rows, handed over by column and by record,
// and as temp tables, which are filtered row by row.
// `left op right` as the engine compares, written for SQLite: two blanks are equal and a blank
// with anything else is unordered, which only <> holds on.
Both compare_blanks(const Both& left, const std::string& op, const Both& right) {
  const bool equal_holds = op == "=" || op == "<=" || op == ">=";
  return {left.qvql + " " + op + " " + right.qvql,
          fmt::format("(CASE WHEN {0} IS NULL AND {1} IS NULL THEN {2} WHEN {0} IS NULL OR {1} IS NULL THEN {3} "
                      "ELSE {0} {4} {1} END)",
                      left.sql, right.sql, equal_holds ? 1 : 0, op == "<>" ? 1 : 0, op)};
}

class BooleanConditionGenerator {
 public:
  explicit BooleanConditionGenerator(std::uint64_t seed) : random_(seed) {}

  Both condition(int depth) {
    switch (depth == 0 ? random_.below(6) : random_.below(10)) {
      case 0: return compare(number_column(), number_constant());
      case 1: return compare(same("n.s"), same("'" + word() + "'"));
      case 2: return compare(number_column(), number_column());
      case 3: return in_list();
      case 4: return between();
      case 5: {
        const Both column = random_.chance(2) ? number_column() : same("n.s");
        return column + (random_.chance(2) ? " IS NULL" : " IS NOT NULL");
      }
      case 6:
      case 7: {
        const Both inner = condition(depth - 1);
        return {"NOT (" + inner.qvql + ")", "NOT (" + inner.sql + ")"};
      }
      default: return "(" + condition(depth - 1) + (random_.chance(2) ? " AND " : " OR ") + condition(depth - 1) + ")";
    }
  }

 private:
  Both number_column() { return same(random_.chance(2) ? "n.a" : "n.b"); }
  Both number_constant() { return same(std::to_string(static_cast<int>(random_.below(11)) - 5)); }
  std::string word() { return kWords[random_.below(8)]; }

  Both compare(const Both& left, const Both& right) {
    static const std::vector<std::string> kOps = {"=", "<>", "<", "<=", ">", ">="};
    return compare_blanks(left, kOps[random_.below(kOps.size())], right);
  }

  // A list with duplicates, now and then NULL in it: a blank is in it exactly when NULL is.
  Both in_list() {
    const bool text = random_.chance(3);
    const Both column = text ? same("n.s") : number_column();
    std::vector<std::string> items;
    for (auto n = 1 + random_.below(4); n > 0; --n) items.push_back(text ? "'" + word() + "'" : number_constant().sql);
    items.push_back(items[random_.below(items.size())]);
    const bool with_null = random_.chance(3);
    std::string listed = fmt::format("{}", fmt::join(items, ", "));
    const bool negated = random_.chance(2);
    const std::string qvql = column.qvql + (negated ? " NOT IN (" : " IN (") + listed + (with_null ? ", NULL)" : ")");
    const std::string sql = fmt::format("(CASE WHEN {0} IS NULL THEN {1} ELSE {0} IN ({2}) END)", column.sql,
                                        with_null ? 1 : 0, listed);
    return {qvql, negated ? "NOT " + sql : sql};
  }

  Both between() {
    const Both column = number_column();
    const int low = static_cast<int>(random_.below(9)) - 5;
    const std::string range = fmt::format(" BETWEEN {} AND {}", low, low + static_cast<int>(random_.below(5)));
    const bool negated = random_.chance(3);
    const std::string sql = "COALESCE(" + column.sql + range + ", 0)";
    return {column.qvql + (negated ? " NOT" : "") + range, negated ? "NOT " + sql : sql};
  }

  CaseRandom random_;
};

TEST(QueryDifferential, BooleanCombinationsOverBlanksAgreeWithSqliteAndTheRowPath) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::uint64_t seed = differential_seed();
  CaseRandom data_random(seed + 3);
  GeneratedTable table{"n1", {{"id"}, {"a"}, {"b"}, {"s", true}}, {}};
  // Long stretches of blanks and of values too, so that a chunk of 7 holds only one kind.
  for (int i = 0; i < 400; ++i) {
    const bool stretch = (i / 40) % 3 == 1;
    const auto maybe = [&](FormulaValue v) { return stretch || data_random.chance(4) ? FormulaValue{} : std::move(v); };
    table.rows.push_back({FormulaValue::number(i + 1),
                          maybe(FormulaValue::number(static_cast<double>(data_random.below(11)) - 5)),
                          (i / 40) % 3 == 2 ? FormulaValue::number(static_cast<double>(data_random.below(11)) - 5)
                                            : maybe(FormulaValue::number(static_cast<double>(data_random.below(11)) - 5)),
                          maybe(FormulaValue::text(kWords[data_random.below(8)]))});
  }
  BooleanConditionGenerator generator(seed * 17 + 5);
  std::vector<GeneratedQuery> queries;
  for (int i = 0; i < 300; ++i) {
    const Both where = generator.condition(3);
    if (i % 2 == 0) {
      queries.push_back({{"SELECT n.id FROM n1 AS n WHERE " + where.qvql + " ORDER BY n.id",
                          "SELECT n.id FROM n1 AS n WHERE " + where.sql + " ORDER BY n.id"},
                         true});
    } else {
      queries.push_back({{"SELECT COUNT(*), SUM(n.b), COUNT(n.s) FROM n1 AS n WHERE " + where.qvql,
                          "SELECT COUNT(*), TOTAL(n.b), COUNT(n.s) FROM n1 AS n WHERE " + where.sql}});
    }
  }
  std::vector<std::string> lines;
  for (const GeneratedQuery& q : queries) lines.push_back((q.ordered ? "1\t" : "0\t") + q.text.sql);
  const auto printed = core::test::python_output(python_tables({table}) + std::string(kSqliteProgram), lines);
  ASSERT_TRUE(printed.has_value()) << "python3 with sqlite3 failed";
  std::vector<std::string> wants;
  std::istringstream answers(*printed);
  for (std::string line; std::getline(answers, line);) wants.push_back(line);
  ASSERT_EQ(wants.size(), queries.size());
  // Some conditions keep rows and some do not: the comparison is not between empty answers.
  const auto kept = std::count_if(wants.begin(), wants.end(), [](const std::string& w) { return w.size() > 4 && w.starts_with("ok\t"); });
  EXPECT_GT(kept, 100);

  struct Way {
    const char* name;
    std::size_t chunk_rows;
    bool by_columns;
    bool temp;
  };
  const Way ways[] = {{"chunks of 7 by column", 7, true, false},
                      {"chunks of 1000 by column", 1000, true, false},
                      {"chunks of 7 by record", 7, false, false},
                      {"temp table", 1000, true, true}};
  for (const Way& way : ways) {
    EnvFixture fx;
    fx.host.dataset_rows.set_chunk_rows(way.chunk_rows);
    fx.host.dataset_rows.hand_columns = way.by_columns;
    hold_tables(fx, {table});
    fx.host.dataset_rows.set_chunk_rows(way.chunk_rows);
    fx.host.dataset_rows.put(1, test::MemoryDataset::from_rows("n1", {"id", "a", "b", "s"}, table.rows));
    int mismatches = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      std::string qvql = queries[i].text.qvql;
      if (way.temp) qvql.replace(qvql.find("FROM n1"), 7, "FROM #n1");
      fx.memory = 0;
      const std::string got = answer_text(test::run_query(fx, qvql), queries[i].ordered);
      if (got == wants[i]) continue;
      if (++mismatches <= 5) {
        ADD_FAILURE() << way.name << ", seed " << seed << "\nquery: " << qvql << "\nSQL:   " << queries[i].text.sql
                      << "\nhere:   " << got.substr(0, 400) << "\nSQLite: " << wants[i].substr(0, 400);
      }
    }
    EXPECT_EQ(mismatches, 0) << way.name;
  }
}

// Joins on two keys (listed and onto subqueries, a grouping joined back among them), chains of
// joins counted, grouped by the far table and after a LEFT join, filters on a build side, anti-joins
// (LEFT JOIN ... IS NULL, onto filtered subqueries too) and joins onto DISTINCT keys, over tables
// whose keys repeat on both sides and are blank on some rows (a blank key meets nothing, as SQL's
// NULL), and onto an empty table. Each runs over the datasets read in chunks of 7 and of 1,000 rows
// and over temp tables of the same rows, which take the listed rows' path.
TEST(QueryDifferential, JoinsOnSeveralKeysAndInChainsAgreeWithSqlite) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  CaseRandom random(differential_seed() + 3);
  const FormulaValue blank;
  const auto n = [](std::uint64_t x) { return FormulaValue::number(static_cast<double>(x)); };
  const auto word = [&](std::size_t among) { return FormulaValue::text(kWords[random.below(among)]); };
  std::vector<GeneratedTable> tables(4);
  tables[0] = {"f", {{"id"}, {"k"}, {"w", true}, {"v"}}, {}};
  for (std::uint64_t i = 0; i < 300; ++i) {
    tables[0].rows.push_back({n(i + 1), random.below(9) == 0 ? blank : n(random.below(25)),
                              random.below(11) == 0 ? blank : word(4), n(random.below(50))});
  }
  tables[1] = {"d", {{"k"}, {"w", true}, {"g"}, {"x"}}, {}};
  for (std::uint64_t i = 0; i < 60; ++i) {
    tables[1].rows.push_back({random.below(10) == 0 ? blank : n(random.below(30)), random.below(10) == 0 ? blank : word(5),
                              random.below(8) == 0 ? blank : n(random.below(6)), n(random.below(10))});
  }
  tables[2] = {"e", {{"g"}, {"y"}}, {}};
  for (std::uint64_t i = 0; i < 9; ++i) tables[2].rows.push_back({i == 4 ? blank : n(random.below(7)), n(random.below(4))});
  tables[3] = {"z", {{"k"}, {"w", true}, {"g"}, {"x"}}, {}};
  // Numbers alone, many rows to a key: a chain through it makes more pairs than a block of held
  // rows and a run of pairs take.
  tables.push_back({"c", {{"g"}, {"x"}}, {}});
  for (std::uint64_t i = 0; i < 100; ++i) {
    tables[4].rows.push_back({random.below(12) == 0 ? blank : n(random.below(6)), n(random.below(9))});
  }
  const std::vector<Both> queries = {
      same("SELECT f.id, d.x FROM f JOIN d ON f.k = d.k AND f.w = d.w"),
      same("SELECT f.id, d.x, d.g FROM f LEFT JOIN d ON f.w = d.w AND d.k = f.k"),
      {"SELECT d.g, COUNT(*), SUM(f.v) FROM f JOIN d ON f.k = d.k AND f.w = d.w GROUP BY d.g",
       "SELECT d.g, COUNT(*), TOTAL(f.v) FROM f JOIN d ON f.k = d.k AND f.w = d.w GROUP BY d.g"},
      {"SELECT COUNT(*), SUM(f.v) FROM f LEFT JOIN d ON f.k = d.k AND f.w = d.w WHERE d.k IS NULL",
       "SELECT COUNT(*), TOTAL(f.v) FROM f LEFT JOIN d ON f.k = d.k AND f.w = d.w WHERE d.k IS NULL"},
      {"SELECT COUNT(*), SUM(f.id) FROM f JOIN (SELECT k, w, MAX(v) AS m FROM f GROUP BY k, w) AS a "
       "ON f.k = a.k AND f.w = a.w WHERE f.v = a.m",
       "SELECT COUNT(*), TOTAL(f.id) FROM f JOIN (SELECT k, w, MAX(v) AS m FROM f GROUP BY k, w) AS a "
       "ON f.k = a.k AND f.w = a.w WHERE f.v = a.m"},
      same("SELECT f.id, a.n FROM f JOIN (SELECT w, k, COUNT(*) AS n FROM d GROUP BY w, k) AS a ON f.w = a.w AND f.k = a.k"),
      {"SELECT COUNT(*), SUM(d.x) FROM f JOIN d ON f.k = d.k JOIN e ON d.g = e.g",
       "SELECT COUNT(*), TOTAL(d.x) FROM f JOIN d ON f.k = d.k JOIN e ON d.g = e.g"},
      {"SELECT e.y, COUNT(*), SUM(f.v) FROM f JOIN d ON f.k = d.k JOIN e ON d.g = e.g GROUP BY e.y",
       "SELECT e.y, COUNT(*), TOTAL(f.v) FROM f JOIN d ON f.k = d.k JOIN e ON d.g = e.g GROUP BY e.y"},
      same("SELECT f.id, d.g, e.y FROM f LEFT JOIN d ON f.k = d.k JOIN e ON d.g = e.g"),
      same("SELECT f.id, d.x, e.y FROM f LEFT JOIN d ON f.k = d.k LEFT JOIN e ON d.g = e.g"),
      same("SELECT COUNT(*) FROM f JOIN d ON f.k = d.k AND f.w = d.w JOIN e ON d.g = e.g AND d.x = e.y"),
      same("SELECT f.id, d.x FROM f JOIN d ON f.k = d.k WHERE d.x > 6"),
      {"SELECT f.w, COUNT(*), SUM(d.x) FROM f JOIN d ON f.k = d.k WHERE d.x < 4 AND d.g IS NOT NULL GROUP BY f.w",
       "SELECT f.w, COUNT(*), TOTAL(d.x) FROM f JOIN d ON f.k = d.k WHERE d.x < 4 AND d.g IS NOT NULL GROUP BY f.w"},
      {"SELECT COUNT(*), SUM(f.v) FROM f LEFT JOIN (SELECT k FROM d WHERE x > 3) AS a ON f.k = a.k WHERE a.k IS NULL",
       "SELECT COUNT(*), TOTAL(f.v) FROM f LEFT JOIN (SELECT k FROM d WHERE x > 3) AS a ON f.k = a.k WHERE a.k IS NULL"},
      same("SELECT f.id, f.k FROM f LEFT JOIN (SELECT k, w FROM d WHERE x > 1) AS a ON f.k = a.k AND f.w = a.w "
           "WHERE a.k IS NULL"),
      same("SELECT f.id FROM f LEFT JOIN d ON f.k = d.k WHERE d.g IS NULL"),
      same("SELECT f.id, f.w FROM f LEFT JOIN d ON f.k = d.k AND d.x > 5 WHERE d.k IS NULL"),
      same("SELECT d.k, d.w FROM d LEFT JOIN f ON d.k = f.k WHERE f.id IS NULL"),
      same("SELECT f.id FROM f JOIN (SELECT DISTINCT k FROM d WHERE x > 2) AS s ON f.k = s.k"),
      same("SELECT f.k, COUNT(*) FROM f JOIN (SELECT DISTINCT k, w FROM d) AS s ON f.k = s.k AND f.w = s.w GROUP BY f.k"),
      same("SELECT f.id, z.x FROM f LEFT JOIN z ON f.k = z.k AND f.w = z.w"),
      same("SELECT COUNT(*) FROM f JOIN z ON f.k = z.k JOIN e ON z.g = e.g"),
      same("SELECT COUNT(*) FROM f LEFT JOIN z ON f.k = z.k WHERE z.k IS NULL"),
      same("SELECT COUNT(*) FROM z LEFT JOIN f ON z.k = f.k WHERE f.id IS NULL"),
      // Joined back onto groupings on two keys (blank keys grouped, meeting nothing): LEFT, as an
      // anti-join, and onto the empty table's.
      same("SELECT f.id, a.m FROM f LEFT JOIN (SELECT k, w, MAX(x) AS m FROM d GROUP BY k, w) AS a ON f.k = a.k AND "
           "f.w = a.w"),
      {"SELECT COUNT(*), SUM(f.v) FROM f LEFT JOIN (SELECT w, k, COUNT(*) AS n FROM d GROUP BY w, k) AS a ON f.w = a.w "
       "AND f.k = a.k WHERE a.k IS NULL",
       "SELECT COUNT(*), TOTAL(f.v) FROM f LEFT JOIN (SELECT w, k, COUNT(*) AS n FROM d GROUP BY w, k) AS a ON f.w = "
       "a.w AND f.k = a.k WHERE a.k IS NULL"},
      same("SELECT COUNT(*) FROM f JOIN (SELECT k, w, MAX(x) AS m FROM z GROUP BY k, w) AS a ON f.k = a.k AND f.w = a.w"),
      // Joined back onto totals, which no scan of the subquery reads, so the join finds them
      // among the subquery's rows: the rows holding each group's largest fraction, beside a key
      // that is pushed and alone, a text and two totals at once, INNER and LEFT.
      {"SELECT COUNT(*), SUM(f.id) FROM f JOIN (SELECT k, MAX(v * 0.25) AS m FROM f GROUP BY k) AS a ON f.k = a.k "
       "AND f.v * 0.25 = a.m",
       "SELECT COUNT(*), TOTAL(f.id) FROM f JOIN (SELECT k, MAX(v * 0.25) AS m FROM f GROUP BY k) AS a ON f.k = a.k "
       "AND f.v * 0.25 = a.m"},
      same("SELECT f.id, a.m FROM f LEFT JOIN (SELECT w, MIN(v * 0.25) AS m FROM f GROUP BY w) AS a ON "
           "f.v * 0.25 = a.m AND f.w = a.w"),
      {"SELECT a.w, COUNT(*), SUM(f.id) FROM f JOIN (SELECT w, MAX(v) AS m FROM f GROUP BY w) AS a ON f.v = a.m "
       "GROUP BY a.w",
       "SELECT a.w, COUNT(*), TOTAL(f.id) FROM f JOIN (SELECT w, MAX(v) AS m FROM f GROUP BY w) AS a ON f.v = a.m "
       "GROUP BY a.w"},
      same("SELECT f.k, COUNT(*), MAX(a.n) FROM f LEFT JOIN (SELECT g, MAX(w) AS mw, COUNT(*) AS n FROM d GROUP BY g) "
           "AS a ON f.w = a.mw GROUP BY f.k"),
      same("SELECT COUNT(*), MIN(f.id) FROM f JOIN (SELECT x, MAX(k) AS hi, MIN(g) AS lo FROM d GROUP BY x) AS a ON "
           "f.k = a.hi AND f.v = a.lo"),
      // A key column that the rows handed on to a grouping read besides the key: grouped by, in
      // the ON's other parts, in the WHERE above the joins.
      {"SELECT f.w, COUNT(*), SUM(d.x) FROM f JOIN d ON f.w = d.w AND f.k = d.k GROUP BY f.w",
       "SELECT f.w, COUNT(*), TOTAL(d.x) FROM f JOIN d ON f.w = d.w AND f.k = d.k GROUP BY f.w"},
      same("SELECT f.k, COUNT(*), MAX(d.x) FROM f JOIN d ON f.k = d.k GROUP BY f.k"),
      {"SELECT d.g, COUNT(*), SUM(f.v) FROM f JOIN d ON f.k = d.k AND f.w < d.w GROUP BY d.g",
       "SELECT d.g, COUNT(*), TOTAL(f.v) FROM f JOIN d ON f.k = d.k AND f.w < d.w GROUP BY d.g"},
      {"SELECT COUNT(*), SUM(f.v) FROM f JOIN d ON f.k = d.k AND f.w = d.w WHERE f.w >= d.w AND f.v > d.x",
       "SELECT COUNT(*), TOTAL(f.v) FROM f JOIN d ON f.k = d.k AND f.w = d.w WHERE f.w >= d.w AND f.v > d.x"},
      same("SELECT d.g, COUNT(*) FROM f LEFT JOIN d ON f.k = d.k WHERE f.k > d.x OR d.x IS NULL GROUP BY d.g"),
      // Groupings by the FROM rows' columns over the pairs of a chain's last join: three joins with
      // a LEFT JOIN onto the empty table in the middle, a LEFT JOIN first and two keys, and a key
      // of texts with blanks beside a number.
      {"SELECT f.v, COUNT(*), SUM(d.x) FROM f JOIN d ON f.k = d.k LEFT JOIN z ON d.g = z.g JOIN e ON d.g = e.g "
       "GROUP BY f.v",
       "SELECT f.v, COUNT(*), TOTAL(d.x) FROM f JOIN d ON f.k = d.k LEFT JOIN z ON d.g = z.g JOIN e ON d.g = e.g "
       "GROUP BY f.v"},
      same("SELECT f.id, f.v, COUNT(*) FROM f LEFT JOIN d ON f.k = d.k JOIN e ON d.g = e.g GROUP BY f.id, f.v"),
      same("SELECT f.w, f.v, COUNT(*), MIN(d.x) FROM f JOIN d ON f.k = d.k GROUP BY f.w, f.v"),
      // Two keys that nearly every row meets, so that the rows past the first few hundred are
      // looked up without their keys' numbers tested first: those the subquery dropped still
      // meet nothing.
      {"SELECT COUNT(*), SUM(a.v) FROM f JOIN (SELECT id, v FROM f WHERE MOD(id, 50) <> 7) AS a ON f.id = a.id AND "
       "f.v = a.v",
       "SELECT COUNT(*), TOTAL(a.v) FROM f JOIN (SELECT id, v FROM f WHERE id % 50 <> 7) AS a ON f.id = a.id AND "
       "f.v = a.v"},
      // Chains through the table of numbers: a run's pairs end within a row's matches, the rows
      // held for the last join fill more than a block, with a LEFT JOIN in the middle and a first
      // join that meets nothing.
      {"SELECT COUNT(*), SUM(c.x), SUM(f.v) FROM f JOIN d ON f.k = d.k JOIN c ON d.g = c.g JOIN e ON c.g = e.g",
       "SELECT COUNT(*), TOTAL(c.x), TOTAL(f.v) FROM f JOIN d ON f.k = d.k JOIN c ON d.g = c.g JOIN e ON c.g = e.g"},
      {"SELECT e.y, COUNT(*), SUM(d.x), MAX(c.x) FROM f JOIN d ON f.k = d.k LEFT JOIN c ON d.g = c.g "
       "JOIN e ON d.g = e.g GROUP BY e.y",
       "SELECT e.y, COUNT(*), TOTAL(d.x), MAX(c.x) FROM f JOIN d ON f.k = d.k LEFT JOIN c ON d.g = c.g "
       "JOIN e ON d.g = e.g GROUP BY e.y"},
      same("SELECT f.id, d.x, c.x, e.y FROM f JOIN d ON f.k = d.k JOIN c ON d.g = c.g JOIN e ON c.g = e.g"),
      same("SELECT COUNT(*), MAX(d.x) FROM f JOIN (SELECT g FROM c WHERE x > 100) AS q ON f.k = q.g "
           "JOIN d ON q.g = d.g"),
  };
  std::vector<std::string> lines;
  for (const Both& q : queries) lines.push_back("0\t" + q.sql);
  const std::vector<std::string> want = sqlite_answers(tables, lines);
  ASSERT_EQ(want.size(), queries.size());
  for (const std::size_t chunk_rows : {std::size_t{7}, std::size_t{1000}}) {
    EnvFixture fx;
    hold_tables(fx, tables, chunk_rows);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_TRUE(want[i].starts_with("ok\t") && want[i].size() > 3) << queries[i].sql << "\n" << want[i];
      fx.memory = 0;
      EXPECT_EQ(answer_text(test::run_query(fx, queries[i].qvql), false), want[i])
          << "chunks of " << chunk_rows << ": " << queries[i].qvql;
      if (chunk_rows != 7) continue;
      std::string temp = queries[i].qvql;
      for (const char* name : {"f", "d", "e", "z", "c"}) {
        for (const char* around : {" JOIN ", " FROM "}) {
          const std::string from = std::string(around) + name + " ";
          const std::string to = std::string(around) + "#" + name + " AS " + name + " ";
          for (std::size_t at = temp.find(from); at != std::string::npos; at = temp.find(from, at + to.size())) {
            temp.replace(at, from.size(), to);
          }
        }
      }
      fx.memory = 0;
      EXPECT_EQ(answer_text(test::run_query(fx, temp), false), want[i]) << "temp tables: " << temp;
    }
  }
}

// Each of `queries` over `tables` held as datasets, their columns named in `date_columns` stored as
// dates, in chunks of 7 and of 1,000 rows, at each of `worker_counts` (one worker and four by
// default): the engine's answer is SQLite's, and SQLite's is an answer.
void expect_sqlite_answers_at_workers(const std::vector<GeneratedTable>& tables, const std::vector<Both>& queries,
                                      const std::vector<std::string>& date_columns = {},
                                      const std::vector<std::size_t>& worker_counts = {1, 4}) {
  std::vector<std::string> lines;
  for (const Both& q : queries) lines.push_back("0\t" + q.sql);
  const std::vector<std::string> want = sqlite_answers(tables, lines);
  ASSERT_EQ(want.size(), queries.size());
  for (const std::size_t chunk_rows : {std::size_t{7}, std::size_t{1000}}) {
    for (const std::size_t workers : worker_counts) {
      EnvFixture fx;
      fx.workers = workers;
      hold_tables(fx, tables, chunk_rows);
      for (DatasetTableView& view : fx.host.datasets) {
        for (StoredColumn& column : view.stored_columns) {
          if (std::ranges::find(date_columns, column.name) != date_columns.end()) column.type = formula::FormulaType::Date;
        }
      }
      for (std::size_t i = 0; i < queries.size(); ++i) {
        EXPECT_TRUE(want[i].starts_with("ok\t") && want[i].size() > 3) << queries[i].sql << "\n" << want[i];
        fx.memory = 0;
        EXPECT_EQ(answer_text(test::run_query(fx, queries[i].qvql), false), want[i])
            << "chunks of " << chunk_rows << ", " << workers << " workers: " << queries[i].qvql;
      }
    }
  }
}

// Joins on date and text keys, as a date field's values and a text field's reach the engine: dates
// at midnight in the stored form beside the same day in its short form, a time of day, a form cut
// to nineteen characters and a small letter in it, texts that look like dates and are not (a
// thirteenth month, the thirtieth of February), days centuries apart, a text that is no date and
// blanks; texts in three letter cases and with spaces around them. SQLite compares the dates as
// the engine's key texts (the short form at midnight, the rest cut to nineteen characters) and
// the texts trimmed. Joins back onto groupings by either key with a fraction beside it, onto a
// filtered subquery whose keys the scan of the FROM table takes, on both keys at once, INNER and
// LEFT, at 1, 2, 4 and 8 workers, over chunks of 7 and of 1,000 rows (in which a column's repeated
// texts come numbered by identity).
TEST(QueryDifferential, JoinsOnDateAndTextKeysAgreeWithSqlite) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  CaseRandom random(differential_seed() + 17);
  constexpr const char* kDays[] = {
      "2024-01-05T00:00:00", "2024-02-05T00:00:00", "2023-01-05T00:00:00", "2024-01-06T00:00:00",
      "2024-01-05",          "2024-01-05T10:30:00", "2024-01-05T00:00:00Z", "2024-01-05t00:00:00",
      "2024-13-05T00:00:00", "2024-02-30T00:00:00", "0999-01-05T00:00:00", "9999-12-31T00:00:00",
      "abc"};
  constexpr const char* kTexts[] = {"ab", "Ab", "AB", "ab ", " ab", "ba", "cab", "b"};
  const FormulaValue blank;
  const auto pick_day = [&](std::size_t among) {
    return random.below(12) == 0 ? blank : FormulaValue::text(kDays[random.below(among)]);
  };
  const auto pick_text = [&] { return random.below(10) == 0 ? blank : FormulaValue::text(kTexts[random.below(8)]); };
  const auto n = [](double x) { return FormulaValue::number(x); };
  std::vector<GeneratedTable> tables(2);
  tables[0] = {"o", {{"id"}, {"day", true}, {"w", true}, {"amount"}}, {}};
  for (std::uint64_t i = 0; i < 2300; ++i) {
    // Most rows on a few days, so that each day's largest amount is met by several rows.
    const std::size_t among = random.below(3) == 0 ? std::size(kDays) : 4;
    tables[0].rows.push_back(
        {n(static_cast<double>(i + 1)), pick_day(among), pick_text(), n(static_cast<double>(random.below(24)) / 4)});
  }
  tables[1] = {"p", {{"day", true}, {"w", true}, {"x"}}, {}};
  for (std::uint64_t i = 0; i < 60; ++i) {
    tables[1].rows.push_back({pick_day(std::size(kDays)), pick_text(), n(static_cast<double>(random.below(8)))});
  }
  // The key texts SQLite compares.
  const auto day_key = [](const std::string& c) {
    return fmt::format("(CASE WHEN {0} GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' THEN CASE WHEN "
                       "length({0}) = 10 THEN {0} || 'T00:00:00' ELSE substr({0}, 1, 19) END ELSE {0} END)",
                       c);
  };
  const auto days_meet = [&](const std::string& a, const std::string& b) {
    return Both{a + " = " + b, day_key(a) + " = " + day_key(b)};
  };
  const auto texts_meet = [](const std::string& a, const std::string& b) {
    return Both{a + " = " + b, "trim(" + a + ") = trim(" + b + ")"};
  };
  const Both total_id = {"SUM(o.id)", "TOTAL(o.id)"};
  const Both by_day_high = same("(SELECT day, MAX(amount) AS hi FROM o GROUP BY day) AS m");
  const Both by_text_high = {"(SELECT w, MAX(amount) AS hi FROM o GROUP BY w) AS m",
                             "(SELECT trim(w) AS w, MAX(amount) AS hi FROM o GROUP BY trim(w)) AS m"};
  const std::vector<Both> queries = {
      "SELECT COUNT(*), " + total_id + " FROM o JOIN " + by_day_high + " ON " + days_meet("o.day", "m.day") +
          " AND o.amount = m.hi",
      "SELECT COUNT(*), MAX(m.hi), MIN(o.id) FROM o JOIN " + by_day_high + " ON " + days_meet("o.day", "m.day"),
      "SELECT COUNT(*), " + total_id + " FROM o JOIN " + by_text_high + " ON " + texts_meet("o.w", "m.w") +
          " AND o.amount = m.hi",
      "SELECT COUNT(*), " + total_id + " FROM o JOIN (SELECT MAX(amount) AS hi FROM o GROUP BY day) AS m ON o.amount = m.hi",
      "SELECT o.id, p.x FROM o JOIN p ON " + days_meet("o.day", "p.day") + " AND " + texts_meet("o.w", "p.w"),
      "SELECT o.id, p.x FROM o LEFT JOIN p ON " + days_meet("p.day", "o.day"),
      "SELECT o.id, p.x FROM o LEFT JOIN p ON " + texts_meet("o.w", "p.w"),
      "SELECT p.x, COUNT(*), MAX(o.amount) FROM o JOIN p ON " + days_meet("o.day", "p.day") + " GROUP BY p.x",
      "SELECT p.x, COUNT(*), MIN(o.id) FROM p JOIN o ON " + texts_meet("p.w", "o.w") + " GROUP BY p.x",
      "SELECT COUNT(*), " + total_id + " FROM o JOIN (SELECT day FROM p WHERE x > 3) AS s ON " + days_meet("o.day", "s.day"),
      "SELECT COUNT(*), " + total_id + " FROM o JOIN (SELECT w FROM p WHERE x > 3) AS s ON " + texts_meet("o.w", "s.w"),
      "SELECT COUNT(*), MAX(o.id) FROM o JOIN (SELECT day, w FROM p WHERE x < 5) AS s ON " +
          texts_meet("s.w", "o.w") + " AND " + days_meet("o.day", "s.day"),
  };
  expect_sqlite_answers_at_workers(tables, queries, {"day"}, {1, 2, 4, 8});
}

// Self-joins and joins on an equal key beside a range between the two sides (<, <=, >, >=, <>,
// BETWEEN, over numbers with fractions, texts and blanks, which the engine compares as equal to
// each other and unordered against anything else), INNER and LEFT, listed, counted and grouped
// under HAVING, at one worker and at four, over chunks of 7 and of 1,000 rows.
TEST(QueryDifferential, RangesBesideAnEqualKeyAgreeWithSqlite) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  CaseRandom random(differential_seed() + 11);
  const FormulaValue blank;
  const auto n = [](double x) { return FormulaValue::number(x); };
  std::vector<GeneratedTable> tables(2);
  tables[0] = {"r", {{"id"}, {"k"}, {"v"}, {"w", true}}, {}};
  for (std::uint64_t i = 0; i < 400; ++i) {
    tables[0].rows.push_back({n(static_cast<double>(i + 1)),
                              random.below(10) == 0 ? blank : n(static_cast<double>(random.below(40))),
                              random.below(8) == 0 ? blank : n(static_cast<double>(random.below(60)) / 4),
                              random.below(9) == 0 ? blank : FormulaValue::text(kWords[random.below(6)])});
  }
  tables[1] = {"s", {{"k"}, {"lo"}, {"hi"}}, {}};
  for (std::uint64_t i = 0; i < 50; ++i) {
    const double lo = static_cast<double>(random.below(40)) / 4;
    tables[1].rows.push_back({random.below(10) == 0 ? blank : n(static_cast<double>(random.below(45))),
                              random.below(7) == 0 ? blank : n(lo), n(lo + static_cast<double>(random.below(20)) / 4)});
  }
  const auto cmp = [](const char* left, const char* op, const char* right) {
    return compare_blanks(same(left), op, same(right));
  };
  const std::vector<Both> queries = {
      "SELECT a.id, b.id FROM r AS a JOIN r AS b ON a.k = b.k AND " + cmp("a.v", "<", "b.v"),
      "SELECT a.id, b.id FROM r AS a LEFT JOIN r AS b ON a.k = b.k AND " + cmp("a.v", "<=", "b.v"),
      "SELECT a.id, b.id FROM r AS a JOIN r AS b ON a.k = b.k AND " + cmp("a.v", ">", "b.v") + " AND " +
          cmp("a.w", "<>", "b.w"),
      "SELECT a.id, b.v FROM r AS a LEFT JOIN r AS b ON a.k = b.k AND " + cmp("a.w", ">=", "b.w"),
      "SELECT a.id, b.id FROM r AS a JOIN r AS b ON a.k = b.k AND a.id <> b.id AND " + cmp("a.v", ">=", "b.v"),
      "SELECT a.k, COUNT(*) FROM r AS a JOIN r AS b ON a.k = b.k AND " + cmp("a.v", "<", "b.v") +
          " GROUP BY a.k HAVING COUNT(*) > 10",
      Both{"SELECT a.k, COUNT(*), SUM(b.v) FROM r AS a LEFT JOIN r AS b ON a.k = b.k AND a.v > b.v + 1 GROUP BY a.k "
           "HAVING COUNT(*) > 2",
           "SELECT a.k, COUNT(*), TOTAL(b.v) FROM r AS a LEFT JOIN r AS b ON a.k = b.k AND a.v > b.v + 1 GROUP BY a.k "
           "HAVING COUNT(*) > 2"},
      "SELECT COUNT(*), MIN(a.v), MAX(b.v) FROM r AS a JOIN r AS b ON a.k = b.k AND " + cmp("a.v", "<", "b.v") +
          " AND " + cmp("a.w", "<", "b.w"),
      same("SELECT r.id, s.lo FROM r JOIN s ON r.k = s.k AND r.v BETWEEN s.lo AND s.hi AND s.lo IS NOT NULL"),
      "SELECT r.id, s.hi FROM r LEFT JOIN s ON r.k = s.k AND " + cmp("r.v", ">=", "s.lo") + " AND " +
          cmp("r.v", "<", "s.hi"),
      "SELECT s.k, COUNT(*) FROM s JOIN r ON s.k = r.k AND " + cmp("s.lo", "<>", "r.v") + " GROUP BY s.k",
  };
  expect_sqlite_answers_at_workers(tables, queries);
}

// TOP n of computed columns ordered by plain columns, whose shown values are worked out for the
// rows the TOP keeps alone: ties in the first key, blanks in it (from a LEFT JOIN), the rows
// in the reverse of the order, a filter, TOP 0 and a TOP past the rows; and groupings ordered by
// their key or by a total, a weighted average among the values shown. Each runs over the
// datasets and over temp tables of the same rows, which take the listed rows' path.
TEST(QueryDifferential, TopOfComputedColumnsOrderedByPlainColumnsAgreesWithSqlite) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  CaseRandom data_random(differential_seed());
  const auto tables = generate_tables(data_random);
  const std::vector<Both> queries = {
      same("SELECT TOP 7 a.id, UPPER(a.w), a.v * a.g - a.k FROM t1 AS a ORDER BY a.g, a.id"),
      same("SELECT TOP 9 a.id, a.v + 100 FROM t1 AS a ORDER BY a.id DESC"),
      same("SELECT TOP 100 a.id, LOWER(a.w), a.k * 2 FROM t1 AS a ORDER BY a.v DESC, a.id"),
      same("SELECT TOP 0 a.id, UPPER(a.w) FROM t1 AS a ORDER BY a.k"),
      same("SELECT TOP 6 a.id, a.v - a.k FROM t1 AS a WHERE a.w > 'b' ORDER BY a.k DESC, a.id"),
      same("SELECT TOP 9 a.id, b.x * 3 + 1, b.w FROM t1 AS a LEFT JOIN t2 AS b ON a.k = b.k ORDER BY b.x, a.id, b.w"),
      {"SELECT TOP 4 a.k, SUM(a.v * a.g) / SUM(a.g), COUNT(*) FROM t1 AS a GROUP BY a.k ORDER BY a.k",
       "SELECT a.k, TOTAL(a.v * a.g) / TOTAL(a.g), COUNT(*) FROM t1 AS a GROUP BY a.k ORDER BY a.k LIMIT 4"},
      {"SELECT TOP 3 a.g, SUM(a.v * a.k) / COUNT(*), MAX(a.id) FROM t1 AS a GROUP BY a.g ORDER BY COUNT(*) DESC, a.g",
       "SELECT a.g, TOTAL(a.v * a.k) / COUNT(*), MAX(a.id) FROM t1 AS a GROUP BY a.g ORDER BY COUNT(*) DESC, a.g "
       "LIMIT 3"},
      {"SELECT TOP 50 a.w, SUM(a.v) * 2 FROM t1 AS a GROUP BY a.w HAVING COUNT(*) > 3 ORDER BY a.w DESC",
       "SELECT a.w, TOTAL(a.v) * 2 FROM t1 AS a GROUP BY a.w HAVING COUNT(*) > 3 ORDER BY a.w DESC LIMIT 50"},
      {"SELECT TOP 0 a.k, SUM(a.v) / COUNT(*) FROM t1 AS a GROUP BY a.k ORDER BY a.k",
       "SELECT a.k, TOTAL(a.v) / COUNT(*) FROM t1 AS a GROUP BY a.k ORDER BY a.k LIMIT 0"},
  };
  std::vector<std::string> lines;
  for (const Both& q : queries) {
    std::string sql = q.sql;
    if (const auto top = sql.find("TOP "); top != std::string::npos) {
      const auto end = sql.find(' ', top + 4);
      const std::string n = sql.substr(top + 4, end - top - 4);
      sql.erase(top, end + 1 - top);
      if (sql.find(" LIMIT ") == std::string::npos) sql += " LIMIT " + n;
    }
    lines.push_back("1\t" + sql);
  }
  const std::vector<std::string> want = sqlite_answers(tables, lines);
  ASSERT_EQ(want.size(), queries.size());
  EnvFixture fx;
  hold_tables(fx, tables);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_TRUE(want[i].starts_with("ok\t")) << lines[i] << "\n" << want[i];
    for (const bool temp : {false, true}) {
      std::string qvql = queries[i].qvql;
      if (temp) {
        for (const char* name : {"t1", "t2"}) {
          const std::string from = std::string(" ") + name + " AS";
          if (const auto at = qvql.find(from); at != std::string::npos) qvql.replace(at, from.size(), " #" + from.substr(1));
        }
      }
      fx.memory = 0;
      EXPECT_EQ(answer_text(test::run_query(fx, qvql), true), want[i]) << qvql;
    }
  }
}

// TOP n over more rows than its best rows are held among before they are picked: rows in the
// order and in the reverse of it (each beating every row before it), ties in the first key broken by a
// second, blanks in a key of fractions ordered either way, and TOPs below and past the rows
// held. Over datasets in chunks of 7 and of 1,000 rows and over a temp table.
TEST(QueryDifferential, TopOverManyRowsAgreesWithSqlite) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  CaseRandom random(differential_seed());
  std::vector<GeneratedTable> tables(1);
  tables[0] = {"t1", {{"id"}, {"g"}, {"v"}, {"w", true}}, {}};
  for (int i = 0; i < 3000; ++i) {
    const FormulaValue v = random.chance(9) ? FormulaValue{}
                                            : FormulaValue::number((static_cast<double>(random.below(4001)) - 2000) / 8);
    tables[0].rows.push_back({FormulaValue::number(i + 1), FormulaValue::number(static_cast<double>(random.below(7))), v,
                              FormulaValue::text(kWords[random.below(std::size(kWords))])});
  }
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"20", "a.id, UPPER(a.w) FROM t1 AS a ORDER BY a.id DESC"},
      {"16", "a.id, UPPER(a.w) FROM t1 AS a ORDER BY a.id"},
      {"300", "a.id, a.v + a.g FROM t1 AS a ORDER BY a.id DESC"},
      {"600", "a.id, a.v * 2 FROM t1 AS a ORDER BY a.id DESC"},
      {"25", "a.id, UPPER(a.w), a.g FROM t1 AS a ORDER BY a.g DESC, a.id"},
      {"400", "a.id, a.g FROM t1 AS a ORDER BY a.g, a.id DESC"},
      {"30", "a.id, a.v FROM t1 AS a ORDER BY a.v, a.id"},
      {"350", "a.id, a.v, LOWER(a.w) FROM t1 AS a ORDER BY a.v DESC, a.id DESC"},
      {"5000", "a.id, a.g FROM t1 AS a ORDER BY a.id DESC"},
  };
  std::vector<std::string> lines;
  for (const auto& [n, rest] : queries) lines.push_back("1\tSELECT " + rest + " LIMIT " + n);
  const std::vector<std::string> want = sqlite_answers(tables, lines);
  ASSERT_EQ(want.size(), queries.size());
  for (const std::size_t chunk_rows : {std::size_t{7}, std::size_t{1000}}) {
    EnvFixture fx;
    hold_tables(fx, tables, chunk_rows);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_TRUE(want[i].starts_with("ok\t")) << lines[i] << "\n" << want[i];
      for (const char* temp : {"", "#"}) {
        std::string qvql = "SELECT TOP " + queries[i].first + " " + queries[i].second;
        qvql.replace(qvql.find(" t1 "), 4, std::string(" ") + temp + "t1 ");
        fx.memory = 0;
        EXPECT_EQ(answer_text(test::run_query(fx, qvql), true), want[i]) << "chunks of " << chunk_rows << ": " << qvql;
      }
    }
  }
}

// FULL joins against results worked out by hand, in the order the engine promises: the left rows
// in order, each with its matches in right order (or alone), then the right rows nothing matched.
TEST(QueryDifferential, FullJoinsMatchAHandWrittenReference) {
  using test::num;
  using test::txt;
  const FormulaValue blank;
  EnvFixture fx;
  auto temp = [&](std::string name, std::vector<TempColumn> columns, std::vector<Row> rows) {
    fx.host.temp_tables[name] = TempTableInfo{name, std::move(columns)};
    fx.host.temp_rows[name] = std::move(rows);
  };
  temp("l", {{"k", ValueKind::Number, {}}, {"a", ValueKind::Text, {}}},
       {{num(1), txt("p")}, {num(2), txt("q")}, {num(2), txt("r")}, {num(4), txt("s")}, {blank, txt("t")}});
  temp("r", {{"k", ValueKind::Number, {}}, {"b", ValueKind::Text, {}}},
       {{num(2), txt("x")}, {num(3), txt("y")}, {num(4), txt("z")}, {num(4), txt("w")}, {blank, txt("v")}});
  temp("m", {{"b", ValueKind::Text, {}}, {"c", ValueKind::Number, {}}},
       {{txt("x"), num(10)}, {txt("y"), num(20)}, {txt("z"), num(30)}});
  temp("n", {{"a", ValueKind::Text, {}}, {"d", ValueKind::Number, {}}},
       {{txt("p"), num(1)}, {txt("q"), num(2)}, {txt("s"), num(4)}});
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const std::string lr = "SELECT l.k, l.a, r.k, r.b FROM #l AS l FULL JOIN #r AS r ON l.k = r.k";
  const Case cases[] = {
      {lr,
       {"1,'p',null,null", "2,'q',2,'x'", "2,'r',2,'x'", "4,'s',4,'z'", "4,'s',4,'w'", "null,'t',null,null",
        "null,null,3,'y'", "null,null,null,'v'"}},
      // a pair the rest of the ON refuses leaves both rows unmatched
      {"SELECT l.k, l.a, r.k, r.b FROM #l AS l FULL JOIN #r AS r ON l.k = r.k AND r.b <> 'z'",
       {"1,'p',null,null", "2,'q',2,'x'", "2,'r',2,'x'", "4,'s',4,'w'", "null,'t',null,null", "null,null,3,'y'",
        "null,null,4,'z'", "null,null,null,'v'"}},
      {lr + " WHERE l.k IS NULL", {"null,'t',null,null", "null,null,3,'y'", "null,null,null,'v'"}},
      {lr + " WHERE r.b IS NOT NULL AND l.a IS NOT NULL", {"2,'q',2,'x'", "2,'r',2,'x'", "4,'s',4,'z'", "4,'s',4,'w'"}},
      // an inner join after the FULL one drops the rows whose key is blank
      {"SELECT l.a, r.b, m.c FROM #l AS l FULL JOIN #r AS r ON l.k = r.k JOIN #m AS m ON r.b = m.b",
       {"'q','x',10", "'r','x',10", "'s','z',30", "null,'y',20"}},
      {"SELECT r.k, COUNT(*), COUNT(l.a) FROM #l AS l FULL JOIN #r AS r ON l.k = r.k GROUP BY r.k",
       {"null,3,2", "2,2,2", "4,2,2", "3,1,0"}},
      // no keys go into a FULL join's subquery: its unmatched rows must all come back
      {"SELECT l.a, s.k, s.n FROM #l AS l FULL JOIN (SELECT k, COUNT(*) AS n FROM #r GROUP BY k) AS s ON l.k = s.k",
       {"'p',null,null", "'q',2,1", "'r',2,1", "'s',4,2", "'t',null,null", "null,3,1", "null,null,1"}},
      // a later inner join drops the FULL join's unmatched subquery rows, also when it reads
      // only the FROM table
      {"SELECT l.a, s.b, n.d FROM #l AS l FULL JOIN (SELECT k, b FROM #r) AS s ON l.k = s.k JOIN #n AS n ON n.a = l.a",
       {"'p',null,1", "'q','x',2", "'s','z',4", "'s','w',4"}},
  };
  for (const Case& c : cases) {
    fx.memory = 0;
    auto got = test::run_query(fx, c.query);
    ASSERT_TRUE(got) << c.query << ": " << got.error().message;
    EXPECT_EQ(rows_text(got->rows), c.want) << c.query;
  }
}


// Larger tables of t1, t2 and t3's columns for chains whose filters on each table still leave rows
// to join: t2 holds the rows (k 5, 'a'), (k 3, 'b') and (k 4, 'c'), t3 the words 'b' and 'c'; t4,
// a twentieth of t1's rows, t2's keys and fractions.
std::vector<GeneratedTable> chain_tables() {
  CaseRandom random(0xC4A1);
  auto word = [&](std::size_t among) { return FormulaValue::text(kWords[random.below(among)]); };
  auto number = [](std::uint64_t n, std::int64_t offset) {
    return FormulaValue::number(static_cast<double>(static_cast<std::int64_t>(n) + offset));
  };
  std::vector<GeneratedTable> tables(3);
  tables[0] = {"t1", {{"id"}, {"k"}, {"g"}, {"v"}, {"w", true}}, {}};
  for (int i = 0; i < 400; ++i) {
    tables[0].rows.push_back({number(i, 1), number(random.below(40), 0), number(random.below(5), 0),
                              number(random.below(41), -20), word(std::size(kWords))});
  }
  tables[1] = {"t2", {{"k"}, {"x"}, {"w", true}}, {}};
  tables[1].rows.push_back({number(5, 0), number(0, 0), FormulaValue::text("a")});
  tables[1].rows.push_back({number(3, 0), number(8, 0), FormulaValue::text("b")});
  tables[1].rows.push_back({number(4, 0), number(9, 0), FormulaValue::text("c")});
  for (int i = 0; i < 60; ++i) {
    tables[1].rows.push_back({number(random.below(45), 0), number(random.below(21), -10), word(10)});
  }
  tables[2] = {"t3", {{"w", true}, {"y"}}, {}};
  tables[2].rows.push_back({FormulaValue::text("b"), number(1, 0)});
  tables[2].rows.push_back({FormulaValue::text("c"), number(2, 0)});
  for (int i = 0; i < 40; ++i) tables[2].rows.push_back({word(10), number(random.below(100), 0)});
  tables.push_back({"t4", {{"k"}, {"x"}}, {}});
  for (int i = 0; i < 20; ++i) tables[3].rows.push_back({number(random.below(10), 0), number(random.below(21), -10)});
  return tables;
}

// The rows the scans kept, as their plan nodes tell.
std::uint64_t scan_rows_kept(const PlanNode& node) {
  std::uint64_t rows = node.op == "Scan" ? node.rows_out : 0;
  for (const PlanNode& child : node.children) rows += scan_rows_kept(child);
  return rows;
}

// Chains of INNER joins with a filter on every table (datasets and temp tables, TOP over ties,
// ORDER BY, grouping by the far table): the filtered far tables prune the reads of the tables
// they join onto, which give the rows, the row order and the plan's shape of the joins run as
// written, and SQLite's answer. A chain with a LEFT join is run as written, and a table larger
// than the one it joins onto is not read ahead.
TEST(QueryDifferential, FilteredChainsPruneTheReadsAndKeepTheWrittenAnswers) {
  // Without python3 the pruned runs are still held to the runs as written; only SQLite's part waits.
  const bool with_python = core::test::has_program("python3");
  const auto tables = chain_tables();
  struct Case {
    GeneratedQuery query;
    bool prunes;       ///< the scans keep fewer rows than as written
    bool with_sqlite;  ///< a TOP over ties picks among them as it likes: SQLite's rows may differ
  };
  const std::string chain = " FROM {0}t1 AS a JOIN {0}t2 AS b ON a.k = b.k JOIN {0}t3 AS c ON b.w = c.w ";
  const std::string filters = "WHERE a.v > -15 AND b.x >= 6 AND c.y < 15";
  const Case cases[] = {
      {{same("SELECT a.id, a.g, b.x, c.y" + chain + filters)}, true, true},
      {{same("SELECT a.id, a.g, b.x, c.y" + chain + filters + " ORDER BY a.g, a.id, b.x, c.y"), true}, true, true},
      {{{"SELECT TOP 5 a.id, a.g, b.x" + chain + filters + " ORDER BY a.g DESC",
         "SELECT a.id, a.g, b.x" + chain + filters + " ORDER BY a.g DESC LIMIT 5"}},
       true, false},
      {{{"SELECT TOP 4 a.id, b.x, c.y" + chain + filters + " ORDER BY a.id DESC, b.x, c.y",
         "SELECT a.id, b.x, c.y" + chain + filters + " ORDER BY a.id DESC, b.x, c.y LIMIT 4"},
        true},
       true, true},
      {{{"SELECT c.w, COUNT(*), SUM(a.v)" + chain + filters + " GROUP BY c.w",
         "SELECT c.w, COUNT(*), TOTAL(a.v)" + chain + filters + " GROUP BY c.w"}},
       true, true},
      {{same("SELECT a.id, b.x FROM {0}t1 AS a JOIN {0}t2 AS b ON b.k = a.k WHERE b.x > 6 AND a.g < 4")}, true, true},
      // The far table joined onto the FROM table, beside the middle one.
      {{same("SELECT a.id, b.k, c.y FROM {0}t1 AS a JOIN {0}t2 AS b ON a.k = b.k JOIN {0}t3 AS c ON a.w = c.w "
             "WHERE b.x >= 6 AND c.y < 15 AND a.v < 10")},
       true, true},
      // From the small table through the middle one to the large one, an ON condition beside a key.
      {{same("SELECT c.w, b.k, a.id FROM {0}t3 AS c JOIN {0}t2 AS b ON c.w = b.w JOIN {0}t1 AS a ON b.k = a.k "
             "AND a.v > b.x WHERE a.g = 1 AND a.k < 8 AND c.y < 60")},
       true, true},
      // A filtered table twenty times larger than the one it joins onto prunes nothing, one six
      // times larger prunes it, and so does a small one joined onto a large one.
      {{same("SELECT d.k, d.x, a.id FROM {0}t4 AS d JOIN {0}t1 AS a ON d.k = a.k WHERE a.g = 1 AND a.k < 8")},
       false, true},
      {{same("SELECT b.k, b.x, a.id FROM {0}t2 AS b JOIN {0}t1 AS a ON b.k = a.k WHERE a.g = 1 AND a.k < 8")},
       true, true},
      {{same("SELECT a.id, b.x FROM {0}t1 AS a JOIN {0}t2 AS b ON a.k = b.k WHERE b.x >= 8")}, true, true},
      {{same("SELECT a.id, b.x, c.y FROM {0}t1 AS a JOIN {0}t2 AS b ON a.k = b.k LEFT JOIN {0}t3 AS c ON b.w = c.w "
             "WHERE b.x >= 6 AND c.y < 15")},
       false, true},
      {{same("SELECT a.id, b.x, c.y FROM {0}t1 AS a LEFT JOIN {0}t2 AS b ON a.k = b.k JOIN {0}t3 AS c ON a.w = c.w "
             "WHERE c.y < 15")},
       false, true},
      // Filters in the ON of an INNER and of a LEFT join, beside a part across the tables.
      {{same("SELECT a.id, b.x, c.y FROM {0}t1 AS a JOIN {0}t2 AS b ON a.k = b.k AND b.x >= 6 AND a.v > b.x "
             "JOIN {0}t3 AS c ON b.w = c.w AND c.y < 15")},
       true, true},
      {{same("SELECT a.id, b.x, b.w FROM {0}t1 AS a LEFT JOIN {0}t2 AS b ON a.k = b.k AND b.x >= 6 WHERE a.g = 2")},
       true, true},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    lines.push_back((c.query.ordered ? "1\t" : "0\t") + fmt::format(fmt::runtime(c.query.text.sql), ""));
  }
  const std::vector<std::string> want = with_python ? sqlite_answers(tables, lines) : std::vector<std::string>{};
  if (with_python) {
    ASSERT_EQ(want.size(), std::size(cases));
  }
  for (const auto& [workers, chunk_rows] : {std::pair<std::size_t, std::size_t>{1, 7}, {4, 7}, {1, 1000}}) {
    EnvFixture fx;
    hold_tables(fx, tables, chunk_rows);
    fx.workers = workers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      for (const char* temp : {"", "#"}) {
        const std::string text = fmt::format(fmt::runtime(c.query.text.qvql), temp);
        SCOPED_TRACE(fmt::format("{} workers, chunks of {}: {}", workers, chunk_rows, text));
        fx.prune_joins = false;
        const auto written = test::run_query(fx, text);
        fx.prune_joins = true;
        const auto pruned = test::run_query(fx, text);
        ASSERT_TRUE(written && pruned) << answer_text(written, true) << "\n" << answer_text(pruned, true);
        EXPECT_EQ(answer_text(pruned, true), answer_text(written, true));
        EXPECT_EQ(test::plan_ops(pruned->plan), test::plan_ops(written->plan));
        if (c.prunes) {
          EXPECT_LT(scan_rows_kept(pruned->plan), scan_rows_kept(written->plan));
        } else {
          EXPECT_EQ(scan_rows_kept(pruned->plan), scan_rows_kept(written->plan));
        }
        if (c.with_sqlite && with_python) {
          EXPECT_TRUE(want[i].starts_with("ok\t") && want[i].size() > 3) << want[i];
          EXPECT_EQ(answer_text(pruned, c.query.ordered), want[i]);
        }
      }
    }
  }
}

// A condition or an ON condition that can fail on a row that a far table's filter would prune
// keeps its error, and one that fails only where an earlier part of its ON is true stays
// unevaluated: nothing is pruned or moved where something a join evaluates can fail.
TEST(QueryDifferential, AFailingConditionIsMetAsWhereTheJoinsRunAsWritten) {
  const auto tables = chain_tables();
  const char* queries[] = {
      // The FROM table's condition fails on its rows of k 5, which no filtered row of t2 holds.
      "SELECT a.id FROM {0}t1 AS a JOIN {0}t2 AS b ON a.k = b.k JOIN {0}t3 AS c ON b.w = c.w "
      "WHERE (a.k <> 5 OR UPPER(a.w) = 'A') AND b.k IN (3, 4) AND c.y < 60",
      // The middle table's condition fails on its rows of word 'a', which t3's filter leaves out.
      "SELECT a.id FROM {0}t1 AS a JOIN {0}t2 AS b ON a.k = b.k JOIN {0}t3 AS c ON b.w = c.w "
      "WHERE (b.w <> 'a' OR UPPER(b.w) = 'A') AND c.w = 'b'",
      // The first join's ON condition fails on the pairs whose t2 row holds 'a'.
      "SELECT a.id FROM {0}t1 AS a JOIN {0}t2 AS b ON a.k = b.k AND (b.w <> 'a' OR UPPER(a.w) = 'A') "
      "JOIN {0}t3 AS c ON b.w = c.w WHERE c.w = 'b'",
      // Never false first: the part over t2 alone would fail on t2's row holding 'a'.
      "SELECT a.id, b.x FROM {0}t1 AS a LEFT JOIN {0}t2 AS b ON a.k = b.k AND a.v > 100 AND "
      "(b.w <> 'a' OR UPPER(b.w) = 'A')",
  };
  EnvFixture fx;
  hold_tables(fx, tables);
  for (const char* query : queries) {
    for (const char* temp : {"", "#"}) {
      const std::string text = fmt::format(fmt::runtime(query), temp);
      SCOPED_TRACE(text);
      std::string written;
      for (const bool prune : {false, true}) {
        fx.prune_joins = prune;
        auto query_of = test::parse_one_query(text);
        ASSERT_TRUE(query_of);
        boost::asio::io_context io;
        const QueryEnv env = fx.env();
        auto bound = store::test::run_on(io, bind_query(env, *query_of, 0));
        ASSERT_TRUE(bound) << bound.error().message;
        BoundSelect& select = bound->selects.at(0).second;
        for (TableInScope& table : select.tables) {
          for (BoundExpr& e : table.conditions) test::break_calls(e, "UPPER");
        }
        for (JoinSpec& join : select.joins) {
          if (join.residual) test::break_calls(*join.residual, "UPPER");
        }
        const std::string answer = answer_text(store::test::run_on(io, run_subquery_source({}, *bound, env)), true);
        if (!prune) written = answer;
        EXPECT_EQ(answer, written);
      }
      if (std::string_view(query).find("a.v > 100") == std::string_view::npos) {
        EXPECT_EQ(written, "error\tUnknown function NOUPPER()");
      } else {
        EXPECT_TRUE(written.starts_with("ok\t")) << written;
      }
    }
  }
}
}  // namespace
}  // namespace tabrix::query
