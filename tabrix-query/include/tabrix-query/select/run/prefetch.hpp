#pragma once
// Starting the read of a cache line that a walk will need a few steps later.

namespace tabrix::query {

/// Starts reading the cache line at `p` into the cache; nothing else. As an instruction of its
/// own on x86-64: g++ 12 at -O3 drops a `__builtin_prefetch` in some loops (those that look up
/// a table by a word worked out from a double, among others), which gives up what it is there for.
inline void prefetch_line(const void* p) noexcept {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace tabrix::query
