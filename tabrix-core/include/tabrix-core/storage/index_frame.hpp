#pragma once
// Index frames: one filter's field-index state, stored in a frame of kind `IndexBinary` (the JSON
// kind `Index` is read as well), and the index delta entries that a change of a record produces.
//
// The binary payload (all integers little-endian; a "text" is a 32-bit byte count followed by that
// many bytes of UTF-8):
//
//   filterId  u32
//   fieldId   u32
//   n         u32, then n × u32: the fieldIds in their order
//   m         u64, then m postings, each: key (text), label (text), L (u64), then L bytes holding
//             the posting's record ids in the 64-bit portable Roaring serialization
//
// Postings are written in key order (by bytes); nothing follows the last one.
//
// All functions are pure and safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {

/// Reads the fixed-size fields of a binary payload in order. Every read checks that the bytes are
/// there first; running past the end is `Truncated` and leaves the cursor where it was.
class FrameCursor {
 public:
  explicit FrameCursor(std::string_view payload) noexcept : rest_(payload) {}

  [[nodiscard]] std::expected<std::uint32_t, FrameError> read_u32();
  [[nodiscard]] std::expected<std::uint64_t, FrameError> read_u64();
  /// The next `n` bytes, valid as long as the payload.
  [[nodiscard]] std::expected<std::string_view, FrameError> read_bytes(std::uint64_t n);
  /// The bytes not yet read.
  [[nodiscard]] std::size_t remaining() const noexcept { return rest_.size(); }

 private:
  std::string_view rest_;
};

/// A text of the binary payload: its 32-bit byte count, then the bytes, which must be well-formed
/// UTF-8. Bytes that run past the end are `Truncated`; bytes that are not UTF-8 are `Index` with
/// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index
/// I" (I counted within the text).
[[nodiscard]] std::expected<std::string, FrameError> read_frame_text(FrameCursor& cursor);

/// `read_frame_text` without the copy: the text's bytes, valid as long as the payload.
[[nodiscard]] std::expected<std::string_view, FrameError> read_frame_text_view(FrameCursor& cursor);

/// Writes `state` into one frame of kind `IndexBinary`. A key or label of 4 GiB or more is refused
/// with `Index`; `Zstd` when compression fails.
[[nodiscard]] std::expected<EncodedFrame, FrameError> encode_index_frame(const IndexState& state);

/// One posting handed to the encoder without a `RecordIdSet`: its key, its label and its record
/// ids, strictly ascending.
struct PostingIds {
  std::string_view key;
  std::string_view label;
  std::span<const std::uint64_t> ids;
};

/// The frame `encode_index_frame` writes for the state with these `filter_id`, `field_id` and
/// `field_ids` whose postings are `postings` (in ascending key bytes, none without ids), with the
/// same refusals.
[[nodiscard]] std::expected<EncodedFrame, FrameError> encode_index_frame(std::uint32_t filter_id,
                                                                         std::uint32_t field_id,
                                                                         std::span<const std::uint32_t> field_ids,
                                                                         std::span<const PostingIds> postings);

/// The payload of that frame in pieces, for writers that put its postings in a part at a time:
/// the head (the filter, its fields and the number of postings that follow) ...
[[nodiscard]] std::string index_payload_head(std::uint32_t filter_id, std::uint32_t field_id,
                                             std::span<const std::uint32_t> field_ids, std::size_t postings);
/// ... then each run of postings appended in key order; the head and the runs, one after the
/// other, are the payload `encode_index_frame` compresses, and its first refusal is that of the
/// first run refused.
[[nodiscard]] std::expected<void, FrameError> append_index_postings(std::string& payload,
                                                                    std::span<const PostingIds> postings);

/// Reads an index frame of kind `IndexBinary` or `Index`. After the checks of `decode_frame` (a kind
/// other than these two is a `KindMismatch` expecting `IndexBinary`): the JSON kind is read as one
/// index-state document followed by white space only (`Json` otherwise); the binary kind field by
/// field, where anything that runs past the end is `Truncated`, a text that is not UTF-8 is `Index`,
/// record ids that do not read as a record-id set are `Zstd` with the set reader's text, and bytes
/// left after the last posting are `Index` ("5 trailing bytes"). A key given twice keeps its later
/// posting. Memory taken is bounded by the payload's size.
[[nodiscard]] std::expected<IndexState, FrameError> decode_index_frame(
    std::string_view frame, std::optional<std::uint32_t> expected_checksum = std::nullopt);

