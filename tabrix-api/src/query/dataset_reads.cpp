#include "query/dataset_reads.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/queries/query_errors.hpp"
#include "tabrix-engine/queries/table_reads.hpp"
#include "tabrix-engine/views/chunk_columns.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using formula::FormulaType;
using formula::FormulaValue;
using query::ScriptError;

// A stored column of a read: the field whose values it takes (none when the dataset has no field
// of its name) and the type they are read in.
struct ReadColumn {
  std::optional<std::uint32_t> field_id;
  FormulaType type = FormulaType::Text;
};

std::vector<ReadColumn> read_columns(const engine::GenerationView& view, std::span<const std::string> names) {
  std::vector<ReadColumn> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) {
    const core::FieldDef* field = view.schema == nullptr ? nullptr : core::find_field(*view.schema, name);
    if (field == nullptr) {
      columns.push_back({});
    } else {
      columns.push_back({field->field_id, field_formula_type(field->type)});
    }
  }
  return columns;
}

void put_cell(FormulaValue& slot, const core::Record& record, const ReadColumn& column) {
  engine::read_field_value(slot, record, column.field_id, column.type);
}

// Records handed to the row builder in one run of columns.
constexpr std::size_t kRunRecords = 1024;

// The most candidates a read for a change keeps whole for its commit: a change is refused past the
// run's limit of rows changed (10,000 unless set), so a read of many more keeps nothing.
constexpr std::uint64_t kKeptCandidatesAtMost = 65'536;

// The view of the dataset at the run's version of it.
asio::awaitable<std::expected<std::shared_ptr<engine::GenerationView>, ScriptError>> open_run_view(
    const RunCaller& caller, const RunVersions& versions, std::uint64_t dataset) {
  auto view = co_await engine::open_dataset_view(caller.scope, versions.version_of(dataset), caller.engine,
                                                 caller.workspace_id, dataset);
  if (!view) co_return std::unexpected(engine::query_error_from_engine(std::move(view.error())));
  co_return std::move(*view);
}

// Hands `take` every record of the plan's candidates (all records without them) that is not
// deleted and that the row filter lets by, in record-id order, inside the scan; `take` answers
// true to stop the scan. Gives the number of records decoded.
asio::awaitable<std::expected<std::uint64_t, ScriptError>> scan_visible(
    const engine::GenerationView& view, const engine::TablePlan& plan, const core::RowFilter& rows,
    const std::function<bool(const core::Record&)>& take) {
  // Only what the plan's candidates did not settle is tested on the rows.
  const core::RowFilter open = plan.check ? engine::without_all_values_entries(rows) : core::RowFilter(core::AllRows{});
  const std::span<const core::FieldDef> fields = engine::view_fields(view);
  std::uint64_t parsed = 0;
  const engine::RecordPredicate visible = [&](const core::Record& record) {
    ++parsed;
    if (plan.check && !core::filter_matches(open, fields, record)) return false;
    return take(record);
  };
  // Records are consumed by the predicate; a page of one fills only when `take` stops the scan.
  auto page = co_await engine::scan_version_rows(view, 0, 1, plan.candidates ? &*plan.candidates : nullptr, false,
                                                 visible);
  if (!page) co_return std::unexpected(engine::query_error_from_engine(std::move(page.error())));
  co_return parsed;
}

// What every thread of one read shares, fixed before the read: the columns asked for, the part of
// the row filter the plan's candidates left to test, and the columns the read asks the chunks for.
struct ReadShape {
  ReadShape(const engine::GenerationView& view, const engine::TablePlan& plan, const core::RowFilter& rows,
            const query::DatasetReadRequest& request)
      : fields(engine::view_fields(view)),
        columns(read_columns(view, request.stored_columns)),
        identity(request.with_identity),
        generation(static_cast<double>(view.manifest->generation)) {
    // Only what the plan's candidates did not settle is tested on the rows.
    if (plan.check) {
      open = engine::without_all_values_entries(rows);
      check = !std::holds_alternative<core::AllRows>(open);
    }
    for (const ReadColumn& column : columns) {
      if (column.field_id) requests.push_back({*column.field_id, column.type, false});
    }
    if (check) {
      filter_fields = core::filter_field_ids(open, fields);
      for (const std::uint32_t field : filter_fields) requests.push_back({field, formula::FormulaType::Text, true});
    }
    width = columns.size() + (identity ? 3 : 0);
  }

