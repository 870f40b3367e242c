#include "select/run/join_prune.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "select/bind/bind.hpp"
#include "select/bind/can_fail.hpp"
#include "tabrix-query/select/run/join_key_filter.hpp"
#include "tabrix-query/select/run/select_plan.hpp"

namespace tabrix::query {

namespace {

/// Rows a table read ahead may keep: past them its keys would cost more to gather, hold and test
/// than they could save, and it prunes nothing. Its key sets, at most this many keys each, are
/// held while the statement's scans read them and are not charged to its budget.
constexpr std::uint64_t kMostRowsReadAhead = std::uint64_t{1} << 18;

/// How many times the rows of the table it prunes a table read ahead may hold. A filtered read of
/// a row costs a small part of what holding, probing and joining a row of the pruned table does
/// (about a twentieth over columns): a million rows read ahead to prune a hundred thousand still
/// paid (8.8 ms against 10.8 run as written), while a table many times larger than the pruned
/// one, read twice, costs more than all that table's rows could.
constexpr std::uint64_t kMostReadAheadPerPrunedRow = 16;

/// One key of an INNER join, seen from its joined table: the joined table's column `from` (in its
/// own row) must meet the column `onto` of the table `onto_table`, which is joined before it.
struct PrunedKey {
  std::size_t from = 0;
  std::size_t onto_table = 0;
  std::size_t onto = 0;
  ValueKind kind = ValueKind::Text;
};

/// The table whose part of the scope row holds position `p`.
std::optional<std::size_t> table_at(const BoundSelect& select, std::size_t p) {
  for (std::size_t t = 0; t < select.tables.size(); ++t) {
    const TableInScope& table = select.tables[t];
    if (p >= table.first_column && p < table.first_column + table.columns.size()) return t;
  }
  return std::nullopt;
}

bool read_by_scan(const TableInScope& table) { return !std::holds_alternative<SubquerySource>(table.source); }

/// Whether nothing a join evaluates over the rows it makes and meets can fail: then dropping a row
/// that no join would have kept changes no error.
bool joins_cannot_fail(const BoundSelect& select) {
  return std::ranges::all_of(select.joins, [](const JoinSpec& join) {
    return join.join_kind == JoinKind::Inner && (!join.residual || !can_fail(*join.residual)) &&
           std::ranges::none_of(join.keys, [](const JoinKey& key) { return can_fail(key.left) || can_fail(key.right); });
  });
}

bool conditions_cannot_fail(const TableInScope& table) {
  return std::ranges::none_of(table.conditions, [](const BoundExpr& c) { return can_fail(c); });
}

/// The keys of join `join` that its table may push: a column of its own met by a column of a
/// table read by a scan whose conditions cannot fail.
std::vector<PrunedKey> pruned_keys(const BoundSelect& select, const JoinSpec& join) {
  std::vector<PrunedKey> out;
  for (const JoinKey& key : join.keys) {
    const auto* left = std::get_if<bound::Column>(&key.left.node);
    if (!key.right_is_column || left == nullptr) continue;
    const std::optional<std::size_t> onto = table_at(select, left->index);
    if (!onto || *onto == join.table) continue;
    const TableInScope& table = select.tables[*onto];
    if (!read_by_scan(table) || !conditions_cannot_fail(table)) continue;
    const std::size_t column = left->index - table.first_column;
    // The identity columns of a change are no column a scan key names.
    if (table.columns[column].name.starts_with('\0')) continue;
    out.push_back({key.right_column, *onto, column, key.kind});
  }
  return out;
}

/// Gathers, from the rows a table's scan keeps, the keys of some of its columns: each as the
/// bytes a scan tests (`JoinKeyFilter`), numbered as `JoinKeyNumbers` numbers them. Refuses rows
/// past `kMostRowsReadAhead`.
class KeyGathering final : public RowSink {
 public:
  explicit KeyGathering(std::span<const PrunedKey> keys) {
    for (const PrunedKey& key : keys) {
      keys_.push_back({key.from, JoinKeyNumbers(key.kind), std::make_shared<JoinKeyFilter>(key.kind)});
    }
  }

