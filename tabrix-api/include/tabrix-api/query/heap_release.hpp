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
// engine's caches; with its free pages given back it peaked at 238 MB and held 90 MB.
//
// Giving pages back costs the next query that takes them: the kernel hands out zeroed pages one
// fault at a time, and a join over a million rows touches some 500 MB of them, which made it half
// again as slow when every query met fresh pages (bench/tabrix-server/stored_query_http.py). glibc
// left to itself does that on every query: it maps each block past a few tens of MB on its own and
// unmaps it once freed, and unmaps a thread's whole heap once that is free; a thread's own heap holds
// no block over 64 MB either. So the serving program's heaps hold what they free, its blocks of 4 MB
// and more come from a kept range of their own (large_blocks.hpp), and it gives the free pages back
// once it has been quiet for a while: a stream of queries keeps its pages, and an idle program is
// down to what it holds within about two seconds of its last answer.
//
// With one heap for every thread, a query's workers waited on its lock for each row and group they
// made: through the program, four workers took 0.97 of one worker's time at the median query. Each
// heap also holds its own free space, so the program's peak grows with their number: over the
// benchmark's 77 queries on four workers (bench/tabrix-server/stored_query_http.py) one heap
// peaked at 626 MB, two with the kept range at 822 MB and 1.89× DuckDB's four threads at the
// median (2.18× with one), four at 998 MB and 1.94×, eight at 1,316 MB and 2.00×.

#include <chrono>
#include <cstddef>

namespace tabrix::api {

/// How many heaps the serving program's threads share; how often it looks whether it has been
/// quiet, and how much CPU time it may have used in that time to count as quiet.
inline constexpr int kServingHeaps = 2;
inline constexpr std::chrono::milliseconds kServingHeapReleasePeriod{1000};
inline constexpr std::chrono::milliseconds kServingQuietCpu{20};

/// Makes the threads of the process share `kServingHeaps` heaps that keep what they free (no block
/// mapped on its own, no heap top handed back on a free); does nothing where the C library has no
/// such settings, or under AddressSanitizer, whose heap is its own. Call before the process starts
/// its threads.
void share_serving_heaps() noexcept;

/// When the serving program gives its free heap back: after a period of `kServingHeapReleasePeriod`
/// in which it used less than `kServingQuietCpu` of CPU time, once per stretch of work before it
/// (a quiet program has nothing new to give back, and the walk is not free).
class QuietHeapRelease {
 public:
  /// Told the process's CPU time at the end of each period; whether to give the heap back now.
  bool period_ended(std::chrono::nanoseconds cpu_time) noexcept;
  /// Told the CPU time once the heap was given back, so that the walk's own time is not taken for work.
  void released(std::chrono::nanoseconds cpu_time) noexcept { last_ = cpu_time; }

 private:
  std::chrono::nanoseconds last_{0};
  bool worked_ = true;
};

/// The CPU time of every thread of the process so far.
std::chrono::nanoseconds process_cpu_time() noexcept;

/// A Workbench run of a script text at least this long gives the freed heap back when it ends.
inline constexpr std::size_t kReleaseHeapAfterScriptBytes = std::size_t{1} << 20;

/// Gives the free pages of every heap of the process back to the system (glibc's `malloc_trim`);
/// does nothing where the C library has no such call. Blocks for as long as the walk takes (up to
/// a tenth of a second per gigabyte of heap): call it from the blocking pool. Safe from any thread.
void release_free_heap() noexcept;

}  // namespace tabrix::api
