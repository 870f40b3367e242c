/*
 * Evaluates the operators and functions that choose among their operands. `sel` holds row numbers
 * of the run, while lists such as `at` and `rest` hold positions in `sel`: operands are evaluated
 * on run rows, and their entries are put back by position. The lazy path splits the positions,
 * collects the operands' columns as parts and has them assembled into one result; where the later
 * operands are cheap, they are evaluated on the whole selection and picked per entry instead.
 * Errors carry run rows, so those of different operands merge by lowest row; they go into `out`
 * last, because `reset` clears them.
 */
#include "batch_evaluation.hpp"

namespace tabrix::query {

void BatchEvaluation::and_or(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
  // The left truth that decides the result alone: 1 for OR, 0 for AND. On the other rows the
  // result equals the right side's truth, which can therefore simply replace the left one.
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
    // `m` never passes `i`, so the writes stay in bounds. For OR with `sel` {4, 6, 9} and left
    // truths 1, 0, 0, the first entry is overwritten by the second, which leaves `rest_at` {1, 2},
    // `rest_rows` {6, 9} and `m` 2.
    rest_at[m] = static_cast<std::uint32_t>(i);
    rest_rows[m] = sel[i];
    m += out.truth[i] != settles ? 1 : 0;
  }
  if (m != 0) {
    rest_rows.resize(m);
    Held right(scratch);
    eval(step.operands[1], rest_rows, *right);
    // On a row where both sides fail the left error stays, since `keep_lowest` replaces an error
    // only by one of a strictly lower row.
    keep_lowest(errors, right->first_error);
    if (right->form == Form::Truth) {
      for (std::size_t j = 0; j < m; ++j) out.truth[rest_at[j]] = right->truth[j];
    } else {
      for (std::size_t j = 0; j < m; ++j) out.truth[rest_at[j]] = right->truthy(j) ? 1 : 0;
    }
  }
  out.first_error = std::move(errors);
}

