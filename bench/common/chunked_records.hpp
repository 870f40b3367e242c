#pragma once
// Records laid into a generation's chunk frames the way a reload stores them, for benches that
// need a large stored dataset without running an import.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "run_awaitable.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/document_store.hpp"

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

/// Stores records 1 to `count`, each made by `make(id)` in id order, as the chunk frames of
/// `manifest`'s generation in the folder of (tenant, dataset) of `store`, `per_chunk` to a chunk and
/// one chunk at a time, so that the records are never all held at once. Sets the manifest's
/// chunks, record count, next record id and next sequence number (no delta files). False when a
/// frame could not be stored.
template <class Make>
bool store_record_chunks(boost::asio::io_context& io, const store::DocumentStore& store, std::uint64_t tenant,
                         std::uint64_t dataset, core::DatasetManifest& manifest, std::uint64_t count,
                         std::size_t per_chunk, Make&& make) {
  bool stored = true;
  const auto keep = [&](const std::string& path, core::EncodedFrame frame) {
    stored = stored &&
             run_until_answered(io, store.put_object(engine::dataset_subpath(tenant, dataset, path), std::move(frame.bytes)))
                 .has_value();
  };
  std::vector<core::Record> part;
  for (std::uint64_t first = 1; first <= count; first += per_chunk) {
    part.clear();
    for (std::uint64_t id = first; id < first + per_chunk && id <= count; ++id) part.push_back(make(id));
    manifest.chunks.push_back(encode_chunk_file(part, manifest.chunks.size(), manifest.generation, keep));
  }
  manifest.record_count = count;
  manifest.next_record_id = count + 1;
  manifest.next_seq = 1;
  return stored;
}

}  // namespace tabrix::bench
