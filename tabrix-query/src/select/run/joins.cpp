#include "select/run/joins.hpp"

// The joins of a SELECT: the order they run in, the key sets pushed into each joined table before
// it is read, and the keys an outer query pushes into this SELECT.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>
#include <variant>

#include "select/bind/bind.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "select/run/batch_eval.hpp"
#include "select/run/eval.hpp"
#include "select/run/grouping.hpp"
#include "select/run/hash_join.hpp"
#include "tabrix-query/select/run/join_key_filter.hpp"
#include "tabrix-query/select/run/subquery_source.hpp"

namespace tabrix::query {

namespace {

bool is_subquery(const TableInScope& table) { return std::holds_alternative<SubquerySource>(table.source); }

// The keys of one side of a join, as the bytes a scan tests and, where an index may answer them
// (at most `limit` keys), as texts; none otherwise: nothing reads them.
struct PushedKeys {
  KeySet texts;
  KeyFilter filter;

  static PushedKeys of(std::shared_ptr<const JoinKeyFilter> filter, std::uint64_t limit) {
    KeySet texts = filter != nullptr && filter->size() <= limit ? filter->texts() : nullptr;
    return PushedKeys{std::move(texts), std::move(filter)};
  }
};

// The keys of `key.left` over `rows`; values without a text add nothing. Rows are told apart by
// their `append_join_key` bytes, so no number is printed; with `row_keys`, the distinct bytes
// and each row's among them are kept there.
std::expected<PushedKeys, QueryError> left_key_set(const QueryEnv& env, const JoinKey& key, std::span<const Row> rows,
                                                   std::uint64_t limit, LeftJoinKeys* row_keys) {
  const formula::EvalContext context = env.eval_context();
  auto filter = std::make_shared<JoinKeyFilter>(key.kind);
  auto numbers = std::make_shared<JoinKeyNumbers>(key.kind);
  if (rows.size() >= LeftJoinKeys::kNoKey) row_keys = nullptr;
  if (row_keys != nullptr) row_keys->of_row.reserve(rows.size());
  EvalResult held;
  for (const Row& row : rows) {
    const FormulaValue* value = eval_borrowed(key.left, row, context, held);
    if (value == nullptr) return std::unexpected(std::move(held.error()));
    bool added = false;
    const std::uint32_t id = numbers->add(*value, added);
    if (added) {
      filter->add_bytes(numbers->last_bytes());
      if (row_keys != nullptr) row_keys->distinct.push_back(numbers->last_bytes());
    }
    if (row_keys != nullptr) row_keys->of_row.push_back(id);
  }
  if (row_keys != nullptr) row_keys->numbers = std::move(numbers);
  return PushedKeys::of(std::move(filter), limit);
}

// Whether a join's rows are keyed by the tuples of their keys' numbers (`LeftJoinKeys::tuples`):
// several keys, every right side a column (whose evaluation never fails, so finding a table row's
// keys in any order reports what making its key bytes reports).
bool keys_by_tuples(const JoinSpec& join) {
  return join.join_kind != JoinKind::Full && join.keys.size() > 1 &&
         std::ranges::all_of(join.keys, [](const JoinKey& key) { return key.right_is_column; });
}

// `left_key_set` of each key of `join` over `rows`, in order, with each row's key the tuple of its
// keys' numbers kept in `row_keys` (none for a row one of whose keys has no text); the keys pushed
// per key. `keys_by_tuples(join)` holds.
std::expected<std::vector<PushedKeys>, QueryError> left_key_tuples(const QueryEnv& env, const JoinSpec& join,
                                                                   std::span<const Row> rows, std::uint64_t limit,
                                                                   LeftJoinKeys& row_keys) {
  std::vector<PushedKeys> pushed;
  std::vector<LeftJoinKeys> per_key(join.keys.size());
  for (std::size_t j = 0; j < join.keys.size(); ++j) {
    auto set = left_key_set(env, join.keys[j], rows, limit, &per_key[j]);
    if (!set) return std::unexpected(std::move(set.error()));
    pushed.push_back(std::move(*set));
  }
  if (!std::ranges::all_of(per_key, [&](const LeftJoinKeys& k) { return k.of_row.size() == rows.size(); })) {
    return pushed;
  }
  auto tuples = std::make_shared<JoinKeyTuples>();
  row_keys.of_row.resize(rows.size());
  std::vector<std::vector<std::uint32_t>> ids;
  for (LeftJoinKeys& k : per_key) ids.push_back(std::move(k.of_row));
  tuples->add_rows(ids, rows.size(), row_keys.of_row.data());
  for (LeftJoinKeys& k : per_key) row_keys.key_numbers.push_back(std::move(k.numbers));
  row_keys.tuples = std::move(tuples);
  return pushed;
}

// The keys of `join` over the scope rows `rows` (not for a FULL join): each key's whose right
// side is a column, in order, to push into the joined table, and the rows' keys in `left_keys` where
// the probe can take them from there (one key, or several as tuples).
std::expected<std::vector<PushedKeys>, QueryError> join_left_keys(const QueryEnv& env, const JoinSpec& join,
                                                                  std::span<const Row> rows, std::uint64_t limit,
                                                                  LeftJoinKeys& left_keys) {
  if (keys_by_tuples(join)) return left_key_tuples(env, join, rows, limit, left_keys);
  std::vector<PushedKeys> sets;
  for (const JoinKey& key : join.keys) {
    if (!key.right_is_column) continue;
    auto set = left_key_set(env, key, rows, limit, join.keys.size() == 1 ? &left_keys : nullptr);
    if (!set) return std::unexpected(std::move(set.error()));
    sets.push_back(std::move(*set));
  }
  return sets;
}

// Pushes `sets` (`join_left_keys` of `join`) where `table` is read: into a subquery's result
// columns, or into the table's scan beside what `scan_keys` holds.
void push_join_keys(const TableInScope& table, const JoinSpec& join, std::vector<PushedKeys> sets, std::uint64_t limit,
                    std::vector<ScanKey>& scan_keys, std::vector<SubqueryKey>& subquery_keys) {
  std::size_t next = 0;
  for (const JoinKey& key : join.keys) {
    if (!key.right_is_column) continue;
    PushedKeys& set = sets[next++];
    if (is_subquery(table)) {
      subquery_keys.push_back(SubqueryKey{std::move(set.texts), key.right_column, key.kind, std::move(set.filter)});
    } else {
      const std::size_t size = set.filter->size();
      scan_keys.push_back(ScanKey{table.columns[key.right_column].name, std::move(set.texts), size <= limit, key.kind,
                                  std::move(set.filter)});
    }
  }
}

// The key number of the number `x` among `numbers`, numbering it (and adding it to `filter`, the
// keys pushed) when new, as `JoinKeyNumbers::add` of the number's value does: a small whole number
// met before without a call, a finite number under the number kind by the number itself, without
// its bytes, anything else through its bytes.
std::uint32_t number_key_in(JoinKeyNumbers& numbers, JoinKeyFilter& filter, double x) {
  if (const std::uint32_t seen = numbers.small_seen(x); seen != JoinKeyNumbers::kNone) return seen;
  bool added = false;
  if (numbers.kind() == ValueKind::Number && std::isfinite(x)) {
    const double key = x == 0 ? 0.0 : x;
    const std::uint32_t id = numbers.add_number(key, added);
    if (added) filter.add_number(key);
    return id;
  }
  const std::uint32_t id = numbers.add(FormulaValue::number(x), added);
  if (added) filter.add_bytes(numbers.last_bytes());
  return id;
}

// `number_key_in` of each of the `n` numbers at `x` into `ids`, in order: the small whole numbers
// met before, most number keys of a large table, looked up for the whole run at once; the rest as
// each comes, so that new keys are numbered in row order. A row whose `is_blank(i)` is true has
// the key of a blank instead, numbered by `blank_key()`.
template <class IsBlank, class BlankKey>
void number_keys_in(JoinKeyNumbers& numbers, JoinKeyFilter& filter, const double* x, std::size_t n,
                    std::uint32_t* ids, std::vector<std::uint32_t>& missed, const IsBlank& is_blank,
                    const BlankKey& blank_key) {
  missed.resize(n);
  const std::size_t m = numbers.small_seen_run(x, n, ids, missed.data());
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint32_t i = missed[j];
    ids[i] = is_blank(i) ? blank_key() : number_key_in(numbers, filter, x[i]);
  }
}

// The numbers of expression `key`'s values over the rows of `run` into `ids`, each value numbered
// by `number_of(value, held)` in row order, as the row path numbers them: the key evaluated over
// the whole run at once (`compiled`), a text's number found once per distinct text, numbers by
// `numbers_of(x, blank, count)` (`blank` null where none is) over the rows before the first that
// fails. The first failing row is numbered with a null value and the error in `held`; the rows
// after it are not numbered.
template <class NumberOf, class NumbersOf>
void number_key_over_run(const BatchExpr& compiled, const ColumnRun& run, const formula::EvalContext& context,
                         BatchScratch& scratch, BatchColumn& values, std::vector<std::uint32_t>& selection,
                         std::vector<std::uint32_t>& ids, const NumberOf& number_of, const NumbersOf& numbers_of) {
  const std::size_t n = run.end - run.begin;
  selection.resize(n);
  std::iota(selection.begin(), selection.end(), static_cast<std::uint32_t>(run.begin));
  compiled.evaluate(run, selection, context, scratch, values);
  const std::size_t failed = values.first_error ? values.first_error->first - run.begin : n;
  EvalResult held;
  static const FormulaValue kBlank;
  if (values.form == BatchColumn::Form::Texts) {
    constexpr std::uint32_t kUnknown = 0xFFFFFFFEu;
    std::vector<std::uint32_t> of_text(values.texts->size(), kUnknown);
    for (std::size_t i = 0; i < failed; ++i) {
      const std::uint32_t t = values.text_ids[i];
      if (t == RunTexts::kNoText) {
        ids[i] = number_of(&kBlank, held);
        continue;
      }
      if (of_text[t] == kUnknown) {
        const FormulaValue text = FormulaValue::text(*values.texts->texts[t]);
        of_text[t] = number_of(&text, held);
      }
      ids[i] = of_text[t];
    }
  } else if (values.form == BatchColumn::Form::Numbers) {
    // A blank's number is no number: NaN, which no lookup finds, sends it to `numbers_of`'s test.
    bool blanks = false;
    for (std::size_t i = 0; i < failed; ++i) {
      if (values.blank[i] == 0) continue;
      blanks = true;
      values.numbers[i] = std::numeric_limits<double>::quiet_NaN();
    }
    numbers_of(values.numbers.data(), blanks ? values.blank.data() : nullptr, failed);
  } else if (values.form == BatchColumn::Form::Values) {
    for (std::size_t i = 0; i < failed; ++i) ids[i] = number_of(&values.values[i], held);
  } else {
    for (std::size_t i = 0; i < failed; ++i) {
      const FormulaValue value = values.value(i);
      ids[i] = number_of(&value, held);
    }
  }
  if (failed == n) return;
  held = std::unexpected(std::move(values.first_error->second));
  ids[failed] = number_of(nullptr, held);
  std::fill(ids.begin() + static_cast<std::ptrdiff_t>(failed) + 1, ids.end(), JoinKeyNumbers::kNone);
}

// Counts the rows a join hands on, for its plan node.
class CountingSink final : public RowSink {
 public:
  explicit CountingSink(RowSink& next) : next_(next) {}
  std::expected<void, QueryError> add(std::span<const FormulaValue> row) override {
    ++count_;
    return next_.add(row);
  }
  [[nodiscard]] bool holds_rows() const override { return next_.holds_rows(); }

