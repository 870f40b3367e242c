#include "tabrix-query/select/run/scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "tabrix-formula/value.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "select/rows/rows.hpp"
#include "tabrix-query/select/rows/temp_rows.hpp"
#include "tabrix-query/select/run/condition_tests.hpp"
#include "select/run/eval.hpp"
#include "tabrix-query/select/run/join_key_filter.hpp"
#include "select/run/memory_budget.hpp"
#include "tabrix-query/select/run/ordering.hpp"
#include "select/run/scan_morsels.hpp"

namespace tabrix::query {

namespace {

// Names no query can write, so the statement executor's identity columns never meet a user's.
constexpr std::string_view kIdColumn{"\0id", 3};
constexpr std::string_view kVersionColumn{"\0version", 8};
constexpr std::string_view kGenerationColumn{"\0generation", 11};

std::optional<std::size_t> column_named(const TableInScope& table, std::string_view name) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].name == name) return i;
  }
  return std::nullopt;
}

QueryError limit_error(std::string text) { return QueryError::make(std::move(text), kQueryLimit); }

std::string dataset_text(const DatasetTableView& view) {
  return view.folder ? *view.folder + "." + view.name : view.name;
}

// Columns whose index conditions no index answered, once each run of equal names.
void add_index_advice(PlanNode& node, const TableInScope& table, const DatasetTableView& view,
                      const ScanStats& stats) {
  const std::uint64_t c = stats.chunks_read;
  const std::uint64_t t = stats.chunks_total;
  if (t < 4 || 4 * c <= t) return;
  const std::string* previous = nullptr;
  for (const IndexCondition& cond : table.index_conditions) {
    const bool answered = std::any_of(stats.indexes.begin(), stats.indexes.end(), [&](const std::string& text) {
      return text.size() > cond.column.size() && text.starts_with(cond.column) && text[cond.column.size()] == ' ';
    });
    if (answered) continue;
    if (previous != nullptr && *previous == cond.column) continue;
    previous = &cond.column;
    node.notes.push_back("Index advice: an index on [" + cond.column + "] of " + dataset_text(view) +
                         " would let this read skip chunks (it read " + std::to_string(c) + " of " +
                         std::to_string(t) + ")");
  }
}

// The stored positions a read must load: used stored columns, what used calculated fields read,
// and the pushed keys' columns; ascending.
std::vector<std::size_t> needed_positions(std::span<const std::uint8_t> used, const CalcPlan& plan,
                                          std::size_t stored, const std::vector<ResolvedScanKey>& keys) {
  auto is_used = [&](std::size_t i) { return i < used.size() && used[i] != 0; };
  std::vector<std::uint8_t> load(stored, 0);
  for (std::size_t i = 0; i < stored; ++i) load[i] = is_used(i) ? 1 : 0;
  for (std::size_t j = 0; j < plan.needs.size(); ++j) {
    if (!is_used(stored + j)) continue;
    for (std::size_t p : plan.needs[j]) {
      if (p < stored) load[p] = 1;
    }
  }
  for (const ResolvedScanKey& k : keys) {
    if (k.position < stored) load[k.position] = 1;
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < stored; ++i) {
    if (load[i] != 0) out.push_back(i);
  }
  return out;
}

// Statement rows, then run rows, then memory: a statement over its read limit leaves the run's
// counter as it was.
// `rows` stand for `represented` rows (more when a filter left some out): the estimate scales
// the same sample of the first rows to all of them.
std::expected<void, QueryError> account_read(const QueryEnv& env, std::uint64_t parsed, std::span<const Row> rows,
                                             std::uint64_t represented, std::size_t columns,
                                             std::uint64_t already_charged) {
  const QueryLimits& limits = env.host.limits();
  const std::uint64_t statement = env.statement_rows_read.fetch_add(parsed, std::memory_order_relaxed) + parsed;
  if (statement > limits.max_statement_rows_read) {
    return std::unexpected(limit_error("The statement read more than " +
                                       std::to_string(limits.max_statement_rows_read) +
                                       " rows. Add a WHERE an index can answer"));
  }
  const std::uint64_t run = env.run_rows_read.fetch_add(parsed, std::memory_order_relaxed) + parsed;
  if (run > limits.max_run_rows_read) {
    return std::unexpected(limit_error("The run read more than " + std::to_string(limits.max_run_rows_read) +
                                       " rows. Add a WHERE an index can answer"));
  }
  const std::size_t sampled = std::min(rows.size(), kEstimateSampledRows);
  const std::uint64_t estimate =
      sampled == 0 ? 0 : estimate_rows_bytes(rows.first(sampled), columns) / sampled * represented;
  return charge_memory(env, estimate > already_charged ? estimate - already_charged : 0);
}