  std::span<const core::FieldDef> fields;
  std::vector<ReadColumn> columns;
  bool identity;
  double generation;
  core::RowFilter open = core::AllRows{};
  bool check = false;
  std::vector<std::uint32_t> filter_fields;
  std::vector<engine::ColumnRequest> requests;
  std::size_t width = 0;
};

// A read's visible records on their way to the row builder, on one thread. A chunk's records go
// as its held columns (`engine::load_chunk_columns`): the positions the read keeps are a selection
// over the chunk, whose long runs go as spans of the columns themselves and whose scattered
// positions are gathered into runs first. A delta record goes with its values read from the
// record, in a run of its own. Either way the builder takes a run of columns at once
// (`build_scan_rows`), through `batch` into `kept`, in record-id order.
class ColumnRead {
 public:
  ColumnRead(const ReadShape& shape, const query::ScanRowBuilder& builder, query::ScanBatch& batch,
             std::vector<query::Row>& kept, std::uint64_t& built)
      : builder_(builder),
        fields_(shape.fields),
        columns_(shape.columns),
        identity_(shape.identity),
        generation_(shape.generation),
        open_(shape.open),
        check_(shape.check),
        filter_fields_(shape.filter_fields),
        width_(shape.width),
        batch_(batch),
        kept_(kept),
        built_(built) {
    // The runs' buffers are made when a read first needs them: most reads hand whole chunks.
    record_values_.resize(width_);
    gathered_values_.resize(width_);
    gathered_numbers_.resize(width_);
    spans_.resize(width_);
    number_spans_.resize(width_);
    sources_.resize(width_);
    codes_.resize(width_);
  }

  [[nodiscard]] bool failed() const noexcept { return failed_.has_value(); }
  [[nodiscard]] std::uint64_t parsed() const noexcept { return parsed_; }