  [[nodiscard]] std::uint64_t count() const noexcept { return count_; }

 private:
  RowSink& next_;
  std::uint64_t count_ = 0;
};

}  // namespace

// What keying runs on several keys reuses from run to run: each key that is no column compiled
// once, and the room evaluating it and looking its numbers up takes.
struct FlatJoinRows::RunKeys {
  std::vector<std::optional<BatchExpr>> compiled;  ///< per key; none for a column
  BatchScratch scratch;
  BatchColumn values;
  std::vector<std::uint32_t> selection;
  std::vector<std::uint32_t> missed;
  std::vector<TextKeyMemo> texts;  ///< per key that is a column
  std::vector<TextKeyMemo::Look> looks;
  std::vector<CodeMemo> coded;  ///< per key, for a key column whose values the reader numbered
};

FlatJoinRows::FlatJoinRows(std::size_t width, std::size_t key_column, ValueKind kind)
    : key_column_(key_column),
      filter_(std::make_shared<JoinKeyFilter>(kind)),
      numbers_(std::make_shared<JoinKeyNumbers>(kind)) {
  rows_.width = width;
  keys_.numbers = numbers_;
}

namespace {

// Per scope position, whether something evaluated on the rows `join` hands on reads it: its
// residual, the other joins' keys and residuals, the WHERE above the joins and the clauses over
// the scope row. Its own keys are not among them: they are numbered as the rows come.
std::vector<std::uint8_t> positions_read_past(const BoundSelect& select, const JoinSpec& join) {
  std::vector<std::size_t> read;
  for (const JoinSpec& other : select.joins) {
    // The joins of the tables before have run: their keys and residuals are read no more.
    if (other.table < join.table) continue;
    if (other.residual) collect_columns(*other.residual, read);
    if (&other == &join) continue;
    for (const JoinKey& key : other.keys) collect_columns(key.left, read);
  }
  for (const BoundExpr& condition : select.where) collect_columns(condition, read);
  if (const auto* grouped = std::get_if<GroupedClauses>(&select.clauses)) {
    collect_grouped_columns(*grouped, read);
  } else {
    const auto& plain = std::get<UngroupedClauses>(select.clauses);
    for (const BoundExpr& item : plain.items) collect_columns(item, read);
    for (const BoundOrderItem& item : plain.order_by) collect_columns(item.expr, read);
  }
  std::vector<std::uint8_t> out(select.scope_width, 0);
  for (const std::size_t p : read) {
    if (p < out.size()) out[p] = 1;
  }
  return out;
}

// Which of the scope row's first positions (those before `table`'s) the rows that `table`'s
// join probes with must hold (an entry per position up to the last held): those that the query
// reads or that a scan may fill. A position not held reads as a blank wherever a joined row is
// read, as an unused column's value is, so a dataset's columns that nothing reads are not held:
// most of a wide FROM table's. The positions of tables of other sources, or of datasets with
// calculated fields (whose inputs a scan loads unread), are all held. Where the rows the join
// hands on are not charged (`charged` false), their estimates matter to nothing, and a dataset's
// column only its keys read (numbered as the rows come) is not held either: a text key is then
// never copied, nor, past the first join of a chain, a column that only an earlier join read.
std::vector<std::uint8_t> held_positions(const BoundSelect& select, const JoinSpec& join, bool charged) {
  const std::size_t end = select.tables[join.table].first_column;
  std::vector<std::uint8_t> past = charged ? std::vector<std::uint8_t>{} : positions_read_past(select, join);
  past.resize(end, 0);
  std::vector<std::uint8_t> held(end, 0);
  for (std::size_t t = 0; t < join.table && t < select.tables.size(); ++t) {
    const TableInScope& table = select.tables[t];
    // The table's part of the scope row: a FROM table narrowed to its read columns still names
    // all its columns, and those past its part are the next table's.
    const std::size_t begin = std::min(table.first_column, end);
    const std::size_t next = t + 1 < join.table ? select.tables[t + 1].first_column : end;
    const std::size_t stop = std::min({next, end, begin + table.columns.size()});
    const DatasetTableView* view = table.dataset();
    const bool plain = view != nullptr && view->calculated_fields.empty();
    const std::vector<std::uint8_t> used = table.used.snapshot();
    // Narrowed, the part holds the read columns alone, in another order than the table's.
    const bool narrowed = stop - begin < table.columns.size();
    for (std::size_t p = begin; p < stop; ++p) {
      const std::size_t c = p - begin;
      const bool read = !plain || (charged ? narrowed || (c < used.size() && used[c] != 0) : past[p] != 0);
      if (read) held[p] = 1;
    }
  }
  for (const JoinKey& key : join.keys) {
    const auto* column = std::get_if<bound::Column>(&key.left.node);
    if (column != nullptr && charged && column->index < end) held[column->index] = 1;
  }
  while (!held.empty() && held.back() == 0) held.pop_back();
  return held;
}

}  // namespace