inline void BatchEvaluation::truth_of(const BatchColumn& c, std::uint8_t* truth) {
  const std::size_t n = c.size();
  if (c.form == Form::Truth) {
    std::copy_n(c.truth.data(), n, truth);
  } else if (c.form == Form::Numbers) {
    // Blank, zero and NaN count as false. The tests are joined with & instead of &&, so no entry
    // takes a branch.
    for (std::size_t i = 0; i < n; ++i) truth[i] = (c.blank[i] == 0) & (c.numbers[i] != 0) & !std::isnan(c.numbers[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) truth[i] = c.truthy(i) ? 1 : 0;
  }
}

// Turns positions into run rows: `sel` {3, 7, 9} with `at` {0, 2} gives {3, 9}. The order of `at`
// is kept, so entry j of a column evaluated on the result belongs to position `at[j]`.
inline std::vector<std::uint32_t> BatchEvaluation::rows_at(std::span<const std::uint32_t> sel,
                                                           std::span<const std::uint32_t> at) {
  std::vector<std::uint32_t> rows(at.size());
  for (std::size_t j = 0; j < at.size(); ++j) rows[j] = sel[at[j]];
  return rows;
}

// With no rows the operand is not evaluated at all, so a branch that nothing chose can raise no
// error. An operand number past the end, as for an IF without its third operand, becomes a part
// with a null column, which `assemble` reads as blank.
inline void BatchEvaluation::branch(const Step& step, std::size_t k, std::span<const std::uint32_t> sel,
                                    std::vector<std::uint32_t> at, std::vector<Held>& held, std::vector<Part>& parts,
                                    ErrorAt& errors) {
  if (at.empty()) return;
  if (k >= step.operands.size()) {
    parts.push_back({nullptr, std::move(at), {}});
    return;
  }
  held.emplace_back(scratch);
  eval(step.operands[k], rows_at(sel, at), *held.back());
  keep_lowest(errors, held.back()->first_error);
  // The part points at the column itself, which stays in place when `held` grows, because moving a
  // `Held` moves just its `unique_ptr`. `held` must outlive the use of `parts`, and `at` may be
  // moved only here, after `rows_at` has read it.
  parts.push_back({held.back().column.get(), std::move(at), {}});
}

// With five operands and `first` 0 there are two pairs, (0, 1) and (2, 3), and operand 4 is the
// default. With four operands and `first` 1 there is one pair, (1, 2), and operand 3 is the
// default. The loop stops once no rows are left, so later tests are not evaluated.
template <class Takes>
inline void BatchEvaluation::pairs(const Step& step, std::size_t first, std::span<const std::uint32_t> sel,
                                   std::vector<std::uint32_t> rest, std::vector<Held>& held, std::vector<Part>& parts,
                                   ErrorAt& errors, const Takes& takes) {
  const std::size_t args = step.operands.size();
  const std::size_t count = (args - first) / 2;
  for (std::size_t p = 0; p < count && !rest.empty(); ++p) {
    held.emplace_back(scratch);
    const BatchColumn& c = *held.back();
    eval(step.operands[first + 2 * p], rows_at(sel, rest), *held.back());
    keep_lowest(errors, c.first_error);
    std::vector<std::uint32_t> yes;
    std::vector<std::uint32_t> no;
    // The test column has one entry per member of `rest`, hence the index j; `rest[j]` is the
    // position in the whole selection, and that is what both lists carry on.
    for (std::size_t j = 0; j < rest.size(); ++j) (takes(c, j, rest[j]) ? yes : no).push_back(rest[j]);
    branch(step, first + 2 * p + 1, sel, std::move(yes), held, parts, errors);
    rest = std::move(no);
  }
  // Passing `args` as the operand number makes `branch` add a blank part when no default is left
  // over.
  branch(step, first + 2 * count < args ? args - 1 : args, sel, std::move(rest), held, parts, errors);
}

void BatchEvaluation::lazy(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
  const std::size_t n = sel.size();
  const std::size_t args = step.operands.size();
  using formula::LazyForm;
  // AND and OR are left out here because their loop below already answers for no operands: true
  // for AND, false for OR.
  if (args == 0 && step.lazy != LazyForm::And && step.lazy != LazyForm::Or) {
    reset(out, Form::Numbers, n);
    std::fill(out.blank.begin(), out.blank.end(), 1);
    return;
  }
  const bool chooses = step.lazy == LazyForm::If || step.lazy == LazyForm::Case || step.lazy == LazyForm::Switch;
  // The first operand need not be cheap, as both ways evaluate it on the whole selection. `begin()
  // + 1` is valid because these forms have returned above when there are no operands. The limit
  // keeps a choice number within the byte that `choose` stores per entry.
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
    // A row whose test failed still goes on to a branch, but a later error on that same row does
    // not replace the test's.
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
          // Both indices stay at or below `i`, so the writes are in bounds; the two final counts
          // add up to `n`, and the resizes drop the leftover writes.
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
      // The truth that settles a row: true for OR, false for AND. All entries start at the
      // opposite, which is the answer for a row that no operand settles.
      const bool want = step.lazy == LazyForm::Or;
      reset(out, Form::Truth, n);
      std::fill(out.truth.begin(), out.truth.end(), want ? 0 : 1);
      std::vector<std::uint32_t> rest = all;
      for (std::size_t k = 0; k < args && !rest.empty(); ++k) {
        // `v` covers just the rows still open, so it is read at j and answers position `rest[j]`.
        // Settled rows leave `rest`, and the operands after that never see them.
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
      // The subject was evaluated on the whole selection and is read by position, the candidate on
      // the remaining rows and is read by entry. Swapping the two indices would compare values of
      // different rows.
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
      // The first operand was evaluated on the whole selection, so entry and position are the same
      // number. Without `from`, `assemble` would read entries 0, 1, 2 and so on instead.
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
          // For a column of texts an empty text counts as empty too, not just a missing one. With
          // `rest` {0, 2, 5} and entry 1 empty, `kept.at` becomes {0, 5}, `kept.from` {0, 2} and
          // `left` {2}.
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
      // Rows on which every operand was empty come out blank, even if the last one gave an empty
      // text.
      if (!rest.empty()) parts.push_back({nullptr, std::move(rest), {}});
      break;
    }
  }
  assemble(parts, n, out);
  out.first_error = std::move(errors);
}

