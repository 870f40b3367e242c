/*
 * Replaces the global new and delete so that tests can count allocations and measure heap use. The
 * news pass through `counted` and the deletes through `release`; the allocation count runs all the
 * time, while held and peak bytes move during the life of a `HeapWatch`. The totals are
 * process-wide atomics, so other threads count too and watches must not overlap.
 */
#include "tabrix-testing/heap_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_allocations{0};
std::atomic<bool> g_watching{false};
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(void* p) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (p != nullptr && g_watching.load(std::memory_order_relaxed)) {
    // Uses the block's real size, which may exceed the request, because `release` can ask for the
    // same figure without knowing the request.
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now = g_held.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads `peak`, so the loop ends once another thread has stored a higher
    // one.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}

// The size has to be read before the block is freed. Freeing a block from before the watch takes
// `g_held` below zero, hence the signed type.
void release(void* p) noexcept {
  if (p != nullptr && g_watching.load(std::memory_order_relaxed))
    g_held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// The replacements pair malloc with free; once inlined, g++ cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  // malloc may return null for zero bytes, which would look like a failure here.
  if (void* p = counted(std::malloc(size == 0 ? 1 : size))) return p;
  throw std::bad_alloc();
}
// Every form that the replaced deletes release must come from malloc too: the standard
// library's temporary buffers (stable sorts) use the nothrow form.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
#pragma GCC diagnostic pop

namespace tabrix::core::test {

std::size_t allocation_count() noexcept { return g_allocations.load(std::memory_order_relaxed); }

HeapWatch::HeapWatch() noexcept {
  g_held.store(0, std::memory_order_relaxed);
  g_peak.store(0, std::memory_order_relaxed);
  g_watching.store(true, std::memory_order_relaxed);
}

HeapWatch::~HeapWatch() { g_watching.store(false, std::memory_order_relaxed); }

std::int64_t HeapWatch::held() const noexcept { return g_held.load(std::memory_order_relaxed); }
std::int64_t HeapWatch::peak() const noexcept { return g_peak.load(std::memory_order_relaxed); }

}  // namespace tabrix::core::test