FlatJoinRows::FlatJoinRows(const QueryEnv& env, const BoundSelect& select, const JoinSpec& join, bool charged)
    : FlatJoinRows(0, join.keys.size() == 1 ? std::get<bound::Column>(join.keys.front().left.node).index : 0,
                   join.keys.front().kind) {
  rows_.hold(held_positions(select, join, charged));
  const auto* subquery = join.table < select.tables.size()
                             ? std::get_if<SubquerySource>(&select.tables[join.table].source)
                             : nullptr;
  for (const JoinKey& key : join.keys) {
    probed_.push_back(subquery != nullptr && subquery->query && key.right_is_column &&
                      !subquery_takes_key(*subquery->query, key.right_column));
  }
  probed_x_.resize(join.keys.size());
  if (join.keys.size() == 1) return;
  join_keys_ = join.keys;
  context_.emplace(env.eval_context());
  for (const JoinKey& key : join.keys) {
    key_numbers_.push_back(std::make_shared<JoinKeyNumbers>(key.kind));
    filters_.push_back(std::make_shared<JoinKeyFilter>(key.kind));
    keys_.key_numbers.push_back(key_numbers_.back());
  }
  several_keys_ = true;
  keys_.key_ids.resize(join.keys.size());
  keys_.numbers = nullptr;
  failures_.resize(join.keys.size());
  run_keys_ = std::make_shared<RunKeys>();
  run_keys_->texts.resize(join.keys.size());
  for (const JoinKey& key : join.keys) {
    run_keys_->compiled.emplace_back();
    if (!std::holds_alternative<bound::Column>(key.left.node)) run_keys_->compiled.back() = BatchExpr::compile(key.left);
  }
}

std::vector<KeyFilter> FlatJoinRows::key_filters() const {
  std::vector<KeyFilter> out;
  if (!several_keys_) {
    out.push_back(filter_);
  } else {
    out.assign(filters_.begin(), filters_.end());
  }
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (probed(j)) out[j] = nullptr;
  }
  return out;
}

bool FlatJoinRows::keys_every_value_of(std::size_t j, std::uint64_t dataset, std::string_view column) const {
  if (whole_dataset_ != dataset || j >= whole_columns_.size() || whole_columns_[j].empty() ||
      whole_columns_[j] != column || probed(j) || (several_keys_ && failures_[j])) {
    return false;
  }
  // A value without a key is in no set: pushed, the set would refuse the rows holding one.
  const LeftJoinKeys& held = keys();
  const std::vector<std::uint32_t>& ids = several_keys_ ? held.key_ids[j] : held.of_row;
  return ids.size() == rows_.count && std::ranges::find(ids, LeftJoinKeys::kNoKey) == ids.end();
}

std::vector<JoinKeyNumbers*> FlatJoinRows::probed_numbers() const {
  std::vector<JoinKeyNumbers*> out(probed_.size(), nullptr);
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (probed(j)) out[j] = several_keys_ ? key_numbers_[j].get() : numbers_.get();
  }
  return out;
}

std::uint32_t FlatJoinRows::probe_later(std::size_t j, std::size_t row, double x) {
  std::vector<double>& xs = probed_x_[j];
  if (xs.size() <= row) xs.resize(std::max(row + 1, 2 * xs.size()));
  xs[row] = x;
  return kProbed;
}

void FlatJoinRows::find_probed() {
  for (std::size_t j = 0; j < probed_.size(); ++j) {
    if (!probed(j)) continue;
    std::vector<std::uint32_t>& ids = several_keys_ ? keys_.key_ids[j] : keys_.of_row;
    const JoinKeyNumbers& numbers = several_keys_ ? *key_numbers_[j] : *numbers_;
    numbers.find_pending_numbers(probed_x_[j].data(), ids.data(), ids.size(), kProbed);
    probed_x_[j] = {};
  }
}

std::optional<QueryError> FlatJoinRows::failure() const {
  for (const std::optional<QueryError>& failed : failures_) {
    if (failed) return failed;
  }
  return std::nullopt;
}

std::uint32_t FlatJoinRows::key_number(std::size_t j, const FormulaValue* value, EvalResult& held) {
  // Past a key's first error its values matter no more: the join fails with it.
  if (failures_[j]) return JoinKeyNumbers::kNone;
  if (value == nullptr) {
    failures_[j] = std::move(held.error());
    return JoinKeyNumbers::kNone;
  }
  bool added = false;
  const std::uint32_t id = key_numbers_[j]->add(*value, added);
  if (added) filters_[j]->add_bytes(key_numbers_[j]->last_bytes());
  return id;
}

