// Coverage feedback for libFuzzer when the code under test is built by g++.
//
// g++ instruments with -fsanitize-coverage=trace-pc (one call per basic block) and trace-cmp, but
// libFuzzer only counts the inline counters and PC tables that clang emits, and refuses trace-pc.
// So this file takes the trace-pc calls itself and turns them into edge counters in the section
// that libFuzzer reads as extra counters; the trace-cmp calls go to libFuzzer unchanged and feed its
// comparison-guided mutations. The build weakens libFuzzer's own trace-pc entry so that this one is
// linked instead.
//
// This file must be built without coverage instrumentation or sanitizers: it runs inside every
// instrumented basic block.

#include <cstddef>
#include <cstdint>

namespace {

constexpr unsigned kEdgeBits = 16;

// The previous block's hash, shifted so that the edges A→B and B→A count apart. libFuzzer runs the
// target on one thread, and other threads only blur which edge a block is counted under.
thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" {

// Cleared by libFuzzer before each input; each byte is one edge, its count bucketed by libFuzzer.
__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t tabrix_fuzz_edges[std::size_t{1}
                                                                                            << kEdgeBits];

void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = (pc * 0x9E3779B97F4A7C15u) >> (64 - kEdgeBits);
  std::uint8_t& count = tabrix_fuzz_edges[block ^ previous_block];
  if (count != 0xFF) ++count;
  previous_block = block >> 1;
}

// g++ also reports comparisons of floats, which libFuzzer has no use for.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
