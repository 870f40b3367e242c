/*
 * Evaluates the steps of a compiled expression over a selection of a run's rows, one column per
 * step. `BatchExpr::evaluate` readies the scratch and starts at the root step; a step with
 * operands evaluates those over the selection first, then computes its own column from theirs.
 * `strict` tries the cheapest way first: the stored values where they stand, then loops over
 * doubles, then one result per distinct text, and last the row evaluator. A way that does not fit
 * answers false and the next is tried, so every way has to give the same values. Errors travel
 * beside the values, and the one of the lowest row is kept.
 */
#include "batch_evaluation.hpp"

namespace tabrix::query {

// Reads one stored column into `out` in the narrowest form that fits: doubles, then whatever
// `narrow_into` accepts, then texts as ids, and otherwise plain values. A position the run has no
// column for gives a blank for every row, not an error.
void BatchEvaluation::load(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
  const std::size_t n = sel.size();
  const std::optional<std::size_t> c = run_column_at(run, step.position);
  if (!c) {
    reset(out, Form::Numbers, n);
    std::fill(out.blank.begin(), out.blank.end(), 1);
    return;
  }
  if (const double* x = run.numbers_of(*c)) {
    // Nothing sets `blank` on this path, so it relies on `reset` leaving every entry unblanked.
    reset(out, Form::Numbers, n);
    // A selection of every row from its first to its last (a whole run, mostly) is copied.
    if (n != 0 && sel[n - 1] - sel[0] + 1 == n) {
      // The test above needs `sel` ascending without duplicates: rows 5, 6, 7 give 7 - 5 + 1 = 3 =
      // n and are copied in one go, while 5, 6, 8 give 4 and are gathered one by one.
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
  // A column numbered by identity holds texts and blanks alone.
  const ValueCodes codes = run.codes_of(*c);
  bool texts = true;
  // With codes present the scan is skipped and `texts` stays true; otherwise it stops at the first
  // value that is neither text nor blank.
  for (std::size_t i = 0; i < n && texts && !codes.present(); ++i) texts = at(i).is_text() || at(i).is_blank();
  if (texts) {
    // The kept texts are indexed by the run's column number, not by the step, so two steps reading
    // the same column share one table and its ids.
    if (scratch.column_texts_.size() <= *c) scratch.column_texts_.resize(*c + 1);
    auto& kept = scratch.column_texts_[*c];
    if (!kept) kept = std::make_unique<BatchScratch::ColumnTexts>();
    reset(out, Form::Texts, n);
    out.texts = &kept->texts;
    if (codes.present()) {
      intern_coded_texts(*kept, sel, v, codes, out.text_ids.data());
    } else {
      intern_texts(*kept, n, at, out.text_ids.data());
    }
  } else {
    reset(out, Form::Values, n);
    for (std::size_t i = 0; i < n; ++i) out.values[i] = v[sel[i]];
  }
}

// Interns n values in three staggered stages so that memory is on its way before it is needed: an
// entry is hashed and its slot prefetched 16 entries ahead, the stored words behind that slot are
// prefetched 8 ahead, and only then is it looked up. `probes` is a ring of 16, so entry i and
// entry i + 16 share a place.
template <class At>
inline void BatchEvaluation::intern_texts(BatchScratch::ColumnTexts& kept, std::size_t n, const At& at,
                                          std::uint32_t* ids) {
  constexpr std::size_t kAhead = 16;
  constexpr std::size_t kHalf = kAhead / 2;
  std::array<RunTexts::Probe, kAhead> probes;
  RunTexts& t = kept.texts;
  const auto ask = [&](std::size_t i) {
    const FormulaValue& x = at(i);
    // A blank leaves an older probe in its ring place, which is why each later use of a probe
    // checks for a blank first.
    if (x.is_blank()) return;
    RunTexts::probe_into(x.as_text(), probes[i % kAhead]);
    t.prefetch(probes[i % kAhead].hash);
  };
  // These two loops fill the pipeline for the first entries; `std::min` keeps them within a
  // selection shorter than the ring.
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
      // A borrowed text is held by pointer into the run's values, so the table must be cleared
      // before those go away. A copied one may outlive the run, and its size counts towards
      // `bytes`; `find` came first, so a text is counted only when it is new.
      ids[i] = t.intern(x.as_text(), probes[i % kAhead]);
    } else {
      ids[i] = t.intern_copy(x.as_text(), probes[i % kAhead]).first;
      kept.bytes += x.as_text().size();
    }
    // This has to come last in the round: entry 19 is written over the probe of entry 3, which the
    // lookup above has just finished with.
    if (i + kAhead < n) ask(i + kAhead);
  }
}

// Does the work of `intern_texts` for a column whose rows carry value codes, going from a row's
// code to a text id. The lambda hashes and looks up the text itself, and gives `kNoText` for a
// blank.
void BatchEvaluation::intern_coded_texts(BatchScratch::ColumnTexts& kept, std::span<const std::uint32_t> sel,
                                         const FormulaValue* v, const ValueCodes& codes, std::uint32_t* ids) {
  RunTexts& t = kept.texts;
  // Ids remembered by code name entries of `t`, so they mean something only within one epoch.
  // After a `clear` the same id may name another text, hence they are forgotten before any is
  // read.
  if (kept.codes_epoch != t.epoch()) {
    kept.by_code.forget();
    kept.codes_epoch = t.epoch();
  }
  kept.by_code.start(codes);
  for (std::size_t i = 0; i < sel.size(); ++i) {
    const FormulaValue& x = v[sel[i]];
    ids[i] = kept.by_code.of(codes.of_row[sel[i]], [&] {
      if (x.is_blank()) return RunTexts::kNoText;
      const RunTexts::Probe p = RunTexts::probe(x.as_text());
      if (const std::uint32_t known = t.find(x.as_text(), p); known != RunTexts::kNoText) return known;
      if (kept.borrowed) return t.intern(x.as_text(), p);
      kept.bytes += x.as_text().size();
      return t.intern_copy(x.as_text(), p).first;
    });
  }
}

// Spreads a constant over n entries without reading any row. A text becomes id 0 in every entry,
// which requires `constant_texts` to hold that text as its first; a blank becomes a Numbers entry
// with its flag set and 0.0 beside it.
void BatchEvaluation::constant(const Step& step, std::size_t n, BatchColumn& out) {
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

// Evaluates a step that needs all its operands on every selected row. The shortcuts at the top
// read stored values directly and run before any operand is evaluated; each returns true only when
// it has filled `out`.
void BatchEvaluation::strict(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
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
      // A constant gets no column, so `held` lists the varying operands alone: for operands a, 5,
      // b it holds a and b at 0 and 1, while `operands` keeps all three in place.
      operands.push_back({operand.constant, nullptr, constant_reading(*operand.constant)});
      continue;
    }
    held.emplace_back(scratch);
    eval(o, sel, *held.back());
    keep_lowest(errors, held.back()->first_error);
    // The operand points into a scratch column owned by `held`, so `held` must live until the step
    // is computed.
    operands.push_back({nullptr, held.back().column.get(), kNone});
  }
  if (!fast(step, operands, sel.size(), out)) {
    if (held.size() == 1 && held[0]->form == Form::Texts) {
      per_text(step, *held[0], sel, out);
    } else {
      per_row(step, held, sel, out);
    }
  }
  // `out` may carry errors from computing this step itself. They are merged with those of the
  // operands, so the lowest failing row wins whichever of them it came from.
  ErrorAt own = std::move(out.first_error);
  keep_lowest(errors, own);
  out.first_error = std::move(errors);
}