void FlatJoinRows::add_key_ids(std::span<const FormulaValue> row) {
  // Every key is evaluated on every row, as `left_key_set` evaluates each over all rows: the keys
  // pushed into the joined table are those of every row, whatever its other keys are.
  EvalResult held;
  for (std::size_t j = 0; j < join_keys_.size(); ++j) {
    const FormulaValue* value = failures_[j] ? nullptr : eval_borrowed(join_keys_[j].left, row, *context_, held);
    std::vector<std::uint32_t>& ids = keys_.key_ids[j];
    ids.push_back(probed(j) && value != nullptr && value->is_number() ? probe_later(j, ids.size(), value->as_number())
                                                                      : key_number(j, value, held));
  }
}

void FlatJoinRows::add_run_tuples(const ColumnRun& run) {
  // Key by key over the run, as `left_key_set` numbers them: a key that is a column is read where
  // it stands, any other is evaluated over the whole run at once; numbers met before are found
  // for the whole run at once.
  const std::size_t n = run.end - run.begin;
  const ColumnRun::PositionColumns columns = run.position_columns();
  RunKeys& state = *run_keys_;
  run_ids_.resize(join_keys_.size());
  FormulaValue slot = FormulaValue::number(0);
  EvalResult held;
  static const FormulaValue kBlank;
  for (std::size_t j = 0; j < join_keys_.size(); ++j) {
    std::vector<std::uint32_t>& ids = run_ids_[j];
    ids.resize(n);
    // Past the key's first error nothing is read: its numbers are not used.
    if (failures_[j]) {
      std::fill(ids.begin(), ids.end(), JoinKeyNumbers::kNone);
      continue;
    }
    const auto blank_key = [&] { return key_number(j, &kBlank, held); };
    const auto numbers_in = [&](const double* x, const std::uint8_t* blank, std::size_t count) {
      if (probed(j)) {
        const std::size_t base = keys_.key_ids[j].size();
        for (std::size_t i = 0; i < count; ++i) {
          ids[i] = blank != nullptr && blank[i] != 0 ? blank_key() : probe_later(j, base + i, x[i]);
        }
        return;
      }
      number_keys_in(
          *key_numbers_[j], *filters_[j], x, count, ids.data(), state.missed,
          [&](std::uint32_t i) { return blank != nullptr && blank[i] != 0; }, blank_key);
    };
    if (state.compiled[j]) {
      number_key_over_run(
          *state.compiled[j], run, *context_, state.scratch, state.values, state.selection, ids,
          [&](const FormulaValue* value, EvalResult& failed) { return key_number(j, value, failed); }, numbers_in);
      continue;
    }
    const std::size_t p = std::get<bound::Column>(join_keys_[j].left.node).index;
    if (p < run.width && columns.numbers[p] != nullptr) {
      numbers_in(columns.numbers[p] + run.begin, nullptr, n);
      continue;
    }
    const FormulaValue* const texts = p < run.width ? columns.values[p] : nullptr;
    if (texts != nullptr && columns.codes[p].present()) {
      state.coded.resize(join_keys_.size());
      coded_keys_over(state.coded[j], state.texts[j], texts, columns.codes[p], run.begin, n, ids.data(),
                      [&](const FormulaValue& value) { return key_number(j, &value, held); });
      continue;
    }
    if (texts != nullptr) {
      // A text met before has its number already: its key, and the key pushed, were made then.
      TextKeyMemo& memo = state.texts[j];
      text_keys_over(memo, texts + run.begin, n, state.looks, ids.data(), [&](const FormulaValue& value) {
        return key_number(j, &value, held);
      });
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const FormulaValue& value = p < run.width ? columns.at(run.begin + i, p, slot) : kBlank;
      ids[i] = key_number(j, &value, held);
    }
  }
  for (std::size_t j = 0; j < join_keys_.size(); ++j) {
    keys_.key_ids[j].insert(keys_.key_ids[j].end(), run_ids_[j].begin(), run_ids_[j].end());
  }
}

std::uint32_t FlatJoinRows::number_key_id(double x) {
  leave_raw();
  return number_key_in(*numbers_, *filter_, x);
}

void FlatJoinRows::leave_raw() const {
  if (!raw_) return;
  raw_ = false;
  // The keys already pushed stay as they are: each is among them. Numbered a stretch at a time,
  // as a run's keys are.
  constexpr std::size_t kStretch = 4096;
  std::vector<double> x;
  std::vector<std::uint32_t> missed;
  for (std::size_t r = 0; r < raw_rows_; r += kStretch) {
    const std::size_t n = std::min(kStretch, raw_rows_ - r);
    std::uint32_t* const ids = keys_.of_row.data() + r;
    x.assign(ids, ids + n);
    number_keys_in(
        *numbers_, *filter_, x.data(), n, ids, missed, [](std::uint32_t) { return false; },
        [] { return LeftJoinKeys::kNoKey; });
  }
}

void FlatJoinRows::settle() const {
  if (!raw_) return;
  // Numbered as themselves, the keys' chains are those of every number up to the largest key:
  // where the keys fill less than a quarter of that range, they are numbered one by one instead.
  if (raw_top_ <= 4 * filter_->size() + 4096 && numbers_->size() == 0) {
    raw_ = false;
    numbers_->number_as_themselves(filter_->small_bits(), raw_top_);
    return;
  }
  leave_raw();
}

std::uint32_t FlatJoinRows::key_id(const FormulaValue& value) {
  // As `left_key_set` makes them, row by row: a key number per distinct `append_join_key` bytes.
  // The bytes themselves are not kept: the join finds the table rows' keys by their numbers.
  leave_raw();
  bool added = false;
  const std::uint32_t id = numbers_->add(value, added);
  // A morsel's keys are pushed as they are numbered again at its merge.
  if (added && !morsel_) filter_->add_bytes(numbers_->last_bytes());
  return id;
}

std::expected<void, QueryError> FlatJoinRows::add(std::span<const FormulaValue> row) {
  static const FormulaValue kBlank;
  rows_.append([&](std::size_t p) -> const FormulaValue& { return p < row.size() ? row[p] : kBlank; });
  if (several_keys_) {
    add_key_ids(row);
    return {};
  }
  const FormulaValue& key = key_column_ < row.size() ? row[key_column_] : kBlank;
  if (morsel_ && !numbers_own_keys()) {
    const double x = key.is_number() ? key.as_number() : 0.0;
    hold_morsel_keys(key.is_number() ? nullptr : &key, key.is_number() ? &x : nullptr, 0, 1);
    return {};
  }
  if (probed(0) && key.is_number()) {
    keys_.of_row.push_back(probe_later(0, keys_.of_row.size(), key.as_number()));
    return {};
  }
  std::uint32_t id = 0;
  if (raw_ && key.is_number()) {
    const double x = key.as_number();
    if (keys_held_as_themselves(&x, 1, &id)) {
      keys_.of_row.push_back(id);
      return {};
    }
  }
  keys_.of_row.push_back(key_id(key));
  return {};
}

