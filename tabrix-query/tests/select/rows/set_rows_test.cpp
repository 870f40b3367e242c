// Set operations and SELECT DISTINCTs whose rows go to a set as the scan reads them, against the
// same queries with every SELECT's rows listed and combined as lists: the same rows in the same
// order, the same plan, the same charges and the same refusals, whichever way the reader hands
// over its records.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "select/outcome_rows.hpp"
#include "select/query_runner.hpp"
#include "select/row_values.hpp"
#include "tabrix-query/select/rows/set_rows.hpp"
#include "select/run/memory_budget.hpp"
#include "tabrix-query/select/run/plan_form.hpp"
#include "select/run/set_operations.hpp"

namespace tabrix::query {
namespace set_rows_test {

using test::blank;
using test::EnvFixture;
using test::num;
using test::txt;

// A and B (id, k, n, t) and the empty E. k is mostly numbers, so that it is all numbers in some
// chunks (handed over as doubles) and mixed in others, with what makes set keys hard: -0 beside
// 0, NaNs of other bits, infinities, texts that read as numbers, padded and empty texts, blanks
// and booleans. n holds only numbers, t only texts.
struct Data {
  std::vector<Row> a;
  std::vector<Row> b;
};

Data make_data(std::size_t a_rows, std::size_t b_rows, unsigned seed) {
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<FormulaValue> odd = {num(-0.0), num(0),    num(std::numeric_limits<double>::quiet_NaN()),
                                         num(kInf), num(-kInf), txt("1"), txt(" 1"), txt("x"), txt(" x "),
                                         txt("X"),  txt(""),    blank(),  FormulaValue::boolean(true),
                                         FormulaValue::boolean(false), num(1e300), num(0.1 + 0.2)};
  // Numbers that are equal with other bits, often enough that chunks of numbers alone hold them.
  const std::vector<FormulaValue> equal_apart = {num(-0.0), num(0), num(std::numeric_limits<double>::quiet_NaN()),
                                                 num(-std::numeric_limits<double>::quiet_NaN()), num(std::nan("7")),
                                                 num(kInf)};
  const std::vector<FormulaValue> words = {txt("a"), txt("b"), txt(" a"), txt("A"), txt("ab"), txt("")};
  const auto rows_of = [&](std::size_t count, std::size_t keys) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < count; ++i) {
      // Only every third hundred rows holds anything but numbers in k.
      const std::size_t form = i / 100 % 3 == 0 ? pick(12) : 1 + pick(11);
      FormulaValue k = form == 0   ? odd[pick(odd.size())]
                       : form == 1 ? equal_apart[pick(equal_apart.size())]
                                   : num(static_cast<double>(pick(keys)));
      // Long texts just past the rows that a memory estimate samples.
      if (i >= 1000 && i < 1004) k = txt(std::string(3000, static_cast<char>('a' + i % 4)));
      rows.push_back({num(static_cast<double>(i)), std::move(k), num(static_cast<double>(pick(keys)) / 2),
                      words[pick(words.size())]});
    }
    return rows;
  };
  return Data{rows_of(a_rows, 400), rows_of(b_rows, 300)};
}

// How the reader hands a chunk's records to the scan: record by record, or a chunk's columns at
// once, as values or, where a chunk's column holds only numbers, as doubles. The scan hands most
// rows of chunks as short as 7 records on one by one and those of chunks of 100 as runs.
enum class Way { Records, Values, Numbers, LongNumbers };
constexpr Way kWays[] = {Way::Records, Way::Values, Way::Numbers, Way::LongNumbers};