boost::asio::awaitable<std::expected<TableRows, QueryError>> scan_dataset(const QueryEnv& env,
                                                                         const TableInScope& table,
                                                                         const DatasetTableView& view,
                                                                         RowFilter filter, std::vector<ScanKey> keys,
                                                                         std::size_t row_width,
                                                                         std::shared_ptr<ScanTopFilter> top,
                                                                         std::span<const std::size_t> layout,
                                                                         RowSink* sink) {
  const std::vector<std::uint8_t> used = table.used.snapshot();
  auto plan = std::make_shared<const CalcPlan>(compile_calculated_columns(view, filter.clock));
  const std::size_t stored = view.stored_columns.size();

  auto builder = std::make_shared<ScanRowBuilder>();
  // Stored positions to load; the builder's `needed` holds where each goes in the row.
  std::vector<std::size_t> loaded;
  if (layout.empty()) {
    loaded = needed_positions(used, *plan, stored, filter.keys);
    builder->needed = loaded;
    for (std::size_t j = 0; j < view.calculated_fields.size(); ++j) {
      if (stored + j < used.size() && used[stored + j] != 0) builder->calc_wanted.push_back(j);
    }
    builder->id_position = column_named(table, kIdColumn);
    builder->version_position = column_named(table, kVersionColumn);
    builder->generation_position = column_named(table, kGenerationColumn);
    builder->width = table.columns.size();
    builder->row_width = row_width;
  } else {
    for (std::size_t p = 0; p < stored && p < layout.size(); ++p) {
      if (layout[p] == kUnreadColumn) continue;
      loaded.push_back(p);
      builder->needed.push_back(layout[p]);
    }
    for (ResolvedScanKey& key : filter.keys) key.position = layout[key.position];
    builder->width = loaded.size();
    builder->row_width = row_width;
  }
  builder->filter = std::move(filter);
  builder->calc = std::move(plan);
  builder->charge = std::make_shared<ScanCharge>(env);
  builder->top = top;
  if (sink != nullptr) builder->feed = std::make_shared<ScanFeed>(*sink);
  const std::shared_ptr<ScanMorsels> morsels =
      reads_by_morsels(env, *builder, sink) ? scan_morsels(env, builder, sink) : nullptr;

  auto request_of = [&](std::shared_ptr<const ScanRowBuilder> row_builder) {
    auto request = std::make_shared<DatasetReadRequest>();
    for (std::size_t p : loaded) request->stored_columns.push_back(view.stored_columns[p].name);
    request->index_conditions = table.index_conditions;
    request->keys = keys;
    request->view_handle = view.handle;
    request->with_identity = row_builder->id_position.has_value();
    request->row_builder = std::move(row_builder);
    request->morsels = morsels;
    return request;
  };
  const std::shared_ptr<ScanCharge> charge = builder->charge;
  const std::shared_ptr<ScanFeed> feed = builder->feed;
  auto read = co_await env.host.read_dataset_rows(request_of(builder));
  if (read && top && top->must_reread()) {
    // The rows left out were chosen before a key that orders with nothing came: read them all.
    // The first read charged every row that passed, and these are the same rows.
    auto again = std::make_shared<ScanRowBuilder>(*builder);
    again->charge = nullptr;
    again->top = nullptr;
    top = nullptr;
    read = co_await env.host.read_dataset_rows(request_of(std::move(again)));
  }
  builder.reset();
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::uint64_t left_out = top ? top->left_out() : 0;
  const std::uint64_t fed = feed ? feed->taken() : 0;
  const std::uint64_t passed = read->rows.size() + left_out + fed;
  const std::vector<Row> sample = feed ? feed->sample() : std::vector<Row>{};
  // The estimate counts the table's own values, as the batches charged while reading did.
  const std::size_t own_columns = layout.empty() ? table.columns.size() : loaded.size();
  if (auto ok = account_read(env, read->stats.rows_parsed, feed ? sample : read->rows, passed, own_columns,
                             charge->charged());
      !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }

  // Rows handed on leave the list empty, but a reader may have made room for every record in
  // it: that room is not held through the rest of the query.
  if (read->rows.empty()) read->rows = std::vector<Row>{};
  TableRows out{std::move(read->rows), new_plan_node("Scan", table.display_name), left_out};
  out.plan.rows_out = passed;
  read->stats.rows_out += left_out + fed;
  out.plan.scan = std::move(read->stats);
  add_index_advice(out.plan, table, view, *out.plan.scan);
  co_return out;
}

boost::asio::awaitable<std::expected<TableRows, QueryError>> scan_temp_table(const QueryEnv& env,
                                                                            const TableInScope& table,
                                                                            const TempSource& temp,
                                                                            const RowFilter& filter, RowSink* sink) {
  auto read = co_await env.host.read_temp_table(temp.table.name);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) {
    co_return std::unexpected(QueryError::make("#" + temp.table.name + " no longer exists", kScriptMissingObject));
  }
  const TempRows& stored = **read;
  const std::size_t n = stored.size();
  const bool with_id = !table.columns.empty() && table.columns.back().name == kIdColumn;
  // Only the rows that pass are copied out of the shared blocks.
  ConditionMemo memo;
  std::vector<Row> rows;
  std::uint64_t kept = 0;
  std::size_t position = 0;
  for (std::span<const Row> block : stored.blocks()) {
    for (const Row& row : block) {
      const std::size_t i = position++;
      std::optional<Row> with;
      if (with_id) {
        with = row;
        with->push_back(FormulaValue::number(static_cast<double>(i)));
      }
      auto passes = row_passes(filter, with ? *with : row, &memo);
      if (!passes) co_return std::unexpected(std::move(passes.error()));
      if (!*passes) continue;
      ++kept;
      if (sink != nullptr) {
        if (auto taken = sink->add(with ? *with : row); !taken) co_return std::unexpected(std::move(taken.error()));
        continue;
      }
      rows.push_back(with ? std::move(*with) : row);
    }
  }
  TableRows out{std::move(rows), new_plan_node("Scan", table.display_name)};
  out.plan.rows_in = n;
  out.plan.rows_out = kept;
  co_return out;
}

}  // namespace

std::expected<void, QueryError> ScanCharge::keep(std::uint64_t bytes) {
  const std::uint64_t before = kept_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  const std::uint64_t batches = (before + bytes) / kBatchBytes - before / kBatchBytes;
  if (batches == 0) return {};
  return charge_memory(env_, batches * kBatchBytes);
}

std::expected<void, QueryError> ScanBatch::finish() {
  if (left_out_ != 0 && builder_->top) builder_->top->add_left_out(left_out_);
  left_out_ = 0;
  const std::uint64_t bytes = std::exchange(kept_bytes_, 0);
  if (bytes != 0 && builder_->charge) {
    if (auto charged = builder_->charge->keep(bytes); !charged) return charged;
  }
  return hand_on();
}

std::expected<void, QueryError> ScanBatch::hand_on() {
  if (fed_count_ == 0 || !builder_->feed) return {};
  const std::size_t n = std::exchange(fed_count_, 0);
  return builder_->feed->take(std::span<const Row>(fed_).first(n));
}

std::expected<void, QueryError> ScanFeed::take(std::span<const Row> rows) {
  const std::lock_guard lock(mutex_);
  for (const Row& row : rows) {
    if (samples_ && sample_.size() < kEstimateSampledRows) sample_.push_back(row);
    ++taken_;
    if (auto ok = sink_->add(row); !ok) return ok;
  }
  return {};
}

std::expected<void, QueryError> ScanFeed::take_columns(const ColumnRun& run) {
  const std::lock_guard lock(mutex_);
  for (std::size_t r = run.begin; samples_ && r < run.end && sample_.size() < kEstimateSampledRows; ++r) {
    run.row_into(r, sample_.emplace_back());
  }
  taken_ += run.end - run.begin;
  return sink_->add_columns(run);
}

void ScanFeed::count_taken(std::uint64_t rows, std::span<const Row> sample) {
  const std::lock_guard lock(mutex_);
  for (const Row& row : sample) {
    if (sample_.size() >= kEstimateSampledRows) break;
    sample_.push_back(row);
  }
  taken_ += rows;
}

std::uint64_t ScanFeed::taken() const {
  const std::lock_guard lock(mutex_);
  return taken_;
}

std::vector<Row> ScanFeed::sample() const {
  const std::lock_guard lock(mutex_);
  return sample_;
}

bool ScanFeed::sampled() const {
  const std::lock_guard lock(mutex_);
  return !samples_ || sample_.size() >= kEstimateSampledRows;
}

