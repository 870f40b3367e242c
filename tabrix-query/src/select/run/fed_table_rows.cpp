// The joined table's rows of a flat join taken from its scan as they are read.

#include <algorithm>
#include <utility>

#include "select/run/eval.hpp"
#include "select/run/hash_join.hpp"
#include "select/run/memory_budget.hpp"

namespace tabrix::query {

// Pairs each row kept in `rows` with a number for its join key in `key_of_row`, so that the two
// stay parallel by index. With one key the number is that of the value among the left keys; with
// two or more, `tuples` numbers the combination of the per-key numbers. `add` takes a single row
// and `add_columns` a run held by column, both looking keys up against `left_keys_` or the probed
// numbers. Once a row of another width arrives, rows go to `listed` instead and `key_of_row` is no
// longer kept. A key that fails to evaluate leaves its error in `failure` while `add` still
// returns success, so the caller has to look there.
FedTableRows::FedTableRows(const QueryEnv& env, const JoinSpec& join, const LeftJoinKeys& left_keys,
                           std::vector<JoinKeyNumbers*> probed)
    : join_(join), context_(env.eval_context()), left_keys_(left_keys), probed_(std::move(probed)) {
  // Cleared when each entry is null, so a non-empty `probed_` means at least one key is probed;
  // `add_columns` picks its single-key branch by that.
  if (std::ranges::all_of(probed_, [](const JoinKeyNumbers* n) { return n == nullptr; })) probed_.clear();
  // `tuples` stays null for a single key, and the other methods branch on that.
  if (join.keys.size() < 2) return;
  tuples = std::make_shared<JoinKeyTuples>();
  row_ids_.resize(join.keys.size());
  run_ids_.resize(join.keys.size());
  text_memo_.resize(join.keys.size());
}

// A probed key's numbers grow here: a value not yet among them is added and gets a number. Other
// keys are only looked up, which leaves the left keys' numbers unchanged.
std::uint32_t FedTableRows::key_number(std::size_t j, const FormulaValue& value) {
  if (j < probed_.size() && probed_[j] != nullptr) {
    bool added = false;
    return probed_[j]->add(value, added);
  }
  return (tuples ? *left_keys_.key_numbers[j] : *left_keys_.numbers).find(value);
}

// Listed rows get no entry in `key_of_row`, so the number itself is dropped; the call matters for
// adding the value to the probed numbers.
void FedTableRows::number_probed(std::span<const FormulaValue> row) {
  // The listed rows find their keys among the scope's (`hash_join_flat`): a probed key's must be
  // there by then.
  EvalResult held;
  for (std::size_t j = 0; j < probed_.size() && j < join_.keys.size(); ++j) {
    if (probed_[j] == nullptr) continue;
    // A null result means the key failed to evaluate, with the error in `held`.
    const FormulaValue* value = eval_borrowed(join_.keys[j].right, row, context_, held);
    if (value == nullptr) {
      failure = std::move(held.error());
      return;
    }
    (void)key_number(j, *value);
  }
}

std::expected<void, QueryError> FedTableRows::add(std::span<const FormulaValue> row) {
  // After a failure further rows are dropped, and the first error is kept.
  if (failure) return {};
  estimate_.add(row);
  if (listed) {
    listed->emplace_back(row.begin(), row.end());
    number_probed(row);
    return {};
  }
  if (rows.count == 0) rows.width = row.size();
  if (row.size() != rows.width) {
    // Rows of another width cannot be held flat: the join lists them all, as the scan would have.
    std::vector<Row>& all = listed.emplace();
    all.reserve(rows.count + 1);
    // With 3 flat rows held, they become `listed[0]` to `listed[2]` in their old order and the new
    // row follows as `listed[3]`.
    for (std::size_t k = 0; k < rows.count; ++k) rows.load(k, all.emplace_back(rows.width).data());
    all.emplace_back(row.begin(), row.end());
    rows = FlatRows{};
    key_of_row = {};
    number_probed(row);
    return {};
  }
  // As `hash_join_flat` keys the listed rows: a key no scope row has meets nothing.
  EvalResult held;
  if (tuples) {
    // A row one of whose keys no scope row has is in no tuple; the keys after it are not read.
    bool found = true;
    for (std::size_t j = 0; j < join_.keys.size() && found; ++j) {
      const FormulaValue* value = eval_borrowed(join_.keys[j].right, row, context_, held);
      if (value == nullptr) {
        failure = std::move(held.error());
        return {};
      }
      // When the loop stops early, later slots still hold an earlier row's numbers; they are not
      // read, since a tuple is added only if `found` is still true.
      row_ids_[j] = key_number(j, *value);
      found = row_ids_[j] != JoinKeyNumbers::kNone;
    }
    key_of_row.push_back(found ? tuples->add(row_ids_) : JoinKeyNumbers::kNone);
    rows.append([&](std::size_t p) -> const FormulaValue& { return row[p]; });
    return {};
  }
  const FormulaValue* value = eval_borrowed(join_.keys.front().right, row, context_, held);
  if (value == nullptr) {
    failure = std::move(held.error());
    return {};
  }
  const std::uint32_t id = key_number(0, *value);
  // With a count of 5, id 4 is kept and id 5, which a probed key may have just been given, becomes
  // `kNone`.
  key_of_row.push_back(id < left_keys_.count() ? id : JoinKeyNumbers::kNone);
  rows.append([&](std::size_t p) -> const FormulaValue& { return row[p]; });
  return {};
}

// Writes `ids[0]` to `ids[n - 1]` for key `j`, read from column `p` at run positions from `begin`
// on: with `begin` 20, `ids[3]` belongs to position 23.
void FedTableRows::find_key_column(std::size_t j, const ColumnRun::PositionColumns& columns, std::size_t p,
                                   std::size_t begin, std::size_t n, std::uint32_t* ids) {
  const JoinKeyNumbers& numbers = *left_keys_.key_numbers[j];
  JoinKeyNumbers* const numbered = j < probed_.size() ? probed_[j] : nullptr;
  if (p < columns.numbers.size() && columns.numbers[p] != nullptr) {
    const double* x = columns.numbers[p] + begin;
    // `find_number` only looks up, so a probed key goes through `key_number`, which also adds what
    // is new.
    if (numbered != nullptr) {
      for (std::size_t i = 0; i < n; ++i) ids[i] = key_number(j, FormulaValue::number(x[i]));
      return;
    }
    for (std::size_t i = 0; i < n; ++i) ids[i] = numbers.find_number(x[i]);
    return;
  }
  const FormulaValue* values = p < columns.values.size() ? columns.values[p] : nullptr;
  if (values == nullptr) {
    // A blank has no key text: it meets nothing.
    std::fill(ids, ids + n, JoinKeyNumbers::kNone);
    return;
  }
  // A grouped result holds each of its keys' texts once per group of the other keys.
  text_keys_over(text_memo_[j], values + begin, n, looks_, ids,
                 [&](const FormulaValue& value) { return key_number(j, value); });
}

std::expected<void, QueryError> FedTableRows::add_columns(const ColumnRun& run) {
  const auto read_here = [&](const JoinKey& key) {
    const auto* column = std::get_if<bound::Column>(&key.right.node);
    return column != nullptr && column->index < run.width;
  };
  // The column path needs each key to be a bare column inside the run and the width to match the
  // rows already held. Anything else goes to the base class's handling.
  if (failure || listed || !std::ranges::all_of(join_.keys, read_here) ||
      (rows.count != 0 && rows.width != run.width)) {
    return RowSink::add_columns(run);
  }
  const auto* key = std::get_if<bound::Column>(&join_.keys.front().right.node);
  if (rows.count == 0) rows.width = run.width;
  const ColumnRun::PositionColumns columns = run.position_columns();
  const auto& values = columns.values;
  const auto& numbers = columns.numbers;
  static const FormulaValue kBlank;
  if (tuples) {
    const std::size_t n = run.end - run.begin;
    for (std::size_t j = 0; j < join_.keys.size(); ++j) {
      run_ids_[j].resize(n);
      find_key_column(j, columns, std::get<bound::Column>(join_.keys[j].right.node).index, run.begin, n,
                      run_ids_[j].data());
    }
    // With 100 rows held and a run from 20 to 50, `n` is 30 and slots 100 to 129 are filled here;
    // the loop below then appends the 30 rows, bringing `rows` level with `key_of_row` again.
    const std::size_t base = key_of_row.size();
    key_of_row.resize(base + n);
    tuples->add_rows(run_ids_, n, key_of_row.data() + base);
  }
  const JoinKeyNumbers* const scope_numbers_of = tuples ? nullptr : left_keys_.numbers.get();
  const std::size_t scope_count = left_keys_.count();
  const std::size_t k = key->index;
  Row sample;
  FormulaValue number = FormulaValue::number(0);  // a double handed to the rows as one value
  for (std::size_t r = run.begin; r < run.end; ++r) {
    // The size is passed as a callable, so the row is put together in `sample` only if the
    // estimate calls it.
    estimate_.add_sized([&] {
      run.row_into(r, sample);
      return estimate_row_bytes(sample);
    });
    if (!tuples && !probed_.empty()) {
      key_of_row.push_back(numbers[k] != nullptr ? key_number(0, FormulaValue::number(numbers[k][r]))
                                                 : key_number(0, values[k] != nullptr ? values[k][r] : kBlank));
    } else if (!tuples) {
      const std::uint32_t id = numbers[k] != nullptr ? scope_numbers_of->find_number(numbers[k][r])
                                                     : scope_numbers_of->find(values[k] != nullptr ? values[k][r] : kBlank);
      key_of_row.push_back(id < scope_count ? id : JoinKeyNumbers::kNone);
    }
    // Number columns share the one `number` object, so a returned reference holds its value only
    // until the next number position is asked for.
    rows.append([&](std::size_t p) -> const FormulaValue& {
      if (numbers[p] == nullptr) return values[p] != nullptr ? values[p][r] : kBlank;
      std::get<double>(number.v) = numbers[p][r];
      return number;
    });
  }
  return {};
}

// An estimate rather than a measured size; it covers listed rows as well as flat ones.
std::uint64_t FedTableRows::rows_bytes() const noexcept { return estimate_.bytes(); }

}  // namespace tabrix::query
