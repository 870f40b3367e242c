#include "tabrix-query/select/run/condition_tests.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "select/select_test_support.hpp"
#include "tabrix-query/select/bind/table_filters.hpp"
#include "select/run/eval.hpp"
#include "tabrix-query/select/run/scan.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/case_random.hpp"

namespace tabrix::query::condition_tests_test {
namespace {

using core::test::CaseRandom;
using test::EnvFixture;
using test::num;
using test::scope_table;
using test::txt;
using test::yes;

// Values that the trimmed, case-folded comparison and the lower-cased text tests tell apart only
// with care: case and outer white space, letters whose case mapping changes their length or
// leaves ASCII, numbers and dates written as texts, truth words, blanks, both zeros.
std::vector<FormulaValue> tricky_values() {
  const char* texts[] = {"abc", "ABC", " abc ", "Abc\t", "ab", "ba", "xab", "abx", "ábc", "ÁBC", "straße", "STRASSE",
                         "strasse", "İstanbul", "istanbul", "i̇stanbul", "\u212Aelvin", "kelvin", "KELVIN", "12",
                         " 12 ", "12.0", "1e1", "10", "$1,000", "1000", "1,000", "2024-01-05", "2024-01-05T00:00:00",
                         "2024-1-5", "Jan 5, 2024", "true", "TRUE", "false", "FALSE", "0", "-0", "  ", "\u00A0",
                         "banana", "BANANA", "an", "AN", "ΣΑΣ", "σας", "ﬁ", "FI", "fi", "se", "SE", "ss", "Ab", "aB",
                         "a b", "a  b", "ab\u0301", "x", "North", " NORTH\t", "No\u0001rth", "north\u007F",
                         "nor th", "x y", "X  Y", "\u0085north"};
  std::vector<FormulaValue> out;
  for (const char* t : texts) out.push_back(txt(t));
  out.push_back(txt(""));
  out.push_back(FormulaValue{});
  out.push_back(yes(true));
  out.push_back(yes(false));
  for (const double x : {0.0, -0.0, 1.0, 10.0, 12.0, 1000.0, 0.5, -3.0, 1e21, 1e-7}) out.push_back(num(x));
  out.push_back(num(std::numeric_limits<double>::infinity()));
  out.push_back(num(-std::numeric_limits<double>::infinity()));
  for (const char* t : {"Infinity", "-infinity", "NaN", "-12"}) out.push_back(txt(t));
  // Long texts: beyond what a memo keeps and what is lower-cased in place.
  out.push_back(txt(std::string(300, 'b') + "An"));
  out.push_back(txt(std::string(300, 'b') + "É" + "an"));
  out.push_back(txt("ab" + std::string(400, 'Z')));
  return out;
}

// Texts written as constants of the conditions below.
const char* const kLiterals[] = {"'abc'",   "'ABC '",       "' 12'",      "'12.0'",     "'1e1'",   "'10'",
                                 "'1000'",  "'$1,000'",     "'2024-01-05'", "'Jan 5, 2024'", "'true'", "'FALSE'",
                                 "'0'",     "'straße'",     "'STRASSE'",  "'İstanbul'", "'K'",     "'kelvin'",
                                 "'σας'",   "'FI'",         "'ab'",       "'  '",       "''",      "NULL",
                                 "12",      "0",            "-0",         "1000",       "0.5",     "TRUE",
                                 "FALSE",   "'banana'",     "'Ab'",       "'ab\u0301'", "1e21",    "'x'",
                                 "1e999",   "-1e999",       "-12",        "'Infinity'", "'NaN'"};

struct Scope {
  EnvFixture fx;
  std::vector<TableInScope> tables;
  Scope() { tables.push_back(scope_table("t", {{"s", ValueKind::Mixed}, {"n", ValueKind::Number}})); }
  std::shared_ptr<const std::vector<BoundExpr>> bind(std::vector<std::string> texts) {
    std::vector<BoundExpr> out;
    for (const std::string& text : texts) {
      auto b = test::bound_where(text, tables, fx.env());
      EXPECT_TRUE(b.has_value()) << text << ": " << (b ? "" : b.error().message);
      if (b) out.push_back(std::move(*b));
    }
    return std::make_shared<const std::vector<BoundExpr>>(std::move(out));
  }
};

// What the prepared conditions answer on every row, with a memo (twice over, so that the second
// pass hears the memo's answers) and without, against the conditions evaluated as written.
void expect_same_answers(Scope& scope, std::shared_ptr<const std::vector<BoundExpr>> conditions,
                         const std::vector<Row>& rows, const std::string& what) {
  const PreparedConditions prepared(conditions);
  const QueryEnv context_env = scope.fx.env();  // the context points into its clock texts
  const formula::EvalContext context = context_env.eval_context();
  ConditionMemo memo;
  for (int pass = 0; pass < 3; ++pass) {
    for (const Row& row : rows) {
      const auto want = conditions_hold(*conditions, row, context);
      const auto got = prepared.hold(row, context, pass == 2 ? nullptr : &memo);
      ASSERT_EQ(got.has_value(), want.has_value()) << what;
      if (!want) {
        EXPECT_EQ(got.error(), want.error()) << what;
        continue;
      }
      EXPECT_EQ(*got, *want) << what << " on [" << formula::formula_value_text(row[0]) << "], pass " << pass;
    }
  }
}

std::vector<Row> rows_of(const std::vector<FormulaValue>& values) {
  std::vector<Row> rows;
  for (const FormulaValue& v : values) rows.push_back({v, v.is_number() ? v : num(1)});
  return rows;
}

TEST(PreparedConditions, AnswerAsTheConditionsDoOnTrickyValues) {
  Scope scope;
  const std::vector<Row> rows = rows_of(tricky_values());
  const char* const cases[] = {
      "[s] IN ('abc', 'straße', ' 12', '2024-01-05', 'true', 'İstanbul', 'K', '1000', 'fi')",
      "[s] IN (12, 0, TRUE, '')",
      "[s] IN (NULL, 'x')",
      "[s] IN (FALSE, 1e21, 'ab')",
      "[s] IN (1e999, -1e999, 12, 12, 'ab', 'ab', -12)",
      "[s] IN ('$1,000', '12.0', 'Jan 5, 2024', '  ')",
      "[s] NOT IN ('abc', 'x', 10)",
      "[s] IN ('abc', 'ab', ' 12', '12.0', '1e1', 'true', 'x', '  ', 'Ab', 'a b', 'FI', 'se', 'an', 'abc')",
      "[s] NOT IN ('ABC ', 'banana', NULL, '0', '-0', 'kelvin', 'ss')",
      "[n] IN (1, 10, '12', TRUE, -0)",
      "[n] IN ('1e1', 'banana')",
      "LOWER([s]) IN ('abc', 'strasse')",
      "[s] = 'ABC'",
      // Plain texts only: settled by their folds, whatever a value's controls or case.
      "[s] = 'north'",
      "[s] = ' North '",
      "[s] IN ('north', 'x y', 'ABC', 'ab')",
      "[s] NOT IN ('North', 'abc')",
      "'abc' = [s]",
      "[s] <> ' abc '",
      "[s] = '12'",
      "[s] = 'kelvin'",
      "[s] = '2024-01-05T00:00:00'",
      "[s] = 'false'",
      "[s] <> 'SE'",
      "STARTSWITH([s], 'ab')",
      "STARTSWITH([s], 'AB')",
      "STARTSWITH([s], 'İ')",
      "STARTSWITH([s], 'i')",
      "STARTSWITH([s], 1)",
      "STARTSWITH([s], '')",
      "STARTSWITH([s], 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb')",
      "ENDSWITH([s], 'SE')",
      "ENDSWITH([s], 'ß')",
      "ENDSWITH([s], 'ς')",
      "ENDSWITH([s], 'an')",
      "CONTAINS([s], 'an')",
      "CONTAINS([s], 'SS')",
      "CONTAINS([s], 'ǰ')",
      "CONTAINS([s], '')",
      "CONTAINS([s], 'é')",
      "CONTAINS([s], 'rue')",
      "CONTAINS([s], 0)",
      "CONTAINS([n], '0')",
  };
  for (const char* text : cases) {
    auto conditions = scope.bind({text});
    ASSERT_EQ(conditions->size(), 1u);
    // Each case is one a prepared form takes over, or it would not test that form.
    EXPECT_EQ(PreparedConditions(conditions).prepared_count(), 1u) << text;
    expect_same_answers(scope, conditions, rows, text);
  }
}

// A text is lower-cased byte for byte only when it is all ASCII. The Kelvin sign, three bytes
// outside ASCII, lower-cases to "k": at every place of texts of every length up to past two
// words, a text taken for ASCII would answer these tests wrongly.
TEST(PreparedConditions, ALetterOutsideAsciiIsSeenAtEveryPlaceOfATextOfAnyLength) {
  Scope scope;
  std::vector<FormulaValue> texts;
  for (std::size_t n = 1; n <= 20; ++n) {
    texts.push_back(txt(std::string(n, 'A')));
    for (std::size_t at = 0; at < n; ++at) texts.push_back(txt(std::string(at, 'a') + "\u212A" + std::string(n - at - 1, 'A')));
  }
  for (const char* text : {"CONTAINS([s], 'k')", "CONTAINS([s], 'ak')", "CONTAINS([s], 'KA')", "STARTSWITH([s], 'k')",
                           "STARTSWITH([s], 'aak')", "ENDSWITH([s], 'K')", "ENDSWITH([s], 'kaa')", "CONTAINS([s], 'aaa')"}) {
    expect_same_answers(scope, scope.bind({text}), rows_of(texts), text);
  }
}

TEST(PreparedConditions, AnswerAsTheConditionsDoOnRandomListsAndValues) {
  Scope scope;
  CaseRandom random(59);
  const std::vector<FormulaValue> values = tricky_values();
  for (int round = 0; round < 60; ++round) {
    std::string list;
    const std::size_t n = 1 + random.below(8);
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) list += ", ";
      list += kLiterals[random.below(std::size(kLiterals))];
    }
    const bool negated = random.below(4) == 0;
    const std::string text = std::string("[s] ") + (negated ? "NOT IN (" : "IN (") + list + ")";
    std::vector<FormulaValue> sample;
    for (int i = 0; i < 40; ++i) sample.push_back(values[random.below(values.size())]);
    expect_same_answers(scope, scope.bind({text}), rows_of(sample), text);
  }
}

