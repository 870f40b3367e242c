#pragma once
// Where the rows of an import, an append or a reload are cut into chunk files. A chunk holds a
// count of records or, for wide rows, about a size: a chunk of the full count of rows of 100 kB
// would hold hundreds of megabytes, which its writer, every reader of the chunk and the uploads
// that are written at once would each hold whole.

#include <cstddef>
#include <string_view>

#include "tabrix-core/storage/record.hpp"

namespace tabrix::engine {

/// About the bytes of values after which a chunk is cut whatever its count.
inline constexpr std::size_t kChunkCutBytes = std::size_t{4} << 20;

/// About the bytes that `record`'s values take: each text's bytes and 8 for any other value, so
/// that summing it costs no encoding. Safe from any thread.
[[nodiscard]] inline std::size_t record_cut_bytes(const core::Record& record) noexcept {
  std::size_t bytes = 0;
  for (const auto& entry : record.fields) bytes += 8 + entry.second.if_text().value_or(std::string_view()).size();
  return bytes;
}

}  // namespace tabrix::engine