// Computes the step with loops over whole columns where the operands' forms allow it. Each false
// is returned before `out` is reset, and leaves the step to `per_text` or `per_row`.
inline bool BatchEvaluation::fast(const Step& step, std::span<const Operand> ops, std::size_t n, BatchColumn& out) {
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
        // Comparing with `negated` serves both senses: a value that is not empty gives 0 for IS
        // NULL and 1 for IS NOT NULL.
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
        // Flipping the low bit is enough because `truth` holds only 0 or 1.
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
      // Other forms, such as texts or mixed values, go back to `strict` so that the row evaluator
      // decides how they are converted.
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
      // When the specialised loops refuse, as for Power or a constant without a finite reading,
      // the loop below handles each entry. There a missing operand or a result that is not finite
      // becomes a blank with 0.0 stored beside it.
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
        // With two operands z is a harmless 0.0, so the NaN test below depends on x and y alone.
        const double z = ops.size() > 2 ? read(ops[2], i) : 0.0;
        bool holds = false;
        if (!std::isnan(x) && !std::isnan(y) && !std::isnan(z)) {
          // Both bounds are inclusive: 5 between 1 and 5 gives true, and the negated form gives
          // false.
          holds = step.fast == Step::Fast::Compare ? numbers_hold(step.op, x, y) : ((x >= y && x <= z) != step.negated);
        } else {
          // A NaN reading cannot tell a blank from a stored NaN, so the full values are compared
          // instead.
          holds = general_comparison(step, ops, i);
        }
        out.truth[i] = holds ? 1 : 0;
      }
      return true;
    }
  }
  return false;
}

