#include "tabrix-query/select/run/condition_tests.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "binary_ops.hpp"
#include "constant_match.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-formula/eval.hpp"
#include "tabrix-formula/sort_key.hpp"
#include "tabrix-query/select/bind/value_list.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "select/run/batch_eval.hpp"
#include "select/run/eval.hpp"

namespace tabrix::query {
namespace {

using formula::FormulaSortKey;
using formula::ValueOrder;
using RowView = std::span<const FormulaValue>;

// A memo holds texts up to this long, and this many bytes of them in all: past that it stops
// learning, and the tests compute what it would have told.
constexpr std::size_t kMemoTextBytes = 256;
constexpr std::size_t kMemoBytes = std::size_t{8} << 20;
// A text entry's own cost beyond its bytes: its slots, at most half of them taken.
constexpr std::size_t kMemoEntryBytes = 48;

std::optional<PartTest> part_test_of(const bound::Call& call) {
  if (call.args.size() != 2 || call.function == nullptr) return std::nullopt;
  static const formula::FunctionSpec* const starts = formula::find_function("STARTSWITH");
  static const formula::FunctionSpec* const ends = formula::find_function("ENDSWITH");
  static const formula::FunctionSpec* const contains = formula::find_function("CONTAINS");
  if (call.function == starts) return PartTest::Starts;
  if (call.function == ends) return PartTest::Ends;
  if (call.function == contains) return PartTest::Contains;
  return std::nullopt;
}

const FormulaValue* constant_operand(const BoundExpr& e) noexcept {
  const auto* c = std::get_if<bound::Const>(&e.node);
  return c != nullptr ? &c->value : nullptr;
}

// Answers by text, in one flat table whose texts lie side by side: a look-up touches a slot and
// the text's bytes, nothing else.
class TextAnswers {
 public:
  [[nodiscard]] std::optional<bool> find(std::string_view text) const noexcept {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t h = memo_text_hash(text);
    for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.length == kEmptySlot) return std::nullopt;
      if (slot.hash == h && slot.length == text.size() &&
          std::memcmp(bytes_.data() + slot.offset, text.data(), text.size()) == 0) {
        return slot.answer;
      }
    }
  }

  // `text` must not be held yet.
  void add(std::string_view text, bool answer) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    place(Slot{memo_text_hash(text), static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(text.size()),
               answer});
    bytes_.append(text);
    ++count_;
  }

 private:
  static constexpr std::uint32_t kEmptySlot = UINT32_MAX;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = kEmptySlot;
    bool answer = false;
  };

  void place(const Slot& s) {
    std::size_t at = s.hash & mask_;
    while (slots_[at].length != kEmptySlot) at = (at + 1) & mask_;
    slots_[at] = s;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.length != kEmptySlot) place(s);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::string bytes_;
};

}  // namespace

struct ConditionMemo::Seen {
  const PreparedConditions* owner = nullptr;
  TextAnswers answers;
};

// A batch's scratch, the rows it evaluates and their truth, kept from run to run for their room.
struct ConditionMemo::Batch {
  BatchScratch scratch;
  std::vector<std::uint32_t> selection;
  BatchColumn truth;
};

// A test of one column answers alike for the rows its values' numbers (`ValueCodes`) say hold
// the same value: its answer per number, found at the number's first row.
struct ConditionMemo::Coded {
  std::vector<CodeMemo> tests;
};

ConditionMemo::ConditionMemo() = default;
ConditionMemo::~ConditionMemo() = default;

struct PreparedConditions::Test {
  enum class Form : std::uint8_t { AsWritten, Equals, PartOf };
  Form form = Form::AsWritten;
  const BoundExpr* condition = nullptr;
  // Equals: `tested` is equal to one of the constants; the condition holds when that is
  // `when_found`.
  const BoundExpr* tested = nullptr;
  std::unique_ptr<ConstantMatch> match;
  bool when_found = true;
  // PartOf: the column's text against the lower-cased constant part.
  std::size_t column = 0;
  PartTest part_test = PartTest::Starts;
  std::string part;
  // AsWritten, when no comparison of two leaves: the condition compiled for runs.
  std::unique_ptr<BatchExpr> batch;
};

