// A table scan over a million records held in memory, read through the test host's dataset
// reader: every record becomes a table row through the scan's row builder and is tested there.
// The anchor is the same filter written directly over the stored columns. A second pair keeps
// every row, so the cost of building and holding rows shows beside that of testing them.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "generated_data.hpp"
#include "query_bench_host.hpp"
#include "select/bind/bind.hpp"
#include "tabrix-query/select/bind/index_conditions.hpp"
#include "tabrix-query/select/bind/table_filters.hpp"
#include "tabrix-query/select/run/scan.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-testing/memory_datasets.hpp"

namespace {

namespace query = tabrix::query;
using tabrix::formula::FormulaType;
using tabrix::formula::FormulaValue;

constexpr std::size_t kRows = 1'000'000;
constexpr std::uint64_t kHandle = 1;

// Columns id, k, g, v, x, y (numbers) and w (a lower-case word).
const query::test::MemoryDataset& bench_dataset() {
  static const query::test::MemoryDataset data = [] {
    static constexpr const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
    query::test::MemoryDataset d;
    d.name = "T";
    d.columns = {"id", "k", "g", "v", "x", "y", "w"};
    d.values.assign(d.columns.size(), {});
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&] { return tabrix::bench::next_random(state); };
    for (std::size_t i = 0; i < kRows; ++i) {
      d.values[0].push_back(FormulaValue::number(static_cast<double>(i)));
      d.values[1].push_back(FormulaValue::number(static_cast<double>(next() % 100'000)));
      d.values[2].push_back(FormulaValue::number(static_cast<double>(next() % 1000)));
      d.values[3].push_back(FormulaValue::number(static_cast<double>(next() % 100'000) / 100));
      d.values[4].push_back(FormulaValue::number(static_cast<double>(next() % 1000)));
      d.values[5].push_back(FormulaValue::number(static_cast<double>(next() % 1000) / 1000));
      d.values[6].push_back(FormulaValue::text(kWords[next() % 6]));
    }
    return d;
  }();
  return data;
}

// The host, the environment and the table T as a FROM binds it, with the dataset held once.
struct BenchScan {
  tabrix::bench::QueryBenchHost host;
  tabrix::bench::BenchStatement statement;
  query::TableInScope table;

  explicit BenchScan(const std::vector<std::string>& conditions) {
    host.reader.put(kHandle, bench_dataset());
    query::DatasetTableView view;
    view.name = "T";
    view.handle = kHandle;
    for (const std::string& c : bench_dataset().columns) {
      view.stored_columns.push_back({c, c == "w" ? FormulaType::Text : FormulaType::Number});
    }
    table.source = view;
    table.display_name = "T";
    table.columns = query::dataset_scope_columns(view);
    table.column_count = table.columns.size();
    table.used = query::UsedColumns(table.columns.size());
    const query::QueryEnv e = env();
    for (const std::string& text : conditions) {
      auto parsed = query::parse_query_formula(text);
      query::UsedTables used;
      auto bound = query::check_select_expr(*parsed, std::span<const query::TableInScope>(&table, 1), e, "WHERE", used);
      if (auto index = query::index_condition_of(*bound, table)) table.index_conditions.push_back(std::move(*index));
      table.conditions.push_back(std::move(*bound));
    }
  }

  query::QueryEnv env() { return statement.env(host); }

  std::size_t run() {
    statement.restart();
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, query::run_table_scan(env(), table, {}), boost::asio::use_future);
    io.run();
    return done.get()->rows.size();
  }
};

void scan_bench(benchmark::State& state, const std::vector<std::string>& conditions, bool all_columns) {
  BenchScan scan(conditions);
  if (all_columns) {
    for (std::size_t i = 0; i < scan.table.columns.size(); ++i) scan.table.used.mark(i);
  }
  for (auto _ : state) benchmark::DoNotOptimize(scan.run());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// SELECT COUNT(*) FROM T WHERE [x] > 250 AND [y] < 0.5: two columns loaded, a quarter of the rows kept.
void BM_ScanFilter(benchmark::State& state) { scan_bench(state, {"[x] > 250", "[y] < 0.5"}, false); }
BENCHMARK(BM_ScanFilter)->Unit(benchmark::kMillisecond);

void BM_ScanFilterDirect(benchmark::State& state) {
  const auto& d = bench_dataset();
  for (auto _ : state) {
    std::vector<std::vector<FormulaValue>> rows;
    for (std::size_t i = 0; i < kRows; ++i) {
      const double x = d.values[4][i].as_number(), y = d.values[5][i].as_number();
      if (x > 250 && y < 0.5) rows.push_back({FormulaValue{}, FormulaValue{}, FormulaValue{}, FormulaValue{},
                                              d.values[4][i], d.values[5][i], FormulaValue{}});
    }
    benchmark::DoNotOptimize(rows.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ScanFilterDirect)->Unit(benchmark::kMillisecond);

// Every column of every record kept: the cost of building and holding whole rows.
void BM_ScanAll(benchmark::State& state) { scan_bench(state, {}, true); }
BENCHMARK(BM_ScanAll)->Unit(benchmark::kMillisecond);

void BM_ScanAllDirect(benchmark::State& state) {
  const auto& d = bench_dataset();
  for (auto _ : state) {
    std::vector<std::vector<FormulaValue>> rows;
    for (std::size_t i = 0; i < kRows; ++i) {
      std::vector<FormulaValue> row;
      row.reserve(d.columns.size());
      for (const auto& column : d.values) row.push_back(column[i]);
      rows.push_back(std::move(row));
    }
    benchmark::DoNotOptimize(rows.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ScanAllDirect)->Unit(benchmark::kMillisecond);

// An index condition on a sorted column: the reader skips all but one chunk in 100.
void BM_ScanIndexed(benchmark::State& state) { scan_bench(state, {"[id] < 10000"}, false); }
BENCHMARK(BM_ScanIndexed)->Unit(benchmark::kMillisecond);

}  // namespace
