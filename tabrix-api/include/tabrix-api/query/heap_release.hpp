#pragma once
// Giving the memory a long script's run freed back to the system once the run is over, and the
// serving program's heaps back every two seconds.
//
// Parsing, binding and running a script allocate some sixteen bytes per byte of its text, in many
// small blocks, and freeing them does not shrink the process: glibc hands memory back only from
// the very top of a heap, and a run's blocks lie among longer-lived ones, in the heaps of the
// threads that ran it. So the memory of three concurrent runs of a 2 MB script stayed held after
// they ended. glibc's `malloc_trim` walks every heap and gives the whole free pages inside it
// back; its cost grows with the size of the heaps, not with what the run freed, so it is paid
// only after runs whose text is long enough to have freed much.
//
// A server's requests leave the same behind: glibc gives each thread that contends for a heap a new
// one (up to eight per core), and the free space of each stays held. After 16 clients' queries over
// a 200,000-row dataset the program peaked at 388 MB and held 334 MB once idle, 25 MB of it in the
// engine's caches; with four heaps and their free pages given back every two seconds it peaked at
// 238 MB and held 90 MB, the queries as fast (bench/tabrix-server/stored_query_http.py).

#include <chrono>
#include <cstddef>

namespace tabrix::api {

/// How many heaps the serving program's threads share, and how often it gives their free pages back.
inline constexpr int kServingHeaps = 4;
inline constexpr std::chrono::seconds kServingHeapReleasePeriod{2};

/// Makes the threads of the process share `kServingHeaps` heaps; does nothing where the C
/// library has no such setting, or under AddressSanitizer, whose heap is its own. Call before the
/// process starts its threads.
void share_serving_heaps() noexcept;

/// A Workbench run of a script text at least this long gives the freed heap back when it ends.
inline constexpr std::size_t kReleaseHeapAfterScriptBytes = std::size_t{1} << 20;

/// Gives the free pages of every heap of the process back to the system (glibc's `malloc_trim`);
/// does nothing where the C library has no such call. Blocks for as long as the walk takes (up to
/// a tenth of a second per gigabyte of heap): call it from the blocking pool. Safe from any thread.
void release_free_heap() noexcept;

}  // namespace tabrix::api
