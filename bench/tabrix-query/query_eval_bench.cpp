// Query expressions evaluated on rows, as a scan's row filter and a projection run them: bound
// once, then evaluated row by row over a million rows of formula values. The anchor is the same
// arithmetic and test written directly in C++. Also binding a 100,000-term AND chain, which the
// binder and evaluator walk without recursion.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "generated_data.hpp"
#include "query_bench_host.hpp"
#include "select/bind/bind.hpp"
#include "select/run/eval.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace {

namespace query = tabrix::query;
using tabrix::formula::FormulaValue;

// Sets both the number of rows built and the item count reported per iteration, so the two can't
// drift apart.
constexpr std::size_t kRows = 1'000'000;

// The rows are built once, on the first call, and shared by the benchmarks that scan them. The
// fixed seed repeats the same draws, so the engine and the direct C++ version see identical data.
const std::vector<query::Row>& bench_rows() {
  static const std::vector<query::Row> rows = [] {
    std::vector<query::Row> out;
    out.reserve(kRows);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&] { return tabrix::bench::next_random(state); };
    for (std::size_t i = 0; i < kRows; ++i) {
      // Braced initialisers run left to right, so each row draws x (0 to 999), then y (0 to
      // 0.999), then k (0 to 19).
      out.push_back({FormulaValue::number(static_cast<double>(next() % 1000)),
                     FormulaValue::number(static_cast<double>(next() % 1000) / 1000),
                     FormulaValue::number(static_cast<double>(next() % 20))});
    }
    return out;
  }();
  return rows;
}

struct BenchScope {
  tabrix::bench::QueryBenchHost host;
  tabrix::bench::BenchStatement statement;
  // Members initialise in declaration order, and this initialiser uses statement and host, so both
  // must stay above it.
  query::QueryEnv env = statement.env(host, query::ClockTexts{"2024-01-01T00:00:00", "2024-01-01T00:00:00"});
  std::vector<query::TableInScope> tables;
  BenchScope() {
    query::TableInScope t;
    t.ref_name = "t";
    // The order matches the cells pushed in bench_rows, which BM_QueryFilterDirect also reads by
    // position.
    t.columns = {{"x", query::ValueKind::Number}, {"y", query::ValueKind::Number}, {"k", query::ValueKind::Number}};
    t.column_count = 3;
    t.used = query::UsedColumns(3);
    tables.push_back(std::move(t));
  }
  // Both results are dereferenced unchecked, so text must parse and bind against the columns of t.
  query::BoundExpr bind(std::string_view text) {
    auto parsed = query::parse_query_formula(text);
    query::UsedTables used;
    return std::move(*query::check_select_expr(*parsed, tables, env, "WHERE", used));
  }
};

// Runs `per_row` over every row in each iteration; `per_row` gives what it adds to a total.
template <class F>
void over_bench_rows(benchmark::State& state, F per_row) {
  // Fetched before the loop so that building the rows on first use is not timed.
  const auto& rows = bench_rows();
  for (auto _ : state) {
    double total = 0;
    for (const auto& row : rows) total += per_row(row);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_QueryFilter(benchmark::State& state) {
  BenchScope scope;
  const query::BoundExpr where = scope.bind("[x] > 250 AND [y] < 0.5 OR [k] IN (3, 7, 11)");
  const auto context = scope.env.eval_context();
  over_bench_rows(state, [&](const query::Row& row) {
    // Adding 1 per passing row makes the total a count of matches.
    return tabrix::formula::formula_truthy(*query::eval_query_expr(where, row, context)) ? 1.0 : 0.0;
  });
}
BENCHMARK(BM_QueryFilter)->Unit(benchmark::kMillisecond);

void BM_QueryFilterDirect(benchmark::State& state) {
  over_bench_rows(state, [](const query::Row& row) {
    const double x = row[0].as_number(), y = row[1].as_number(), k = row[2].as_number();
    // A row with x = 100, y = 0.9, k = 7 fails the first test but still counts through k.
    return (x > 250 && y < 0.5) || k == 3 || k == 7 || k == 11 ? 1.0 : 0.0;
  });
}
BENCHMARK(BM_QueryFilterDirect)->Unit(benchmark::kMillisecond);

void BM_QueryProjection(benchmark::State& state) {
  BenchScope scope;
  // With x = 100, y = 0.5, k = 4 this is 46 / 2 + 0.5 - 16 = 7.5.
  const query::BoundExpr value = scope.bind("([x] * [y] - [k]) / 2 + IF([k] > 10, [x], ABS([y] - 1)) - [k] ^ 2");
  const auto context = scope.env.eval_context();
  over_bench_rows(state, [&](const query::Row& row) { return query::eval_query_expr(value, row, context)->as_number(); });
}
BENCHMARK(BM_QueryProjection)->Unit(benchmark::kMillisecond);

void BM_QueryBindLongChain(benchmark::State& state) {
  BenchScope scope;
  std::string text = "[x] > 1";
  // Starts at 1 because text already holds the first term, giving 100,000 in total.
  for (int i = 1; i < 100'000; ++i) text += " AND [x] > 1";
  // Parsed once outside the loop, so the timing covers binding and the destruction of each bound
  // result, not parsing.
  auto parsed = query::parse_query_formula(text);
  for (auto _ : state) {
    query::UsedTables used;
    auto bound = query::check_select_expr(*parsed, scope.tables, scope.env, "WHERE", used);
    benchmark::DoNotOptimize(bound);
  }
}
BENCHMARK(BM_QueryBindLongChain)->Unit(benchmark::kMillisecond);

}  // namespace
