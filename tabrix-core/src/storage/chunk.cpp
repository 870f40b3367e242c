/*
 * Packs records into the payload of a chunk frame and reads them back. A payload is a record
 * count, a table with each record's id, offset and length, and then the records as JSON lines. It
 * can be written in one go or joined from JSON parts made beforehand, with the same checks on ids
 * and sizes. Decoding a chunk reads only the table; a record's JSON is parsed when asked for by
 * index. Writers insist on ascending ids because reading from a given id onwards relies on a
 * binary search.
 */
#include "tabrix-core/storage/chunk.hpp"
#include "storage/little_endian.hpp"

#include <algorithm>
#include <limits>

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using le::pass_on;

// An entry is 8 bytes of id, 4 of offset and 4 of length, little-endian, so the JSON of a chunk of
// 3 records starts at byte 4 + 3 * 16 = 52.
constexpr std::size_t kCountBytes = 4;
constexpr std::size_t kEntryBytes = 16;

// Refusals by the writers travel as JSON errors with only the message set, so their text starts
// with "json: ".
std::unexpected<FrameError> refuse_records(std::string message) {
  json::Error error;
  error.message = std::move(message);
  return std::unexpected(FrameError::json(std::move(error)));
}

// `first` must not exceed the number of entries, or the size to reserve would wrap around. One
// record that fails to decode fails the whole list.
std::expected<std::vector<Record>, FrameError> records_from(const DecodedChunk& chunk, std::size_t first) {
  std::vector<Record> records;
  records.reserve(chunk.entries.size() - first);
  for (std::size_t i = first; i < chunk.entries.size(); ++i)
    if (auto r = decode_chunk_record_into(chunk, i, records.emplace_back()); !r) return pass_on(std::move(r).error());
  return records;
}

}  // namespace

std::string_view DecodedChunk::json_section() const noexcept {
  if (!payload) return {};
  // substr throws when it starts past the end, which would end the program in a noexcept function;
  // the clamp gives an empty section instead.
  return std::string_view(*payload).substr(std::min(json_offset, payload->size()));
}

std::expected<std::string, FrameError> chunk_payload(std::span<const Record> records) {
  if (records.size() > std::numeric_limits<std::uint32_t>::max())
    return refuse_records("a chunk holds fewer than 4294967296 records");
  // The records are written straight after room for the table, which is filled in as they go, so
  // that the JSON section is never copied.
  const std::size_t table_end = kCountBytes + kEntryBytes * records.size();
  std::string payload;
  // 128 bytes a record is only a first guess at the room; longer records make the string grow.
  payload.reserve(table_end + 128 * records.size());
  le::append(payload, records.size(), 4);
  payload.resize(table_end);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    // Equal ids next to each other pass; only a step down is refused. Nothing is sorted here, so
    // the caller must do that.
    if (i > 0 && record.record_id < records[i - 1].record_id)
      return refuse_records("the records of a chunk must be in ascending record id");
    // Offsets count from the start of the JSON section, and lengths leave out the line feed: after
    // a first record of 90 bytes, the second has offset 91.
    const std::size_t offset = payload.size() - table_end;
    write_record_json(record, payload);
    const std::size_t length = payload.size() - table_end - offset;
    // The section must stay addressable by 32-bit offsets, its last line feed included.
    if (offset + length >= std::numeric_limits<std::uint32_t>::max())
      return refuse_records("the JSON section of a chunk must stay below 4 GiB");
    payload.push_back('\n');
    // The address is taken anew for each record, after its JSON is appended, because appending may
    // move the string's memory.
    char* entry = payload.data() + kCountBytes + kEntryBytes * i;
    le::store(entry, record.record_id, 8);
    le::store(entry + 8, offset, 4);
    le::store(entry + 12, length, 4);
  }
  return payload;
}

// Keeps lengths but no offsets, since those depend on the parts that come before. Nothing is
// checked here; order and size are judged when the parts are joined.
ChunkJsonPart chunk_json_part(std::span<const Record> records) {
  ChunkJsonPart part;
  part.json.reserve(128 * records.size());
  part.lengths.reserve(records.size());
  for (const Record& record : records) {
    const std::size_t offset = part.json.size();
    write_record_json(record, part.json);
    part.lengths.push_back(part.json.size() - offset);
    part.json.push_back('\n');
  }
  return part;
}

// The ids come from `records` and the lengths from `parts`, matched by position alone, so the
// parts must hold the JSON of these very records in this order.
std::expected<std::string, FrameError> chunk_payload_of_parts(std::span<const Record> records,
                                                             std::span<const ChunkJsonPart> parts) {
  if (records.size() > std::numeric_limits<std::uint32_t>::max())
    return refuse_records("a chunk holds fewer than 4294967296 records");
  std::size_t json_bytes = 0;
  for (const ChunkJsonPart& part : parts) json_bytes += part.json.size();
  const std::size_t table_end = kCountBytes + kEntryBytes * records.size();
  std::string payload;
  payload.reserve(table_end + json_bytes);
  le::append(payload, records.size(), 4);
  payload.resize(table_end);
  // The checks of `chunk_payload`, record by record in the same order, so that the same record is
  // refused for the same reason.
  std::size_t i = 0;
  std::size_t offset = 0;
  for (const ChunkJsonPart& part : parts) {
    for (const std::size_t length : part.lengths) {
      // The table has room for records.size() entries, so this must come before the record is
      // looked up and its entry written.
      if (i >= records.size()) return refuse_records("the parts of a chunk hold more records than the chunk");
      const Record& record = records[i];
      if (i > 0 && record.record_id < records[i - 1].record_id)
        return refuse_records("the records of a chunk must be in ascending record id");
      if (offset + length >= std::numeric_limits<std::uint32_t>::max())
        return refuse_records("the JSON section of a chunk must stay below 4 GiB");
      char* entry = payload.data() + kCountBytes + kEntryBytes * i;
      le::store(entry, record.record_id, 8);
      le::store(entry + 8, offset, 4);
      le::store(entry + 12, length, 4);
      // The 1 is the line feed, and the offset runs on across parts: lengths 90 and 50 give
      // offsets 0 and 91, and the next record starts at 142.
      offset += length + 1;
      ++i;
    }
    payload += part.json;
  }
  // Entries never reached would otherwise stay zero and pass for records with id 0 and empty text.
  if (i != records.size()) return refuse_records("the parts of a chunk hold fewer records than the chunk");
  return payload;
}

