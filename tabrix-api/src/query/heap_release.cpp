#include "tabrix-api/query/heap_release.hpp"

#include <ctime>

#include "tabrix-api/query/large_blocks.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own call; g++ ships no header that declares it.
extern "C" void __sanitizer_purge_allocator();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tabrix::api {

void release_free_heap() noexcept {
  // Under AddressSanitizer the heap is the sanitizer's own, with freed blocks held in quarantine;
  // glibc's trim would find nothing of it.
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
  release_large_blocks();
}

void share_serving_heaps() noexcept {
#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
  mallopt(M_ARENA_MAX, kServingHeaps);
  // A heap of a thread other than the first is unmapped once it is free, unless the room it leaves
  // is short of this pad: a whole heap's worth keeps it for the next query.
  mallopt(M_TOP_PAD, 64 << 20);
  // The largest block glibc lets come from the heap rather than a mapping of its own, and the free
  // top it lets stand: both far past any block a query takes, so that freed memory stays for the
  // next query until the quiet release gives its pages back.
  constexpr int kKept = 1 << 30;
  mallopt(M_MMAP_THRESHOLD, kKept);
  mallopt(M_TRIM_THRESHOLD, kKept);
#endif
}

bool QuietHeapRelease::period_ended(std::chrono::nanoseconds cpu_time) noexcept {
  const bool quiet = cpu_time - last_ < kServingQuietCpu;
  last_ = cpu_time;
  if (!quiet) {
    worked_ = true;
    return false;
  }
  const bool release = worked_;
  worked_ = false;
  return release;
}

std::chrono::nanoseconds process_cpu_time() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds{0};
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

}  // namespace tabrix::api
