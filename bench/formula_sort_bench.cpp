// Sorting 1M text values by the formula value ordering, with one stable merge sort, two ways: through
// a sort key built once per value, and through the direct comparison of the values, which reads
// dates, trims and lower-cases both sides again at each of the ~20M comparisons. Building the keys
// is part of the keyed sort's time. The ordering is no strict weak ordering (empty values compare
// with nothing), so no library sort may take it; "not comparable" counts as equal here, as callers
// that sort treat it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tabrix-formula/sort_key.hpp"
#include "tabrix-formula/value.hpp"

namespace {

namespace formula = tabrix::formula;

constexpr std::size_t kValues = 1'000'000;

std::uint64_t next_random(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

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
      const std::uint64_t r = next_random(state);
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

// A bottom-up stable merge sort of positions: a right element goes first only when it is less.
template <class Less>
void merge_sort_positions(std::vector<std::uint32_t>& positions, Less less) {
  std::vector<std::uint32_t> buffer(positions.size());
  for (std::size_t width = 1; width < positions.size(); width *= 2) {
    for (std::size_t start = 0; start < positions.size(); start += 2 * width) {
      const std::size_t middle = std::min(start + width, positions.size());
      const std::size_t end = std::min(start + 2 * width, positions.size());
      std::size_t left = start;
      std::size_t right = middle;
      std::size_t out = start;
      while (left < middle && right < end)
        buffer[out++] = less(positions[right], positions[left]) ? positions[right++] : positions[left++];
      while (left < middle) buffer[out++] = positions[left++];
      while (right < end) buffer[out++] = positions[right++];
    }
    positions.swap(buffer);
  }
}

std::vector<std::uint32_t> identity_positions() {
  std::vector<std::uint32_t> positions(kValues);
  for (std::size_t i = 0; i < kValues; ++i) positions[i] = static_cast<std::uint32_t>(i);
  return positions;
}

std::vector<std::uint32_t> sort_by_keys(const std::vector<formula::FormulaValue>& values) {
  std::vector<formula::FormulaSortKey> keys;
  keys.reserve(values.size());
  for (const formula::FormulaValue& v : values) keys.push_back(formula::formula_sort_key(v));
  std::vector<std::uint32_t> positions = identity_positions();
  merge_sort_positions(positions, [&](std::uint32_t a, std::uint32_t b) {
    return formula::compare_sort_keys(keys[a], keys[b]) == formula::ValueOrder::Less;
  });
  return positions;
}

std::vector<std::uint32_t> sort_directly(const std::vector<formula::FormulaValue>& values) {
  std::vector<std::uint32_t> positions = identity_positions();
  merge_sort_positions(positions, [&](std::uint32_t a, std::uint32_t b) {
    return formula::compare_formula_values(values[a], values[b]) == formula::ValueOrder::Less;
  });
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

void BM_SortTextsThroughKeys(benchmark::State& state) {
  const auto& values = text_values();
  for (auto _ : state) {
    auto positions = sort_by_keys(values);
    benchmark::DoNotOptimize(positions);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_SortTextsThroughKeys)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SortTextsDirectly(benchmark::State& state) {
  const auto& values = text_values();
  std::vector<std::uint32_t> positions;
  for (auto _ : state) {
    positions = sort_directly(values);
    benchmark::DoNotOptimize(positions);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  // Both sorts are stable and compare alike, so they must put the values in the same places.
  if (positions != sort_by_keys(values)) state.SkipWithError("the keyed sort put the values in another order");
}
BENCHMARK(BM_SortTextsDirectly)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