TEST(PreparedConditions, ConditionsAreTestedInOrderWithTheSameErrors) {
  Scope scope;
  const std::vector<Row> rows = rows_of({txt("abc"), txt("x"), num(12), FormulaValue{}});
  // A failing call before or after a prepared test: reached exactly when the conditions reach it.
  std::vector<std::vector<BoundExpr>> lists(4);
  for (auto& list : lists) {
    for (const char* text : {"[s] IN ('abc', 12)", "STARTSWITH([s], 'A')"}) {
      auto b = test::bound_where(text, scope.tables, scope.fx.env());
      ASSERT_TRUE(b.has_value());
      list.push_back(std::move(*b));
    }
  }
  lists[0].insert(lists[0].begin(), test::failing_call());
  lists[1].insert(lists[1].begin() + 1, test::failing_call());
  lists[2].push_back(test::failing_call());
  // The tested operand itself fails.
  lists[3].push_back(BoundExpr(bound::In{{}, box(test::failing_call()), false}));
  for (std::size_t i = 0; i < lists.size(); ++i) {
    auto conditions = std::make_shared<const std::vector<BoundExpr>>(std::move(lists[i]));
    expect_same_answers(scope, conditions, rows, "list " + std::to_string(i));
  }
}

TEST(PreparedConditions, AMemoUsedWithOtherConditionsForgetsWhatTheFirstAnswered) {
  Scope scope;
  const PreparedConditions first(scope.bind({"[s] IN ('abc')"}));
  const PreparedConditions second(scope.bind({"[s] IN ('x')"}));
  const QueryEnv context_env = scope.fx.env();  // the context points into its clock texts
  const formula::EvalContext context = context_env.eval_context();
  ConditionMemo memo;
  const Row abc = {txt("ABC"), num(1)};
  EXPECT_EQ(first.hold(abc, context, &memo), (std::expected<bool, QueryError>(true)));
  EXPECT_EQ(second.hold(abc, context, &memo), (std::expected<bool, QueryError>(false)));
  EXPECT_EQ(first.hold(abc, context, &memo), (std::expected<bool, QueryError>(true)));
}