namespace {

using Test = PreparedConditions::Test;

// How `condition` is tested: an IN list of constants, a text column compared by `=` or `<>` with
// a text constant, or a text test of a column against a constant part; otherwise as written.
Test prepare_condition(const BoundExpr& condition) {
  Test t;
  t.condition = &condition;
  if (const auto* in = std::get_if<bound::In>(&condition.node)) {
    std::vector<const FormulaValue*> constants;
    for (const BoundExpr& item : in->items) {
      const FormulaValue* c = constant_operand(item);
      if (c == nullptr) return t;
      constants.push_back(c);
    }
    t.form = Test::Form::Equals;
    t.tested = in->tested.get();
    t.match = std::make_unique<ConstantMatch>(constants, in->values.get());
    t.when_found = !in->negated;
    return t;
  }
  if (const auto* b = std::get_if<bound::Binary>(&condition.node)) {
    if (b->op != formula::BinaryOp::Equal && b->op != formula::BinaryOp::NotEqual) return t;
    // Numbers are compared where they stand already; the cost is in texts.
    const FormulaValue* left = constant_operand(*b->left);
    const FormulaValue* right = constant_operand(*b->right);
    const bool left_text = left != nullptr && left->is_text() && !left->is_empty();
    const bool right_text = right != nullptr && right->is_text() && !right->is_empty();
    if (left_text == right_text) return t;
    const FormulaValue* c = left_text ? left : right;
    const BoundExpr* other = left_text ? b->right.get() : b->left.get();
    if (!std::holds_alternative<bound::Column>(other->node)) return t;
    t.form = Test::Form::Equals;
    t.tested = other;
    t.match = std::make_unique<ConstantMatch>(std::span<const FormulaValue* const>(&c, 1));
    t.when_found = b->op == formula::BinaryOp::Equal;
    return t;
  }
  if (const auto* call = std::get_if<bound::Call>(&condition.node)) {
    const std::optional<PartTest> test = part_test_of(*call);
    if (!test) return t;
    const auto* column = std::get_if<bound::Column>(&call->args[0].node);
    const FormulaValue* part = constant_operand(call->args[1]);
    if (column == nullptr || part == nullptr) return t;
    t.form = Test::Form::PartOf;
    t.column = column->index;
    t.part_test = *test;
    t.part = core::lower_case(formula::formula_value_text(*part));
  }
  return t;
}

// A comparison of two leaves at least one of which is a column: its operands, read where they
// stand.
struct LeafComparison {
  formula::BinaryOp op = formula::BinaryOp::Equal;
  const BoundExpr* left = nullptr;
  const BoundExpr* right = nullptr;
};

std::optional<LeafComparison> leaf_comparison_of(const BoundExpr& condition) {
  const auto* b = std::get_if<bound::Binary>(&condition.node);
  if (b == nullptr || !formula::comparison_holds(b->op, ValueOrder::Equal)) return std::nullopt;
  const auto is_leaf = [](const BoundExpr& e) {
    return std::holds_alternative<bound::Column>(e.node) || std::holds_alternative<bound::Const>(e.node);
  };
  if (!is_leaf(*b->left) || !is_leaf(*b->right)) return std::nullopt;
  return LeafComparison{b->op, b->left.get(), b->right.get()};
}

// A comparison of two leaves one of which is a text constant that is not empty.
bool compares_with_text(const BoundExpr& condition) {
  const auto* b = std::get_if<bound::Binary>(&condition.node);
  const auto is_text = [](const BoundExpr& e) {
    const FormulaValue* c = constant_operand(e);
    return c != nullptr && c->is_text() && !c->is_empty();
  };
  return b != nullptr && (is_text(*b->left) || is_text(*b->right));
}

}  // namespace