void put_data(EnvFixture& fx, const Data& d, Way way) {
  fx.host.dataset_rows.hand_columns = way != Way::Records;
  fx.host.dataset_rows.hand_numbers = way == Way::Numbers || way == Way::LongNumbers;
  fx.host.dataset_rows.set_chunk_rows(way == Way::LongNumbers ? 100 : 7);
  const std::vector<std::string> names = {"id", "k", "n", "t"};
  const std::vector<std::pair<const char*, const std::vector<Row>*>> tables = {{"A", &d.a}, {"B", &d.b}, {"E", nullptr}};
  const std::vector<Row> none;
  for (std::uint64_t h = 1; h <= tables.size(); ++h) {
    DatasetTableView view;
    view.name = tables[h - 1].first;
    view.number = view.handle = h;
    view.stored_columns = {{"id", formula::FormulaType::Number},
                           {"k", formula::FormulaType::Number},
                           {"n", formula::FormulaType::Number},
                           {"t", formula::FormulaType::Text}};
    fx.host.datasets.push_back(view);
    auto records = test::MemoryDataset::from_rows(view.name, names, tables[h - 1].second ? *tables[h - 1].second : none);
    records.indexed = std::vector<std::string>{};
    fx.host.dataset_rows.put(h, std::move(records));
  }
}

using Outcome = test::RunOutcome;
using test::describe;

// `streamed`: as a statement runs it; otherwise a set operation's SELECTs all list their rows.
boost::asio::awaitable<std::expected<SelectResult, QueryError>> bind_and_run(const QueryEnv& env, Query query,
                                                                             bool streamed) {
  auto bound = co_await bind_query(env, query, 0);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  if (streamed || bound->selects.size() < 2) co_return co_await run_subquery_source({}, *bound, env);
  co_return co_await run_set_operation(*bound, env, false);
}

// `below_top`: the plan of a result whose last stage is a TOP is taken from below it. `workers`: the
// statement's; at one the charges and records examined of a refused run are compared too.
Outcome run(const Data& d, Way way, const std::string& text, bool streamed, std::uint64_t budget = 0,
            bool below_top = false, std::size_t workers = 1) {
  EnvFixture fx;
  fx.workers = workers;
  put_data(fx, d, way);
  if (budget != 0) fx.host.query_limits.max_memory_bytes = budget;
  auto query = test::parse_one_query(text);
  EXPECT_TRUE(query.has_value()) << text;
  boost::asio::io_context io;
  const QueryEnv env = fx.env();
  auto result = store::test::run_on(io, bind_and_run(env, std::move(*query), streamed));
  if (below_top && result && result->plan.op == "Top") {
    PlanNode below = std::move(result->plan.children.at(0));
    result->plan = std::move(below);
  }
  return Outcome::of(result, fx);
}

const std::vector<std::string> kQueries = {
    "SELECT k FROM A UNION SELECT k FROM B",
    "SELECT k FROM A EXCEPT SELECT k FROM B",
    "SELECT k FROM B EXCEPT SELECT k FROM A",
    "SELECT n FROM A UNION SELECT k FROM B",
    "SELECT k FROM A EXCEPT SELECT n FROM B",
    "SELECT t FROM A UNION SELECT t FROM B",
    // Several columns, in another order than the table's, a column twice.
    "SELECT k, t FROM A UNION SELECT t, k FROM B",
    "SELECT k, k FROM A EXCEPT SELECT k, n FROM B",
    "SELECT * FROM A UNION SELECT * FROM B",
    // Three steps and more: the rows left by an EXCEPT taken on, UNION ALLs before and after the
    // last UNION or EXCEPT.
    "SELECT t FROM A EXCEPT SELECT t FROM B UNION SELECT k FROM B",
    "SELECT k FROM A EXCEPT SELECT k FROM B UNION SELECT n FROM B EXCEPT SELECT n FROM A",
    "SELECT k FROM A UNION ALL SELECT k FROM B UNION SELECT n FROM B",
    "SELECT k FROM A UNION SELECT k FROM B UNION ALL SELECT k FROM B",
    "SELECT k FROM A EXCEPT SELECT k FROM B UNION ALL SELECT n FROM A UNION ALL SELECT k FROM B",
    // Empty sides.
    "SELECT k FROM A EXCEPT SELECT k FROM E",
    "SELECT k FROM E EXCEPT SELECT k FROM A",
    "SELECT k FROM E UNION SELECT k FROM E",
    "SELECT k FROM A EXCEPT SELECT k FROM A",
    // Conditions in the scan, and SELECTs that list their rows among those that do not.
    "SELECT k FROM A WHERE n > 100 UNION SELECT k FROM B WHERE t <> 'b'",
    "SELECT k FROM A UNION SELECT a.k FROM A AS a JOIN B AS b ON a.id = b.id",
    "SELECT DISTINCT k FROM B EXCEPT SELECT k FROM A WHERE id < 300",
    "SELECT TOP 50 k FROM A UNION SELECT k FROM B",
    "SELECT k FROM A UNION SELECT k FROM B ORDER BY 1",
    "SELECT COUNT(*), MIN(k) FROM (SELECT k FROM A EXCEPT SELECT k FROM B) AS s",
};

