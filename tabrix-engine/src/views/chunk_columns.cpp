#include "tabrix-engine/views/chunk_columns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/facade.hpp"
#include "views/view_loading.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"

namespace tabrix::engine {

// Named, not file-local: the state of a fetch (`ChunkColumnsFetch::State`) holds them.
namespace column_builds {

// The columns one decode of a chunk builds: the marks when missing, and each request missing; and
// the ids (ascending) of the records to keep whole.
struct Build {
  bool marks = false;
  std::vector<ColumnRequest> requests;
  std::vector<std::uint64_t> keep;
  bool records_only = false;  // the kept records alone, found by id: no column, no marks
};

struct Built {
  std::shared_ptr<const ChunkColumn> marks;
  std::vector<std::shared_ptr<const ChunkColumn>> columns;  // one per `Build::requests`
  KeptRecords kept;
};

}  // namespace column_builds

namespace {

using column_builds::Build;
using column_builds::Built;

using formula::FormulaType;
using formula::FormulaValue;

std::uint64_t text_heap_bytes(const std::string& text) noexcept {
  // Short texts live inside the string itself.
  return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

std::uint8_t form_of(const ColumnRequest& request) noexcept {
  return request.cells ? ColumnKey::kCellsForm : static_cast<std::uint8_t>(request.type);
}

ColumnKey column_key(const GenerationView& view, const core::ChunkRef& chunk, std::uint32_t field_id,
                     std::uint8_t form) {
  return ColumnKey{chunk.path, view.tenant_id, view.dataset_id, chunk.checksum, field_id, form};
}

// Writes `cell` (null for none) read in `type` over `slot`: the reading `read_field_value` gives a
// record's field, shared by the column builds, which read cells without a record.
void read_cell_value(FormulaValue& slot, const core::CellValue* cell, FormulaType type) {
  if (cell == nullptr) {
    slot = FormulaValue{};
    return;
  }
  if (type == FormulaType::Text) {
    if (const auto text = cell->if_text(); text && !text->empty()) {
      if (auto* held = std::get_if<std::string>(&slot.v)) {
        held->assign(*text);
      } else {
        slot.v = std::string(*text);
      }
      return;
    }
  }
  slot = formula::cell_to_formula_value(formula::cell_view_of(*cell), type);
}

// One request's values as they are read: doubles while every value is a number, the values from
// the first that is not, so that a column of numbers never holds a value per record.
struct ValueColumnBuild {
  std::vector<double> numbers;
  std::vector<FormulaValue> values;
  FormulaValue slot;
  bool all_numbers = true;

  void add(const core::CellValue* cell, FormulaType type, std::size_t n) {
    // A finite number read as a number is its double, as `read_cell_value` reads it, without the
    // way through a value of the reader's.
    if (all_numbers && type == FormulaType::Number && cell != nullptr) {
      if (const double* x = cell->if_float(); x != nullptr && std::isfinite(*x)) {
        numbers.push_back(*x);
        return;
      }
      if (const std::uint64_t* x = cell->if_unsigned()) {
        numbers.push_back(static_cast<double>(*x));
        return;
      }
      if (const std::int64_t* x = cell->if_signed()) {
        numbers.push_back(static_cast<double>(*x));
        return;
      }
    }
    if (!all_numbers) {
      read_cell_value(values.emplace_back(), cell, type);
      return;
    }
    read_cell_value(slot, cell, type);
    if (slot.is_number()) {
      numbers.push_back(slot.as_number());
      return;
    }
    all_numbers = false;
    values.reserve(n);
    for (const double x : numbers) values.push_back(FormulaValue::number(x));
    numbers = {};
    values.push_back(std::move(slot));
  }
};

// The chunk's records of the ids to keep, each found by its entry and decoded whole.
std::expected<Built, core::FrameError> build_kept_records(const core::DecodedChunk& chunk, const Build& build) {
  Built built;
  built.kept.reserve(build.keep.size());
  auto from = chunk.entries.begin();
  for (const std::uint64_t id : build.keep) {
    from = std::lower_bound(from, chunk.entries.end(), id,
                            [](const core::ChunkEntry& e, std::uint64_t wanted) { return e.record_id < wanted; });
    if (from == chunk.entries.end()) break;
    if (from->record_id != id) continue;
    auto whole = core::decode_chunk_record(chunk, static_cast<std::size_t>(from - chunk.entries.begin()));
    if (!whole) return std::unexpected(whole.error());
    built.kept.emplace_back(id, std::move(*whole));
  }
  return built;
}

std::expected<Built, core::FrameError> build_columns(const core::DecodedChunk& chunk, const Build& build) {
  if (build.records_only) return build_kept_records(chunk, build);
  const std::size_t n = chunk.entries.size();
  const std::size_t requests = build.requests.size();
  // The fields the requests read, each once, and each request's place among them.
  std::vector<std::uint32_t> fields;
  for (const ColumnRequest& request : build.requests) fields.push_back(request.field_id);
  std::ranges::sort(fields);
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  std::vector<std::size_t> field_of(requests);
  for (std::size_t c = 0; c < requests; ++c)
    field_of[c] = static_cast<std::size_t>(std::ranges::lower_bound(fields, build.requests[c].field_id) - fields.begin());
  core::RecordFieldScan scan(fields);

  ChunkMarks marks;
  if (build.marks) {
    marks.ids.reserve(n);
    marks.versions.reserve(n);
    marks.deleted.reserve(n);
  }
  std::vector<ValueColumnBuild> values(requests);
  std::vector<CellColumn> cells(requests);
  for (std::size_t c = 0; c < requests; ++c) {
    if (build.requests[c].cells) {
      cells[c].cells.resize(n);
      cells[c].present.resize(n);
    } else {
      values[c].numbers.reserve(n);
    }
  }
  core::Record record;
  std::vector<core::CellValue*> found(fields.size());
  Built built;
  std::size_t next_kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Entries are in ascending id, as the ids to keep are.
    const std::uint64_t entry_id = chunk.entries[i].record_id;
    while (next_kept < build.keep.size() && build.keep[next_kept] < entry_id) ++next_kept;
    if (next_kept < build.keep.size() && build.keep[next_kept] == entry_id) {
      auto whole = core::decode_chunk_record(chunk, i);
      if (!whole) return std::unexpected(whole.error());
      built.kept.emplace_back(entry_id, std::move(*whole));
    }
    const std::optional<std::string_view> text = core::chunk_record_text(chunk, i);
    if (text && core::read_written_fields(*text, scan)) {
      if (build.marks) {
        marks.ids.push_back(scan.record_id);
        marks.versions.push_back(scan.version);
        marks.deleted.push_back(scan.deleted ? 1 : 0);
      }
      for (std::size_t f = 0; f < fields.size(); ++f) found[f] = scan.present[f] ? &scan.cells[f] : nullptr;
    } else {
      // Any other spelling goes the general way, which gives its record or the error it has today.
      record = core::Record{};
      if (auto read = core::decode_chunk_record_into(chunk, i, record); !read) return std::unexpected(read.error());
      if (build.marks) {
        marks.ids.push_back(record.record_id);
        marks.versions.push_back(record.version);
        marks.deleted.push_back(record.deleted ? 1 : 0);
      }
      for (std::size_t f = 0; f < fields.size(); ++f) {
        const auto at = record.fields.find(fields[f]);
        found[f] = at == record.fields.end() ? nullptr : &at->second;
      }
    }
    // The values first: a field read as cells too gives its cell away after.
    for (std::size_t c = 0; c < requests; ++c) {
      if (!build.requests[c].cells) values[c].add(found[field_of[c]], build.requests[c].type, n);
    }
    for (std::size_t c = 0; c < requests; ++c) {
      core::CellValue* cell = found[field_of[c]];
      if (!build.requests[c].cells || cell == nullptr) continue;
      cells[c].cells[i] = std::move(*cell);
      cells[c].present[i] = 1;
    }
  }
  if (build.marks) built.marks = std::make_shared<const ChunkColumn>(ChunkColumn{std::move(marks)});
  for (std::size_t c = 0; c < requests; ++c) {
    if (build.requests[c].cells) {
      built.columns.push_back(std::make_shared<const ChunkColumn>(ChunkColumn{std::move(cells[c])}));
    } else if (values[c].all_numbers) {
      built.columns.push_back(std::make_shared<const ChunkColumn>(ChunkColumn{std::move(values[c].numbers)}));
    } else {
      ChunkColumn column{std::move(values[c].values)};
      if (const auto count = query::number_repeated_texts(*column.values(), column.codes)) {
        column.code_count = *count;
        column.codes_source = query::new_codes_source();
      } else {
        column.codes = {};
      }
      built.columns.push_back(std::make_shared<const ChunkColumn>(std::move(column)));
    }
  }
  return built;
}

}  // namespace

std::uint64_t chunk_column_weight(const ChunkColumn& column) noexcept {
  std::uint64_t weight = 64;
  if (const auto* numbers = column.numbers()) weight += 8 * numbers->size();
  weight += sizeof(std::uint32_t) * column.codes.size();
  if (const auto* values = column.values()) {
    weight += sizeof(FormulaValue) * values->size();
    for (const FormulaValue& v : *values) {
      if (const auto* text = std::get_if<std::string>(&v.v)) weight += text_heap_bytes(*text);
    }
  }
  if (const auto* cells = column.cells()) {
    weight += (sizeof(core::CellValue) + 1) * cells->cells.size();
    for (const core::CellValue& cell : cells->cells) {
      if (const auto text = cell.if_text(); text && text->size() > 15) weight += text->size() + 1;
    }
  }
  if (const auto* marks = column.marks()) weight += 17 * marks->ids.size();
  return weight;
}

void read_field_value(FormulaValue& slot, const core::Record& record, std::optional<std::uint32_t> field_id,
                      FormulaType type) {
  const auto found = field_id ? record.fields.find(*field_id) : record.fields.end();
  read_cell_value(slot, found == record.fields.end() ? nullptr : &found->second, type);
}

std::optional<ChunkColumns> held_chunk_columns(const GenerationView& view, std::size_t position,
                                              std::span<const ColumnRequest> requests) {
  if (position >= view.manifest->chunks.size()) return std::nullopt;
  Engine& engine = *view.engine;
  auto& cache = engine.caches().column_cache;
  const auto now = engine.clock().now();
  // One key whose field and form change: the chunk's path is copied once, not once a column.
  ColumnKey key = column_key(view, view.manifest->chunks[position], 0, ColumnKey::kMarksForm);
  ChunkColumns out;
  out.marks = cache.get(key, now);
  if (out.marks == nullptr) return std::nullopt;
  out.columns.reserve(requests.size());
  for (const ColumnRequest& request : requests) {
    key.field_id = request.field_id;
    key.form = form_of(request);
    auto column = cache.get(key, now);
    if (column == nullptr) return std::nullopt;
    out.columns.push_back(std::move(column));
  }
  return out;
}

// What a load of one chunk's columns found and still needs: the columns the cache held, the build
// of the others and, once fetched, the frame it decodes (the chunk cache's, or the file's bytes).
struct ChunkColumnsFetch::State {
  const GenerationView* view = nullptr;
  const core::ChunkRef* ref = nullptr;
  std::vector<ColumnRequest> requests;
  ColumnKey marks_key;
  ChunkColumns out;
  column_builds::Build build;
  std::vector<std::size_t> built_for;  // the request each built column answers
  std::shared_ptr<const core::DecodedChunk> frame;
  std::string bytes;

