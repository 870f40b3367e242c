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

/// Encodes `part` (ascending ids) as the chunk frame numbered `n` of `generation`, named
/// "gen{generation}/chunks/{n}.bin" (relative to the dataset folder), hands it to `keep(path, frame)`,
/// which stores it, and gives its entry of the manifest's chunk list.
template <class Keep>
core::ChunkRef encode_chunk_file(std::span<const core::Record> part, std::size_t n, std::uint32_t generation,
                                 Keep&& keep) {
  core::EncodedFrame frame = core::encode_chunk(part).value();
  std::string path = "gen" + std::to_string(generation) + "/chunks/" + std::to_string(n) + ".bin";
  core::ChunkRef ref{path, frame.checksum, part.size(), frame.bytes.size(), part.front().record_id,
                     part.back().record_id};
  keep(path, std::move(frame));
  return ref;
}

/// Encodes `records` (ascending ids) into chunk frames of at most `per_chunk` records each, numbered
/// from 0 (see `encode_chunk_file`). Gives the manifest's chunk list, in the same order.
template <class Keep>
std::vector<core::ChunkRef> encode_chunks(std::span<const core::Record> records, std::size_t per_chunk,
                                          std::uint32_t generation, Keep&& keep) {
  std::vector<core::ChunkRef> chunks;
  for (std::size_t at = 0; at < records.size(); at += per_chunk)
    chunks.push_back(encode_chunk_file(records.subspan(at, std::min(per_chunk, records.size() - at)), chunks.size(),
                                       generation, keep));
  return chunks;
}

}  // namespace tabrix::bench
