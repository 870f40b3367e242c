#include "grouping_state.hpp"

namespace tabrix::query {

bool GroupForming::State::takes_columns(const ColumnRun& run) {
  if (plain) return true;
  if (!by_columns) return false;
  if (failure) return true;  // nothing more is folded
  selection.resize(run.end - run.begin);
  std::iota(selection.begin(), selection.end(), static_cast<std::uint32_t>(run.begin));
  for (Batched& b : batched) {
    b.compiled.evaluate(run, selection, context, *b.scratch, b.column);
    if (b.column.first_error) return false;
    if (b.column.form == BatchColumn::Form::Texts && b.text_keys.size() < b.column.texts->size()) {
      b.text_keys.resize(b.column.texts->size(), 0);
    }
    if (b.column.form == BatchColumn::Form::Texts && b.word_epochs.size() < b.column.texts->size()) {
      b.word_epochs.resize(b.column.texts->size(), 0);
      b.text_words.resize(b.column.texts->size(), 0);
    }
  }
  return true;
}

inline GroupForming::State::Batched* GroupForming::State::batched_of(const BoundExpr& e) {
  for (Batched& b : batched) {
    if (b.expr == &e) return &b;
  }
  return nullptr;
}

inline const FormulaValue* GroupForming::State::batched_value(Batched& b, std::size_t i) {
  const BatchColumn& c = b.column;
  if (c.form == BatchColumn::Form::Values) return &c.values[i];
  // A text or number is written over the reading's own, with no value made and let go for it.
  auto* text = std::get_if<std::string>(&b.reading.v);
  if (c.form == BatchColumn::Form::Numbers && c.blank[i] == 0 && b.reading.is_number()) {
    std::get<double>(b.reading.v) = c.numbers[i];
  } else if (c.form == BatchColumn::Form::Texts && c.text_ids[i] != RunTexts::kNoText && text != nullptr) {
    text->assign(*c.texts->texts[c.text_ids[i]]);
  } else {
    b.reading = b.column.value(i);
  }
  return &b.reading;
}

std::expected<void, QueryError> GroupForming::State::add(std::span<const FormulaValue> row) {
  return fold([&](const BoundExpr& e, EvalResult& h) { return eval_borrowed(e, row, context, h); });
}

std::expected<void, QueryError> GroupForming::State::add_columns(const ColumnRun& run) {
  static const FormulaValue kBlank;
  // Per row position, the run's values there, or its doubles, each row's written over the
  // position's own number: a key and a total that read the same column find the same value.
  const auto [values, numbers, codes] = run.position_columns();
  std::vector<FormulaValue> as_numbers;
  if (std::ranges::any_of(numbers, [](const double* x) { return x != nullptr; }))
    as_numbers.resize(run.width, FormulaValue::number(0));
  // What `eval_borrowed` finds in the row built of the run's row `begin + i`.
  const auto value_at = [&](std::size_t i, const BoundExpr& e) -> const FormulaValue* {
    if (const auto* c = std::get_if<bound::Const>(&e.node)) return &c->value;
    const auto* column = std::get_if<bound::Column>(&e.node);
    if (column == nullptr) return batched_value(*batched_of(e), i);
    const std::size_t p = column->index;
    if (p >= run.width) return &kBlank;
    if (values[p] != nullptr) return values[p] + run.begin + i;
    if (numbers[p] == nullptr) return &kBlank;
    std::get<double>(as_numbers[p].v) = numbers[p][run.begin + i];
    return &as_numbers[p];
  };
  // The rows' groups first, then each total over the run.
  const std::size_t n = run.end - run.begin;
  pair_groups.resize(n);
  // With no group key, every row after the first is the one group's: the rows up to the next
  // that `group_of_row` would check the host on are counted here, as it counts them. With
  // keys, those rows' keys are numbered key by key where the run holds them, then their
  // groups found in row order, as `group_of_row` finds them.
  const bool one_group = clauses.group_by.empty();
  for (std::size_t i = 0; i < n;) {
    if (one_group && !counts.empty()) {
      i = count_in_one_group(i, n);
      if (i == n) break;
    } else if (!one_group) {
      if (failure) return {};
      const std::size_t stop = std::min<std::size_t>(n, i + (kRowsPerRunningCheck - 1 - rows % kRowsPerRunningCheck));
      group_stretch(run, values, numbers, codes, value_at, i, stop);
      rows += stop - i;
      i = stop;
      if (i == n) break;
    }
    const std::uint32_t at = group_of_row([&](const BoundExpr& e, EvalResult&) { return value_at(i, e); }, nullptr);
    if (at >= kStopped) return end_of(at);
    pair_groups[i++] = at;
  }
  add_run_totals(n, value_at, [&](const BoundExpr& argument) {
    const auto* column = std::get_if<bound::Column>(&argument.node);
    const double* held = column != nullptr && column->index < run.width ? numbers[column->index] : nullptr;
    const double* from = held != nullptr ? held + run.begin : nullptr;
    // A batched argument's numbers are taken as held ones but for its blanks, which take the
    // general way.
    const std::uint8_t* blank = nullptr;
    const Batched* b = column == nullptr ? batched_of(argument) : nullptr;
    if (b != nullptr && b->column.form == BatchColumn::Form::Numbers) {
      from = b->column.numbers.data();
      blank = b->column.blank.data();
    }
    Batched* texts = b != nullptr && b->column.form == BatchColumn::Form::Texts ? batched_of(argument) : nullptr;
    return NumbersAt{from != nullptr,
                     [from, blank](std::size_t i, double& x) {
                       x = from[i];
                       return blank == nullptr || blank[i] == 0;
                     },
                     texts};
  });
  return {};
}

template <class ValueAt>
inline void GroupForming::State::group_stretch(const ColumnRun& run, std::span<const FormulaValue* const> values,
                                               std::span<const double* const> numbers,
                                               std::span<const ValueCodes> codes, const ValueAt& value_at,
                                               std::size_t from, std::size_t stop) {
  const std::size_t m = stop - from;
  if (m == 0) return;
  const std::span<std::uint32_t> found(pair_groups.data() + from, m);
  const bool single = key_ids.size() == 1;
  for (std::size_t k = 0; k < key_ids.size(); ++k) {
    // A single key's numbers are its groups.
    std::vector<std::uint32_t>& listed = run_ids[k];
    if (!single) listed.resize(m);
    const std::span<std::uint32_t> ids = single ? found : std::span<std::uint32_t>(listed);
    const BoundExpr& key = clauses.group_by[k];
    const auto* column = std::get_if<bound::Column>(&key.node);
    const std::size_t p = column != nullptr ? column->index : run.width;
    if (p < run.width && numbers[p] != nullptr) {
      key_ids[k].add_numbers(std::span(numbers[p] + run.begin + from, m), ids);
    } else if (p < run.width && values[p] != nullptr && codes[p].present()) {
      key_ids[k].add_coded_values(std::span(values[p] + run.begin + from, m), codes[p].of_row + run.begin + from,
                                  codes[p].count, codes[p].source, ids);
    } else if (p < run.width && values[p] != nullptr) {
      key_ids[k].add_values(std::span(values[p] + run.begin + from, m), ids);
    } else if (Batched* b = column == nullptr ? batched_of(key) : nullptr) {
      batched_key_ids(*b, key_ids[k], from, ids);
    } else {
      std::fill(ids.begin(), ids.end(), key_ids[k].add(*value_at(from, key)));
    }
  }
  groups_of_stretch(found, [&](std::size_t j) {
    return [&, j](std::size_t k) -> const FormulaValue& { return *value_at(from + j, clauses.group_by[k]); };
  });
}

inline void GroupForming::State::batched_key_ids(Batched& b, KeyValueIds& key, std::size_t from,
                                                 std::span<std::uint32_t> ids) {
  const BatchColumn& c = b.column;
  const std::size_t m = ids.size();
  switch (c.form) {
    case BatchColumn::Form::Numbers: {
      const std::span<const std::uint8_t> blank(c.blank.data() + from, m);
      if (std::ranges::none_of(blank, [](std::uint8_t x) { return x != 0; })) {
        key.add_numbers(std::span(c.numbers.data() + from, m), ids);
        return;
      }
      for (std::size_t j = 0; j < m; ++j) {
        ids[j] = blank[j] != 0 ? key.add(FormulaValue::blank()) : key.add_number(c.numbers[from + j]);
      }
      return;
    }
    case BatchColumn::Form::Texts:
      // Each distinct text is looked up once; its rows find its number by the text's id.
      for (std::size_t j = 0, epoch = c.texts->epoch(); j < m; ++j) {
        const std::uint32_t t = c.text_ids[from + j];
        if (t == RunTexts::kNoText) {
          ids[j] = key.add(FormulaValue::blank());
          continue;
        }
        std::uint64_t& known = b.text_keys[t];
        if (known >> 32 != epoch) known = (std::uint64_t{epoch} << 32) | key.add_text(*c.texts->texts[t]);
        ids[j] = static_cast<std::uint32_t>(known);
      }
      return;
    case BatchColumn::Form::Truth:
      for (std::size_t j = 0; j < m; ++j) ids[j] = key.add(FormulaValue::boolean(c.truth[from + j] != 0));
      return;
    case BatchColumn::Form::Values:
      key.add_values(std::span(c.values.data() + from, m), ids);
      return;
  }
}

}  // namespace tabrix::query
