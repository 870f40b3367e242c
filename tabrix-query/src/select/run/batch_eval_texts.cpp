/*
 * Evaluates steps over texts in two ways. The readers of a run's column look at each stored value
 * where it stands, settle the plain cases directly and hand the rest to the general evaluation;
 * they return false before touching `out` when the column does not suit them, so the caller can
 * take another way. The other way evaluates a step once per distinct text and keeps the results in
 * the scratch across runs, then maps each row's text id to its result.
 */
#include "batch_evaluation.hpp"

namespace tabrix::query {

inline const FormulaValue* BatchEvaluation::values_in_run(const Step& operand) const {
  if (operand.kind != Step::Kind::Load) return nullptr;
  const std::optional<std::size_t> c = run_column_at(run, operand.position);
  // The pointer covers the whole run, so callers index it with `sel[i]`, not with `i`.
  return c && run.numbers_of(*c) == nullptr ? run.columns[*c].data() : nullptr;
}

bool BatchEvaluation::part_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
  const FormulaValue* v = values_in_run(expr.steps_[step.operands[0]]);
  if (v == nullptr) return false;
  const std::size_t n = sel.size();
  reset(out, Form::Truth, n);
  // The shadow expression reads its one varying operand from column 0, so the row handed to it has
  // a single value.
  scratch.operands_.resize(1);
  for (std::size_t i = 0; i < n; ++i) {
    const FormulaValue& x = v[sel[i]];
    const auto* text = std::get_if<std::string>(&x.v);
    // Stays empty for anything but an ASCII text, and where the ASCII test itself gives no answer;
    // the shadow expression then decides.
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

bool BatchEvaluation::len_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
  const FormulaValue* v = values_in_run(expr.steps_[step.operands[0]]);
  if (v == nullptr) return false;
  const std::size_t n = sel.size();
  reset(out, Form::Numbers, n);
  scratch.operands_.resize(1);
  for (std::size_t i = 0; i < n; ++i) {
    const FormulaValue& x = v[sel[i]];
    if (const auto* text = std::get_if<std::string>(&x.v)) {
      // Length is counted in UTF-16 units. In ASCII that equals the byte count, but "é" has two
      // bytes in UTF-8 and one unit, and a character beyond the basic plane has four bytes and two
      // units.
      out.numbers[i] = static_cast<double>(core::is_ascii(*text) ? text->size() : core::utf16_length(*text));
      continue;
    }
    scratch.operands_[0] = x;
    const EvalResult r = eval_query_expr(step.shadow, scratch.operands_, context);
    // `reset` does not clear old numbers, so a failed row needs this 0.0; it is then a plain zero,
    // not a blank, with its error recorded under the run's row number.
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

bool BatchEvaluation::is_null_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
  const Step& tested = expr.steps_[step.operands[0]];
  if (tested.kind != Step::Kind::Load) return false;
  // Looked up directly rather than through `values_in_run`, which gives null for a column of
  // doubles, while here such a column has an immediate answer.
  const std::optional<std::size_t> c = run_column_at(run, tested.position);
  if (!c) return false;
  const std::size_t n = sel.size();
  reset(out, Form::Truth, n);
  // What an empty value gives: 1 for IS NULL, 0 for the negated test. Other values give the
  // opposite through `^ 1`.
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

bool BatchEvaluation::in_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
  const FormulaValue* v = step.match->ascii_texts_decide() ? values_in_run(expr.steps_[step.operands[0]]) : nullptr;
  if (v == nullptr) return false;
  const std::size_t n = sel.size();
  reset(out, Form::Truth, n);
  for (std::size_t i = 0; i < n; ++i) {
    const FormulaValue& x = v[sel[i]];
    const auto* text = std::get_if<std::string>(&x.v);
    // Empty texts and values that are not texts skip the quick lookup, and the lookup may itself
    // give no answer; `contains` then decides.
    std::optional<bool> found = text != nullptr && !text->empty() ? step.match->contains_ascii_text(*text) : std::nullopt;
    if (!found) found = step.match->contains(x);
    // Comparing with `negated` flips the answer for NOT IN: found and negated gives 0.
    out.truth[i] = *found != step.negated ? 1 : 0;
  }
  return true;
}

bool BatchEvaluation::text_compare_in_run(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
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
  // Indexed by the text's order plus one: less, equal, greater. That order puts the text first, so
  // it is mirrored when the constant is on the left. For 'b' < column and the text "c", the order
  // is 1, entry 2 holds the answer for Less, and the row is true.
  const std::uint8_t answer[3] = {static_cast<std::uint8_t>(holds(step.text_left ? ValueOrder::Less : ValueOrder::Greater)),
                                  static_cast<std::uint8_t>(holds(ValueOrder::Equal)),
                                  static_cast<std::uint8_t>(holds(step.text_left ? ValueOrder::Greater : ValueOrder::Less))};
  const TextOrder& order = *step.text_order;
  for (std::size_t i = 0; i < n; ++i) {
    const FormulaValue& x = v[sel[i]];
    const auto* text = std::get_if<std::string>(&x.v);
    // 2 means undecided: no text, an empty one, or one that `order` cannot settle on ASCII bytes.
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

inline BatchScratch::TextResults& BatchEvaluation::text_results(const Step& step) {
  using TextResults = BatchScratch::TextResults;
  // `step` must be a reference into `expr.steps_` itself; the index of a copy would be
  // meaningless.
  const auto at = static_cast<std::size_t>(&step - expr.steps_.data());
  TextResults* kept = nullptr;
  for (const auto& r : scratch.text_results_) {
    if (r->expr == expr.id_ && r->step == at) kept = r.get();
  }
  if (kept == nullptr) {
    // Each set of results sits behind its own pointer, so references to it stay valid when the
    // list grows.
    kept = scratch.text_results_.emplace_back(std::make_unique<TextResults>()).get();
    kept->expr = expr.id_;
    kept->step = at;
    kept->today = context.today;
    kept->now = context.now;
  }
  // Results may depend on the context's day and time, so a change of either drops them. Fullness
  // is checked just here, before new texts come in, so one run can carry the store past its
  // limits.
  if (kept->today != context.today || kept->now != context.now || kept->full()) {
    kept->forget();
    kept->today = context.today;
    kept->now = context.now;
  }
  return *kept;
}

void BatchEvaluation::per_text(const Step& step, const BatchColumn& texts, std::span<const std::uint32_t> sel,
                               BatchColumn& out) {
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
  // Ids of the operand's texts hold for one epoch only. `inputs` finds texts by their bytes, so
  // after a new epoch the results are found again without evaluating.
  if (kept.operand_epoch != run_texts.epoch()) {
    kept.by_operand.clear();
    kept.operand_epoch = run_texts.epoch();
  }
  // Indexed by the operand's text id, whereas `kept.result_of` is indexed by the id in `inputs`.
  // The loop goes on where it stopped: with 5 ids known and 8 texts now, it handles 5, 6 and 7.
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
    // Kinds 1 and 2 together give binary 110, which matches no single form and ends as Values.
    // Errors are stored as kind 0 and so count as blank here.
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
    // The ids refer to the kept results' texts, not to the operand's.
    out.texts = &kept.texts;
    for (std::size_t i = 0; i < n; ++i) out.text_ids[i] = kept.result_text[result_at[i]];
  } else {
    reset(out, Form::Values, n);
    for (std::size_t i = 0; i < n; ++i) out.values[i] = kept.results[result_at[i]];
  }
  // `failures` counts all kept results, so the rows must still be searched for one that actually
  // uses a failed result.
  if (kept.failures == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto& e = kept.errors[result_at[i]]) {
      keep_lowest(out.first_error, sel[i], *e);
      // Stopping at the first hit yields the lowest row as long as `sel` is ascending.
      break;
    }
  }
}


}  // namespace tabrix::query
