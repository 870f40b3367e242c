#pragma once
// Datasets held in memory and read as the host reads a dataset for a query scan: chunk by chunk,
// loading only the requested stored columns, leaving out chunks that an index shows can hold no
// matching record, and calling the scan's row builder for every record of the other chunks.
//
// The "indexes" are per-chunk summaries of each indexed column (whether every value is a finite
// number and their range, whether a value is empty, and the values themselves while a chunk holds
// few distinct ones). A chunk is left out only when its summary proves that no value in it meets
// the condition as the query compares (the formula language's comparison, join key texts); in
// every other case the chunk is read and the row builder decides. Prefix conditions are never
// answered. A read that the scan lends its workers (`DatasetReadRequest::morsels`) hands them the
// chunks it reads, a morsel each.
//
// Header-only and free of the test framework, so benchmarks read through it too. `put` is not
// safe beside reads; `read` only reads what `put` stored and may run on several threads at once.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-query/select/run/host.hpp"
#include "tabrix-query/select/run/scan.hpp"

namespace tabrix::query::test {

/// One dataset's stored records, column by column.
struct MemoryDataset {
  std::string name;                               ///< reported as the read's `dataset`
  std::vector<std::string> columns;               ///< stored column names, in stored order
  std::vector<std::vector<FormulaValue>> values;  ///< per column, one value per record
  /// Per record; empty: ids are the record numbers 0, 1, 2, … and every version is 1.
  std::vector<FormulaValue> ids;
  std::vector<FormulaValue> versions;
  std::uint32_t generation = 1;  ///< what a read with identity gives every record
  /// Columns with a field index; none: every column.
  std::optional<std::vector<std::string>> indexed;
  std::uint64_t manifest_version = 1;

  /// A dataset of these records (each row one value per column, in column order).
  [[nodiscard]] static MemoryDataset from_rows(std::string name, std::vector<std::string> columns,
                                               const std::vector<Row>& rows) {
    MemoryDataset d;
    d.name = std::move(name);
    d.values.assign(columns.size(), {});
    for (auto& column : d.values) column.reserve(rows.size());
    for (const Row& row : rows) {
      for (std::size_t c = 0; c < columns.size(); ++c) d.values[c].push_back(c < row.size() ? row[c] : FormulaValue{});
    }
    d.columns = std::move(columns);
    return d;
  }

  [[nodiscard]] std::size_t size() const noexcept { return values.empty() ? 0 : values.front().size(); }
};

/// Datasets by the view handle that reads name them with.
class MemoryDatasets {
 public:
  static constexpr std::size_t kDefaultChunkRows = 8192;

  explicit MemoryDatasets(std::size_t chunk_rows = kDefaultChunkRows) : chunk_rows_(std::max<std::size_t>(chunk_rows, 1)) {}

  /// Whether reads hand the row builder a chunk's columns at once (`build_scan_rows`) rather
  /// than record by record, where they can; the two give the same rows.
  bool hand_columns = true;
  /// With `hand_columns`, whether a chunk's column that holds only numbers goes as plain doubles
  /// (`ColumnRun::numbers`) rather than as values; the two give the same rows.
  bool hand_numbers = true;
  /// With `hand_columns`, whether a chunk's column of repeated texts goes with its values numbered
  /// by identity (`ValueCodes`, as `number_repeated_texts` numbers them), as a reader that keeps a
  /// chunk's distinct texts has them; the two give the same rows. Numbered as datasets are put.
  bool hand_codes = true;

  /// Whether a read hands its chunks to the scan's workers where the scan lends them
  /// (`DatasetReadRequest::morsels`) rather than reading them one after another itself.
  bool hand_morsels = true;
  /// With `hand_morsels`, the most morsels a read hands the workers in one run (`ScanMorsels::run`),
  /// the next ones going in the runs after it; 0: all in one run.
  std::size_t morsels_per_run = 0;

  /// Records per chunk of datasets put from now on.
  void set_chunk_rows(std::size_t rows) { chunk_rows_ = std::max<std::size_t>(rows, 1); }

