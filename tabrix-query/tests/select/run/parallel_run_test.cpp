// A statement's work on several threads against the same statement on one. Over a dataset held in
// chunks of 7 records (hundreds of morsels) and of 1,000 (a few), filtered scans and groupings
// with every total, blank keys and values, texts and fractional sums give at 1, 2, 4 and 8 workers
// the same rows in the same order, the same plan, charges and errors; those SQLite also answers
// agree with it. A cancellation stops a parallel read midway, and the memory budget refuses a
// parallel run exactly where the one-thread run refuses it. A join into a grouping, its probe side
// cut into ranges of a few hundred rows, does the same, and so do DISTINCT and the set operations.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "select/outcome_rows.hpp"
#include "select/query_runner.hpp"
#include "select/row_values.hpp"
#include "select/run/hash_join_probe.hpp"
#include "select/sqlite_answers.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::query {
namespace parallel_run_test {

using core::test::CaseRandom;
using test::EnvFixture;
using test::num;
using test::RunOutcome;
using test::txt;

constexpr std::size_t kWorkerCounts[] = {1, 2, 4, 8};
constexpr std::size_t kChunkRows[] = {7, 1000};

const std::vector<test::Column> kColumns = {{"id"}, {"g"}, {"w", true}, {"q"}, {"f"}, {"s", true}};

// Rows of t: id 1…n; g 0…6 or blank; w a word or blank; q a multiple of a quarter (its sums are
// exact in any order); f a fraction whose sums round differently in another order; s a text
// that groups with others of other case and spaces, or blank.
std::vector<Row> make_rows(CaseRandom& random, std::size_t n) {
  constexpr const char* kWords[] = {"a", "b", "ab", "ba", "cab", "dab", "ace", "bee"};
  constexpr const char* kSpelled[] = {"East", "east", " East", "west ", "West", "north"};
  std::vector<Row> rows;
  for (std::size_t i = 1; i <= n; ++i) {
    rows.push_back({num(static_cast<double>(i)),
                    random.chance(15) ? FormulaValue{} : num(static_cast<double>(random.below(7))),
                    random.chance(12) ? FormulaValue{} : txt(kWords[random.below(std::size(kWords))]),
                    num((static_cast<double>(random.below(161)) - 80) / 4),
                    num((static_cast<double>(random.below(100'000)) - 50'000) / 7 + 0.1),
                    random.chance(10) ? FormulaValue{} : txt(kSpelled[random.below(std::size(kSpelled))])});
  }
  return rows;
}

// `make_rows` of `seed`, with -0 for q in every eleventh.
std::vector<Row> rows_with_negative_zeros(std::uint64_t seed, std::size_t n) {
  CaseRandom random(seed);
  std::vector<Row> rows = make_rows(random, n);
  for (std::size_t i = 0; i < rows.size(); i += 11) rows[i][3] = num(-0.0);
  return rows;
}

void hold(test::FakeHost& host, const std::vector<Row>& rows, std::size_t chunk_rows) {
  DatasetTableView view;
  view.name = "t";
  view.number = view.handle = 1;
  std::vector<std::string> names;
  for (const test::Column& c : kColumns) {
    view.stored_columns.push_back({c.name, c.text ? formula::FormulaType::Text : formula::FormulaType::Number});
    names.push_back(c.name);
  }
  host.datasets.push_back(view);
  host.dataset_rows.set_chunk_rows(chunk_rows);
  host.dataset_rows.put(view.handle, test::MemoryDataset::from_rows("t", names, rows));
}

// `workers` 0: one thread, its chunks read one after another as a reader does without the scan's
// workers.
// `per_run`: the most morsels the reader hands over in one run, 0 all of them.
RunOutcome run(const std::vector<Row>& rows, std::size_t chunk_rows, std::size_t workers, std::string_view text,
               std::uint64_t budget = 0, std::size_t per_run = 0) {
  EnvFixture fx;
  hold(fx.host, rows, chunk_rows);
  fx.host.dataset_rows.hand_morsels = workers != 0;
  fx.host.dataset_rows.morsels_per_run = per_run;
  fx.workers = std::max<std::size_t>(workers, 1);
  if (budget != 0) fx.host.query_limits.max_memory_bytes = budget;
  return RunOutcome::of(test::run_query(fx, text), fx);
}

// The answer the statement gives: on success everything it reports and charges; on failure its
// error alone, since the morsels read beside the failing one charged and examined what one thread
// would not have reached.
::testing::AssertionResult same_answer(const RunOutcome& got, const RunOutcome& want) {
  if (got.rows.has_value() != want.rows.has_value() || got.error != want.error ||
      (want.rows && !(got == want))) {
    return ::testing::AssertionFailure() << test::describe(got) << "\nagainst one thread's\n" << test::describe(want);
  }
  return ::testing::AssertionSuccess();
}

// A query, and its SQL where SQLite means the same by it (SUM as TOTAL); `ordered` where the
// query orders every result column; `chunk_sums` where it sums fractions, whose sum is added
// chunk by chunk when the scan's workers read the chunks.
struct Case {
  std::string qvql;
  std::string sql;
  bool ordered = false;
  bool chunk_sums = false;
};

const std::vector<Case> kCases = {
    {"SELECT id, w, q FROM t WHERE q > 2.5", "SELECT id, w, q FROM t WHERE q > 2.5"},
    {"SELECT * FROM t WHERE w = 'ab' OR g = 3", "SELECT * FROM t WHERE w = 'ab' OR g = 3"},
    {"SELECT id, q * 2 + 1 FROM t WHERE g IN (1, 4) AND q < 0", "SELECT id, q * 2 + 1 FROM t WHERE g IN (1, 4) AND q < 0"},
    {"SELECT id FROM t WHERE w IS NULL", "SELECT id FROM t WHERE w IS NULL"},
    // Few rows kept of many examined: rows returned from morsels read side by side.
    {"SELECT id, f, w FROM t WHERE q = 17.25 OR id = 1200", "SELECT id, f, w FROM t WHERE q = 17.25 OR id = 1200"},
    {"SELECT id, f FROM t", ""},
    {"SELECT g, COUNT(*), COUNT(w), SUM(q), MIN(q), MAX(q), AVG(q) FROM t GROUP BY g",
     "SELECT g, COUNT(*), COUNT(w), TOTAL(q), MIN(q), MAX(q), AVG(q) FROM t GROUP BY g"},
    {"SELECT w, COUNT(*), SUM(q), MIN(id), MAX(id), MIN(w), MAX(w) FROM t GROUP BY w",
     "SELECT w, COUNT(*), TOTAL(q), MIN(id), MAX(id), MIN(w), MAX(w) FROM t GROUP BY w"},
    {"SELECT g, w, COUNT(*), SUM(q) FROM t WHERE q < 5 GROUP BY g, w",
     "SELECT g, w, COUNT(*), TOTAL(q) FROM t WHERE q < 5 GROUP BY g, w"},
    {"SELECT COUNT(*), COUNT(g), SUM(q), AVG(q), MIN(w), MAX(w) FROM t",
     "SELECT COUNT(*), COUNT(g), TOTAL(q), AVG(q), MIN(w), MAX(w) FROM t"},
    {"SELECT COUNT(*), SUM(q), MAX(w) FROM t WHERE w = 'zzz'", "SELECT COUNT(*), TOTAL(q), MAX(w) FROM t WHERE w = 'zzz'"},
    {"SELECT g, SUM(q) AS total, COUNT(*) AS n FROM t GROUP BY g HAVING SUM(q) > 0 ORDER BY total DESC, n",
     "SELECT g, TOTAL(q) AS total, COUNT(*) AS n FROM t GROUP BY g HAVING TOTAL(q) > 0 ORDER BY total DESC, n"},
    {"SELECT g, SUM(f), AVG(f), MIN(f), MAX(f), COUNT(f) FROM t GROUP BY g", "", false, true},
    {"SELECT SUM(f), AVG(f), COUNT(*) FROM t WHERE q > 0", "", false, true},
    {"SELECT s, COUNT(*), SUM(f), MIN(s), MAX(s) FROM t GROUP BY s", "", false, true},
    {"SELECT g + 1, COUNT(*), SUM(f * 3) FROM t WHERE w <> 'a' GROUP BY g + 1", "", false, true},
    {"SELECT g, MEDIAN(f), DISTINCTCOUNT(w) FROM t GROUP BY g", ""},
    {"SELECT g, MEDIAN(f), MIN(s) FROM t WHERE q <> 0 GROUP BY g", ""},
    {"SELECT TOP 5 g, SUM(f) AS total FROM t GROUP BY g ORDER BY total DESC", "", false, true},
    // Hundreds to thousands of groups, most of them met in many morsels.
    {"SELECT MOD(id * 7, 997), COUNT(*), SUM(q), MIN(q), MAX(q), COUNT(w), MIN(w) FROM t GROUP BY MOD(id * 7, 997)",
     "SELECT (id * 7) % 997, COUNT(*), TOTAL(q), MIN(q), MAX(q), COUNT(w), MIN(w) FROM t GROUP BY (id * 7) % 997"},
    {"SELECT MOD(id * 7, 997), SUM(f), AVG(f), MIN(f), MAX(s) FROM t GROUP BY MOD(id * 7, 997)", "", false, true},
    {"SELECT g, MOD(id, 401), COUNT(*), SUM(f), AVG(q), MAX(w) FROM t GROUP BY g, MOD(id, 401)", "", false, true},
    // Texts that are one key once trimmed, and blanks, over thousands of groups.
    {"SELECT CONCAT(s, MOD(id, 500)), COUNT(*), SUM(f), MIN(w) FROM t GROUP BY CONCAT(s, MOD(id, 500))", "", false, true},
    {"SELECT s, w, MOD(id, 150), COUNT(*), SUM(f) FROM t GROUP BY s, w, MOD(id, 150)", "", false, true},
    // Few groups per morsel, new ones in every later morsel: read side by side after the first.
    {"SELECT id - MOD(id, 500), s, COUNT(*), SUM(f), AVG(f), MAX(w) FROM t GROUP BY id - MOD(id, 500), s",
     "", false, true},
};

// Sorts with ties kept in the order the rows came (blanks, a few values, texts of other case), by
// fractions, by several keys and by a computed one, TOP n with ties at its edge, and self-joins on
// a key with a range beside it, INNER and LEFT, listed, ordered and grouped: at every worker count
// the one-thread rows in the one-thread order.
const std::vector<std::string> kSortCases = {
    "SELECT id, f FROM t ORDER BY f DESC",
    "SELECT id, g, w FROM t ORDER BY g",
    "SELECT id, q, w FROM t ORDER BY q, w DESC",
    "SELECT id, s FROM t ORDER BY s DESC",
    "SELECT id FROM t WHERE q > 0 ORDER BY w, g DESC",
    "SELECT id, q * 2 - g FROM t ORDER BY q * 2 - g",
    "SELECT TOP 50 id, q FROM t ORDER BY q DESC",
    "SELECT TOP 70 id, w FROM t ORDER BY w, g",
    "SELECT a.id, b.id FROM t AS a JOIN t AS b ON a.id = b.g AND a.q < b.q",
    "SELECT a.id, b.id, b.f FROM t AS a LEFT JOIN t AS b ON a.id = b.g AND a.q >= b.q AND a.w <> b.w",
    "SELECT a.id, b.f FROM t AS a JOIN t AS b ON a.id = b.g AND a.f > b.f ORDER BY b.f, a.id",
    "SELECT a.g, COUNT(*), SUM(b.q) FROM t AS a JOIN t AS b ON a.g = b.id AND a.q <= b.q GROUP BY a.g "
    "HAVING COUNT(*) > 10",
};

// `cases` over `rows` at every worker count and chunk size against one thread, and against the
// chunks read one after another.
void expect_one_thread_answers(const std::vector<Row>& rows, const std::vector<std::string>& cases,
                               std::span<const std::size_t> chunk_sizes = kChunkRows) {
  for (const std::size_t chunk_rows : chunk_sizes) {
    for (const std::string& text : cases) {
      const RunOutcome one = run(rows, chunk_rows, 1, text);
      ASSERT_TRUE(one.rows.has_value()) << text << ": " << one.error;
      EXPECT_TRUE(same_answer(run(rows, chunk_rows, 0, text), one)) << text << " (chunks of " << chunk_rows << ")";
      for (const std::size_t workers : kWorkerCounts) {
        EXPECT_TRUE(same_answer(run(rows, chunk_rows, workers, text), one))
            << text << " (" << workers << " workers, chunks of " << chunk_rows << ")";
      }
    }
  }
}

// The queries of `cases`.
std::vector<std::string> queries_of(const std::vector<Case>& cases) {
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(c.qvql);
  return texts;
}

// The `cases` SQLite also answers over `rows`, at four workers over chunks of 7, against its
// answers as sets of rows.
void expect_sqlite_answers(const std::vector<Row>& rows, const std::vector<Case>& cases) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  std::vector<const Case*> compared;
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    if (c.sql.empty()) continue;
    compared.push_back(&c);
    lines.push_back("0\t" + c.sql);
  }
  const auto printed =
      core::test::python_output(test::python_tables({{"t", kColumns, rows}}) + std::string(test::kSqliteProgram), lines);
  ASSERT_TRUE(printed.has_value()) << "python3 with sqlite3 failed";
  std::istringstream answers(*printed);
  for (const Case* c : compared) {
    std::string want;
    ASSERT_TRUE(std::getline(answers, want)) << "no answer for " << c->sql;
    EnvFixture fx;
    hold(fx.host, rows, 7);
    fx.workers = 4;
    EXPECT_EQ(test::answer_text(test::run_query(fx, c->qvql), false), want) << c->qvql;
  }
}

TEST(ParallelRun, SortsAndJoinsAtEveryWorkerCountAreTheOneThreadAnswers) {
  CaseRandom random(0x50E7ED);
  expect_one_thread_answers(make_rows(random, 12'000), kSortCases);
}

// Joins whose FROM rows are keyed by one text: words and blanks, texts that differ in case and
// spaces, and words first met in later chunks (one row in 97 from a few dozen more, some of them
// dates' texts), so that each morsel numbers keys the ones before it did not meet. Joined back onto
// groupings by the text, onto a filtered subquery and onto the table itself, listed, grouped and
// LEFT.
const std::vector<std::string> kTextKeyCases = {
    "SELECT t.id, t.w, m.hi FROM t JOIN (SELECT w, MAX(q) AS hi FROM t GROUP BY w) AS m ON t.w = m.w",
    "SELECT m.w, COUNT(*), SUM(t.q), MIN(t.id) FROM t JOIN (SELECT w, MAX(q) AS hi FROM t GROUP BY w) AS m "
    "ON t.w = m.w GROUP BY m.w",
    "SELECT t.id, m.n FROM t LEFT JOIN (SELECT s, COUNT(*) AS n FROM t WHERE g = 3 GROUP BY s) AS m ON t.s = m.s",
    "SELECT COUNT(*), SUM(a.q), MAX(b.id) FROM t AS a JOIN (SELECT s, id FROM t WHERE id < 60) AS b ON a.s = b.s",
    "SELECT a.id, b.id FROM t AS a JOIN t AS b ON a.w = b.w WHERE b.id < 25",
};

std::vector<Row> make_text_key_rows(CaseRandom& random, std::size_t n) {
  std::vector<Row> rows = make_rows(random, n);
  for (std::size_t i = 0; i < rows.size(); i += 97) {
    const std::size_t k = i / 97 % 40;
    rows[i][2] = txt(k % 3 == 0 ? "2024-03-" + std::to_string(10 + k) + "T00:00:00" : "n" + std::to_string(k));
  }
  return rows;
}

TEST(ParallelRun, JoinsOnATextKeyAtEveryWorkerCountAreTheOneThreadAnswers) {
  CaseRandom random(0x7E47);
  expect_one_thread_answers(make_text_key_rows(random, 12'000), kTextKeyCases);
}

// TOP n and whole sorts whose keys change kind midway: a text among the numbers, met after the
// TOP's heap dropped rows (the rows read again whole), in the first chunk before any was dropped,
// or in a later morsel that had dropped none of its own or some; numbers after texts and texts
// after numbers in a whole sort; computed keys, blanks, -0 beside 0, fractions and ties at the
// TOP's edge.
const std::vector<std::string> kKeyFormCases = {
    "SELECT TOP 20 id, q FROM t ORDER BY IF(id = 9001, 'x', q) DESC",
    "SELECT TOP 3 id, q FROM t ORDER BY IF(id = 30, 'x', q)",
    "SELECT TOP 3 id, q FROM t ORDER BY IF(id = 35, 'x', q), id DESC",
    "SELECT TOP 20 id, w FROM t ORDER BY IF(id = 5, w, g), id DESC",
    "SELECT TOP 20 id, q FROM t ORDER BY IF(id = 15, 'x', q)",
    "SELECT TOP 30 id, g FROM t ORDER BY g",
    "SELECT TOP 40 id, -q, f FROM t ORDER BY -q, g DESC",
    "SELECT TOP 25 id, f FROM t ORDER BY ROUND(f, -2) DESC, q",
    "SELECT TOP 15 id, g, q FROM t ORDER BY g * q, w",
    "SELECT id, q FROM t ORDER BY IF(id >= 3000 AND id <= 5000, w, q) DESC",
    "SELECT id, g FROM t ORDER BY IF(id > 6000, g, s), id DESC",
    "SELECT id, -q, f FROM t ORDER BY -q, f",
};

TEST(ParallelRun, SortsWhoseKeysChangeKindMidwayAreTheOneThreadAnswers) {
  CaseRandom random(0xF0E3);
  expect_one_thread_answers(make_rows(random, 12'000), kKeyFormCases);
}

TEST(ParallelRun, SortsOfManyRowsInPartsAreTheOneThreadOrder) {
  // Enough rows that the sort is cut into parts on the workers, most of them tied with others.
  CaseRandom random(0xB16507);
  expect_one_thread_answers(make_rows(random, 140'000), {"SELECT id FROM t ORDER BY g DESC",
                                                         "SELECT id FROM t ORDER BY q, w",
                                                         "SELECT id FROM t WHERE g <> 3 ORDER BY f"});
}

TEST(ParallelRun, AnswersAtEveryWorkerCountAreTheOneThreadAnswers) {
  CaseRandom random(0x9A7A11E1);
  const std::vector<Row> rows = make_rows(random, 2500);
  for (const std::size_t chunk_rows : kChunkRows) {
    for (const Case& c : kCases) {
      const RunOutcome one = run(rows, chunk_rows, 1, c.qvql);
      ASSERT_TRUE(one.rows.has_value()) << c.qvql << ": " << one.error;
      // Where no fraction is summed, that is what the chunks read one after another give too.
      if (!c.chunk_sums) {
        EXPECT_TRUE(same_answer(one, run(rows, chunk_rows, 0, c.qvql))) << c.qvql << " (chunks of " << chunk_rows << ")";
      }
      for (const std::size_t workers : kWorkerCounts) {
        EXPECT_TRUE(same_answer(run(rows, chunk_rows, workers, c.qvql), one))
            << c.qvql << " (" << workers << " workers, chunks of " << chunk_rows << ")";
      }
      // The morsels handed over in runs of three, one run after another, give what one run gives.
      for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
        EXPECT_TRUE(same_answer(run(rows, chunk_rows, workers, c.qvql, 0, 3), one))
            << c.qvql << " (" << workers << " workers in runs of 3 morsels, chunks of " << chunk_rows << ")";
      }
    }
  }
}

TEST(ParallelRun, AnswersAtEightWorkersAgreeWithSqlite) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  CaseRandom random(0x5E11E);
  const std::vector<Row> rows = make_rows(random, 2500);
  std::vector<const Case*> compared;
  std::vector<std::string> lines;
  for (const Case& c : kCases) {
    if (c.sql.empty()) continue;
    compared.push_back(&c);
    lines.push_back((c.ordered ? "1\t" : "0\t") + c.sql);
  }
  const auto printed =
      core::test::python_output(test::python_tables({{"t", kColumns, rows}}) + std::string(test::kSqliteProgram), lines);
  ASSERT_TRUE(printed.has_value()) << "python3 with sqlite3 failed";
  for (const std::size_t chunk_rows : kChunkRows) {
    std::istringstream answers(*printed);
    for (const Case* c : compared) {
      std::string want;
      ASSERT_TRUE(std::getline(answers, want)) << "no answer for " << c->sql;
      EnvFixture fx;
      hold(fx.host, rows, chunk_rows);
      fx.workers = 8;
      EXPECT_EQ(test::answer_text(test::run_query(fx, c->qvql), c->ordered), want)
          << c->qvql << " (chunks of " << chunk_rows << ")";
    }
  }
}

// The probe side of a hash join into a grouping cut into ranges of `rows` rows while it lives.
class ProbeRanges {
 public:
  explicit ProbeRanges(std::size_t rows) { set_probe_range_rows(rows); }
  ~ProbeRanges() { set_probe_range_rows(kProbeRangeRows); }
  ProbeRanges(const ProbeRanges&) = delete;
  ProbeRanges& operator=(const ProbeRanges&) = delete;
};

// With `always`, a grouping by keys reads its morsels side by side while it lives, however many
// its groups, each thread's into a grouping of its own where it can.
class GroupingsSideBySide {
 public:
  explicit GroupingsSideBySide(bool always) { set_groupings_side_by_side(always); }
  ~GroupingsSideBySide() { set_groupings_side_by_side(false); }
  GroupingsSideBySide(const GroupingsSideBySide&) = delete;
  GroupingsSideBySide& operator=(const GroupingsSideBySide&) = delete;
};

// Thousands of groups, new ones in every later chunk, blank keys, fractional sums, AVG, MIN and
// MAX of texts that tie in another case and of 0 against -0; with HAVING, an order and TOP.
const std::vector<std::string> kManyGroupCases = {
    "SELECT MOD(id * 7, 2999), COUNT(*), SUM(f), AVG(f), MIN(s), MAX(s), MIN(w), COUNT(g) FROM t "
    "GROUP BY MOD(id * 7, 2999)",
    "SELECT g, id - MOD(id, 10), SUM(f), AVG(f), MAX(s), MIN(f) FROM t GROUP BY g, id - MOD(id, 10)",
    "SELECT s, MOD(id, 700), MIN(q * 0), MAX(q * 0), MIN(s), SUM(f) FROM t GROUP BY s, MOD(id, 700)",
    "SELECT w, g, COUNT(*), SUM(f) AS total FROM t GROUP BY w, g HAVING COUNT(*) > 3 ORDER BY total DESC",
    "SELECT TOP 20 MOD(id, 1999), SUM(f) AS total, AVG(f) FROM t GROUP BY MOD(id, 1999) ORDER BY total DESC",
    "SELECT MOD(id, 500), MEDIAN(f), SUM(f), MAX(w) FROM t GROUP BY MOD(id, 500)",
    "SELECT CONCAT(s, MOD(id, 300)), COUNT(*), SUM(f), MIN(s), MAX(s) FROM t WHERE q <> 0 "
    "GROUP BY CONCAT(s, MOD(id, 300))",
};

TEST(ParallelRun, GroupingsReadSideBySideAreTheOneThreadAnswers) {
  CaseRandom random(0x7C0DE5);
  const std::vector<Row> rows = make_rows(random, 8000);
  std::vector<std::string> cases = kManyGroupCases;
  for (const Case& c : kCases) {
    if (c.qvql.find("GROUP BY") != std::string::npos) cases.push_back(c.qvql);
  }
  for (const std::size_t chunk_rows : kChunkRows) {
    for (const std::string& text : cases) {
      const RunOutcome one = run(rows, chunk_rows, 1, text);
      ASSERT_TRUE(one.rows.has_value()) << text << ": " << one.error;
      const GroupingsSideBySide always(true);
      for (const std::size_t workers : kWorkerCounts) {
        EXPECT_TRUE(same_answer(run(rows, chunk_rows, workers, text), one))
            << text << " (" << workers << " workers, chunks of " << chunk_rows << ")";
      }
      EXPECT_TRUE(same_answer(run(rows, chunk_rows, 4, text, 0, 3), one))
          << text << " (4 workers in runs of 3 morsels, chunks of " << chunk_rows << ")";
    }
  }
}

// Groups as many as the rows or nearly (a group per row, pairs of a text and a number, texts of
// other case and spaces that are one key trimmed, blanks, -0 beside 0), read as the grouping
// chooses at every worker count: fractional sums added in the one-thread order, the groups in
// the order of their first rows, with HAVING, an order and TOP. The SQL where SQLite means the
// same.
const std::vector<Case> kSpreadCases = {
    {"SELECT id, COUNT(*), SUM(f), AVG(f), MIN(w), MAX(s) FROM t GROUP BY id", "", false, true},
    {"SELECT id, SUM(q) FROM t GROUP BY id HAVING COUNT(*) > 1", "SELECT id, TOTAL(q) FROM t GROUP BY id HAVING COUNT(*) > 1"},
    {"SELECT w, id - MOD(id, 3), COUNT(*), SUM(f), MIN(f), MAX(q) FROM t GROUP BY w, id - MOD(id, 3)", "", false, true},
    {"SELECT w, MOD(id, 1300), COUNT(*), COUNT(w), SUM(q), MIN(q), MAX(q) FROM t GROUP BY w, MOD(id, 1300)",
     "SELECT w, id % 1300, COUNT(*), COUNT(w), TOTAL(q), MIN(q), MAX(q) FROM t GROUP BY w, id % 1300"},
    {"SELECT s, MOD(id, 900), SUM(f), AVG(f), MIN(s), MAX(s) FROM t GROUP BY s, MOD(id, 900)", "", false, true},
    {"SELECT q * 0, MOD(id, 2000), COUNT(*), MIN(q * 0), MAX(q * 0), SUM(f) FROM t GROUP BY q * 0, MOD(id, 2000)", "",
     false, true},
    {"SELECT g, id, SUM(f) AS total FROM t GROUP BY g, id HAVING SUM(f) > 0 AND COUNT(*) = 1", "", false, true},
    {"SELECT TOP 15 MOD(id, 2400), SUM(f) AS total, COUNT(*) FROM t GROUP BY MOD(id, 2400) ORDER BY total DESC",
     "", false, true},
    {"SELECT TOP 12 id, SUM(q) AS total FROM t GROUP BY id ORDER BY total DESC, id",
     "SELECT id, TOTAL(q) AS total FROM t GROUP BY id ORDER BY total DESC, id LIMIT 12", true},
    {"SELECT UPPER(w), id, COUNT(*) FROM t WHERE q <> 0 GROUP BY UPPER(w), id", ""},
};

TEST(ParallelRun, GroupingsOfManyGroupsAreTheOneThreadAnswers) {
  const std::vector<Row> rows = rows_with_negative_zeros(0x5B7EAD, 2600);
  for (const std::size_t chunk_rows : kChunkRows) {
    for (const Case& c : kSpreadCases) {
      const RunOutcome one = run(rows, chunk_rows, 1, c.qvql);
      ASSERT_TRUE(one.rows.has_value()) << c.qvql << ": " << one.error;
      for (const std::size_t workers : kWorkerCounts) {
        EXPECT_TRUE(same_answer(run(rows, chunk_rows, workers, c.qvql), one))
            << c.qvql << " (" << workers << " workers, chunks of " << chunk_rows << ")";
      }
      EXPECT_TRUE(same_answer(run(rows, chunk_rows, 4, c.qvql, 0, 3), one))
          << c.qvql << " (4 workers in runs of 3 morsels, chunks of " << chunk_rows << ")";
    }
  }
  expect_sqlite_answers(rows, kSpreadCases);
}

// Distinct counts of columns and of computed values, per group and over all rows: texts that are
// one value in another case or with spaces, blanks, -0 beside 0, numbers beside texts that spell
// them, keys each thread numbers in another order, and thousands of groups; with HAVING, an order
// and TOP. The SQL where SQLite means the same (no case or space folded, no number spelled).
const std::vector<Case> kDistinctCountCases = {
    {"SELECT g, DISTINCTCOUNT(w), DISTINCTCOUNT(q), COUNT(*) FROM t GROUP BY g",
     "SELECT g, COUNT(DISTINCT w), COUNT(DISTINCT q), COUNT(*) FROM t GROUP BY g"},
    {"SELECT DISTINCTCOUNT(w), DISTINCTCOUNT(q * 2), DISTINCTCOUNT(LEFT(w, 1)) FROM t",
     "SELECT COUNT(DISTINCT w), COUNT(DISTINCT q * 2), COUNT(DISTINCT substr(w, 1, 1)) FROM t"},
    {"SELECT g, DISTINCTCOUNT(LEFT(w, 1)) AS n FROM t GROUP BY g HAVING DISTINCTCOUNT(q) > 60",
     "SELECT g, COUNT(DISTINCT substr(w, 1, 1)) AS n FROM t GROUP BY g HAVING COUNT(DISTINCT q) > 60"},
    {"SELECT MOD(id, 997), DISTINCTCOUNT(TRIM(LOWER(s))), DISTINCTCOUNT(w) FROM t GROUP BY MOD(id, 997)",
     "SELECT id % 997, COUNT(DISTINCT trim(lower(s))), COUNT(DISTINCT w) FROM t GROUP BY id % 997"},
    {"SELECT TOP 4 g, DISTINCTCOUNT(q * 2) AS n FROM t WHERE w <> 'a' GROUP BY g ORDER BY n DESC, g",
     "SELECT g, COUNT(DISTINCT q * 2) AS n FROM t WHERE w IS NULL OR w <> 'a' GROUP BY g ORDER BY n DESC, g LIMIT 4",
     true},
    {"SELECT g, DISTINCTCOUNT(s), DISTINCTCOUNT(UPPER(s)), DISTINCTCOUNT(CONCAT(s, MOD(id, 40))) FROM t GROUP BY g", ""},
    {"SELECT s, DISTINCTCOUNT(IF(g = 2, w, q)), DISTINCTCOUNT(IF(MOD(id, 5) = 0, CONCAT(q, ''), q)) FROM t GROUP BY s",
     ""},
    {"SELECT DISTINCTCOUNT(s), DISTINCTCOUNT(UPPER(s)), DISTINCTCOUNT(IF(MOD(id, 3) = 0, CONCAT(g, ''), g)), COUNT(*) "
     "FROM t",
     ""},
    {"SELECT MOD(id, 1999), DISTINCTCOUNT(CONCAT(w, s)), DISTINCTCOUNT(f), SUM(q) FROM t GROUP BY MOD(id, 1999)", ""},
    {"SELECT TOP 5 w, DISTINCTCOUNT(UPPER(s)) AS n, DISTINCTCOUNT(g) FROM t GROUP BY w "
     "HAVING DISTINCTCOUNT(s) > 1 ORDER BY n DESC, w",
     ""},
    {"SELECT g, MEDIAN(f), DISTINCTCOUNT(UPPER(w)), DISTINCTCOUNT(q) FROM t GROUP BY g", ""},
};

// Joins into distinct counts, whose ranges' keys are numbered in another order each.
const std::vector<Case> kJoinDistinctCountCases = {
    {"SELECT a.g, DISTINCTCOUNT(b.w), DISTINCTCOUNT(b.q), COUNT(*) FROM t AS a JOIN t AS b ON a.q = b.q GROUP BY a.g",
     "SELECT a.g, COUNT(DISTINCT b.w), COUNT(DISTINCT b.q), COUNT(*) FROM t AS a JOIN t AS b ON a.q = b.q "
     "GROUP BY a.g"},
    {"SELECT DISTINCTCOUNT(b.s), DISTINCTCOUNT(a.w), COUNT(*) FROM t AS a LEFT JOIN t AS b ON a.id = b.g", ""},
};

TEST(ParallelRun, DistinctCountsAreTheOneThreadAnswers) {
  const std::vector<Row> rows = rows_with_negative_zeros(0xD1C0, 3000);
  expect_one_thread_answers(rows, queries_of(kDistinctCountCases));
  // Each thread's groups formed apart however many they are, each morsel's where a total keeps
  // its numbers in order, and a join's probe in ranges of 300 rows.
  const GroupingsSideBySide always(true);
  expect_one_thread_answers(rows, queries_of(kDistinctCountCases));
  {
    const ProbeRanges ranges(300);
    expect_one_thread_answers(rows, queries_of(kJoinDistinctCountCases));
    expect_sqlite_answers(rows, kJoinDistinctCountCases);
  }

  expect_sqlite_answers(rows, kDistinctCountCases);
}

TEST(ParallelRun, DistinctCountsOfManyValuesAreTheOneThreadAnswers) {
  // Lists of more words than a table tells apart at once, in one group and in a few.
  CaseRandom random(0xD1C1);
  const std::vector<Row> rows = make_rows(random, 140'000);
  const std::vector<Case> cases = {
      {"SELECT DISTINCTCOUNT(id), DISTINCTCOUNT(f), DISTINCTCOUNT(q * 3), COUNT(*) FROM t",
       "SELECT COUNT(DISTINCT id), COUNT(DISTINCT f), COUNT(DISTINCT q * 3), COUNT(*) FROM t"},
      {"SELECT g, DISTINCTCOUNT(f), DISTINCTCOUNT(CONCAT(w, id)) FROM t GROUP BY g",
       "SELECT g, COUNT(DISTINCT f), COUNT(DISTINCT COALESCE(w, '') || id) FROM t GROUP BY g"},
  };
  const GroupingsSideBySide always(true);
  expect_one_thread_answers(rows, queries_of(cases));

  expect_sqlite_answers(rows, cases);
}

// `text` bound, its table's and its joins' calls of the functions `read` and its group keys' calls
// of `grouped` made to fail, and run: "ran" or the error.
std::string failing_run(const std::vector<Row>& rows, std::size_t chunk_rows, std::size_t workers,
                        std::string_view text, const std::vector<std::string_view>& read,
                        const std::vector<std::string_view>& grouped) {
  EnvFixture fx;
  hold(fx.host, rows, chunk_rows);
  fx.workers = workers;
  boost::asio::io_context io;
  const QueryEnv env = fx.env();
  auto query = test::parse_one_query(text);
  EXPECT_TRUE(query);
  if (!query) return "no query";
  auto bound = store::test::run_on(io, bind_query(env, *query, 0));
  EXPECT_TRUE(bound) << bound.error().message;
  if (!bound) return "not bound";
  BoundSelect& select = bound->selects.at(0).second;
  for (BoundExpr& e : select.tables.at(0).conditions) {
    for (const std::string_view name : read) test::break_calls(e, name);
  }
  for (BoundExpr& e : select.where) {
    for (const std::string_view name : read) test::break_calls(e, name);
  }
  for (JoinSpec& join : select.joins) {
    for (JoinKey& key : join.keys) {
      for (const std::string_view name : read) test::break_calls(key.left, name);
    }
    if (!join.residual) continue;
    for (const std::string_view name : read) test::break_calls(*join.residual, name);
  }
  if (auto* clauses = std::get_if<UngroupedClauses>(&select.clauses)) {
    for (BoundOrderItem& item : clauses->order_by) {
      for (const std::string_view name : read) test::break_calls(item.expr, name);
    }
  }
  if (auto* clauses = std::get_if<GroupedClauses>(&select.clauses)) {
    for (BoundExpr& e : clauses->group_by) {
      for (const std::string_view name : grouped) test::break_calls(e, name);
    }
  }
  auto result = store::test::run_on(io, run_subquery_source({}, *bound, env));
  return result ? "ran" : result.error().message;
}

TEST(ParallelRun, TheFirstErrorInChunkOrderIsTheOneReported) {
  // Record 2,000 fails on UPPER after a long test of the 999 records before it, and every later
  // one at once on LOWER: the morsels past it fail first, but the read's error is that of the
  // first failing record. A group key failing from record 3 on is held until the read ends, whose
  // later error comes first, as on one thread; one failing on records 800 to 806 alone is the
  // grouping's error though most threads meet another first, from record 1,500 on. A LEFT join's condition fails on LEN from record
  // 1,201 on and on CONCAT from 2,001 on: the ranges of its probe past 2,000 fail first.
  const ProbeRanges ranges(300);
  CaseRandom random(0xE7707);
  const std::vector<Row> rows = make_rows(random, 2500);
  std::string slow = "q <> 1000";
  for (int i = 1; i < 100; ++i) slow += " AND q <> " + std::to_string(1000 + i);
  const std::string condition =
      "(id > 2000 AND LOWER(w) = 'a') OR id < 1001 OR (id < 2000 AND " + slow + ") OR UPPER(w) = 'A'";
  struct ErrorCase {
    std::string text;
    std::vector<std::string_view> read;
    std::vector<std::string_view> grouped;
    std::string_view error;
  };
  const ErrorCase cases[] = {
      {"SELECT id, w FROM t WHERE " + condition, {"UPPER", "LOWER"}, {}, "Unknown function NOUPPER()"},
      {"SELECT g, COUNT(*), SUM(f) FROM t WHERE " + condition + " GROUP BY g", {"UPPER", "LOWER"}, {},
       "Unknown function NOUPPER()"},
      {"SELECT COUNT(*) FROM t WHERE id < 2000 OR UPPER(w) = 'A' GROUP BY id < 3 OR LOWER(w) = 'a'", {"UPPER"}, {"LOWER"},
       "Unknown function NOUPPER()"},
      {"SELECT COUNT(*) FROM t GROUP BY id < 3 OR LOWER(w) = 'a'", {}, {"LOWER"}, "Unknown function NOLOWER()"},
      {"SELECT DISTINCTCOUNT(UPPER(s)), DISTINCTCOUNT(f) FROM t WHERE " + condition, {"UPPER", "LOWER"}, {},
       "Unknown function NOUPPER()"},
      {"SELECT DISTINCTCOUNT(s), DISTINCTCOUNT(LEFT(w, 1)) FROM t GROUP BY (id < 1500 OR LOWER(w) = 'a') AND "
       "(id < 800 OR id > 806 OR UPPER(w) <> 'Q')",
       {}, {"LOWER", "UPPER"}, "Unknown function NOUPPER()"},
      {"SELECT COUNT(*), SUM(f) FROM t GROUP BY (id < 1500 OR LOWER(w) = 'a') AND (id < 800 OR UPPER(w) <> 'Q')", {},
       {"LOWER", "UPPER"}, "Unknown function NOUPPER()"},
      // Nearly a group per record, its key failing on record 2,400 alone and on every record from
      // 2,450 on: the error of the first failing record is the grouping's.
      {"SELECT COUNT(*), SUM(f) FROM t GROUP BY IF(id = 2400, LEN(UPPER(w)), IF(id > 2450, LEN(LOWER(w)), id))",
       {}, {"LOWER", "UPPER"}, "Unknown function NOUPPER()"},
      {"SELECT COUNT(*), SUM(f) FROM t GROUP BY (id < 1500 OR LOWER(w) = 'a') AND (id < 800 OR id > 806 OR "
       "UPPER(w) <> 'Q')",
       {}, {"LOWER", "UPPER"}, "Unknown function NOUPPER()"},
      // An ORDER BY key fails from record 2,001 on UPPER and from 2,201 on LOWER, with a TOP and
      // without: the morsels past 2,200 fail first.
      {"SELECT TOP 10 id, q FROM t ORDER BY IF(id > 2200, LEN(LOWER(w)), IF(id > 2000, LEN(UPPER(w)), q)) DESC",
       {"UPPER", "LOWER"}, {}, "Unknown function NOUPPER()"},
      {"SELECT id, q FROM t ORDER BY IF(id > 2200, LEN(LOWER(w)), IF(id > 2000, LEN(UPPER(w)), q)), id DESC",
       {"UPPER", "LOWER"}, {}, "Unknown function NOUPPER()"},
      {"SELECT a.g, COUNT(*), SUM(b.f) FROM t AS a LEFT JOIN t AS b ON a.g = b.id AND (a.id < 1201 OR "
       "(a.id < 2001 AND LEN(b.w) < 9) OR CONCAT(b.w, 'x') <> 'zz') GROUP BY a.g",
       {"LEN", "CONCAT"}, {}, "Unknown function NOLEN()"},
      {"SELECT a.g, COUNT(*), SUM(b.f) FROM t AS a JOIN t AS b ON a.g = b.id WHERE a.id < 1201 OR "
       "(a.id < 2001 AND LEN(b.w) < a.q) OR CONCAT(b.w, 'x') <> a.w GROUP BY a.g",
       {"LEN", "CONCAT"}, {}, "Unknown function NOLEN()"},
      // Join keys of the FROM rows: the second fails from record 1,501 on, the first from 2,001
      // on, and the first key's error is the join's, as one thread evaluates each key over every
      // row.
      {"SELECT COUNT(*), SUM(b.f) FROM t AS a JOIN t AS b ON IF(a.id > 2000, LEN(LOWER(a.w)), a.g) = b.g AND "
       "IF(a.id > 1500, LEN(UPPER(a.w)), a.q) = b.q",
       {"UPPER", "LOWER"}, {}, "Unknown function NOLOWER()"},
      {"SELECT a.w, COUNT(*) FROM t AS a JOIN t AS b ON MOD(a.id, 40) = b.id AND a.w = b.w AND "
       "IF(a.id > 1500, LEN(UPPER(a.w)), a.g) = b.g GROUP BY a.w",
       {"UPPER"}, {}, "Unknown function NOUPPER()"},
  };
  for (const bool side_by_side : {false, true}) {
    const GroupingsSideBySide always(side_by_side);
    for (const ErrorCase& c : cases) {
      for (const std::size_t chunk_rows : kChunkRows) {
        for (const std::size_t workers : kWorkerCounts) {
          EXPECT_EQ(failing_run(rows, chunk_rows, workers, c.text, c.read, c.grouped), c.error)
              << c.text << " (" << workers << " workers, chunks of " << chunk_rows << ", "
              << (side_by_side ? "side by side" : "as it chooses") << ")";
        }
      }
    }
  }
}

// `text` run at eight workers over `host`, which cancels the statement once its checks are spent.
std::expected<SelectResult, QueryError> run_on_eight_workers(test::CancellingHost& host, std::string_view text) {
  QueryVariables variables;
  std::atomic<std::uint64_t> memory{0}, statement_rows{0}, run_rows{0};
  const QueryEnv env{host.clock_texts(), host, variables, memory, statement_rows, run_rows, 8};
  auto query = test::parse_one_query(text);
  if (!query) return std::unexpected(std::move(query.error()));
  boost::asio::io_context io;
  return store::test::run_on(io, test::bind_and_run(env, std::move(*query)));
}

TEST(ParallelRun, ACancellationStopsTheWorkersMidway) {
  // Asked between morsels of 7 records, the host stops a read of 40,000 records after a few
  // hundred of its 5,715 morsels: the workers read no further.
  CaseRandom random(0xCA9CE1);
  const std::vector<Row> rows = make_rows(random, 40'000);
  struct CancelCase {
    std::string_view text;
    bool side_by_side;
  };
  for (const auto [text, side_by_side] :
       {CancelCase{"SELECT g, COUNT(*), SUM(f) FROM t GROUP BY g", true}, CancelCase{"SELECT id, f FROM t WHERE q > 0", true},
        CancelCase{"SELECT MOD(id, 3000), COUNT(*), SUM(f), MAX(s) FROM t GROUP BY MOD(id, 3000)", true},
        CancelCase{"SELECT DISTINCT id, s FROM t", true},
        CancelCase{"SELECT g, DISTINCTCOUNT(f), DISTINCTCOUNT(UPPER(s)) FROM t GROUP BY g", true},
        // A group per record, read as the grouping chooses.
        CancelCase{"SELECT id, w, COUNT(*), SUM(f) FROM t GROUP BY id, w", false}}) {
    const GroupingsSideBySide always(side_by_side);
    for (const std::int64_t allowed : {0, 1, 300}) {
      SCOPED_TRACE(::testing::Message() << text << ", " << allowed << " checks allowed");
      test::CancellingHost host;
      host.checks_allowed = allowed;
      hold(host, rows, 7);
      const auto result = run_on_eight_workers(host, text);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), QueryError::make("Query was cancelled", kScriptCancelled));
      EXPECT_LT(host.dataset_rows.last_read().rows_parsed, rows.size() / 4);
    }
  }
}

TEST(ParallelRun, TheBudgetRefusesWhereTheOneThreadRunRefuses) {
  // Over a megabyte of rows kept, so that the scan's charges fall while its morsels are read.
  CaseRandom random(0xB0D9E7);
  const std::vector<Row> rows = make_rows(random, 30'000);
  struct BudgetCase {
    std::string_view text;
    bool side_by_side;
  };
  for (const auto [text, side_by_side] :
       {BudgetCase{"SELECT s, g, COUNT(*), SUM(f), MAX(w) FROM t GROUP BY s, g", false},
        BudgetCase{"SELECT id, w, s FROM t WHERE q > -10", false},
        BudgetCase{"SELECT MOD(id, 1500), COUNT(*), SUM(f), AVG(f), MIN(w) FROM t GROUP BY MOD(id, 1500)", true},
        BudgetCase{"SELECT id, w, COUNT(*), SUM(f), AVG(f), MAX(s) FROM t GROUP BY id, w", false},
        BudgetCase{"SELECT DISTINCT id, w, s FROM t", false},
        BudgetCase{"SELECT MOD(id, 700), DISTINCTCOUNT(f), DISTINCTCOUNT(UPPER(s)) FROM t GROUP BY MOD(id, 700)", false},
        BudgetCase{"SELECT g, DISTINCTCOUNT(f), DISTINCTCOUNT(CONCAT(w, id)) FROM t GROUP BY g", true},
        BudgetCase{"SELECT id, w FROM t UNION SELECT w, s FROM t", false}}) {
    const GroupingsSideBySide always(side_by_side);
    const RunOutcome whole = run(rows, 1000, 1, text);
    ASSERT_TRUE(whole.rows.has_value()) << whole.error;
    bool refused = false;
    for (std::uint64_t budget = whole.memory / 7; budget <= whole.memory; budget += whole.memory / 7) {
      for (const std::size_t chunk_rows : kChunkRows) {
        const RunOutcome one = run(rows, chunk_rows, 1, text, budget);
        refused = refused || !one.rows;
        // The chunks read one after another are refused alike; their sums may differ in the last bits.
        const RunOutcome read_alone = run(rows, chunk_rows, 0, text, budget);
        EXPECT_EQ(read_alone.rows.has_value(), one.rows.has_value()) << text << " (budget " << budget << ")";
        EXPECT_EQ(read_alone.error, one.error) << text << " (budget " << budget << ")";
        if (one.rows) {
          EXPECT_EQ(read_alone.memory, one.memory) << text << " (budget " << budget << ")";
        }
        EXPECT_TRUE(same_answer(run(rows, chunk_rows, 8, text, budget), one))
            << text << " (budget " << budget << ", chunks of " << chunk_rows << ")";
      }
    }
    EXPECT_TRUE(refused) << text;
  }
}

// DISTINCT of plain columns and the set operations that gather rows as they are read, over
// blanks, -0 beside 0, texts of other case and spaces, keys met once and keys met in every
// morsel; a UNION read on after its first rows are merged, and EXCEPT after them. The SQL where
// SQLite means the same.
const std::vector<Case> kDistinctCases = {
    {"SELECT DISTINCT g, w FROM t", "SELECT DISTINCT g, w FROM t"},
    {"SELECT DISTINCT s, g FROM t", ""},
    {"SELECT DISTINCT q, g, w FROM t", ""},
    {"SELECT DISTINCT id, w FROM t", "SELECT DISTINCT id, w FROM t"},
    {"SELECT g, w FROM t UNION SELECT w, g FROM t", ""},
    {"SELECT g, s FROM t UNION ALL SELECT g, w FROM t UNION SELECT q, s FROM t", ""},
    {"SELECT g, w FROM t UNION SELECT g, w FROM t WHERE q > 0 UNION SELECT id, w FROM t", ""},
    {"SELECT g, w FROM t UNION SELECT TOP 900 w, s FROM t", ""},
    {"SELECT g, w FROM t EXCEPT SELECT g, w FROM t WHERE q > 15", "SELECT g, w FROM t EXCEPT SELECT g, w FROM t WHERE q > 15"},
    {"SELECT s, q FROM t UNION SELECT s, g FROM t EXCEPT SELECT s, q FROM t WHERE g = 2 UNION SELECT w, q FROM t", ""},
};

TEST(ParallelRun, DistinctRowsAndSetOperationsAreTheOneThreadAnswers) {
  const std::vector<Row> rows = rows_with_negative_zeros(0xD157, 2500);
  const std::vector<std::string> texts = queries_of(kDistinctCases);
  expect_one_thread_answers(rows, texts);

  expect_sqlite_answers(rows, kDistinctCases);
}

// Self-joins into groupings, INNER and LEFT, on a key that meets one row, many rows or mostly
// none, with fractional sums; the SQL where SQLite means the same (exact sums only).
const std::vector<Case> kJoinGroupCases = {
    {"SELECT a.g, COUNT(*), SUM(b.f), AVG(a.f), MIN(b.w), MAX(b.s) FROM t AS a JOIN t AS b ON a.g = b.id GROUP BY a.g",
     ""},
    {"SELECT b.g, COUNT(*), SUM(a.q), MIN(a.id), MAX(a.id) FROM t AS a JOIN t AS b ON a.id = b.g GROUP BY b.g",
     "SELECT b.g, COUNT(*), TOTAL(a.q), MIN(a.id), MAX(a.id) FROM t AS a JOIN t AS b ON a.id = b.g GROUP BY b.g"},
    {"SELECT a.g, COUNT(*), SUM(b.f), AVG(b.f), MAX(a.w) FROM t AS a JOIN t AS b ON a.q = b.q GROUP BY a.g", ""},
    {"SELECT MOD(a.id, 97), COUNT(*), SUM(a.q + b.q), COUNT(b.w) FROM t AS a JOIN t AS b ON a.q = b.q "
     "GROUP BY MOD(a.id, 97)",
     "SELECT a.id % 97, COUNT(*), TOTAL(a.q + b.q), COUNT(b.w) FROM t AS a JOIN t AS b ON a.q = b.q "
     "GROUP BY a.id % 97"},
    {"SELECT COUNT(*), SUM(a.f * b.f), MIN(b.f) FROM t AS a JOIN t AS b ON a.q = b.q", ""},
    {"SELECT a.g, COUNT(*), SUM(b.f), MIN(b.id) FROM t AS a LEFT JOIN t AS b ON a.q = b.q AND a.f < b.f GROUP BY a.g",
     ""},
    {"SELECT b.w, COUNT(*), SUM(a.q), MAX(b.id) FROM t AS a LEFT JOIN t AS b ON a.id = b.g AND a.q > b.q GROUP BY b.w",
     "SELECT b.w, COUNT(*), TOTAL(a.q), MAX(b.id) FROM t AS a LEFT JOIN t AS b ON a.id = b.g AND a.q > b.q "
     "GROUP BY b.w"},
    {"SELECT a.g, COUNT(*), COUNT(b.id), SUM(a.f), SUM(b.f), MIN(b.s) FROM t AS a LEFT JOIN t AS b ON a.id = b.g "
     "GROUP BY a.g",
     ""},
    {"SELECT a.w, COUNT(*), COUNT(b.id), SUM(b.q), MAX(b.id) FROM t AS a LEFT JOIN t AS b ON a.id = b.g GROUP BY a.w",
     "SELECT a.w, COUNT(*), COUNT(b.id), TOTAL(b.q), MAX(b.id) FROM t AS a LEFT JOIN t AS b ON a.id = b.g "
     "GROUP BY a.w"},
    {"SELECT MOD(a.id, 301), SUM(a.f), AVG(b.f), COUNT(*) FROM t AS a LEFT JOIN t AS b ON a.g = b.id "
     "GROUP BY MOD(a.id, 301) ORDER BY 2 DESC",
     ""},
    // A WHERE across the two tables between the join and the grouping, decided on a pair's values
    // where they stand or over a run of pairs at once.
    {"SELECT a.g, COUNT(*), SUM(b.f), MAX(b.w) FROM t AS a JOIN t AS b ON a.g = b.id WHERE a.q < b.q GROUP BY a.g",
     ""},
    {"SELECT COUNT(*), SUM(a.f), MIN(b.f) FROM t AS a JOIN t AS b ON a.q = b.q WHERE a.f + b.f > 0", ""},
    {"SELECT a.w, COUNT(*), SUM(a.q), MAX(b.id) FROM t AS a LEFT JOIN t AS b ON a.id = b.g WHERE a.q <> b.q "
     "GROUP BY a.w",
     ""},
    {"SELECT b.g, COUNT(*), SUM(a.q), MAX(b.id) FROM t AS a JOIN t AS b ON a.id = b.g WHERE a.q > b.q GROUP BY b.g",
     "SELECT b.g, COUNT(*), TOTAL(a.q), MAX(b.id) FROM t AS a JOIN t AS b ON a.id = b.g WHERE a.q > b.q GROUP BY b.g"},
};

TEST(ParallelRun, JoinsIntoGroupingsInRangesAreTheOneThreadAnswers) {
  // 2,500 rows probed in ranges of 300: nine ranges, whose groups and sums merge in range order.
  const ProbeRanges ranges(300);
  CaseRandom random(0x10B3);
  const std::vector<Row> rows = make_rows(random, 2500);
  const std::vector<std::string> texts = queries_of(kJoinGroupCases);
  expect_one_thread_answers(rows, texts);

  expect_sqlite_answers(rows, kJoinGroupCases);
}

TEST(ParallelRun, JoinsFromRowsReadSideBySideAreTheOneThreadAnswers) {
  // The FROM rows of a join, read in morsels whose rows and keys merge in order: keys held as
  // themselves (ids, which prune the joined table only with every morsel's keys), and keys that
  // turn into fractions, texts and blanks from a later chunk on, numbered as one thread numbers
  // them. Chunks of 4,096 rows fill whole blocks of rows, which are taken over as they are.
  CaseRandom random(0x5EED);
  std::vector<Row> rows = make_rows(random, 10'000);
  for (std::size_t i = 6'000; i < rows.size(); ++i) {
    FormulaValue& g = rows[i][1];
    if (i % 97 == 0) {
      g = txt(std::to_string(i % 7));
    } else if (i % 5 == 0 && g.is_number()) {
      g = num(g.as_number() + 0.5);
    }
  }
  const std::vector<std::string> texts = {
      "SELECT a.g, COUNT(*), SUM(b.q), MAX(b.w) FROM t AS a JOIN t AS b ON a.id = b.id GROUP BY a.g",
      "SELECT a.id, a.w, b.s, b.q FROM t AS a JOIN t AS b ON a.id = b.id WHERE b.q > 15",
      "SELECT COUNT(*), SUM(a.q), MIN(b.w), MAX(a.s) FROM t AS a JOIN t AS b ON a.g = b.id",
      "SELECT a.w, COUNT(*), COUNT(b.id), SUM(b.q) FROM t AS a LEFT JOIN t AS b ON a.g = b.id GROUP BY a.w",
  };
  constexpr std::size_t kChunks[] = {1000, 4096};
  expect_one_thread_answers(rows, texts, kChunks);
}

// Joins on two and three keys: whole numbers, fractions, texts of other case and spaces, blanks
// and computed keys, most of them met in many chunks; joins back onto groupings (a key that only
// the grouping's result holds is found there), listed pairs in order, a LEFT join and a grouping
// of the pairs.
const std::vector<Case> kSeveralKeyCases = {
    {"SELECT COUNT(*), SUM(t.q), MIN(t.id) FROM t JOIN (SELECT g, w, MAX(q) AS hi FROM t GROUP BY g, w) AS m "
     "ON t.g = m.g AND t.w = m.w WHERE t.q = m.hi",
     "SELECT COUNT(*), TOTAL(t.q), MIN(t.id) FROM t JOIN (SELECT g, w, MAX(q) AS hi FROM t GROUP BY g, w) AS m "
     "ON t.g = m.g AND t.w = m.w WHERE t.q = m.hi"},
    {"SELECT COUNT(*), SUM(t.q), MAX(t.id) FROM t JOIN (SELECT w, MAX(f) AS mf FROM t GROUP BY w) AS m "
     "ON t.w = m.w AND t.f = m.mf",
     "SELECT COUNT(*), TOTAL(t.q), MAX(t.id) FROM t JOIN (SELECT w, MAX(f) AS mf FROM t GROUP BY w) AS m "
     "ON t.w = m.w AND t.f = m.mf"},
    {"SELECT COUNT(*), SUM(t.q) FROM t JOIN (SELECT g, MOD(id, 4) AS r, MAX(q) AS hi FROM t GROUP BY g, MOD(id, 4)) "
     "AS m ON t.g = m.g AND MOD(t.id, 4) = m.r WHERE t.q >= m.hi - 3",
     "SELECT COUNT(*), TOTAL(t.q) FROM t JOIN (SELECT g, id % 4 AS r, MAX(q) AS hi FROM t GROUP BY g, id % 4) "
     "AS m ON t.g = m.g AND t.id % 4 = m.r WHERE t.q >= m.hi - 3"},
    {"SELECT a.id, b.id, b.f FROM t AS a JOIN t AS b ON MOD(a.id, 200) = b.id AND a.g = b.g WHERE a.q > 12",
     "SELECT a.id, b.id, b.f FROM t AS a JOIN t AS b ON a.id % 200 = b.id AND a.g = b.g WHERE a.q > 12"},
    {"SELECT a.w, COUNT(*), COUNT(b.id), SUM(b.q) FROM t AS a LEFT JOIN t AS b ON MOD(a.id, 300) = b.id "
     "AND a.w = b.w GROUP BY a.w",
     "SELECT a.w, COUNT(*), COUNT(b.id), TOTAL(b.q) FROM t AS a LEFT JOIN t AS b ON a.id % 300 = b.id "
     "AND a.w = b.w GROUP BY a.w"},
    {"SELECT a.g, COUNT(*), SUM(b.f), MAX(b.s) FROM t AS a JOIN t AS b ON MOD(a.id, 50) = b.id AND a.g = b.g "
     "AND a.s = b.s GROUP BY a.g",
     ""},
    {"SELECT COUNT(*), SUM(a.q), MIN(b.id) FROM t AS a JOIN t AS b ON a.f = b.f AND a.w = b.w AND a.q = b.q",
     "SELECT COUNT(*), TOTAL(a.q), MIN(b.id) FROM t AS a JOIN t AS b ON a.f = b.f AND a.w = b.w AND a.q = b.q"},
    {"SELECT a.s, COUNT(*), SUM(b.q) FROM t AS a JOIN t AS b ON a.id = b.id AND a.s = b.s GROUP BY a.s", ""},
    {"SELECT COUNT(*), SUM(t.f) FROM t JOIN (SELECT s, g, MIN(q) AS lo FROM t GROUP BY s, g) AS m "
     "ON t.s = m.s AND t.g = m.g AND t.q = m.lo",
     ""},
};

TEST(ParallelRun, JoinsOnSeveralKeysAreTheOneThreadAnswers) {
  // The scope rows find their tuples among the joined table's in ranges of 300. Numbers turn into
  // texts past a few thousand rows: keys new to a chunk that an earlier one numbered otherwise.
  // (A text that is a number's key is one key with the number here, not in SQLite: its answers
  // are compared on the rows before the texts come.)
  const ProbeRanges ranges(300);
  CaseRandom random(0x5E7E2);
  std::vector<Row> rows = make_rows(random, 5000);
  const std::vector<Row> numbers = rows;
  for (std::size_t i = 3000; i < rows.size(); i += 89) rows[i][1] = txt(i % 2 == 0 ? "3" : " x ");
  std::vector<std::string> texts;
  for (const Case& c : kSeveralKeyCases) texts.push_back(c.qvql);
  expect_one_thread_answers(rows, texts);
  expect_sqlite_answers(numbers, kSeveralKeyCases);
}

TEST(ParallelRun, ACancellationStopsAJoinsRangesMidway) {
  // 40,000 rows probed in 400 ranges of 100 on eight workers, cancelled halfway through the
  // checks of the whole statement: the ranges not yet begun ask no more.
  const ProbeRanges ranges(100);
  CaseRandom random(0xCA9CE2);
  const std::vector<Row> rows = make_rows(random, 40'000);
  const std::string text = "SELECT a.g, COUNT(*), SUM(b.f) FROM t AS a JOIN t AS b ON a.g = b.id GROUP BY a.g";
  const auto cancelled_after = [&](std::int64_t allowed) {
    test::CancellingHost host;
    host.checks_allowed = allowed;
    hold(host, rows, 1000);
    const auto result = run_on_eight_workers(host, text);
    if (result) return std::pair<bool, std::int64_t>{false, host.checks_allowed.load()};
    EXPECT_EQ(result.error(), QueryError::make("Query was cancelled", kScriptCancelled));
    return std::pair<bool, std::int64_t>{true, host.checks_allowed.load()};
  };
  constexpr std::int64_t kPlenty = 1'000'000;
  const auto [whole_cancelled, left] = cancelled_after(kPlenty);
  ASSERT_FALSE(whole_cancelled);
  const std::int64_t checks = kPlenty - left;
  ASSERT_GT(checks, 400);
  const auto [cancelled, after] = cancelled_after(checks / 2);
  EXPECT_TRUE(cancelled);
  // Past the refused check, each range in hand asks once more at most.
  EXPECT_GT(after, -16);
}

TEST(ParallelRun, AJoinIntoAGroupingIsRefusedWhereTheOneThreadRunIsRefused) {
  const ProbeRanges ranges(1000);
  CaseRandom random(0xB0D9E8);
  const std::vector<Row> rows = make_rows(random, 30'000);
  const std::string text =
      "SELECT a.id, a.w, COUNT(*), SUM(b.f), MAX(b.w) FROM t AS a JOIN t AS b ON a.g = b.id GROUP BY a.id, a.w";
  const RunOutcome whole = run(rows, 1000, 1, text);
  ASSERT_TRUE(whole.rows.has_value()) << whole.error;
  bool refused = false;
  for (std::uint64_t budget = whole.memory / 7; budget <= whole.memory; budget += whole.memory / 7) {
    const RunOutcome one = run(rows, 1000, 1, text, budget);
    refused = refused || !one.rows;
    for (const std::size_t workers : {2, 8}) {
      EXPECT_TRUE(same_answer(run(rows, 1000, workers, text, budget), one))
          << "budget " << budget << ", " << workers << " workers";
    }
  }
  EXPECT_TRUE(refused);
}

}  // namespace parallel_run_test
}  // namespace tabrix::query
