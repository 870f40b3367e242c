#pragma once
// Chunk frames: the records of a dataset generation, stored in frames of kind `Chunk` so that one
// record can be read without reading the others.
//
// The payload (all integers little-endian):
//
//   offset 0       4 bytes       N, the number of records
//   offset 4       16 × N bytes  entry i: record id (8 bytes), offset (4), length (4)
//   offset 4+16N   rest          the JSON section
//
// Entry i names the byte range [offset, offset + length) of record i's compact JSON inside the JSON
// section (offsets count from the section's start). Each record's JSON is followed by one line feed
// that its length leaves out, and records follow each other in entry order. Entries are in
// ascending record id, which `decode_chunk_records_after` relies on.
//
// All functions are pure and safe to call from any thread; a DecodedChunk may be read from several
// threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/record.hpp"

namespace tabrix::core {

/// Where one record's JSON lies in a chunk's JSON section.
struct ChunkEntry {
  std::uint64_t record_id = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

/// A chunk whose table has been read; its records are read on demand. Copies share the payload.
struct DecodedChunk {
  std::vector<ChunkEntry> entries;
  std::shared_ptr<const std::string> payload;  ///< the decompressed payload, table included
  std::size_t json_offset = 0;                 ///< where the JSON section starts in `payload`

  /// The JSON section: the payload after the table.
  [[nodiscard]] std::string_view json_section() const noexcept;
};

/// Writes `records` into one chunk frame. The records must be in ascending record id (equal ids
/// next to each other are taken); records out of order are refused with `Json`, as is a chunk
/// with 2^32 records or more or a JSON section that would reach 4 GiB. `Zstd` when compression
/// fails.
[[nodiscard]] std::expected<EncodedFrame, FrameError> encode_chunk(std::span<const Record> records);

/// The payload `encode_chunk` compresses into its frame, with the same refusals but never `Zstd`:
/// `encode_chunk(r)` is `encode_frame(FrameKind::Chunk, *chunk_payload(r))`.
[[nodiscard]] std::expected<std::string, FrameError> chunk_payload(std::span<const Record> records);

/// The JSON of a run of a chunk's records, written apart from the rest of the payload so that the
/// runs of one chunk can be written on several threads at once: each record's compact JSON
/// followed by a line feed, and each record's length without it.
struct ChunkJsonPart {
  std::string json;
  std::vector<std::size_t> lengths;
};

/// The part of `records`, with no check at all (`chunk_payload_of_parts` makes them).
[[nodiscard]] ChunkJsonPart chunk_json_part(std::span<const Record> records);

/// `chunk_payload(records)`, refusals included, from `parts[k] = chunk_json_part(run k)` of
/// consecutive runs of `records` that together are all of them, in order.
[[nodiscard]] std::expected<std::string, FrameError> chunk_payload_of_parts(std::span<const Record> records,
                                                                           std::span<const ChunkJsonPart> parts);

/// Checks the frame as `decode_frame` does (kind `Chunk`) and reads its table: a payload shorter
/// than 4 bytes, or than the table its count announces, is `Truncated`. Entries are not checked
/// against the JSON section here; a bad entry fails only when its record is read.
[[nodiscard]] std::expected<DecodedChunk, FrameError> decode_chunk(
    std::string_view frame, std::optional<std::uint32_t> expected_checksum = std::nullopt);

/// The record of entry `index`. A range that wraps or runs past the JSON section, or an index past
/// the last entry, is `Truncated`; JSON that does not read as a record, or is followed inside its
/// range by anything but space, tab, line feed or carriage return, is `Json`.
[[nodiscard]] std::expected<Record, FrameError> decode_chunk_record(const DecodedChunk& chunk, std::size_t index);

/// The same read into `out`, which must be a value-initialised record (as a fresh element of the
/// caller's list is): a walk over many records reads each where it is kept, never moving it. On
/// failure `out` holds whatever was read before it.
[[nodiscard]] std::expected<void, FrameError> decode_chunk_record_into(const DecodedChunk& chunk, std::size_t index,
                                                                       Record& out);

/// The text of entry `index`'s record, without its line feed; nothing where `decode_chunk_record`
/// answers `Truncated` for its range or index.
[[nodiscard]] std::optional<std::string_view> chunk_record_text(const DecodedChunk& chunk, std::size_t index) noexcept;

/// Every record in entry order, or the first failure.
[[nodiscard]] std::expected<std::vector<Record>, FrameError> decode_chunk_records(const DecodedChunk& chunk);

/// The records whose entries lie after the last entry with a record id of `after` or less, in entry
/// order (for a chunk in ascending order, exactly the records with a greater id), or the first
/// failure.
[[nodiscard]] std::expected<std::vector<Record>, FrameError> decode_chunk_records_after(const DecodedChunk& chunk,
                                                                                      std::uint64_t after);

}  // namespace tabrix::core
