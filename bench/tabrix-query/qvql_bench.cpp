// Lexing and parsing a QVQL script of about 1 MiB with many array literals. Lexing alone is the
// anchor: what reading the chars once costs. The parse reads them once to find a lexing error
// anywhere in the batch (without making the tokens' texts and numbers), then lexes them as its
// cursor moves and builds the tree. Each array literal is read from the chars, and lexing starts
// anew behind it; the new tokens are checked only until they line up with the ones lexed before.
// Were the rest of the batch checked anew per array (three per statement here), the parse would
// grow with the square of the script.
//
// Also what one long IN list costs in memory (a million one-digit numbers, about 2 MB of text), in
// heap bytes per byte of script text: the token list that `tokenize` makes of the whole text (the
// parser itself holds no such list), the syntax tree and the bound query as each is held once made,
// the peak while the script is parsed and bound (what the parse-and-bind memory test bounds), and
// the peak once the query also runs over a small table (planning included).

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "counted_heap.hpp"
#include "query_bench_host.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/run/subquery_source.hpp"
#include "tabrix-query/syntax/lexer.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace {

namespace query = tabrix::query;
using tabrix::bench::heap_held;
using tabrix::bench::heap_peak;
using tabrix::bench::start_heap_count;
using tabrix::bench::stop_heap_count;

// One batch of SELECT statements, each with three arrays: plain, quoted with "]" inside its
// first element (where the lexer's bracket scan already ends with the array), and one whose
// "]" inside a later element makes the array end past the bracketed name the lexer saw (the
// comment's quote closes the text that lexing had begun there).
const std::string& script() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; out.size() < (1u << 20); ++i) {
      out += "SELECT TOP 10 s.Region, SUM(Qty) AS Total FROM Finance.Sales s LEFT JOIN #t t ON s.k = t.k\n";
      out += "  WHERE s.Qty IN [1, 2, " + std::to_string(i) + "] AND s.Region IN ['a]', \"South\"]\n";
      out += "  AND x IN [1, 'a]b'] -- '\n";
      out += "  GROUP BY s.Region ORDER BY Total DESC;\n";
    }
    return out;
  }();
  return text;
}

void BM_Tokenize(benchmark::State& state) {
  const std::string& text = script();
  const query::SourceText source = query::build_source_text(text);
  for (auto _ : state) {
    auto tokens = query::tokenize(source, 0, source.size());
    if (!tokens) state.SkipWithError(tokens.error().message.c_str());
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

void BM_ParseScript(benchmark::State& state) {
  const std::string& text = script();
  for (auto _ : state) {
    auto statements = query::parse_script_text(text);
    if (!statements) state.SkipWithError(statements.error().message.c_str());
    benchmark::DoNotOptimize(statements);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseScript)->Unit(benchmark::kMillisecond);

// ---- A million numbers in one IN list ----

const std::string& in_list_script() {
  static const std::string text = [] {
    std::string out = "SELECT * FROM [T] WHERE [x] IN (";
    for (int i = 0; i < 1'000'000; ++i) {
      if (i > 0) out += ',';
      out += static_cast<char>('0' + i % 10);
    }
    out += ')';
    return out;
  }();
  return text;
}

// T: one number column x over a few rows, so that running the query is mostly planning.
tabrix::bench::QueryBenchHost& in_list_host() {
  static const auto host = [] {
    auto h = std::make_unique<tabrix::bench::QueryBenchHost>();
    query::DatasetTableView view;
    view.name = "T";
    view.number = view.handle = 1;
    view.stored_columns = {{"x", tabrix::formula::FormulaType::Number}};
    h->datasets.push_back(view);
    std::vector<query::Row> rows;
    for (int i = 0; i < 8; ++i) rows.push_back({query::FormulaValue::number(i)});
    h->reader.put(1, query::test::MemoryDataset::from_rows("T", {"x"}, rows));
    return h;
  }();
  return *host;
}

boost::asio::awaitable<std::expected<query::BoundQuery, query::QueryError>> bind_one(const query::QueryEnv& env,
                                                                                    const query::Query& q) {
  co_return co_await query::bind_query(env, q, 0);
}
boost::asio::awaitable<std::expected<query::SelectResult, query::QueryError>> run_one(const query::QueryEnv& env,
                                                                                     const query::BoundQuery& q) {
  co_return co_await query::run_subquery_source({}, q, env);
}

void BM_InListMemory(benchmark::State& state) {
  const std::string& text = in_list_script();
  auto& host = in_list_host();
  std::int64_t tokens = 0, tree = 0, bound_bytes = 0, bind_peak = 0, run_peak = 0;
  for (auto _ : state) {
    {
      const query::SourceText source = query::build_source_text(text);
      start_heap_count();
      auto list = query::tokenize(source, 0, source.size());
      tokens = heap_held();
      stop_heap_count();
      if (!list) state.SkipWithError(list.error().message.c_str());
    }
    tabrix::bench::BenchStatement statement;
    const query::QueryEnv env = statement.env(host);
    boost::asio::io_context io;
    start_heap_count();
    {
      auto statements = query::parse_script_text(text);
      tree = heap_held();
      if (!statements) {
        state.SkipWithError(statements.error().message.c_str());
        break;
      }
      const query::Query& q = std::get<query::stmt::Query>(statements->front().node).query;
      auto bound = tabrix::store::test::run_on(io, bind_one(env, q));
      bound_bytes = heap_held() - tree;
      bind_peak = heap_peak();
      if (!bound) {
        state.SkipWithError(bound.error().message.c_str());
        break;
      }
      auto ran = tabrix::store::test::run_on(io, run_one(env, *bound));
      if (!ran) state.SkipWithError(ran.error().message.c_str());
      run_peak = heap_peak();
    }
    stop_heap_count();
  }
  stop_heap_count();
  const auto bytes = static_cast<double>(text.size());
  state.counters["text_MB"] = bytes / 1e6;
  state.counters["tokens_per_byte"] = static_cast<double>(tokens) / bytes;
  state.counters["tree_per_byte"] = static_cast<double>(tree) / bytes;
  state.counters["bound_per_byte"] = static_cast<double>(bound_bytes) / bytes;
  state.counters["bind_peak_per_byte"] = static_cast<double>(bind_peak) / bytes;
  state.counters["run_peak_per_byte"] = static_cast<double>(run_peak) / bytes;
}
BENCHMARK(BM_InListMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
