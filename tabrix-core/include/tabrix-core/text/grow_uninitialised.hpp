#pragma once
// Growing a byte buffer for a writer that fills it in place (a decompressor's output), without
// zeroing bytes that are overwritten next.

#include <cstddef>
#include <string>

namespace tabrix::core {

/// Makes `out` exactly `size` bytes long, keeping its first bytes (up to its old size, or `size`
/// when that is less); the bytes past the old size hold whatever the allocation held, for the
/// caller to overwrite or cut off. False, with `out` as it was, when the memory cannot be had
/// (`size` beyond `max_size()` included).
[[nodiscard]] bool grow_uninitialised(std::string& out, std::size_t size) noexcept;

}  // namespace tabrix::core
