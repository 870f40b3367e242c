#include "tabrix-api/query/heap_release.hpp"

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
}

void share_serving_heaps() noexcept {
#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
  mallopt(M_ARENA_MAX, kServingHeaps);
#endif
}

}  // namespace tabrix::api