TEST(SetRows, CombinesAsListedRows) {
  const Data d = make_data(1100, 350, 7);
  for (const std::string& q : kQueries) {
    for (const Way way : kWays) {
      const Outcome want = run(d, way, q, false);
      ASSERT_TRUE(want.rows.has_value()) << q << "\n" << want.error;
      const Outcome got = run(d, way, q, true);
      EXPECT_EQ(got, want) << q << " (way " << static_cast<int>(way) << ")\n"
                           << describe(got) << "\nagainst\n"
                           << describe(want);
    }
  }
}

TEST(SetRows, RandomDataCombinesAsListedRows) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    // Seeds 5 and 6 give sides far apart in size, one of a few rows.
    const Data d = make_data(seed < 5 ? 300 * seed : 3, seed < 5 ? 250 : 700, seed);
    for (const std::string& q : {kQueries[0], kQueries[1], kQueries[2], kQueries[6], kQueries[10]}) {
      for (const Way way : {Way::Records, Way::LongNumbers}) {
        EXPECT_EQ(run(d, way, q, true), run(d, way, q, false)) << q << " seed " << seed << " way " << static_cast<int>(way);
      }
    }
  }
}

TEST(SetRows, FailsAsListedRowsUnderEveryBudget) {
  // Over a megabyte of rows read, so that the scans' own charges fall while they read.
  const Data d = make_data(27'000, 3'000, 3);
  for (const std::string& q : {kQueries[1], kQueries[8]}) {
    const Outcome whole = run(d, Way::LongNumbers, q, false);
    ASSERT_TRUE(whole.rows.has_value()) << whole.error;
    bool failed = false;
    for (std::uint64_t budget = whole.memory / 7; budget <= whole.memory; budget += whole.memory / 7) {
      for (const Way way : {Way::Records, Way::LongNumbers}) {
        const Outcome want = run(d, way, q, false, budget);
        failed = failed || !want.rows;
        EXPECT_EQ(run(d, way, q, true, budget), want) << q << " budget " << budget << " way " << static_cast<int>(way);
        // At four workers the listed SELECTs read their chunks side by side: the refusal is the same,
        // but the morsels read beside the refused one examined and charged what one thread had not
        // reached, so only a run that is not refused has the same charges.
        const Outcome four = run(d, way, q, false, budget, false, 4);
        if (want.rows) {
          EXPECT_EQ(four, want) << q << " budget " << budget << " way " << static_cast<int>(way) << " at four workers";
        } else {
          EXPECT_FALSE(four.rows.has_value()) << q << " budget " << budget << " at four workers";
          EXPECT_EQ(four.error, want.error) << q << " budget " << budget << " at four workers";
        }
      }
    }
    EXPECT_TRUE(failed) << q;
  }
}