// The sieve over a run's columns refuses exactly the rows that the conditions refuse on the rows
// built of them, over columns of values and columns of doubles (-0, NaN and the infinities among
// them), and declines conditions it cannot test where the values stand.
TEST(PreparedConditions, ASieveRefusesExactlyTheRowsTheConditionsRefuse) {
  Scope scope;
  const std::vector<FormulaValue> values = tricky_values();
  CaseRandom random(5959);
  const double specials[] = {-0.0, 0.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             2.0, 10.0, 10.5, -1.0};
  const std::size_t n = 400;
  std::vector<FormulaValue> texts;
  std::vector<FormulaValue> mixed;
  std::vector<double> doubles;
  for (std::size_t r = 0; r < n; ++r) {
    texts.push_back(values[random.below(values.size())]);
    doubles.push_back(specials[random.below(std::size(specials))]);
    mixed.push_back(random.below(3) == 0 ? values[random.below(values.size())] : num(doubles.back()));
  }
  const std::vector<std::vector<std::string>> sieved = {
      {"[s] IN ('abc', 12, TRUE, '', 'straße')", "[n] > 2"},
      {"STARTSWITH([s], 'ab')", "[n] <= 10"},
      {"CONTAINS([s], 'É')", "[n] <> -0"},
      {"ENDSWITH([s], 'ς')"},
      {"[s] = 'abc'", "[n] = 0"},
      {"'x' < [s]"},
      {"[n] >= 10", "[s] <> 'ABC'"},
      {"[s] NOT IN ('abc', 'x')", "2 < [n]"},
      {"[n] IN (0, 2, '10')"},
      {"[n] > 2", "[n] < 10.5"},
      {"[n] >= -0", "10 > [n]", "[n] <> 2"},
      {"-1 >= [n]"},
      {"[n] <= -0", "[s] IN ('abc', 'x', 0)"},
      // No comparison of two leaves: evaluated in batches over the rows still passing.
      {"LOWER([s]) = 'abc'"},
      {"[s] IN ('a')", "[n] + 1 > 2"},
      {"[s] IN ('a', [n])"},
      {"STARTSWITH(LOWER([s]), 'a')"},
      {"[n] BETWEEN 0 AND 10", "STARTSWITH([s], 'a') OR CONTAINS([s], 'É')"},
      {"IF([n] > 2, LEFT([s], 2) = 'ab', [s] IS NULL)"},
  };
  // Conditions reading a column the run does not hold: the rows are left to be built.
  const std::vector<std::vector<std::string>> declined = {
      {"[n] + 1 > 2"}, {"[s] = 'abc'", "MOD([n], 2) = 0"}, {"CONTAINS([s], 'a') AND [n] > 0"}};
  const QueryEnv context_env = scope.fx.env();  // the context points into its clock texts
  const formula::EvalContext context = context_env.eval_context();
  const std::size_t positions[] = {0, 1};
  for (const bool as_doubles : {false, true}) {
    const std::span<const FormulaValue> columns[] = {texts, as_doubles ? std::span<const FormulaValue>() : mixed};
    const std::span<const double> numbers[] = {{}, as_doubles ? std::span<const double>(doubles) : std::span<const double>()};
    const ColumnRun run{columns, numbers, positions, 2, 0, n};
    for (const auto& texts_of : sieved) {
      SCOPED_TRACE(texts_of.front() + (as_doubles ? ", doubles" : ", values"));
      auto conditions = scope.bind(texts_of);
      const PreparedConditions prepared(conditions);
      ConditionMemo memo;
      std::vector<std::uint8_t> passing;
      ASSERT_TRUE(prepared.sieve(run, n, context, &memo, passing));
      ASSERT_EQ(passing.size(), n);
      Row row;
      for (std::size_t r = 0; r < n; ++r) {
        run.row_into(r, row);
        const auto want = conditions_hold(*conditions, row, context);
        ASSERT_TRUE(want.has_value());
        // 2 leaves the row to its own test; nothing else may stand beside 0 and 1.
        EXPECT_LE(passing[r], 2) << "row " << r;
        EXPECT_EQ(passing[r] != 0, *want) << "row " << r << ": [" << formula::formula_value_text(row[0]) << "], ["
                                          << formula::formula_value_text(row[1]) << "]";
      }
    }
    const ColumnRun texts_only{std::span<const std::span<const FormulaValue>>(columns).first(1), {}, positions, 2, 0, n};
    for (const auto& texts_of : declined) {
      const PreparedConditions prepared(scope.bind(texts_of));
      std::vector<std::uint8_t> passing;
      EXPECT_FALSE(prepared.sieve(texts_only, n, context, nullptr, passing)) << texts_of.front();
    }
  }
}

