/*
 * Evaluates expressions a batch at a time and again row by row, and turns each disagreement in a
 * value, in the first error or in the claim that nothing can fail into readable text. Expressions
 * come from a seeded generator or from handwritten tables; the rows come from columns wrapped in a
 * ColumnRun. A selection of absolute row numbers picks the rows, while results are indexed by
 * place in that selection. One BatchScratch is handed from call to call, so whatever it remembers
 * is put to the test as well.
 */
#include "select/run/batch_eval.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tabrix-query/select/bind/value_list.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "select/run/eval.hpp"
#include "tabrix-testing/case_random.hpp"

// The batch evaluator against the row evaluator, its oracle: random expressions over columns of
// every kind, every value and the first error compared row by row.

namespace tabrix::query {
namespace batch_eval_test {

using core::test::CaseRandom;
using formula::BinaryOp;

// Named here because both the random columns and the handwritten lists need values that ordinary
// arithmetic on the drawn numbers would seldom give.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Columns of a run: doubles at positions 0 and 1, values at 2 to 5, nothing at 6.
struct BatchEvalColumns {
  // The 50 rows left out at either end make row 0 of the column differ from the first row of the
  // run, so mixing up absolute and run-relative numbers reads other values.
  static constexpr std::size_t kRows = 2100;  // the run is rows 50 to 2050: 2,000 rows
  // One more than the six positions, so column 6 lies within the row width without data behind it.
  // The generator draws columns below 7 and therefore reaches it.
  static constexpr std::size_t kWidth = 7;
  std::vector<double> x;                   // 0: fractions, negatives, a few NaN and infinities
  std::vector<double> g;                   // 1: small whole numbers, zeros of both signs
  std::vector<FormulaValue> mixed;         // 2: every kind, texts that read as numbers and dates
  std::vector<FormulaValue> words;         // 3: texts differing by case and spaces, blanks
  std::vector<FormulaValue> flags;         // 4: booleans
  std::vector<FormulaValue> counts;        // 5: numbers as values, blanks
  // These spans, like the code pointers in `numberings`, borrow from the vectors of this same
  // object. A copy of the struct would still point into the object it was copied from, so build it
  // once and keep it alive while its runs are used.
  std::vector<std::span<const FormulaValue>> columns;
  std::vector<std::span<const double>> numbers;
  std::vector<std::size_t> positions{0, 1, 2, 3, 4, 5};

  // The draws here come from the generator that later also drives the expressions and selections.
  // Adding or removing a draw changes everything that follows for the same seed, not only the
  // column concerned.
  explicit BatchEvalColumns(CaseRandom& rng) {
    static const char* const kMixedTexts[] = {" 12 ", "3.5",    "$1,000", "2024-01-05", "Jan 5, 2024", "abc",
                                              "ABC",  "abc ",   "",       "0",          "false",       "TRUE",
                                              "-0",   "1e308",  "b",      "2024-01-05T10:00:00"};
    static const char* const kWords[] = {"apple", "Apple", " apple", "banana ", "BANANA", "quince", "equal",
                                         "b",     "",      "Éclair", "éclair",  "12",     "qu",     "berry"};
    for (std::size_t r = 0; r < kRows; ++r) {
      const std::uint64_t k = rng.below(100);
      // Three of the hundred outcomes give NaN and the infinities. The rest are quarters from 0 /
      // 4 - 250 = -250 to 1999 / 4 - 250 = 249.75, which doubles hold exactly.
      x.push_back(k == 0 ? kNaN : k == 1 ? kInf : k == 2 ? -kInf : static_cast<double>(rng.below(2000)) / 4 - 250);
      // The drawn whole numbers run from -3 to 8, and 3 - 3 gives only the positive zero, so the
      // negative zero has to be put in by hand.
      g.push_back(rng.chance(10) ? -0.0 : static_cast<double>(rng.below(12)) - 3);
      // Three of the six outcomes fall to the default, so about half of this column is text and
      // the other half is split between blanks, numbers and booleans.
      switch (rng.below(6)) {
        case 0: mixed.push_back(FormulaValue{}); break;
        case 1: mixed.push_back(FormulaValue::number(static_cast<double>(rng.below(40)) - 10)); break;
        case 2: mixed.push_back(FormulaValue::boolean(rng.chance(2))); break;
        default: mixed.push_back(FormulaValue::text(rng.pick(kMixedTexts))); break;
      }
      words.push_back(rng.chance(5) ? FormulaValue{} : FormulaValue::text(rng.pick(kWords)));
      flags.push_back(FormulaValue::boolean(rng.chance(2)));
      counts.push_back(rng.chance(5) ? FormulaValue{} : FormulaValue::number(static_cast<double>(rng.below(9))));
    }
    // Set only after the loop, since growing the vectors may move their storage and leave earlier
    // spans dangling. The empty spans at 0 and 1 belong to the columns that `numbers` holds as
    // doubles instead; `numbers` ends after those two.
    columns = {{}, {}, mixed, words, flags, counts};
    numbers = {x, g};
    // The words numbered by identity as a reader numbers a chunk's column, and the same numbers
    // turned over under a name of their own: one text, two numbers.
    const std::uint32_t count = *number_repeated_texts(words, word_codes);
    // Mirrors each code within the same range: with 14 texts, code 0 becomes 13 and code 5 becomes
    // 8. Equal texts still share a code, but a given code now means another text.
    for (const std::uint32_t code : word_codes) turned_codes.push_back(count - 1 - code);
    // Each numbering gets its own source, because the same code stands for different texts in the
    // two. Results remembered by code alone would be handed to the wrong text once a scratch has
    // seen both.
    numberings[1][3] = ValueCodes{word_codes.data(), count, new_codes_source()};
    numberings[2][3] = ValueCodes{turned_codes.data(), count, new_codes_source()};
  }