  std::expected<void, QueryError> add(std::span<const FormulaValue> row) override {
    if (auto counted = count(1); !counted) return counted;
    for (Gathered& key : keys_) {
      if (key.column < row.size()) key.add(row[key.column]);
    }
    return {};
  }
  /// As `add` of each row, the key columns read where they stand.
  std::expected<void, QueryError> add_columns(const ColumnRun& run) override {
    std::vector<std::size_t> at;
    for (const Gathered& key : keys_) {
      std::size_t c = 0;
      while (c < run.positions.size() && run.positions[c] != key.column) ++c;
      if (c == run.positions.size() || key.column >= run.width) return RowSink::add_columns(run);
      at.push_back(c);
    }
    if (auto counted = count(run.end - run.begin); !counted) return counted;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      Gathered& key = keys_[i];
      if (const double* x = run.numbers_of(at[i]); x != nullptr && key.filter->kind() == ValueKind::Number) {
        for (std::size_t r = run.begin; r < run.end; ++r) {
          if (std::isfinite(x[r])) {
            key.filter->add_number(x[r] + 0.0);
          } else {
            key.add(FormulaValue::number(x[r]));
          }
        }
        continue;
      }
      FormulaValue slot = FormulaValue::number(0);
      const double* x = run.numbers_of(at[i]);
      for (std::size_t r = run.begin; r < run.end; ++r) {
        const FormulaValue* value = &run.columns[at[i]][r];
        if (x != nullptr) {
          slot = FormulaValue::number(x[r]);
          value = &slot;
        }
        key.add(*value);
      }
    }
    return {};
  }
  [[nodiscard]] bool holds_rows() const override { return false; }
  [[nodiscard]] bool reads_position(std::size_t position) const override {
    return std::ranges::any_of(keys_, [&](const Gathered& key) { return key.column == position; });
  }

  [[nodiscard]] std::uint64_t rows() const noexcept { return rows_; }
  [[nodiscard]] std::shared_ptr<const JoinKeyFilter> filter(std::size_t i) const { return keys_[i].filter; }

 private:
  struct Gathered {
    std::size_t column;
    JoinKeyNumbers numbers;
    std::shared_ptr<JoinKeyFilter> filter;