// A column whose values come numbered by identity is tested once per number: the rows refused
// are those refused by their texts, whichever numbering names them, with the memo or without.
TEST(PreparedConditions, ASieveByTheNumbersOfATextColumnRefusesWhatItsTextsRefuse) {
  Scope scope;
  std::vector<FormulaValue> words;
  for (const FormulaValue& v : tricky_values()) {
    if (v.is_text() || v.is_blank()) words.push_back(v);
  }
  CaseRandom random(6161);
  const std::size_t n = 900;
  std::vector<FormulaValue> texts;
  std::vector<double> numbers;
  for (std::size_t r = 0; r < n; ++r) {
    texts.push_back(words[random.below(words.size())]);
    numbers.push_back(static_cast<double>(random.below(20)));
  }
  std::vector<std::uint32_t> codes;
  const std::uint32_t count = *number_repeated_texts(texts, codes);
  std::vector<std::uint32_t> turned;
  for (const std::uint32_t code : codes) turned.push_back(count - 1 - code);
  const ValueCodes numberings[] = {{codes.data(), count, new_codes_source()}, {turned.data(), count, new_codes_source()}};
  const std::vector<std::vector<std::string>> cases = {
      {"[s] = 'abc'"},
      {"[s] IN ('abc', 'straße', ' 12', '2024-01-05', '', 'fi')", "[n] > 4"},
      {"[s] NOT IN ('ABC ', 'banana', NULL)"},
      {"STARTSWITH([s], 'ab')"},
      {"[n] < 15", "CONTAINS([s], 'É')"},
      {"ENDSWITH([s], 'ς')"},
      {"[s] >= '2024-01-05'"},
      {"[s] < 'm'", "[n] <> 3"},
      {"LOWER([s]) = 'abc'"},
  };
  const QueryEnv context_env = scope.fx.env();  // the context points into its clock texts
  const formula::EvalContext context = context_env.eval_context();
  const std::size_t positions[] = {0, 1};
  const std::span<const FormulaValue> columns[] = {texts, {}};
  const std::span<const double> number_columns[] = {{}, numbers};
  const ColumnRun plain{columns, number_columns, positions, 2, 0, n};
  for (const auto& texts_of : cases) {
    SCOPED_TRACE(texts_of.front());
    const PreparedConditions prepared(scope.bind(texts_of));
    std::vector<std::uint8_t> want;
    ASSERT_TRUE(prepared.sieve(plain, n, context, nullptr, want));
    ConditionMemo memo;
    // One memo over runs numbered one way, the other, and the first again.
    for (const std::size_t way : {0, 1, 1, 0}) {
      for (ConditionMemo* m : {&memo, static_cast<ConditionMemo*>(nullptr)}) {
        const ValueCodes run_codes[] = {numberings[way], {}};
        ColumnRun coded = plain;
        coded.codes = run_codes;
        std::vector<std::uint8_t> passing;
        ASSERT_TRUE(prepared.sieve(coded, n, context, m, passing));
        EXPECT_EQ(passing, want) << "numbering " << way << (m != nullptr ? " with the memo" : " without");
      }
    }
  }
}

