// Whole queries through the engine (parse, bind, run) over generated orders and customers held in
// memory, the same queries that bench/query_engine_compare runs on SQLite and DuckDB over the same
// data. The queries of both dialects stand side by side in `kQueries` below; the data comes from one
// generator here, which the driver asks for as CSV files so that every system reads the same values.
//
// Besides Google Benchmark's flags:
//   --orders=N --customers=N   table sizes (1,000,000 and 10,000)
//   --list-queries             prints "name<TAB>qvql<TAB>sql" per query and stops
//   --write-data=DIR           writes DIR/orders.csv and DIR/customers.csv and stops
//   --write-results=DIR        runs every query once, writes DIR/<name>.tsv (one row a line, values
//                              separated by tabs, numbers in the shortest fixed notation that reads
//                              back exactly) or, when the query fails, DIR/<name>.error with the
//                              message, and stops

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "generated_data.hpp"
#include "query_bench_host.hpp"
#include "tabrix-query/select/bound_select.hpp"
#include "tabrix-query/select/plan.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/memory_datasets.hpp"

namespace {

namespace query = tabrix::query;
using tabrix::formula::FormulaType;
using tabrix::formula::FormulaValue;

struct BenchQuery {
  const char* name;
  const char* qvql;
  const char* sql;  ///< for SQLite and DuckDB alike
};

// Results are compared as multisets of rows, except where ORDER BY with a tie-breaker fixes them.
constexpr std::array kQueries = {
    BenchQuery{"group_region",  //
               "SELECT region, COUNT(*), SUM(amount) FROM orders GROUP BY region",
               "SELECT region, COUNT(*), SUM(amount) FROM orders GROUP BY region"},
    BenchQuery{"join_segment",
               "SELECT c.segment, COUNT(*), SUM(o.amount) FROM orders AS o JOIN customers AS c "
               "ON o.customer = c.id GROUP BY c.segment",
               "SELECT c.segment, COUNT(*), SUM(o.amount) FROM orders AS o JOIN customers AS c "
               "ON o.customer = c.id GROUP BY c.segment"},
    BenchQuery{"top_amount",  //
               "SELECT TOP 100 id, amount FROM orders ORDER BY amount DESC, id",
               "SELECT id, amount FROM orders ORDER BY amount DESC, id LIMIT 100"},
    BenchQuery{"day_distinct",
               "SELECT day, DISTINCTCOUNT(customer) FROM orders WHERE amount > 2500 GROUP BY day",
               "SELECT day, COUNT(DISTINCT customer) FROM orders WHERE amount > 2500 GROUP BY day"},
};

std::size_t g_orders = 1'000'000;
std::size_t g_customers = 10'000;

constexpr const char* kRegions[] = {"emea", "apac", "latam", "nordics", "dach", "benelux", "iberia", "anz"};
constexpr const char* kSegments[] = {"consumer", "corporate", "smallbusiness", "public"};

// "2024-MM-DD" of day `n` (0-based) of the leap year 2024.
std::string day_of_2024(std::uint64_t n) {
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (n >= static_cast<std::uint64_t>(kMonthDays[month])) n -= kMonthDays[month++];
  char text[16];
  std::snprintf(text, sizeof text, "2024-%02d-%02d", month + 1, static_cast<int>(n) + 1);
  return text;
}

/// One generated table: its columns as binding sees them and its records as the host holds them,
/// dates in the engine's own form ("YYYY-MM-DDT00:00:00").
struct Table {
  std::vector<query::StoredColumn> columns;
  query::test::MemoryDataset records;
};

struct Data {
  Table orders;
  Table customers;
};

Table new_table(std::string name, std::vector<query::StoredColumn> columns, std::size_t rows) {
  Table t;
  t.columns = std::move(columns);
  t.records.name = std::move(name);
  for (const auto& c : t.columns) t.records.columns.push_back(c.name);
  t.records.values.assign(t.columns.size(), {});
  for (auto& v : t.records.values) v.reserve(rows);
  return t;
}

// orders(id, customer, region, amount, day) and customers(id, segment), from fixed seeds.
const Data& data() {
  static const Data d = [] {
    Data out;
    out.orders = new_table("orders",
                           {{"id", FormulaType::Number},
                            {"customer", FormulaType::Number},
                            {"region", FormulaType::Text},
                            {"amount", FormulaType::Number},
                            {"day", FormulaType::Date}},
                           g_orders);
    auto& o = out.orders.records.values;
    std::uint64_t state = 0x2545F4914F6CDD1Du;
    for (std::size_t i = 1; i <= g_orders; ++i) {
      const std::uint64_t r = tabrix::bench::next_random(state);
      o[0].push_back(FormulaValue::number(static_cast<double>(i)));
      o[1].push_back(FormulaValue::number(static_cast<double>(1 + r % g_customers)));
      o[2].push_back(FormulaValue::text(kRegions[(r >> 20) % 8]));
      o[3].push_back(FormulaValue::number(static_cast<double>(1 + (r >> 24) % 500'000) / 100));
      o[4].push_back(FormulaValue::text(day_of_2024((r >> 44) % 366) + "T00:00:00"));
    }
    // Orders have no field index, as a fact table mostly has none; customers are looked up by id.
    out.orders.records.indexed.emplace();
    out.customers = new_table("customers", {{"id", FormulaType::Number}, {"segment", FormulaType::Text}}, g_customers);
    auto& c = out.customers.records.values;
    state = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 1; i <= g_customers; ++i) {
      const std::uint64_t r = tabrix::bench::next_random(state);
      c[0].push_back(FormulaValue::number(static_cast<double>(i)));
      c[1].push_back(FormulaValue::text(kSegments[(r >> 32) % 4]));
    }
    out.customers.records.indexed = std::vector<std::string>{"id"};
    return out;
  }();
  return d;
}

// The host, filled once: putting the tables into the reader's own form is part of no query.
tabrix::bench::QueryBenchHost& bench_host() {
  static const auto host = [] {
    auto h = std::make_unique<tabrix::bench::QueryBenchHost>();
    std::uint64_t handle = 0;
    for (const Table* table : {&data().orders, &data().customers}) {
      query::DatasetTableView view;
      view.name = table->records.name;
      view.number = view.handle = ++handle;
      view.stored_columns = table->columns;
      h->datasets.push_back(std::move(view));
      h->reader.put(handle, table->records);
    }
    return h;
  }();
  return *host;
}

// ---- Running one query ----

query::Query parse_one(std::string_view text) {
  auto statements = query::parse_script_text(text);
  if (!statements || statements->size() != 1) {
    std::cerr << "cannot parse: " << text << '\n';
    std::exit(1);
  }
  auto* q = std::get_if<query::stmt::Query>(&statements->front().node);
  if (q == nullptr) {
    std::cerr << "not a query: " << text << '\n';
    std::exit(1);
  }
  return std::move(q->query);
}

// One statement: its own counters, as the script runner gives each statement.
std::expected<query::SelectResult, query::QueryError> run_query(std::string_view text) {
  tabrix::bench::BenchStatement statement;
  auto& host = bench_host();
  const query::QueryEnv env = statement.env(host, host.clock_texts());
  boost::asio::io_context io;
  return tabrix::store::test::run_on(
      io, [](const query::QueryEnv& env, query::Query parsed)
              -> boost::asio::awaitable<std::expected<query::SelectResult, query::QueryError>> {
        auto bound = co_await query::bind_query(env, parsed, 0);
        if (!bound) co_return std::unexpected(std::move(bound.error()));
        co_return co_await query::run_subquery_source({}, *bound, env);
      }(env, parse_one(text)));
}

void BM_Engine(benchmark::State& state, const BenchQuery& q) {
  // The first run pays for the process's first touch of the memory the rows take; the SQL
  // systems are timed after a first run too.
  if (auto warm = run_query(q.qvql); !warm) {
    state.SkipWithError(warm.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto result = run_query(q.qvql);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result->rows.data());
  }
}

// ---- Files for the driver ----

void append_value(std::string& out, const FormulaValue& v) {
  if (v.is_number()) {
    char text[400];  // fixed notation of the largest double
    auto end = std::to_chars(text, text + sizeof text, v.as_number(), std::chars_format::fixed).ptr;
    out.append(text, end);
  } else if (v.is_text()) {
    out += v.as_text();
  } else if (v.is_boolean()) {
    out += v.as_boolean() ? "true" : "false";
  }
}

void write_csv(const std::string& path, const Table& t) {
  std::ofstream file(path, std::ios::binary);
  std::string out;
  for (std::size_t c = 0; c < t.columns.size(); ++c) out += (c ? "," : "") + t.columns[c].name;
  out += '\n';
  for (std::size_t r = 0; r < t.records.size(); ++r) {
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
      if (c) out += ',';
      const FormulaValue& v = t.records.values[c][r];
      // Dates go out as "YYYY-MM-DD", the form SQL systems read as a date.
      if (t.columns[c].type == FormulaType::Date) out += v.as_text().substr(0, 10);
      else append_value(out, v);
    }
    out += '\n';
    if (out.size() > (1u << 20)) file << out, out.clear();
  }
  file << out;
}

void write_results(const std::string& dir) {
  for (const auto& q : kQueries) {
    auto result = run_query(q.qvql);
    if (!result) {
      std::ofstream(dir + "/" + q.name + ".error", std::ios::binary) << result.error().message << '\n';
      continue;
    }
    std::string out;
    for (const auto& row : result->rows) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c) out += '\t';
        append_value(out, row[c]);
      }
      out += '\n';
    }
    std::ofstream(dir + "/" + q.name + ".tsv", std::ios::binary) << out;
  }
}