std::expected<void, QueryError> FlatJoinRows::add_columns(const ColumnRun& run) {
  if (several_keys_) {
    add_run_tuples(run);
    append_run(run);
    return {};
  }
  static const FormulaValue kBlank;
  // The key's values or doubles (none: blank); a later column at a position stands over earlier
  // ones.
  const FormulaValue* key_values = nullptr;
  const double* key_numbers = nullptr;
  ValueCodes key_codes;
  for (std::size_t c = 0; c < run.columns.size() && c < run.positions.size(); ++c) {
    if (run.positions[c] >= run.width || run.positions[c] != key_column_) continue;
    key_numbers = run.numbers_of(c);
    key_values = key_numbers == nullptr ? run.columns[c].data() : nullptr;
    key_codes = run.codes_of(c);
  }
  const std::size_t n = run.end - run.begin;
  if (morsel_ && !numbers_own_keys()) {
    hold_morsel_keys(key_values, key_numbers, run.begin, run.end);
    append_run(run);
    return {};
  }
  if (key_numbers != nullptr && !probed(0)) {
    add_number_keys(key_numbers + run.begin, n);
    append_run(run);
    return {};
  }
  // The run's key numbers are written in place, a row's at `base` + its place in the run.
  const std::size_t base = keys_.of_row.size();
  keys_.of_row.resize(base + n);
  std::uint32_t* const ids = keys_.of_row.data() + base;
  if (key_numbers == nullptr && key_values != nullptr) {
    // A text met before has its number already, as on several keys: a date's or a text's key is
    // made once per distinct text, not once per row.
    if (!run_keys_) {
      run_keys_ = std::make_shared<RunKeys>();
      run_keys_->texts.resize(1);
    }
    if (key_codes.present()) {
      run_keys_->coded.resize(1);
      coded_keys_over(run_keys_->coded.front(), run_keys_->texts.front(), key_values, key_codes, run.begin, n, ids,
                      [&](const FormulaValue& value) { return key_id(value); });
      append_run(run);
      return {};
    }
    text_keys_over(run_keys_->texts.front(), key_values + run.begin, n, run_keys_->looks, ids,
                   [&](const FormulaValue& value) { return key_id(value); });
  } else if (key_numbers == nullptr) {
    for (std::size_t i = 0; i < n; ++i) ids[i] = key_id(kBlank);
  } else {
    for (std::size_t i = 0; i < n; ++i) ids[i] = probe_later(0, base + i, key_numbers[run.begin + i]);
  }
  append_run(run);
  return {};
}

void FlatJoinRows::add_number_keys(const double* x, std::size_t n) {
  const std::size_t base = keys_.of_row.size();
  keys_.of_row.resize(base + n);
  std::uint32_t* const ids = keys_.of_row.data() + base;
  // Each key held as itself, and pushed; or, from the first that cannot be, numbered as it comes.
  if (raw_ && keys_held_as_themselves(x, n, ids)) return;
  leave_raw();
  number_keys_in(
      *numbers_, *filter_, x, n, ids, missed_, [](std::uint32_t) { return false; },
      [] { return LeftJoinKeys::kNoKey; });
}

void FlatJoinRows::hold_morsel_keys(const FormulaValue* values, const double* numbers, std::size_t begin,
                                    std::size_t end) {
  const std::size_t n = end - begin;
  if (numbers != nullptr) {
    const double* const column[] = {numbers};
    morsel_keys_.append_numbers(column, begin, end);
    if (!raw_) return;
    const std::size_t base = keys_.of_row.size();
    keys_.of_row.resize(base + n);
    raw_ = keys_held_as_themselves(numbers + begin, n, keys_.of_row.data() + base);
    return;
  }
  // A key given as a value is numbered as a value, even a number: held aside. A run without the
  // key's column gives blanks.
  for (std::size_t r = begin; r < end; ++r) {
    if (values != nullptr) {
      morsel_keys_.append_aside(values[r]);
    } else {
      morsel_keys_.append([](std::size_t) { return FormulaValue{}; });
    }
  }
  raw_ = false;
}

std::unique_ptr<RowSink> FlatJoinRows::morsel_sink() const {
  // Only what is fixed before the read begins is read here: merges change the rest meanwhile.
  auto part = std::make_unique<FlatJoinRows>(0, key_column_, numbers_->kind());
  part->rows_.width = rows_.width;
  part->rows_.held = rows_.held;
  part->rows_.cell_of_position = rows_.cell_of_position;
  part->probed_.assign(probed_.size(), 0);
  part->probed_x_.resize(probed_.size());
  part->morsel_ = true;
  part->raw_ = true;
  part->morsel_keys_.width = 1;
  if (part->numbers_own_keys()) {
    part->raw_ = false;
    part->numbers_->keep_bytes();
  }
  return part;
}

std::expected<void, QueryError> FlatJoinRows::merge_morsel(RowSink& morsel) {
  auto& part = static_cast<FlatJoinRows&>(morsel);
  rows_.append_flat(part.rows_);
  if (part.numbers_own_keys()) {
    // The morsel's keys in the order it numbered them, each numbered and pushed here when new: as
    // one thread that met the morsel's rows here would have numbered and pushed them.
    leave_raw();
    const JoinKeyNumbers& own = *part.numbers_;
    std::vector<std::uint32_t> here(own.size());
    for (std::uint32_t id = 0; id < here.size(); ++id) {
      bool added = false;
      here[id] = numbers_->add_bytes(own.bytes_of(id), added);
      if (added) filter_->add_bytes(numbers_->last_bytes());
    }
    for (const std::uint32_t id : part.keys_.of_row) keys_.of_row.push_back(id < here.size() ? here[id] : id);
    return {};
  }
  if (raw_ && part.raw_) {
    keys_.of_row.insert(keys_.of_row.end(), part.keys_.of_row.begin(), part.keys_.of_row.end());
    raw_top_ = std::max(raw_top_, part.raw_top_);
    raw_rows_ += part.raw_rows_;
    filter_->add_small_bits(part.filter_->small_bits());
    return {};
  }
  // The morsel's keys in their order, as its runs gave them: stretches of doubles as a run of
  // doubles takes them, a value (held aside) as a value, a run without the key as blanks.
  const FlatRows& keys = part.morsel_keys_;
  std::vector<double> x;
  for (std::size_t r = 0; r < keys.count;) {
    if (keys.row(r)[0].is_number()) {
      x.clear();
      for (; r < keys.count && keys.row(r)[0].is_number(); ++r) x.push_back(keys.row(r)[0].number());
      add_number_keys(x.data(), x.size());
      continue;
    }
    const FlatRows::Cell cell = keys.row(r)[0];
    keys_.of_row.push_back(key_id(cell.is_blank() ? FormulaValue{} : keys.others[cell.other()]));
    ++r;
  }
  return {};
}