  [[nodiscard]] bool needs_build() const noexcept { return build.records_only || build.marks || !build.requests.empty(); }

  // The frame the chunk cache holds is read as it is; a frame read from its file is decoded in the
  // same call as its columns, so that no decoded frame waits for another thread between the two.
  [[nodiscard]] std::expected<column_builds::Built, core::FrameError> decode() const {
    if (frame) return build_columns(*frame, build);
    auto decoded = core::decode_chunk(bytes, ref->checksum);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return build_columns(*decoded, build);
  }

  // Caches what `decode` built and gives the chunk's columns.
  ChunkColumns finish(column_builds::Built built) {
    Engine& engine = *view->engine;
    auto& cache = engine.caches().column_cache;
    // A read that keeps nothing (every read not for a change) makes no kept set.
    if (!built.kept.empty() || build.records_only) {
      auto kept = std::make_shared<const KeptRecords>(std::move(built.kept));
      if (!kept->empty()) {
        engine.caches().kept_record_cache.insert(FrameKey{ref->path, view->tenant_id, view->dataset_id, ref->checksum},
                                                 kept, kept_records_weight(*kept), engine.clock().now());
      }
      if (build.records_only) {
        out.records = std::move(kept);
        return std::move(out);
      }
    }
    if (built.marks) {
      cache.insert(marks_key, built.marks, chunk_column_weight(*built.marks), engine.clock().now());
      out.marks = std::move(built.marks);
    }
    for (std::size_t b = 0; b < built_for.size(); ++b) {
      const ColumnRequest& request = requests[built_for[b]];
      const std::shared_ptr<const ChunkColumn>& column = built.columns[b];
      cache.insert(column_key(*view, *ref, request.field_id, form_of(request)), column, chunk_column_weight(*column),
                   engine.clock().now());
    }
    for (std::size_t c = 0; c < requests.size(); ++c) {
      if (out.columns[c]) continue;
      for (std::size_t b = 0; b < built_for.size(); ++b) {
        const ColumnRequest& request = requests[built_for[b]];
        if (request.field_id == requests[c].field_id && form_of(request) == form_of(requests[c])) {
          out.columns[c] = built.columns[b];
          break;
        }
      }
    }
    return std::move(out);
  }
};

namespace {

// The cache's columns of the chunk and the build of those it lacks; no file read yet.
std::expected<std::shared_ptr<ChunkColumnsFetch::State>, EngineError> plan_chunk_columns(
    const GenerationView& view, std::size_t position, std::span<const ColumnRequest> requests,
    const core::RecordIdSet* keep) {
  if (auto bad = check_position(position, view.manifest->chunks.size(), "chunk"); !bad)
    return std::unexpected(std::move(bad.error()));
  auto state = std::make_shared<ChunkColumnsFetch::State>();
  ChunkColumnsFetch::State& s = *state;
  s.view = &view;
  s.ref = &view.manifest->chunks[position];
  s.requests.assign(requests.begin(), requests.end());
  Engine& engine = *view.engine;
  auto& cache = engine.caches().column_cache;
  s.marks_key = column_key(view, *s.ref, 0, ColumnKey::kMarksForm);
  s.out.marks = cache.get(s.marks_key, engine.clock().now());
  s.out.columns.resize(requests.size());
  s.build.marks = s.out.marks == nullptr;
  for (std::size_t c = 0; c < requests.size(); ++c) {
    s.out.columns[c] =
        cache.get(column_key(view, *s.ref, requests[c].field_id, form_of(requests[c])), engine.clock().now());
    if (s.out.columns[c]) continue;
    // A field asked for twice in one form is built once.
    const auto same = std::find_if(s.built_for.begin(), s.built_for.end(), [&](std::size_t b) {
      return requests[b].field_id == requests[c].field_id && form_of(requests[b]) == form_of(requests[c]);
    });
    if (same != s.built_for.end()) continue;
    s.built_for.push_back(c);
    s.build.requests.push_back(requests[c]);
  }
  if (!s.build.marks && s.build.requests.empty()) return state;
  if (keep != nullptr) {
    s.build.keep = keep->ids_in_range(s.ref->min_record_id, s.ref->max_record_id);
    if (s.build.keep.size() * 8 <= s.ref->count) {
      s.build.records_only = true;
      s.build.marks = false;
      s.build.requests.clear();
      s.built_for.clear();
      s.out = ChunkColumns{};
    }
  }
  return state;
}

// The frame a planned build decodes: the chunk cache's copy, else the file's bytes.
boost::asio::awaitable<std::expected<void, EngineError>> fetch_frame(ChunkColumnsFetch::State& s) {
  const GenerationView& view = *s.view;
  Engine& engine = *view.engine;
  s.frame = engine.caches().chunk_cache.get(FrameKey{s.ref->path, view.tenant_id, view.dataset_id, s.ref->checksum},
                                            engine.clock().now());
  if (s.frame) co_return std::expected<void, EngineError>{};
  // The manifest's checksum is checked by the decode, as `fetch_chunk` checks it, so that a file
  // rewritten under the same path fails rather than being read as this chunk.
  auto bytes = co_await read_manifest_file(engine, view.tenant_id, view.dataset_id, s.ref->path);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  s.bytes = std::move(*bytes);
  co_return std::expected<void, EngineError>{};
}

}  // namespace

ChunkColumnsFetch::ChunkColumnsFetch() = default;
ChunkColumnsFetch::ChunkColumnsFetch(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
ChunkColumnsFetch::ChunkColumnsFetch(ChunkColumnsFetch&&) noexcept = default;
ChunkColumnsFetch& ChunkColumnsFetch::operator=(ChunkColumnsFetch&&) noexcept = default;
ChunkColumnsFetch::~ChunkColumnsFetch() = default;

std::expected<ChunkColumns, EngineError> ChunkColumnsFetch::build() {
  std::shared_ptr<State> state = std::exchange(state_, nullptr);
  if (!state) return std::unexpected(EngineError::corrupt("a chunk's columns were built twice"));
  if (!state->needs_build()) return std::move(state->out);
  auto built = state->decode();
  if (!built) return std::unexpected(corrupt_from_frame_error(built.error()));
  state->frame.reset();
  state->bytes = std::string();
  return state->finish(std::move(*built));
}

boost::asio::awaitable<std::expected<ChunkColumnsFetch, EngineError>> fetch_chunk_columns(
    const GenerationView& view, std::size_t position, std::span<const ColumnRequest> requests) {
  auto state = plan_chunk_columns(view, position, requests, nullptr);
  if (!state) co_return std::unexpected(std::move(state.error()));
  if ((*state)->needs_build()) {
    if (auto fetched = co_await fetch_frame(**state); !fetched) co_return std::unexpected(std::move(fetched.error()));
  }
  co_return ChunkColumnsFetch(std::move(*state));
}

boost::asio::awaitable<std::expected<ChunkColumns, EngineError>> load_chunk_columns(
    const GenerationView& view, std::size_t position, std::span<const ColumnRequest> requests,
    const core::RecordIdSet* keep) {
  auto planned = plan_chunk_columns(view, position, requests, keep);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  std::shared_ptr<ChunkColumnsFetch::State> state = std::move(*planned);
  if (!state->needs_build()) co_return std::move(state->out);
  if (auto fetched = co_await fetch_frame(*state); !fetched) co_return std::unexpected(std::move(fetched.error()));
  // The build owns its state: a caller that stops waiting leaves it to run to its end.
  auto work = [state] { return state->decode(); };
  auto built = co_await run_blocking(*view.engine, std::move(work));
  if (!built) co_return std::unexpected(std::move(built.error()));
  state->frame.reset();
  state->bytes = std::string();
  co_return state->finish(std::move(*built));
}

namespace {

namespace asio = boost::asio;

// One build of a walk, reported with its place among the walk's positions.
struct ChunkBuildDone {
  std::size_t slot = 0;
  std::optional<std::expected<ChunkColumns, EngineError>> result;
  std::exception_ptr fault;
};

using ChunkBuildChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ChunkBuildDone)>;

// The channel has room for every build in flight, so the report never waits.
asio::awaitable<void> report_chunk_build(std::shared_ptr<ChunkBuildChannel> channel, const GenerationView& view,
                                         std::size_t slot, std::size_t position,
                                         std::span<const ColumnRequest> requests, const core::RecordIdSet* keep) {
  ChunkBuildDone done;
  done.slot = slot;
  try {
    done.result.emplace(co_await load_chunk_columns(view, position, requests, keep));
  } catch (...) {
    done.fault = std::current_exception();
  }
  channel->try_send(boost::system::error_code{}, std::move(done));
}

}  // namespace

asio::awaitable<std::expected<void, EngineError>> for_each_chunk_columns(const GenerationView& view,
                                                                         std::span<const std::size_t> positions,
                                                                         std::span<const ColumnRequest> requests,
                                                                         const ChunkColumnsStep& take,
                                                                         const core::RecordIdSet* keep) {
  const std::size_t ahead = std::max<std::size_t>(2, 2 * view.engine->blocking_pool().threads());
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ChunkBuildChannel>(executor, ahead + 1);
  // Columns come back in any order and are handed on in the walk's: each waits in its slot.
  std::vector<std::optional<std::expected<ChunkColumns, EngineError>>> ready(positions.size());
  std::size_t next = 0, started = 0, in_flight = 0;
  bool ended = false;
  std::optional<EngineError> error;
  std::exception_ptr fault;
  for (;;) {
    if (!ended) {
      // A build starts on the pool before the spawn returns, so no wait is needed for it to begin.
      for (; started < positions.size() && started < next + ahead; ++started) {
        if (auto held = held_chunk_columns(view, positions[started], requests)) {
          ready[started].emplace(std::move(*held));
          continue;
        }
        asio::co_spawn(executor, report_chunk_build(channel, view, started, positions[started], requests, keep),
                       asio::detached);
        ++in_flight;
      }
      if (next == positions.size()) break;
      if (ready[next]) {
        std::expected<ChunkColumns, EngineError> got = std::move(*ready[next]);
        ready[next].reset();
        if (!got) {
          error.emplace(std::move(got.error()));
          ended = true;
          continue;
        }
        try {
          ended = !take(positions[next], std::move(*got));
        } catch (...) {
          fault = std::current_exception();
          ended = true;
        }
        ++next;
        continue;
      }
    }
    if (in_flight == 0) break;
    ChunkBuildDone done = co_await channel->async_receive(asio::use_awaitable);
    --in_flight;
    if (done.fault) {
      if (!fault) fault = done.fault;
      ended = true;
    } else if (!ended) {
      ready[done.slot] = std::move(done.result);
    }
  }
  if (fault) std::rethrow_exception(fault);
  if (error) co_return std::unexpected(std::move(*error));
  co_return std::expected<void, EngineError>{};
}

}  // namespace tabrix::engine