  /// Holds `dataset` under `handle`, replacing what was there.
  void put(std::uint64_t handle, MemoryDataset dataset) {
    Stored s;
    s.chunk_rows = chunk_rows_;
    const std::size_t n = dataset.size();
    s.chunk_count = (n + chunk_rows_ - 1) / chunk_rows_;
    s.indexed.assign(dataset.columns.size(), !dataset.indexed.has_value());
    if (dataset.indexed) {
      for (const std::string& name : *dataset.indexed) {
        for (std::size_t c = 0; c < dataset.columns.size(); ++c) {
          if (dataset.columns[c] == name) s.indexed[c] = true;
        }
      }
    }
    s.numbers.resize(dataset.columns.size());
    s.all_numbers.resize(dataset.columns.size());
    for (std::size_t c = 0; c < dataset.columns.size(); ++c) {
      const std::vector<FormulaValue>& values = dataset.values[c];
      for (std::size_t k = 0; k < s.chunk_count; ++k) {
        const auto first = values.begin() + static_cast<std::ptrdiff_t>(k * chunk_rows_);
        const auto last = values.begin() + static_cast<std::ptrdiff_t>(std::min(n, (k + 1) * chunk_rows_));
        s.all_numbers[c].push_back(std::all_of(first, last, [](const FormulaValue& v) { return v.is_number(); }));
      }
      // Columns that no chunk holds as doubles keep none.
      if (std::find(s.all_numbers[c].begin(), s.all_numbers[c].end(), true) == s.all_numbers[c].end()) continue;
      s.numbers[c].reserve(n);
      for (const FormulaValue& v : values) s.numbers[c].push_back(v.is_number() ? v.as_number() : 0);
    }
    s.codes.resize(dataset.columns.size());
    s.code_counts.resize(dataset.columns.size());
    s.code_sources.resize(dataset.columns.size());
    std::vector<std::uint32_t> chunk_codes;
    for (std::size_t c = 0; c < dataset.columns.size(); ++c) {
      const std::vector<FormulaValue>& values = dataset.values[c];
      for (std::size_t k = 0; k < s.chunk_count; ++k) {
        const std::size_t begin = k * chunk_rows_;
        const std::size_t end = std::min(n, begin + chunk_rows_);
        const auto count = number_repeated_texts(std::span(values).subspan(begin, end - begin), chunk_codes);
        s.code_counts[c].push_back(count.value_or(0));
        s.code_sources[c].push_back(count ? new_codes_source() : 0);
        if (!count) continue;
        s.codes[c].resize(n);
        std::copy(chunk_codes.begin(), chunk_codes.end(), s.codes[c].begin() + static_cast<std::ptrdiff_t>(begin));
      }
    }
    s.summaries.resize(dataset.columns.size());
    for (std::size_t c = 0; c < dataset.columns.size(); ++c) {
      if (!s.indexed[c]) continue;
      for (std::size_t k = 0; k < s.chunk_count; ++k) {
        const std::size_t begin = k * chunk_rows_;
        s.summaries[c].push_back(summarise(dataset.values[c], begin, std::min(n, begin + chunk_rows_)));
      }
    }
    s.data = std::move(dataset);
    datasets_.insert_or_assign(handle, std::move(s));
  }

  /// The records of the dataset held under `handle`; none where nothing is.
  [[nodiscard]] std::optional<std::uint64_t> rows_of(std::uint64_t handle) const {
    const auto it = datasets_.find(handle);
    if (it == datasets_.end()) return std::nullopt;
    return it->second.data.size();
  }

  /// What the last read did before it ended, also when it failed: records decoded, rows kept.
  struct Progress {
    std::uint64_t rows_parsed = 0;
    std::uint64_t rows_kept = 0;
  };
  [[nodiscard]] Progress last_read() const {
    return Progress{last_parsed_.load(std::memory_order_relaxed), last_kept_.load(std::memory_order_relaxed)};
  }