  std::vector<std::uint32_t> word_codes;
  std::vector<std::uint32_t> turned_codes;
  /// Per column: none, the words numbered, the words numbered the other way.
  std::array<std::array<ValueCodes, 6>, 3> numberings{};

  // The end is exclusive. The run refers to this object's data, so the object has to outlive it.
  [[nodiscard]] ColumnRun run() const { return ColumnRun{columns, numbers, positions, kWidth, 50, 2050}; }
};

// Random bound expressions from the query grammar.
class BatchExprGenerator {
 public:
  // Keeps a reference, so the caller's random source must outlive the generator, and draws made
  // between two expressions change the second one.
  explicit BatchExprGenerator(CaseRandom& rng) : rng_(rng) {}

  // Every composite form asks for its parts with `depth - 1`, and depth 0 yields a leaf, which
  // bounds the recursion. The early leaf by chance gives trees with branches of uneven length.
  // Binary operators and lazy calls own two of the ten outcomes each; outcome 8 reaches the
  // default, IS NULL.
  BoundExpr expr(int depth) {
    if (depth <= 0 || rng_.chance(4)) return leaf();
    switch (rng_.below(10)) {
      case 9: return numeric_choice(depth);
      case 0: return unary(depth);
      case 1:
      case 2: return binary(depth);
      case 3:
      case 4: return lazy(depth);
      case 5: return function(depth);
      case 6: return in(depth);
      case 7: {
        BoundExpr tested = expr(depth - 1);
        // The bounds are drawn independently of each other and of the tested value, so low may lie
        // above high and all three may be of different kinds. Both evaluators have to agree on
        // such ranges too.
        BoundExpr low = rng_.chance(2) ? constant() : expr(depth - 1);
        BoundExpr high = rng_.chance(2) ? constant() : expr(depth - 1);
        return BoundExpr(bound::Between{box(std::move(tested)), box(std::move(low)), box(std::move(high)), rng_.chance(3)});
      }
      default: return BoundExpr(bound::IsNull{box(expr(depth - 1)), rng_.chance(2)});
    }
  }

 private:
  // Below 7 includes column 6, for which the run holds no data.
  BoundExpr leaf() { return rng_.chance(2) ? BoundExpr::column(rng_.below(7)) : constant(); }

  BoundExpr constant() {
    // Many of these match stored texts on purpose of hitting equality: "apple" occurs among the
    // words, "ABC" and "abc " among the mixed values, and "qu" begins "quince". Doubling 1e308
    // exceeds the largest double, so arithmetic overflow is reached as well.
    static const FormulaValue kConstants[] = {
        FormulaValue::number(0),      FormulaValue::number(-0.0),      FormulaValue::number(-3),
        FormulaValue::number(2),      FormulaValue::number(1e308),     FormulaValue::number(0.25),
        FormulaValue::number(100),    FormulaValue::text(" 12 "),      FormulaValue::text("2024-01-05"),
        FormulaValue::text("ABC"),    FormulaValue::text("abc "),      FormulaValue::text(""),
        FormulaValue::text("b"),      FormulaValue::text("qu"),        FormulaValue::text("apple"),
        FormulaValue::boolean(true),  FormulaValue::boolean(false),    FormulaValue{}};
    return BoundExpr::constant(rng_.pick(kConstants));
  }

  BoundExpr unary(int depth) {
    return BoundExpr(bound::Unary{rng_.chance(2) ? formula::UnaryOp::Negate : formula::UnaryOp::Not, box(expr(depth - 1))});
  }

  BoundExpr binary(int depth) {
    static const BinaryOp kOps[] = {BinaryOp::Add,     BinaryOp::Subtract,    BinaryOp::Multiply, BinaryOp::Divide,
                                    BinaryOp::Power,   BinaryOp::Concat,      BinaryOp::Equal,    BinaryOp::NotEqual,
                                    BinaryOp::Less,    BinaryOp::LessOrEqual, BinaryOp::Greater,  BinaryOp::GreaterOrEqual,
                                    BinaryOp::And,     BinaryOp::Or};
    // Left side, operator and right side are drawn in separate statements, which fixes the order
    // of the draws and with it the tree a seed gives. The right side is often a constant, the left
    // side only when a leaf happens to be one.
    BoundExpr left = expr(depth - 1);
    const BinaryOp op = rng_.pick(kOps);
    BoundExpr right = rng_.chance(2) ? constant() : expr(depth - 1);
    return BoundExpr(bound::Binary{op, box(std::move(left)), box(std::move(right))});
  }

  BoundExpr call(std::string name, std::vector<BoundExpr> args) {
    // Looked up before `name` is moved into the call below. A name without a function yields a
    // null pointer, which is kept in the call so that the failure comes when it is evaluated.
    const formula::FunctionSpec* found = formula::find_function(name);
    return BoundExpr(bound::Call{std::move(name), std::move(args), found});
  }

  std::vector<BoundExpr> args(int depth, std::size_t n) {
    std::vector<BoundExpr> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(expr(depth - 1));
    return out;
  }

  // Argument counts are drawn without regard to what the function accepts: 0 to 7 for SWITCH and 0
  // to 4 for the others. An IF with one argument or a COALESCE with none is therefore possible,
  // and the batch has to report it exactly as the row evaluator does. IF is listed twice to come
  // up twice as often.
  BoundExpr lazy(int depth) {
    static const char* const kNames[] = {"IF", "IF", "SWITCH", "COALESCE", "IFNULL", "CASE", "AND", "OR"};
    const std::string name = rng_.pick(kNames);
    return call(name, args(depth, rng_.below(name == "SWITCH" ? 7 : 4) + (rng_.chance(8) ? 0 : 1)));
  }

