// Sorting 1M text values by the formula value ordering, two ways: `order_rows_by_value`, which builds
// a sort key once per value (part of its time), and a merge sort through the direct comparison of the
// values, which reads dates, trims and lower-cases both sides again at each of the ~20M comparisons;
// a stable sort by raw bytes is the anchor. The ordering is no strict weak ordering (empty values compare
// with nothing), so no library sort may take it; "not comparable" counts as equal here, as callers
// that sort treat it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "generated_data.hpp"
#include "tabrix-formula/ordering.hpp"
#include "tabrix-formula/sort_key.hpp"
#include "tabrix-formula/value.hpp"

namespace {

namespace formula = tabrix::formula;

constexpr std::size_t kValues = 1'000'000;

// Mostly names and words with mixed letter case, accents and stray spaces at the ends; some
// numeric texts and dates, as a text column of a dataset holds them.
const std::vector<formula::FormulaValue>& text_values() {
  static const std::vector<formula::FormulaValue> values = [] {
    static const char* const syllables[] = {"an", "Bel", "cor", "Dé", "el", "fa", "Gus", "hé", "in", "jo",
                                            "Ka", "lu", "Mar", "né", "o", "pé", "Qui", "ro", "Sä", "ta",
                                            "ü", "Vi", "wa", "xe", "Yo", "zé", "ñe", "ça", "Ø", "ß"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::vector<formula::FormulaValue> out;
    out.reserve(kValues);
    for (std::size_t i = 0; i < kValues; ++i) {
      const std::uint64_t r = tabrix::bench::next_random(state);
      std::string text;
      // Texts are appended piece by piece: g++ 12 at -O3 warns falsely on chains of "+".
      const auto put = [&](std::uint64_t x) { text += std::to_string(x); };
      switch (r % 20) {
        case 0: put(r >> 40); break;
        case 1:
          text += "$";
          put((r >> 44) % 10'000);
          text += ",";
          put(100 + (r >> 20) % 900);
          text += ".50";
          break;
        case 2:
          put(1990 + (r >> 8) % 40);
          text += "-0";
          put(1 + (r >> 16) % 9);
          text += "-1";
          put((r >> 24) % 10);
          break;
        case 3:
          text += months[(r >> 8) % 12];
          text += " ";
          put(1 + (r >> 16) % 28);
          text += ", ";
          put(1990 + (r >> 24) % 40);
          break;
        default: {
          if ((r >> 60) == 0) text += " ";
          for (std::uint64_t n = 2 + (r >> 8) % 4, bits = r >> 12; n > 0; --n, bits /= 30) text += syllables[bits % 30];
          if ((r >> 58) % 8 == 0) text += " ";
        }
      }
      out.push_back(formula::FormulaValue::text(std::move(text)));
    }
    return out;
  }();
  return values;
}

// The direct comparison through a merge sort with `order_rows_by_value`'s merge rule (a right
// position goes first when less; empty values go last; ties keep their positions), so that the two
// sorts must agree position for position.
void merge_directly(std::span<std::size_t> positions, std::span<std::size_t> scratch,
                    const std::vector<formula::FormulaValue>& values) {
  if (positions.size() < 2) return;
  const std::size_t half = positions.size() / 2;
  merge_directly(positions.first(half), scratch.first(half), values);
  merge_directly(positions.subspan(half), scratch.subspan(half), values);
  std::size_t left = 0;
  std::size_t right = half;
  std::size_t out = 0;
  while (left < half && right < positions.size()) {
    const formula::FormulaValue& a = values[positions[left]];
    const formula::FormulaValue& b = values[positions[right]];
    const formula::ValueOrder order = formula::compare_formula_values(b, a);
    const bool right_first = order == formula::ValueOrder::Less ||
                             (order == formula::ValueOrder::NotComparable && a.is_empty());
    scratch[out++] = right_first ? positions[right++] : positions[left++];
  }
  while (left < half) scratch[out++] = positions[left++];
  while (right < positions.size()) scratch[out++] = positions[right++];
  std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(out), positions.begin());
}

std::vector<std::size_t> sort_directly(const std::vector<formula::FormulaValue>& values) {
  std::vector<std::size_t> positions(values.size());
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  std::vector<std::size_t> scratch(values.size());
  merge_directly(positions, scratch, values);
  return positions;
}

// The keys alone: what the keyed sort spends before its first comparison.
void BM_BuildSortKeys(benchmark::State& state) {
  const auto& values = text_values();
  for (auto _ : state) {
    std::vector<formula::FormulaSortKey> keys;
    keys.reserve(values.size());
    for (const formula::FormulaValue& v : values) keys.push_back(formula::formula_sort_key(v));
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_BuildSortKeys)->Iterations(3)->Unit(benchmark::kMillisecond);

// The production ordering (RUNNINGTOTAL, PREVIOUS): sort keys built once, then a merge sort.
void BM_OrderRowsByValue(benchmark::State& state) {
  const auto& values = text_values();
  for (auto _ : state) {
    auto positions = formula::order_rows_by_value(values.size(), values);
    benchmark::DoNotOptimize(positions);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_OrderRowsByValue)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SortTextsDirectly(benchmark::State& state) {
  const auto& values = text_values();
  std::vector<std::size_t> positions;
  for (auto _ : state) {
    positions = sort_directly(values);
    benchmark::DoNotOptimize(positions);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  // Both sorts are stable and compare alike, so they must put the values in the same places.
  if (positions != formula::order_rows_by_value(values.size(), values)) state.SkipWithError("the keyed sort put the values in another order");
}
BENCHMARK(BM_SortTextsDirectly)->Iterations(1)->Unit(benchmark::kMillisecond);

// The anchor: a stable sort of the same positions by the texts' raw bytes, what ordering them
// costs with no collation, case folding, number or date reading at all.
void BM_StableSortByRawBytes(benchmark::State& state) {
  const auto& values = text_values();
  for (auto _ : state) {
    std::vector<std::size_t> positions(values.size());
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    std::stable_sort(positions.begin(), positions.end(),
                     [&](std::size_t a, std::size_t b) { return values[a].as_text() < values[b].as_text(); });
    benchmark::DoNotOptimize(positions.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_StableSortByRawBytes)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