    void add(const FormulaValue& value) {
      bool added = false;
      (void)numbers.add(value, added);
      if (added) filter->add_bytes(numbers.last_bytes());
    }
  };
  std::expected<void, QueryError> count(std::uint64_t rows) {
    rows_ += rows;
    if (rows_ > kMostRowsReadAhead) return std::unexpected(QueryError::make("too many rows to read ahead", kQueryLimit));
    return {};
  }
  std::vector<Gathered> keys_;
  std::uint64_t rows_ = 0;
};

/// The rows of the table a scan's plan node tells of: a temp table's rows before its conditions,
/// or the records of a dataset's chunks, as many to a chunk as in the chunks the read decoded (an
/// index may have left most out).
std::uint64_t table_rows(const PlanNode& node) {
  if (!node.scan) return node.rows_in.value_or(node.rows_out);
  const ScanStats& stats = *node.scan;
  if (stats.chunks_read == 0 || stats.chunks_read >= stats.chunks_total) return stats.rows_parsed;
  return stats.rows_parsed / stats.chunks_read * stats.chunks_total;
}

/// The rows of a table as its host knows them before it is read; none where the host does not
/// know them. A temp table is not read for them: a host may read it from its store.
boost::asio::awaitable<std::optional<std::uint64_t>> known_rows(QueryHost& host, const TableInScope& table) {
  if (const DatasetTableView* view = table.dataset()) co_return co_await host.dataset_records(*view);
  if (const auto* temp = std::get_if<TempSource>(&table.source)) co_return co_await host.temp_table_records(temp->table.name);
  co_return std::nullopt;
}

/// The parts of an AND chain (((p1 AND p2) AND p3)), in order, moved out of `chain`.
void split_and_chain(BoundExpr chain, std::vector<BoundExpr>& parts) {
  std::vector<BoundExpr> reversed;
  for (;;) {
    auto* both = std::get_if<bound::Binary>(&chain.node);
    if (both == nullptr || both->op != formula::BinaryOp::And) break;
    reversed.push_back(std::move(*both->right));
    BoundExpr left = std::move(*both->left);
    chain = std::move(left);
  }
  reversed.push_back(std::move(chain));
  parts.insert(parts.end(), std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
}

}  // namespace

std::optional<BoundSelect> with_on_filters_on_tables(const BoundSelect& select) {
  const auto movable = [&](const JoinSpec& join) {
    return join.residual && join.join_kind != JoinKind::Full && join.table < select.tables.size() &&
           read_by_scan(select.tables[join.table]) && !can_fail(*join.residual);
  };
  if (std::ranges::none_of(select.joins, movable)) return std::nullopt;
  std::optional<BoundSelect> out;
  for (std::size_t j = 0; j < select.joins.size(); ++j) {
    const JoinSpec& join = select.joins[j];
    if (!movable(join)) continue;
    const TableInScope& table = select.tables[join.table];
    const std::size_t begin = table.first_column;
    const std::size_t end = begin + table.columns.size();
    std::vector<BoundExpr> parts;
    split_and_chain(*join.residual, parts);
    std::vector<BoundExpr> kept;
    std::vector<BoundExpr> moved;
    for (BoundExpr& part : parts) {
      std::vector<std::size_t> read;
      collect_columns(part, read);
      const bool own = !read.empty() && std::ranges::all_of(read, [&](std::size_t c) { return c >= begin && c < end; });
      (own ? moved : kept).push_back(std::move(part));
    }
    if (moved.empty()) continue;
    if (!out) out = select;
    TableInScope& into = out->tables[join.table];
    for (BoundExpr& part : moved) {
      into.conditions.push_back(remap_columns(std::move(part), [begin](std::size_t c) { return c - begin; }));
    }
    std::optional<BoundExpr>& residual = out->joins[j].residual;
    residual.reset();
    for (BoundExpr& part : kept) {
      residual = residual ? BoundExpr(bound::Binary{formula::BinaryOp::And, box(std::move(*residual)), box(std::move(part))})
                          : std::move(part);
    }
  }
  return out;
}

boost::asio::awaitable<void> push_pruning_keys(const QueryEnv& env, const BoundSelect& select,
                                               std::vector<std::vector<ScanKey>>& per_table) {
  if (select.joins.empty() || select.tables.size() != select.joins.size() + 1 || !joins_cannot_fail(select)) {
    co_return;
  }
  if (per_table.size() < select.tables.size()) per_table.resize(select.tables.size());
  const std::uint64_t limit = env.host.limits().max_join_key_values;

  // A read ahead counts against counters of its own, which start where the statement's stand: it
  // stays within the budget and the read limits, and a read that would pass them prunes nothing
  // instead of failing the statement, whose own reads are charged as written.
  std::atomic<std::uint64_t> memory{env.memory_bytes.load()};
  std::atomic<std::uint64_t> statement_rows{env.statement_rows_read.load()};
  std::atomic<std::uint64_t> run_rows{env.run_rows_read.load()};
  QueryEnv ahead{env.clock, env.host, env.variables, memory, statement_rows, run_rows};
  ahead.workers = env.workers;

  // Keys pushed into a table by the tables joined after it, which only joins written later make:
  // the far tables are read first and prune the nearer ones' reads.
  std::vector<std::uint8_t> pruned(select.tables.size(), 0);
  // Per table, its rows as known before reading it, once asked.
  std::vector<std::optional<std::optional<std::uint64_t>>> sizes(select.tables.size());
  for (std::size_t j = select.joins.size(); j-- > 0;) {
    const JoinSpec& join = select.joins[j];
    const TableInScope& table = select.tables[join.table];
    if (!read_by_scan(table)) continue;
    std::vector<PrunedKey> keys = pruned_keys(select, join);
    if (keys.empty() || (table.conditions.empty() && pruned[join.table] == 0)) continue;
    // A table is read ahead only for the tables it is not many times larger than. Read ahead,
    // it is read twice (its join reads it again), and the extra read is paid for only by the
    // rows its keys spare the table they go to, which that table's scan drops instead of
    // holding, probing and joining them: past `kMostReadAheadPerPrunedRow` times that table's
    // rows it costs more than it can spare there, however few of its rows its filter keeps.
    // Where either size is not known, the table is read ahead.
    if (!sizes[join.table]) sizes[join.table] = co_await known_rows(env.host, table);
    if (const std::optional<std::uint64_t> own = *sizes[join.table]) {
      std::vector<PrunedKey> worth;
      for (const PrunedKey& key : keys) {
        std::optional<std::optional<std::uint64_t>>& onto = sizes[key.onto_table];
        if (!onto) onto = co_await known_rows(env.host, select.tables[key.onto_table]);
        if (!*onto || *own <= kMostReadAheadPerPrunedRow * **onto) worth.push_back(key);
      }
      keys = std::move(worth);
      if (keys.empty()) continue;
    }

    KeyGathering gathering(keys);
    auto read = co_await read_table_source(ahead, select, join.table, per_table[join.table], {}, 0, nullptr, {},
                                           &gathering);
    if (!read) continue;
    // Keys that cut too little cost the scan they go to a test per row and save it nothing: they
    // go where they leave a quarter of the table or less.
    if (pruned[join.table] == 0 && gathering.rows() * 4 > table_rows(read->plan)) continue;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const PrunedKey& key = keys[i];
      std::shared_ptr<const JoinKeyFilter> filter = gathering.filter(i);
      KeySet texts = filter->size() <= limit ? filter->texts() : nullptr;
      per_table[key.onto_table].push_back(ScanKey{select.tables[key.onto_table].columns[key.onto].name,
                                                  std::move(texts), filter->size() <= limit, key.kind,
                                                  std::move(filter)});
      pruned[key.onto_table] = 1;
    }
  }
}

}  // namespace tabrix::query