bool FlatJoinRows::keys_held_as_themselves(const double* x, std::size_t n, std::uint32_t* ids) {
  if (numbers_->kind() != ValueKind::Number) return false;
  // Without a branch per key: every one must be whole and in range, as most number keys are.
  constexpr double kLimit = static_cast<double>(JoinKeyNumbers::kSmallKeys);
  bool whole = true;
  std::uint32_t top = raw_top_;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    const bool in_range = (v >= 0) & (v < kLimit);
    const auto at = static_cast<std::uint32_t>(in_range ? v : 0.0);
    whole &= in_range & (static_cast<double>(at) == v);
    ids[i] = at;
    top = std::max(top, at + 1);
  }
  if (!whole) return false;
  raw_top_ = top;
  raw_rows_ += n;
  filter_->add_small_numbers(ids, n, top);
  return true;
}

void FlatJoinRows::append_run(const ColumnRun& run) {
  static const FormulaValue kBlank;
  // Per kept position, the run's values there or its doubles (none: blank).
  const std::size_t kept = std::min(run.width, rows_.width);
  std::vector<const FormulaValue*> values(rows_.width, nullptr);
  std::vector<const double*> numbers(rows_.width, nullptr);
  for (std::size_t c = 0; c < run.columns.size() && c < run.positions.size(); ++c) {
    const std::size_t p = run.positions[c];
    if (p >= kept || rows_.cell_of(p) == FlatRows::kNotHeld) continue;
    numbers[p] = run.numbers_of(c);
    values[p] = numbers[p] == nullptr ? run.columns[c].data() : nullptr;
  }
  if (std::ranges::all_of(values, [](const FormulaValue* v) { return v == nullptr; })) {
    rows_.append_numbers(numbers, run.begin, run.end);
    return;
  }
  // A double is handed to the rows as the one number value it is written over.
  FormulaValue number = FormulaValue::number(0);
  for (std::size_t r = run.begin; r < run.end; ++r) {
    rows_.append([&](std::size_t p) -> const FormulaValue& {
      if (values[p] != nullptr) return values[p][r];
      if (numbers[p] == nullptr) return kBlank;
      std::get<double>(number.v) = numbers[p][r];
      return number;
    });
  }
}

std::expected<void, QueryError> FlatJoinRows::add_joined_run(const JoinedRun& run) {
  using Cell = FlatRows::Cell;
  // Where each held position of a pair's row stands: in the scope part (below `own_end`, where
  // that part holds it), in the table's (from `run.from` to `table_end`), or nowhere (a blank).
  const std::size_t own_end = std::min({run.own_width, run.from, run.width});
  const std::size_t table_end = std::min(run.from + run.table.width, run.width);
  const std::size_t n = run.origins.size();
  takes_.resize(rows_.cells());
  for (std::size_t c = 0; c < takes_.size(); ++c) {
    const std::size_t p = rows_.position_of(c);
    const std::size_t own_cell = p < own_end ? run.own.cell_of(p) : FlatRows::kNotHeld;
    if (own_cell != FlatRows::kNotHeld) {
      takes_[c] = FlatRows::Take{0, static_cast<std::uint32_t>(own_cell)};
    } else if (p >= run.from && p < table_end) {
      takes_[c] = FlatRows::Take{1, static_cast<std::uint32_t>(p - run.from)};
    } else {
      takes_[c] = FlatRows::Take{};
    }
  }
  rows_.append_taken(takes_, run.own, run.own_rows.data(), run.table, run.origins.data(), n);
  // A key that is one of the table's values is the same for every pair of an origin: numbered
  // once per origin, in the order the pairs meet it, as pair by pair. The origins' numbers are
  // read at random, in a loop of their own whose reads do not wait on one another.
  const std::size_t key = key_column_;
  const bool key_of_origin = key >= run.from && key < table_end;
  const std::size_t own_key_cell = key < own_end ? run.own.cell_of(key) : FlatRows::kNotHeld;
  if (key_of_origin && (origin_keys_of_ != &run.table || origin_keys_.size() < run.table.count)) {
    origin_keys_of_ = &run.table;
    origin_keys_.assign(run.table.count, kUnknownKey);
  }
  const std::size_t base = keys_.of_row.size();
  keys_.of_row.resize(base + n);
  std::uint32_t* const ids = keys_.of_row.data() + base;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t* const known = key_of_origin ? &origin_keys_[run.origins[i]] : nullptr;
    if (known != nullptr && *known != kUnknownKey) {
      ids[i] = *known;
      continue;
    }
    // The pair's key where it stands, in the part that holds it.
    Cell cell = Cell::blank();
    const FlatRows* of = nullptr;
    if (key_of_origin) {
      cell = run.table.row(run.origins[i])[key - run.from];
      of = &run.table;
    } else if (own_key_cell != FlatRows::kNotHeld) {
      cell = run.own.row(run.own_rows[i])[own_key_cell];
      of = &run.own;
    }
    std::uint32_t id = LeftJoinKeys::kNoKey;
    if (cell.is_number()) {
      id = probed(0) ? probe_later(0, base + i, cell.number()) : number_key_id(cell.number());
    } else {
      id = key_id(cell.is_blank() ? FormulaValue{} : of->others[cell.other()]);
    }
    if (known != nullptr) *known = id;
    ids[i] = id;
  }
  return {};
}

WhereTest::WhereTest(const QueryEnv& env, std::span<const BoundExpr> where)
    : where(where), context(env.eval_context()) {}

bool WhereTest::kept(std::span<const FormulaValue> row) {
  ++rows_in;
  if (failure) return false;
  auto holds = conditions_hold(where, row, context);
  if (!holds) {
    failure = std::move(holds.error());
    return false;
  }
  return *holds;
}

WhereRows::WhereRows(const QueryEnv& env, std::span<const BoundExpr> where) : test_(env, where) {}

std::expected<void, QueryError> WhereRows::add(std::span<const FormulaValue> row) {
  if (test_.kept(row)) kept_.emplace_back(row.begin(), row.end());
  return {};
}

std::expected<std::vector<Row>, QueryError> WhereRows::finish() {
  if (test_.failure) return std::unexpected(std::move(*test_.failure));
  return std::move(kept_);
}

namespace {

// The table and column of `select`'s result column `c`, where it is a plain column of a table.
std::optional<ColumnSource> source_of(const BoundSelect& select, std::size_t c) {
  const std::optional<ColumnSource> source = c < select.column_sources.size() ? select.column_sources[c] : std::nullopt;
  if (!source || source->table >= select.tables.size() ||
      source->column >= select.tables[source->table].columns.size()) {
    return std::nullopt;
  }
  return source;
}

}  // namespace

const TableInScope* pushed_key_table(const BoundSelect& select, std::size_t result_column) {
  const std::optional<ColumnSource> source = source_of(select, result_column);
  // Keys go no deeper than this SELECT's own scans: a subquery table's would never be read.
  if (!source || is_subquery(select.tables[source->table])) return nullptr;
  return &select.tables[source->table];
}