  /// Reads the dataset `request` names; the row builder's first error ends the read with it.
  [[nodiscard]] std::expected<DatasetReadResult, QueryError> read(const DatasetReadRequest& request) const {
    auto it = datasets_.find(request.view_handle);
    if (it == datasets_.end() || !request.row_builder) {
      return std::unexpected(QueryError::make("No dataset is held under this handle", kScriptMissingObject));
    }
    const Stored& s = it->second;
    const MemoryDataset& d = s.data;
    const std::size_t n = d.size();

    std::vector<const std::vector<FormulaValue>*> loaded;
    std::vector<std::optional<std::size_t>> loaded_at;  // the stored column of each loaded one
    for (const std::string& name : request.stored_columns) {
      loaded_at.push_back(column_index(d, name));
      loaded.push_back(loaded_at.back() ? &d.values[*loaded_at.back()] : nullptr);
    }

    DatasetReadResult out;
    // Most reads keep most rows; growing the list as they come moved it a dozen times. A read
    // that feeds its rows on keeps none.
    if (!request.row_builder->feed) out.rows.reserve(n);
    out.stats.dataset = d.name;
    out.stats.chunks_total = s.chunk_count;
    out.stats.manifest_version = d.manifest_version;
    const std::vector<Probe> probes = make_probes(s, request, out.stats.indexes);

    const std::size_t width = loaded.size() + (request.with_identity ? 3 : 0);
    const bool by_columns = hand_columns && !request.with_identity && std::all_of(loaded.begin(), loaded.end(), [](const auto* c) {
      return c != nullptr;
    });
    // Chunk k's records, handed to `builder` through `batch`.
    auto read_chunk = [&](std::size_t k, const ScanRowBuilder& builder, ScanBatch& batch, std::vector<Row>& kept,
                          std::uint64_t& parsed) -> std::expected<void, QueryError> {
      const std::size_t end = std::min(n, (k + 1) * s.chunk_rows);
      if (by_columns) {
        // A chunk's loaded columns go to the builder as they are held, as a reader hands on
        // what it decoded.
        // A column of numbers goes as doubles alone, as a reader that decoded only them has it.
        std::vector<std::span<const FormulaValue>> columns(loaded.size());
        std::vector<std::span<const double>> numbers(loaded.size());
        std::vector<ValueCodes> codes(loaded.size());
        const std::size_t first = k * s.chunk_rows;
        for (std::size_t c = 0; c < loaded.size(); ++c) {
          const std::size_t at = *loaded_at[c];
          const bool as_doubles = hand_numbers && s.all_numbers[at][k];
          columns[c] = as_doubles ? std::span<const FormulaValue>()
                                  : std::span<const FormulaValue>(*loaded[c]).subspan(first, end - first);
          numbers[c] = as_doubles ? std::span<const double>(s.numbers[at]).subspan(first, end - first)
                                  : std::span<const double>();
          if (hand_codes && !as_doubles && s.code_counts[at][k] != 0) {
            codes[c] = ValueCodes{s.codes[at].data() + first, s.code_counts[at][k], s.code_sources[at][k]};
          }
        }
        return build_scan_rows(builder, columns, numbers, end - first, batch, kept, parsed, codes);
      }
      std::vector<FormulaValue> record(width);
      for (std::size_t r = k * s.chunk_rows; r < end; ++r) {
        for (std::size_t c = 0; c < loaded.size(); ++c) {
          if (loaded[c] != nullptr) record[c] = (*loaded[c])[r];
        }
        if (request.with_identity) {
          record[loaded.size()] = d.ids.empty() ? FormulaValue::number(static_cast<double>(r)) : d.ids[r];
          record[loaded.size() + 1] = d.versions.empty() ? FormulaValue::number(1) : d.versions[r];
          record[loaded.size() + 2] = FormulaValue::number(static_cast<double>(d.generation));
        }
        ++parsed;
        auto row = build_scan_row(builder, record, batch);
        if (!row) return std::unexpected(std::move(row.error()));
        if (*row) kept.push_back(std::move(**row));
      }
      return {};
    };
    std::vector<std::size_t> wanted;
    for (std::size_t k = 0; k < s.chunk_count; ++k) {
      if (std::none_of(probes.begin(), probes.end(), [&](const Probe& p) { return !p.may_hold(s.summaries[p.column][k]); })) {
        wanted.push_back(k);
      }
    }
    out.stats.chunks_read = wanted.size();
    std::uint64_t parsed = 0;
    auto finish = [&](std::uint64_t kept) {
      last_parsed_.store(parsed, std::memory_order_relaxed);
      last_kept_.store(kept, std::memory_order_relaxed);
    };
    if (request.morsels && hand_morsels) {
      // The chunks are read side by side, each by the builder and batch its morsel is given.
      std::atomic<std::uint64_t> examined{0};  // what a failed read had got to
      const std::size_t per_run = morsels_per_run == 0 ? std::max<std::size_t>(wanted.size(), 1) : morsels_per_run;
      for (std::size_t first = 0; first < wanted.size(); first += per_run) {
        const std::size_t count = std::min(per_run, wanted.size() - first);
        auto read = request.morsels->run(count, [&](std::size_t m, ScanMorsel& morsel) {
          const std::uint64_t before = morsel.parsed;
          auto chunk = read_chunk(wanted[first + m], morsel.builder, morsel.batch, morsel.kept, morsel.parsed);
          examined.fetch_add(morsel.parsed - before, std::memory_order_relaxed);
          return chunk;
        });
        if (!read) {
          parsed = examined.load(std::memory_order_relaxed);
          finish(0);
          return std::unexpected(std::move(read.error()));
        }
        std::move(read->rows.begin(), read->rows.end(), std::back_inserter(out.rows));
        parsed += read->parsed;
      }
    } else {
      ScanBatch batch(*request.row_builder);
      for (const std::size_t k : wanted) {
        if (auto built = read_chunk(k, *request.row_builder, batch, out.rows, parsed); !built) {
          finish(out.rows.size());
          return std::unexpected(std::move(built.error()));
        }
      }
      if (auto finished = batch.finish(); !finished) {
        finish(out.rows.size());
        return std::unexpected(std::move(finished.error()));
      }
    }
    out.stats.rows_parsed = parsed;
    out.stats.rows_out = out.rows.size();
    finish(out.rows.size());
    return out;
  }