  // IF, CASE and SWITCH over numbers, as totals of cases are written: tests and subjects of
  // number columns (NaN, infinities, both zeros, blanks), MOD and arithmetic, and cheap parts.
  BoundExpr number_expr(int depth) {
    // Columns 0 and 1 are stored as doubles and 5 as values with blanks, so both ways of holding
    // numbers meet in one expression. The constants drawn below may still be texts, booleans or
    // blanks.
    static const std::size_t kNumberColumns[] = {0, 1, 5};
    if (depth <= 0 || rng_.chance(3)) {
      if (rng_.chance(3)) return constant();
      return BoundExpr::column(rng_.pick(kNumberColumns));
    }
    static const BinaryOp kOps[] = {BinaryOp::Add, BinaryOp::Subtract, BinaryOp::Multiply, BinaryOp::Divide};
    BoundExpr left = number_expr(depth - 1);
    // The divisor runs from 0 to 4, so MOD by zero is among the cases.
    if (rng_.chance(2)) return call("MOD", {std::move(left), BoundExpr::constant(FormulaValue::number(static_cast<double>(rng_.below(5))))});
    return BoundExpr(bound::Binary{rng_.pick(kOps), box(std::move(left)), box(number_expr(depth - 1))});
  }

  // Builds the argument list in the order the three functions share: an optional subject, then
  // pairs of test and result, then an optional default. A SWITCH with two pairs and a default has
  // 1 + 4 + 1 = 6 arguments. With no pairs a CASE may end up with its default alone or with no
  // arguments at all.
  BoundExpr numeric_choice(int depth) {
    std::vector<BoundExpr> out;
    const std::uint64_t form = rng_.below(3);
    const std::size_t pairs = rng_.below(4);
    // Candidates run from -1 to 3, inside the range of column 1, so that tests against it find
    // matches as well as misses.
    const auto candidate = [&] { return BoundExpr::constant(FormulaValue::number(static_cast<double>(rng_.below(5)) - 1)); };
    if (form == 0) {
      static const BinaryOp kTests[] = {BinaryOp::Equal, BinaryOp::Greater, BinaryOp::LessOrEqual, BinaryOp::NotEqual};
      // A comparison of a number expression with a constant on its right, the shape in which such
      // conditions are usually written.
      out.push_back(BoundExpr(bound::Binary{rng_.pick(kTests), box(number_expr(depth - 1)), box(candidate())}));
      out.push_back(number_expr(depth - 1));
      // Leaving out the third argument covers the rows for which the test fails and no result is
      // given.
      if (!rng_.chance(5)) out.push_back(number_expr(depth - 1));
      return call("IF", std::move(out));
    }
    if (form == 1) out.push_back(number_expr(depth - 1));
    for (std::size_t p = 0; p < pairs; ++p) {
      // A SWITCH pair begins with a value to match, mostly a constant but now and then an
      // expression that differs by row. A CASE pair begins with a condition instead.
      out.push_back(form == 1 ? (rng_.chance(6) ? number_expr(depth - 1) : candidate())
                              : BoundExpr(bound::Binary{BinaryOp::Less, box(number_expr(depth - 1)), box(candidate())}));
      out.push_back(number_expr(depth - 1));
    }
    // This argument has no partner, which is what makes it the default.
    if (rng_.chance(2)) out.push_back(number_expr(depth - 1));
    return call(form == 1 ? "SWITCH" : "CASE", std::move(out));
  }

  BoundExpr function(int depth) {
    // Repeated names raise their share of the draws: NOSUCH takes 3 of the 24 entries, so about
    // one call in eight built here names no function.
    static const char* const kNames[] = {"MOD",  "ABS",   "ROUND", "LEN",        "LEFT",     "RIGHT",    "MID",
                                         "UPPER", "LOWER", "TRIM", "STARTSWITH", "ENDSWITH", "CONTAINS", "VALUE",
                                         "YEAR",  "CONCAT", "MOD", "LEFT",       "CONTAINS", "NOSUCH",   "LEN",  "NOSUCH", "NOSUCH",
                                         "NOT"};
    const std::string name = rng_.pick(kNames);
    const formula::FunctionSpec* found = formula::find_function(name);
    // Mostly the function's own count of arguments, the later ones constants; now and then one
    // too many, which fails wherever it is evaluated (as NOSUCH does).
    const std::size_t most = found == nullptr ? 1 : std::min<std::size_t>(found->max_args, found->min_args + 2);
    // Draws from the minimum up to `most`, both included: with a minimum of 1 and a maximum of 2,
    // `most` is 2 and the count is 1 or 2. Capping at the minimum plus two keeps functions that
    // take many arguments from growing the tree.
    std::size_t n = found == nullptr ? 1 : found->min_args + rng_.below(most - found->min_args + 1);
    // The test for fewer than 8 keeps a function with a very large maximum from being given that
    // many arguments plus one.
    if (found != nullptr && found->max_args < 8 && rng_.chance(25)) n = found->max_args + 1;
    std::vector<BoundExpr> out;
    // The first argument always goes through `expr`, so the argument most functions work on
    // usually varies by row.
    for (std::size_t i = 0; i < n; ++i) out.push_back(i > 0 && rng_.chance(2) ? constant() : expr(depth - 1));
    return call(name, std::move(out));
  }

