#pragma once
// Rebuilding a dataset's field indexes from its rows: every filter's postings computed afresh from
// the live records and written as new index files, for writers that make a version whose indexes
// cannot be carried over by index deltas (row rewrites, compaction, imports, maintenance).
//
// A rebuilt posting holds exactly the live records whose key for the filter is the posting's key,
// with the key and label that the commit path's index deltas give (`core::index_delta_entry`), so
// an index rebuilt from a generation equals one kept up to date by deltas, up to labels: a rebuilt
// posting's label is that of the lowest record id with the key.
//
// Index files go through `write_index_files`, the one writer of index files: create-only, each
// filter starting one index generation above the highest the previous version's indexes used for
// it, so a rebuild never replaces a file a published version names. Files of a rebuild that fails
// part way stay in the store, named by no manifest, until they are swept.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {

/// One index's frame (`IndexBuilder::take_index_frame_in_parts`) made in parts that may be written
/// at once on different threads, then joined by `finish` into the very frame
/// `IndexBuilder::take_index_frame` gives, with the same first refusal.
class IndexFrameInParts {
 public:
  struct State;
  explicit IndexFrameInParts(std::unique_ptr<State> state);
  IndexFrameInParts(IndexFrameInParts&&) noexcept;
  IndexFrameInParts& operator=(IndexFrameInParts&&) noexcept;
  ~IndexFrameInParts();

  /// How many parts to write: none for an index that `finish` encodes whole.
  [[nodiscard]] std::size_t parts() const noexcept;
  /// Writes part `k` (below `parts()`), once; different parts may be written at once.
  void write_part(std::size_t k);
  /// The frame, once every part is written.
  [[nodiscard]] std::expected<core::EncodedFrame, core::FrameError> finish();

 private:
  std::unique_ptr<State> state_;
};

/// The postings of a list of filters, gathered one record at a time. A value; not safe to change
/// from two threads at once.
///
/// Added records are held per key (its label and the ids in the order given) and go into the
/// indexes' postings a key at a time when the indexes are looked at or a record is removed, so
/// that a posting is looked up once per key rather than once per record.
class IndexBuilder {
 public:
  /// One empty index per filter, in the given order.
  explicit IndexBuilder(std::vector<core::FilterDef> filters);
  /// Carries on from stored postings: `indexes[i]` is the index of `filters[i]` (as many of each).
  IndexBuilder(std::vector<core::FilterDef> filters, std::vector<core::IndexState> indexes);
  IndexBuilder(const IndexBuilder& other);
  IndexBuilder(IndexBuilder&& other) noexcept;
  IndexBuilder& operator=(const IndexBuilder& other);
  IndexBuilder& operator=(IndexBuilder&& other) noexcept;
  ~IndexBuilder();

  /// Adds a live `record` to the posting of its key in every filter's index; a deleted record adds
  /// nothing. A new key takes the record's label. Give each record once, in its final state: the
  /// builder keeps no record, so an id added again under another key stays under both.
  void add(const core::Record& record);
  /// The number of indexes records go into (as many as there are both filters and indexes), each
  /// made ready for `add_to`.
  [[nodiscard]] std::size_t ready_indexes();
  /// Adds every record of `records` as `add` does, to index `index` only (below `ready_indexes()`;
  /// any other index takes nothing). Calls for different indexes may run at once on different
  /// threads, as long as nothing else uses the builder meanwhile.
  void add_to(std::size_t index, std::span<const core::Record> records);
  /// Takes a live `record`, as the postings hold it, out of the posting of its key in every
  /// filter's index; a posting left without records goes. A deleted record takes nothing out.
  void remove(const core::Record& record);

  [[nodiscard]] const std::vector<core::FilterDef>& filters() const noexcept { return filters_; }
  /// The indexes, one per filter in the filters' order; keys with no record never appear.
  [[nodiscard]] const std::vector<core::IndexState>& indexes();
  /// Hands the indexes over, leaving the builder with none.
  [[nodiscard]] std::vector<core::IndexState> take_indexes();
  /// The indexes as `core::encode_index_frame` writes each of `take_indexes()`, one frame per
  /// filter in order, leaving the builder with none; an index that only records were added to is
  /// encoded without ever making its postings. The first encoding failure is the answer.
  [[nodiscard]] std::expected<std::vector<core::EncodedFrame>, core::FrameError> take_index_frames();
  /// The number of frames `take_index_frames` gives.
  [[nodiscard]] std::size_t index_count() const noexcept { return indexes_.size(); }
  /// Frame `i` (below `index_count()`) of `take_index_frames`, leaving index `i` empty. Calls for
  /// different indexes may run at once on different threads, as long as nothing else uses the
  /// builder meanwhile; once every index is taken the builder is used only to be dropped.
  [[nodiscard]] std::expected<core::EncodedFrame, core::FrameError> take_index_frame(std::size_t i);
  /// Frame `i` as `take_index_frame` gives it, in at most `parts` parts of about as many ids each
  /// and at least `least_ids` (a part is worth handing to another thread only when large); the
  /// same rules about calls for different indexes hold.
  [[nodiscard]] IndexFrameInParts take_index_frame_in_parts(std::size_t i, std::size_t parts,
                                                            std::size_t least_ids = std::size_t{1} << 16);

 private:
  struct Added;
  /// Moves the added records into the indexes' postings.
  void settle();
  /// Adds the live records of `records` to index `i`, which is ready.
  void add_run(std::size_t i, std::span<const core::Record> records);

  std::vector<core::FilterDef> filters_;
  std::vector<core::IndexState> indexes_;
  std::vector<Added> added_;  ///< one per index, or none when nothing waits
};

/// Where a rebuild's files go and what the version before it named.
struct IndexRebuildTarget {
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;     ///< 0 for the permissions folder
  std::uint32_t generation = 0;  ///< the storage generation the files are written under
  /// The last delta sequence number whose changes the rows hold: index-delta files up to it are
  /// already in the rebuilt indexes and are never applied to them.
  std::uint64_t built_through_seq = 0;
  /// The indexes of the version the rebuild replaces; each filter's new file starts one index
  /// generation above the highest of these for the same filter (1 when none).
  std::vector<core::IndexRef> previous;
};

/// Writes `builder`'s indexes through `write_index_files` and gives one `IndexRef` per filter, in
/// the builder's order: the filter's id and field, `fieldIds` only for a filter on two or more
/// fields, the index generation and path the file took, its checksum and size, and the target's
/// `built_through_seq`. The list replaces a manifest's `indexes` as a whole. Errors are those of
/// `write_index_files`.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::IndexRef>, EngineError>> write_rebuilt_indexes(
    Engine& engine, IndexRebuildTarget target, IndexBuilder builder);

/// Rebuilds the indexes of `filters` from every live record of `view`'s generation and writes them
/// under the view's dataset and manifest generation (see `write_rebuilt_indexes`); the rows are
/// read in pages and added to the postings on the engine's blocking pool, one page at a time.
/// `built_through_seq` is the highest `seq` of the view's delta and index-delta files, and the
/// previous indexes are the view's. A page that cannot be read is the view's error; nothing is
/// written then.
///
/// `view` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::IndexRef>, EngineError>>
rebuild_indexes_blocking(const GenerationView& view, std::vector<core::FilterDef> filters);

}  // namespace tabrix::engine
