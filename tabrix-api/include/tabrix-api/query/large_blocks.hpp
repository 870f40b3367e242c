#pragma once
// The serving program's large blocks, kept apart from glibc's heaps so that its threads can each
// have a heap of their own.
//
// Worker threads that share one heap wait on its lock for every row and group they make or free;
// at four workers a filtered count took twice as long as at one. With a heap per thread that wait
// is gone, but glibc gives a thread's own heap no block over 64 MB: it maps each such block on its
// own and unmaps it when freed, so a join over a million rows met fresh zeroed pages on every run
// (half again as slow). Blocks of `kLargeBlockBytes` and more therefore come from one reserved
// range of address space instead, whose freed blocks are kept, merged with free neighbours and
// reused, until `release_large_blocks` gives their pages back once the program is quiet.
//
// Only the serving programs route their `operator new` here (serving_new.cpp beside them); in any
// other program `large_block_take` is never called and `release_large_blocks` finds nothing.

#include <cstddef>

namespace tabrix::api {

/// Blocks asked of `operator new` at least this large are taken from the kept range.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{4} << 20;

/// A block of at least `bytes` (≥ `kLargeBlockBytes`), aligned to 64 bytes, from the kept range;
/// null where the range could not be reserved or is used up, so that the caller takes it from the
/// C library instead. Safe from any thread.
void* large_block_take(std::size_t bytes) noexcept;

/// Whether `block` came from `large_block_take`; if so it is kept for reuse. Safe from any thread.
bool large_block_give(void* block) noexcept;

/// Gives the pages of every kept free block back to the system; the address range stays reserved
/// for reuse. Safe from any thread.
void release_large_blocks() noexcept;

}  // namespace tabrix::api
