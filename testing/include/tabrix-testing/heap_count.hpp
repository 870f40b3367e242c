#pragma once
// The heap as this test program counts it: heap_count.cpp replaces the global allocation functions
// of the whole program (every form of operator new and delete, over malloc and free).
//
// Allocations are counted always, on every thread. Bytes are counted only while a `HeapWatch`
// lives, by the blocks' usable sizes; a block freed while watching that was allocated before it
// lowers the count, so what the watched code frees of memory it did not make hides that much of
// its peak. One watch at a time.

#include <cstddef>
#include <cstdint>

namespace tabrix::core::test {

/// The allocations made by this program so far.
[[nodiscard]] std::size_t allocation_count() noexcept;

/// Counts the heap from zero while it lives.
class HeapWatch {
 public:
  HeapWatch() noexcept;
  ~HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  /// Bytes allocated and not yet freed since the watch began.
  [[nodiscard]] std::int64_t held() const noexcept;
  /// The most that `held` has been.
  [[nodiscard]] std::int64_t peak() const noexcept;
};

}  // namespace tabrix::core::test
