#pragma once
// Records laid into a generation's chunk frames the way a reload stores them, for benches that
// need a large stored dataset without running an import.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/record.hpp"

namespace tabrix::bench {

/// Encodes `records` (ascending ids) into chunk frames of at most `per_chunk` records each, named
/// "gen{generation}/chunks/{n}.bin" (relative to the dataset folder, n from 0), and hands each to
/// `keep(path, frame)` in order, which stores it. Gives the manifest's chunk list, in the same order.
template <class Keep>
std::vector<core::ChunkRef> encode_chunks(std::span<const core::Record> records, std::size_t per_chunk,
                                          std::uint32_t generation, Keep&& keep) {
  std::vector<core::ChunkRef> chunks;
  for (std::size_t at = 0; at < records.size(); at += per_chunk) {
    const std::span<const core::Record> part = records.subspan(at, std::min(per_chunk, records.size() - at));
    core::EncodedFrame frame = core::encode_chunk(part).value();
    std::string path = "gen" + std::to_string(generation) + "/chunks/" + std::to_string(chunks.size()) + ".bin";
    chunks.push_back({path, frame.checksum, part.size(), frame.bytes.size(), part.front().record_id,
                      part.back().record_id});
    keep(path, std::move(frame));
  }
  return chunks;
}

}  // namespace tabrix::bench