// A condition that fails on some rows: the sieve settles the rows before the first that fails
// and leaves that row (and any later one the condition reached) to its own test, which reports
// the error; a row an earlier condition refused never reaches the failing call.
TEST(PreparedConditions, ASieveLeavesTheRowsWhereAConditionFailsToTheirTest) {
  Scope scope;
  auto bound = scope.bind({"[n] <> 3", "[n] > 5"});
  std::vector<BoundExpr> conditions{(*bound)[0]};
  std::vector<BoundExpr> args;
  args.push_back((*bound)[1]);
  args.push_back(BoundExpr(bound::Call{"NOSUCH", {BoundExpr::column(0)}, nullptr}));
  args.push_back(BoundExpr::constant(yes(true)));
  conditions.push_back(BoundExpr(bound::Call{"IF", std::move(args), formula::find_function("IF")}));
  const auto shared = std::make_shared<const std::vector<BoundExpr>>(std::move(conditions));
  const PreparedConditions prepared(shared);
  const std::vector<FormulaValue> texts(8, txt("a"));
  const std::vector<double> numbers{1, 3, 2, 9, 4, 7, 3, 0};
  const std::span<const FormulaValue> columns[] = {texts, {}};
  const std::span<const double> number_columns[] = {{}, numbers};
  const std::size_t positions[] = {0, 1};
  const ColumnRun run{columns, number_columns, positions, 2, 0, numbers.size()};
  const QueryEnv context_env = scope.fx.env();  // the context points into its clock texts
  const formula::EvalContext context = context_env.eval_context();
  ConditionMemo memo;
  std::vector<std::uint8_t> passing;
  ASSERT_TRUE(prepared.sieve(run, numbers.size(), context, &memo, passing));
  EXPECT_EQ(passing, (std::vector<std::uint8_t>{1, 0, 1, 2, 2, 2, 0, 2}));
  Row row;
  run.row_into(3, row);
  const auto held = prepared.hold(row, context, &memo);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), conditions_hold(*shared, row, context).error());
  EXPECT_EQ(held.error().message, "Unknown function NOSUCH()");
}

