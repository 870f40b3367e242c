#include "tabrix-query/select/run/batch_eval.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "binary_ops.hpp"
#include "constant_match.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-formula/eval.hpp"
#include "tabrix-query/select/bind/can_fail.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "tabrix-query/select/run/eval.hpp"

namespace tabrix::query {

// A CONTAINS over a longer text is left to the function: a search is worth doing in place only
// over short texts.
constexpr std::size_t kAsciiContainsBytes = 256;

std::optional<bool> ascii_part_test(PartTest test, std::string_view text, std::string_view part) {
  // Whether the text's bytes from `at` on, lowered, begin with `part`.
  const auto equal_lowered = [&](std::size_t at) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (core::ascii_lower(text[at + i]) != part[i]) return false;
    }
    return true;
  };
  switch (test) {
    case PartTest::Starts:
      return text.size() >= part.size() && equal_lowered(0);
    case PartTest::Ends:
      return text.size() >= part.size() && equal_lowered(text.size() - part.size());
    case PartTest::Contains: {
      // Searched where it stands, each place tested by its first byte lowered.
      if (text.size() > kAsciiContainsBytes) return std::nullopt;
      if (part.size() > text.size()) return false;
      if (part.empty()) return true;
      const char first = part[0];
      for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
        if (core::ascii_lower(text[i]) == first && equal_lowered(i)) return true;
      }
      return false;
    }
  }
  return std::nullopt;
}

// ---- RunTexts ----

namespace {
std::atomic<std::uint32_t> g_text_epochs{0};

std::uint32_t next_text_epoch() noexcept {
  // 0 is what a reader's memo holds before it has read anything.
  std::uint32_t e = g_text_epochs.fetch_add(1, std::memory_order_relaxed) + 1;
  while (e == 0) e = g_text_epochs.fetch_add(1, std::memory_order_relaxed) + 1;
  return e;
}
}  // namespace

RunTexts::RunTexts() : epoch_(next_text_epoch()) {}

void RunTexts::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t s : old) {
    if (s == 0) continue;
    const auto id = static_cast<std::uint32_t>(s) - 1;
    std::size_t at = hashes[id] & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

std::uint32_t RunTexts::add_at(std::size_t at, const std::string* text, const Probe& p) {
  const auto id = static_cast<std::uint32_t>(texts.size());
  texts.push_back(text);
  hashes.push_back(p.hash);
  shorts_.push_back(Short{p.head, p.tail, p.size});
  slots_[at] = (static_cast<std::uint64_t>(p.hash >> 32) << 32) | (std::uint64_t{id} + 1);
  return id;
}

std::uint32_t RunTexts::intern(const std::string& text, const Probe& p) {
  if (2 * (texts.size() + 1) > slots_.size()) grow();
  const std::size_t at = slot_of(text, p);
  if (slots_[at] != 0) return static_cast<std::uint32_t>(slots_[at]) - 1;
  return add_at(at, &text, p);
}

std::uint32_t RunTexts::intern(const std::string& text, std::size_t hash) {
  Probe p = probe(text);
  p.hash = hash;
  return intern(text, p);
}

std::pair<std::uint32_t, bool> RunTexts::intern_copy(std::string_view text, const Probe& p) {
  if (2 * (texts.size() + 1) > slots_.size()) grow();
  const std::size_t at = slot_of(text, p);
  if (slots_[at] != 0) return {static_cast<std::uint32_t>(slots_[at]) - 1, false};
  owned.push_back(std::make_unique<std::string>(text));
  return {add_at(at, owned.back().get(), p), true};
}

std::pair<std::uint32_t, bool> RunTexts::intern_copy(std::string_view text, std::size_t hash) {
  Probe p = probe(text);
  p.hash = hash;
  return intern_copy(text, p);
}

void RunTexts::clear() {
  texts.clear();
  owned.clear();
  hashes.clear();
  shorts_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
  epoch_ = next_text_epoch();
}

// ---- BatchColumn ----

std::size_t BatchColumn::size() const noexcept {
  switch (form) {
    case Form::Numbers: return numbers.size();
    case Form::Truth: return truth.size();
    case Form::Texts: return text_ids.size();
    case Form::Values: break;
  }
  return values.size();
}

FormulaValue BatchColumn::value(std::size_t i) const {
  switch (form) {
    case Form::Numbers: return blank[i] != 0 ? FormulaValue::blank() : FormulaValue::number(numbers[i]);
    case Form::Truth: return FormulaValue::boolean(truth[i] != 0);
    case Form::Texts:
      return text_ids[i] == RunTexts::kNoText ? FormulaValue::blank() : FormulaValue::text(*texts->texts[text_ids[i]]);
    case Form::Values: break;
  }
  return values[i];
}

bool BatchColumn::truthy(std::size_t i) const {
  switch (form) {
    case Form::Numbers: return blank[i] == 0 && numbers[i] != 0 && !std::isnan(numbers[i]);
    case Form::Truth: return truth[i] != 0;
    case Form::Texts: return text_ids[i] != RunTexts::kNoText && formula::formula_truthy(value(i));
    case Form::Values: break;
  }
  return formula::formula_truthy(values[i]);
}

// What one step that is worked out per distinct text gave for each text met: the texts are
// known by their bytes, so that the texts of every run find the results of earlier runs.
struct BatchScratch::TextResults {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // Held at most: past either, everything is forgotten before the next run's texts.
  static constexpr std::size_t kMostTexts = std::size_t{1} << 15;
  static constexpr std::size_t kMostBytes = std::size_t{2} << 20;

  std::uint64_t expr = 0;  ///< `BatchExpr::id_`
  std::size_t step = 0;
  std::string today;       ///< the context the results were worked out in
  std::string now;
  RunTexts inputs;                          ///< the texts met, copied
  std::vector<std::uint32_t> result_of;     ///< per text met, its result
  std::uint32_t blank_result = kNone;       ///< the result for blank
  std::vector<FormulaValue> results;
  std::vector<std::optional<QueryError>> errors;  ///< per result, the error instead of it
  std::vector<std::uint32_t> result_text;   ///< per result that is a text, its id in `texts`; else kNoText
  /// Per result, its kind (`FormulaValue::v.index()`) and its number or truth (0/1), else 0:
  /// a run's rows read these, a few bytes each, rather than the results themselves.
  std::vector<std::uint8_t> kinds;
  std::vector<double> scalars;
  std::size_t failures = 0;                 ///< results that are errors
  RunTexts texts;                           ///< the results that are texts, each once
  std::size_t bytes = 0;
  /// Per id of the operand's texts of epoch `operand_epoch`, its result (kNone where not known
  /// yet): an operand whose texts are kept from run to run finds each text's result by its id.
  std::vector<std::uint32_t> by_operand;
  std::uint32_t operand_epoch = 0;

  void forget() {
    by_operand.clear();
    operand_epoch = 0;
    inputs.clear();
    result_of.clear();
    blank_result = kNone;
    results.clear();
    errors.clear();
    result_text.clear();
    kinds.clear();
    scalars.clear();
    failures = 0;
    texts.clear();
    bytes = 0;
  }
  [[nodiscard]] bool full() const noexcept { return inputs.size() >= kMostTexts || bytes >= kMostBytes; }
  // Keeps a result; its index.
  std::uint32_t keep(EvalResult r) {
    const auto index = static_cast<std::uint32_t>(results.size());
    std::uint32_t text = RunTexts::kNoText;
    if (r && r->is_text()) {
      bytes += r->as_text().size();
      text = texts.intern_copy(r->as_text(), RunTexts::hash_of(r->as_text())).first;
    }
    result_text.push_back(text);
    if (r) {
      kinds.push_back(static_cast<std::uint8_t>(r->v.index()));
      scalars.push_back(r->is_number() ? r->as_number() : r->is_boolean() && r->as_boolean() ? 1.0 : 0.0);
      results.push_back(std::move(*r));
      errors.emplace_back();
    } else {
      kinds.push_back(0);
      scalars.push_back(0);
      results.emplace_back();
      errors.push_back(std::move(r.error()));
      ++failures;
    }
    return index;
  }
};

// The texts of one run column read as texts: kept, copied, from run to run while they are few,
// so that the steps and readers that key what they work out by text id find it again in the
// next run; a column of more distinct texts than that is read run by run, borrowed.
struct BatchScratch::ColumnTexts {
  static constexpr std::size_t kMostTexts = TextResults::kMostTexts;
  static constexpr std::size_t kMostBytes = TextResults::kMostBytes;

  RunTexts texts;
  std::size_t bytes = 0;
  bool borrowed = false;  ///< once the texts outgrew what is kept

  // Called before each run.
  void start_run() {
    if (borrowed) {
      texts.clear();
    } else if (texts.size() >= kMostTexts || bytes >= kMostBytes) {
      texts.clear();
      borrowed = true;
    }
  }
};

BatchScratch::BatchScratch() = default;
BatchScratch::~BatchScratch() = default;

// ---- Texts against a constant text ----

// A text compared with a constant text as `compare_formula_values` orders them, worked out on the
// stored text's bytes where both are ASCII: both trimmed of white space, characters without a
// weight skipped, letters folded to one weight, the weights compared in turn. That is the
// collation's own order on ASCII, whose accents and (folded) cases all weigh alike.
class TextOrder {
 public:
  explicit TextOrder(const std::string& constant) {
    // Two texts that read as dates compare by their normal forms: those stay with the general way.
    if (formula::date_reading(FormulaValue::text(constant))) return;
    const std::string_view trimmed = core::trim_js_space(constant);
    if (!core::is_ascii(trimmed)) return;
    for (const char c : trimmed) {
      if (const std::uint8_t w = ascii_collation_weights()[static_cast<unsigned char>(c)]) constant_.push_back(w);
    }
    usable_ = true;
  }

  [[nodiscard]] bool usable() const noexcept { return usable_; }

  /// The order of `text` (not empty) against the constant: -1, 0 or 1; 2 where it is not ASCII
  /// up to the point that decides it. Most texts differ from the constant at their first
  /// letters: the walk stops there.
  [[nodiscard]] int order(std::string_view text) const noexcept {
    const std::array<std::uint8_t, 128>& weight = *weights_;
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_ascii_space(text[begin])) ++begin;
    while (end > begin && is_ascii_space(text[end - 1])) --end;
    std::size_t j = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) return 2;  // perhaps white space that trimming would take off
      const std::uint8_t w = weight[c];
      if (w == 0) continue;
      if (j == constant_.size()) return 1;
      if (w != constant_[j]) return w < constant_[j] ? -1 : 1;
      ++j;
    }
    return j == constant_.size() ? 0 : -1;
  }

 private:
  static bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

  std::vector<std::uint8_t> constant_;  ///< the trimmed constant's weights, skipped ones left out
  /// `ascii_collation_weights()`, held: fetched once per text, it cost a call and a guard test.
  const std::array<std::uint8_t, 128>* weights_ = &ascii_collation_weights();
  bool usable_ = false;
};

