// Ordering a million text values the way RUNNINGTOTAL and PREVIOUS order their rows: the stable
// merge sort of positions by the formula comparison (each value's sort key worked out once, then
// bytes and numbers compared). The anchor is a stable sort of the same positions by the raw bytes
// of the texts: what ordering them costs with no collation, case folding or number reading at all.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "tabrix-formula/ordering.hpp"

namespace {

namespace formula = tabrix::formula;

// Names in mixed case with accents, numeric texts and a few blanks: the texts a sorted text field
// holds.
const std::vector<formula::FormulaValue>& values() {
  static const std::vector<formula::FormulaValue> list = [] {
    const char* const words[] = {"north", "South", "\u00e9lan", "Zeta", "  alpha", "Beta", "caf\u00e9", "Caf\u00e9"};
    std::vector<formula::FormulaValue> out;
    out.reserve(1'000'000);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < 1'000'000; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      if (state % 50 == 0) {
        out.push_back(formula::FormulaValue::blank());
      } else if (state % 7 == 0) {
        out.push_back(formula::FormulaValue::text(std::to_string(state % 100'000)));
      } else {
        out.push_back(formula::FormulaValue::text(std::string(words[state % 8]) + " " + std::to_string(state % 9973)));
      }
    }
    return out;
  }();
  return list;
}

void BM_OrderRowsByFormulaValue(benchmark::State& state) {
  const auto& list = values();
  for (auto _ : state) {
    auto order = formula::order_rows_by_value(list.size(), list);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_OrderRowsByFormulaValue)->Unit(benchmark::kMillisecond);

void BM_StableSortByRawBytes(benchmark::State& state) {
  const auto& list = values();
  std::vector<std::string_view> texts;
  for (const auto& v : list) texts.push_back(v.is_text() ? std::string_view(v.as_text()) : std::string_view());
  for (auto _ : state) {
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_StableSortByRawBytes)->Unit(benchmark::kMillisecond);

}  // namespace