 private:
  // Distinct values are kept while a chunk has at most this many; a longer list says nothing.
  static constexpr std::size_t kMaxDistinct = 32;

  struct ChunkSummary {
    bool numeric = true;  // every value a finite number
    double min = 0;
    double max = 0;
    bool has_empty = false;
    bool distinct_complete = true;
    std::vector<FormulaValue> distinct;
  };

  struct Stored {
    MemoryDataset data;
    std::size_t chunk_rows = kDefaultChunkRows;
    std::size_t chunk_count = 0;
    std::vector<bool> indexed;
    std::vector<std::vector<ChunkSummary>> summaries;  // [column][chunk], indexed columns only
    std::vector<std::vector<double>> numbers;          // [column][record]: the number there, else 0
    std::vector<std::vector<bool>> all_numbers;        // [column][chunk]: every value a number
    std::vector<std::vector<std::uint32_t>> codes;     // [column][record]: its value's number in its chunk
    std::vector<std::vector<std::uint32_t>> code_counts;  // [column][chunk]: how many numbers, 0: none
    std::vector<std::vector<std::uint64_t>> code_sources;  // [column][chunk]: the numbering's name
  };

  static ChunkSummary summarise(const std::vector<FormulaValue>& values, std::size_t begin, std::size_t end) {
    ChunkSummary s;
    s.numeric = begin < end;
    for (std::size_t r = begin; r < end; ++r) {
      const FormulaValue& v = values[r];
      if (v.is_empty()) s.has_empty = true;
      if (v.is_number() && std::isfinite(v.as_number())) {
        const double x = v.as_number();
        if (r == begin || x < s.min) s.min = x;
        if (r == begin || x > s.max) s.max = x;
      } else {
        s.numeric = false;
      }
      if (s.distinct_complete && std::find(s.distinct.begin(), s.distinct.end(), v) == s.distinct.end()) {
        if (s.distinct.size() == kMaxDistinct) {
          s.distinct_complete = false;
          s.distinct.clear();
        } else {
          s.distinct.push_back(v);
        }
      }
    }
    return s;
  }

  static std::optional<std::size_t> column_index(const MemoryDataset& d, const std::string& name) {
    for (std::size_t c = 0; c < d.columns.size(); ++c) {
      if (d.columns[c] == name) return c;
    }
    return std::nullopt;
  }

  static FormulaValue key_value(const IndexKey& key) {
    if (const auto* x = std::get_if<double>(&key)) return FormulaValue::number(*x);
    if (const auto* b = std::get_if<bool>(&key)) return FormulaValue::boolean(*b);
    return FormulaValue::text(std::get<std::string>(key));
  }

  // Whether a value may meet a bound: anything the comparison cannot order is kept.
  static bool may_meet(const FormulaValue& v, const std::optional<IndexKey>& bound, bool inclusive, bool lower) {
    if (!bound) return true;
    const formula::ValueOrder o = formula::compare_formula_values(v, key_value(*bound));
    if (o == formula::ValueOrder::NotComparable) return true;
    if (o == formula::ValueOrder::Equal) return inclusive;
    return (o == formula::ValueOrder::Greater) == lower;
  }

  // One index lookup over the chunks: a condition or a pushed key on an indexed column.
  struct Probe {
    std::size_t column = 0;
    const IndexCondition* condition = nullptr;
    const ScanKey* key = nullptr;
    std::vector<double> key_numbers;  // the key texts that read as numbers, ascending