PreparedConditions::PreparedConditions(std::shared_ptr<const std::vector<BoundExpr>> conditions)
    : conditions_(std::move(conditions)) {
  if (!conditions_) return;
  tests_.reserve(conditions_->size());
  for (const BoundExpr& c : *conditions_) {
    tests_.push_back(prepare_condition(c));
    prepared_ += tests_.back().form != Test::Form::AsWritten ? 1 : 0;
  }
  // Runs test comparisons of two leaves where the values stand; any other condition written as
  // it is goes through a batch, and so does a comparison with a constant text, which the batch
  // orders on the stored texts' bytes.
  for (Test& t : tests_) {
    if (t.form == Test::Form::AsWritten && (!leaf_comparison_of(*t.condition) || compares_with_text(*t.condition))) {
      t.batch = std::make_unique<BatchExpr>(BatchExpr::compile(*t.condition));
    }
  }
}

PreparedConditions::~PreparedConditions() = default;

std::size_t PreparedConditions::prepared_count() const noexcept { return prepared_; }

// The memo's answers for test `i` of `owner`, when it may hold a text of `size` bytes.
ConditionMemo::Seen* PreparedConditions::answers_of(ConditionMemo* memo, std::size_t i, std::size_t size) const {
  if (memo == nullptr || size > kMemoTextBytes) return nullptr;
  if (memo->seen_.size() < tests_.size()) memo->seen_.resize(tests_.size());
  std::unique_ptr<ConditionMemo::Seen>& seen = memo->seen_[i];
  if (!seen) seen = std::make_unique<ConditionMemo::Seen>();
  if (seen->owner != this) {
    seen->answers = TextAnswers();
    seen->owner = this;
  }
  return seen.get();
}

// Remembers `answer` for `text` while the memo has room.
void PreparedConditions::learn(ConditionMemo* memo, ConditionMemo::Seen* seen, std::string_view text, bool answer) {
  if (seen == nullptr || memo->bytes_ + text.size() + kMemoEntryBytes > kMemoBytes) return;
  memo->bytes_ += text.size() + kMemoEntryBytes;
  seen->answers.add(text, answer);
}

bool PreparedConditions::equals_holds(std::size_t i, const FormulaValue& v, ConditionMemo* memo) const {
  const Test& t = tests_[i];
  const std::string* text = std::get_if<std::string>(&v.v);
  if (text != nullptr && !text->empty()) {
    if (const std::optional<bool> found = t.match->contains_ascii_text(*text)) return *found == t.when_found;
  }
  ConditionMemo::Seen* seen = text != nullptr && !text->empty() ? answers_of(memo, i, text->size()) : nullptr;
  bool found = false;
  if (seen == nullptr) {
    found = t.match->contains(v);
  } else if (const std::optional<bool> answer = seen->answers.find(*text)) {
    found = *answer;
  } else {
    found = t.match->contains(v);
    learn(memo, seen, *text, found);
  }
  return found == t.when_found;
}

std::optional<bool> PreparedConditions::part_known(std::size_t i, const FormulaValue& v, ConditionMemo* memo) const {
  const Test& t = tests_[i];
  const std::string* text = std::get_if<std::string>(&v.v);
  if (text == nullptr) return std::nullopt;
  if (core::is_ascii(*text)) {
    if (std::optional<bool> known = ascii_part_test(t.part_test, *text, t.part)) return known;
  }
  ConditionMemo::Seen* seen = answers_of(memo, i, text->size());
  return seen != nullptr ? seen->answers.find(*text) : std::nullopt;
}

void PreparedConditions::part_learn(std::size_t i, const FormulaValue& v, ConditionMemo* memo, bool answer) const {
  const std::string* text = std::get_if<std::string>(&v.v);
  if (text != nullptr) learn(memo, answers_of(memo, i, text->size()), *text, answer);
}