// A dataset scan with prepared conditions keeps the rows the conditions keep, record by record
// and column by column, over chunks that repeat their texts.
TEST(PreparedConditions, AScanKeepsTheRowsTheConditionsKeep) {
  const std::vector<FormulaValue> values = tricky_values();
  std::vector<Row> stored;
  for (std::size_t i = 0; i < 3000; ++i) stored.push_back({values[(i * 7) % values.size()], num(static_cast<double>(i))});
  const test::MemoryDataset records = test::MemoryDataset::from_rows("Words", {"W", "I"}, stored);
  DatasetTableView view;
  view.name = "Words";
  view.handle = 5;
  view.stored_columns = {{"W", formula::FormulaType::Text}, {"I", formula::FormulaType::Number}};
  const char* const cases[] = {"[W] IN ('abc', 'straße', 12, TRUE, '')", "CONTAINS([W], 'an') AND [I] > 100",
                               "[W] <> 'ab'", "ENDSWITH([W], 'SE')", "[I] <= 2000 AND [W] = 'ABC'",
                               "LOWER([W]) IN ('abc', 'x') AND [I] > 5"};
  enum class Way { Records, Values, Numbers };
  for (const char* text : cases) {
    for (const Way way : {Way::Records, Way::Values, Way::Numbers}) {
      SCOPED_TRACE(std::string(text) + (way == Way::Records ? ", record by record" : ", column by column"));
      EnvFixture fx;
      fx.host.dataset_rows.hand_columns = way != Way::Records;
      fx.host.dataset_rows.hand_numbers = way == Way::Numbers;
      fx.host.dataset_rows.set_chunk_rows(500);
      fx.host.dataset_rows.put(view.handle, records);
      TableInScope table = scope_table(std::nullopt, dataset_scope_columns(view));
      table.display_name = view.name;
      table.source = view;
      table.used.mark(0);
      table.used.mark(1);
      auto bound = test::bound_where(text, std::span<const TableInScope>(&table, 1), fx.env());
      ASSERT_TRUE(bound.has_value()) << bound.error().message;
      std::vector<BoundExpr> split;
      if (auto* b = std::get_if<bound::Binary>(&bound->node); b != nullptr && b->op == formula::BinaryOp::And) {
        split.push_back(std::move(*b->left));
        split.push_back(std::move(*b->right));
      } else {
        split.push_back(std::move(*bound));
      }
      boost::asio::io_context io;
      // The rows as read, then tested one by one as written.
      auto all = store::test::run_on(io, run_table_scan(fx.env(), table, {}));
      ASSERT_TRUE(all.has_value()) << all.error().message;
      std::vector<Row> want;
      for (const Row& row : all->rows) {
        auto holds = conditions_hold(split, row, fx.env().eval_context());
        ASSERT_TRUE(holds.has_value());
        if (*holds) want.push_back(row);
      }
      ASSERT_FALSE(want.empty());
      ASSERT_LT(want.size(), all->rows.size());
      table.conditions = std::move(split);
      auto out = store::test::run_on(io, run_table_scan(fx.env(), table, {}));
      ASSERT_TRUE(out.has_value()) << out.error().message;
      ASSERT_EQ(out->rows.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(out->rows[i][1], want[i][1]);
        EXPECT_EQ(out->rows[i][0], want[i][0]);
      }
    }
  }
}

}  // namespace
}  // namespace tabrix::query::condition_tests_test
