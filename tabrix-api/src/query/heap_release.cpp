#include "tabrix-api/query/heap_release.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tabrix::api {

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tabrix::api