// ---- The compiled steps ----

struct BatchExpr::Step {
  enum class Kind : std::uint8_t {
    Load,         ///< the run's column at `position`
    Const,        ///< `constant`
    Strict,       ///< a node whose operands are all evaluated, in order: `shadow` over their values
    AndOr,        ///< the operators AND and OR: the right side only where the left did not settle
    Lazy,         ///< a lazy function (`lazy`)
    RowFallback,  ///< `expr` by the row evaluator on the row built of the run
  };
  /// A batch form of a strict step for inputs of numbers.
  enum class Fast : std::uint8_t { None, Arith, Compare, Between, Not, Negate, IsNull, Mod, Abs, Part, In, Len };

  Kind kind = Kind::Const;
  Fast fast = Fast::None;
  const BoundExpr* expr = nullptr;
  std::size_t position = 0;
  const FormulaValue* constant = nullptr;
  std::unique_ptr<RunTexts> constant_texts;  ///< a text constant's one text
  std::vector<std::uint32_t> operands;       ///< steps of the node's operands, in evaluation order
  /// The node itself with its k-th operand that is no constant replaced by column k: evaluated
  /// by the row evaluator on a row of the operands' values, it is the node's value.
  BoundExpr shadow;
  formula::BinaryOp op = formula::BinaryOp::Add;
  formula::LazyForm lazy = formula::LazyForm::If;
  bool negated = false;
  /// No row can fail on it and it costs little on any row: a lazy form whose parts are all so
  /// may evaluate them on every row and choose, as no error can show where it should not.
  bool cheap = false;
  PartTest part_test = PartTest::Starts;  ///< Part: the test, against the constant `part`
  std::string part;                      ///< lower-cased as the function lowers it
  /// Compare of a column with a constant text: that text's order, the column on the left when
  /// `text_left`.
  std::shared_ptr<const TextOrder> text_order;
  bool text_left = true;
  std::shared_ptr<const ConstantMatch> match;  ///< In: its constants
};

BatchExpr::BatchExpr() = default;
BatchExpr::~BatchExpr() = default;
BatchExpr::BatchExpr(BatchExpr&&) noexcept = default;
BatchExpr& BatchExpr::operator=(BatchExpr&&) noexcept = default;

