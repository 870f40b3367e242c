#pragma once
// A stored chunk read as typed columns, decoded once: for each field a read asks for, the values of
// the chunk's records in entry order, as the reader of that field's type takes them, and beside them
// the chunk's record marks (ids, versions, deletion marks). A scan then hands a chunk's columns to
// its row builder at once instead of turning every record into a row of its own.
//
// Columns live in the engine's column cache (`EngineCaches::column_cache`), keyed like the chunk
// cache keys frames (the chunk's path and checksum in one dataset) and by the field and the form it
// is read in, so every reader of a version shares them and a later version that keeps a chunk
// keeps its columns; a field retyped after its chunks were written is read in its new type under a
// key of its own. The cache weighs the columns (`chunk_column_weight`), not the frame, and holds
// them under the chunk budget (`chunk_cache_bytes`), least recently used first out. A dataset's
// columns leave the cache with its other cached data when the dataset goes
// (`invalidate_dataset_caches`), so no column is served for a version that is gone.
//
// Building a chunk's columns reads its frame (the chunk cache's copy when it holds one, else the
// file, without caching the frame) and decodes every record once, on the engine's blocking pool,
// or, fetched with `fetch_chunk_columns`, on whichever thread the reader builds it.
// Errors are those of reading the chunk (view_loading.hpp): a missing file, a damaged frame or a
// record that does not read give the same Corrupt error a record read of the chunk gives. A failed
// build caches nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/storage/record_id_set.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/views/kept_records.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::engine {

struct GenerationView;

/// The record marks of one chunk, one entry per record in entry order.
struct ChunkMarks {
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> versions;
  std::vector<std::uint8_t> deleted;  ///< 1 where the record is deleted
};

/// A field's stored cells as they are (a row filter compares their texts): `present[i]` is 0 where
/// record i has no entry for the field, and `cells[i]` is then null.
struct CellColumn {
  std::vector<core::CellValue> cells;
  std::vector<std::uint8_t> present;
};

/// One field of one chunk, one value per record in entry order: as doubles when every value read
/// as a number, else as the reader's values (a record without the field reads blank); or the
/// field's cells; or the chunk's marks (one cache holds all four).
struct ChunkColumn {
  std::variant<std::vector<double>, std::vector<formula::FormulaValue>, CellColumn, ChunkMarks> data;
  /// With values whose texts repeat (`query::number_repeated_texts`): per record, its value's
  /// number by identity, each below `code_count`, so that a query keys each distinct text of the
  /// chunk once; empty otherwise.
  std::vector<std::uint32_t> codes = {};
  std::uint32_t code_count = 0;
  std::uint64_t codes_source = 0;  ///< the numbering's name (`query::new_codes_source`)

  /// The doubles, or null when the column holds values or cells.
  [[nodiscard]] const std::vector<double>* numbers() const noexcept { return std::get_if<0>(&data); }
  [[nodiscard]] const std::vector<formula::FormulaValue>* values() const noexcept { return std::get_if<1>(&data); }
  [[nodiscard]] const CellColumn* cells() const noexcept { return std::get_if<2>(&data); }
  [[nodiscard]] const ChunkMarks* marks() const noexcept { return std::get_if<3>(&data); }
};

/// A column a read asks for: the field's values in `type`, or with `cells` its stored cells.
struct ColumnRequest {
  std::uint32_t field_id = 0;
  formula::FormulaType type = formula::FormulaType::Text;
  bool cells = false;
};

/// The columns of one chunk: one per request, in request order, and the marks (never null); or,
/// for a read for a change that wants few of the chunk's records (see `load_chunk_columns`), no
/// columns and no marks but those records whole (`records`, not null then).
struct ChunkColumns {
  std::shared_ptr<const ChunkColumn> marks;
  std::vector<std::shared_ptr<const ChunkColumn>> columns;
  std::shared_ptr<const KeptRecords> records;
};

/// The column cache's weight of a column: 64 plus what it holds (8 bytes a double, the value's size
/// and a text's heap bytes a value and 4 bytes a value's number, the cell's size and a text's heap bytes a cell, 17 bytes a
/// record's marks).
[[nodiscard]] std::uint64_t chunk_column_weight(const ChunkColumn& column) noexcept;

/// Writes `record`'s value of field `field_id` read in `type` over `slot` (blank when the record
/// has no such field, or `field_id` is none). A text kept as it is reuses the capacity of the text
/// the slot holds, so a buffer of values rewritten row after row allocates nothing for most rows.
void read_field_value(formula::FormulaValue& slot, const core::Record& record, std::optional<std::uint32_t> field_id,
                      formula::FormulaType type);