std::expected<bool, QueryError> PreparedConditions::hold(RowView row, const formula::EvalContext& context,
                                                        ConditionMemo* memo) const {
  static const FormulaValue kBlank;
  for (std::size_t i = 0; i < tests_.size(); ++i) {
    const Test& t = tests_[i];
    bool holds = false;
    switch (t.form) {
      case Test::Form::AsWritten: {
        auto h = condition_holds(*t.condition, row, context);
        if (!h) return h;
        holds = *h;
        break;
      }
      case Test::Form::Equals: {
        EvalResult held;
        const FormulaValue* v = eval_borrowed(*t.tested, row, context, held);
        if (v == nullptr) return std::unexpected(std::move(held.error()));
        holds = equals_holds(i, *v, memo);
        break;
      }
      case Test::Form::PartOf: {
        const FormulaValue& v = t.column < row.size() ? row[t.column] : kBlank;
        if (const std::optional<bool> known = part_known(i, v, memo)) {
          holds = *known;
          break;
        }
        auto h = condition_holds(*t.condition, row, context);
        if (!h) return h;
        holds = *h;
        part_learn(i, v, memo, holds);
        break;
      }
    }
    if (!holds) return false;
  }
  return true;
}

namespace {

// Rows still passing of a column of doubles `xs` compared with the finite number `k` (on the
// left when `k_left`); a row whose double is not finite by `general(r)`.
template <class General>
void sieve_doubles(formula::BinaryOp op, bool k_left, double k, const double* xs, std::size_t count,
                   std::vector<std::uint8_t>& passing, const General& general) {
  // Every row is tested without a branch, whether it still passes or not (a branch on random
  // answers mispredicts about every other row); a row still passing whose double is not finite
  // is marked and then tested the general way.
  constexpr std::uint8_t kNotFinite = 3;
  std::uint8_t* const p = passing.data();
  const auto each = [&](auto holds) {
    constexpr double kLargest = std::numeric_limits<double>::max();
    std::uint8_t marked = 0;
    for (std::size_t r = 0; r < count; ++r) {
      const double x = xs[r];
      // Bit arithmetic rather than conditions, which the compiler turns back into branches.
      const auto finite = static_cast<std::uint8_t>(std::fabs(x) <= kLargest);
      const auto answer = static_cast<std::uint8_t>((static_cast<std::uint8_t>(holds(x)) & finite) |
                                                    ((finite ^ 1) * kNotFinite));
      const std::uint8_t was = p[r];
      const auto take = static_cast<std::uint8_t>(-static_cast<int>(was == 1));
      p[r] = static_cast<std::uint8_t>((was & ~take) | (answer & take));
      marked |= static_cast<std::uint8_t>(take & (finite ^ 1));
    }
    if (marked == 0) return;
    for (std::size_t r = 0; r < count; ++r) {
      if (p[r] == kNotFinite) p[r] = general(r) ? 1 : 0;
    }
  };
  // `k op x` is `x op' k` with the order turned round.
  using formula::BinaryOp;
  if (k_left) {
    switch (op) {
      case BinaryOp::Less: op = BinaryOp::Greater; break;
      case BinaryOp::LessOrEqual: op = BinaryOp::GreaterOrEqual; break;
      case BinaryOp::Greater: op = BinaryOp::Less; break;
      case BinaryOp::GreaterOrEqual: op = BinaryOp::LessOrEqual; break;
      default: break;
    }
  }
  switch (op) {
    case BinaryOp::Equal: return each([k](double x) { return x == k; });
    case BinaryOp::NotEqual: return each([k](double x) { return x != k; });
    case BinaryOp::Less: return each([k](double x) { return x < k; });
    case BinaryOp::LessOrEqual: return each([k](double x) { return x <= k; });
    case BinaryOp::Greater: return each([k](double x) { return x > k; });
    default: return each([k](double x) { return x >= k; });
  }
}

// The rows still passing (1) tested by a batch: 1 where it holds, 0 where not, and 2 from the
// first row where it fails on: that row's own test reports the error.
template <class State>
void sieve_by_batch(const BatchExpr& batch, const ColumnRun& run, std::size_t count,
                    const formula::EvalContext& context, State& state, std::vector<std::uint8_t>& passing) {
  if (!state) state = std::make_unique<typename State::element_type>();
  // Every row is written to the selection and counted only where it still passes: no branch,
  // which a test that passes rows at random would miss at every other row.
  // The loops read and write through plain pointers: a byte written through the vector may
  // be, for all the compiler knows, its own pointer, read again after every write.
  std::vector<std::uint32_t>& selection = state->selection;
  selection.resize(count);
  std::uint8_t* const pass = passing.data();
  std::uint32_t* const chosen = selection.data();
  std::size_t selected = 0;
  for (std::size_t r = 0; r < count; ++r) {
    chosen[selected] = static_cast<std::uint32_t>(r);
    selected += pass[r] == 1 ? 1 : 0;
  }
  selection.resize(selected);
  if (selection.empty()) return;
  batch.evaluate(run, selection, context, state->scratch, state->truth);
  const std::uint32_t failed = state->truth.first_error ? state->truth.first_error->first : 0xFFFFFFFFu;
  const BatchColumn& truth = state->truth;
  if (truth.form == BatchColumn::Form::Truth && failed == 0xFFFFFFFFu) {
    const std::uint8_t* const holds = truth.truth.data();
    for (std::size_t j = 0; j < selected; ++j) pass[chosen[j]] = holds[j];
    return;
  }
  for (std::size_t j = 0; j < selection.size(); ++j) {
    const std::uint32_t r = selection[j];
    passing[r] = r >= failed ? 2 : truth.truthy(j) ? 1 : 0;
  }
}

}  // namespace