std::uint64_t ScanCharge::charged() const noexcept {
  return kept_bytes_.load(std::memory_order_relaxed) / kBatchBytes * kBatchBytes;
}

ScanTopFilter::ScanTopFilter(std::vector<std::size_t> positions, std::vector<bool> descending, std::size_t keep)
    : positions_(std::move(positions)), descending_(std::move(descending)), keep_(std::max<std::size_t>(keep, 1)) {
  descending_.resize(positions_.size(), false);
  compared_ = std::min(positions_.size(), kMaxKeys);
  kinds_.assign(positions_.size(), Kind::Blank);
  kept_.reserve(keep_);
}

std::weak_ordering ScanTopFilter::compare(const Keys& a, const Keys& b) const noexcept {
  for (std::size_t k = 0; k < compared_; ++k) {
    const std::weak_ordering c = compare_order_numbers(a[k], b[k]);
    if (c != 0) return descending_[k] ? 0 <=> c : c;
  }
  return std::weak_ordering::equivalent;
}

bool ScanTopFilter::later_keys_agree(std::span<const FormulaValue> row) {
  for (std::size_t k = compared_; k < positions_.size(); ++k) {
    const std::size_t p = positions_[k];
    if (p >= row.size() || row[p].is_empty()) continue;
    const FormulaValue& v = row[p];
    Kind kind = Kind::Truth;
    if (v.is_number()) {
      // An infinity is a number the sort sets apart from the finite ones.
      if (!std::isfinite(v.as_number())) return false;
      kind = Kind::Numbers;
    } else if (v.is_text()) {
      // Two dates compare by their dates, a date and another text by their texts.
      kind = formula::to_date_text(v.as_text()) ? Kind::Dates : Kind::Texts;
    } else if (!v.is_boolean()) {
      return false;
    }
    if (kinds_[k] == Kind::Blank) kinds_[k] = kind;
    if (kinds_[k] != kind) return false;
  }
  return true;
}

bool ScanTopFilter::admit(std::span<const FormulaValue> row) {
  if (spoiled_.load(std::memory_order_relaxed)) return true;
  const auto key_at = [&](std::size_t k) { return order_number(positions_[k] < row.size() ? &row[positions_[k]] : nullptr); };
  // A row past the bound comes after the best rows by its first key alone, as `refuses_past_bound`
  // tells it, whatever its other keys hold.
  const std::optional<double> first = positions_.empty() ? std::nullopt : key_at(0);
  if (first && refuses_past_bound(*first)) return false;
  Keys keys{};
  const std::lock_guard lock(mutex_);
  if (spoiled_.load(std::memory_order_relaxed)) return true;
  const auto later = [this](const Keys& a, const Keys& b) { return compare(a, b) < 0; };
  for (std::size_t k = 0; k < compared_; ++k) {
    const std::optional<double> key = key_at(k);
    if (key) {
      keys[k] = *key;
      numbered_[k] = numbered_[k] || !std::isnan(*key);
      continue;
    }
    // A key that held numbers, or one rows may have been left out by, orders no more.
    if (k == 0 || numbered_[k] || kept_.size() == keep_) {
      spoil();
      return true;
    }
    // The keys from here on were numbers or blanks over the rows kept.
    for (std::size_t j = k; j < compared_; ++j) kinds_[j] = numbered_[j] ? Kind::Numbers : Kind::Blank;
    compared_ = k;
    std::make_heap(kept_.begin(), kept_.end(), later);
  }
  if (kept_.size() == keep_) {
    // Without keys every row ties with the kept ones and comes after them in the read.
    if (positions_.empty()) return false;
    const std::weak_ordering c = compare(keys, kept_.front());
    if (c > 0) return false;
    if (!later_keys_agree(row)) {
      spoil();
      return true;
    }
    if (c == 0) return true;
    std::pop_heap(kept_.begin(), kept_.end(), later);
    kept_.back() = keys;
    std::push_heap(kept_.begin(), kept_.end(), later);
  } else {
    if (!later_keys_agree(row)) {
      spoil();
      return true;
    }
    kept_.push_back(keys);
    std::push_heap(kept_.begin(), kept_.end(), later);
  }
  if (kept_.size() == keep_) {
    first_key_bound_.store(kept_.front()[0], std::memory_order_relaxed);
    bounded_.store(true, std::memory_order_release);
  }
  return true;
}

bool ScanTopFilter::refuses_past_bound(double first_key) const noexcept {
  if (!bounded_.load(std::memory_order_acquire) || spoiled_.load(std::memory_order_relaxed)) return false;
  const std::weak_ordering c = compare_order_numbers(first_key, first_key_bound_.load(std::memory_order_relaxed));
  return (descending_[0] ? 0 <=> c : c) > 0;
}

std::optional<double> ScanTopFilter::order_number(const FormulaValue* v) noexcept {
  if (v == nullptr || v->is_empty()) return std::numeric_limits<double>::quiet_NaN();
  if (v->is_number() && std::isfinite(v->as_number())) return v->as_number();
  return std::nullopt;
}

std::expected<bool, QueryError> row_passes(const RowFilter& filter, std::span<const FormulaValue> row) {
  return row_passes(filter, row, nullptr);
}

std::expected<bool, QueryError> row_passes(const RowFilter& filter, std::span<const FormulaValue> row,
                                           ConditionMemo* memo) {
  static const FormulaValue kBlank;
  for (const ResolvedScanKey& key : filter.keys) {
    const FormulaValue& v = key.position < row.size() ? row[key.position] : kBlank;
    if (key.filter) {
      if (!key.filter->contains(v)) return false;
      continue;
    }
    const std::optional<std::string> text = join_key_text(v, key.kind);
    if (!text || !key.keys || !key.keys->contains(*text)) return false;
  }
  if (!filter.conditions) return true;
  // Conditions without a prepared form are cheapest evaluated as written.
  if (filter.prepared && filter.prepared->prepared_count() != 0) {
    return filter.prepared->hold(row, filter.clock.eval_context(), memo);
  }
  return conditions_hold(*filter.conditions, row, filter.clock.eval_context());
}

// `build_scan_row` over a record read through `record`: its `size()`, and `assign(to, i)`, which
// writes its value i over `to`. A record given column by column is so read where it stands.
struct ScanRowAssembly {
  // Rows of a run that meet the keys in stretches shorter than this wait as rows in `feed`.
  static constexpr std::size_t kShortStretch = 16;

  // `passes`: the record is known to meet the filter already.
  template <class Record>
  static std::expected<std::optional<Row>, QueryError> build(const ScanRowBuilder& builder, const Record& record,
                                                             ScanBatch& batch, bool passes = false);