    [[nodiscard]] bool may_hold(const ChunkSummary& s) const {
      if (condition != nullptr) return condition_may_hold(s);
      if (s.numeric && (key->kind == ValueKind::Number || key->kind == ValueKind::Text)) {
        // A finite number's key text under these kinds is its `format_number`, which reads back
        // as the number itself.
        auto first = std::lower_bound(key_numbers.begin(), key_numbers.end(), s.min);
        return first != key_numbers.end() && *first <= s.max;
      }
      if (!s.distinct_complete) return true;
      return std::any_of(s.distinct.begin(), s.distinct.end(), [&](const FormulaValue& v) {
        auto text = join_key_text(v, key->kind);
        return text && key->keys->contains(*text);
      });
    }

    [[nodiscard]] bool condition_may_hold(const ChunkSummary& s) const {
      using namespace index_condition;
      if (std::holds_alternative<IsBlank>(condition->test)) return s.has_empty;
      if (const auto* range = std::get_if<Range>(&condition->test)) {
        auto number_or_none = [](const std::optional<IndexKey>& b) {
          return !b || std::holds_alternative<double>(*b);
        };
        if (s.numeric && number_or_none(range->lower) && number_or_none(range->upper)) {
          const FormulaValue lo = FormulaValue::number(s.max);
          const FormulaValue hi = FormulaValue::number(s.min);
          return may_meet(lo, range->lower, range->lower_inclusive, true) &&
                 may_meet(hi, range->upper, range->upper_inclusive, false);
        }
        if (!s.distinct_complete) return true;
        return std::any_of(s.distinct.begin(), s.distinct.end(), [&](const FormulaValue& v) {
          return may_meet(v, range->lower, range->lower_inclusive, true) &&
                 may_meet(v, range->upper, range->upper_inclusive, false);
        });
      }
      const auto& equals = std::get<Equals>(condition->test);
      const bool all_numbers = std::all_of(equals.keys.begin(), equals.keys.end(),
                                           [](const IndexKey& k) { return std::holds_alternative<double>(k); });
      if (s.numeric && all_numbers) {
        return std::any_of(equals.keys.begin(), equals.keys.end(), [&](const IndexKey& k) {
          const double x = std::get<double>(k);
          return std::isnan(x) || (x >= s.min && x <= s.max);
        });
      }
      if (!s.distinct_complete) return true;
      return std::any_of(s.distinct.begin(), s.distinct.end(), [&](const FormulaValue& v) {
        return std::any_of(equals.keys.begin(), equals.keys.end(), [&](const IndexKey& k) {
          const formula::ValueOrder o = formula::compare_formula_values(v, key_value(k));
          return o == formula::ValueOrder::Equal || o == formula::ValueOrder::NotComparable;
        });
      });
    }
  };

  static std::optional<std::size_t> indexed_column(const Stored& s, const std::string& name) {
    for (std::size_t c = 0; c < s.data.columns.size(); ++c) {
      if (s.data.columns[c] == name) return s.indexed[c] ? std::optional<std::size_t>(c) : std::nullopt;
    }
    return std::nullopt;
  }

  static std::vector<Probe> make_probes(const Stored& s, const DatasetReadRequest& request,
                                        std::vector<std::string>& indexes) {
    std::vector<Probe> probes;
    for (const IndexCondition& cond : request.index_conditions) {
      if (std::holds_alternative<index_condition::Prefix>(cond.test)) continue;
      auto column = indexed_column(s, cond.column);
      if (!column) continue;
      static constexpr const char* kWords[] = {" range", " equals", " blank"};
      indexes.push_back(cond.column + kWords[cond.test.index()]);
      probes.push_back(Probe{*column, &cond, nullptr, {}});
    }
    for (const ScanKey& key : request.keys) {
      if (!key.use_index || !key.keys) continue;
      auto column = indexed_column(s, key.column);
      if (!column) continue;
      Probe p{*column, nullptr, &key, {}};
      for (const std::string& text : *key.keys) {
        double x = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
        if (ec == std::errc{} && end == text.data() + text.size()) p.key_numbers.push_back(x);
      }
      std::sort(p.key_numbers.begin(), p.key_numbers.end());
      indexes.push_back(key.column + " keys");
      probes.push_back(std::move(p));
    }
    return probes;
  }

  std::size_t chunk_rows_;
  std::map<std::uint64_t, Stored> datasets_;
  mutable std::atomic<std::uint64_t> last_parsed_{0};
  mutable std::atomic<std::uint64_t> last_kept_{0};
};

}  // namespace tabrix::query::test