  // The chunk whose positions `offer_position` offers until `end_chunk`.
  void begin_chunk(const engine::ChunkColumns& chunk) {
    const std::size_t count = chunk.marks->marks()->ids.size();
    std::size_t request = 0;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (!columns_[c].field_id) {
        if (blanks_.size() < count) blanks_.resize(count);
        sources_[c] = Source{nullptr, &blanks_};
        continue;
      }
      const engine::ChunkColumn& column = *chunk.columns[request++];
      sources_[c] = Source{column.numbers(), column.values(), &column};
    }
    cells_.clear();
    for (std::size_t f = 0; f < filter_fields_.size(); ++f) cells_.push_back(chunk.columns[request + f]->cells());
    if (identity_) {
      const engine::ChunkMarks& marks = *chunk.marks->marks();
      ids_.resize(count);
      versions_.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        ids_[i] = static_cast<double>(marks.ids[i]);
        versions_[i] = static_cast<double>(marks.versions[i]);
      }
      generations_.assign(count, generation_);
      const std::size_t stored = columns_.size();
      sources_[stored] = Source{&ids_, nullptr};
      sources_[stored + 1] = Source{&versions_, nullptr};
      sources_[stored + 2] = Source{&generations_, nullptr};
    }
  }

  // Offers the chunk's record at `position`; false once the read failed.
  bool offer_position(std::size_t position, std::uint64_t id, bool deleted, const core::RecordIdSet* ids) {
    if (deleted || (ids && !ids->contains(id))) return true;
    ++parsed_;
    if (check_ && !position_passes(position)) return true;
    return select(position, 1);
  }

  // Whether every position's record must be offered one by one: the row filter tests each.
  [[nodiscard]] bool tests_rows() const noexcept { return check_; }

  // Offers the chunk's `count` records from `first` on, none deleted, with no candidates to meet
  // and no row filter to test (`tests_rows` false); false once the read failed.
  bool offer_range(std::size_t first, std::size_t count) {
    parsed_ += count;
    return select(first, count);
  }

  // Hands on what the chunk's positions selected; false once the read failed.
  bool end_chunk() {
    return hand_selection();
  }

  // Offers a record read whole (a delta's); false once the read failed.
  bool offer_record(const core::Record& record, const core::RecordIdSet* ids) {
    if (failed_) return false;
    if (record.deleted || (ids && !ids->contains(record.record_id))) return true;
    ++parsed_;
    if (check_ && !core::filter_matches(open_, fields_, record)) return true;
    if (!ranges_.empty() && !hand_selection()) return false;
    if (in_record_run_ == 0) {
      for (std::vector<FormulaValue>& values : record_values_) values.resize(kRunRecords);
    }
    const std::size_t stored = columns_.size();
    for (std::size_t c = 0; c < stored; ++c) put_cell(record_values_[c][in_record_run_], record, columns_[c]);
    if (identity_) {
      record_values_[stored][in_record_run_] = FormulaValue::number(static_cast<double>(record.record_id));
      record_values_[stored + 1][in_record_run_] = FormulaValue::number(static_cast<double>(record.version));
      // A record id means something only in its generation, which the change names to its commit.
      record_values_[stored + 2][in_record_run_] = FormulaValue::number(generation_);
    }
    if (++in_record_run_ == kRunRecords) return hand_record_run();
    return true;
  }

  // Hands on everything offered; the first error of the builder. The batch is left to finish.
  std::expected<void, ScriptError> flush() {
    if (!failed_ && in_record_run_ > 0) hand_record_run();
    if (failed_) return std::unexpected(std::move(*failed_));
    return {};
  }

 private:
  // Where a column's values of the current chunk are: doubles, else values.
  struct Source {
    const std::vector<double>* numbers = nullptr;
    const std::vector<FormulaValue>* values = nullptr;
    const engine::ChunkColumn* column = nullptr;  ///< where the values' numbers are, if any
  };

  // Runs at least this long go to the builder as spans of the held columns; shorter ones are
  // gathered, so that a scattered selection costs no call per record.
  static constexpr std::size_t kDirectRun = 64;

  bool position_passes(std::size_t position) {
    probe_.fields.clear();
    for (std::size_t f = 0; f < filter_fields_.size(); ++f) {
      if (cells_[f]->present[position] != 0) probe_.fields.try_emplace(filter_fields_[f], cells_[f]->cells[position]);
    }
    return core::filter_matches(open_, fields_, probe_);
  }

  // `direct`: the spans are the chunk's own columns, whose values' numbers go with them.
  bool hand(std::size_t count, bool direct = false) {
    auto handed = query::build_scan_rows(builder_, spans_, number_spans_, count, batch_, kept_, built_,
                                         direct ? std::span<const query::ValueCodes>(codes_)
                                                : std::span<const query::ValueCodes>());
    if (!handed) failed_ = std::move(handed.error());
    return handed.has_value();
  }

  bool hand_record_run() {
    for (std::size_t c = 0; c < width_; ++c) {
      spans_[c] = std::span<const FormulaValue>(record_values_[c]).first(in_record_run_);
      number_spans_[c] = {};
    }
    const std::size_t count = in_record_run_;
    in_record_run_ = 0;
    return hand(count);
  }

  bool hand_direct(std::size_t first, std::size_t count) {
    for (std::size_t c = 0; c < width_; ++c) {
      const Source& source = sources_[c];
      if (source.numbers) {
        spans_[c] = {};
        number_spans_[c] = std::span<const double>(*source.numbers).subspan(first, count);
      } else {
        spans_[c] = std::span<const FormulaValue>(*source.values).subspan(first, count);
        number_spans_[c] = {};
      }
      const bool coded = source.column != nullptr && !source.column->codes.empty();
      codes_[c] = coded ? query::ValueCodes{source.column->codes.data() + first, source.column->code_count,
                                            source.column->codes_source}
                        : query::ValueCodes{};
    }
    return hand(count, true);
  }

  void gather(std::size_t position) {
    for (std::size_t c = 0; c < width_; ++c) {
      const Source& source = sources_[c];
      if (source.numbers) {
        gathered_numbers_[c][gathered_] = (*source.numbers)[position];
      } else {
        gathered_values_[c][gathered_] = (*source.values)[position];
      }
    }
    ++gathered_;
  }

  // Room for a run of gathered positions in the form each column of the chunk holds.
  void make_gather_room() {
    for (std::size_t c = 0; c < width_; ++c) {
      if (sources_[c].numbers) {
        gathered_numbers_[c].resize(kRunRecords);
      } else {
        gathered_values_[c].resize(kRunRecords);
      }
    }
  }

  bool hand_gathered() {
    if (gathered_ == 0) return true;
    for (std::size_t c = 0; c < width_; ++c) {
      if (sources_[c].numbers) {
        spans_[c] = {};
        number_spans_[c] = std::span<const double>(gathered_numbers_[c]).first(gathered_);
      } else {
        spans_[c] = std::span<const FormulaValue>(gathered_values_[c]).first(gathered_);
        number_spans_[c] = {};
      }
    }
    const std::size_t count = gathered_;
    gathered_ = 0;
    return hand(count);
  }

  bool select(std::size_t first, std::size_t count) {
    if (in_record_run_ > 0 && !hand_record_run()) return false;
    if (!ranges_.empty() && ranges_.back().first + ranges_.back().second == first) {
      ranges_.back().second += count;
    } else {
      ranges_.emplace_back(first, count);
    }
    return true;
  }

  bool hand_selection() {
    bool ok = true;
    for (std::size_t r = 0; ok && r < ranges_.size(); ++r) {
      const auto [first, count] = ranges_[r];
      if (count >= kDirectRun) {
        ok = hand_gathered() && hand_direct(first, count);
        continue;
      }
      if (gathered_ == 0) make_gather_room();
      for (std::size_t p = first; ok && p < first + count; ++p) {
        gather(p);
        if (gathered_ == kRunRecords) ok = hand_gathered();
      }
    }
    if (ok) ok = hand_gathered();
    ranges_.clear();
    gathered_ = 0;
    return ok;
  }

  const query::ScanRowBuilder& builder_;
  std::span<const core::FieldDef> fields_;
  const std::vector<ReadColumn>& columns_;
  bool identity_;
  double generation_;
  const core::RowFilter& open_;
  bool check_;
  const std::vector<std::uint32_t>& filter_fields_;
  std::size_t width_;
  query::ScanBatch& batch_;
  std::vector<query::Row>& kept_;
  std::uint64_t& built_;
  std::optional<ScriptError> failed_;
  std::uint64_t parsed_ = 0;
  // Where the current chunk's columns are, and the identity columns built for it.
  std::vector<Source> sources_;
  std::vector<const engine::CellColumn*> cells_;
  std::vector<FormulaValue> blanks_;
  std::vector<double> ids_, versions_, generations_;
  core::Record probe_;
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;  ///< the chunk's positions selected: (first, count)
  std::size_t gathered_ = 0;
  std::vector<std::vector<FormulaValue>> gathered_values_;
  std::vector<std::vector<double>> gathered_numbers_;
  std::size_t in_record_run_ = 0;
  std::vector<std::vector<FormulaValue>> record_values_;
  std::vector<std::span<const FormulaValue>> spans_;
  std::vector<std::span<const double>> number_spans_;
  std::vector<query::ValueCodes> codes_;
};