std::optional<std::string_view> flag_value(std::string_view arg, std::string_view flag) {
  if (!arg.starts_with(flag) || arg.size() <= flag.size() || arg[flag.size()] != '=') return std::nullopt;
  return arg.substr(flag.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // A server keeps the heap its queries free for the next ones. Left to itself, glibc hands a freed
  // heap top back to the kernel once it passes a few tens of MB, and maps every large block (a
  // list of a million rows or keys) afresh, so that every query over a million rows would
  // first-touch (page-fault) all its memory again: that measures the allocator's policy, not the
  // engine, and whether the trim happens turns on where one stray small block happens to sit.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  std::vector<char*> rest{argv[0]};
  std::optional<std::string> data_dir, results_dir;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto v = flag_value(arg, "--orders")) g_orders = std::strtoull(std::string(*v).c_str(), nullptr, 10);
    else if (auto v = flag_value(arg, "--customers")) g_customers = std::strtoull(std::string(*v).c_str(), nullptr, 10);
    else if (auto v = flag_value(arg, "--write-data")) data_dir = std::string(*v);
    else if (auto v = flag_value(arg, "--write-results")) results_dir = std::string(*v);
    else if (arg == "--list-queries") list = true;
    else rest.push_back(argv[i]);
  }
  if (g_orders == 0 || g_customers == 0) {
    std::cerr << "--orders and --customers take a count above 0\n";
    return 1;
  }
  if (list) {
    for (const auto& q : kQueries) std::cout << q.name << '\t' << q.qvql << '\t' << q.sql << '\n';
    return 0;
  }
  if (data_dir) {
    write_csv(*data_dir + "/orders.csv", data().orders);
    write_csv(*data_dir + "/customers.csv", data().customers);
    return 0;
  }
  if (results_dir) {
    write_results(*results_dir);
    return 0;
  }

  for (const auto& q : kQueries) {
    benchmark::RegisterBenchmark((std::string("BM_Engine/") + q.name).c_str(), BM_Engine, q)
        ->Unit(benchmark::kMillisecond);
  }
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(bench_argc, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