  // Builds one to three written items, at times an expression among them. The tested value is
  // boxed first, so its draws come before those of the items.
  BoundExpr in(int depth) {
    bound::In out;
    out.tested = box(expr(depth - 1));
    const std::size_t n = 1 + rng_.below(3);
    for (std::size_t i = 0; i < n; ++i) out.items.push_back(rng_.chance(6) ? expr(depth - 1) : constant());
    out.negated = rng_.chance(3);
    // The value list is added to the written items, not put in their place, so a match may come
    // from either. It mixes a text, a number and a blank to bring different kinds into one
    // membership test.
    if (rng_.chance(3)) {
      auto list = std::make_shared<ValueList>();
      list->push_back(FormulaValue::text("Apple"));
      list->push_back(FormulaValue::number(4));
      list->push_back(FormulaValue{});
      out.values = std::move(list);
    }
    return BoundExpr(std::move(out));
  }

  CaseRandom& rng_;
};

// Same kind and payload; numbers bit for bit, any NaN equal to any NaN.
bool same_value(const FormulaValue& a, const FormulaValue& b) {
  // Plain equality would accept 0.0 for -0.0 and reject NaN against NaN, wrong both ways here. A
  // number against another kind fails this condition and is left to the comparison below.
  if (a.is_number() && b.is_number()) {
    const double x = a.as_number();
    const double y = b.as_number();
    return (std::isnan(x) && std::isnan(y)) || std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  }
  return a == b;
}

// Quotes make outer spaces and empty texts visible, and the suffix tells the number 12 from the
// text '12', which would otherwise print alike in a failure.
std::string shown(const FormulaValue& v) {
  switch (v.kind()) {
    case formula::ValueKind::Blank: return "blank";
    case formula::ValueKind::Text: return "'" + v.as_text() + "'";
    default: return formula::formula_value_text(v) + (v.is_boolean() ? "" : " (number)");
  }
}

// Compares the batch with the row evaluator on every selected row; the first differences, as
// texts (empty when they agree).
// `compiled` is `e` compiled, evaluated in `context`.
std::string batch_eval_differences(const BoundExpr& e, const BatchExpr& compiled, const ColumnRun& run,
                                   std::span<const std::uint32_t> selection, BatchScratch& scratch,
                                   const formula::EvalContext& context) {
  BatchColumn out;
  compiled.evaluate(run, selection, context, scratch, out);
  // Checked before the loop, which reads one result for each selected row.
  if (out.size() != selection.size()) return "size " + std::to_string(out.size());
  std::optional<std::pair<std::uint32_t, QueryError>> first;
  Row row;
  std::string diffs;
  for (std::size_t i = 0; i < selection.size(); ++i) {
    // The selection holds absolute row numbers, but results are stored by place: for the selection
    // 50, 53 the result at index 1 belongs to row 53. The same Row is refilled each time to spare
    // an allocation per row.
    run.row_into(selection[i], row);
    const EvalResult want = eval_query_expr(e, row, context);
    if (!want) {
      // Selections are built in ascending order, so the first error met is that of the lowest
      // failing row. A failing row has no expected value, so whatever the batch left there is not
      // compared.
      if (!first) first = std::pair{selection[i], want.error()};
      continue;
    }
    // The limit is tested before a line is added, so the text may pass 400 characters by one line.
    // Further differences in values are dropped, while the loop goes on to find the first error.
    if (!same_value(out.value(i), *want) && diffs.size() < 400) {
      diffs += "row " + std::to_string(selection[i]) + ": batch " + shown(out.value(i)) + ", row " + shown(*want) + "\n";
    }
  }
  // Either one side failed and the other did not, or both failed and must agree on the row and on
  // the whole error. The printed text shows only the messages, which can look the same when
  // another part of the error differs.
  if (first.has_value() != out.first_error.has_value()) {
    diffs += std::string("first error: batch ") + (out.first_error ? out.first_error->second.message : "none") +
             ", row " + (first ? first->second.message : "none") + "\n";
  } else if (first && (first->first != out.first_error->first || !(first->second == out.first_error->second))) {
    diffs += "first error: batch row " + std::to_string(out.first_error->first) + " " + out.first_error->second.message +
             ", row " + std::to_string(first->first) + " " + first->second.message + "\n";
  }
  // Checked in one direction only: an expression that might fail but did not on these rows is no
  // contradiction.
  if (first && compiled.cannot_fail()) diffs += "an error where none can be\n";
  return diffs;
}

std::string batch_eval_differences(const BoundExpr& e, const ColumnRun& run, std::span<const std::uint32_t> selection,
                                   BatchScratch& scratch) {
  // Fixed times, so that expressions depending on the context give the same result on every run of
  // the tests.
  const formula::EvalContext context{"2026-12-29T00:00:00", "2026-12-29T05:00:00"};
  return batch_eval_differences(e, BatchExpr::compile(e), run, selection, scratch, context);
}

// Takes the seed from the environment to replay a reported failure. Text without leading digits
// reads as 0, which is then used as the seed.
std::uint64_t batch_eval_seed() {
  if (const char* s = std::getenv("BATCH_EVAL_SEED")) return std::strtoull(s, nullptr, 10);
  return 87;
}

// Also scales the test of repeated runs, which takes a twentieth: 2000 gives 100 expressions and
// anything below 20 gives none. Very small counts cannot meet the demand for more than 50
// expressions that may fail.
int batch_eval_count() {
  if (const char* s = std::getenv("BATCH_EVAL_COUNT")) return std::atoi(s);
  return 2000;
}

TEST(BatchEval, AgreesWithTheRowEvaluatorOnRandomExpressions) {
  const std::uint64_t seed = batch_eval_seed();
  SCOPED_TRACE("BATCH_EVAL_SEED=" + std::to_string(seed));
  // One stream feeds the columns, the expressions and the selections. Expression n therefore
  // cannot be rebuilt from its number alone; a replay has to start from the seed and pass through
  // all those before it.
  CaseRandom rng(seed);
  const BatchEvalColumns columns(rng);
  const ColumnRun run = columns.run();
  BatchExprGenerator generator(rng);
  // Shared by all expressions although each is compiled anew, so anything left behind by one
  // expression must not leak into the next.
  BatchScratch scratch;
  std::size_t failing = 0;
  for (int n = 0; n < batch_eval_count(); ++n) {
    const BoundExpr e = generator.expr(1 + static_cast<int>(rng.below(5)));
    // Now and then every row of the run; mostly a sparse selection, which keeps the row
    // evaluator's share of the time small.
    std::vector<std::uint32_t> selection;
    // With 1 every draw is 0 and all 2,000 rows are taken. Otherwise one row in 16 to 79 is kept,
    // on average about 125 down to 25 rows.
    const std::uint64_t keep = rng.chance(100) ? 1 : 16 + rng.below(64);
    for (std::uint32_t r = 50; r < 2050; ++r) {
      if (rng.below(keep) == 0) selection.push_back(r);
    }
    const std::string diffs = batch_eval_differences(e, run, selection, scratch);
    // Stops at the first expression that disagrees, since later ones would add little to the
    // report.
    ASSERT_EQ(diffs, "") << "expression " << n;
    failing += BatchExpr::compile(e).cannot_fail() ? 0 : 1;
  }
  // The generator reaches failing calls often enough for errors to be compared.
  EXPECT_GT(failing, 50u);
}

// One compiled expression over many runs with one scratch, as a statement folds its runs: what
// a step worked out for a text in one run serves the next runs, in the context it was worked out
// in, and a scratch that held more texts than it keeps forgets them and stays exact.
TEST(BatchEval, AgreesRunAfterRunWithOneScratch) {
  // Another seed than the first test uses, so this one works on other columns and expressions.
  CaseRandom rng(batch_eval_seed() + 1);
  const BatchEvalColumns columns(rng);
  BatchExprGenerator generator(rng);
  BatchScratch scratch;
  const formula::EvalContext contexts[] = {{"2026-12-29T00:00:00", "2026-12-29T05:00:00"},
                                           {"2027-03-01T00:00:00", "2027-03-01T23:00:00"}};
  for (int n = 0; n < batch_eval_count() / 20; ++n) {
    const BoundExpr e = generator.expr(1 + static_cast<int>(rng.below(4)));
    const BatchExpr compiled = BatchExpr::compile(e);
    for (int r = 0; r < 6; ++r) {
      // Runs of the same columns that start and end elsewhere, all their rows or some.
      const auto begin = static_cast<std::uint32_t>(rng.below(1000));
      // The end lies between `begin + 1` and 2099, so a run has at least one row. For a begin of
      // 999 the draw is below 1100 and the end falls between 1000 and 2099.
      const auto end = static_cast<std::uint32_t>(begin + 1 + rng.below(BatchEvalColumns::kRows - begin - 1));
      ColumnRun run = columns.run();
      run.begin = begin;
      run.end = end;
      // Successive runs may see the words without numbers, numbered, or numbered the other way
      // round, all with the same compiled expression and scratch. Results remembered under one
      // numbering must not be used for another.
      run.codes = columns.numberings[rng.below(3)];
      std::vector<std::uint32_t> selection;
      const std::uint64_t keep = rng.chance(8) ? 1 : 4 + rng.below(16);
      for (std::uint32_t i = begin; i < end; ++i) {
        // For a short run this may keep no row at all, in which case the batch has to return an
        // empty result.
        if (rng.below(keep) == 0) selection.push_back(i);
      }
      // Integer division gives runs 0 to 3 the first context and runs 4 and 5 the second. The
      // switch comes once the scratch is filled, so a result that depends on the time and was kept
      // from the first context would show.
      ASSERT_EQ(batch_eval_differences(e, compiled, run, selection, scratch, contexts[r / 4]), "")
          << "expression " << n << ", run " << r;
    }
  }
  // More distinct texts than a step keeps, run after run.
  std::vector<FormulaValue> many;
  // 7919 shares no factor with 40000, so the remainders visit each number below 40000 once, in
  // scattered order: i = 1 gives "7919" and i = 3 gives "23757x". All 40,000 texts are thus
  // distinct, and the largest product, about 317 million, fits an int.
  for (int i = 0; i < 40000; ++i) many.push_back(FormulaValue::text(std::to_string(i * 7919 % 40000) + (i % 3 == 0 ? "x" : "")));
  const std::vector<std::span<const FormulaValue>> text_columns{many};
  const std::vector<std::size_t> positions{0};
  const BoundExpr left = BoundExpr(bound::Call{"LEFT", {BoundExpr::column(0), BoundExpr::constant(FormulaValue::number(4))},
                                               formula::find_function("LEFT")});
  const BatchExpr compiled = BatchExpr::compile(left);
  // Four runs of 10,000 rows, each bringing only texts that the earlier ones did not have.
  for (std::size_t from = 0; from < many.size(); from += 10000) {
    const ColumnRun run{text_columns, {}, positions, 1, from, from + 10000};
    std::vector<std::uint32_t> selection(10000);
    // Filled from `from`, not from 0, because a selection names rows of the column and not places
    // in the run.
    std::iota(selection.begin(), selection.end(), static_cast<std::uint32_t>(from));
    ASSERT_EQ(batch_eval_differences(left, compiled, run, selection, scratch, contexts[0]), "") << from;
  }
  // As many texts, each in four rows and numbered by identity under one name: the texts the
  // scratch forgets once it holds more than it keeps are not found again by their numbers.
  std::vector<FormulaValue> repeated;
  // Repeats the whole list four times, 160,000 rows in all, so a text comes back only after 40,000
  // rows, or four runs. By then the scratch has been given all the other texts in between.
  for (std::size_t i = 0; i < 4 * many.size(); ++i) repeated.push_back(many[i % many.size()]);
  std::vector<std::uint32_t> codes;
  const std::uint32_t count = *number_repeated_texts(repeated, codes);
  const std::vector<std::span<const FormulaValue>> repeated_columns{repeated};
  // A single source for the whole column, since a code means the same text in all sixteen runs.
  // That is what allows results to be looked up by code across runs.
  const std::array<ValueCodes, 1> numbered{ValueCodes{codes.data(), count, new_codes_source()}};
  // A new scratch, so that texts met without codes in the loop above cannot serve this one.
  BatchScratch coded_scratch;
  for (std::size_t from = 0; from < repeated.size(); from += 10000) {
    ColumnRun run{repeated_columns, {}, positions, 1, from, from + 10000};
    run.codes = numbered;
    std::vector<std::uint32_t> selection(10000);
    std::iota(selection.begin(), selection.end(), static_cast<std::uint32_t>(from));
    ASSERT_EQ(batch_eval_differences(left, compiled, run, selection, coded_scratch, contexts[0]), "") << from;
  }
}

// The language's edges, each a column of rows against the row evaluator.
TEST(BatchEval, EdgesOfTheLanguage) {
  const auto col = [](std::size_t i) { return BoundExpr::column(i); };
  const auto k = [](FormulaValue v) { return BoundExpr::constant(std::move(v)); };
  const auto bin = [](BinaryOp op, BoundExpr l, BoundExpr r) { return BoundExpr(bound::Binary{op, box(std::move(l)), box(std::move(r))}); };
  const auto call = [](std::string name, std::vector<BoundExpr> args) {
    // The lookup has to come before the name is moved into the call.
    const formula::FunctionSpec* found = formula::find_function(name);
    return BoundExpr(bound::Call{std::move(name), std::move(args), found});
  };
  const auto v = [](std::vector<BoundExpr> a) { return a; };
  // Rows: [a] numbers with blanks, zeros, negatives; [t] texts that read as numbers or not.
  const std::vector<FormulaValue> a{FormulaValue{}, FormulaValue::number(0), FormulaValue::number(-7),
                                    FormulaValue::number(7), FormulaValue::number(-0.0), FormulaValue::number(3)};
  const std::vector<FormulaValue> t{FormulaValue::text(" 12 "), FormulaValue::text("abc"), FormulaValue::text("7"),
                                    FormulaValue{},             FormulaValue::text("ABC "), FormulaValue::text("")};
  const std::vector<std::span<const FormulaValue>> columns{a, t};
  const std::vector<std::size_t> positions{0, 1};
  // The column of doubles is left out, so both columns are read as values; the run covers all six
  // rows.
  const ColumnRun run{columns, {}, positions, 2, 0, a.size()};
  std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5};
  // Fails on each row that evaluates it. The cases below place it where only some rows, or none,
  // should get that far.
  const BoundExpr failing = call("NOSUCH", v({col(0)}));
  struct Case {
    const char* name;
    BoundExpr e;
  };
  // The checks after the loop pick cases by index: 2 is "MOD signs", 6 is "IF hides an error" and
  // 11 is "text functions per text". Add new cases at the end, or adjust those indexes.
  const Case cases[] = {
      {"blank arithmetic", bin(BinaryOp::Add, col(0), k(FormulaValue::number(1)))},
      {"text arithmetic", bin(BinaryOp::Multiply, col(1), k(FormulaValue::number(2)))},
      {"MOD signs", call("MOD", v({col(0), k(FormulaValue::number(-3))}))},
      {"MOD of negatives", call("MOD", v({bin(BinaryOp::Subtract, col(0), k(FormulaValue::number(1))), k(FormulaValue::number(4))}))},
      {"MOD by zero", call("MOD", v({col(0), k(FormulaValue::number(0))}))},
      {"division by zero", bin(BinaryOp::Divide, k(FormulaValue::number(1)), col(0))},
      {"IF hides an error", call("IF", v({bin(BinaryOp::Greater, col(0), k(FormulaValue::number(5))), failing, col(0)}))},
      {"AND hides an error", bin(BinaryOp::And, bin(BinaryOp::Less, col(0), k(FormulaValue::number(0))), failing)},
      {"OR hides an error", bin(BinaryOp::Or, call("ISBLANK", v({col(0)})), failing)},
      {"text against number", bin(BinaryOp::Less, col(1), k(FormulaValue::number(10)))},
      {"text against text", bin(BinaryOp::Equal, col(1), k(FormulaValue::text("abc")))},
      {"text functions per text", call("LEFT", v({col(1), k(FormulaValue::number(2))}))},
      {"STARTSWITH ignores case", call("STARTSWITH", v({col(1), k(FormulaValue::text("AB"))}))},
      {"SWITCH of numbers", call("SWITCH", v({col(0), k(FormulaValue::number(7)), col(1), k(FormulaValue::number(0)), failing}))},
      {"COALESCE", call("COALESCE", v({col(0), col(1), k(FormulaValue::text("none"))}))},
  };
  BatchScratch scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batch_eval_differences(c.e, run, all, scratch), "");
  }
  // The error is that of the first row that reaches the failing call, and only that row's.
  const formula::EvalContext context{};
  BatchColumn out;
  // Column [a] exceeds 5 only at row 3, so that row alone takes the failing branch and the others
  // return their own value.
  BatchExpr::compile(cases[6].e).evaluate(run, all, context, scratch, out);
  ASSERT_TRUE(out.first_error.has_value());
  EXPECT_EQ(out.first_error->first, 3u);  // 7 > 5
  EXPECT_EQ(out.first_error->second.message, "Unknown function NOSUCH()");
  // Row 2 holds -7 and takes the last branch. Its value has to be right even though another row of
  // the same batch failed.
  EXPECT_EQ(out.value(2), FormulaValue::number(-7));
  EXPECT_FALSE(BatchExpr::compile(cases[6].e).cannot_fail());
  // A constant divisor of -3 leaves MOD nothing to fail on, whatever number or blank the column
  // holds.
  EXPECT_TRUE(BatchExpr::compile(cases[2].e).cannot_fail());
  EXPECT_TRUE(BatchExpr::compile(cases[11].e).fully_batched());
}