// Chunks and delta records meet in ascending id, as a page of records would have them: a delta
// record stands in place of the chunk's record of its id, and one between chunks in its place.
// A chunk's walk starts after the last id an earlier chunk covered; a chunk whose range ends at or
// before its start adds nothing. Read-only once made: the morsels of a read walk their chunks on
// several threads at once.
class ChunkWalk {
 public:
  ChunkWalk(const engine::GenerationView& view, const core::RecordIdSet* ids)
      : ids_(ids), overlay_(*view.overlay), chunks_(view.manifest->chunks) {
    starts_.resize(chunks_.size());
    wanted_.resize(chunks_.size());
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
      const core::ChunkRef& ref = chunks_[k];
      starts_[k] = cursor_;
      if (ref.max_record_id <= cursor_) continue;
      wanted_[k] = !ids || ids->count_in_range(std::max(cursor_ + 1, ref.min_record_id), ref.max_record_id) > 0;
      cursor_ = ref.max_record_id;
    }
  }

  [[nodiscard]] std::size_t chunk_count() const noexcept { return chunks_.size(); }
  /// Whether a candidate lies in chunk k's range: its columns are read.
  [[nodiscard]] bool wanted(std::size_t k) const noexcept { return wanted_[k] != 0; }
  /// Whether chunk k adds records: it is wanted, or delta records lie in its range.
  [[nodiscard]] bool adds(std::size_t k) const {
    const std::uint64_t after = starts_[k];
    if (chunks_[k].max_record_id <= after) return false;
    return wanted(k) || overlay_.upper_bound(after) != overlay_.upper_bound(chunks_[k].max_record_id);
  }
  /// Whether delta records lie after every chunk.
  [[nodiscard]] bool has_trailing() const { return overlay_.upper_bound(cursor_) != overlay_.end(); }
  [[nodiscard]] const core::RecordIdSet* ids() const noexcept { return ids_; }

  // Chunk k's records, with the delta records in its range merged in; a chunk without columns
  // (no candidate in its range) gives its delta records alone.
  void hand_chunk(ColumnRead& read, std::size_t k, const engine::ChunkColumns* chunk) const {
    const core::ChunkRef& ref = chunks_[k];
    const std::uint64_t after = starts_[k];
    if (ref.max_record_id <= after) return;
    auto delta = overlay_.upper_bound(after);
    const auto delta_end = overlay_.upper_bound(ref.max_record_id);
    // Offers the delta records up to id `id`: true when the chunk's record of that id is still to
    // be offered, false when a delta record stood in its place or the read failed.
    const auto offer_after_delta = [&](std::uint64_t id) {
      bool replaced = false;
      for (; delta != delta_end && delta->first <= id; ++delta) {
        replaced = delta->first == id;
        if (!read.offer_record(delta->second, ids_)) break;
      }
      return !replaced && !read.failed();
    };
    if (chunk && chunk->records) {
      // Only the candidates of a read for a change, decoded whole from the chunk: taken as records.
      const engine::KeptRecords& kept = *chunk->records;
      auto at = std::ranges::upper_bound(kept, after, {}, [](const auto& entry) { return entry.first; });
      for (; at != kept.end() && !read.failed(); ++at) {
        if (offer_after_delta(at->first) && !read.offer_record(at->second, ids_)) break;
      }
    } else if (chunk) {
      read.begin_chunk(*chunk);
      const engine::ChunkMarks& marks = *chunk->marks->marks();
      const std::size_t count = marks.ids.size();
      std::size_t at =
          static_cast<std::size_t>(std::upper_bound(marks.ids.begin(), marks.ids.end(), after) - marks.ids.begin());
      if (delta == delta_end && !ids_ && !read.tests_rows()) {
        // Nothing to merge, meet or test: the runs of records not deleted go as they are held.
        const std::uint8_t* deleted = marks.deleted.data();
        const auto next = [&](std::size_t from, std::uint8_t mark) {
          const void* found = std::memchr(deleted + from, mark, count - from);
          return found == nullptr ? count : static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - deleted);
        };
        while (at < count && !read.failed()) {
          at = next(at, 0);
          const std::size_t end = at < count ? next(at, 1) : count;
          if (end > at) read.offer_range(at, end - at);
          at = end;
        }
      }
      for (; at < count && !read.failed(); ++at) {
        const std::uint64_t id = marks.ids[at];
        if (offer_after_delta(id) && !read.offer_position(at, id, marks.deleted[at] != 0, ids_)) break;
      }
      if (!read.failed()) read.end_chunk();
    }
    for (; !read.failed() && delta != delta_end; ++delta) read.offer_record(delta->second, ids_);
  }

  // The delta records after every chunk.
  void hand_trailing(ColumnRead& read) const {
    for (auto delta = overlay_.upper_bound(cursor_); delta != overlay_.end(); ++delta) {
      if (!read.offer_record(delta->second, ids_)) break;
    }
  }

 private:
  const core::RecordIdSet* ids_;
  const engine::RecordOverlay& overlay_;
  const std::vector<core::ChunkRef>& chunks_;
  std::vector<std::uint64_t> starts_;
  std::vector<std::uint8_t> wanted_;
  std::uint64_t cursor_ = 0;  ///< the last id a chunk covers
};