namespace {

using Step = BatchExpr::Step;
using Form = BatchColumn::Form;
using formula::BinaryOp;
using ErrorAt = std::optional<std::pair<std::uint32_t, QueryError>>;

// Deeper nodes are evaluated row by row: the row evaluator walks any depth without recursion.
constexpr int kMaxBatchDepth = 64;
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
// IF, CASE and SWITCH choose among at most this many parts by a byte per entry.
constexpr std::size_t kMostChoices = 250;

// What the nodes of `e` need of a run and whether a row could fail on them (a strict call the
// row evaluator cannot make). Walked without recursion, for trees of any depth.
struct ExprNeeds {
  std::vector<std::size_t> positions;  ///< ascending, each once
  bool may_fail = false;
};
ExprNeeds needs_of(const BoundExpr& e) {
  ExprNeeds needs;
  std::vector<const BoundExpr*> todo{&e};
  while (!todo.empty()) {
    const BoundExpr* cur = todo.back();
    todo.pop_back();
    if (const auto* call = std::get_if<bound::Call>(&cur->node)) {
      if (call_can_fail(*call)) needs.may_fail = true;
    }
    if (const auto* column = std::get_if<bound::Column>(&cur->node)) needs.positions.push_back(column->index);
    for (const BoundExpr* child : bound_children(*cur)) todo.push_back(child);
  }
  std::sort(needs.positions.begin(), needs.positions.end());
  needs.positions.erase(std::unique(needs.positions.begin(), needs.positions.end()), needs.positions.end());
  return needs;
}

// The functions that have a batch form: numbers over doubles, texts once per distinct text.
bool has_batch_form(std::string_view name) noexcept {
  static constexpr std::string_view kNames[] = {"MOD",  "ABS",   "ROUND", "LEN",        "LEFT",     "RIGHT",   "MID",
                                                "UPPER", "LOWER", "TRIM", "STARTSWITH", "ENDSWITH", "CONTAINS", "NOT"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// `e` with each operand that is not a constant replaced by the next column, in evaluation order.
BoundExpr shadow_of(const BoundExpr& e) {
  std::size_t next = 0;
  const auto operand = [&](const BoundExpr& child) {
    if (const auto* c = std::get_if<bound::Const>(&child.node)) return BoundExpr::constant(c->value);
    return BoundExpr::column(next++);
  };
  if (const auto* u = std::get_if<bound::Unary>(&e.node)) return BoundExpr(bound::Unary{u->op, box(operand(*u->operand))});
  if (const auto* b = std::get_if<bound::Binary>(&e.node)) {
    BoundExpr left = operand(*b->left);
    return BoundExpr(bound::Binary{b->op, box(std::move(left)), box(operand(*b->right))});
  }
  if (const auto* call = std::get_if<bound::Call>(&e.node)) {
    bound::Call out{call->name, {}, call->function};
    for (const BoundExpr& a : call->args) out.args.push_back(operand(a));
    return BoundExpr(std::move(out));
  }
  if (const auto* in = std::get_if<bound::In>(&e.node)) {
    bound::In out;
    out.tested = box(operand(*in->tested));
    for (const BoundExpr& item : in->items) out.items.push_back(operand(item));
    out.negated = in->negated;
    out.values = in->values;
    return BoundExpr(std::move(out));
  }
  if (const auto* b = std::get_if<bound::Between>(&e.node)) {
    BoundExpr tested = operand(*b->tested);
    BoundExpr low = operand(*b->low);
    return BoundExpr(bound::Between{box(std::move(tested)), box(std::move(low)), box(operand(*b->high)), b->negated});
  }
  const auto& n = std::get<bound::IsNull>(e.node);
  return BoundExpr(bound::IsNull{box(operand(*n.operand)), n.negated});
}

struct Compiler {
  std::vector<Step>& steps;
  bool& fully_batched;
  bool& cannot_fail;

  std::uint32_t add(Step step) {
    steps.push_back(std::move(step));
    return static_cast<std::uint32_t>(steps.size() - 1);
  }

  std::uint32_t fallback(const BoundExpr& e) {
    Step s;
    s.kind = Step::Kind::RowFallback;
    s.expr = &e;
    fully_batched = false;
    if (needs_of(e).may_fail) cannot_fail = false;
    return add(std::move(s));
  }

  // A comparison of a column with a constant text that is not empty: ordered on the stored
  // texts where it can be.
  static void text_order_of(const bound::Binary& b, Step& s) {
    const bool left_column = std::holds_alternative<bound::Column>(b.left->node);
    const BoundExpr& other = left_column ? *b.right : *b.left;
    if (!left_column && !std::holds_alternative<bound::Column>(b.right->node)) return;
    const auto* c = std::get_if<bound::Const>(&other.node);
    if (c == nullptr || !c->value.is_text() || c->value.is_empty()) return;
    auto order = std::make_shared<const TextOrder>(c->value.as_text());
    if (!order->usable()) return;
    s.text_order = std::move(order);
    s.text_left = left_column;
  }

  // Whether a step of this kind, its operands cheap, is cheap: the operators and the numeric
  // functions never fail and cost one loop over numbers; a lazy form of cheap parts is cheap.
  static bool cheap_kind(const Step& s) {
    switch (s.kind) {
      case Step::Kind::Load:
      case Step::Kind::Const:
      case Step::Kind::AndOr:
      case Step::Kind::Lazy: return true;
      case Step::Kind::Strict:
        return s.fast != Step::Fast::None && s.fast != Step::Fast::Part && s.fast != Step::Fast::In;
      case Step::Kind::RowFallback: break;
    }
    return false;
  }

  std::uint32_t node(const BoundExpr& e, int depth) {
    if (depth > kMaxBatchDepth) return fallback(e);
    Step s;
    s.expr = &e;
    s.cheap = true;  // a constant or a column
    if (const auto* c = std::get_if<bound::Const>(&e.node)) {
      s.kind = Step::Kind::Const;
      s.constant = &c->value;
      if (c->value.is_text()) {
        s.constant_texts = std::make_unique<RunTexts>();
        s.constant_texts->intern(c->value.as_text());
      }
      return add(std::move(s));
    }
    if (const auto* col = std::get_if<bound::Column>(&e.node)) {
      s.kind = Step::Kind::Load;
      s.position = col->index;
      return add(std::move(s));
    }
    if (const auto* in = std::get_if<bound::In>(&e.node)) {
      for (const BoundExpr& item : in->items) {
        if (!std::holds_alternative<bound::Const>(item.node)) return fallback(e);
      }
    }
    s.kind = Step::Kind::Strict;
    if (const auto* u = std::get_if<bound::Unary>(&e.node)) {
      s.fast = u->op == formula::UnaryOp::Not ? Step::Fast::Not : Step::Fast::Negate;
    } else if (const auto* b = std::get_if<bound::Binary>(&e.node)) {
      s.op = b->op;
      if (b->op == BinaryOp::And || b->op == BinaryOp::Or) {
        s.kind = Step::Kind::AndOr;
      } else if (is_arithmetic(b->op)) {
        s.fast = Step::Fast::Arith;
      } else if (formula::comparison_holds(b->op, formula::ValueOrder::Equal)) {
        s.fast = Step::Fast::Compare;
        text_order_of(*b, s);
      }
    } else if (const auto* call = std::get_if<bound::Call>(&e.node)) {
      if (const auto lazy = formula::lazy_form_of(call->name)) {
        s.kind = Step::Kind::Lazy;
        s.lazy = *lazy;
      } else if (call_can_fail(*call)) {
        cannot_fail = false;
        fully_batched = false;
      } else {
        if (!has_batch_form(call->name)) fully_batched = false;
        if (call->name == "MOD") s.fast = Step::Fast::Mod;
        if (call->name == "ABS") s.fast = Step::Fast::Abs;
        // Called with its one argument (else it fails), NOT is the operator.
        if (call->name == "NOT") s.fast = Step::Fast::Not;
        if (call->name == "LEN" && call->args.size() == 1) s.fast = Step::Fast::Len;
        const std::optional<PartTest> test = call->name == "STARTSWITH" ? std::optional(PartTest::Starts)
                                             : call->name == "ENDSWITH" ? std::optional(PartTest::Ends)
                                             : call->name == "CONTAINS" ? std::optional(PartTest::Contains)
                                                                        : std::nullopt;
        if (const auto* part = std::get_if<bound::Const>(&call->args.back().node); test && part != nullptr) {
          s.fast = Step::Fast::Part;
          s.part_test = *test;
          s.part = core::lower_case(formula::formula_value_text(part->value));
        }
      }
    } else if (const auto* in = std::get_if<bound::In>(&e.node)) {
      // Its items are constants (else it fell back above).
      std::vector<const FormulaValue*> items;
      for (const BoundExpr& item : in->items) items.push_back(&std::get<bound::Const>(item.node).value);
      s.fast = Step::Fast::In;
      s.negated = in->negated;
      s.match = std::make_shared<const ConstantMatch>(items, in->values.get());
    } else if (const auto* between = std::get_if<bound::Between>(&e.node)) {
      s.fast = Step::Fast::Between;
      s.negated = between->negated;
    } else if (const auto* n = std::get_if<bound::IsNull>(&e.node)) {
      s.fast = Step::Fast::IsNull;
      s.negated = n->negated;
    }
    for (const BoundExpr* child : bound_children(e)) s.operands.push_back(node(*child, depth + 1));
    if (s.kind == Step::Kind::Strict) s.shadow = shadow_of(e);
    s.cheap = cheap_kind(s) && std::ranges::all_of(s.operands, [&](std::uint32_t o) { return steps[o].cheap; });
    return add(std::move(s));
  }
};

// Keeps the error of the lower row; of one row, the one met first.
void keep_lowest(ErrorAt& at, const ErrorAt& other) {
  if (other && (!at || other->first < at->first)) at = other;
}
void keep_lowest(ErrorAt& at, std::uint32_t row, const QueryError& error) {
  if (!at || row < at->first) at = std::pair{row, error};
}

void reset(BatchColumn& c, Form form, std::size_t n) {
  c.form = form;
  c.first_error.reset();
  c.texts = nullptr;
  switch (form) {
    case Form::Numbers:
      c.numbers.resize(n);
      c.blank.assign(n, 0);
      break;
    case Form::Truth: c.truth.resize(n); break;
    case Form::Texts: c.text_ids.resize(n); break;
    case Form::Values: c.values.assign(n, FormulaValue{}); break;
  }
}

bool is_empty_at(const BatchColumn& c, std::size_t i) {
  switch (c.form) {
    case Form::Numbers: return c.blank[i] != 0;
    case Form::Truth: return false;
    case Form::Texts: return c.text_ids[i] == RunTexts::kNoText || c.texts->texts[c.text_ids[i]]->empty();
    case Form::Values: break;
  }
  return c.values[i].is_empty();
}

// The values `at(0)` to `at(n - 1)` as numbers or as booleans side by side into `out`, where
// every one of them is a number or blank, or every one a boolean; false (nothing written) where
// they are not.
template <class At>
bool narrow_into(BatchColumn& out, std::size_t n, const At& at) {
  bool numbers = true;
  bool truth = n != 0;
  for (std::size_t i = 0; i < n && (numbers || truth); ++i) {
    const FormulaValue& v = at(i);
    numbers = numbers && (v.is_number() || v.is_blank());
    truth = truth && v.is_boolean();
  }
  if (numbers) {
    out.numbers.resize(n);
    out.blank.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const FormulaValue& v = at(i);
      out.blank[i] = v.is_blank() ? 1 : 0;
      out.numbers[i] = v.is_blank() ? 0.0 : v.as_number();
    }
    out.form = Form::Numbers;
  } else if (truth) {
    out.truth.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.truth[i] = at(i).as_boolean() ? 1 : 0;
    out.form = Form::Truth;
  } else {
    return false;
  }
  out.texts = nullptr;
  return true;
}

// A column of values in the narrowest form that holds them.
void narrow(BatchColumn& c) {
  (void)narrow_into(c, c.values.size(), [&](std::size_t i) -> const FormulaValue& { return c.values[i]; });
}

// A number operand's reading at entry i: NaN for none (blank, or a double that is not finite).
double reading_at(const BatchColumn& c, std::size_t i) noexcept {
  const double x = c.numbers[i];
  return c.blank[i] != 0 || !std::isfinite(x) ? kNone : x;
}

double constant_reading(const FormulaValue& v) {
  const std::optional<double> x = formula::number_reading(v);
  return x ? *x : kNone;
}

}  // namespace

BatchExpr BatchExpr::compile(const BoundExpr& expr) {
  static std::atomic<std::uint64_t> compiled{0};
  BatchExpr out;
  out.id_ = ++compiled;
  Compiler c{out.steps_, out.fully_batched_, out.cannot_fail_};
  c.node(expr, 0);
  out.positions_ = needs_of(expr).positions;
  return out;
}

// One evaluation of a compiled expression over one run.
struct BatchEvaluation {
  const BatchExpr& expr;
  const ColumnRun& run;
  const formula::EvalContext& context;
  BatchScratch& scratch;

  // A column for an operand, given back when the holder goes.
  struct Held {
    BatchScratch* scratch = nullptr;
    std::unique_ptr<BatchColumn> column;
    Held(BatchScratch& s) : scratch(&s) {  // NOLINT(google-explicit-constructor)
      if (s.free_.empty()) {
        column = std::make_unique<BatchColumn>();
      } else {
        column = std::move(s.free_.back());
        s.free_.pop_back();
      }
    }
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) noexcept = default;
    ~Held() {
      if (column) scratch->free_.push_back(std::move(column));
    }
    BatchColumn& operator*() const { return *column; }
    BatchColumn* operator->() const { return column.get(); }
  };

  // An operand of a strict step: a constant, or the column it evaluated to.
  struct Operand {
    const FormulaValue* constant = nullptr;
    const BatchColumn* column = nullptr;
    double reading = kNone;  ///< a constant's number reading, read once for the whole batch
    [[nodiscard]] bool numbers() const { return column != nullptr && column->form == Form::Numbers; }
    [[nodiscard]] FormulaValue value(std::size_t i) const { return constant != nullptr ? *constant : column->value(i); }
  };

  // Entries of `column` (null: blank) placed at `at` of the result; entry `from[j]`, or `j`
  // where `from` is empty.
  struct Part {
    const BatchColumn* column = nullptr;
    std::vector<std::uint32_t> at;
    std::vector<std::uint32_t> from;
    [[nodiscard]] std::size_t entry(std::size_t j) const { return from.empty() ? j : from[j]; }
  };

  void eval(std::uint32_t index, std::span<const std::uint32_t> sel, BatchColumn& out) {
    const Step& step = expr.steps_[index];
    switch (step.kind) {
      case Step::Kind::Load: return load(step, sel, out);
      case Step::Kind::Const: return constant(step, sel.size(), out);
      case Step::Kind::Strict: return strict(step, sel, out);
      case Step::Kind::AndOr: return and_or(step, sel, out);
      case Step::Kind::Lazy: return lazy(step, sel, out);
      case Step::Kind::RowFallback: return row_fallback(step, sel, out);
    }
  }

  void load(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
    const std::size_t n = sel.size();
    const std::optional<std::size_t> c = run_column_at(run, step.position);
    if (!c) {
      reset(out, Form::Numbers, n);
      std::fill(out.blank.begin(), out.blank.end(), 1);
      return;
    }
    if (const double* x = run.numbers_of(*c)) {
      reset(out, Form::Numbers, n);
      // A selection of every row from its first to its last (a whole run, mostly) is copied.
      if (n != 0 && sel[n - 1] - sel[0] + 1 == n) {
        std::copy_n(x + sel[0], n, out.numbers.data());
      } else {
        for (std::size_t i = 0; i < n; ++i) out.numbers[i] = x[sel[i]];
      }
      return;
    }
    const FormulaValue* v = run.columns[*c].data();
    const auto at = [&](std::size_t i) -> const FormulaValue& { return v[sel[i]]; };
    out.first_error.reset();
    if (narrow_into(out, n, at)) return;
    bool texts = true;
    for (std::size_t i = 0; i < n && texts; ++i) texts = at(i).is_text() || at(i).is_blank();
    if (texts) {
      if (scratch.column_texts_.size() <= *c) scratch.column_texts_.resize(*c + 1);
      auto& kept = scratch.column_texts_[*c];
      if (!kept) kept = std::make_unique<BatchScratch::ColumnTexts>();
      reset(out, Form::Texts, n);
      out.texts = &kept->texts;
      intern_texts(*kept, n, at, out.text_ids.data());
    } else {
      reset(out, Form::Values, n);
      for (std::size_t i = 0; i < n; ++i) out.values[i] = v[sel[i]];
    }
  }

