// The joins of a SELECT: the order they run in, the key sets pushed into each joined table before
// it is read, and the keys an outer query pushes into this SELECT.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>
#include <variant>

#include "tabrix-query/select/eval.hpp"
#include "tabrix-query/select/hash_join.hpp"
#include "tabrix-query/select/join_key_filter.hpp"
#include "tabrix-query/select/plan.hpp"
#include "tabrix-query/select/row_keys.hpp"

namespace tabrix::query {

namespace {

bool is_subquery(const TableInScope& table) { return std::holds_alternative<SubquerySource>(table.source); }

// The keys of one side of a join, as the bytes a scan tests and, where an index may answer them
// (at most `limit` keys), as texts; none otherwise: nothing reads them.
struct PushedKeys {
  KeySet texts;
  KeyFilter filter;

  static PushedKeys of(std::shared_ptr<const JoinKeyFilter> filter, std::uint64_t limit) {
    KeySet texts = filter->size() <= limit ? filter->texts() : nullptr;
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

// Counts the rows a join hands on, for its plan node.
class CountingSink final : public RowSink {
 public:
  explicit CountingSink(RowSink& next) : next_(next) {}
  std::expected<void, QueryError> add(std::span<const FormulaValue> row) override {
    ++count_;
    return next_.add(row);
  }

  [[nodiscard]] std::uint64_t count() const noexcept { return count_; }

 private:
  RowSink& next_;
  std::uint64_t count_ = 0;
};

}  // namespace

FlatJoinRows::FlatJoinRows(std::size_t width, std::size_t key_column, ValueKind kind)
    : key_column_(key_column),
      filter_(std::make_shared<JoinKeyFilter>(kind)),
      numbers_(std::make_shared<JoinKeyNumbers>(kind)) {
  rows_.width = width;
  keys_.numbers = numbers_;
}

std::uint32_t FlatJoinRows::key_id(const FormulaValue& value) {
  // As `left_key_set` makes them, row by row: a key number per distinct `append_join_key` bytes.
  // The bytes themselves are not kept: the join finds the table rows' keys by their numbers.
  bool added = false;
  const std::uint32_t id = numbers_->add(value, added);
  if (added) filter_->add_bytes(numbers_->last_bytes());
  return id;
}

std::expected<void, QueryError> FlatJoinRows::add(std::span<const FormulaValue> row) {
  static const FormulaValue kBlank;
  rows_.append([&](std::size_t p) -> const FormulaValue& { return p < row.size() ? row[p] : kBlank; });
  keys_.of_row.push_back(key_id(key_column_ < row.size() ? row[key_column_] : kBlank));
  return {};
}

std::expected<void, QueryError> FlatJoinRows::add_columns(const ColumnRun& run) {
  static const FormulaValue kBlank;
  // Per kept position, the run's values there or its doubles (none: blank).
  const std::size_t kept = std::min(run.width, rows_.width);
  std::vector<const FormulaValue*> values(rows_.width, nullptr);
  std::vector<const double*> numbers(rows_.width, nullptr);
  const FormulaValue* key_values = nullptr;
  const double* key_numbers = nullptr;
  for (std::size_t c = 0; c < run.columns.size() && c < run.positions.size(); ++c) {
    const std::size_t p = run.positions[c];
    if (p >= run.width) continue;
    const double* x = run.numbers_of(c);
    const FormulaValue* v = x == nullptr ? run.columns[c].data() : nullptr;
    if (p < kept) {
      values[p] = v;
      numbers[p] = x;
    }
    if (p == key_column_) {
      key_values = v;
      key_numbers = x;
    }
  }
  const std::size_t n = run.end - run.begin;
  // The run's key numbers are written in place, a row's at `base` + its place in the run.
  const std::size_t base = keys_.of_row.size();
  keys_.of_row.resize(base + n);
  std::uint32_t* const ids = keys_.of_row.data() + base;
  if (key_numbers == nullptr) {
    for (std::size_t i = 0; i < n; ++i) ids[i] = key_id(key_values != nullptr ? key_values[run.begin + i] : kBlank);
  } else {
    // A small whole number met before, most number keys of a large table, is looked up for the
    // whole run at once; the rest, in order, as each comes: a number met earlier in the run
    // without a call, a finite number under the number kind, whose key is the number itself,
    // without its bytes, anything else through `key_id`.
    missed_.resize(n);
    const std::size_t m = numbers_->small_seen_run(key_numbers + run.begin, n, ids, missed_.data());
    FormulaValue key_number = FormulaValue::number(0);
    const bool number_keys = numbers_->kind() == ValueKind::Number;
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = missed_[j];
      const double x = key_numbers[run.begin + i];
      if (const std::uint32_t seen = numbers_->small_seen(x); seen != LeftJoinKeys::kNoKey) {
        ids[i] = seen;
        continue;
      }
      if (number_keys && std::isfinite(x)) {
        const double key = x == 0 ? 0.0 : x;
        bool added = false;
        ids[i] = numbers_->add_number(key, added);
        if (added) filter_->add_number(key);
        continue;
      }
      std::get<double>(key_number.v) = x;
      ids[i] = key_id(key_number);
    }
  }
  if (std::ranges::all_of(values, [](const FormulaValue* v) { return v == nullptr; })) {
    rows_.append_numbers(numbers, run.begin, run.end);
    return {};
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

PushedScanKeys keys_from_outside(const QueryEnv& env, const BoundSelect& select, std::span<const SubqueryKey> pushed) {
  PushedScanKeys out;
  out.per_table.resize(select.tables.size());
  const std::uint64_t limit = env.host.limits().max_join_key_values;
  for (const SubqueryKey& key : pushed) {
    const std::size_t c = key.result_column;
    const std::optional<ColumnSource> source = c < select.column_sources.size() ? select.column_sources[c] : std::nullopt;
    const TableInScope* table =
        source && source->table < select.tables.size() ? &select.tables[source->table] : nullptr;
    if (!table || source->column >= table->columns.size()) {
      const std::string name = c < select.columns.size() ? select.columns[c].name : "?";
      out.notes.push_back("Join keys weren't pushed through [" + name + "]: it isn't a plain grouped column");
      continue;
    }
    // Keys go no deeper than this SELECT's own scans: a subquery table's would never be read.
    if (is_subquery(*table)) continue;
    const std::size_t size = key.filter ? key.filter->size() : key.keys ? key.keys->size() : 0;
    if (size > limit) {
      out.notes.push_back(std::to_string(size) + " join keys is more than " + std::to_string(limit) +
                          ": they filter rows in memory, without the index");
    }
    out.per_table[source->table].push_back(
        ScanKey{table->columns[source->column].name, key.keys, size <= limit, key.kind, key.filter});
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
    for (const JoinKey& key : join_plan.keys) {
      if (!key.right_is_column) continue;
      auto set = left_key_set(env, key, rows, limit, join_plan.keys.size() == 1 ? &left_keys : nullptr);
      if (!set) co_return std::unexpected(std::move(set.error()));
      if (subquery) {
        subquery_keys.push_back(SubqueryKey{std::move(set->texts), key.right_column, key.kind, std::move(set->filter)});
      } else {
        const std::size_t size = set->filter->size();
        scan_keys.push_back(ScanKey{table.columns[key.right_column].name, std::move(set->texts), size <= limit, key.kind,
                                    std::move(set->filter)});
      }
    }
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
  if (last.join_kind == JoinKind::Full || last.keys.size() != 1 || !last.keys[0].right_is_column || last.residual ||
      last.table >= select.tables.size() || is_subquery(select.tables[last.table])) {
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
  const JoinKey& key = join_plan.keys.front();
  const std::uint64_t limit = env.host.limits().max_join_key_values;
  std::vector<ScanKey> scan_keys = std::move(outside_keys);
  LeftJoinKeys left_keys;
  auto set = left_key_set(env, key, rows, limit, &left_keys);
  if (!set) co_return std::unexpected(std::move(set.error()));
  const std::size_t size = set->filter->size();
  scan_keys.push_back(
      ScanKey{table.columns[key.right_column].name, std::move(set->texts), size <= limit, key.kind, std::move(set->filter)});

  TestedTableRows tested(env, join_plan, table.first_column, select.scope_width, select.where, left_keys);
  auto read = co_await read_table_source(env, select, join_plan.table, std::move(scan_keys), {}, 0, nullptr, {}, &tested);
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
  if (order.size() != 1 || select.tables.size() != 2 || select.tables[0].first_column != 0 ||
      !std::holds_alternative<DatasetTableView>(select.tables[0].source)) {
    return false;
  }
  const JoinSpec& join = select.joins[order[0]];
  if (join.join_kind == JoinKind::Full || join.keys.size() != 1 || !join.keys[0].right_is_column ||
      join.table != 1) {
    return false;
  }
  const auto* left = std::get_if<bound::Column>(&join.keys[0].left.node);
  return left != nullptr && left->index < select.tables[1].first_column;
}

boost::asio::awaitable<std::expected<void, QueryError>> run_join_flat(const QueryEnv& env, const BoundSelect& select,
                                                                      std::size_t join,
                                                                      std::vector<ScanKey> outside_keys,
                                                                      FlatJoinRows& rows, PlanNode& plan,
                                                                      RowSink& sink) {
  if (auto ok = env.host.check_running(); !ok) co_return std::unexpected(std::move(ok.error()));
  const JoinSpec& join_plan = select.joins[join];
  const TableInScope& table = select.tables[join_plan.table];
  const JoinKey& key = join_plan.keys.front();
  const std::uint64_t limit = env.host.limits().max_join_key_values;

  // As `run_join` pushes them: into a subquery's result column, or into the table's scan beside
  // the keys from outside.
  std::vector<ScanKey> scan_keys;
  std::vector<SubqueryKey> subquery_keys;
  PushedKeys set = PushedKeys::of(rows.key_filter(), limit);
  if (is_subquery(table)) {
    subquery_keys.push_back(SubqueryKey{std::move(set.texts), key.right_column, key.kind, std::move(set.filter)});
  } else {
    scan_keys = std::move(outside_keys);
    const std::size_t size = set.filter->size();
    scan_keys.push_back(ScanKey{table.columns[key.right_column].name, std::move(set.texts), size <= limit, key.kind,
                                std::move(set.filter)});
  }
  // A dataset's or temp table's rows go from its scan straight into the join's table, held flat
  // and keyed as they come: they are never listed. A subquery's come as its result.
  std::optional<FedTableRows> fed;
  if (!is_subquery(table)) fed.emplace(env, join_plan, rows.keys());
  auto read = co_await read_table_source(env, select, join_plan.table, std::move(scan_keys), std::move(subquery_keys),
                                         0, nullptr, {}, fed ? &*fed : nullptr);
  if (!read) co_return std::unexpected(std::move(read.error()));

  const std::size_t rows_in = rows.rows().count;
  auto joined = fed ? hash_join_flat_fed(env, join_plan, table.first_column, select.scope_width, rows.rows(), *fed,
                                         rows.keys(), sink)
                    : hash_join_flat(env, join_plan, table.first_column, select.scope_width, rows.rows(),
                                     std::move(read->rows), rows.keys(), sink);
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
