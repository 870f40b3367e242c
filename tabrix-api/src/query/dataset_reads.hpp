#pragma once
// Dataset reads of a Workbench script: the rows of one dataset that the caller may see, for a
// table scan of the runner (`read_dataset_rows`), and how many of them hold one of some join keys
// (`count_key_matches`).
//
// Both read the dataset at the run's version of it (`RunVersions`: the version the run read or
// changed it to, else the one pinned, else the current one), so that a script reading a dataset
// twice sees one state even while another writer commits. Both go through the engine's Workbench
// read plan (`engine::table_candidates`): the caller's row filter, the conditions the planner
// pushed to the table and its pushed join keys each narrow the records the read needs where a
// field index answers them, and a chunk holding none of those records is never read. Row access
// is applied inside the scan: a record the row filter refuses is never turned into a row. The
// dataset's table filter is not applied here; the planner applies it itself.
//
// A table scan reads a chunk as its typed columns, decoded once and held in the engine's column
// cache (engine/views/chunk_columns.hpp), and hands the row builder those columns at once
// (`query::build_scan_rows`), every builder taking them: the records it keeps (not deleted, among
// the plan's candidates, let by the row filter, not replaced by a delta record) are a selection
// over the chunk's positions, whose long runs go as spans of the held columns and whose scattered
// positions are gathered into runs of up to 1,024 first. The row filter is tested on the held
// cells of the fields it names. Records a delta file gives (and every record of a live dataset,
// which has no chunks) go with their values read from the record, in runs of their own, in their
// place in record-id order. The chunks of a window (twice the blocking pool's threads) build their
// missing columns side by side. `count_key_matches` reads records.
//
// A read the scan lends its workers (`DatasetReadRequest::morsels`; never one with identity) hands
// them a morsel per chunk that adds records (the delta records in its range merged in) and one for
// the delta records after the last chunk, the same morsels at any number of threads. A chunk whose
// columns the cache lacks has its frame read on the read's executor and decoded on the thread that
// reads its morsel (`engine::fetch_chunk_columns`), so the decoding is spread with the rest of the
// work; the morsels go in runs of at most 16 such chunks, so that a read larger than the caches
// holds few frames at once. What a morsel touches is its own or read-only during the read: the
// view, the plan's candidates, the row filter, the column cache (which locks) and the request's
// row builder, which takes several threads at once.
//
// `rowsParsed` counts the records the read examined: those among the candidates and not deleted,
// whether their values came from held columns or a record, before the row filter; a record read
// through a cached column costs no decoding, so the figure says how much the scan looked at, not
// how much it decoded.
//
// A record's stored values become cells of their field's type (`formula::cell_to_formula_value`);
// a requested column the dataset lacks, and a field the record lacks, gives a blank cell.
//
// Errors: a dataset that moved on under the read (a version no longer kept) is 50005 "The
// dataset changed while the batch ran ({}). Run it again"; any other engine failure 50007 with the
// engine error's text; the row builder's errors (conditions, memory budget) as they come. A failed
// read records nothing in `RunVersions`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>

#include "query/run_caller.hpp"
#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-query/select/run/host.hpp"
#include "tabrix-query/select/run/scan.hpp"

namespace tabrix::api {

/// The type in which a script reads the values of a field of `type`.
[[nodiscard]] formula::FormulaType field_formula_type(core::FieldType type) noexcept;

/// The rows of `dataset` that `request` asks for, as the caller may see them under `rows` (the
/// caller's row access to the dataset, which the run's access checks decided; `AllRows` when none
/// applies): every record the read plan lets by, not deleted, that `rows` lets by, in record-id
/// order, handed to the request's row builder with its stored columns (then its id and version as
/// numbers when the request asks for identity). The builder decides what is kept; its feed, when it
/// has one, takes the rows instead.
///
/// The statistics: `dataset` the dataset's name; `indexes` the plan's notes on the pushed
/// conditions and join keys an index answered (each starting with the column's name and a space);
/// `candidates` the number of records the plan narrowed the read to (none when nothing narrowed
/// it); `chunksTotal` the chunks of the version read, `chunksRead` those whose record range holds
/// a candidate (all without candidates); `rowsParsed` the records decoded; `rowsOut` the rows
/// kept; `manifestVersion` the version read. On success the version read becomes the run's
/// version of the dataset if it had none, and the dataset joins the datasets the run read.
///
/// `caller`, `versions`, `rows` and `request` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<query::DatasetReadResult, query::ScriptError>> read_dataset_rows(
    const RunCaller& caller, RunVersions& versions, const core::RowFilter& rows, std::uint64_t dataset,
    const query::DatasetReadRequest& request);

/// How many records of `dataset` the caller may see under `rows` that meet every one of `keys`
/// (a blank value and an empty key set meet none, as in a scan), at the run's version of the
/// dataset. Exact: the read plan only narrows which records are looked at, and keys whose index
/// finds no record read no chunk. Records nothing in `versions`.
///
/// `caller`, `versions`, `rows` and `keys` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, query::ScriptError>> count_key_matches(
    const RunCaller& caller, const RunVersions& versions, const core::RowFilter& rows, std::uint64_t dataset,
    std::span<const query::ScanKey> keys);

}  // namespace tabrix::api