bool PreparedConditions::sieve(const ColumnRun& run, std::size_t count, const formula::EvalContext& context,
                               ConditionMemo* memo, std::vector<std::uint8_t>& passing) const {
  if (tests_.empty()) return false;
  // The run's column at each row position a test reads; none for a position no column fills.
  const auto column_at = [&](std::size_t position) { return run_column_at(run, position); };
  const auto column_of = [&](const BoundExpr& e) -> std::optional<std::size_t> {
    const auto* column = std::get_if<bound::Column>(&e.node);
    return column != nullptr ? column_at(column->index) : std::nullopt;
  };
  // Each test must read its values from the run alone.
  std::vector<std::optional<LeafComparison>> comparisons(tests_.size());
  for (std::size_t i = 0; i < tests_.size(); ++i) {
    const Test& t = tests_[i];
    if (t.form == Test::Form::Equals && !column_of(*t.tested)) return false;
    if (t.form == Test::Form::PartOf && !column_at(t.column)) return false;
    if (t.form != Test::Form::AsWritten) continue;
    if (t.batch) {
      for (const std::size_t p : t.batch->positions_read()) {
        if (!column_at(p)) return false;
      }
      continue;
    }
    comparisons[i] = leaf_comparison_of(*t.condition);
    if (!comparisons[i]) return false;
    for (const BoundExpr* side : {comparisons[i]->left, comparisons[i]->right}) {
      if (std::holds_alternative<bound::Column>(side->node) && !column_of(*side)) return false;
    }
  }
  passing.assign(count, 1);
  std::unique_ptr<ConditionMemo::Batch> local;
  const auto sieve_batch = [&](const BatchExpr& batch) {
    sieve_by_batch(batch, run, count, context, memo != nullptr ? memo->batch_ : local, passing);
  };
  // Where a side of a test stands in the run: a constant, or a column of values or of doubles.
  struct Side {
    const FormulaValue* constant = nullptr;
    const FormulaValue* values = nullptr;
    const double* numbers = nullptr;
    FormulaValue slot = FormulaValue::number(0);
    // Row r's value, as the built row holds it: a number of a column of doubles in `slot`.
    const FormulaValue* at(std::size_t r) {
      if (constant != nullptr) return constant;
      if (numbers == nullptr) return values + r;
      std::get<double>(slot.v) = numbers[r];
      return &slot;
    }
  };
  const auto side_of = [&](const BoundExpr& e) {
    Side side;
    if (const auto* c = std::get_if<bound::Const>(&e.node)) {
      side.constant = &c->value;
      return side;
    }
    const std::size_t column = *column_of(e);
    side.numbers = run.numbers_of(column);
    side.values = side.numbers == nullptr ? run.columns[column].data() : nullptr;
    return side;
  };
  // Sets each row still passing to `answer(r)`, test `i` reading only run column `column`: where
  // the run numbers that column's values, once per number.
  const auto tested_rows = [&](std::size_t i, std::size_t column, const auto& answer) {
    const ValueCodes codes = run.codes_of(column);
    if (!codes.present() || memo == nullptr) {
      for (std::size_t r = 0; r < count; ++r) {
        if (passing[r] == 1) passing[r] = answer(r);
      }
      return;
    }
    if (!memo->coded_) memo->coded_ = std::make_unique<ConditionMemo::Coded>();
    std::vector<CodeMemo>& tests = memo->coded_->tests;
    if (tests.size() < tests_.size()) tests.resize(tests_.size());
    CodeMemo& by_code = tests[i];
    by_code.start(codes);
    for (std::size_t r = 0; r < count; ++r) {
      if (passing[r] == 1) passing[r] = static_cast<std::uint8_t>(by_code.of(codes.of_row[r], [&] { return answer(r); }));
    }
  };
  Row probe;
  std::vector<std::uint8_t> found;
  for (std::size_t i = 0; i < tests_.size(); ++i) {
    const Test& t = tests_[i];
    switch (t.form) {
      case Test::Form::Equals: {
        Side tested = side_of(*t.tested);
        if (tested.numbers != nullptr) {
          // A column of doubles is looked up all at once, without a value per row.
          found.resize(count);
          t.match->contains_numbers(tested.numbers, nullptr, count, found.data());
          const auto want = static_cast<std::uint8_t>(t.when_found);
          for (std::size_t r = 0; r < count; ++r) {
            passing[r] = passing[r] == 1 ? static_cast<std::uint8_t>(found[r] == want) : passing[r];
          }
          break;
        }
        tested_rows(i, *column_of(*t.tested), [&](std::size_t r) -> std::uint8_t {
          return equals_holds(i, *tested.at(r), memo) ? 1 : 0;
        });
        break;
      }
      case Test::Form::PartOf: {
        Side tested = side_of(BoundExpr::column(t.column));
        tested_rows(i, *column_at(t.column), [&](std::size_t r) -> std::uint8_t {
          const FormulaValue& v = *tested.at(r);
          if (const std::optional<bool> known = part_known(i, v, memo)) return *known ? 1 : 0;
          // Rare texts: the condition on a row holding the one value it reads.
          probe.assign(t.column + 1, FormulaValue{});
          probe[t.column] = v;
          const auto h = condition_holds(*t.condition, probe, context);
          // Where it fails, the row is built whatever later tests say: its own test reports the error.
          if (!h) return 2;
          part_learn(i, v, memo, *h);
          return *h ? 1 : 0;
        });
        break;
      }
      case Test::Form::AsWritten: {
        if (t.batch) {
          sieve_batch(*t.batch);
          break;
        }
        const LeafComparison& c = *comparisons[i];
        Side left = side_of(*c.left);
        Side right = side_of(*c.right);
        // Two finite numbers are ordered as the numbers are, -0 and 0 alike; anything else as
        // `compare_formula_values` orders it.
        const auto general = [&](std::size_t r) {
          return *formula::comparison_holds(c.op, formula::compare_formula_values(*left.at(r), *right.at(r)));
        };
        const double* k = left.constant != nullptr    ? std::get_if<double>(&left.constant->v)
                          : right.constant != nullptr ? std::get_if<double>(&right.constant->v)
                                                      : nullptr;
        const double* column = left.constant != nullptr ? right.numbers : left.numbers;
        if (k != nullptr && std::isfinite(*k) && column != nullptr) {
          // A column of doubles against a finite number: the common filter, in one loop per
          // operator.
          sieve_doubles(c.op, left.constant != nullptr, *k, column, count, passing, general);
          break;
        }
        for (std::size_t r = 0; r < count; ++r) {
          if (passing[r] != 1) continue;
          const double* x = std::get_if<double>(&left.at(r)->v);
          const double* y = std::get_if<double>(&right.at(r)->v);
          const bool holds = x != nullptr && y != nullptr && std::isfinite(*x) && std::isfinite(*y)
                                 ? numbers_hold(c.op, *x, *y)
                                 : general(r);
          passing[r] = holds ? 1 : 0;
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace tabrix::query
