#pragma once
// Giving the memory a long script's run freed back to the system once the run is over.
//
// Parsing, binding and running a script allocate some sixteen bytes per byte of its text, in many
// small blocks, and freeing them does not shrink the process: glibc hands memory back only from
// the very top of a heap, and a run's blocks lie among longer-lived ones, in the heaps of the
// threads that ran it. So the memory of three concurrent runs of a 2 MB script stayed held after
// they ended. glibc's `malloc_trim` walks every heap and gives the whole free pages inside it
// back; its cost grows with the size of the heaps, not with what the run freed, so it is paid
// only after runs whose text is long enough to have freed much.

#include <cstddef>

namespace tabrix::api {

/// A Workbench run of a script text at least this long gives the freed heap back when it ends.
inline constexpr std::size_t kReleaseHeapAfterScriptBytes = std::size_t{1} << 20;

/// Gives the free pages of every heap of the process back to the system (glibc's `malloc_trim`);
/// does nothing where the C library has no such call. Blocks for as long as the walk takes (up to
/// a tenth of a second per gigabyte of heap): call it from the blocking pool. Safe from any thread.
void release_free_heap() noexcept;

}  // namespace tabrix::api