/// An index frame read for lookups: its postings' keys and labels in ascending key bytes, one per
/// key, with each posting's record ids left as their stored bytes until asked for, so that a read
/// that needs a few keys' records reads only those sets, and a posting nobody asks for costs no
/// set. It holds the frame's decompressed payload and one offset per posting, which is a small
/// part of what the decoded `IndexState` of a many-keyed index weighs.
///
/// A value: copies are independent. Safe to read from several threads at once.
class IndexFilePostings {
 public:
  IndexFilePostings() = default;

  /// Reads `frame` with every check of `decode_index_frame` and its errors, in the same order: the
  /// record ids of every posting are checked as the set reader checks them (and refused with its
  /// text), so that asking for them later cannot fail on their bytes. A key given twice keeps its
  /// later posting; postings written out of key order are put in order. Memory taken is bounded by
  /// the payload's size.
  [[nodiscard]] static std::expected<IndexFilePostings, FrameError> read(
      std::string_view frame, std::optional<std::uint32_t> expected_checksum = std::nullopt);
  /// The postings of `state` as the frame `encode_index_frame` writes for it reads back; refused as
  /// that writer refuses.
  [[nodiscard]] static std::expected<IndexFilePostings, FrameError> of_state(const IndexState& state);

  [[nodiscard]] std::uint32_t filter_id() const noexcept { return filter_id_; }
  [[nodiscard]] std::uint32_t field_id() const noexcept { return field_id_; }
  [[nodiscard]] const std::vector<std::uint32_t>& field_ids() const noexcept { return field_ids_; }
  /// The index with these fields and no postings: what the checks of an index's filter read.
  [[nodiscard]] IndexState head() const;

  /// The number of postings.
  [[nodiscard]] std::size_t size() const noexcept { return offsets_.size(); }
  /// Posting `at`'s key, label and record ids (`at` < `size()`); the views last as long as this
  /// object. Postings are numbered in ascending key bytes.
  [[nodiscard]] std::string_view key(std::size_t at) const noexcept;
  [[nodiscard]] std::string_view label(std::size_t at) const noexcept;
  [[nodiscard]] std::expected<RecordIdSet, FrameError> ids(std::size_t at) const;
  /// Adds posting `at`'s record ids to `into`; `into` is unchanged when they cannot be read.
  [[nodiscard]] std::expected<void, FrameError> add_ids(std::size_t at, RecordIdSet& into) const;
  /// The number of the first posting whose key is not less than `key` (`size()` when none is).
  [[nodiscard]] std::size_t lower_bound(std::string_view key) const noexcept;
  /// The number of the posting of `key`, if there is one.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view key) const noexcept;
  /// The bytes this object holds: its payload and offsets.
  [[nodiscard]] std::size_t held_bytes() const noexcept;
  /// Every posting with its record ids read: what `decode_index_frame` gives for the same frame.
  [[nodiscard]] std::expected<IndexState, FrameError> state() const;

 private:
  [[nodiscard]] static std::expected<IndexFilePostings, FrameError> of_payload(std::string payload);
  void put_in_order();
  [[nodiscard]] std::string_view ids_bytes(std::size_t at) const noexcept;

  std::uint32_t filter_id_ = 0;
  std::uint32_t field_id_ = 0;
  std::vector<std::uint32_t> field_ids_;
  std::string payload_;                //!< the frame's payload, decompressed
  std::vector<std::size_t> offsets_;  //!< where each posting's key begins in `payload_`, by key
};

/// The change of `filter`'s index when record `record_id` goes from `previous` to `next` (null for
/// no version: the record did not exist before, or does not after). A version's key text is
/// `key_cells_text` over the filter's `fields` (each field in its value type's text mode) when the
/// filter is on a combination, else `cell_text` of its one field in the filter's value type; a
/// missing value gives the empty text. Nothing when both versions are null or both key texts are
/// equal, whatever the labels. The label is the next version's `key_values_text` (or `value_text`
/// of the one field), empty with no next version; `filter_id` is set only for a filter with two or
/// more `fields`. Case folding is not applied.
[[nodiscard]] std::optional<IndexDeltaEntry> index_delta_entry(const Record* previous, const Record* next,
                                                               std::uint64_t record_id, const FilterDef& filter);

/// The key text `index_delta_entry` gives `version` for `filter`.
[[nodiscard]] std::string index_key_text(const Record& version, const FilterDef& filter);
/// The label `index_delta_entry` gives `version` as the next version for `filter`.
[[nodiscard]] std::string index_label_text(const Record& version, const FilterDef& filter);

}  // namespace tabrix::core