  // What `build` does for each of `count` records of `run` (from its row 0) that the builder
  // only feeds on, without the row: the same bytes counted, the same flushes of the charge, the
  // same runs of rows handed on. Each record is counted in `parsed` before it is handed on.
  // `keyed`, where not null, says per record whether it meets the pushed keys (0 where not): a
  // record that misses one is counted and passed over.
  // `extra`, where not null, adds per record the bytes of values that the run holds as blanks.
  static std::expected<void, QueryError> feed(const ScanRowBuilder& builder, ColumnRun run, std::size_t count,
                                              ScanBatch& batch, std::uint64_t& parsed,
                                              const std::uint8_t* keyed = nullptr,
                                              const std::uint64_t* extra = nullptr);

  // As `feed` over the records of `run` that `passing` says meet the builder's conditions (1;
  // 0 for the others): those records handed on as columns of their own, every record counted
  // in `parsed` as `build` counts it.
  static std::expected<void, QueryError> feed_met(const ScanRowBuilder& builder, const ColumnRun& run,
                                                  std::span<const std::uint8_t> passing, ScanBatch& batch,
                                                  std::uint64_t& parsed);

  // What `build` does for a record known to meet the builder's filter whose row, of `bytes`, its
  // TOP filter refuses, without the row: the bytes charged and flushed as the row's would be,
  // the row counted as left out.
  static std::expected<void, QueryError> refuse(const ScanRowBuilder& builder, std::uint64_t bytes, ScanBatch& batch) {
    if (builder.charge) {
      batch.kept_bytes_ += bytes;
      if (batch.kept_bytes_ >= ScanBatch::kFlushBytes) {
        if (auto charged = batch.finish(); !charged) return charged;
      }
    }
    ++batch.left_out_;
    return {};
  }
};

template <class Record>
std::expected<std::optional<Row>, QueryError> ScanRowAssembly::build(const ScanRowBuilder& builder,
                                                                     const Record& record, ScanBatch& batch,
                                                                     bool passes) {
  // A row left out or fed on costs no allocation: it is built where an earlier one was, and the
  // positions every record fills are overwritten in place (a text keeps its capacity).
  Row& row = batch.row_;
  const std::size_t width = std::max(builder.width, builder.row_width);
  const std::size_t m = builder.needed.size();
  const bool identity = builder.id_position && builder.version_position;
  const std::optional<std::size_t> generation = identity ? builder.generation_position : std::nullopt;
  if (row.size() != width) {
    row = blank_row(width);
    if (batch.filled_.size() != width) {
      batch.filled_.assign(width, 0);
      for (std::size_t p : builder.needed) {
        if (p < width) batch.filled_[p] = 1;
      }
      if (identity && *builder.id_position < width) batch.filled_[*builder.id_position] = 1;
      if (identity && *builder.version_position < width) batch.filled_[*builder.version_position] = 1;
      if (generation && *generation < width) batch.filled_[*generation] = 1;
    }
  } else if (record.size() < m + (identity ? 2 : 0) + (generation ? 1 : 0)) {
    for (FormulaValue& v : row) v = FormulaValue{};
  } else {
    for (std::size_t i = 0; i < width; ++i) {
      if (batch.filled_[i] == 0) row[i] = FormulaValue{};
    }
  }
  if (identity) {
    if (*builder.id_position < row.size() && m < record.size()) record.assign(row[*builder.id_position], m);
    if (*builder.version_position < row.size() && m + 1 < record.size()) {
      record.assign(row[*builder.version_position], m + 1);
    }
    if (generation && *generation < row.size() && m + 2 < record.size()) record.assign(row[*generation], m + 2);
  }
  for (std::size_t i = 0; i < m && i < record.size(); ++i) {
    if (builder.needed[i] < row.size()) record.assign(row[builder.needed[i]], i);
  }
  if (builder.calc && !builder.calc_wanted.empty()) eval_calculated_columns(*builder.calc, builder.calc_wanted, row);
  const RowFilter& filter = builder.filter;
  if (!passes && (!filter.keys.empty() || (filter.conditions && !filter.conditions->empty()))) {
    if (filter.prepared && !batch.memo_) batch.memo_ = std::make_shared<ConditionMemo>();
    auto passes = row_passes(filter, row, batch.memo_.get());
    if (!passes) return std::unexpected(std::move(passes.error()));
    if (!*passes) return std::optional<Row>{};
  }
  if (builder.charge) {
    batch.kept_bytes_ +=
        estimate_row_bytes(std::span<const FormulaValue>(row).first(std::min(row.size(), builder.width)));
    if (batch.kept_bytes_ >= ScanBatch::kFlushBytes) {
      if (auto charged = batch.finish(); !charged) return std::unexpected(std::move(charged.error()));
    }
  }
  if (builder.top && !builder.top->admit(row)) {
    ++batch.left_out_;
    return std::optional<Row>{};
  }
  if (builder.feed) {
    if (batch.fed_count_ == batch.fed_.size()) batch.fed_.emplace_back();
    std::swap(row, batch.fed_[batch.fed_count_++]);
    if (batch.fed_count_ == ScanBatch::kFeedRows) {
      if (auto handed = batch.hand_on(); !handed) return std::unexpected(std::move(handed.error()));
    }
    return std::optional<Row>{};
  }
  return std::optional<Row>{std::move(row)};
}

namespace {

struct ScanSpanRecord {
  std::span<const FormulaValue> values;
  [[nodiscard]] std::size_t size() const noexcept { return values.size(); }
  void assign(FormulaValue& to, std::size_t i) const { assign_value(to, values[i]); }
};

// Record `r` of a run's columns.
struct ScanColumnsRecord {
  const ColumnRun& run;
  std::size_t r = 0;
  [[nodiscard]] std::size_t size() const noexcept { return run.columns.size(); }
  void assign(FormulaValue& to, std::size_t i) const {
    if (const double* x = run.numbers_of(i)) {
      assign_number(to, x[r]);
    } else {
      assign_value(to, run.columns[i][r]);
    }
  }
};

}  // namespace

std::expected<std::optional<Row>, QueryError> build_scan_row(const ScanRowBuilder& builder,
                                                             std::span<const FormulaValue> record,
                                                             ScanBatch& batch) {
  return ScanRowAssembly::build(builder, ScanSpanRecord{record}, batch);
}

std::expected<std::optional<Row>, QueryError> build_scan_row(const ScanRowBuilder& builder,
                                                             std::span<const FormulaValue> record) {
  ScanBatch batch(builder);
  auto row = build_scan_row(builder, record, batch);
  if (!row) return row;
  if (auto finished = batch.finish(); !finished) return std::unexpected(std::move(finished.error()));
  return row;
}

