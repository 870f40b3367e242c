// The query engine's row work on 1M rows: ORDER BY over a number column (compared as plain
// doubles) and over a word column (precomputed comparison forms), each against a stable sort of
// the bare doubles or bytes as the anchor; and the row key bytes of grouping and DISTINCT. Copying the rows for each run is not timed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "generated_data.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-query/select/run/ordering.hpp"

namespace {

namespace query = tabrix::query;
using tabrix::formula::FormulaValue;

constexpr std::size_t kRows = 1'000'000;

// Rows of (amount, word, group): amounts with a few blanks, lower-case words, 1000 groups.
const std::vector<query::Row>& rows() {
  static const std::vector<query::Row> data = [] {
    static const char* const words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::vector<query::Row> out;
    out.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      const std::uint64_t r = tabrix::bench::next_random(state);
      FormulaValue amount = r % 50 == 0 ? FormulaValue::blank() : FormulaValue::number(static_cast<double>(r % 100'000) / 100);
      std::string word = std::string(words[(r >> 20) % 8]) + words[(r >> 24) % 8] + std::to_string((r >> 28) % 100);
      out.push_back({std::move(amount), FormulaValue::text(std::move(word)),
                     FormulaValue::number(static_cast<double>((r >> 40) % 1000))});
    }
    return out;
  }();
  return data;
}

// Sorts a fresh copy of the rows by one key per run.
void sort_copies(benchmark::State& state, query::OrderKey key) {
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = rows();
    state.ResumeTiming();
    query::sort_rows_by_columns(copy, std::span<const query::OrderKey>(&key, 1));
    benchmark::DoNotOptimize(copy.data());
  }
}

void BM_OrderByNumber(benchmark::State& state) { sort_copies(state, {0, true}); }
BENCHMARK(BM_OrderByNumber)->Unit(benchmark::kMillisecond);

void BM_AnchorStableSortDoubles(benchmark::State& state) {
  std::vector<double> values;
  for (const auto& r : rows()) values.push_back(r[0].is_number() ? r[0].as_number() : -1);
  for (auto _ : state) {
    auto copy = values;
    std::stable_sort(copy.begin(), copy.end(), std::greater<>());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_AnchorStableSortDoubles)->Unit(benchmark::kMillisecond);

void BM_OrderByWord(benchmark::State& state) { sort_copies(state, {1, false}); }
BENCHMARK(BM_OrderByWord)->Unit(benchmark::kMillisecond);

void BM_AnchorStableSortBytes(benchmark::State& state) {
  std::vector<std::string> values;
  for (const auto& r : rows()) values.push_back(r[1].as_text());
  for (auto _ : state) {
    auto copy = values;
    std::stable_sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_AnchorStableSortBytes)->Unit(benchmark::kMillisecond);

// The key bytes of (amount, group) for every row, as DISTINCT and GROUP BY make them.
void BM_RowKeyBytes(benchmark::State& state) {
  const auto& data = rows();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& r : data) bytes += query::row_key_bytes(std::span<const FormulaValue>(r).first(1)).size() +
                                         query::row_key_bytes(std::span<const FormulaValue>(r).last(1)).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RowKeyBytes)->Unit(benchmark::kMillisecond);

}  // namespace
