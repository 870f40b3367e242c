#pragma once
// One evaluation of a compiled batch expression over a run (`BatchEvaluation`) and the compiled
// steps it walks. batch_compile.cpp compiles the steps; batch_eval.cpp evaluates them, with the
// steps over texts in batch_eval_texts.cpp and the operators and functions that choose among
// their parts in batch_eval_lazy.cpp.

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
#include "select/bind/can_fail.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "select/run/batch_eval.hpp"
#include "select/run/eval.hpp"

namespace tabrix::query {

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
  /// Where the run numbers the column by identity (`ValueCodes`): per number, its text's id in
  /// `texts` while `texts.epoch()` is `codes_epoch`, so that a chunk's repeated text is probed
  /// and hashed once rather than on every row.
  CodeMemo by_code;
  std::uint32_t codes_epoch = 0;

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

// One evaluation of a compiled expression over one run.
struct BatchEvaluation {
  using Step = BatchExpr::Step;
  using Form = BatchColumn::Form;
  using BinaryOp = formula::BinaryOp;
  using ErrorAt = std::optional<std::pair<std::uint32_t, QueryError>>;

  static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  // IF, CASE and SWITCH choose among at most this many parts by a byte per entry.
  static constexpr std::size_t kMostChoices = 250;

  // Keeps the error of the lower row; of one row, the one met first.
  static void keep_lowest(ErrorAt& at, const ErrorAt& other) {
    if (other && (!at || other->first < at->first)) at = other;
  }
  static void keep_lowest(ErrorAt& at, std::uint32_t row, const QueryError& error) {
    if (!at || row < at->first) at = std::pair{row, error};
  }

  static void reset(BatchColumn& c, Form form, std::size_t n) {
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

  static bool is_empty_at(const BatchColumn& c, std::size_t i) {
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
  static bool narrow_into(BatchColumn& out, std::size_t n, const At& at) {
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
  static void narrow(BatchColumn& c) {
    (void)narrow_into(c, c.values.size(), [&](std::size_t i) -> const FormulaValue& { return c.values[i]; });
  }

  // A number operand's reading at entry i: NaN for none (blank, or a double that is not finite).
  static double reading_at(const BatchColumn& c, std::size_t i) noexcept {
    const double x = c.numbers[i];
    return c.blank[i] != 0 || !std::isfinite(x) ? kNone : x;
  }

  static double constant_reading(const FormulaValue& v) {
    const std::optional<double> x = formula::number_reading(v);
    return x ? *x : kNone;
  }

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

  void load(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out);

  // The ids in `kept` of the texts or blanks `at(i)`, i below n, into `ids`. The probes of the
  // rows a few ahead are made first and their slots asked for, and halfway there the texts
  // those slots name, so that the lookups' misses overlap.
  template <class At>
  static void intern_texts(BatchScratch::ColumnTexts& kept, std::size_t n, const At& at, std::uint32_t* ids);
  // As `intern_texts`, for the rows `sel` of a column `v` numbered by `codes`: each number's text
  // is interned at its first row, its other rows take that id.
  static void intern_coded_texts(BatchScratch::ColumnTexts& kept, std::span<const std::uint32_t> sel,
                                 const FormulaValue* v, const ValueCodes& codes, std::uint32_t* ids);

  static void constant(const Step& step, std::size_t n, BatchColumn& out);

  // ---- Strict steps ----

  void strict(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out);

  // The batch forms over numbers; false where the operands' forms have none.
  bool fast(const Step& step, std::span<const Operand> ops, std::size_t n, BatchColumn& out);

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
  static bool with_reader(const Operand& o, std::size_t n, const F& f);

  // `op` of each entry of the readers into `out`, blank where an operand or the result is no
  // finite number, as the row evaluator's arithmetic reads them.
  template <class X, class Y, class Op>
  static void numbers_op(const X& x, const Y& y, std::size_t n, BatchColumn& out, const Op& op);

  // `op` of each entry of one column of numbers, as `numbers_op`.
  template <class Op>
  static void over_numbers(const BatchColumn& c, std::size_t n, BatchColumn& out, const Op& op);

  // + - * / and MOD of two operands of numbers, one loop per operator with no call per row; false
  // where an operand is a constant that reads as no finite number (the general loop then).
  static bool arithmetic_loops(const Step& step, std::span<const Operand> ops, std::size_t n, BatchColumn& out);

  // A comparison of two operands of numbers: one loop per operator where both are numbers, the
  // entries without a number then compared as the row evaluator compares them. False where an
  // operand is a constant that reads as no finite number.
  static bool comparison_loops(const Step& step, std::span<const Operand> ops, std::size_t n, BatchColumn& out);

  // A text test of a run's column of values against a constant part, read where the texts stand:
  // an ASCII text tested in place, anything else by the function. False where the column is not
  // in the run as values.
  // The run's column of values that `operand` loads; null where it is no load of one (a column of
  // doubles, or none in the run).
  const FormulaValue* values_in_run(const Step& operand) const;

  bool part_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out);

  // LEN of a run's column of values, measured where the texts stand: interning every row's text
  // only to find its length once per distinct text costs several times the measuring. Anything
  // but a text goes to the function. False where the column is not in the run as values.
  bool len_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out);

  // IS NULL of a run's column, read where the values stand: a column of texts is not loaded (each
  // text looked up among the run's texts) only to be asked whether it is empty. False where the
  // operand is no column of the run.
  bool is_null_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out);