namespace {

// Whether the builder's rows, once they meet its keys and conditions, are only fed on, so that
// records given column by column can be handed on as they are.
bool only_feeds(const ScanRowBuilder& builder, std::size_t columns) {
  return builder.feed && !builder.top && (!builder.calc || builder.calc_wanted.empty()) && !builder.id_position &&
         !builder.version_position && !builder.generation_position && columns == builder.needed.size();
}

bool no_conditions(const ScanRowBuilder& builder) {
  return !builder.filter.conditions || builder.filter.conditions->empty();
}

// As above, with no pushed keys.
bool feeds_met_columns(const ScanRowBuilder& builder, std::size_t columns) {
  return only_feeds(builder, columns) && builder.filter.keys.empty();
}

// As above, with no conditions to meet either.
bool feeds_columns(const ScanRowBuilder& builder, std::size_t columns) {
  return feeds_met_columns(builder, columns) && no_conditions(builder);
}

// Which of a run's rows may pass `filter`'s conditions, tested on the run's columns; none when
// they cannot be tested there.
const std::vector<std::uint8_t>* sieve_run(const RowFilter& filter, const ColumnRun& run, std::size_t count,
                                           ConditionMemo& memo) {
  if (!filter.prepared) return nullptr;
  if (!filter.prepared->sieve(run, count, filter.clock.eval_context(), &memo, memo.passing)) return nullptr;
  return &memo.passing;
}

// What a blank costs in a row's bytes: every other value at that position costs what it costs beyond.
const std::uint64_t kBlankValueBytes = estimate_value_bytes(FormulaValue{});

// What `v` adds to its row's bytes beyond a blank's.
std::uint64_t value_extra_bytes(const FormulaValue& v) noexcept {
  return v.is_blank() ? 0 : estimate_value_bytes(v) - kBlankValueBytes;
}

// `value_extra_bytes` of row `r`'s value among `values`; where the reader numbered them (`codes`),
// measured once per number since `memo` started on `codes`.
std::uint64_t charged_value_bytes(CodeMemo& memo, const ValueCodes& codes, const FormulaValue* values, std::size_t r) {
  if (!codes.present()) return value_extra_bytes(values[r]);
  return memo.of(codes.of_row[r], [&] { return static_cast<std::uint32_t>(value_extra_bytes(values[r])); });
}

// Whether the value in the run's column `c` adds to what a record is charged: a value of the
// table's own first `own` columns held as a value; a number costs what the blank it stands over
// costs.
bool charged_by_value(const ScanRowBuilder& builder, const ColumnRun& run, std::size_t c, std::size_t own) {
  return builder.charge && builder.needed[c] < own && run.numbers_of(c) == nullptr;
}

// Clears `keep[r]` where `values[r]` meets none of `filter`'s keys, for each of `count` values, as
// `contains` of each. A run's texts repeat (a day per row), and whether a text meets a key that
// reads it as a date or a number depends on its characters alone: each distinct text is read and
// looked up once. (A text key is the text trimmed, which costs less than remembering it.)
[[gnu::noinline]] void keep_texts_read(const JoinKeyFilter& filter, std::span<const FormulaValue> values,
                                       std::size_t count, std::uint8_t* keep) {
  TextKeyMemo met;
  for (std::size_t r = 0; r < count; ++r) {
    if (keep[r] == 0) continue;
    const FormulaValue& value = values[r];
    const auto contains = [&] { return filter.contains(value) ? 1u : 0u; };
    keep[r] = static_cast<std::uint8_t>(value.is_text() ? met.of(value.as_text(), contains) : contains());
  }
}

// `keep_texts_read` of a column whose values the reader numbered (`codes`): a value is looked up
// at the first row of its number, whatever its kind and the key's.
void keep_coded(const JoinKeyFilter& filter, std::span<const FormulaValue> values, ValueCodes codes,
                std::size_t count, std::uint8_t* keep, CodeMemo& memo) {
  memo.start(codes);
  for (std::size_t r = 0; r < count; ++r) {
    if (keep[r] == 0) continue;
    keep[r] = static_cast<std::uint8_t>(
        memo.of(codes.of_row[r], [&] { return filter.contains(values[r]) ? 1u : 0u; }));
  }
}

// Which of a run's rows meet every pushed key whose column the run holds, tested where the values
// stand (into `out`); none when no key's column is in the run. A row that fails a key is left out
// before any condition is evaluated, so leaving it unbuilt changes nothing.
std::vector<std::uint8_t>* sieve_keys(const RowFilter& filter, const ColumnRun& run, std::size_t count,
                                      std::vector<std::uint8_t>& out, std::vector<CodeMemo>& memos) {
  bool sieved = false;
  memos.resize(filter.keys.size());
  for (std::size_t k = 0; k < filter.keys.size(); ++k) {
    const ResolvedScanKey& key = filter.keys[k];
    if (!key.filter) continue;
    const std::optional<std::size_t> c = run_column_at(run, key.position);
    if (!c) continue;
    if (!sieved) out.assign(count, 1);
    sieved = true;
    if (const double* x = run.numbers_of(*c)) {
      key.filter->keep_numbers(x, count, out.data());
    } else if (const ValueCodes codes = run.codes_of(*c); codes.present()) {
      keep_coded(*key.filter, run.columns[*c], codes, count, out.data(), memos[k]);
    } else {
      const std::span<const FormulaValue> values = run.columns[*c];
      if (key.filter->kind() == ValueKind::Text) {
        for (std::size_t r = 0; r < count; ++r) {
          if (out[r] != 0) out[r] = static_cast<std::uint8_t>(key.filter->contains(values[r]));
        }
      } else {
        keep_texts_read(*key.filter, values, count, out.data());
      }
    }
  }
  return sieved ? &out : nullptr;
}

// The records of a run that the builder's TOP filter refuses on the run's own values
// (`ScanTopFilter::refuses_past_bound`), and the charge of each one's row, read where the values
// stand: in a TOP over a large table nearly every record is refused, and building its row first
// (its texts copied, to be dropped) was most of the scan's work. Only where a row holds nothing
// but the run's columns: no identity, no calculated field.
class RunTopCheck {
 public:
  RunTopCheck(const ScanRowBuilder& builder, const ColumnRun& run) {
    if (!builder.top || builder.id_position || builder.version_position || builder.generation_position ||
        (builder.calc && !builder.calc_wanted.empty()) || run.columns.size() != builder.needed.size()) {
      return;
    }
    top_ = builder.top.get();
    at_ = run.position_columns();
    if (!top_->positions().empty()) {
      const std::size_t first = top_->positions().front();
      first_numbers_ = first < run.width ? at_.numbers[first] : nullptr;
      first_values_ = first < run.width ? at_.values[first] : nullptr;
    }
    // As `estimate_row_bytes` of the row's first `builder.width` values: a number costs what a
    // blank does, so only the positions held as values are read.
    bytes_ = kEstimateRowBytes + kBlankValueBytes * builder.width;
    for (std::size_t p = 0; p < std::min(builder.width, run.width); ++p) {
      if (at_.values[p] != nullptr) valued_.push_back(p);
    }
    // A column whose values the reader numbered is charged by its rows' numbers, each number's
    // value measured once: the values of the rows left out are then never read.
    memos_.resize(valued_.size());
    for (std::size_t i = 0; i < valued_.size(); ++i) {
      if (const ValueCodes& codes = at_.codes[valued_[i]]; codes.present()) memos_[i].start(codes);
    }
  }