inline void BatchEvaluation::choose(const Step& step, std::span<const std::uint32_t> sel, BatchColumn& out) {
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
    // Limited to numbers and blanks; a constant of another kind is evaluated to a full column.
    // `one_for_all` may be passed only for operands whose reader applies `entry_mask`.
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
    // Evaluated at full length even if it is constant, because the loops below read entry `i`
    // without a mask.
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
      // SWITCH candidates may be a single entry, since `equal_entries` masks its index; CASE tests
      // are read entry by entry and may not.
      tests[p] = operand(first + 2 * p, is_switch);
      values[p] = operand(first + 2 * p + 1, true);
    }
    values[count] = first + 2 * count < args ? operand(args - 1, true) : nullptr;
    // Number `count` stands for the default. With fewer than 250 operands there are at most 124
    // pairs, so it fits the byte.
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
      // If pairs 0 and 1 both take an entry, 1 is written first and then replaced by 0.
      for (std::size_t i = 0; i < n; ++i) choice[i] = takes[i] != 0 ? pick : choice[i];
    }
  }
  gather_chosen(values, choice, n, out);
  out.first_error = std::move(errors);
}

inline void BatchEvaluation::equal_entries(const BatchColumn& subject, const BatchColumn& match, std::size_t n,
                                           std::uint8_t* takes) {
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
    // A blank may hold 0.0 in `numbers` and would then equal a real zero in this pass, so such
    // entries are noted and decided again below.
    none |= (subject.blank[i] != 0) | (match.blank[i & m] != 0) | !std::isfinite(x) | !std::isfinite(y);
  }
  if (!none) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(reading_at(subject, i)) || std::isnan(reading_at(match, i & m))) {
      takes[i] = values_equal(subject, i, match, i & m) ? 1 : 0;
    }
  }
}

inline void BatchEvaluation::gather_chosen(std::span<const BatchColumn* const> values,
                                           std::span<const std::uint8_t> choice, std::size_t n, BatchColumn& out) {
  // A null value fails this test, so a choice without a default goes through the parts, where
  // blanks can be placed.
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
      // A mask of all ones leaves `i` as it is; a mask of 0 always reads the single entry.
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
      // The zeros must be spelled out, since an empty `from` would mean entry j.
      p.from.assign(p.at.size(), 0);
    } else {
      p.from = p.at;
    }
  }
  // A value that no entry chose is dropped so that it has no say in the form: if every entry takes
  // the number column, the result stays Numbers although the other value is text.
  std::erase_if(parts, [](const Part& p) { return p.at.empty(); });
  assemble(parts, n, out);
}

inline bool BatchEvaluation::values_equal(const BatchColumn& subject, std::size_t i, const BatchColumn& match,
                                          std::size_t j) {
  if (subject.form == Form::Numbers && match.form == Form::Numbers) {
    const double x = reading_at(subject, i);
    const double y = reading_at(match, j);
    // Two readable numbers are compared directly; a blank or non-finite one falls through to the
    // general comparison of the values.
    if (!std::isnan(x) && !std::isnan(y)) return x == y;
  }
  return formula::compare_formula_values(subject.value(i), match.value(j)) == formula::ValueOrder::Equal;
}

inline void BatchEvaluation::assemble(std::span<const Part> parts, std::size_t n, BatchColumn& out) {
  bool any_blank = false;
  std::optional<Form> form;
  const RunTexts* texts = nullptr;
  bool same = true;
  for (const Part& p : parts) {
    if (p.column == nullptr) {
      any_blank = true;
      continue;
    }
    // The first part with a column sets the form, and a different form makes the result Values.
    // Text ids have meaning only within their own `RunTexts`, so two text columns with different
    // `texts` do not count as the same form either.
    if (!form) {
      form = p.column->form;
      texts = p.column->texts;
    } else if (*form != p.column->form || (*form == Form::Texts && texts != p.column->texts)) {
      same = false;
    }
  }
  Form f = !form ? Form::Numbers : !same ? Form::Values : *form;
  // Truth has no way to mark a blank, so a blank part forces Values.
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
        // Just the flag is set; the number beneath may be left from earlier use of the column, so
        // readers must look at `blank` first.
        case Form::Numbers: each(p, [&](std::uint32_t i, std::size_t) { out.blank[i] = 1; }); break;
        case Form::Texts: each(p, [&](std::uint32_t i, std::size_t) { out.text_ids[i] = RunTexts::kNoText; }); break;
        case Form::Values: each(p, [&](std::uint32_t i, std::size_t) { out.values[i] = FormulaValue{}; }); break;
        // Not reached, as a blank part has already turned Truth into Values.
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
  // Mixed parts can still give uniform entries, for instance when those taken from a Values column
  // are all numbers, and then the result shrinks to Numbers.
  if (f == Form::Values) narrow(out);
}


}  // namespace tabrix::query
