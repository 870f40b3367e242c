// A join whose output goes to a sink that takes joined rows in their parts hands the pairs on in
// runs: the sink must see the same rows in the same order, with the host's checks and the memory
// charges at the same points, as a sink that takes the rows one by one; and the grouping must
// fold a run exactly as it folds the same rows one by one, cancellations included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "select/bound_query_builders.hpp"
#include "select/fake_host.hpp"
#include "select/row_values.hpp"
#include "select/run/grouping.hpp"
#include "select/run/hash_join.hpp"
#include "tabrix-query/select/run/join_key_filter.hpp"
#include "select/run/joins.hpp"

namespace tabrix::query {
namespace joined_run_test {

using test::blank;
using test::num;
using test::txt;

// A host that notes every check in `log` and cancels the run once it has allowed `checks_allowed`.
class CheckingHost final : public test::FakeHost {
 public:
  mutable std::vector<std::string>* log = nullptr;
  mutable std::int64_t checks_allowed = std::numeric_limits<std::int64_t>::max();
  [[nodiscard]] std::expected<void, QueryError> check_running() const override {
    if (log != nullptr) log->push_back("check");
    if (checks_allowed-- <= 0) return std::unexpected(QueryError::make("Query was cancelled", kScriptCancelled));
    return {};
  }
};

constexpr std::size_t kOwnWidth = 3;  // id, key, amount
constexpr std::size_t kScopeWidth = 5;  // then the table's id, segment

// Own rows with blank keys, keys that meet nothing, a text key, texts and blanks among amounts;
// table rows with repeated keys (chains of two, unless `chains` is false) and a key that no row
// has. Own keys run over 0 to `key_range` − 1 and the table's over 0 to 29: over a wider range most
// own rows meet nothing. Without `own_texts` no own value is a text, and without `table_texts` no
// table value is: the pairs' estimates then vary with the table row alone, or not at all.
struct Sides {
  FlatJoinRows own{kOwnWidth, 1, ValueKind::Number};
  std::vector<Row> table;
};

Sides make_sides(std::size_t rows, bool chains = true, std::size_t key_range = 30, bool own_texts = true,
                 bool table_texts = true) {
  Sides s;
  for (std::size_t i = 0; i < rows; ++i) {
    FormulaValue key = i % 97 == 0   ? blank()
                       : i % 89 == 0 ? num(500)
                       : i % 83 == 0 ? (own_texts ? txt("4") : num(4))
                                     : num(double(i % key_range));
    FormulaValue amount = i % 41 == 0 ? (own_texts ? txt("12") : num(-3)) : i % 43 == 0 ? blank() : num(double(i) * 0.25);
    const Row row = {num(double(i)), std::move(key), std::move(amount)};
    EXPECT_TRUE(s.own.add(row));
  }
  const std::vector<std::string> segments = {"public", "corporate", "emea"};
  const auto segment = [&](int j) { return table_texts ? txt(segments[j % 3]) : num(j % 3); };
  for (int j = 0; j < 30; ++j) {
    if (j == 13) continue;
    s.table.push_back({num(j), segment(j)});
    if (chains && j % 7 == 0) s.table.push_back({num(j), segment(j + 1)});
  }
  return s;
}

JoinSpec join_on_key(JoinKind kind) {
  JoinSpec join;
  join.keys.push_back(JoinKey{BoundExpr::column(1), BoundExpr::column(0), ValueKind::Number, true, 0});
  join.table = 1;
  join.join_kind = kind;
  return join;
}

// Notes what it is given; takes joined rows in their parts or one by one.
class NotingSink final : public RowSink {
 public:
  NotingSink(bool in_parts, std::vector<std::string>& log) : in_parts_(in_parts), log_(log) {}
  std::expected<void, QueryError> add(std::span<const FormulaValue> row) override {
    std::vector<std::string> values;
    for (const FormulaValue& v : row) values.push_back(formula::formula_value_text(v));
    log_.push_back(fmt::format("alone {}", fmt::join(values, ",")));
    return {};
  }
  bool takes_joined() const override { return in_parts_; }
  std::expected<void, QueryError> add_joined_run(const JoinedRun& run) override {
    FormulaValue slot;
    for (std::size_t i = 0; i < run.origins.size(); ++i) {
      // Every table row has a key: a pair without one is an unmatched row with the table's blanks,
      // noted whole as the row it stands for.
      if (run.at(i, run.from, slot).is_blank()) {
        std::vector<std::string> values;
        for (std::size_t p = 0; p < run.width; ++p) values.push_back(formula::formula_value_text(run.at(i, p, slot)));
        log_.push_back(fmt::format("alone {}", fmt::join(values, ",")));
        continue;
      }
      log_.push_back(fmt::format("pair {} {}", formula::formula_value_text(run.at(i, 0, slot)), run.origins[i]));
    }
    return {};
  }
  std::expected<void, QueryError> add_from(std::span<const FormulaValue> row, std::size_t, std::uint32_t origin) override {
    log_.push_back(fmt::format("pair {} {}", formula::formula_value_text(row[0]), origin));
    return {};
  }