// Picks the reader type for an operand and calls `f` with it once, so that the loop inside `f` is
// compiled for that reader. Returns false without calling `f` for a constant whose reading is not
// finite.
template <class F>
inline bool BatchEvaluation::with_reader(const Operand& o, std::size_t n, const F& f) {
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

template <class X, class Y, class Op>
inline void BatchEvaluation::numbers_op(const X& x, const Y& y, std::size_t n, BatchColumn& out, const Op& op) {
  // The result's column is no operand's: with that said, a loop of the operator alone runs over
  // several entries at once. Where it and the operands then hold only numbers, that is the answer,
  // `reset` having left no blank; the loop that tests each entry (far slower) only otherwise.
  double* __restrict r = out.numbers.data();
  std::uint8_t* blank = out.blank.data();
  if (x.every_number(n) && y.every_number(n)) {
    for (std::size_t i = 0; i < n; ++i) r[i] = op(x.at(i), y.at(i));
    if (all_finite(r, n)) return;
  }
  // Starts over from the operands and overwrites every entry of the first attempt. For example
  // 1e308 * 10 overflows to infinity, so that entry becomes 0.0 with its blank flag set.
  for (std::size_t i = 0; i < n; ++i) {
    const double v = op(x.at(i), y.at(i));
    const bool none = x.none(i) | y.none(i) | !std::isfinite(v);
    r[i] = none ? 0.0 : v;
    blank[i] = none ? 1 : 0;
  }
}

// Runs a one-operand operator through `numbers_op` by pairing it with a constant 0.0 that the
// lambda ignores, so blanks and results that are not finite are treated as for two operands.
template <class Op>
inline void BatchEvaluation::over_numbers(const BatchColumn& c, std::size_t n, BatchColumn& out, const Op& op) {
  numbers_op(BlankedReader{c.numbers.data(), c.blank.data()}, ConstantReader{0.0}, n, out,
             [&](double x, double) { return op(x); });
}

inline bool BatchEvaluation::arithmetic_loops(const Step& step, std::span<const Operand> ops, std::size_t n,
                                              BatchColumn& out) {
  if (step.fast == Step::Fast::Arith && step.op == BinaryOp::Power) return false;
  bool read = false;
  const auto both = [&](const auto& op) {
    // The inner call sets `read` while the outer one runs, and `&&` reads it only afterwards. The
    // result is thus true only if both operands got a reader; if either is refused, nothing has
    // been written.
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

inline bool BatchEvaluation::comparison_loops(const Step& step, std::span<const Operand> ops, std::size_t n,
                                              BatchColumn& out) {
  bool read = false;
  const auto both = [&](const auto& holds) {
    read = with_reader(ops[0], n, [&](const auto& x) {
      read = with_reader(ops[1], n, [&](const auto& y) {
        std::uint8_t* truth = out.truth.data();
        bool none = false;
        // Every entry is first compared as doubles, blanks included, which keeps the loop free of
        // branches. A blank's answer is provisional: its stored 0.0 may equal 0, but the second
        // loop replaces it with the comparison of the real values.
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

// Compares entry i as full values, for entries a double comparison cannot settle. For Compare,
// `step.op` must be a comparison operator, since the result is dereferenced.
inline bool BatchEvaluation::general_comparison(const Step& step, std::span<const Operand> ops, std::size_t i) {
  const FormulaValue x = ops[0].value(i);
  const FormulaValue y = ops[1].value(i);
  if (step.fast == Step::Fast::Compare) return *formula::comparison_holds(step.op, formula::compare_formula_values(x, y));
  const FormulaValue z = ops[2].value(i);
  const formula::ValueOrder c1 = formula::compare_formula_values(x, y);
  const formula::ValueOrder c2 = formula::compare_formula_values(x, z);
  // Only the orders named here count as inside, so a value that has no order against a bound is
  // outside, and the negated form holds for it.
  const bool inside = (c1 == formula::ValueOrder::Equal || c1 == formula::ValueOrder::Greater) &&
                      (c2 == formula::ValueOrder::Less || c2 == formula::ValueOrder::Equal);
  return inside != step.negated;
}

// Runs the row evaluator on each entry, with `row_of` supplying the row. A failing row does not
// stop the loop, so later rows still get their values.
template <class RowOf>
inline void BatchEvaluation::by_rows(const BoundExpr& e, std::span<const std::uint32_t> sel, BatchColumn& out,
                                     const RowOf& row_of) {
  const std::size_t n = sel.size();
  reset(out, Form::Values, n);
  ErrorAt own;
  for (std::size_t i = 0; i < n; ++i) {
    EvalResult r = eval_query_expr(e, row_of(i), context);
    if (r) {
      out.values[i] = std::move(*r);
    } else {
      // The error is recorded under the run's row number, not the entry: with rows 4, 9, 12
      // selected, a failure at entry 1 is reported for row 9.
      keep_lowest(own, sel[i], r.error());
    }
  }
  narrow(out);
  // Set after `narrow`, so nothing done to `out` there can lose the error.
  out.first_error = std::move(own);
}

// Evaluates `step.shadow` on a small row made of the varying operands' values, where position k is
// `held[k]`. The same buffer is refilled for each entry, so a span it returned is good only until
// the next call.
inline void BatchEvaluation::per_row(const Step& step, std::span<const Held> held, std::span<const std::uint32_t> sel,
                                     BatchColumn& out) {
  scratch.operands_.resize(held.size());
  by_rows(step.shadow, sel, out, [&](std::size_t i) -> std::span<const FormulaValue> {
    for (std::size_t k = 0; k < held.size(); ++k) scratch.operands_[k] = held[k]->value(i);
    return scratch.operands_;
  });
}

// Evaluates the step's own expression on the complete row built from the run, without evaluating
// any operand as a column first.
void BatchEvaluation::row_fallback(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
  by_rows(*step.expr, sel, out, [&](std::size_t i) -> std::span<const FormulaValue> {
    run.row_into(sel[i], scratch.row_);
    return scratch.row_;
  });
}

void BatchExpr::evaluate(const ColumnRun& run, std::span<const std::uint32_t> selection,
                         const formula::EvalContext& context, BatchScratch& scratch, BatchColumn& out) const {
  // Must come before any step is evaluated, because loading a column adds to these tables and
  // hands out their ids.
  for (auto& texts : scratch.column_texts_) {
    if (texts) texts->start_run();
  }
  // What the scratch keeps per step is for the expression it serves now: that of others goes
  // once it holds more than a few.
  constexpr std::size_t kKeptSteps = 8;
  if (scratch.text_results_.size() > kKeptSteps) {
    // Results of the current expression are kept however many there are; only those under another
    // `id_` are dropped.
    std::erase_if(scratch.text_results_, [&](const auto& r) { return r->expr != id_; });
  }
  // Without steps there is no root, and `steps_.size() - 1` below would wrap around. Every entry
  // is blank instead.
  if (steps_.empty()) {
    BatchEvaluation::reset(out, BatchColumn::Form::Numbers, selection.size());
    std::fill(out.blank.begin(), out.blank.end(), 1);
    return;
  }
  BatchEvaluation evaluation{*this, run, context, scratch};
  // Operands stand before the steps that use them, so the last step is the root, and evaluating it
  // reaches the others it needs.
  evaluation.eval(static_cast<std::uint32_t>(steps_.size() - 1), selection, out);
}

}  // namespace tabrix::query