// What a read handed on: the rows kept (none when a feed took them) and the records examined.
struct ReadRows {
  std::vector<query::Row> rows;
  std::uint64_t parsed = 0;
};

// The read one chunk after another on the read's own thread: the chunks with columns come from the
// engine's walk, which builds those not held side by side on the blocking pool while the read
// takes the ones before.
asio::awaitable<std::expected<ReadRows, ScriptError>> read_in_turn(const engine::GenerationView& view,
                                                                   const engine::TablePlan& plan,
                                                                   const ReadShape& shape, const ChunkWalk& walk,
                                                                   const query::DatasetReadRequest& request) {
  const query::ScanRowBuilder& builder = *request.row_builder;
  query::ScanBatch batch(builder);
  ReadRows out;
  // Most reads keep most of the records they may need; a row's place is 24 bytes. A read that
  // feeds its rows on keeps none.
  if (!builder.feed) out.rows.reserve(plan.candidates ? plan.candidates->size() : view.manifest->record_count);
  std::uint64_t built = 0;
  ColumnRead read(shape, builder, batch, out.rows, built);
  std::vector<std::size_t> positions;
  for (std::size_t k = 0; k < walk.chunk_count(); ++k) {
    if (walk.wanted(k)) positions.push_back(k);
  }
  std::size_t handed = 0;  // the chunks before it are handed on
  const auto hand_until = [&](std::size_t end) {
    for (; handed < end && !read.failed(); ++handed) walk.hand_chunk(read, handed, nullptr);
  };
  const engine::ChunkColumnsStep take = [&](std::size_t k, engine::ChunkColumns columns) {
    hand_until(k);
    if (!read.failed()) walk.hand_chunk(read, k, &columns);
    handed = k + 1;
    return !read.failed();
  };
  // A read for a change hands its candidates' records, decoded from the chunks it reads, on to the
  // commit that decides the change, which then reads no chunk again.
  const core::RecordIdSet* ids = walk.ids();
  const bool keep = request.with_identity && ids != nullptr && ids->size() <= kKeptCandidatesAtMost;
  auto walked = co_await engine::for_each_chunk_columns(view, positions, shape.requests, take, keep ? ids : nullptr);
  if (!walked) co_return std::unexpected(engine::query_error_from_engine(std::move(walked.error())));
  hand_until(walk.chunk_count());
  if (!read.failed()) walk.hand_trailing(read);
  if (auto flushed = read.flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
  if (auto finished = batch.finish(); !finished) co_return std::unexpected(std::move(finished.error()));
  out.parsed = read.parsed();
  co_return out;
}

// The chunks whose columns a run of morsels waits for at most: the frames of a read larger than
// the caches stay few in memory at once, and a read whose columns are held is one run.
constexpr std::size_t kMorselBuildsAtOnce = 2 * query::kMostQueryWorkers;

// The read by the scan's workers (`DatasetReadRequest::morsels`): a morsel per chunk that adds
// records (its delta records merged in), then one for the delta records after every chunk, the
// same morsels however many threads read them. A chunk whose columns the cache lacks has its frame
// fetched here, on the read's executor, and decoded on the thread that reads its morsel, so that
// the decoding is spread as the rest of the morsel's work is. The morsels go in runs of up to
// `kMorselBuildsAtOnce` chunks to build; a fetch that fails is its morsel's error.
asio::awaitable<std::expected<ReadRows, ScriptError>> read_by_morsels(const engine::GenerationView& view,
                                                                      const ReadShape& shape, const ChunkWalk& walk,
                                                                      const query::DatasetReadRequest& request) {
  constexpr std::size_t kTrailing = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parts;  // the chunk of each morsel, `kTrailing` for the last deltas
  for (std::size_t k = 0; k < walk.chunk_count(); ++k) {
    if (walk.adds(k)) parts.push_back(k);
  }
  if (walk.has_trailing()) parts.push_back(kTrailing);

  // What a morsel's chunk gives: its held columns, the fetch that builds them, or the fetch's error.
  using Load = std::variant<std::monostate, engine::ChunkColumns, engine::ChunkColumnsFetch, engine::EngineError>;
  ReadRows out;
  std::atomic<std::uint64_t> parsed{0};
  for (std::size_t first = 0; first < parts.size();) {
    std::vector<Load> loads;
    std::size_t builds = 0;
    std::size_t end = first;
    for (; end < parts.size() && builds < kMorselBuildsAtOnce; ++end) {
      const std::size_t k = parts[end];
      Load& load = loads.emplace_back();
      if (k == kTrailing || !walk.wanted(k)) continue;
      if (auto held = engine::held_chunk_columns(view, k, shape.requests)) {
        load = std::move(*held);
        continue;
      }
      ++builds;
      auto fetched = co_await engine::fetch_chunk_columns(view, k, shape.requests);
      if (!fetched) {
        // No morsel after a failed one is read.
        load = std::move(fetched.error());
        ++end;
        break;
      }
      load = std::move(*fetched);
    }
    const query::ScanMorselRead read_morsel = [&](std::size_t m, query::ScanMorsel& morsel)
        -> std::expected<void, ScriptError> {
      const std::size_t k = parts[first + m];
      Load& load = loads[m];
      if (auto* failed = std::get_if<engine::EngineError>(&load)) return std::unexpected(engine::query_error_from_engine(*failed));
      std::optional<engine::ChunkColumns> built;
      if (auto* fetch = std::get_if<engine::ChunkColumnsFetch>(&load)) {
        auto columns = fetch->build();
        if (!columns) return std::unexpected(engine::query_error_from_engine(std::move(columns.error())));
        built = std::move(*columns);
      }
      const engine::ChunkColumns* chunk = built ? &*built : std::get_if<engine::ChunkColumns>(&load);
      ColumnRead read(shape, morsel.builder, morsel.batch, morsel.kept, morsel.parsed);
      if (k == kTrailing) {
        walk.hand_trailing(read);
      } else {
        walk.hand_chunk(read, k, chunk);
      }
      parsed.fetch_add(read.parsed(), std::memory_order_relaxed);
      return read.flush();
    };
    auto ran = request.morsels->run(end - first, read_morsel);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    if (out.rows.empty()) {
      out.rows = std::move(ran->rows);
    } else {
      std::move(ran->rows.begin(), ran->rows.end(), std::back_inserter(out.rows));
    }
    first = end;
  }
  out.parsed = parsed.load(std::memory_order_relaxed);
  co_return out;
}

query::ScanStats read_stats(const engine::GenerationView& view, engine::TablePlan& plan) {
  query::ScanStats stats;
  if (view.schema != nullptr) stats.dataset = view.schema->name;
  // The row filter's note names no column; the others each start with their column's name.
  std::vector<std::string>& notes = plan.notes;
  if (!notes.empty() && notes.front() == "row access") notes.erase(notes.begin());
  stats.indexes = std::move(notes);
  const std::vector<core::ChunkRef>& chunks = view.manifest->chunks;
  stats.chunks_total = chunks.size();
  if (plan.candidates) {
    stats.candidates = plan.candidates->size();
    stats.chunks_read = static_cast<std::uint64_t>(std::ranges::count_if(chunks, [&](const core::ChunkRef& chunk) {
      return plan.candidates->count_in_range(chunk.min_record_id, chunk.max_record_id) > 0;
    }));
  } else {
    stats.chunks_read = stats.chunks_total;
  }
  stats.manifest_version = view.manifest->version;
  return stats;
}

}  // namespace