// Conditions a WHERE combines, on a stored column of texts that the collation orders with care
// (case, outer white space of both kinds, characters it skips, punctuation, digits, letters past
// ASCII, dates), numbers, booleans and blanks, and on a column of doubles: each comparison with a
// constant text from either side, IN lists of constants with duplicates and NULL, IS NULL, NOT
// written as the call it parses to, and their AND, OR and NOT, against the row evaluator.
TEST(BatchEval, CombinedConditionsOnStoredColumnsAgreeWithTheRowEvaluator) {
  // The 45 texts sit close together in the ordering, so a shortcut that drops case, space or a
  // skipped character at the wrong moment puts a neighbour on the wrong side. In "ap\x01ple" the
  // hex escape ends at the p, which is no hex digit.
  const char* const texts[] = {"apple", "Apple", " apple", "apple ", "apple\u00A0", "\u00A0apple", "ap\x01ple",
                               "APPLE", "apples", "appl", "a-pple", "a pple", "b", "B", "ab", "a", "Zebra",
                               "zebra", "10", "9", "a1", "a10", "_x", "-x", "~x", "  ", "\t", "\tb",
                               "\u00C9clair", "eclair", "\u00E9clair", "ab\u0085", "2024-01-05", "2024-01-05T00:00:00",
                               "Jan 5, 2024", "true", "FALSE", "0", "12", " 12 ", "m", "M", "ma", "l\u00FF", "mz"};
  std::vector<FormulaValue> values;
  std::vector<double> doubles;
  // One copy has 45 texts and 7 other values, 52 rows; three copies make 156.
  for (int copy = 0; copy < 3; ++copy) {
    for (const char* t : texts) values.push_back(FormulaValue::text(t));
    for (const FormulaValue& v : {FormulaValue{}, FormulaValue::text(""), FormulaValue::number(12), FormulaValue::number(0),
                                  FormulaValue::number(-0.0), FormulaValue::boolean(true), FormulaValue::boolean(false)}) {
      values.push_back(v);
    }
  }
  const double specials[] = {0, -0.0, 1, 3, 12, -5, 0.5, kNaN, kInf, -kInf, 1e21};
  // The 11 doubles do not divide the 52 rows of a copy, so each stored value meets a different
  // number in each copy. The first "apple", at rows 0, 52 and 104, stands beside 0, infinity and
  // -5, which gives combined conditions more than one outcome per text.
  for (std::size_t i = 0; i < values.size(); ++i) doubles.push_back(specials[i % std::size(specials)]);
  const std::vector<std::span<const FormulaValue>> columns{values, {}};
  const std::vector<std::span<const double>> numbers{{}, doubles};
  const std::vector<std::size_t> positions{0, 1};
  // Width 3 with only two positions: column 2 belongs to the row but has no data, and the list and
  // IS NULL cases below test it too.
  const ColumnRun run{columns, numbers, positions, 3, 0, values.size()};
  std::vector<std::uint32_t> all(values.size());
  std::iota(all.begin(), all.end(), 0u);
  std::vector<std::uint32_t> some;
  // Every third row, 52 of the 156, so that places in the result and row numbers drift apart.
  for (std::uint32_t r = 0; r < values.size(); r += 3) some.push_back(r);

  const auto k = [](FormulaValue v) { return BoundExpr::constant(std::move(v)); };
  const auto bin = [](BinaryOp op, BoundExpr l, BoundExpr r) { return BoundExpr(bound::Binary{op, box(std::move(l)), box(std::move(r))}); };
  const auto not_call = [](BoundExpr e) {
    std::vector<BoundExpr> args;
    args.push_back(std::move(e));
    return BoundExpr(bound::Call{"NOT", std::move(args), formula::find_function("NOT")});
  };
  const auto in = [](BoundExpr tested, std::vector<FormulaValue> items, bool negated) {
    bound::In out;
    out.tested = box(std::move(tested));
    // Every item becomes a constant, unlike in the random generator, so these lists can be
    // prepared once for all rows.
    for (FormulaValue& v : items) out.items.push_back(BoundExpr::constant(std::move(v)));
    out.negated = negated;
    return BoundExpr(std::move(out));
  };
  const auto num = [](double x) { return FormulaValue::number(x); };
  const auto txt = [](const char* t) { return FormulaValue::text(t); };
  std::vector<std::pair<std::string, BoundExpr>> cases;
  const BinaryOp ops[] = {BinaryOp::Equal, BinaryOp::NotEqual, BinaryOp::Less, BinaryOp::LessOrEqual,
                          BinaryOp::Greater, BinaryOp::GreaterOrEqual};
  // Every stored text as the constant too, so that each text meets its equals and neighbours.
  std::vector<const char*> constants(std::begin(texts), std::end(texts));
  // Constants missing from the array above: no characters, only white space, or a spelling that
  // differs from a stored one in case, outer space or a control character. With them there are 50
  // constants, 6 operators and 3 forms, so 900 cases.
  constants.insert(constants.end(), {"", "   ", "APPLE ", "ap\x02ple", "\u00A0"});
  for (const char* c : constants) {
    for (const BinaryOp op : ops) {
      const std::string name = std::string("'") + c + "' op " + std::to_string(static_cast<int>(op));
      cases.emplace_back(name + " right", bin(op, BoundExpr::column(0), k(txt(c))));
      // With the constant on the left the comparison has to be mirrored, not negated: 'b' < x
      // means x > 'b'.
      cases.emplace_back(name + " left", bin(op, k(txt(c)), BoundExpr::column(0)));
      // Sets the text against numbers, NaN and the infinities, where a text such as "12" may read
      // as a number and "apple" does not.
      cases.emplace_back(name + " doubles", bin(op, BoundExpr::column(1), k(txt(c))));
    }
  }
  // The lists cover duplicates, blanks, booleans beside numbers, texts that read as numbers, NaN
  // and infinity, and texts differing in case from stored ones. The last has 20 numbers, among
  // them a negative zero.
  std::vector<std::vector<FormulaValue>> lists = {
      {num(3), num(12), num(12), num(-5)},
      {num(0), FormulaValue{}},
      {num(1), FormulaValue{}, num(1)},
      {FormulaValue::boolean(true), num(3)},
      {FormulaValue::boolean(false)},
      {txt("12"), txt(" 3 "), num(0.5)},
      {num(kNaN), num(kInf), num(1)},
      {txt("apple"), txt("ZEBRA"), txt("apple"), FormulaValue{}},
      {num(1), num(2), num(3), num(4), num(5), num(6), num(7), num(8), num(9), num(10), num(11), num(12), num(13),
       num(14), num(15), num(16), num(17), num(18), num(-0.0), num(1e21)},
  };
  // Past a few numbers a list is hashed, and past some thousands searched in order.
  for (const int many : {100, 5000}) {
    std::vector<FormulaValue> list;
    // Counts down, so the list arrives in descending order: 297, 294 and so on to 0 for a hundred
    // items. Code that searches in order has to sort it first. The doubles 0, -0.0, 3 and 12 are
    // found, while 1, 0.5 and -5 are not.
    for (int i = many; i-- > 0;) list.push_back(num(i * 3.0));
    lists.push_back(std::move(list));
  }
  for (std::size_t l = 0; l < lists.size(); ++l) {
    // Column 0 holds values, 1 holds doubles and 2 has no data, so each list is tested against all
    // three kinds of storage, plain and negated.
    for (const std::size_t column : {0, 1, 2}) {
      for (const bool negated : {false, true}) {
        cases.emplace_back("list " + std::to_string(l) + " on " + std::to_string(column) + (negated ? " negated" : ""),
                           in(BoundExpr::column(column), lists[l], negated));
      }
    }
  }
  for (const std::size_t column : {0, 1, 2}) {
    for (const bool negated : {false, true}) {
      cases.emplace_back("IS NULL on " + std::to_string(column),
                         BoundExpr(bound::IsNull{box(BoundExpr::column(column)), negated}));
    }
    // The operand is a bare column, not a condition, so texts, numbers and blanks have to be read
    // as truth values first.
    cases.emplace_back("NOT of a column " + std::to_string(column), not_call(BoundExpr::column(column)));
  }
  // An operand that is the same for all rows, and a text that spells a truth value.
  cases.emplace_back("NOT of a constant", not_call(k(txt("false"))));
  // Each call builds a new tree, because the helpers move their arguments into the expression and
  // the same test is needed in several cases.
  const auto text_test = [&] { return bin(BinaryOp::Greater, BoundExpr::column(0), k(txt("m"))); };
  const auto number_test = [&] { return bin(BinaryOp::Less, BoundExpr::column(1), k(num(3))); };
  // Repeats 0 and 12 from the doubles and adds a blank, so the list both matches some rows and
  // contains a NULL.
  const auto list_test = [&] { return in(BoundExpr::column(1), {num(0), num(12), FormulaValue{}}, false); };
  const auto null_test = [&] { return BoundExpr(bound::IsNull{box(BoundExpr::column(0)), false}); };
  // Negating a combination must still agree on rows where one side is blank or NaN, which is where
  // rewriting NOT over AND or OR can go wrong.
  cases.emplace_back("NOT over AND", not_call(bin(BinaryOp::And, text_test(), number_test())));
  cases.emplace_back("NOT over OR", not_call(bin(BinaryOp::Or, text_test(), null_test())));
  cases.emplace_back("OR of three", bin(BinaryOp::Or, bin(BinaryOp::Or, text_test(), number_test()), list_test()));
  // Puts a negated list, an OR and a NOT under one AND, so the rows left by one condition feed the
  // next through several levels.
  cases.emplace_back("AND of OR and NOT IN",
                     bin(BinaryOp::And, in(BoundExpr::column(0), {txt("b"), txt("apple")}, true),
                         bin(BinaryOp::Or, null_test(), not_call(number_test()))));
  cases.emplace_back("NOT NOT", not_call(not_call(bin(BinaryOp::Or, list_test(), text_test()))));
  // The same negation as a unary operator, which is a different node from the NOT call in the
  // cases above.
  cases.emplace_back("unary NOT over OR",
                     BoundExpr(bound::Unary{formula::UnaryOp::Not, box(bin(BinaryOp::Or, number_test(), text_test()))}));
  // Serves all cases in turn, so results kept for one comparison must not answer the next one on
  // the same texts.
  BatchScratch scratch;
  for (const auto& [name, e] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(batch_eval_differences(e, run, all, scratch), "");
    // Run again on the sparse selection, because code that works on whole stretches of rows can be
    // right there and still mix up places once rows are skipped.
    EXPECT_EQ(batch_eval_differences(e, run, some, scratch), "");
  }
}

}  // namespace batch_eval_test
}  // namespace tabrix::query
