#include "tabrix-query/select/rows/set_rows.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "select/rows/rows.hpp"
#include "select/run/memory_budget.hpp"
#include "select/run/query_workers.hpp"

namespace tabrix::query {

namespace {

const FormulaValue kNoValue{};

/// A SELECT list of plain columns over one dataset with nothing between the scan and the list
/// but, perhaps, DISTINCT.
bool copies_columns(const BoundSelect& select) {
  if (select.grouped() || select.top || !select.joins.empty() || !select.where.empty() || select.tables.size() != 1) {
    return false;
  }
  const TableInScope& table = select.tables[0];
  if (!std::holds_alternative<DatasetTableView>(table.source) || table.first_column != 0) return false;
  const auto& clauses = std::get<UngroupedClauses>(select.clauses);
  return clauses.order_by.empty() && std::ranges::all_of(clauses.items, [&](const BoundExpr& item) {
           const auto* column = std::get_if<bound::Column>(&item.node);
           return column != nullptr && column->index < select.scope_width;
         });
}

}  // namespace

bool streams_into_set(const BoundSelect& select) { return !select.distinct && copies_columns(select); }

bool distinct_into_set(const BoundSelect& select) { return select.distinct && copies_columns(select); }

std::vector<std::size_t> copied_positions(const BoundSelect& select) {
  std::vector<std::size_t> positions;
  for (const BoundExpr& item : std::get<UngroupedClauses>(select.clauses).items) {
    positions.push_back(std::get<bound::Column>(item.node).index);
  }
  return positions;
}

void SetRows::HeldValues::begin_row() {
  const std::size_t block_values = kBlockRows * stride_;
  if (blocks_.empty() || blocks_.back().size() == block_values) {
    // A set that filled one block likely fills more: the next ones are made whole at once.
    blocks_.emplace_back();
    if (blocks_.size() > 1) blocks_.back().reserve(block_values);
  }
  ++rows_;
}

void SetRows::HeldValues::resize(std::size_t rows) {
  const std::size_t block_values = kBlockRows * stride_;
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  blocks_.resize(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    blocks_[b].resize(std::min(block_values, (rows - b * kBlockRows) * stride_));
  }
  rows_ = rows;
}

SetRows::SetRows(std::size_t width)
    : width_(width), stride_(std::max<std::size_t>(width, 1)), values_(stride_), keys_(hasher_) {}

void SetRows::begin(Mode mode, std::vector<std::size_t> positions) {
  // Rows that remove look every key up; rows kept may go on into segments of their own.
  if (mode == Mode::Remove) settle(true);
  mode_ = mode;
  positions_ = std::move(positions);
  positions_.resize(width_, SIZE_MAX);
  taken_ = 0;
  sample_.clear();
  if (mode == Mode::Remove) removed_.assign(kept(), 0);
}

void SetRows::take_number(double x) {
  if (mode_ == Mode::Remove) {
    if (const std::uint32_t at = numbers_.find(x); at != NumberIds::kNone) removed_[at] = 1;
    return;
  }
  if (!numbers_.add(x, static_cast<std::uint32_t>(kept())).second) return;
  values_.begin_row();
  values_.push(FormulaValue::number(x));
}

template <class Value>
void SetRows::count(const Value& value) {
  if (sample_.size() < kEstimateSampledRows) {
    Row& row = sample_.emplace_back(width_);
    for (std::size_t i = 0; i < width_; ++i) row[i] = value(i);
  }
  ++taken_;
}

template <class Value>
void SetRows::take_key(std::string_view key, std::uint64_t hash, const Value& value) {
  if (mode_ == Mode::Remove) {
    if (const auto id = keys_.find(key, hash)) removed_[key_rows_[*id]] = 1;
    return;
  }
  if (!keys_.add(key, hash).second) return;
  key_rows_.push_back(static_cast<std::uint32_t>(kept()));
  values_.begin_row();
  for (std::size_t i = 0; i < width_; ++i) values_.push(value(i));
  if (width_ == 0) values_.push(kNoValue);
}

template <class Value>
void SetRows::take(const Value& value) {
  count(value);
  if (width_ == 1) {
    const FormulaValue& v = value(0);
    if (v.is_number()) {
      take_number(v.as_number());
      return;
    }
  }
  key_.clear();
  for (std::size_t i = 0; i < width_; ++i) append_row_key(key_, value(i));
  take_key(key_, keys_.hash(key_), value);
}

std::expected<void, QueryError> SetRows::add(std::span<const FormulaValue> row) {
  take([&](std::size_t i) -> const FormulaValue& { return positions_[i] < row.size() ? row[positions_[i]] : kNoValue; });
  return {};
}

std::expected<void, QueryError> SetRows::add_columns(const ColumnRun& run) {
  // Per result value, the run's values or doubles at its position; later columns at one
  // position stand over earlier ones, as in `ColumnRun::row_into`.
  const ColumnRun::PositionColumns at = run.position_columns();
  std::vector<const FormulaValue*> values(width_, nullptr);
  std::vector<const double*> numbers(width_, nullptr);
  for (std::size_t i = 0; i < width_; ++i) {
    if (positions_[i] >= run.width) continue;
    values[i] = at.values[positions_[i]];
    numbers[i] = at.numbers[positions_[i]];
  }
  if (width_ == 1 && numbers[0] != nullptr) {
    // Rows of one number: each looked up as a number, the slots of the rows a few ahead asked for
    // while the row before them is looked up.
    const double* x = numbers[0];
    for (std::size_t r = run.begin; r < run.end && sample_.size() < kEstimateSampledRows; ++r) {
      sample_.push_back(Row{FormulaValue::number(x[r])});
    }
    taken_ += run.end - run.begin;
    constexpr std::size_t kAhead = 16;
    for (std::size_t r = run.begin; r < run.end && r < run.begin + kAhead; ++r) numbers_.prefetch(x[r]);
    for (std::size_t r = run.begin; r < run.end; ++r) {
      if (r + kAhead < run.end) numbers_.prefetch(x[r + kAhead]);
      take_number(x[r]);
    }
    return {};
  }
  std::vector<FormulaValue> held(width_);
  const auto row = [&](std::size_t r) {
    return [&, r](std::size_t i) -> const FormulaValue& {
      if (values[i] != nullptr) return values[i][r];
      if (numbers[i] == nullptr) return kNoValue;
      assign_number(held[i], numbers[i][r]);
      return held[i];
    };
  };
  if (width_ == 1) {
    for (std::size_t r = run.begin; r < run.end; ++r) take(row(r));
    return {};
  }
  // Rows of several values a batch at a time, two batches in flight: the next batch's keys are
  // made and their slots asked for while this batch's, whose slots came during the last one,
  // have their bytes asked for and are looked up. A table of a million keys is far beyond the
  // caches, and each lookup would otherwise wait for memory.
  RowKeyBatch batches[2];
  const auto make = [&](RowKeyBatch& batch, std::size_t start) {
    batch.clear();
    for (std::size_t r = start; r < std::min(run.end, start + RowKeyBatch::kRows); ++r) {
      const auto value = row(r);
      key_.clear();
      for (std::size_t i = 0; i < width_; ++i) append_row_key(key_, value(i));
      batch.push(key_, keys_, nullptr);
    }
  };
  make(batches[0], run.begin);
  for (std::size_t start = run.begin, k = 0; start < run.end; start += RowKeyBatch::kRows, k ^= 1) {
    make(batches[k ^ 1], start + RowKeyBatch::kRows);
    const RowKeyBatch& batch = batches[k];
    batch.prefetch_keys(keys_, nullptr);
    for (std::size_t b = 0; b < std::min(RowKeyBatch::kRows, run.end - start); ++b) {
      const auto value = row(start + b);
      count(value);
      take_key(batch.key(b), batch.first_hash(b), value);
    }
  }
  return {};
}

std::uint64_t SetRows::taken_bytes() const {
  if (sample_.empty()) return 0;
  // `estimate_rows_bytes` of the rows taken: their count times the mean of the first ones.
  return taken_ * (estimate_rows_bytes(sample_) / sample_.size());
}

void SetRows::number_keys() {
  numbers_ = NumberIds();
  keys_.clear();
  key_rows_.clear();
  for (std::size_t row = 0; row < kept(); ++row) {
    const std::span<const FormulaValue> values(values_.row(row), width_);
    if (width_ == 1 && values[0].is_number()) {
      (void)numbers_.add(values[0].as_number(), static_cast<std::uint32_t>(row));
      continue;
    }
    assign_row_key(key_, values);
    (void)keys_.add(key_);
    key_rows_.push_back(static_cast<std::uint32_t>(row));
  }
}

void SetRows::end_removal(bool again) {
  std::size_t left = 0;
  for (std::size_t row = 0; row < removed_.size(); ++row) {
    if (removed_[row] != 0) continue;
    if (left != row) {
      std::move(values_.row(row), values_.row(row) + stride_, values_.row(left));
    }
    ++left;
  }
  values_.resize(left);
  removed_.clear();
  mode_ = Mode::Keep;
  if (again) number_keys();
}

std::unique_ptr<RowSink> SetRows::morsel_sink() const {
  if (!takes_morsels()) return nullptr;
  auto part = std::make_unique<SetRows>(width_);
  // Hashed alike, a morsel's keys are merged without being hashed again. The hash is read from
  // `hasher_`, which nothing changes: `keys_` may be handed on beside this call.
  part->hasher_ = hasher_;
  part->keys_ = KeyIds(hasher_);
  part->begin(Mode::Keep, positions_);
  return part;
}

std::expected<void, QueryError> SetRows::merge_morsel(RowSink& morsel) {
  auto& part = static_cast<SetRows&>(morsel);
  taken_ += part.taken_;
  for (Row& row : part.sample_) {
    if (sample_.size() == kEstimateSampledRows) break;
    sample_.push_back(std::move(row));
  }
  close_segment();
  held_.push_back(Held{std::move(part.values_), std::move(part.keys_)});
  return {};
}

void SetRows::close_segment() {
  if (kept() == 0) return;
  held_.push_back(Held{std::move(values_), std::move(keys_)});
  values_ = HeldValues(stride_);
  keys_ = KeyIds(hasher_);
  key_rows_.clear();
}

void SetRows::settle(bool keyed) {
  if (held_.empty()) return;
  // The segments held, then the rows taken since, each distinct within itself. Every key lies in
  // one of the partitions that its hash's top bits pick; each partition walks the segments in
  // order and keeps a row where its key is new there: the row of the first segment that has the
  // key, which is that segment's first row of it, as one thread keeps.
  close_segment();
  std::vector<Held> parts = std::move(held_);
  held_.clear();
  const KeyTextsHash hasher = hasher_;
  constexpr std::size_t kPartitionBits = 6;
  constexpr std::size_t kPartitions = std::size_t{1} << kPartitionBits;
  constexpr std::uint32_t kAhead = 16;
  const auto partition_of = [](std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - kPartitionBits)); };
  // Per morsel, its keys' numbers and hashes by partition, in order within each, and where each
  // partition's begin: a partition then reads its hashes in order, where read at random among
  // every morsel's each cost a wait for memory.
  std::vector<std::vector<std::uint32_t>> by_partition(parts.size());
  std::vector<std::vector<std::uint64_t>> hashes(parts.size());
  std::vector<std::array<std::uint32_t, kPartitions + 1>> starts(parts.size());
  // Per morsel, whether each key is kept: by its place among the partitions while they are
  // merged, each partition writing a run of its own, then by its number.
  std::vector<std::vector<std::uint8_t>> kept_at(parts.size());
  std::vector<std::vector<std::uint8_t>> kept(parts.size());
  run_parts(workers_, parts.size(), [&](std::size_t m) {
    const KeyIds& keys = parts[m].keys;
    const auto n = static_cast<std::uint32_t>(keys.size());
    std::array<std::uint32_t, kPartitions + 1>& start = starts[m];
    start.fill(0);
    for (std::uint32_t id = 0; id < n; ++id) ++start[partition_of(keys.hash_of(id)) + 1];
    for (std::size_t p = 0; p < kPartitions; ++p) start[p + 1] += start[p];
    std::array<std::uint32_t, kPartitions> at{};
    std::copy_n(start.begin(), kPartitions, at.begin());
    by_partition[m].resize(n);
    hashes[m].resize(n);
    for (std::uint32_t id = 0; id < n; ++id) {
      const std::uint64_t hash = keys.hash_of(id);
      const std::uint32_t to = at[partition_of(hash)]++;
      by_partition[m][to] = id;
      hashes[m][to] = hash;
    }
    kept_at[m].assign(n, 0);
  });
  run_parts(workers_, kPartitions, [&](std::size_t p) {
    // The partition's keys by their whole hash, a key's bytes compared only where two hashes are
    // equal: keys met once, most of a DISTINCT's, are never read again.
    struct Entry {
      std::uint64_t hash = 0;
      std::uint32_t part = UINT32_MAX;  ///< none: a free slot
      std::uint32_t id = 0;
    };
    std::size_t count = 0;
    for (std::size_t m = 0; m < parts.size(); ++m) count += starts[m][p + 1] - starts[m][p];
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    std::vector<Entry> seen(size);
    const std::size_t mask = size - 1;
    for (std::size_t m = 0; m < parts.size(); ++m) {
      const KeyIds& keys = parts[m].keys;
      const std::uint32_t* ids = by_partition[m].data();
      const std::uint64_t* hash = hashes[m].data();
      const std::uint32_t end = starts[m][p + 1];
      for (std::uint32_t i = starts[m][p]; i < end; ++i) {
        if (i + kAhead < end) __builtin_prefetch(&seen[static_cast<std::size_t>(hash[i + kAhead]) & mask]);
        bool met = false;
        std::size_t at = static_cast<std::size_t>(hash[i]) & mask;
        for (; seen[at].part != UINT32_MAX; at = (at + 1) & mask) {
          const Entry& e = seen[at];
          if (e.hash == hash[i] && parts[e.part].keys.key(e.id) == keys.key(ids[i])) {
            met = true;
            break;
          }
        }
        if (met) continue;
        seen[at] = Entry{hash[i], static_cast<std::uint32_t>(m), ids[i]};
        kept_at[m][i] = 1;
      }
    }
  });
  std::vector<std::size_t> kept_before(parts.size() + 1, 0);  // the rows kept of the morsels before each
  run_parts(workers_, parts.size(), [&](std::size_t m) {
    kept[m].assign(kept_at[m].size(), 0);
    for (std::size_t i = 0; i < kept_at[m].size(); ++i) kept[m][by_partition[m][i]] = kept_at[m][i];
    kept_before[m + 1] = static_cast<std::size_t>(std::ranges::count(kept_at[m], 1));
  });
  for (std::size_t m = 0; m < parts.size(); ++m) kept_before[m + 1] += kept_before[m];
  keys_ = KeyIds(hasher);
  key_rows_.clear();
  if (keyed) {
    for (std::size_t m = 0; m < parts.size(); ++m) {
      for (std::uint32_t id = 0; id < kept[m].size(); ++id) {
        if (kept[m][id] == 0) continue;
        (void)keys_.add(parts[m].keys.key(id), parts[m].keys.hash_of(id));
        key_rows_.push_back(static_cast<std::uint32_t>(key_rows_.size()));
      }
    }
  }
  // Each morsel's rows kept move to their places and what it held is let go on the workers too:
  // a million rows' moves and frees on one thread cost a tenth of the DISTINCT at four workers.
  values_.resize(kept_before.back());
  run_parts(workers_, parts.size(), [&](std::size_t m) {
    HeldValues& from = parts[m].values;
    std::size_t to = kept_before[m];
    for (std::size_t id = 0; id < kept[m].size(); ++id) {
      if (kept[m][id] != 0) std::move(from.row(id), from.row(id) + stride_, values_.row(to++));
    }
    from = HeldValues(stride_);
    parts[m].keys = KeyIds(hasher);
    by_partition[m] = {};
    hashes[m] = {};
  });
}

std::uint64_t SetRows::kept_rows() {
  settle(false);
  return kept();
}

std::vector<Row> SetRows::take_rows(std::uint64_t at_most) {
  settle(false);
  // Each row is a heap block of its own, made here block by block on the workers rather than one
  // by one as its key came (made so, a read's morsels side by side waited on the heap's lock);
  // each block of values is let go once its rows are made, so as not to hold them twice over.
  std::vector<Row> rows(static_cast<std::size_t>(std::min<std::uint64_t>(kept(), at_most)));
  const std::size_t blocks = (rows.size() + HeldValues::kBlockRows - 1) / HeldValues::kBlockRows;
  run_parts(workers_, blocks, [&](std::size_t block) {
    const std::size_t end = std::min(rows.size(), (block + 1) * HeldValues::kBlockRows);
    for (std::size_t r = block * HeldValues::kBlockRows; r < end; ++r) {
      FormulaValue* from = values_.row(r);
      rows[r].assign(std::make_move_iterator(from), std::make_move_iterator(from + width_));
    }
    values_.drop_block(block);
  });
  values_ = HeldValues(stride_);
  numbers_ = NumberIds();
  keys_.clear();
  key_rows_.clear();
  return rows;
}

}  // namespace tabrix::query