  [[nodiscard]] bool active() const noexcept { return top_ != nullptr; }

  [[nodiscard]] bool refuses(std::size_t r) const noexcept {
    if (top_->positions().empty()) return top_->full_without_keys();
    std::optional<double> first;
    if (first_numbers_ != nullptr) {
      if (std::isfinite(first_numbers_[r])) first = first_numbers_[r];  // a double of the run is never a blank
    } else {
      first = ScanTopFilter::order_number(first_values_ != nullptr ? &first_values_[r] : nullptr);
    }
    return first && top_->refuses_past_bound(*first);  // any other row `admit` must see
  }

  [[nodiscard]] std::uint64_t row_bytes(std::size_t r) {
    std::uint64_t bytes = bytes_;
    for (std::size_t i = 0; i < valued_.size(); ++i) {
      bytes += charged_value_bytes(memos_[i], at_.codes[valued_[i]], at_.values[valued_[i]], r);
    }
    return bytes;
  }

 private:
  const ScanTopFilter* top_ = nullptr;
  ColumnRun::PositionColumns at_;
  /// Where the run holds the first key: its doubles, or its values; neither for a blank.
  const double* first_numbers_ = nullptr;
  const FormulaValue* first_values_ = nullptr;
  std::vector<std::size_t> valued_;  ///< charged positions held as values
  std::vector<CodeMemo> memos_;      ///< per position of `valued_`, its numbered values' charges
  std::uint64_t bytes_ = 0;          ///< a row's charge with every value a blank
};

}  // namespace

// The records of a run that met the conditions, column by column.
struct ScanBatch::SievedRun {
  std::vector<std::uint32_t> met;  ///< their places in the run, ascending
  std::vector<std::vector<double>> numbers;       ///< per column of doubles, theirs
  std::vector<std::vector<FormulaValue>> values;  ///< per column of values, theirs
  std::vector<FormulaValue> blanks;               ///< stands for a column of values nothing reads
  std::vector<std::uint64_t> extra;               ///< per record, the bytes of its values not copied
  std::vector<std::span<const double>> number_spans;
  std::vector<std::span<const FormulaValue>> value_spans;
  /// Per column of values the reader numbered (`ValueCodes`): theirs, handed on with them; per
  /// number, the first record of it met in the run, and what its value is charged.
  std::vector<std::vector<std::uint32_t>> codes;
  std::vector<ValueCodes> code_spans;
  std::vector<CodeMemo> firsts;
  std::vector<CodeMemo> charges;
};

std::expected<void, QueryError> ScanRowAssembly::feed_met(const ScanRowBuilder& builder, const ColumnRun& run,
                                                          std::span<const std::uint8_t> passing, ScanBatch& batch,
                                                          std::uint64_t& parsed) {
  if (!batch.sieved_) batch.sieved_ = std::make_shared<ScanBatch::SievedRun>();
  ScanBatch::SievedRun& s = *batch.sieved_;
  const std::size_t count = passing.size();
  s.met.resize(count);
  std::size_t n = 0;
  for (std::size_t r = 0; r < count; ++r) {
    s.met[n] = static_cast<std::uint32_t>(r);
    n += passing[r];
  }
  const std::size_t columns = run.columns.size();
  s.numbers.resize(columns);
  s.values.resize(columns);
  s.number_spans.assign(columns, {});
  s.value_spans.assign(columns, {});
  s.codes.resize(columns);
  s.code_spans.assign(columns, {});
  s.firsts.resize(columns);
  s.charges.resize(columns);
  // A column of values that the sink never reads (one only the conditions read, say) is handed
  // on as blanks: a text copied per record costs more than the rest of the record. What the
  // record is charged stays its values' bytes, and rows still to be copied for the estimate's
  // sample are handed on whole.
  const std::size_t own = std::min(run.width, builder.width);
  const bool sampled = builder.feed && builder.feed->sampled();
  bool blanked = false;
  for (std::size_t c = 0; c < columns; ++c) {
    if (!sampled || run.numbers_of(c) != nullptr || builder.feed->reads_position(builder.needed[c])) continue;
    if (!blanked) {
      if (s.blanks.size() < n) s.blanks.resize(n);
      s.extra.assign(n, 0);
      blanked = true;
    }
    s.value_spans[c] = std::span<const FormulaValue>(s.blanks).first(n);
    if (!charged_by_value(builder, run, c, own)) continue;
    const FormulaValue* from = run.columns[c].data();
    const ValueCodes codes = run.codes_of(c);
    if (codes.present()) s.charges[c].start(codes);
    for (std::size_t i = 0; i < n; ++i) s.extra[i] += charged_value_bytes(s.charges[c], codes, from, s.met[i]);
  }
  for (std::size_t c = 0; c < columns; ++c) {
    if (s.value_spans[c].data() != nullptr) continue;
    if (const double* x = run.numbers_of(c)) {
      std::vector<double>& to = s.numbers[c];
      to.resize(n);
      for (std::size_t i = 0; i < n; ++i) to[i] = x[s.met[i]];
      s.number_spans[c] = to;
      continue;
    }
    // Written over in place: a text keeps its capacity from one run to the next.
    std::vector<FormulaValue>& to = s.values[c];
    if (to.size() < n) to.resize(n);
    const FormulaValue* from = run.columns[c].data();
    s.value_spans[c] = std::span<const FormulaValue>(to).first(n);
    const ValueCodes codes = run.codes_of(c);
    if (!codes.present()) {
      for (std::size_t i = 0; i < n; ++i) assign_value(to[i], from[s.met[i]]);
      continue;
    }
    // A numbered record's value is copied from the first record of its number met in this run,
    // whose value is the same: the values of a chunk's column lie far beyond the caches, their
    // numbers close together. The numbers go on with the values.
    std::vector<std::uint32_t>& kept = s.codes[c];
    kept.resize(n);
    CodeMemo& first = s.firsts[c];
    first.forget();
    first.start(codes);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t code = codes.of_row[s.met[i]];
      kept[i] = code;
      assign_value(to[i], from[first.of(code, [&] { return s.met[i]; })]);
    }
    s.code_spans[c] = ValueCodes{kept.data(), codes.count, codes.source};
  }
  ColumnRun met{s.value_spans, s.number_spans, run.positions, run.width, 0, 0};
  met.codes = s.code_spans;
  // The records refused before the one a failure stops at are counted as `build` counts them.
  std::uint64_t handed = 0;
  auto fed = feed(builder, met, n, batch, handed, nullptr, blanked ? s.extra.data() : nullptr);
  parsed += !fed && handed != 0 ? s.met[handed - 1] + 1 : count;
  return fed;
}