 private:
  bool in_parts_;
  std::vector<std::string>& log_;
};

struct ProbeOutcome {
  std::vector<std::string> log;
  std::optional<std::uint64_t> handed_on;
  std::string error;
  std::uint64_t memory = 0;
  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

ProbeOutcome probe(const Sides& s, JoinKind kind, bool in_parts, std::int64_t checks_allowed,
                   const std::optional<BoundExpr>& residual = std::nullopt) {
  ProbeOutcome out;
  CheckingHost host;
  host.log = &out.log;
  host.checks_allowed = checks_allowed;
  QueryVariables variables;
  std::atomic<std::uint64_t> memory{0}, statement_rows{0}, run_rows{0};
  const QueryEnv env{host.clock_texts(), host, variables, memory, statement_rows, run_rows};
  NotingSink sink(in_parts, out.log);
  JoinSpec join = join_on_key(kind);
  join.residual = residual;
  auto handed = hash_join_flat(env, join, kOwnWidth, kScopeWidth, s.own.rows(), s.table, s.own.keys(), sink);
  if (handed) {
    out.handed_on = *handed;
  } else {
    out.error = handed.error().message;
  }
  out.memory = memory.load();
  return out;
}

TEST(JoinedRuns, AreHandedOnAsRowsOneByOne) {
  // Past two of the probe's checks, with runs cut short by them, by unmatched rows and by the end;
  // onto a table with chains and onto one whose keys each have one row; most rows meeting a table
  // row and most meeting none; texts on both sides, on the table's alone and on neither.
  struct Case {
    bool chains;
    std::size_t key_range;
    bool own_texts;
    bool table_texts;
  };
  for (const auto& [chains, key_range, own_texts, table_texts] :
       {Case{true, 30, true, true}, Case{false, 30, true, true}, Case{true, 240, true, true},
        Case{false, 240, true, true}, Case{true, 30, false, true}, Case{false, 30, false, true},
        Case{false, 30, false, false}, Case{false, 240, false, false}}) {
    const Sides s = make_sides(20'000, chains, key_range, own_texts, table_texts);
    for (const JoinKind kind : {JoinKind::Inner, JoinKind::Left}) {
      for (const std::int64_t allowed :
           {std::numeric_limits<std::int64_t>::max(), std::int64_t{0}, std::int64_t{2}, std::int64_t{3}}) {
        const ProbeOutcome want = probe(s, kind, false, allowed);
        const ProbeOutcome got = probe(s, kind, true, allowed);
        EXPECT_EQ(got, want) << (kind == JoinKind::Left ? "left" : "inner") << ", checks allowed " << allowed
                             << (chains ? "" : ", one table row per key") << ", keys up to " << key_range
                             << (own_texts ? "" : ", no own texts") << (table_texts ? "" : ", no table texts");
        if (allowed == std::numeric_limits<std::int64_t>::max()) {
          EXPECT_GT(want.log.size(), 2'000u);
        } else {
          EXPECT_EQ(want.error, "Query was cancelled");
        }
      }
    }
  }
}

// Hands joined runs to a grouping row by row, as a sink that takes no runs is given them.
class RowByRow final : public RowSink {
 public:
  explicit RowByRow(GroupForming& to) : to_(to) {}
  std::expected<void, QueryError> add(std::span<const FormulaValue> row) override { return to_.add(row); }
  bool takes_joined() const override { return true; }
  std::expected<void, QueryError> add_joined_run(const JoinedRun& run) override {
    return RowSink::add_joined_run(run);
  }
  std::expected<void, QueryError> add_from(std::span<const FormulaValue> row, std::size_t from,
                                           std::uint32_t origin) override {
    return to_.add_from(row, from, origin);
  }

 private:
  GroupForming& to_;
};

GroupedClauses clauses_grouped_by(std::size_t key) {
  GroupedClauses c;
  c.group_by.push_back(BoundExpr::column(key));
  c.totals.push_back(TotalSpec{"COUNTROWS", {}, {}});
  c.totals.push_back(TotalSpec{"SUM", {BoundExpr::column(2)}, {}});
  c.totals.push_back(TotalSpec{"MIN", {BoundExpr::column(2)}, {}});
  c.totals.push_back(TotalSpec{"DISTINCTCOUNT", {BoundExpr::column(1)}, {}});
  c.totals.push_back(TotalSpec{"SUM", {BoundExpr::column(3)}, {}});
  c.totals.push_back(TotalSpec{"MAX", {BoundExpr::constant(num(7))}, {}});
  for (std::size_t i = 0; i < 1 + c.totals.size(); ++i) c.items.push_back(BoundExpr::column(i));
  return c;
}

struct GroupOutcome {
  std::optional<std::vector<Row>> rows;
  std::string error;
  friend bool operator==(const GroupOutcome&, const GroupOutcome&) = default;
};

GroupOutcome group(const Sides& s, const GroupedClauses& clauses, JoinKind kind, bool in_runs,
                   std::int64_t checks_allowed) {
  CheckingHost host;
  host.checks_allowed = checks_allowed;
  QueryVariables variables;
  std::atomic<std::uint64_t> memory{0}, statement_rows{0}, run_rows{0};
  const QueryEnv env{host.clock_texts(), host, variables, memory, statement_rows, run_rows};
  GroupForming forming(env, clauses);
  RowByRow row_by_row(forming);
  RowSink& sink = in_runs ? static_cast<RowSink&>(forming) : row_by_row;
  GroupOutcome out;
  auto handed = hash_join_flat(env, join_on_key(kind), kOwnWidth, kScopeWidth, s.own.rows(), s.table, s.own.keys(), sink);
  if (!handed) {
    out.error = handed.error().message;
    return out;
  }
  auto finished = forming.finish(PlanNode{});
  if (finished) {
    out.rows = std::move(finished->rows);
  } else {
    out.error = finished.error().message;
  }
  return out;
}

TEST(JoinedRuns, FoldAsTheirRowsOneByOne) {
  // Grouped by the table's segment (a group per table row, found once) and by the own key (the
  // general way); past two of the grouping's own checks and the probe's; onto a table with chains
  // and onto one whose keys each have one row, with texts among the values and without.
  for (const auto& [chains, texts] : {std::pair{true, true}, std::pair{false, true}, std::pair{false, false}}) {
    const Sides s = make_sides(10'000, chains, 30, texts, texts);
    for (const std::size_t key : {std::size_t{4}, std::size_t{1}}) {
      const GroupedClauses clauses = clauses_grouped_by(key);
      for (const JoinKind kind : {JoinKind::Inner, JoinKind::Left}) {
        for (std::int64_t allowed = 0; allowed < 8; ++allowed) {
          const GroupOutcome want = group(s, clauses, kind, false, allowed);
          EXPECT_EQ(group(s, clauses, kind, true, allowed), want)
              << "key " << key << ", checks allowed " << allowed << (chains ? "" : ", one table row per key")
              << (texts ? "" : ", no texts");
          if (want.rows) {
            EXPECT_GE(want.rows->size(), 3u);
            break;
          }
        }
      }
    }
  }
}

BoundExpr joined_run_call(std::string name, std::vector<BoundExpr> args) {
  const formula::FunctionSpec* function = formula::find_function(name);
  return BoundExpr(bound::Call{std::move(name), std::move(args), function});
}

std::vector<BoundExpr> joined_run_args(BoundExpr a, BoundExpr b) {
  std::vector<BoundExpr> out;
  out.push_back(std::move(a));
  out.push_back(std::move(b));
  return out;
}

// What the FROM rows of a join on several keys hold once added: each row's key tuple, the keys
// pushed per key, the first error.
struct KeyedOutcome {
  std::vector<std::uint32_t> of_row;
  /// On several keys, per key the rows' numbers (the tuples are the joined table's to make).
  std::vector<std::vector<std::uint32_t>> key_ids;
  std::vector<std::size_t> pushed;
  std::vector<std::vector<std::string>> pushed_texts;
  std::optional<QueryError> failure;
  std::size_t rows = 0;
  friend bool operator==(const KeyedOutcome&, const KeyedOutcome&) = default;
};

KeyedOutcome keyed_outcome(const FlatJoinRows& own) {
  KeyedOutcome out{own.keys().of_row, own.keys().key_ids, {}, {}, own.failure(), own.rows().count};
  for (const KeyFilter& filter : own.key_filters()) {
    out.pushed.push_back(filter->size());
    const auto texts = filter->texts();
    out.pushed_texts.emplace_back(texts->begin(), texts->end());
    std::ranges::sort(out.pushed_texts.back());
  }
  return out;
}

// `rows` (of `width` values each) added to the FROM rows of `join` in runs of `run_rows_each`, as
// columns of values, or of doubles at `doubles_at` (which must hold only numbers there).
KeyedOutcome keyed_by_runs(const QueryEnv& env, const BoundSelect& select, const JoinSpec& join,
                           const std::vector<Row>& rows, std::size_t width, std::optional<std::size_t> doubles_at,
                           std::size_t run_rows_each) {
  std::vector<std::vector<FormulaValue>> columns(width);
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < width; ++c) columns[c].push_back(row[c]);
  }
  std::vector<double> doubles;
  if (doubles_at) {
    for (const Row& row : rows) doubles.push_back(row[*doubles_at].as_number());
  }
  std::vector<std::span<const FormulaValue>> value_spans(columns.begin(), columns.end());
  std::vector<std::span<const double>> number_spans(width);
  if (doubles_at) {
    number_spans[*doubles_at] = doubles;
    value_spans[*doubles_at] = {};
  }
  std::vector<std::size_t> positions(width);
  for (std::size_t c = 0; c < width; ++c) positions[c] = c;
  FlatJoinRows by_runs(env, select, join);
  for (std::size_t begin = 0; begin < rows.size(); begin += run_rows_each) {
    const ColumnRun run{value_spans, number_spans, positions, width, begin, std::min(rows.size(), begin + run_rows_each)};
    EXPECT_TRUE(by_runs.add_columns(run));
  }
  return keyed_outcome(by_runs);
}

// Hands every joined row to the next join's rows one by one.
class RowsAlone final : public RowSink {
 public:
  explicit RowsAlone(FlatJoinRows& to) : to_(to) {}
  std::expected<void, QueryError> add(std::span<const FormulaValue> row) override { return to_.add(row); }
  bool takes_joined() const override { return false; }

 private:
  FlatJoinRows& to_;
};

TEST(JoinedRuns, MakeTheNextJoinsRowsAsRowByRow) {
  // A join's pairs taken in runs by the rows the next join probes with hold the same values and
  // the same key numbers and pushed keys as those rows taken one by one: keyed on the scope's own
  // key, on the table's key, on a text of the table and on a position past both, with texts and
  // blanks on both sides, after INNER and LEFT joins (whose unmatched rows pair with blanks); and
  // with numbers and blanks alone on both sides, whose cells are copied as they stand, a block
  // of rows at a time.
  test::FakeHost host;
  QueryVariables variables;
  std::atomic<std::uint64_t> memory{0}, statement_rows{0}, run_rows{0};
  const QueryEnv env{host.clock_texts(), host, variables, memory, statement_rows, run_rows};
  for (const bool texts : {true, false}) {
    // Numbers alone, over more pairs than a block of rows holds.
    const Sides s = make_sides(texts ? 3'000 : 6'000, true, 30, texts, texts);
    for (const JoinKind kind : {JoinKind::Inner, JoinKind::Left}) {
      for (const std::size_t key_column : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{6}}) {
        const ValueKind key_kind = key_column == 4 ? ValueKind::Text : ValueKind::Number;
        FlatJoinRows in_runs(kScopeWidth + 1, key_column, key_kind);
        FlatJoinRows alone(kScopeWidth + 1, key_column, key_kind);
        RowsAlone one_by_one(alone);
        const JoinSpec join = join_on_key(kind);
        ASSERT_TRUE(
            hash_join_flat(env, join, kOwnWidth, kScopeWidth + 1, s.own.rows(), s.table, s.own.keys(), in_runs));
        ASSERT_TRUE(
            hash_join_flat(env, join, kOwnWidth, kScopeWidth + 1, s.own.rows(), s.table, s.own.keys(), one_by_one));
        const std::string at = fmt::format("{}, key at {}{}", kind == JoinKind::Left ? "left" : "inner", key_column,
                                           texts ? "" : ", numbers alone");
        ASSERT_EQ(in_runs.rows().count, alone.rows().count) << at;
        EXPECT_GT(alone.rows().count, 2'000u) << at;
        FormulaValue slot, other_slot;
        for (std::size_t r = 0; r < alone.rows().count; ++r) {
          for (std::size_t p = 0; p < kScopeWidth + 1; ++p) {
            ASSERT_EQ(formula::formula_value_text(in_runs.rows().value(r, p, slot)),
                      formula::formula_value_text(alone.rows().value(r, p, other_slot)))
                << at << ", row " << r << " position " << p;
          }
        }
        EXPECT_EQ(keyed_outcome(in_runs), keyed_outcome(alone)) << at;
      }
    }
  }
}

TEST(FlatJoinRowsKeys, ExpressionKeysOverRunsAsRowByRow) {
  // The FROM rows of a join on two keys, the second an expression, added as runs of columns (of
  // values, or of doubles where a column is all numbers) and added row by row: the same key
  // tuples, pushed keys and first error, for keys of numbers, of texts made from numbers,
  // number-like texts and blanks, and a key that fails from some row on (only that row's error).
  test::FakeHost host;
  QueryVariables variables;
  std::atomic<std::uint64_t> memory{0}, statement_rows{0}, run_rows{0};
  const QueryEnv env{host.clock_texts(), host, variables, memory, statement_rows, run_rows};
  BoundSelect select;
  select.tables.resize(2);
  select.tables[1].first_column = kOwnWidth;
  std::vector<std::pair<BoundExpr, ValueKind>> second_keys;
  second_keys.emplace_back(joined_run_call("MOD", joined_run_args(BoundExpr::column(2), BoundExpr::constant(num(3)))),
                           ValueKind::Number);
  {
    std::vector<BoundExpr> one;
    one.push_back(BoundExpr::column(2));
    second_keys.emplace_back(joined_run_call("UPPER", std::move(one)), ValueKind::Text);
  }
  for (const double from : {150.0, 0.0}) {
    std::vector<BoundExpr> fails;
    fails.push_back(BoundExpr::column(0));
    std::vector<BoundExpr> branches;
    branches.push_back(test::compare(formula::BinaryOp::Greater, BoundExpr::column(0), BoundExpr::constant(num(from))));
    branches.push_back(joined_run_call("NOSUCH", std::move(fails)));
    branches.push_back(BoundExpr::column(2));
    second_keys.emplace_back(joined_run_call("IF", std::move(branches)), ValueKind::Number);
  }
  std::vector<Row> rows;
  for (std::size_t i = 0; i < 400; ++i) {
    rows.push_back({num(double(i)), i % 7 == 0 ? txt(i % 2 == 0 ? " 5 " : "x") : num(double(i % 30)),
                    i % 41 == 0 ? txt("12") : i % 43 == 0 ? blank() : i % 47 == 0 ? txt("Emea") : num(double(i) * 0.25)});
  }
  std::vector<std::vector<FormulaValue>> columns(kOwnWidth);
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < kOwnWidth; ++c) columns[c].push_back(row[c]);
  }
  std::vector<double> ids;
  for (const Row& row : rows) ids.push_back(row[0].as_number());
  const std::vector<std::size_t> positions = {0, 1, 2};
  for (const auto& [second, kind] : second_keys) {
    JoinSpec join;
    join.keys.push_back(JoinKey{BoundExpr::column(1), BoundExpr::column(0), ValueKind::Number, true, 0});
    join.keys.push_back(JoinKey{second, BoundExpr::column(1), kind, true, 1});
    join.table = 1;
    FlatJoinRows by_rows(env, select, join);
    for (const Row& row : rows) ASSERT_TRUE(by_rows.add(row));
    const KeyedOutcome want = keyed_outcome(by_rows);
    ASSERT_EQ(want.key_ids.size(), 2u);
    EXPECT_EQ(want.key_ids[0].size(), rows.size());
    EXPECT_EQ(want.key_ids[1].size(), rows.size());
    for (const bool doubles : {false, true}) {
      for (const std::size_t run_rows_each : {std::size_t{1}, std::size_t{64}, std::size_t{400}}) {
        FlatJoinRows by_runs(env, select, join);
        std::vector<std::span<const FormulaValue>> value_spans(columns.begin(), columns.end());
        std::vector<std::span<const double>> number_spans(kOwnWidth);
        if (doubles) {
          number_spans[0] = ids;
          value_spans[0] = {};
        }
        for (std::size_t begin = 0; begin < rows.size(); begin += run_rows_each) {
          const ColumnRun run{value_spans, number_spans, positions, kOwnWidth, begin,
                              std::min(rows.size(), begin + run_rows_each)};
          ASSERT_TRUE(by_runs.add_columns(run));
        }
        EXPECT_EQ(keyed_outcome(by_runs), want) << "runs of " << run_rows_each << (doubles ? ", ids as doubles" : "");
      }
    }
  }
}

TEST(FlatJoinRowsKeys, NumberKeysOverRunsAsRowByRow) {
  // Keys that are numbers read as doubles, or expressions whose values are numbers with blanks
  // among them, on two and three keys, under the number and the text kind: by runs the same key
  // tuples, pushed keys and first error as row by row. The numbers repeat, so that most are met
  // before, and hold what no table of small whole numbers holds (negatives, fractions, −0, NaN,
  // infinities, huge and just past a small table's reach).
  test::FakeHost host;
  QueryVariables variables;
  std::atomic<std::uint64_t> memory{0}, statement_rows{0}, run_rows{0};
  const QueryEnv env{host.clock_texts(), host, variables, memory, statement_rows, run_rows};
  constexpr std::size_t kWidth = 3;
  BoundSelect select;
  select.tables.resize(2);
  select.tables[1].first_column = kWidth;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> odd = {-3, 2.5, -0.0, nan, inf, -inf, 1e300, 1048576, 1048577, 4194304.0 + 7, 0};
  std::vector<Row> rows;
  for (std::size_t i = 0; i < 600; ++i) {
    const double x = i % 9 == 4 ? odd[(i / 9) % odd.size()] : double((i * 7) % 40);
    rows.push_back({num(x), i % 11 == 0 ? blank() : i % 13 == 0 ? txt("3") : num(double(i % 6)), num(double(i))});
  }
  const auto column = [](std::size_t c) { return BoundExpr::column(c); };
  const auto constant = [](double x) { return BoundExpr::constant(num(x)); };
  const auto if_of = [](BoundExpr test, BoundExpr then, BoundExpr otherwise) {
    std::vector<BoundExpr> args;
    args.push_back(std::move(test));
    args.push_back(std::move(then));
    args.push_back(std::move(otherwise));
    return joined_run_call("IF", std::move(args));
  };
  const auto greater = [](BoundExpr a, BoundExpr b) {
    return test::compare(formula::BinaryOp::Greater, std::move(a), std::move(b));
  };
  // Numbers of the doubles with blanks where the test fails; one that fails from row 350 on.
  const auto with_blanks = [&] { return if_of(greater(column(2), constant(100)), column(0), BoundExpr::constant(blank())); };
  const auto failing = [&] {
    std::vector<BoundExpr> fails;
    fails.push_back(column(0));
    return if_of(greater(column(2), constant(349)), joined_run_call("NOSUCH", std::move(fails)), column(0));
  };
  struct KeysCase {
    std::string name;
    std::vector<JoinKey> keys;
  };
  const auto key = [](BoundExpr left, ValueKind kind, std::size_t right) {
    return JoinKey{std::move(left), BoundExpr::column(right), kind, true, right};
  };
  std::vector<KeysCase> cases;
  for (const ValueKind kind : {ValueKind::Number, ValueKind::Text}) {
    const std::string k = kind == ValueKind::Number ? " (numbers)" : " (texts)";
    cases.push_back({"doubles, mixed" + k, {}});
    cases.back().keys.push_back(key(column(0), kind, 0));
    cases.back().keys.push_back(key(column(1), kind, 1));
    cases.push_back({"mixed, doubles" + k, {}});
    cases.back().keys.push_back(key(column(1), kind, 0));
    cases.back().keys.push_back(key(column(0), kind, 1));
    cases.push_back({"MOD, doubles" + k, {}});
    cases.back().keys.push_back(key(joined_run_call("MOD", joined_run_args(column(0), constant(7))), kind, 0));
    cases.back().keys.push_back(key(column(2), kind, 1));
    cases.push_back({"with blanks, MOD, mixed" + k, {}});
    cases.back().keys.push_back(key(with_blanks(), kind, 0));
    cases.back().keys.push_back(key(joined_run_call("MOD", joined_run_args(column(2), constant(5))), kind, 1));
    cases.back().keys.push_back(key(column(1), kind, 2));
    cases.push_back({"doubles, failing" + k, {}});
    cases.back().keys.push_back(key(column(0), kind, 0));
    cases.back().keys.push_back(key(failing(), kind, 1));
  }
  for (const KeysCase& c : cases) {
    JoinSpec join;
    for (const JoinKey& k : c.keys) join.keys.push_back(k);
    join.table = 1;
    FlatJoinRows by_rows(env, select, join);
    for (const Row& row : rows) ASSERT_TRUE(by_rows.add(row));
    const KeyedOutcome want = keyed_outcome(by_rows);
    ASSERT_EQ(want.key_ids.size(), c.keys.size());
    for (const auto& ids : want.key_ids) ASSERT_EQ(ids.size(), rows.size());
    EXPECT_EQ(want.failure.has_value(), c.name.starts_with("doubles, failing")) << c.name;
    for (const std::optional<std::size_t> doubles_at : {std::optional<std::size_t>{}, std::optional<std::size_t>{0}}) {
      for (const std::size_t run_rows_each : {std::size_t{7}, std::size_t{300}, std::size_t{600}}) {
        EXPECT_EQ(keyed_by_runs(env, select, join, rows, kWidth, doubles_at, run_rows_each), want)
            << c.name << ", runs of " << run_rows_each << (doubles_at ? ", doubles" : "");
      }
    }
  }
}

TEST(FlatJoinRowsKeys, KeysHeldAsThemselvesMeetAsKeysNumberedAsTheyCome) {
  // The FROM rows' keys held as themselves and numbered once all are taken group the rows as keys
  // numbered as they come do, push the same keys, and are each found by its value: whole numbers
  // filling their range (numbered as themselves), a few spread over a wide one, and whole numbers
  // until a fraction, a number past the small ones, a text or a blank comes, in a run of doubles,
  // in one of values or in a row alone.
  struct Case {
    std::string name;
    std::vector<FormulaValue> keys;
    std::size_t values_from = SIZE_MAX;  // the keys from here on come as values, the rest as doubles
    std::size_t alone_at = SIZE_MAX;     // this key comes in a row of its own
  };
  std::vector<Case> cases;
  std::vector<FormulaValue> dense, spread, fraction, large, texts;
  for (std::size_t i = 0; i < 5000; ++i) {
    dense.push_back(num(static_cast<double>((i * 7919) % 3000)));
    spread.push_back(num(static_cast<double>((i % 10) * 99'999)));
    fraction.push_back(num(i == 3100 ? 2.5 : static_cast<double>((i * 31) % 1000)));
    large.push_back(num(i == 4000 ? 1048576.0 : static_cast<double>(i % 700)));
    texts.push_back(i >= 2500 && i % 3 == 0 ? (i % 2 == 0 ? txt("12") : blank()) : num(static_cast<double>(i % 900)));
  }
  cases.push_back({"filling their range", dense});
  cases.push_back({"filling their range, one alone", dense, SIZE_MAX, 1234});
  cases.push_back({"spread over a wide range", spread});
  cases.push_back({"until a fraction", fraction});
  cases.push_back({"until a number past the small ones", large});
  cases.push_back({"until texts and blanks", texts, 2500});
  cases.push_back({"a first key alone", dense, SIZE_MAX, 0});
  for (const Case& c : cases) {
    FlatJoinRows held(1, 0, ValueKind::Number);
    held.hold_keys_as_themselves();
    FlatJoinRows numbered(1, 0, ValueKind::Number);
    constexpr std::size_t kRun = 700;
    std::vector<double> doubles;
    for (const FormulaValue& k : c.keys) doubles.push_back(k.is_number() ? k.as_number() : 0);
    const std::vector<std::size_t> positions = {0};
    for (std::size_t begin = 0; begin < c.keys.size();) {
      std::size_t end = std::min({c.keys.size(), begin + kRun, c.alone_at > begin ? c.alone_at : SIZE_MAX});
      if (begin < c.values_from && end > c.values_from) end = c.values_from;
      for (FlatJoinRows* rows : {&held, &numbered}) {
        if (begin == c.alone_at) {
          end = begin + 1;
          ASSERT_TRUE(rows->add(std::vector<FormulaValue>{c.keys[begin]}));
          continue;
        }
        const std::vector<std::span<const FormulaValue>> values = {std::span<const FormulaValue>(c.keys)};
        const std::vector<std::span<const double>> numbers = {std::span<const double>(doubles)};
        const bool as_values = begin >= c.values_from;
        const ColumnRun run{values, as_values ? std::span<const std::span<const double>>{} : numbers, positions, 1,
                            begin, end};
        ASSERT_TRUE(rows->add_columns(run));
      }
      begin = end;
    }
    const LeftJoinKeys& got = held.keys();
    const LeftJoinKeys& want = numbered.keys();
    ASSERT_EQ(got.of_row.size(), want.of_row.size()) << c.name;
    // The same rows share a number: a number of each maps to one of the other, both ways.
    std::vector<std::uint32_t> to_want(got.count(), UINT32_MAX), to_got(want.count(), UINT32_MAX);
    for (std::size_t r = 0; r < got.of_row.size(); ++r) {
      const std::uint32_t g = got.of_row[r];
      const std::uint32_t w = want.of_row[r];
      if (w == LeftJoinKeys::kNoKey) {  // a blank: no key
        ASSERT_EQ(g, LeftJoinKeys::kNoKey) << c.name << ", row " << r;
        continue;
      }
      ASSERT_LT(g, got.count()) << c.name << ", row " << r;
      ASSERT_LT(w, want.count()) << c.name << ", row " << r;
      if (to_want[g] == UINT32_MAX) to_want[g] = w;
      if (to_got[w] == UINT32_MAX) to_got[w] = g;
      ASSERT_EQ(to_want[g], w) << c.name << ", row " << r;
      ASSERT_EQ(to_got[w], g) << c.name << ", row " << r;
      ASSERT_EQ(got.numbers->find(c.keys[r]), g) << c.name << ", row " << r;
    }
    // Numbered as themselves only where they fill their range: a few keys cost a few chains.
    EXPECT_LE(got.count(), 4 * want.count() + 4096) << c.name;
    const auto pushed = [](const FlatJoinRows& rows) {
      const KeyFilter filter = rows.key_filters().front();
      std::vector<std::string> texts(filter->texts()->begin(), filter->texts()->end());
      std::ranges::sort(texts);
      return std::pair{filter->size(), texts};
    };
    EXPECT_EQ(pushed(held), pushed(numbered)) << c.name;
  }
}

TEST(JoinedRuns, ResidualsTestedOverPairsAsPairByPair) {
  // A residual of every batch form over both sides' values (numbers with texts and blanks among
  // them, the table's texts), one that holds on no pair and one that fails from some pair on:
  // tested over many rows' candidate pairs at once, the pairs on which it holds go to the sink as
  // when each pair is tested as it comes, with the same checks, charges, unmatched rows of a LEFT
  // join and error. Past two of the probe's checks; chains of table rows long enough that a
  // batch of candidates ends inside a row's.
  const auto column = [](std::size_t c) { return BoundExpr::column(c); };
  const auto constant = [](FormulaValue v) { return BoundExpr::constant(std::move(v)); };
  const auto binary = [](formula::BinaryOp op, BoundExpr a, BoundExpr b) { return test::compare(op, std::move(a), std::move(b)); };
  const auto call3 = [](std::string name, BoundExpr a, BoundExpr b, BoundExpr c) {
    std::vector<BoundExpr> args;
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    args.push_back(std::move(c));
    return joined_run_call(std::move(name), std::move(args));
  };
  const auto fails = [&] {
    std::vector<BoundExpr> args;
    args.push_back(column(0));
    return joined_run_call("NOSUCH", std::move(args));
  };
  using formula::BinaryOp;
  std::vector<std::pair<std::string, BoundExpr>> residuals;
  residuals.emplace_back("arithmetic", binary(BinaryOp::Greater, column(2),
                                              binary(BinaryOp::Multiply, column(0), constant(num(0.2)))));
  residuals.emplace_back("text OR number",
                         binary(BinaryOp::Or, binary(BinaryOp::Equal, column(4), constant(txt("EMEA"))),
                                binary(BinaryOp::Less, column(0), constant(num(4000)))));
  residuals.emplace_back("IF, text function",
                         call3("IF", binary(BinaryOp::Greater, column(3), constant(num(10))),
                               binary(BinaryOp::GreaterOrEqual, column(2), constant(num(100))),
                               joined_run_call("STARTSWITH", joined_run_args(column(4), constant(txt("p"))))));
  {
    bound::IsNull test;
    test.operand = std::make_unique<BoundExpr>(column(2));
    residuals.emplace_back("IS NULL AND", binary(BinaryOp::And, BoundExpr(std::move(test)),
                                                 binary(BinaryOp::NotEqual, column(4), constant(txt("corporate")))));
  }
  residuals.emplace_back("never", binary(BinaryOp::Less, column(0), constant(num(-1))));
  residuals.emplace_back("fails", call3("IF", binary(BinaryOp::Greater, column(0), constant(num(9'000))), fails(),
                                        binary(BinaryOp::Greater, column(2), constant(num(5)))));
  for (const auto& [chains, long_chain] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true}}) {
    Sides s = make_sides(12'000, chains);
    if (long_chain) {
      // Table rows of a key a few own rows have, more than a batch of candidates holds between
      // two of those rows: a row's candidates fill batches on their own.
      for (int j = 0; j < 1500; ++j) s.table.push_back({num(500), txt(j % 2 == 0 ? "public" : "emea")});
    }
    for (const auto& [name, residual] : residuals) {
      for (const JoinKind kind : {JoinKind::Inner, JoinKind::Left}) {
        for (const std::int64_t allowed : {std::numeric_limits<std::int64_t>::max(), std::int64_t{2}}) {
          const ProbeOutcome want = probe(s, kind, false, allowed, residual);
          const ProbeOutcome got = probe(s, kind, true, allowed, residual);
          EXPECT_EQ(got, want) << name << (kind == JoinKind::Left ? ", left" : ", inner") << ", checks allowed "
                               << allowed << (chains ? "" : ", one table row per key") << (long_chain ? ", a long chain" : "");
          if (name == "fails" && allowed != 2) {
            EXPECT_NE(want.error, "") << name;
          }
        }
      }
    }
  }
}

}  // namespace joined_run_test
}  // namespace tabrix::query
