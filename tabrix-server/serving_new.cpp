// The serving programs' `operator new` and `operator delete`: large blocks from the kept range
// (large_blocks.hpp), everything else from the C library as the standard ones do. Linked into the
// programs alone, not into the libraries their tests run in process.
#include <cstdlib>
#include <new>

#include "tabrix-api/query/large_blocks.hpp"

// The sanitizers bring operator new and delete of their own, which must stay theirs.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

// Replaces the global allocation operators, their array, aligned and nothrow forms included, so
// that they all meet in two functions: `take` hands out a block and `give` returns it. Nothing
// here records where a block came from: `give` asks the kept range first and frees what that does
// not claim. Both halves must therefore be replaced together, or a kept block could reach a plain
// `free`.
constexpr std::size_t kKeptAlignment = 64;

void* take(std::size_t bytes, std::size_t alignment) {
  // An alignment of 128 skips the kept range whatever the size; a null from the range falls
  // through to the C library.
  if (bytes >= tabrix::api::kLargeBlockBytes && alignment <= kKeptAlignment) {
    if (void* block = tabrix::api::large_block_take(bytes)) return block;
  }
  // `malloc(0)` may return null, which the loop below would take for exhausted memory.
  if (bytes == 0) bytes = 1;
  for (;;) {
    void* block = nullptr;
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      block = std::malloc(bytes);
    } else if (::posix_memalign(&block, alignment, bytes) != 0) {
      // A failed `posix_memalign` need not leave `block` null.
      block = nullptr;
    }
    if (block != nullptr) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    // The handler is expected to free memory, install another handler or throw; when it returns,
    // the allocation is tried again.
    handler();
  }
}

// Catches whatever the handler throws as well, since an exception leaving a `noexcept` function
// would end the program.
void* take_or_null(std::size_t bytes, std::size_t alignment) noexcept {
  try {
    return take(bytes, alignment);
  } catch (...) {
    return nullptr;
  }
}

void give(void* block) noexcept {
  if (block == nullptr || tabrix::api::large_block_give(block)) return;
  // `free` takes blocks of `malloc` and `posix_memalign` alike, so the deletes below can ignore
  // size and alignment.
  std::free(block);
}

constexpr std::size_t plain = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

void* operator new(std::size_t bytes) { return take(bytes, plain); }
void* operator new[](std::size_t bytes) { return take(bytes, plain); }
void* operator new(std::size_t bytes, std::align_val_t a) { return take(bytes, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t bytes, std::align_val_t a) { return take(bytes, static_cast<std::size_t>(a)); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return take_or_null(bytes, plain); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return take_or_null(bytes, plain); }
void* operator new(std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take_or_null(bytes, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take_or_null(bytes, static_cast<std::size_t>(a));
}

void operator delete(void* block) noexcept { give(block); }
void operator delete[](void* block) noexcept { give(block); }
void operator delete(void* block, std::size_t) noexcept { give(block); }
void operator delete[](void* block, std::size_t) noexcept { give(block); }
void operator delete(void* block, std::align_val_t) noexcept { give(block); }
void operator delete[](void* block, std::align_val_t) noexcept { give(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { give(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { give(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { give(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { give(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { give(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { give(block); }

#endif