  // IN of a run's column of values against a list of ASCII texts, each stored ASCII text looked
  // up by its weights where it stands, anything else as the constants' match decides it. False
  // where the list holds other constants or the column is not in the run as values.
  bool in_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out);

  // A comparison of a run's column of values with a constant text, read where the texts stand:
  // an ASCII text ordered on its bytes, anything else as the row evaluator orders it. False where
  // the column is not in the run as values.
  bool text_compare_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out);

  // A comparison or BETWEEN of operands that are not all finite numbers, as the row evaluator
  // orders them.
  static bool general_comparison(const Step& step, std::span<const Operand> ops, std::size_t i);

  // What this scratch keeps for `step` (made when new), for results in the evaluation's context.
  BatchScratch::TextResults& text_results(const Step& step);

  // A step whose one varying operand is a column of texts: the node once per distinct text of
  // the statement, its results kept from run to run.
  void per_text(const Step& step, const BatchColumn& texts, std::span<const std::uint32_t> sel, BatchColumn& out);

  // `e` by the row evaluator on the row `row_of(i)` makes for each entry i.
  template <class RowOf>
  void by_rows(const BoundExpr& e, std::span<const std::uint32_t> sel, BatchColumn& out, const RowOf& row_of);

  // Any strict step: the node by the row evaluator on each row's operand values.
  void per_row(const Step& step, std::span<const Held> held, std::span<const std::uint32_t> sel, BatchColumn& out);

  // ---- Lazy steps ----

  // The right side on the rows the left did not settle, its answers put in their places: an OR
  // unites the rows its sides hold on, an AND keeps those both hold on.
  void and_or(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out);

  // `formula_truthy` of each entry of `c`, as 1 or 0.
  static void truth_of(const BatchColumn& c, std::uint8_t* truth);

  // The rows `at` of the selection, as row numbers of the run.
  static std::vector<std::uint32_t> rows_at(std::span<const std::uint32_t> sel, std::span<const std::uint32_t> at);

  // Operand `k` evaluated on the rows `at` of the selection, kept as a part of the result.
  void branch(const Step& step, std::size_t k, std::span<const std::uint32_t> sel, std::vector<std::uint32_t> at,
              std::vector<Held>& held, std::vector<Part>& parts, ErrorAt& errors);

  // CASE's and SWITCH's pairs from operand `first` on: each pair's first operand on the rows
  // no earlier pair took, its second on those it takes (`takes(column, entry, position)`); an
  // operand left over after the pairs on the rows none took, blank without one.
  template <class Takes>
  void pairs(const Step& step, std::size_t first, std::span<const std::uint32_t> sel, std::vector<std::uint32_t> rest,
             std::vector<Held>& held, std::vector<Part>& parts, ErrorAt& errors, const Takes& takes);

  void lazy(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out);

  // IF, CASE and SWITCH whose parts after the first are cheap: every part over the whole
  // selection, then per entry the number of the value it takes, then the values gathered. Only
  // the first part can fail, and it is evaluated on every row by the lazy way too, so the errors
  // are the same; what is saved is splitting the rows and scattering the parts' values.
  void choose(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out);

  // Where entry i of `c`, a column of a batch of `n` or one entry for all, stands: `i & mask`.
  static std::size_t entry_mask(const BatchColumn& c, std::size_t n) { return c.size() == n ? SIZE_MAX : 0; }

  // `takes[i]`: whether SWITCH's subject equals the candidate at entry i, as `values_equal`.
  static void equal_entries(const BatchColumn& subject, const BatchColumn& match, std::size_t n, std::uint8_t* takes);

  // Entry i of `values[choice[i]]` (null: blank) for each entry, in the narrowest form.
  static void gather_chosen(std::span<const BatchColumn* const> values, std::span<const std::uint8_t> choice,
                            std::size_t n, BatchColumn& out);

  // Whether SWITCH's subject at entry i equals the candidate at entry j.
  static bool values_equal(const BatchColumn& subject, std::size_t i, const BatchColumn& match, std::size_t j);

  // The result of the parts, which cover every entry once, in the narrowest form that holds them.
  static void assemble(std::span<const Part> parts, std::size_t n, BatchColumn& out);

  void row_fallback(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out);
};

}  // namespace tabrix::query