  // The ids in `kept` of the texts or blanks `at(i)`, i below n, into `ids`. The probes of the
  // rows a few ahead are made first and their slots asked for, and halfway there the texts
  // those slots name, so that the lookups' misses overlap.
  template <class At>
  static void intern_texts(BatchScratch::ColumnTexts& kept, std::size_t n, const At& at, std::uint32_t* ids) {
    constexpr std::size_t kAhead = 16;
    constexpr std::size_t kHalf = kAhead / 2;
    std::array<RunTexts::Probe, kAhead> probes;
    RunTexts& t = kept.texts;
    const auto ask = [&](std::size_t i) {
      const FormulaValue& x = at(i);
      if (x.is_blank()) return;
      RunTexts::probe_into(x.as_text(), probes[i % kAhead]);
      t.prefetch(probes[i % kAhead].hash);
    };
    for (std::size_t i = 0; i < std::min(n, kAhead); ++i) ask(i);
    for (std::size_t i = 0; i < std::min(n, kHalf); ++i) {
      if (!at(i).is_blank()) t.prefetch_text(probes[i % kAhead].hash);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kHalf < n && !at(i + kHalf).is_blank()) t.prefetch_text(probes[(i + kHalf) % kAhead].hash);
      const FormulaValue& x = at(i);
      if (x.is_blank()) {
        ids[i] = RunTexts::kNoText;
      } else if (const std::uint32_t known = t.find(x.as_text(), probes[i % kAhead]); known != RunTexts::kNoText) {
        ids[i] = known;
      } else if (kept.borrowed) {
        ids[i] = t.intern(x.as_text(), probes[i % kAhead]);
      } else {
        ids[i] = t.intern_copy(x.as_text(), probes[i % kAhead]).first;
        kept.bytes += x.as_text().size();
      }
      if (i + kAhead < n) ask(i + kAhead);
    }
  }

  static void constant(const Step& step, std::size_t n, BatchColumn& out) {
    const FormulaValue& k = *step.constant;
    if (k.is_text()) {
      reset(out, Form::Texts, n);
      out.texts = step.constant_texts.get();
      std::fill(out.text_ids.begin(), out.text_ids.end(), 0);
    } else if (k.is_boolean()) {
      reset(out, Form::Truth, n);
      std::fill(out.truth.begin(), out.truth.end(), k.as_boolean() ? 1 : 0);
    } else {
      reset(out, Form::Numbers, n);
      std::fill(out.blank.begin(), out.blank.end(), k.is_blank() ? 1 : 0);
      std::fill(out.numbers.begin(), out.numbers.end(), k.is_blank() ? 0.0 : k.as_number());
    }
  }

  // ---- Strict steps ----

  void strict(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
    if (step.fast == Step::Fast::Part && part_in_run(step, sel, out)) return;
    if (step.text_order && text_compare_in_run(step, sel, out)) return;
    if (step.fast == Step::Fast::IsNull && is_null_in_run(step, sel, out)) return;
    if (step.fast == Step::Fast::In && in_in_run(step, sel, out)) return;
    if (step.fast == Step::Fast::Len && len_in_run(step, sel, out)) return;
    std::vector<Held> held;
    std::vector<Operand> operands;
    held.reserve(step.operands.size());
    ErrorAt errors;
    for (const std::uint32_t o : step.operands) {
      const Step& operand = expr.steps_[o];
      if (operand.kind == Step::Kind::Const) {
        operands.push_back({operand.constant, nullptr, constant_reading(*operand.constant)});
        continue;
      }
      held.emplace_back(scratch);
      eval(o, sel, *held.back());
      keep_lowest(errors, held.back()->first_error);
      operands.push_back({nullptr, held.back().column.get(), kNone});
    }
    if (!fast(step, operands, sel.size(), out)) {
      if (held.size() == 1 && held[0]->form == Form::Texts) {
        per_text(step, *held[0], sel, out);
      } else {
        per_row(step, held, sel, out);
      }
    }
    ErrorAt own = std::move(out.first_error);
    keep_lowest(errors, own);
    out.first_error = std::move(errors);
  }

  // The batch forms over numbers; false where the operands' forms have none.
  bool fast(const Step& step, std::span<const Operand> ops, std::size_t n, BatchColumn& out) {
    const auto numeric = [&](const Operand& o) {
      return o.numbers() || (o.constant != nullptr && (o.constant->is_number() || o.constant->is_blank()));
    };
    // Operand o's number reading at i (NaN for none).
    const auto read = [](const Operand& o, std::size_t i) {
      return o.constant != nullptr ? o.reading : reading_at(*o.column, i);
    };
    switch (step.fast) {
      case Step::Fast::None:
      case Step::Fast::Part:
      case Step::Fast::Len: return false;
      case Step::Fast::IsNull: {
        const Operand& o = ops[0];
        reset(out, Form::Truth, n);
        for (std::size_t i = 0; i < n; ++i) {
          const bool empty = o.constant != nullptr ? o.constant->is_empty() : is_empty_at(*o.column, i);
          out.truth[i] = empty != step.negated ? 1 : 0;
        }
        return true;
      }
      case Step::Fast::Not: {
        const Operand& o = ops[0];
        reset(out, Form::Truth, n);
        if (o.constant != nullptr) {
          std::fill(out.truth.begin(), out.truth.end(), formula::formula_truthy(*o.constant) ? 0 : 1);
        } else if (o.column->form == Form::Truth) {
          for (std::size_t i = 0; i < n; ++i) out.truth[i] = o.column->truth[i] ^ 1;
        } else {
          for (std::size_t i = 0; i < n; ++i) out.truth[i] = o.column->truthy(i) ? 0 : 1;
        }
        return true;
      }
      case Step::Fast::In: {
        // Texts are looked up once per distinct text (`per_text`), other values by the row.
        const Operand& o = ops[0];
        if (!o.numbers() && o.constant == nullptr) return false;
        reset(out, Form::Truth, n);
        if (o.constant != nullptr) {
          std::fill(out.truth.begin(), out.truth.end(), step.match->contains(*o.constant) != step.negated ? 1 : 0);
          return true;
        }
        step.match->contains_numbers(o.column->numbers.data(), o.column->blank.data(), n, out.truth.data());
        if (step.negated) {
          for (std::size_t i = 0; i < n; ++i) out.truth[i] ^= 1;
        }
        return true;
      }
      case Step::Fast::Negate:
      case Step::Fast::Abs: {
        const Operand& o = ops[0];
        if (!o.numbers()) return false;
        reset(out, Form::Numbers, n);
        if (step.fast == Step::Fast::Abs) {
          over_numbers(*o.column, n, out, [](double x) { return std::fabs(x); });
        } else {
          over_numbers(*o.column, n, out, [](double x) { return -x; });
        }
        return true;
      }
      case Step::Fast::Arith:
      case Step::Fast::Mod: {
        if (ops.size() != 2 || !numeric(ops[0]) || !numeric(ops[1])) return false;
        reset(out, Form::Numbers, n);
        if (arithmetic_loops(step, ops, n, out)) return true;
        const bool mod = step.fast == Step::Fast::Mod;
        for (std::size_t i = 0; i < n; ++i) {
          const double x = read(ops[0], i);
          const double y = read(ops[1], i);
          double r = kNone;
          if (!std::isnan(x) && !std::isnan(y)) r = mod ? formula::mod_number(x, y) : formula::number_operator(step.op, x, y);
          const bool none = !std::isfinite(r);
          out.blank[i] = none ? 1 : 0;
          out.numbers[i] = none ? 0.0 : r;
        }
        return true;
      }
      case Step::Fast::Compare:
      case Step::Fast::Between: {
        for (const Operand& o : ops) {
          if (!numeric(o)) return false;
        }
        reset(out, Form::Truth, n);
        if (step.fast == Step::Fast::Compare && comparison_loops(step, ops, n, out)) return true;
        for (std::size_t i = 0; i < n; ++i) {
          const double x = read(ops[0], i);
          const double y = read(ops[1], i);
          const double z = ops.size() > 2 ? read(ops[2], i) : 0.0;
          bool holds = false;
          if (!std::isnan(x) && !std::isnan(y) && !std::isnan(z)) {
            holds = step.fast == Step::Fast::Compare ? numbers_hold(step.op, x, y) : ((x >= y && x <= z) != step.negated);
          } else {
            holds = general_comparison(step, ops, i);
          }
          out.truth[i] = holds ? 1 : 0;
        }
        return true;
      }
    }
    return false;
  }

  // An operand of numbers as the loops read it: a column's doubles with its blanks, a column
  // without blanks, or a constant's finite reading. `none(i)`: no number there (blank or not
  // finite), which the row evaluator reads as blank.
  // `every_number(n)`: no entry below n is none, looked over at once.
  struct BlankedReader {
    const double* x;
    const std::uint8_t* blank;
    [[nodiscard]] double at(std::size_t i) const { return x[i]; }
    [[nodiscard]] bool none(std::size_t i) const { return (blank[i] != 0) | !std::isfinite(x[i]); }
    [[nodiscard]] static bool every_number(std::size_t) { return false; }
  };
  struct UnblankedReader {
    const double* x;
    [[nodiscard]] double at(std::size_t i) const { return x[i]; }
    [[nodiscard]] bool none(std::size_t i) const { return !std::isfinite(x[i]); }
    [[nodiscard]] bool every_number(std::size_t n) const { return all_finite(x, n); }
  };
  struct ConstantReader {
    double x;
    [[nodiscard]] double at(std::size_t) const { return x; }
    [[nodiscard]] static bool none(std::size_t) { return false; }
    [[nodiscard]] static bool every_number(std::size_t) { return true; }
  };

  // Whether none of x[0] to x[n - 1] is an infinity or NaN. An exponent of all ones, plus one in
  // its lowest bit, carries into the top bit, which no other exponent reaches: one OR over the
  // words, with no branch, which the compiler runs over several at once.
  static bool all_finite(const double* x, std::size_t n) noexcept {
    constexpr std::uint64_t kExponent = 0x7FF0000000000000ull;
    constexpr std::uint64_t kExponentOne = std::uint64_t{1} << 52;
    std::uint64_t carried = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, x + i, sizeof bits);
      carried |= (bits & kExponent) + kExponentOne;
    }
    return (carried >> 63) == 0;
  }

  // `f` called with the reader of operand `o` of a batch of `n`; false (nothing called) for a
  // constant with no finite reading.
  template <class F>
  static bool with_reader(const Operand& o, std::size_t n, const F& f) {
    if (o.constant != nullptr) {
      if (!std::isfinite(o.reading)) return false;
      f(ConstantReader{o.reading});
      return true;
    }
    const BatchColumn& c = *o.column;
    // The blanks are read only where the column has some.
    if (n == 0 || std::memchr(c.blank.data(), 1, n) == nullptr) {
      f(UnblankedReader{c.numbers.data()});
    } else {
      f(BlankedReader{c.numbers.data(), c.blank.data()});
    }
    return true;
  }

  // `op` of each entry of the readers into `out`, blank where an operand or the result is no
  // finite number, as the row evaluator's arithmetic reads them.
  template <class X, class Y, class Op>
  static void numbers_op(const X& x, const Y& y, std::size_t n, BatchColumn& out, const Op& op) {
    // The result's column is no operand's: with that said, a loop of the operator alone runs over
    // several entries at once. Where it and the operands then hold only numbers, that is the answer,
    // `reset` having left no blank; the loop that tests each entry (far slower) only otherwise.
    double* __restrict r = out.numbers.data();
    std::uint8_t* blank = out.blank.data();
    if (x.every_number(n) && y.every_number(n)) {
      for (std::size_t i = 0; i < n; ++i) r[i] = op(x.at(i), y.at(i));
      if (all_finite(r, n)) return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double v = op(x.at(i), y.at(i));
      const bool none = x.none(i) | y.none(i) | !std::isfinite(v);
      r[i] = none ? 0.0 : v;
      blank[i] = none ? 1 : 0;
    }
  }

  // `op` of each entry of one column of numbers, as `numbers_op`.
  template <class Op>
  static void over_numbers(const BatchColumn& c, std::size_t n, BatchColumn& out, const Op& op) {
    numbers_op(BlankedReader{c.numbers.data(), c.blank.data()}, ConstantReader{0.0}, n, out,
               [&](double x, double) { return op(x); });
  }

  // + - * / and MOD of two operands of numbers, one loop per operator with no call per row; false
  // where an operand is a constant that reads as no finite number (the general loop then).
  static bool arithmetic_loops(const Step& step, std::span<const Operand> ops, std::size_t n, BatchColumn& out) {
    if (step.fast == Step::Fast::Arith && step.op == BinaryOp::Power) return false;
    bool read = false;
    const auto both = [&](const auto& op) {
      read = with_reader(ops[0], n, [&](const auto& x) {
        read = with_reader(ops[1], n, [&](const auto& y) { numbers_op(x, y, n, out, op); });
      }) && read;
    };
    if (step.fast == Step::Fast::Mod) {
      both([](double x, double y) { return formula::mod_number(x, y); });
      return read;
    }
    switch (step.op) {
      case BinaryOp::Add: both([](double x, double y) { return x + y; }); break;
      case BinaryOp::Subtract: both([](double x, double y) { return x - y; }); break;
      case BinaryOp::Multiply: both([](double x, double y) { return x * y; }); break;
      // Division by zero gives an infinity or NaN, which is blank as the operator's NaN is.
      case BinaryOp::Divide: both([](double x, double y) { return x / y; }); break;
      default: return false;
    }
    return read;
  }

  // A comparison of two operands of numbers: one loop per operator where both are numbers, the
  // entries without a number then compared as the row evaluator compares them. False where an
  // operand is a constant that reads as no finite number.
  static bool comparison_loops(const Step& step, std::span<const Operand> ops, std::size_t n, BatchColumn& out) {
    bool read = false;
    const auto both = [&](const auto& holds) {
      read = with_reader(ops[0], n, [&](const auto& x) {
        read = with_reader(ops[1], n, [&](const auto& y) {
          std::uint8_t* truth = out.truth.data();
          bool none = false;
          for (std::size_t i = 0; i < n; ++i) {
            truth[i] = holds(x.at(i), y.at(i)) ? 1 : 0;
            none |= x.none(i) | y.none(i);
          }
          if (!none) return;
          for (std::size_t i = 0; i < n; ++i) {
            if (x.none(i) | y.none(i)) truth[i] = general_comparison(step, ops, i) ? 1 : 0;
          }
        });
      }) && read;
    };
    switch (step.op) {
      case BinaryOp::Equal: both([](double x, double y) { return x == y; }); break;
      case BinaryOp::NotEqual: both([](double x, double y) { return x != y; }); break;
      case BinaryOp::Less: both([](double x, double y) { return x < y; }); break;
      case BinaryOp::LessOrEqual: both([](double x, double y) { return x <= y; }); break;
      case BinaryOp::Greater: both([](double x, double y) { return x > y; }); break;
      case BinaryOp::GreaterOrEqual: both([](double x, double y) { return x >= y; }); break;
      default: return false;
    }
    return read;
  }

  // A text test of a run's column of values against a constant part, read where the texts stand:
  // an ASCII text tested in place, anything else by the function. False where the column is not
  // in the run as values.
  // The run's column of values that `operand` loads; null where it is no load of one (a column of
  // doubles, or none in the run).
  const FormulaValue* values_in_run(const Step& operand) const {
    if (operand.kind != Step::Kind::Load) return nullptr;
    const std::optional<std::size_t> c = run_column_at(run, operand.position);
    return c && run.numbers_of(*c) == nullptr ? run.columns[*c].data() : nullptr;
  }

  bool part_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
    const FormulaValue* v = values_in_run(expr.steps_[step.operands[0]]);
    if (v == nullptr) return false;
    const std::size_t n = sel.size();
    reset(out, Form::Truth, n);
    scratch.operands_.resize(1);
    for (std::size_t i = 0; i < n; ++i) {
      const FormulaValue& x = v[sel[i]];
      const auto* text = std::get_if<std::string>(&x.v);
      std::optional<bool> holds =
          text != nullptr && core::is_ascii(*text) ? ascii_part_test(step.part_test, *text, step.part) : std::nullopt;
      if (!holds) {
        // The call can be made (a Part step's is), so it gives a boolean.
        scratch.operands_[0] = x;
        const EvalResult r = eval_query_expr(step.shadow, scratch.operands_, context);
        holds = r && formula::formula_truthy(*r);
      }
      out.truth[i] = *holds ? 1 : 0;
    }
    return true;
  }

  // LEN of a run's column of values, measured where the texts stand: interning every row's text
  // only to find its length once per distinct text costs several times the measuring. Anything
  // but a text goes to the function. False where the column is not in the run as values.
  bool len_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
    const FormulaValue* v = values_in_run(expr.steps_[step.operands[0]]);
    if (v == nullptr) return false;
    const std::size_t n = sel.size();
    reset(out, Form::Numbers, n);
    scratch.operands_.resize(1);
    for (std::size_t i = 0; i < n; ++i) {
      const FormulaValue& x = v[sel[i]];
      if (const auto* text = std::get_if<std::string>(&x.v)) {
        out.numbers[i] = static_cast<double>(core::is_ascii(*text) ? text->size() : core::utf16_length(*text));
        continue;
      }
      scratch.operands_[0] = x;
      const EvalResult r = eval_query_expr(step.shadow, scratch.operands_, context);
      out.numbers[i] = 0.0;
      if (!r) {
        keep_lowest(out.first_error, sel[i], r.error());
      } else if (r->is_number()) {
        out.numbers[i] = r->as_number();
      } else {
        out.blank[i] = 1;
      }
    }
    return true;
  }

  // IS NULL of a run's column, read where the values stand: a column of texts is not loaded (each
  // text looked up among the run's texts) only to be asked whether it is empty. False where the
  // operand is no column of the run.
  bool is_null_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
    const Step& tested = expr.steps_[step.operands[0]];
    if (tested.kind != Step::Kind::Load) return false;
    const std::optional<std::size_t> c = run_column_at(run, tested.position);
    if (!c) return false;
    const std::size_t n = sel.size();
    reset(out, Form::Truth, n);
    const auto answer = static_cast<std::uint8_t>(step.negated ? 0 : 1);
    if (run.numbers_of(*c) != nullptr) {
      // A double of the run is never blank.
      std::fill(out.truth.begin(), out.truth.end(), static_cast<std::uint8_t>(answer ^ 1));
      return true;
    }
    const FormulaValue* v = run.columns[*c].data();
    for (std::size_t i = 0; i < n; ++i) out.truth[i] = v[sel[i]].is_empty() ? answer : answer ^ 1;
    return true;
  }

  // IN of a run's column of values against a list of ASCII texts, each stored ASCII text looked
  // up by its weights where it stands, anything else as the constants' match decides it. False
  // where the list holds other constants or the column is not in the run as values.
  bool in_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
    const FormulaValue* v = step.match->ascii_texts_decide() ? values_in_run(expr.steps_[step.operands[0]]) : nullptr;
    if (v == nullptr) return false;
    const std::size_t n = sel.size();
    reset(out, Form::Truth, n);
    for (std::size_t i = 0; i < n; ++i) {
      const FormulaValue& x = v[sel[i]];
      const auto* text = std::get_if<std::string>(&x.v);
      std::optional<bool> found = text != nullptr && !text->empty() ? step.match->contains_ascii_text(*text) : std::nullopt;
      if (!found) found = step.match->contains(x);
      out.truth[i] = *found != step.negated ? 1 : 0;
    }
    return true;
  }

  // A comparison of a run's column of values with a constant text, read where the texts stand:
  // an ASCII text ordered on its bytes, anything else as the row evaluator orders it. False where
  // the column is not in the run as values.
  bool text_compare_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
    const Step& tested = expr.steps_[step.operands[step.text_left ? 0 : 1]];
    const Step& other = expr.steps_[step.operands[step.text_left ? 1 : 0]];
    const FormulaValue* v = other.kind == Step::Kind::Const ? values_in_run(tested) : nullptr;
    if (v == nullptr) return false;
    const FormulaValue& constant = *other.constant;
    const std::size_t n = sel.size();
    reset(out, Form::Truth, n);
    // What each order of the column's text against the constant says, as the operator reads it
    // with the operands on their sides.
    using formula::ValueOrder;
    const auto holds = [&](ValueOrder o) { return *formula::comparison_holds(step.op, o) ? 1 : 0; };
    const std::uint8_t answer[3] = {static_cast<std::uint8_t>(holds(step.text_left ? ValueOrder::Less : ValueOrder::Greater)),
                                    static_cast<std::uint8_t>(holds(ValueOrder::Equal)),
                                    static_cast<std::uint8_t>(holds(step.text_left ? ValueOrder::Greater : ValueOrder::Less))};
    const TextOrder& order = *step.text_order;
    for (std::size_t i = 0; i < n; ++i) {
      const FormulaValue& x = v[sel[i]];
      const auto* text = std::get_if<std::string>(&x.v);
      const int o = text != nullptr && !text->empty() ? order.order(*text) : 2;
      if (o != 2) {
        out.truth[i] = answer[o + 1];
        continue;
      }
      const ValueOrder general = step.text_left ? formula::compare_formula_values(x, constant)
                                                : formula::compare_formula_values(constant, x);
      out.truth[i] = static_cast<std::uint8_t>(holds(general));
    }
    return true;
  }

  // A comparison or BETWEEN of operands that are not all finite numbers, as the row evaluator
  // orders them.
  static bool general_comparison(const Step& step, std::span<const Operand> ops, std::size_t i) {
    const FormulaValue x = ops[0].value(i);
    const FormulaValue y = ops[1].value(i);
    if (step.fast == Step::Fast::Compare) return *formula::comparison_holds(step.op, formula::compare_formula_values(x, y));
    const FormulaValue z = ops[2].value(i);
    const formula::ValueOrder c1 = formula::compare_formula_values(x, y);
    const formula::ValueOrder c2 = formula::compare_formula_values(x, z);
    const bool inside = (c1 == formula::ValueOrder::Equal || c1 == formula::ValueOrder::Greater) &&
                        (c2 == formula::ValueOrder::Less || c2 == formula::ValueOrder::Equal);
    return inside != step.negated;
  }

  // What this scratch keeps for `step` (made when new), for results in the evaluation's context.
  BatchScratch::TextResults& text_results(const Step& step) {
    using TextResults = BatchScratch::TextResults;
    const auto at = static_cast<std::size_t>(&step - expr.steps_.data());
    TextResults* kept = nullptr;
    for (const auto& r : scratch.text_results_) {
      if (r->expr == expr.id_ && r->step == at) kept = r.get();
    }
    if (kept == nullptr) {
      kept = scratch.text_results_.emplace_back(std::make_unique<TextResults>()).get();
      kept->expr = expr.id_;
      kept->step = at;
      kept->today = context.today;
      kept->now = context.now;
    }
    if (kept->today != context.today || kept->now != context.now || kept->full()) {
      kept->forget();
      kept->today = context.today;
      kept->now = context.now;
    }
    return *kept;
  }

  // A step whose one varying operand is a column of texts: the node once per distinct text of
  // the statement, its results kept from run to run.
  void per_text(const Step& step, const BatchColumn& texts, std::span<const std::uint32_t> sel, BatchColumn& out) {
    using TextResults = BatchScratch::TextResults;
    const std::size_t n = sel.size();
    TextResults& kept = text_results(step);
    // The result of the value `v` (the text `text`, or blank where null).
    const auto work_out = [&](const std::string* text) {
      scratch.operands_.resize(1);
      scratch.operands_[0] = text == nullptr ? FormulaValue::blank() : FormulaValue::text(*text);
      return kept.keep(eval_query_expr(step.shadow, scratch.operands_, context));
    };
    // Each distinct text of the operand not met before is looked up once, those a few ahead
    // asked for early: the texts kept are far more than the cache holds. A text of the operand
    // that no row of the selection holds (another step read the column too, or an earlier run
    // held it) is worked out all the same; its error, if any, is no row's.
    const RunTexts& run_texts = *texts.texts;
    const std::size_t distinct = run_texts.size();
    if (kept.operand_epoch != run_texts.epoch()) {
      kept.by_operand.clear();
      kept.operand_epoch = run_texts.epoch();
    }
    std::vector<std::uint32_t>& result_of = kept.by_operand;
    constexpr std::size_t kAhead = 8;
    for (std::size_t id = result_of.size(); id < distinct; ++id) {
      if (id + kAhead < distinct) kept.inputs.prefetch(run_texts.hashes[id + kAhead]);
      const std::string& text = *run_texts.texts[id];
      const auto [known, added] = kept.inputs.intern_copy(text, run_texts.hashes[id]);
      if (added) {
        kept.bytes += text.size();
        kept.result_of.push_back(work_out(&text));
      }
      result_of.push_back(kept.result_of[known]);
    }
    // The form is the narrowest that holds the rows' results, as `narrow_into` chooses it.
    std::vector<std::uint32_t> result_at(n);
    unsigned seen = 0;  // a bit per kind of result met
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t id = texts.text_ids[i];
      if (id == RunTexts::kNoText) {
        if (kept.blank_result == TextResults::kNone) kept.blank_result = work_out(nullptr);
        result_at[i] = kept.blank_result;
      } else {
        result_at[i] = result_of[id];
      }
      seen |= 1u << kept.kinds[result_at[i]];
    }
    constexpr unsigned kBlankBit = 1u << 0;
    constexpr unsigned kNumberBit = 1u << 1;
    constexpr unsigned kTextBit = 1u << 2;
    constexpr unsigned kTruthBit = 1u << 3;
    out.first_error.reset();
    if ((seen & ~(kBlankBit | kNumberBit)) == 0) {
      reset(out, Form::Numbers, n);
      for (std::size_t i = 0; i < n; ++i) {
        out.blank[i] = kept.kinds[result_at[i]] == 0 ? 1 : 0;
        out.numbers[i] = kept.scalars[result_at[i]];
      }
    } else if (seen == kTruthBit) {
      reset(out, Form::Truth, n);
      for (std::size_t i = 0; i < n; ++i) out.truth[i] = kept.scalars[result_at[i]] != 0 ? 1 : 0;
    } else if ((seen & ~(kBlankBit | kTextBit)) == 0) {
      reset(out, Form::Texts, n);
      out.texts = &kept.texts;
      for (std::size_t i = 0; i < n; ++i) out.text_ids[i] = kept.result_text[result_at[i]];
    } else {
      reset(out, Form::Values, n);
      for (std::size_t i = 0; i < n; ++i) out.values[i] = kept.results[result_at[i]];
    }
    if (kept.failures == 0) return;
    for (std::size_t i = 0; i < n; ++i) {
      if (const auto& e = kept.errors[result_at[i]]) {
        keep_lowest(out.first_error, sel[i], *e);
        break;
      }
    }
  }

  // `e` by the row evaluator on the row `row_of(i)` makes for each entry i.
  template <class RowOf>
  void by_rows(const BoundExpr& e, std::span<const std::uint32_t> sel, BatchColumn& out, const RowOf& row_of) {
    const std::size_t n = sel.size();
    reset(out, Form::Values, n);
    ErrorAt own;
    for (std::size_t i = 0; i < n; ++i) {
      EvalResult r = eval_query_expr(e, row_of(i), context);
      if (r) {
        out.values[i] = std::move(*r);
      } else {
        keep_lowest(own, sel[i], r.error());
      }
    }
    narrow(out);
    out.first_error = std::move(own);
  }

  // Any strict step: the node by the row evaluator on each row's operand values.
  void per_row(const Step& step, std::span<const Held> held, std::span<const std::uint32_t> sel, BatchColumn& out) {
    scratch.operands_.resize(held.size());
    by_rows(step.shadow, sel, out, [&](std::size_t i) -> std::span<const FormulaValue> {
      for (std::size_t k = 0; k < held.size(); ++k) scratch.operands_[k] = held[k]->value(i);
      return scratch.operands_;
    });
  }

  // ---- Lazy steps ----

  // The right side on the rows the left did not settle, its answers put in their places: an OR
  // unites the rows its sides hold on, an AND keeps those both hold on.
  void and_or(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
    const auto settles = static_cast<std::uint8_t>(step.op == BinaryOp::Or);
    Held left(scratch);
    eval(step.operands[0], sel, *left);
    ErrorAt errors = left->first_error;
    const std::size_t n = sel.size();
    reset(out, Form::Truth, n);
    truth_of(*left, out.truth.data());
    // Every entry is written to the rest, and counted there only when not settled: no branch.
    std::vector<std::uint32_t> rest_at(n);
    std::vector<std::uint32_t> rest_rows(n);
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      rest_at[m] = static_cast<std::uint32_t>(i);
      rest_rows[m] = sel[i];
      m += out.truth[i] != settles ? 1 : 0;
    }
    if (m != 0) {
      rest_rows.resize(m);
      Held right(scratch);
      eval(step.operands[1], rest_rows, *right);
      keep_lowest(errors, right->first_error);
      if (right->form == Form::Truth) {
        for (std::size_t j = 0; j < m; ++j) out.truth[rest_at[j]] = right->truth[j];
      } else {
        for (std::size_t j = 0; j < m; ++j) out.truth[rest_at[j]] = right->truthy(j) ? 1 : 0;
      }
    }
    out.first_error = std::move(errors);
  }

  // `formula_truthy` of each entry of `c`, as 1 or 0.
  static void truth_of(const BatchColumn& c, std::uint8_t* truth) {
    const std::size_t n = c.size();
    if (c.form == Form::Truth) {
      std::copy_n(c.truth.data(), n, truth);
    } else if (c.form == Form::Numbers) {
      for (std::size_t i = 0; i < n; ++i) truth[i] = (c.blank[i] == 0) & (c.numbers[i] != 0) & !std::isnan(c.numbers[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) truth[i] = c.truthy(i) ? 1 : 0;
    }
  }

  // The rows `at` of the selection, as row numbers of the run.
  static std::vector<std::uint32_t> rows_at(std::span<const std::uint32_t> sel, std::span<const std::uint32_t> at) {
    std::vector<std::uint32_t> rows(at.size());
    for (std::size_t j = 0; j < at.size(); ++j) rows[j] = sel[at[j]];
    return rows;
  }

  // Operand `k` evaluated on the rows `at` of the selection, kept as a part of the result.
  void branch(const Step& step, std::size_t k, std::span<const std::uint32_t> sel, std::vector<std::uint32_t> at,
              std::vector<Held>& held, std::vector<Part>& parts, ErrorAt& errors) {
    if (at.empty()) return;
    if (k >= step.operands.size()) {
      parts.push_back({nullptr, std::move(at), {}});
      return;
    }
    held.emplace_back(scratch);
    eval(step.operands[k], rows_at(sel, at), *held.back());
    keep_lowest(errors, held.back()->first_error);
    parts.push_back({held.back().column.get(), std::move(at), {}});
  }

  // CASE's and SWITCH's pairs from operand `first` on: each pair's first operand on the rows
  // no earlier pair took, its second on those it takes (`takes(column, entry, position)`); an
  // operand left over after the pairs on the rows none took, blank without one.
  template <class Takes>
  void pairs(const Step& step, std::size_t first, std::span<const std::uint32_t> sel, std::vector<std::uint32_t> rest,
             std::vector<Held>& held, std::vector<Part>& parts, ErrorAt& errors, const Takes& takes) {
    const std::size_t args = step.operands.size();
    const std::size_t count = (args - first) / 2;
    for (std::size_t p = 0; p < count && !rest.empty(); ++p) {
      held.emplace_back(scratch);
      const BatchColumn& c = *held.back();
      eval(step.operands[first + 2 * p], rows_at(sel, rest), *held.back());
      keep_lowest(errors, c.first_error);
      std::vector<std::uint32_t> yes;
      std::vector<std::uint32_t> no;
      for (std::size_t j = 0; j < rest.size(); ++j) (takes(c, j, rest[j]) ? yes : no).push_back(rest[j]);
      branch(step, first + 2 * p + 1, sel, std::move(yes), held, parts, errors);
      rest = std::move(no);
    }
    branch(step, first + 2 * count < args ? args - 1 : args, sel, std::move(rest), held, parts, errors);
  }

  void lazy(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
    const std::size_t n = sel.size();
    const std::size_t args = step.operands.size();
    using formula::LazyForm;
    if (args == 0 && step.lazy != LazyForm::And && step.lazy != LazyForm::Or) {
      reset(out, Form::Numbers, n);
      std::fill(out.blank.begin(), out.blank.end(), 1);
      return;
    }
    const bool chooses = step.lazy == LazyForm::If || step.lazy == LazyForm::Case || step.lazy == LazyForm::Switch;
    if (chooses && args < kMostChoices &&
        std::all_of(step.operands.begin() + 1, step.operands.end(), [&](std::uint32_t o) { return expr.steps_[o].cheap; })) {
      return choose(step, sel, out);
    }
    std::vector<Held> held;
    held.reserve(args + 1);
    std::vector<Part> parts;
    ErrorAt errors;
    std::vector<std::uint32_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::uint32_t>(i);
    // Operand k on the rows `at` of the selection.
    const auto operand = [&](std::size_t k, std::span<const std::uint32_t> at) -> const BatchColumn& {
      held.emplace_back(scratch);
      eval(step.operands[k], rows_at(sel, at), *held.back());
      keep_lowest(errors, held.back()->first_error);
      return *held.back();
    };
    switch (step.lazy) {
      case LazyForm::If: {
        const BatchColumn& test = operand(0, all);
        std::vector<std::uint32_t> yes;
        std::vector<std::uint32_t> no;
        if (test.form == Form::Truth) {
          // Split without a branch: each entry is written to both lists, and kept in one.
          yes.resize(n);
          no.resize(n);
          std::size_t y = 0;
          std::size_t m = 0;
          for (std::size_t i = 0; i < n; ++i) {
            const bool t = test.truth[i] != 0;
            yes[y] = static_cast<std::uint32_t>(i);
            no[m] = static_cast<std::uint32_t>(i);
            y += t ? 1 : 0;
            m += t ? 0 : 1;
          }
          yes.resize(y);
          no.resize(m);
        } else {
          for (std::size_t i = 0; i < n; ++i) (test.truthy(i) ? yes : no).push_back(static_cast<std::uint32_t>(i));
        }
        branch(step, 1, sel, std::move(yes), held, parts, errors);
        branch(step, 2, sel, std::move(no), held, parts, errors);
        break;
      }
      case LazyForm::And:
      case LazyForm::Or: {
        const bool want = step.lazy == LazyForm::Or;
        reset(out, Form::Truth, n);
        std::fill(out.truth.begin(), out.truth.end(), want ? 0 : 1);
        std::vector<std::uint32_t> rest = all;
        for (std::size_t k = 0; k < args && !rest.empty(); ++k) {
          const BatchColumn& v = operand(k, rest);
          std::vector<std::uint32_t> left;
          for (std::size_t j = 0; j < rest.size(); ++j) {
            if (v.truthy(j) == want) {
              out.truth[rest[j]] = want ? 1 : 0;
            } else {
              left.push_back(rest[j]);
            }
          }
          rest = std::move(left);
        }
        out.first_error = std::move(errors);
        return;
      }
      case LazyForm::Case:
        pairs(step, 0, sel, all, held, parts, errors,
              [](const BatchColumn& test, std::size_t j, std::uint32_t) { return test.truthy(j); });
        break;
      case LazyForm::Switch: {
        const BatchColumn& subject = operand(0, all);
        pairs(step, 1, sel, all, held, parts, errors, [&](const BatchColumn& match, std::size_t j, std::uint32_t at) {
          return values_equal(subject, at, match, j);
        });
        break;
      }
      case LazyForm::IfNull: {
        const BatchColumn& first = operand(0, all);
        std::vector<std::uint32_t> empty;
        Part kept{&first, {}, {}};
        for (std::size_t i = 0; i < n; ++i) {
          (is_empty_at(first, i) ? empty : kept.at).push_back(static_cast<std::uint32_t>(i));
        }
        kept.from = kept.at;
        parts.push_back(std::move(kept));
        branch(step, 1, sel, std::move(empty), held, parts, errors);
        break;
      }
      case LazyForm::Coalesce: {
        std::vector<std::uint32_t> rest = all;
        for (std::size_t k = 0; k < args && !rest.empty(); ++k) {
          const BatchColumn& v = operand(k, rest);
          Part kept{&v, {}, {}};
          std::vector<std::uint32_t> left;
          for (std::size_t j = 0; j < rest.size(); ++j) {
            if (is_empty_at(v, j)) {
              left.push_back(rest[j]);
            } else {
              kept.at.push_back(rest[j]);
              kept.from.push_back(static_cast<std::uint32_t>(j));
            }
          }
          if (!kept.at.empty()) parts.push_back(std::move(kept));
          rest = std::move(left);
        }
        if (!rest.empty()) parts.push_back({nullptr, std::move(rest), {}});
        break;
      }
    }
    assemble(parts, n, out);
    out.first_error = std::move(errors);
  }

  // IF, CASE and SWITCH whose parts after the first are cheap: every part over the whole
  // selection, then per entry the number of the value it takes, then the values gathered. Only
  // the first part can fail, and it is evaluated on every row by the lazy way too, so the errors
  // are the same; what is saved is splitting the rows and scattering the parts' values.
  void choose(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
    using formula::LazyForm;
    const std::size_t n = sel.size();
    const std::size_t args = step.operands.size();
    std::vector<Held> held;
    held.reserve(args);
    ErrorAt errors;
    // A value or a SWITCH candidate that is a number constant (or blank) is one entry for all:
    // its readers take entry `i & mask` (`entry_mask`).
    const auto operand = [&](std::size_t k, bool one_for_all = false) -> const BatchColumn* {
      held.emplace_back(scratch);
      const Step& o = expr.steps_[step.operands[k]];
      if (one_for_all && o.kind == Step::Kind::Const && (o.constant->is_number() || o.constant->is_blank())) {
        constant(o, 1, *held.back());
      } else {
        eval(step.operands[k], sel, *held.back());
      }
      keep_lowest(errors, held.back()->first_error);
      return held.back().column.get();
    };
    // The candidate values, the last taken where no test holds (null: blank).
    std::vector<const BatchColumn*> values;
    std::vector<std::uint8_t> choice(n);
    if (step.lazy == LazyForm::If) {
      const BatchColumn* test = operand(0);
      values = {args > 1 ? operand(1, true) : nullptr, args > 2 ? operand(2, true) : nullptr};
      if (test->form == Form::Truth) {
        for (std::size_t i = 0; i < n; ++i) choice[i] = test->truth[i] != 0 ? 0 : 1;
      } else {
        for (std::size_t i = 0; i < n; ++i) choice[i] = test->truthy(i) ? 0 : 1;
      }
    } else {
      const bool is_switch = step.lazy == LazyForm::Switch;
      const std::size_t first = is_switch ? 1 : 0;
      const BatchColumn* subject = is_switch ? operand(0) : nullptr;
      const std::size_t count = (args - first) / 2;
      std::vector<const BatchColumn*> tests(count);
      values.resize(count + 1);
      for (std::size_t p = 0; p < count; ++p) {
        tests[p] = operand(first + 2 * p, is_switch);
        values[p] = operand(first + 2 * p + 1, true);
      }
      values[count] = first + 2 * count < args ? operand(args - 1, true) : nullptr;
      std::fill(choice.begin(), choice.end(), static_cast<std::uint8_t>(count));
      // The first pair that takes an entry wins: the pairs are met from the last.
      std::vector<std::uint8_t> takes(n);
      for (std::size_t p = count; p-- > 0;) {
        if (is_switch) {
          equal_entries(*subject, *tests[p], n, takes.data());
        } else if (tests[p]->form == Form::Truth) {
          std::copy_n(tests[p]->truth.data(), n, takes.data());
        } else {
          for (std::size_t i = 0; i < n; ++i) takes[i] = tests[p]->truthy(i) ? 1 : 0;
        }
        const auto pick = static_cast<std::uint8_t>(p);
        for (std::size_t i = 0; i < n; ++i) choice[i] = takes[i] != 0 ? pick : choice[i];
      }
    }
    gather_chosen(values, choice, n, out);
    out.first_error = std::move(errors);
  }

  // Where entry i of `c`, a column of a batch of `n` or one entry for all, stands: `i & mask`.
  static std::size_t entry_mask(const BatchColumn& c, std::size_t n) { return c.size() == n ? SIZE_MAX : 0; }

  // `takes[i]`: whether SWITCH's subject equals the candidate at entry i, as `values_equal`.
  static void equal_entries(const BatchColumn& subject, const BatchColumn& match, std::size_t n, std::uint8_t* takes) {
    const std::size_t m = entry_mask(match, n);
    if (subject.form != Form::Numbers || match.form != Form::Numbers) {
      for (std::size_t i = 0; i < n; ++i) takes[i] = values_equal(subject, i, match, i & m) ? 1 : 0;
      return;
    }
    // Two finite numbers compare as doubles; an entry without one the general way.
    bool none = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = subject.numbers[i];
      const double y = match.numbers[i & m];
      takes[i] = x == y ? 1 : 0;
      none |= (subject.blank[i] != 0) | (match.blank[i & m] != 0) | !std::isfinite(x) | !std::isfinite(y);
    }
    if (!none) return;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(reading_at(subject, i)) || std::isnan(reading_at(match, i & m))) {
        takes[i] = values_equal(subject, i, match, i & m) ? 1 : 0;
      }
    }
  }

  // Entry i of `values[choice[i]]` (null: blank) for each entry, in the narrowest form.
  static void gather_chosen(std::span<const BatchColumn* const> values, std::span<const std::uint8_t> choice,
                            std::size_t n, BatchColumn& out) {
    const bool numbers = std::ranges::all_of(values, [](const BatchColumn* c) { return c != nullptr && c->form == Form::Numbers; });
    if (numbers) {
      // One pass, reading each entry from the column its choice names.
      std::vector<const double*> from(values.size());
      std::vector<const std::uint8_t*> blank(values.size());
      std::vector<std::size_t> mask(values.size());
      for (std::size_t c = 0; c < values.size(); ++c) {
        from[c] = values[c]->numbers.data();
        blank[c] = values[c]->blank.data();
        mask[c] = entry_mask(*values[c], n);
      }
      reset(out, Form::Numbers, n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = choice[i];
        out.numbers[i] = from[c][i & mask[c]];
        out.blank[i] = blank[c][i & mask[c]];
      }
      return;
    }
    std::vector<Part> parts(values.size());
    for (std::size_t c = 0; c < values.size(); ++c) parts[c].column = values[c];
    for (std::size_t i = 0; i < n; ++i) parts[choice[i]].at.push_back(static_cast<std::uint32_t>(i));
    for (Part& p : parts) {
      // The values were evaluated on every entry (an entry is read where it goes) or are one
      // entry for all.
      if (p.column == nullptr || p.at.empty()) continue;
      if (entry_mask(*p.column, n) == 0) {
        p.from.assign(p.at.size(), 0);
      } else {
        p.from = p.at;
      }
    }
    std::erase_if(parts, [](const Part& p) { return p.at.empty(); });
    assemble(parts, n, out);
  }

  // Whether SWITCH's subject at entry i equals the candidate at entry j.
  static bool values_equal(const BatchColumn& subject, std::size_t i, const BatchColumn& match, std::size_t j) {
    if (subject.form == Form::Numbers && match.form == Form::Numbers) {
      const double x = reading_at(subject, i);
      const double y = reading_at(match, j);
      if (!std::isnan(x) && !std::isnan(y)) return x == y;
    }
    return formula::compare_formula_values(subject.value(i), match.value(j)) == formula::ValueOrder::Equal;
  }

  // The result of the parts, which cover every entry once, in the narrowest form that holds them.
  static void assemble(std::span<const Part> parts, std::size_t n, BatchColumn& out) {
    bool any_blank = false;
    std::optional<Form> form;
    const RunTexts* texts = nullptr;
    bool same = true;
    for (const Part& p : parts) {
      if (p.column == nullptr) {
        any_blank = true;
        continue;
      }
      if (!form) {
        form = p.column->form;
        texts = p.column->texts;
      } else if (*form != p.column->form || (*form == Form::Texts && texts != p.column->texts)) {
        same = false;
      }
    }
    Form f = !form ? Form::Numbers : !same ? Form::Values : *form;
    if (f == Form::Truth && any_blank) f = Form::Values;
    reset(out, f, n);
    out.texts = f == Form::Texts ? texts : nullptr;
    // One loop per part and form: each entry is a copy.
    const auto each = [](const Part& p, const auto& put) {
      if (p.from.empty()) {
        for (std::size_t j = 0; j < p.at.size(); ++j) put(p.at[j], j);
      } else {
        for (std::size_t j = 0; j < p.at.size(); ++j) put(p.at[j], p.from[j]);
      }
    };
    for (const Part& p : parts) {
      if (p.column == nullptr) {
        switch (f) {
          case Form::Numbers: each(p, [&](std::uint32_t i, std::size_t) { out.blank[i] = 1; }); break;
          case Form::Texts: each(p, [&](std::uint32_t i, std::size_t) { out.text_ids[i] = RunTexts::kNoText; }); break;
          case Form::Values: each(p, [&](std::uint32_t i, std::size_t) { out.values[i] = FormulaValue{}; }); break;
          case Form::Truth: break;
        }
        continue;
      }
      const BatchColumn& c = *p.column;
      switch (f) {
        case Form::Numbers:
          each(p, [&](std::uint32_t i, std::size_t e) {
            out.numbers[i] = c.numbers[e];
            out.blank[i] = c.blank[e];
          });
          break;
        case Form::Truth: each(p, [&](std::uint32_t i, std::size_t e) { out.truth[i] = c.truth[e]; }); break;
        case Form::Texts: each(p, [&](std::uint32_t i, std::size_t e) { out.text_ids[i] = c.text_ids[e]; }); break;
        case Form::Values: each(p, [&](std::uint32_t i, std::size_t e) { out.values[i] = c.value(e); }); break;
      }
    }
    if (f == Form::Values) narrow(out);
  }

  void row_fallback(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
    by_rows(*step.expr, sel, out, [&](std::size_t i) -> std::span<const FormulaValue> {
      run.row_into(sel[i], scratch.row_);
      return scratch.row_;
    });
  }
};

void BatchExpr::evaluate(const ColumnRun& run, std::span<const std::uint32_t> selection,
                         const formula::EvalContext& context, BatchScratch& scratch, BatchColumn& out) const {
  for (auto& texts : scratch.column_texts_) {
    if (texts) texts->start_run();
  }
  // What the scratch keeps per step is for the expression it serves now: that of others goes
  // once it holds more than a few.
  constexpr std::size_t kKeptSteps = 8;
  if (scratch.text_results_.size() > kKeptSteps) {
    std::erase_if(scratch.text_results_, [&](const auto& r) { return r->expr != id_; });
  }
  if (steps_.empty()) {
    reset(out, Form::Numbers, selection.size());
    std::fill(out.blank.begin(), out.blank.end(), 1);
    return;
  }
  BatchEvaluation evaluation{*this, run, context, scratch};
  evaluation.eval(static_cast<std::uint32_t>(steps_.size() - 1), selection, out);
}

}  // namespace tabrix::query