std::expected<void, QueryError> ScanRowAssembly::feed(const ScanRowBuilder& builder, ColumnRun run,
                                                      std::size_t count, ScanBatch& batch, std::uint64_t& parsed,
                                                      const std::uint8_t* keyed, const std::uint64_t* extra) {
  const std::span<const std::span<const FormulaValue>> columns = run.columns;
  const std::size_t width = run.width;
  const std::size_t own = std::min(width, builder.width);
  // Only the table's own columns of values add to a row's bytes: with none every row costs the same.
  const std::uint64_t base = kEstimateRowBytes + kBlankValueBytes * own;
  std::vector<std::size_t>& walked = batch.walked_;
  walked.clear();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (charged_by_value(builder, run, c, own)) walked.push_back(c);
  }
  // A column whose values the reader numbered costs per row what its row's number costs, found
  // once per number: each row's value is then not read to be measured.
  std::vector<ValueCodes>& walked_codes = batch.walked_codes_;
  walked_codes.clear();
  batch.charge_memos_.resize(std::max(batch.charge_memos_.size(), walked.size()));
  for (std::size_t w = 0; w < walked.size(); ++w) {
    walked_codes.push_back(run.codes_of(walked[w]));
    if (walked_codes.back().present()) batch.charge_memos_[w].start(walked_codes.back());
  }
  // Every record's charge is measured up front, column by column: measured row by row, each row
  // walked every column's values and numbers again, which cost more than handing the rows on.
  // What a value costs depends on the value alone, so measuring a record passed over changes
  // nothing.
  std::vector<std::uint64_t>& charges = batch.row_charges_;
  const bool measured_rows = !walked.empty() || extra != nullptr;
  if (measured_rows) {
    charges.assign(count, base);
    if (extra != nullptr) {
      for (std::size_t r = 0; r < count; ++r) charges[r] += extra[r];
    }
    for (std::size_t w = 0; w < walked.size(); ++w) {
      const FormulaValue* const values = columns[walked[w]].data();
      for (std::size_t r = 0; r < count; ++r) {
        charges[r] += charged_value_bytes(batch.charge_memos_[w], walked_codes[w], values, r);
      }
    }
  }
  // The rows are handed on at the points where rows fed one by one would be (`due` is where the
  // rows not yet handed on so begin), but a run's rows handed on there are taken by the sink in
  // runs of up to `ScanBatch::kRunRows` (from `run.begin` to `due`): a sink's work per run is then
  // spread over many rows. The rows due are handed on before anything that must follow them: a
  // refused charge's error, rows that wait as copies, a row passed over, the call's end.
  std::size_t due = run.begin;
  const auto take_due = [&]() -> std::expected<void, QueryError> {
    if (due == run.begin) return {};
    run.end = due;
    auto ok = builder.feed->take_columns(run);
    run.begin = due;
    return ok;
  };
  // Hands on the rows waiting in the batch, then the run's rows up to `end`.
  const auto hand_on = [&](std::size_t end) -> std::expected<void, QueryError> {
    if (batch.fed_count_ != 0) {
      // The rows waiting as copies came after the run's rows due and before the rest.
      if (auto ok = take_due(); !ok) return ok;
      if (auto ok = batch.hand_on(); !ok) return ok;
      run.begin = due;
    }
    due = end;
    return due - run.begin >= ScanBatch::kRunRows ? take_due() : std::expected<void, QueryError>{};
  };
  // The run's rows up to `end` wait in the batch as rows, after those waiting there already.
  const auto wait_as_rows = [&](std::size_t end) -> std::expected<void, QueryError> {
    if (auto ok = take_due(); !ok) return ok;
    for (std::size_t r = due; r < end; ++r) {
      if (batch.fed_count_ == batch.fed_.size()) batch.fed_.emplace_back();
      run.row_into(r, batch.fed_[batch.fed_count_++]);
    }
    run.begin = due = end;
    return {};
  };
  // A row that misses a key is passed over as the row-by-row build passes it over, counted as
  // parsed and nothing more: the rows before it are handed on, and a run starts after it. A
  // short stretch of rows before it waits as rows instead: handed on alone, each would cost the
  // sink a run of its own, most of what a scan that few rows pass would cost.
  for (std::size_t r = 0; r < count;) {
    if (keyed != nullptr && keyed[r] == 0) {
      auto ok = r - due < kShortStretch ? wait_as_rows(r) : hand_on(r);
      if (ok) ok = take_due();
      if (!ok) return ok;
      ++parsed;
      run.begin = due = ++r;
      continue;
    }
    // Rows of equal bytes are taken together up to the first that flushes the charge or fills
    // the rows waiting: the same rows then do so as one by one.
    std::size_t step = 1;
    const std::size_t waiting = batch.fed_count_ + (r - due);
    if (waiting < ScanBatch::kFeedRows) step = std::min(count - r, ScanBatch::kFeedRows - waiting);
    if (keyed != nullptr) {
      std::size_t passed = 1;
      while (passed < step && keyed[r + passed] != 0) ++passed;
      step = passed;
    }
    std::uint64_t bytes = base * step;
    if (!measured_rows) {
      if (builder.charge) {
        const std::uint64_t kept = batch.kept_bytes_;
        step = kept < ScanBatch::kFlushBytes
                   ? std::min<std::uint64_t>(step, (ScanBatch::kFlushBytes - kept + base - 1) / base)
                   : 1;
        bytes = base * step;
      }
    } else {
      // Rows of values cost what their values do: they are measured in turn up to the one that
      // flushes the charge, which ends the stretch as it would have ended it taken alone. Up to
      // there no row flushes or fills the rows waiting, so the stretch does what its rows did one
      // by one.
      const std::uint64_t room = batch.kept_bytes_ < ScanBatch::kFlushBytes ? ScanBatch::kFlushBytes - batch.kept_bytes_ : 0;
      bytes = 0;
      std::size_t measured = 0;
      const std::uint64_t* const from = charges.data() + r;
      while (measured < step) {
        bytes += from[measured++];
        if (bytes >= room) break;
      }
      step = measured;
    }
    parsed += step;
    r += step;
    const std::size_t last = r - 1;
    if (builder.charge) {
      batch.kept_bytes_ += bytes;
      if (batch.kept_bytes_ >= ScanBatch::kFlushBytes) {
        // As `ScanBatch::finish`: the charge first, then the rows waiting.
        if (auto charged = builder.charge->keep(std::exchange(batch.kept_bytes_, 0)); !charged) {
          if (auto ok = take_due(); !ok) return ok;
          return charged;
        }
        if (auto ok = hand_on(last); !ok) return ok;
      }
    }
    if (batch.fed_count_ + (last + 1 - due) == ScanBatch::kFeedRows) {
      if (auto ok = hand_on(last + 1); !ok) return ok;
    }
  }
  // Rows still waiting wait in the batch, as rows fed one by one do: as copies, since the columns
  // are the reader's only for this call.
  return wait_as_rows(count);
}