PushedScanKeys keys_from_outside(const QueryEnv& env, const BoundSelect& select, std::span<const SubqueryKey> pushed) {
  PushedScanKeys out;
  out.per_table.resize(select.tables.size());
  const std::uint64_t limit = env.host.limits().max_join_key_values;
  for (const SubqueryKey& key : pushed) {
    const std::size_t c = key.result_column;
    const std::optional<ColumnSource> source = source_of(select, c);
    if (!source) {
      const std::string name = c < select.columns.size() ? select.columns[c].name : "?";
      out.notes.push_back("Join keys weren't pushed through [" + name + "]: it isn't a plain grouped column");
      continue;
    }
    const TableInScope* table = pushed_key_table(select, c);
    if (table == nullptr) continue;
    const std::size_t size = key.filter ? key.filter->size() : key.keys ? key.keys->size() : 0;
    if (size > limit) {
      out.notes.push_back(std::to_string(size) + " join keys is more than " + std::to_string(limit) +
                          ": they filter rows in memory, without the index");
    }
    out.per_table[source->table].push_back(ScanKey{table->columns[source->column].name, key.keys, size <= limit,
                                                   key.kind, key.filter, key.refuses_nothing});
  }
  return out;
}

std::vector<std::size_t> join_order(const BoundSelect& select) {
  std::vector<std::uint8_t> placed(select.tables.size(), 0);
  if (!placed.empty()) placed[0] = 1;
  std::vector<std::size_t> deferred;
  std::vector<std::size_t> order;
  const auto place = [&](std::size_t j) {
    order.push_back(j);
    const std::size_t t = select.joins[j].table;
    if (t < placed.size()) placed[t] = 1;
  };
  for (std::size_t j = 0; j < select.joins.size(); ++j) {
    const JoinSpec& join = select.joins[j];
    // A FULL join keeps its written place: the unmatched rows it adds would otherwise escape the
    // inner joins written after it.
    if (join.table < select.tables.size() && is_subquery(select.tables[join.table]) &&
        join.join_kind != JoinKind::Full) {
      deferred.push_back(j);
      continue;
    }
    bool reads_deferred = false;
    for (std::size_t t : join.tables_read) {
      if (t != join.table && (t >= placed.size() || !placed[t])) reads_deferred = true;
    }
    if (join.join_kind == JoinKind::Full || reads_deferred) {
      for (std::size_t d : deferred) place(d);
      deferred.clear();
    }
    place(j);
  }
  for (std::size_t d : deferred) place(d);
  return order;
}

boost::asio::awaitable<std::expected<void, QueryError>> run_join(const QueryEnv& env, const BoundSelect& select,
                                                                 std::size_t join, std::vector<ScanKey> outside_keys,
                                                                 std::vector<Row>& rows, PlanNode& plan,
                                                                 RowSink* sink) {
  if (auto ok = env.host.check_running(); !ok) co_return std::unexpected(std::move(ok.error()));
  const JoinSpec& join_plan = select.joins[join];
  const TableInScope& table = select.tables[join_plan.table];
  const bool subquery = is_subquery(table);
  const std::uint64_t limit = env.host.limits().max_join_key_values;

  std::vector<ScanKey> scan_keys;
  if (!subquery) scan_keys = std::move(outside_keys);
  std::vector<SubqueryKey> subquery_keys;
  std::vector<std::string> notes;
  // A join on one key evaluates it over every row here already, in the order the probe would:
  // the probe takes the rows' keys from this pass.
  LeftJoinKeys left_keys;
  if (join_plan.join_kind != JoinKind::Full) {
    auto sets = join_left_keys(env, join_plan, rows, limit, left_keys);
    if (!sets) co_return std::unexpected(std::move(sets.error()));
    push_join_keys(table, join_plan, std::move(*sets), limit, scan_keys, subquery_keys);
  } else if (subquery) {
    notes.emplace_back("Join keys weren't pushed into the subquery: it is FULL JOINed");
  }

  auto read = co_await read_table_source(env, select, join_plan.table, std::move(scan_keys), std::move(subquery_keys));
  if (!read) co_return std::unexpected(std::move(read.error()));
  for (std::string& note : notes) read->plan.notes.push_back(std::move(note));

  const std::size_t rows_in = rows.size();
  std::optional<CountingSink> counted;
  if (sink != nullptr) counted.emplace(*sink);
  auto joined = hash_join(env, join_plan, table.first_column, select.scope_width, std::move(rows), read->rows, left_keys,
                          counted ? &*counted : nullptr);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  rows = std::move(*joined);

  PlanNode node = new_plan_node("HashJoin", join_plan.label);
  node.rows_in = rows_in;
  node.rows_out = counted ? counted->count() : rows.size();
  node.children.push_back(std::move(plan));
  node.children.push_back(std::move(read->plan));
  plan = std::move(node);
  co_return std::expected<void, QueryError>{};
}

namespace {

// IS [NOT] NULL of a column at `begin` to `end` of the scope row: never fails, reads nothing else.
bool null_test_of(const BoundExpr& condition, std::size_t begin, std::size_t end) {
  const auto* test = std::get_if<bound::IsNull>(&condition.node);
  const auto* column = test != nullptr && test->operand ? std::get_if<bound::Column>(&test->operand->node) : nullptr;
  return column != nullptr && column->index >= begin && column->index < end;
}

}  // namespace

bool join_where_tested(const BoundSelect& select, std::size_t join) {
  if (join >= select.joins.size() || select.where.empty()) return false;
  const JoinSpec& last = select.joins[join];
  if (last.join_kind == JoinKind::Full || last.keys.empty() || last.residual || last.table >= select.tables.size() ||
      !std::ranges::all_of(last.keys, [](const JoinKey& key) { return key.right_is_column; })) {
    return false;
  }
  const TableInScope& table = select.tables[last.table];
  const std::size_t end = table.first_column + table.columns.size();
  return end <= select.scope_width && std::ranges::all_of(select.where, [&](const BoundExpr& condition) {
           return null_test_of(condition, table.first_column, end);
         });
}