// A SELECT DISTINCT of plain columns keeps its rows as the scan reads them. The same SELECT with a
// TOP that cuts nothing lists every row and drops the duplicates after: the same rows, plan (below
// the TOP), charges and refusals, whichever way the reader hands its records over.
const std::vector<std::string> kDistinct = {
    "k", "t", "n", "k, t", "t, k, n", "k, k", "*", "t, id", "n, t",
};

void expect_distinct_as_listed(const Data& d, const std::string& columns, const std::string& tail,
                               std::uint64_t budget = 0) {
  const std::string fast = "SELECT DISTINCT " + columns + " FROM " + tail;
  const std::string listed = "SELECT DISTINCT TOP 1000000000 " + columns + " FROM " + tail;
  for (const Way way : kWays) {
    const Outcome want = run(d, way, listed, true, budget, true);
    const Outcome got = run(d, way, fast, true, budget);
    EXPECT_EQ(got, want) << fast << " (way " << static_cast<int>(way) << ", budget " << budget << ")\n"
                         << describe(got) << "\nagainst\n"
                         << describe(want);
    EXPECT_TRUE(budget != 0 || want.rows.has_value()) << listed << "\n" << want.error;
    EXPECT_EQ(got.plan.find("\"op\":\"Top\""), std::string::npos) << got.plan;
  }
}