std::expected<EncodedFrame, FrameError> encode_chunk(std::span<const Record> records) {
  auto payload = chunk_payload(records);
  if (!payload) return pass_on(std::move(payload).error());
  return encode_frame(FrameKind::Chunk, *payload);
}

// Offsets and lengths are taken over as stored; chunk_record_text checks them when a record is
// asked for, so one bad entry does not keep the others from being read.
std::expected<DecodedChunk, FrameError> decode_chunk(std::string_view frame,
                                                     std::optional<std::uint32_t> expected_checksum) {
  auto payload = decode_frame(FrameKind::Chunk, frame, expected_checksum);
  if (!payload) return pass_on(std::move(payload).error());
  if (payload->size() < kCountBytes) return std::unexpected(FrameError::truncated());
  const std::uint64_t count = le::load(payload->data(), 4);
  // At most 16 × (2^32 − 1) + 4: no overflow in 64 bits, and the table must be there before any of
  // it is allocated.
  const std::uint64_t table_end = kCountBytes + kEntryBytes * count;
  if (payload->size() < table_end) return std::unexpected(FrameError::truncated());

  DecodedChunk chunk;
  chunk.entries.reserve(static_cast<std::size_t>(count));
  for (std::size_t at = kCountBytes; at < table_end; at += kEntryBytes) {
    chunk.entries.push_back({le::load(payload->data() + at, 8), static_cast<std::uint32_t>(le::load(payload->data() + at + 8, 4)),
                             static_cast<std::uint32_t>(le::load(payload->data() + at + 12, 4))});
  }
  chunk.json_offset = static_cast<std::size_t>(table_end);
  // The text is moved away only after the table has been read from it. Copies of the pointer share
  // this one text.
  chunk.payload = std::make_shared<const std::string>(std::move(*payload));
  return chunk;
}

std::expected<Record, FrameError> decode_chunk_record(const DecodedChunk& chunk, std::size_t index) {
  Record record;
  if (auto r = decode_chunk_record_into(chunk, index, record); !r) return pass_on(std::move(r).error());
  return record;
}

// The view points into the chunk's payload and is valid only while that lives.
std::optional<std::string_view> chunk_record_text(const DecodedChunk& chunk, std::size_t index) noexcept {
  if (index >= chunk.entries.size()) return std::nullopt;
  const ChunkEntry& entry = chunk.entries[index];
  const std::uint32_t end = entry.offset + entry.length;  // wraps in 32 bits, as stored
  const std::string_view section = chunk.json_section();
  // Offset 4294967290 with length 10 wraps to an end of 4, below the offset, and is refused;
  // without the first test it would pass as a small end.
  if (end < entry.offset || end > section.size()) return std::nullopt;
  return section.substr(entry.offset, entry.length);
}

std::expected<void, FrameError> decode_chunk_record_into(const DecodedChunk& chunk, std::size_t index, Record& out) {
  const std::optional<std::string_view> found = chunk_record_text(chunk, index);
  if (!found) return std::unexpected(FrameError::truncated());
  // As `read_record_json` reads a record's text, but into its place; the writer's own form first.
  const std::string_view text = *found;
  if (read_written_record(text, out)) return {};
  // The first reader may have set some fields before giving up, so the general reader starts from
  // an empty record.
  out = Record{};
  json::TextSource source(text);
  if (auto r = json::read_json(source, out); !r) return std::unexpected(FrameError::json(std::move(r).error()));
  if (auto r = source.finish(); !r) return std::unexpected(FrameError::json(std::move(r).error()));
  return {};
}

std::expected<std::vector<Record>, FrameError> decode_chunk_records(const DecodedChunk& chunk) {
  return records_from(chunk, 0);
}

std::expected<std::vector<Record>, FrameError> decode_chunk_records_after(const DecodedChunk& chunk,
                                                                          std::uint64_t after) {
  // Binary search written out: a stored table out of order must give some position, never
  // undefined behaviour.
  std::size_t low = 0;
  std::size_t high = chunk.entries.size();
  // Ends at the first entry with an id above `after`. For ids 3, 5, 5, 8 and `after` 5, `low` goes
  // from 0 to 3, so only record 8 is decoded. If no id is larger, `low` reaches the number of
  // entries and the list is empty.
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (chunk.entries[mid].record_id <= after)
      low = mid + 1;
    else
      high = mid;
  }
  return records_from(chunk, low);
}

}  // namespace tabrix::core
