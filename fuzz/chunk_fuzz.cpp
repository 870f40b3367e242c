// Any bytes as a chunk frame (see fuzz_support.hpp for the mode byte). A refused frame or record
// must say why; records that all read must read the same one by one and together (those read
// straight as the general way reads them), and a chunk the encoder makes of them must read back as
// the same records.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-core/storage/chunk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabrix;
  using fuzz::check;
  const fuzz::FrameInput in = fuzz::frame_input(core::FrameKind::Chunk, fuzz::as_text(data, size));

  auto chunk = core::decode_chunk(in.frame, in.expected_checksum);
  if (!chunk) {
    check(!chunk.error().to_string().empty());
    return 0;
  }
  check(chunk->json_offset == 4 + 16 * chunk->entries.size());
  auto records = core::decode_chunk_records(*chunk);
  if (!records) {
    check(!records.error().to_string().empty());
    return 0;
  }
  check(records->size() == chunk->entries.size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    auto one = core::decode_chunk_record(*chunk, i);
    check(one.has_value() && *one == (*records)[i]);
    // A record read straight reads the same the general way.
    const core::ChunkEntry& entry = chunk->entries[i];
    const std::string_view text = chunk->json_section().substr(entry.offset, entry.length);
    if (core::Record direct; core::read_written_record(text, direct)) {
      auto general = core::read_record_json(text);
      check(general.has_value() && *general == direct);
    }
  }
  check(!core::decode_chunk_record(*chunk, records->size()).has_value());

  // The records after an id are those after the last entry with that id or less.
  const std::uint64_t after = records->empty() ? 0 : records->front().record_id;
  std::size_t first_after = 0;
  for (std::size_t i = 0; i < chunk->entries.size(); ++i)
    if (chunk->entries[i].record_id <= after) first_after = i + 1;
  auto tail = core::decode_chunk_records_after(*chunk, after);
  check(tail.has_value() &&
        *tail == std::vector<core::Record>(records->begin() + static_cast<std::ptrdiff_t>(first_after), records->end()));

  bool ascending = true;
  for (std::size_t i = 1; i < records->size(); ++i)
    ascending = ascending && (*records)[i - 1].record_id <= (*records)[i].record_id;
  auto encoded = core::encode_chunk(*records);
  check(encoded.has_value() == ascending);
  if (!encoded) return 0;
  auto again = core::decode_chunk(encoded->bytes, encoded->checksum);
  check(again.has_value());
  auto records_again = core::decode_chunk_records(*again);
  check(records_again.has_value() && *records_again == *records);
  auto encoded_again = core::encode_chunk(*records_again);
  check(encoded_again.has_value() && encoded_again->bytes == encoded->bytes);
  return 0;
}