TEST(SetRows, DistinctKeepsWhatListedRowsKeep) {
  const Data d = make_data(1100, 350, 11);
  for (const std::string& columns : kDistinct) {
    for (const std::string tail : {"A", "B WHERE n > 100", "E"}) expect_distinct_as_listed(d, columns, tail);
  }
  // Many keys of several values: the key table grows while batches of keys are looked up.
  const Data many = make_data(27'000, 3, 13);
  for (const std::string columns : {"k, n", "n, id", "t, n, k"}) expect_distinct_as_listed(many, columns, "A");
}

// Held at one worker: neither way reads by morsels at any number (a TOP's rows and a set's are
// decided as they come), so four would compare the same reads again.
TEST(SetRows, DistinctFailsAsListedRowsUnderEveryBudget) {
  const Data d = make_data(27'000, 3, 17);
  const Outcome whole = run(d, Way::LongNumbers, "SELECT DISTINCT TOP 1000000000 k, n FROM A", true);
  ASSERT_TRUE(whole.rows.has_value()) << whole.error;
  for (std::uint64_t budget = whole.memory / 7; budget <= whole.memory; budget += whole.memory / 7) {
    expect_distinct_as_listed(d, "k, n", "A", budget);
  }
  EXPECT_FALSE(run(d, Way::Records, "SELECT DISTINCT k, n FROM A", true, whole.memory / 2).rows.has_value());
}

TEST(SetRows, ChargesTakenRowsAsTheirListedEstimate) {
  // Rows taken in runs of values, of doubles and one by one, with estimates far apart: the charge
  // samples exactly the first rows taken, as the estimate of the listed rows does.
  std::vector<FormulaValue> texts;
  for (std::size_t i = 0; i < 500; ++i) texts.push_back(txt(std::string(1000 + i % 3, 'x')));
  std::vector<double> doubles;
  for (std::size_t i = 0; i < 1000; ++i) doubles.push_back(static_cast<double>(i % 700));
  const std::vector<std::size_t> positions = {2};
  const auto run_of = [&](std::span<const std::span<const FormulaValue>> values,
                          std::span<const std::span<const double>> numbers, std::size_t count) {
    return ColumnRun{values, numbers, positions, 3, 0, count};
  };
  const std::span<const FormulaValue> text_column(texts);
  const std::span<const double> number_column(doubles);
  for (const bool numbers_first : {false, true}) {
    SetRows set(1);
    set.begin(SetRows::Mode::Keep, {2});
    std::vector<Row> listed;
    const auto take_texts = [&] {
      ASSERT_TRUE(set.add_columns(run_of(std::span(&text_column, 1), {}, texts.size())));
      for (const FormulaValue& v : texts) listed.push_back({v});
    };
    const auto take_numbers = [&] {
      ASSERT_TRUE(set.add_columns(run_of(std::span(&text_column, 1), std::span(&number_column, 1), doubles.size())));
      for (double x : doubles) listed.push_back({num(x)});
    };
    if (numbers_first) take_numbers(); else take_texts();
    if (numbers_first) take_texts(); else take_numbers();
    ASSERT_TRUE(set.add(Row{blank(), blank(), txt(std::string(5000, 'y'))}));
    listed.push_back({txt(std::string(5000, 'y'))});
    EXPECT_EQ(set.taken(), listed.size());
    EXPECT_EQ(set.taken_bytes(), estimate_rows_bytes(listed)) << numbers_first;
    // The first row of every key, in order.
    std::vector<Row> kept = set.take_rows();
    ASSERT_EQ(kept.size(), 3 + 700 + 1);
    EXPECT_EQ(kept.back(), (Row{txt(std::string(5000, 'y'))}));
  }
}

// More rows than a block of held values holds, a second time over: kept as they come and in
// morsels merged on four workers, then some removed (every block compacted) and more kept after,
// against the first row of every key in order.
TEST(SetRows, RowsOverManyBlocksKeepTheirOrderThroughMorselsAndRemoval) {
  constexpr std::size_t kRows = 300'000;
  const auto row_of = [](std::size_t i) {
    return Row{num(static_cast<double>(i * 7919 % 190'000)), txt(i % 3 == 0 ? "x" : i % 3 == 1 ? "X" : " x")};
  };
  std::vector<Row> want;
  std::unordered_map<std::string, std::size_t> seen;  // key bytes: where the row stands in `want`
  std::string key;
  const auto keep = [&](const Row& row) {
    assign_row_key(key, row);
    if (seen.emplace(key, want.size()).second) want.push_back(row);
  };
  SetRows set(2);
  set.set_workers(4);
  set.begin(SetRows::Mode::Keep, {0, 1});
  // The statement thread's own rows, then morsels of 40,000 rows each.
  const auto take = [&](std::size_t from, std::size_t to, bool morsels) {
    for (std::size_t start = from; start < to; start += 40'000) {
      const std::size_t end = std::min(to, start + 40'000);
      std::unique_ptr<RowSink> part = morsels ? set.morsel_sink() : nullptr;
      ASSERT_TRUE(!morsels || part != nullptr);
      RowSink& into = morsels ? *part : static_cast<RowSink&>(set);
      for (std::size_t i = start; i < end; ++i) {
        ASSERT_TRUE(into.add(row_of(i)));
        keep(row_of(i));
      }
      if (morsels) {
        ASSERT_TRUE(set.merge_morsel(*part));
      }
    }
  };
  take(0, 50'000, false);
  take(50'000, kRows, true);
  set.begin(SetRows::Mode::Remove, {0, 1});
  std::unordered_set<std::string> removed;
  for (std::size_t i = 0; i < 190'000; i += 3) {
    const Row row{num(static_cast<double>(i)), txt(i % 2 == 0 ? "x" : " x")};
    ASSERT_TRUE(set.add(row));
    assign_row_key(key, row);
    removed.insert(key);
  }
  set.end_removal(true);
  std::vector<Row> left;
  for (const Row& row : want) {
    assign_row_key(key, row);
    if (!removed.contains(key)) left.push_back(row);
  }
  want = std::move(left);
  seen.clear();
  for (std::size_t i = 0; i < want.size(); ++i) {
    assign_row_key(key, want[i]);
    seen.emplace(key, i);
  }
  set.begin(SetRows::Mode::Keep, {0, 1});
  take(kRows, kRows + 130'000, true);
  const std::vector<Row> got = set.take_rows();
  ASSERT_GT(want.size(), 2 * 131'072u);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "row " << i;
}

}  // namespace set_rows_test
}  // namespace tabrix::query