/// The columns `requests` names of chunk `position` of the view's manifest when the column cache
/// holds them all and the chunk's marks, else none: never reads a file nor waits, so a read whose
/// columns are held goes on without a coroutine per chunk. A position past the manifest's chunks
/// gives none (`load_chunk_columns` then answers its error). `requests` is borrowed for the call.
[[nodiscard]] std::optional<ChunkColumns> held_chunk_columns(const GenerationView& view, std::size_t position,
                                                             std::span<const ColumnRequest> requests);

/// The columns `requests` names of chunk `position` of the view's manifest, from the column cache
/// or else built and cached (see above). A position past the manifest's chunks is Corrupt.
/// With `keep` (the candidates of a read for a change), a build also decodes whole the chunk's
/// records of those ids from the frame it reads, and leaves them in the kept-record cache
/// (`EngineCaches::kept_record_cache`) for the commit that decides the change (`find_record`), which
/// then does not read the chunk a second time; columns the cache held need no build and keep none.
/// Where those ids are at most an eighth of the chunk's records, no column is built (a record's
/// whole decoding costs several times its scan for a few fields): the answer is the records alone
/// (`ChunkColumns::records`), which the reader takes as it takes records changed since.
/// `view`, `requests` and `keep` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<ChunkColumns, EngineError>> load_chunk_columns(
    const GenerationView& view, std::size_t position, std::span<const ColumnRequest> requests,
    const core::RecordIdSet* keep = nullptr);

/// One chunk's columns between the two halves of their load: the columns the cache held, and for
/// the others what their build decodes (the frame the chunk cache holds, or the chunk file's bytes),
/// so that the reader decodes them on a thread of its choosing (`build`) rather than on the
/// engine's blocking pool. Move-only. Borrows the view it was fetched from until it is built or
/// dropped; keeps a copy of the requests.
class ChunkColumnsFetch {
 public:
  struct State;

  ChunkColumnsFetch();
  explicit ChunkColumnsFetch(std::shared_ptr<State> state) noexcept;
  ChunkColumnsFetch(ChunkColumnsFetch&&) noexcept;
  ChunkColumnsFetch& operator=(ChunkColumnsFetch&&) noexcept;
  ~ChunkColumnsFetch();

  /// The columns `load_chunk_columns` gives, decoded on the calling thread where the cache lacked
  /// them and then cached as it caches them; its errors of a frame or record that does not read.
  /// Once: a second call is Corrupt. Safe on any thread beside other fetches' builds, the caches
  /// taking their own locks.
  [[nodiscard]] std::expected<ChunkColumns, EngineError> build();

 private:
  std::shared_ptr<State> state_;
};

/// The first half of `load_chunk_columns` (without `keep`), on the caller's executor: the column
/// cache asked, and where it lacks a column the chunk's frame taken from the chunk cache or its
/// file read, with the errors of that read; nothing is decoded. `view` and `requests` are borrowed
/// until the coroutine ends; `view` then until the fetch is built or dropped.
[[nodiscard]] boost::asio::awaitable<std::expected<ChunkColumnsFetch, EngineError>> fetch_chunk_columns(
    const GenerationView& view, std::size_t position, std::span<const ColumnRequest> requests);

/// What `for_each_chunk_columns` hands on: the chunk's position in the manifest and its columns.
/// Answers false to stop the walk.
using ChunkColumnsStep = std::function<bool(std::size_t position, ChunkColumns columns)>;

/// Hands `take` the columns `requests` names of each chunk of `positions` (positions of the view's
/// manifest), one call per entry in the order given, on the caller's executor. Columns the cache
/// holds go at once; the others are built as `load_chunk_columns` builds them, side by side on the
/// blocking pool, up to twice the pool's threads past the chunk `take` is given, so that a first
/// read keeps every thread of the pool decoding while `take` works, and a read larger than the
/// cache holds that many chunks' columns at most.
///
/// Ends at the first chunk in the order given whose build fails, with that error, `take` having
/// had every chunk before it and none after; or when `take` answers false, with success. Either way
/// the builds already started run to their end first (their columns cached), so nothing outlives
/// the call. An exception thrown by a build or by `take` is rethrown, after the same wait.
/// `view`, `positions`, `requests` and `take` are borrowed until the coroutine ends.
/// `keep` as for `load_chunk_columns`, for every chunk built.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> for_each_chunk_columns(
    const GenerationView& view, std::span<const std::size_t> positions, std::span<const ColumnRequest> requests,
    const ChunkColumnsStep& take, const core::RecordIdSet* keep = nullptr);

}  // namespace tabrix::engine
