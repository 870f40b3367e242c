#pragma once
// The heap of a benchmark program, counted by the program's own allocation functions (every form
// of operator new and delete, over malloc and free), which this header defines: include it in the
// one source file of a benchmark program, never in a library.
//
// Counting is switched on only around what is measured: elsewhere each allocation pays a flag test,
// nothing more. A block freed while counting that was allocated before it lowers the count, so a
// peak can only be understated by what the measured code frees of memory it did not make.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// The replacements pair malloc with free; once inlined, g++ cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tabrix::bench::counted_heap {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

void counted_alloc(void* p) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  const auto now = g_heap_now.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void counted_free(void* p) {
  if (p == nullptr) return;
  if (g_counting.load(std::memory_order_relaxed)) {
    g_heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}

void* heap_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  counted_alloc(p);
  return p;
}

void* heap_alloc_aligned(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  void* p = std::aligned_alloc(a, (std::max<std::size_t>(n, 1) + a - 1) / a * a);
  counted_alloc(p);
  return p;
}

}  // namespace tabrix::bench::counted_heap

namespace tabrix::bench {

/// Counts the heap from zero until `stop_heap_count`.
inline void start_heap_count() {
  counted_heap::g_heap_now.store(0, std::memory_order_relaxed);
  counted_heap::g_heap_peak.store(0, std::memory_order_relaxed);
  counted_heap::g_counting.store(true, std::memory_order_relaxed);
}
inline void stop_heap_count() { counted_heap::g_counting.store(false, std::memory_order_relaxed); }
/// Bytes allocated and not freed since the count began.
inline std::int64_t heap_held() { return counted_heap::g_heap_now.load(std::memory_order_relaxed); }
/// The most that `heap_held` has been.
inline std::int64_t heap_peak() { return counted_heap::g_heap_peak.load(std::memory_order_relaxed); }

/// The peak of the heap during `run` above its size when `run` began, in bytes.
template <class Run>
std::int64_t heap_peak_of(Run run) {
  start_heap_count();
  run();
  stop_heap_count();
  return heap_peak();
}

}  // namespace tabrix::bench

void* operator new(std::size_t n) {
  if (void* p = tabrix::bench::counted_heap::heap_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return tabrix::bench::counted_heap::heap_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return tabrix::bench::counted_heap::heap_alloc(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = tabrix::bench::counted_heap::heap_alloc_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return tabrix::bench::counted_heap::heap_alloc_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return tabrix::bench::counted_heap::heap_alloc_aligned(n, a);
}
void operator delete(void* p) noexcept { tabrix::bench::counted_heap::counted_free(p); }
void operator delete[](void* p) noexcept { tabrix::bench::counted_heap::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { tabrix::bench::counted_heap::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { tabrix::bench::counted_heap::counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tabrix::bench::counted_heap::counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tabrix::bench::counted_heap::counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { tabrix::bench::counted_heap::counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { tabrix::bench::counted_heap::counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { tabrix::bench::counted_heap::counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  tabrix::bench::counted_heap::counted_free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  tabrix::bench::counted_heap::counted_free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  tabrix::bench::counted_heap::counted_free(p);
}

#pragma GCC diagnostic pop