std::expected<void, QueryError> build_scan_rows(const ScanRowBuilder& builder,
                                                std::span<const std::span<const FormulaValue>> columns,
                                                std::span<const std::span<const double>> numbers,
                                                std::size_t count, ScanBatch& batch, std::vector<Row>& kept,
                                                std::uint64_t& parsed, std::span<const ValueCodes> codes) {
  const std::size_t width = std::max(builder.width, builder.row_width);
  const ColumnRun run{columns, numbers, builder.needed, width, 0, 0, codes};
  if (feeds_columns(builder, columns.size())) return ScanRowAssembly::feed(builder, run, count, batch, parsed);
  // Where the run holds every pushed key's column, they are tested where the values stand.
  const bool keys_in_run = std::ranges::all_of(builder.filter.keys, [&](const ResolvedScanKey& k) {
    return k.filter != nullptr && run_column_at(run, k.position).has_value();
  });
  // Where nothing else is tested, the rows that meet the keys are handed on where they stand.
  if (only_feeds(builder, columns.size()) && !builder.filter.keys.empty() && keys_in_run && no_conditions(builder)) {
    const std::vector<std::uint8_t>* keyed = sieve_keys(builder.filter, run, count, batch.keyed_, batch.coded_);
    // Rows that meet the keys in short stretches, as those of a large table that meets a few
    // keys of many do, are gathered into a run of their own: where they stand, each stretch
    // would wait as rows.
    std::size_t met = 0;
    std::size_t stretches = 0;
    for (std::size_t r = 0; r < count; ++r) {
      met += (*keyed)[r];
      stretches += (*keyed)[r] != 0 && (r == 0 || (*keyed)[r - 1] == 0) ? 1 : 0;
    }
    if (met < ScanRowAssembly::kShortStretch * stretches) {
      return ScanRowAssembly::feed_met(builder, run, *keyed, batch, parsed);
    }
    return ScanRowAssembly::feed(builder, run, count, batch, parsed, keyed->data());
  }
  // Rows the conditions refuse where the run holds their values are never built.
  if (builder.filter.prepared && !batch.memo_) batch.memo_ = std::make_shared<ConditionMemo>();
  // A row the sieve passes is built without its conditions and keys tested again: where some key
  // is left to the row, so is the sieve.
  const std::vector<std::uint8_t>* passing =
      batch.memo_ && keys_in_run ? sieve_run(builder.filter, run, count, *batch.memo_) : nullptr;
  std::vector<std::uint8_t>* keyed = sieve_keys(builder.filter, run, count, batch.keyed_, batch.coded_);
  // Where the sieve settled every record that meets the keys, those that met the conditions too
  // need no row either. A record that misses a key is left out before any condition counts, so
  // what the sieve said of it is never read.
  if (passing != nullptr && only_feeds(builder, columns.size())) {
    const auto meets_keys = [&](std::size_t r) { return keyed == nullptr || (*keyed)[r] != 0; };
    bool settled = true;
    for (std::size_t r = 0; r < count; ++r) settled = settled && (!meets_keys(r) || (*passing)[r] <= 1);
    if (settled && keyed == nullptr) return ScanRowAssembly::feed_met(builder, run, *passing, batch, parsed);
    if (settled) {
      for (std::size_t r = 0; r < count; ++r) (*keyed)[r] = meets_keys(r) ? (*passing)[r] : 0;
      return ScanRowAssembly::feed_met(builder, run, *keyed, batch, parsed);
    }
  }
  RunTopCheck top(builder, run);
  const bool unfiltered = builder.filter.keys.empty() && no_conditions(builder);
  for (std::size_t r = 0; r < count; ++r) {
    ++parsed;
    if (passing != nullptr && (*passing)[r] == 0) continue;
    if (keyed != nullptr && (*keyed)[r] == 0) continue;
    const bool passes = passing != nullptr && (*passing)[r] == 1;
    if (top.active() && (passes || unfiltered) && top.refuses(r)) {
      if (auto ok = ScanRowAssembly::refuse(builder, top.row_bytes(r), batch); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      continue;
    }
    auto row = ScanRowAssembly::build(builder, ScanColumnsRecord{run, r}, batch, passes);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) kept.push_back(std::move(**row));
  }
  return {};
}

boost::asio::awaitable<std::expected<TableRows, QueryError>> run_table_scan(const QueryEnv& env,
                                                                           const TableInScope& table,
                                                                           std::vector<ScanKey> keys,
                                                                           std::size_t row_width,
                                                                           std::shared_ptr<ScanTopFilter> top,
                                                                           std::span<const std::size_t> layout,
                                                                           RowSink* sink) {
  if (auto running = env.host.check_running(); !running) co_return std::unexpected(std::move(running.error()));
  RowFilter filter;
  filter.clock = env.clock;
  for (const ScanKey& key : keys) {
    if (key.refuses_nothing) continue;
    if (auto position = column_named(table, key.column)) {
      filter.keys.push_back(ResolvedScanKey{*position, key.column, key.keys, key.use_index, key.kind, key.filter});
    }
  }
  filter.conditions = std::make_shared<const std::vector<BoundExpr>>(table.conditions);
  if (!filter.conditions->empty()) filter.prepared = std::make_shared<const PreparedConditions>(filter.conditions);

  if (const auto* view = std::get_if<DatasetTableView>(&table.source)) {
    co_return co_await scan_dataset(env, table, *view, std::move(filter), std::move(keys), row_width, std::move(top),
                                    layout, sink);
  }
  if (const auto* temp = std::get_if<TempSource>(&table.source)) {
    co_return co_await scan_temp_table(env, table, *temp, filter, sink);
  }
  co_return std::unexpected(QueryError::make("A subquery reached a table scan", kQueryCannotRun));
}

}  // namespace tabrix::query