FormulaType field_formula_type(core::FieldType type) noexcept {
  switch (type) {
    case core::FieldType::Number: return FormulaType::Number;
    case core::FieldType::Date: return FormulaType::Date;
    case core::FieldType::Text: break;
  }
  return FormulaType::Text;
}

asio::awaitable<std::expected<query::DatasetReadResult, ScriptError>> read_dataset_rows(
    const RunCaller& caller, RunVersions& versions, const core::RowFilter& rows, std::uint64_t dataset,
    const query::DatasetReadRequest& request) {
  if (!request.row_builder) {
    co_return std::unexpected(ScriptError::make("a dataset read needs a row builder", query::kScriptBadRequest));
  }
  auto view = co_await open_run_view(caller, versions, dataset);
  if (!view) co_return std::unexpected(std::move(view.error()));
  const engine::GenerationView& opened = **view;
  auto plan = co_await engine::table_candidates(opened, rows, request.index_conditions, request.keys);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  const ReadShape shape(opened, *plan, rows, request);
  const ChunkWalk walk(opened, plan->candidates ? &*plan->candidates : nullptr);
  // A read for a change keeps its candidates whole and reads one chunk after another. Awaited
  // apart, not in a conditional: g++ 12 mishandles a co_await in either arm of one.
  std::expected<ReadRows, ScriptError> read;
  if (request.morsels && !request.with_identity) {
    read = co_await read_by_morsels(opened, shape, walk, request);
  } else {
    read = co_await read_in_turn(opened, *plan, shape, walk, request);
  }
  if (!read) co_return std::unexpected(std::move(read.error()));

  query::DatasetReadResult result{read_stats(opened, *plan), std::move(read->rows)};
  result.stats.rows_parsed = read->parsed;
  result.stats.rows_out = result.rows.size();
  versions.record_read(dataset, opened.manifest->version);
  co_return result;
}