boost::asio::awaitable<std::expected<void, QueryError>> run_join_where(const QueryEnv& env, const BoundSelect& select,
                                                                       std::size_t join,
                                                                       std::vector<ScanKey> outside_keys,
                                                                       std::vector<Row>& rows, PlanNode& plan,
                                                                       WhereRows& where) {
  const JoinSpec& join_plan = select.joins[join];
  const TableInScope& table = select.tables[join_plan.table];
  // The WHERE is tested on a table row placed into blanks: the scope rows must hold blanks there.
  const std::size_t end = table.first_column + table.columns.size();
  const bool blank_there = rows.size() < LeftJoinKeys::kNoKey && std::ranges::all_of(rows, [&](const Row& row) {
    return row.size() == select.scope_width &&
           std::all_of(row.begin() + static_cast<std::ptrdiff_t>(table.first_column),
                       row.begin() + static_cast<std::ptrdiff_t>(end), [](const FormulaValue& v) { return v.is_blank(); });
  });
  if (!blank_there) co_return co_await run_join(env, select, join, std::move(outside_keys), rows, plan, &where);

  if (auto ok = env.host.check_running(); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::uint64_t limit = env.host.limits().max_join_key_values;
  // The keys go where `run_join` pushes them.
  std::vector<ScanKey> scan_keys;
  if (!is_subquery(table)) scan_keys = std::move(outside_keys);
  std::vector<SubqueryKey> subquery_keys;
  LeftJoinKeys left_keys;
  auto sets = join_left_keys(env, join_plan, rows, limit, left_keys);
  if (!sets) co_return std::unexpected(std::move(sets.error()));
  push_join_keys(table, join_plan, std::move(*sets), limit, scan_keys, subquery_keys);

  // A subquery's rows come to the table's rows once its result is filtered, in order, as its
  // listed rows would be built on.
  TestedTableRows tested(env, join_plan, table.first_column, select.scope_width, select.where, left_keys);
  auto read = co_await read_table_source(env, select, join_plan.table, std::move(scan_keys), std::move(subquery_keys),
                                         0, nullptr, {}, &tested);
  if (!read) co_return std::unexpected(std::move(read.error()));
  tested.finish();

  const std::size_t rows_in = rows.size();
  auto joined = hash_join_tested(env, join_plan, table.first_column, select.scope_width, rows, tested, left_keys, where);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  where.add_refused(joined->joined - joined->passed);
  rows.clear();

  PlanNode node = new_plan_node("HashJoin", join_plan.label);
  node.rows_in = rows_in;
  node.rows_out = joined->joined;
  node.children.push_back(std::move(plan));
  node.children.push_back(std::move(read->plan));
  plan = std::move(node);
  co_return std::expected<void, QueryError>{};
}

bool joins_flat(const BoundSelect& select, std::span<const std::size_t> order) {
  if (order.empty() || select.tables.size() != order.size() + 1 || select.tables[0].first_column != 0 ||
      !std::holds_alternative<DatasetTableView>(select.tables[0].source)) {
    return false;
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    const JoinSpec& join = select.joins[order[i]];
    if (join.join_kind == JoinKind::Full || join.table != i + 1) return false;
    // The rows a join probes with hold the positions before its table's: every table joined
    // before it must lie there whole. (The FROM table's part ends where the first joined table's
    // begins.)
    const TableInScope& table = select.tables[join.table];
    const TableInScope& before = select.tables[i];
    if (i != 0 && before.first_column + before.columns.size() > table.first_column) return false;
    // Several keys are numbered as tuples, their left sides (which read only the tables before)
    // evaluated on the rows as they come.
    if (keys_by_tuples(join)) continue;
    if (join.keys.size() != 1 || !join.keys[0].right_is_column) return false;
    const auto* left = std::get_if<bound::Column>(&join.keys[0].left.node);
    if (left == nullptr || left->index >= table.first_column) return false;
  }
  return true;
}

namespace {

// Whether `rows`' set of key `j` (`key`) holds the key of every value the subquery `table` reads
// where that key would be pushed: the subquery's column is a stored column of a table of its
// own, read from the same dataset and column as the rows, which are every row of it. The rows
// that subquery reads are some of that dataset's, so the set would refuse none of them.
bool holds_every_value(const FlatJoinRows& rows, std::size_t j, const TableInScope& table, const JoinKey& key) {
  const auto* subquery = std::get_if<SubquerySource>(&table.source);
  if (subquery == nullptr || !subquery->query || !key.right_is_column ||
      !subquery_takes_key(*subquery->query, key.right_column)) {
    return false;
  }
  const BoundSelect& inner = subquery->query->selects.front().second;
  const std::optional<ColumnSource> source = source_of(inner, key.right_column);
  const DatasetTableView* view = source ? inner.tables[source->table].dataset() : nullptr;
  if (view == nullptr || source->column >= view->stored_columns.size()) return false;
  return rows.keys_every_value_of(j, view->number, view->stored_columns[source->column].name);
}

}  // namespace

boost::asio::awaitable<std::expected<void, QueryError>> run_join_flat(const QueryEnv& env, const BoundSelect& select,
                                                                      std::size_t join,
                                                                      std::vector<ScanKey> outside_keys,
                                                                      FlatJoinRows& rows, PlanNode& plan,
                                                                      RowSink& sink) {
  if (auto ok = env.host.check_running(); !ok) co_return std::unexpected(std::move(ok.error()));
  const JoinSpec& join_plan = select.joins[join];
  const TableInScope& table = select.tables[join_plan.table];
  // The keys were evaluated as the rows came; `run_join` evaluates them here.
  if (std::optional<QueryError> failed = rows.failure()) co_return std::unexpected(std::move(*failed));
  const std::uint64_t limit = env.host.limits().max_join_key_values;

  // As `run_join` pushes them.
  std::vector<ScanKey> scan_keys;
  if (!is_subquery(table)) scan_keys = std::move(outside_keys);
  std::vector<SubqueryKey> subquery_keys;
  std::vector<PushedKeys> sets;
  for (KeyFilter& filter : rows.key_filters()) sets.push_back(PushedKeys::of(std::move(filter), limit));
  std::vector<const JoinKeyFilter*> refusing_nothing;
  for (std::size_t j = 0; j < sets.size() && j < join_plan.keys.size(); ++j) {
    if (sets[j].filter != nullptr && holds_every_value(rows, j, table, join_plan.keys[j])) {
      refusing_nothing.push_back(sets[j].filter.get());
    }
  }
  push_join_keys(table, join_plan, std::move(sets), limit, scan_keys, subquery_keys);
  for (SubqueryKey& key : subquery_keys) {
    key.refuses_nothing = std::ranges::find(refusing_nothing, key.filter.get()) != refusing_nothing.end();
  }
  // A table's rows go from its scan, or a subquery's from its result (by column where it is held
  // so), straight into the join's table, held flat and keyed as they come: they are never listed.
  FedTableRows fed(env, join_plan, rows.keys(), rows.probed_numbers());
  auto read = co_await read_table_source(env, select, join_plan.table, std::move(scan_keys), std::move(subquery_keys),
                                         0, nullptr, {}, &fed);
  if (!read) co_return std::unexpected(std::move(read.error()));
  rows.find_probed();

  const std::size_t rows_in = rows.rows().count;
  auto joined = hash_join_flat_fed(env, join_plan, table.first_column, select.scope_width, rows.rows(), fed,
                                   rows.keys(), sink);
  if (!joined) co_return std::unexpected(std::move(joined.error()));

  PlanNode node = new_plan_node("HashJoin", join_plan.label);
  node.rows_in = rows_in;
  node.rows_out = *joined;
  node.children.push_back(std::move(plan));
  node.children.push_back(std::move(read->plan));
  plan = std::move(node);
  co_return std::expected<void, QueryError>{};
}

}  // namespace tabrix::query