asio::awaitable<std::expected<std::uint64_t, ScriptError>> count_key_matches(const RunCaller& caller,
                                                                            const RunVersions& versions,
                                                                            const core::RowFilter& rows,
                                                                            std::uint64_t dataset,
                                                                            std::span<const query::ScanKey> keys) {
  auto view = co_await open_run_view(caller, versions, dataset);
  if (!view) co_return std::unexpected(std::move(view.error()));
  const engine::GenerationView& opened = **view;
  auto plan = co_await engine::table_candidates(opened, rows, {}, keys);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  // Each key tests its own column, read into the record at the key's place.
  std::vector<std::string> names;
  query::RowFilter test;
  for (const query::ScanKey& key : keys) {
    test.keys.push_back({names.size(), key.column, key.keys, key.use_index, key.kind});
    names.push_back(key.column);
  }
  const std::vector<ReadColumn> columns = read_columns(opened, names);
  std::vector<FormulaValue> record(columns.size());
  std::uint64_t matches = 0;
  const std::function<bool(const core::Record&)> count = [&](const core::Record& r) {
    for (std::size_t c = 0; c < columns.size(); ++c) put_cell(record[c], r, columns[c]);
    // Keys alone never fail to evaluate.
    if (query::row_passes(test, record).value_or(false)) ++matches;
    return false;
  };
  auto parsed = co_await scan_visible(opened, *plan, rows, count);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  co_return matches;
}

}  // namespace tabrix::api
