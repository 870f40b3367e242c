// The connector's SQL lexer over a quarter megabyte of reporting SQL (CTEs, joins, window
// functions, comments, strings, quoted names, parameters; some 60,000 tokens, within the lexer's
// token bound) under each source kind, against the QVQL lexer of tabrix-query over the same text
// in the same run, turn by turn (paired_turns.hpp). The QVQL side starts from the same UTF-8
// bytes, so it decodes them into characters first, as every script it reads is decoded; against
// its tokenizing alone the SQL Server lexer is measured too. Prints MB/s of each and the ratio
// connector / QVQL (goal: at least 0.5, half the QVQL lexer's rate).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "paired_turns.hpp"
#include "qvr-connect/text/sql_lexer.hpp"
#include "tabrix-query/syntax/lexer.hpp"

namespace {

namespace core = tabrix::core;
namespace query = tabrix::query;
using qvr::connect::lex_sql_text;

constexpr double kGoal = 0.5;

// Written in what both lexers read alike: no "%", "::", "||" or backquotes, which QVQL refuses.
const std::string& reporting_sql() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; out.size() < (1u << 18); ++i) {
      const std::string n = std::to_string(i);
      out += "/* Monthly revenue by region, report " + n + " */\n";
      out += "WITH monthly AS (\n";
      out += "  SELECT o.region_id, o.customer_id, SUM(l.quantity * l.unit_price) AS revenue,\n";
      out += "         COUNT(DISTINCT o.order_id) AS orders -- distinct orders only\n";
      out += "  FROM sales.orders o\n";
      out += "  INNER JOIN sales.order_lines l ON l.order_id = o.order_id AND l.status <> 'void'\n";
      out += "  LEFT JOIN \"Reference\".\"Customer Segments\" s ON s.customer_id = o.customer_id\n";
      out += "  WHERE o.ordered_at >= @from_date AND o.ordered_at < @to_date\n";
      out += "    AND o.channel IN ('web', 'store', 'partner''s shop') AND l.discount <= 0.25\n";
      out += "  GROUP BY o.region_id, o.customer_id\n";
      out += "), ranked AS (\n";
      out += "  SELECT m.*, ROW_NUMBER() OVER (PARTITION BY m.region_id ORDER BY m.revenue DESC) AS rn,\n";
      out += "         AVG(m.revenue) OVER (PARTITION BY m.region_id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) AS avg3\n";
      out += "  FROM monthly m\n";
      out += ")\n";
      out += "SELECT r.region_id, g.name AS region, r.customer_id, r.revenue, r.avg3, 1.5e3 AS scale_" + n + "\n";
      out += "FROM ranked r JOIN ref.regions g ON g.id = r.region_id\n";
      out += "WHERE r.rn <= 10 /* top ten */ ORDER BY g.name, r.revenue DESC;\n\n";
    }
    return out;
  }();
  return text;
}

constexpr std::pair<core::SourceType, const char*> kSources[] = {
    {core::SourceType::SqlServer, "SQL Server"}, {core::SourceType::PostgreSql, "PostgreSQL"},
    {core::SourceType::MySql, "MySQL"},          {core::SourceType::Oracle, "Oracle"},
    {core::SourceType::Odbc, "ODBC"},
};
constexpr std::size_t kSourceCount = std::size(kSources);

void connector_pass(core::SourceType source, std::string_view text) {
  const auto lex = lex_sql_text(source, text);
  benchmark::DoNotOptimize(lex.tokens.data());
}

void qvql_tokenize(const query::SourceText& source) {
  auto tokens = query::tokenize(source, 0, source.size());
  if (!tokens) {
    std::fprintf(stderr, "QVQL refused the benchmark text: %s\n", tokens.error().message.c_str());
    std::abort();
  }
  benchmark::DoNotOptimize(tokens->data());
}

void qvql_pass(std::string_view text) { qvql_tokenize(query::build_source_text(text)); }

// One row per source kind against QVQL from the bytes, and one (SQL Server) against QVQL's
// tokenizing of characters decoded beforehand.
tabrix::bench::PairRow rows[kSourceCount + 1];

void BM_SqlLexerAgainstQvql(benchmark::State& state) {
  const std::string& text = reporting_sql();
  const auto index = static_cast<std::size_t>(state.range(0));
  const core::SourceType source = kSources[index].first;
  rows[index].what = kSources[index].second;
  tabrix::bench::run_pair_turns(state, CLOCK_THREAD_CPUTIME_ID, rows[index], text.size(),
                                [&] { connector_pass(source, text); }, [&] { qvql_pass(text); });
}
BENCHMARK(BM_SqlLexerAgainstQvql)->DenseRange(0, kSourceCount - 1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SqlLexerAgainstQvqlTokenizeAlone(benchmark::State& state) {
  const std::string& text = reporting_sql();
  const query::SourceText decoded = query::build_source_text(text);
  rows[kSourceCount].what = "SQL Server, QVQL tokenize alone";
  tabrix::bench::run_pair_turns(state, CLOCK_THREAD_CPUTIME_ID, rows[kSourceCount], text.size(),
                                [&] { connector_pass(core::SourceType::SqlServer, text); },
                                [&] { qvql_tokenize(decoded); });
}
BENCHMARK(BM_SqlLexerAgainstQvqlTokenizeAlone)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_summary() {
  std::printf("lexing %.2f MB of reporting SQL: connector lexer against the QVQL lexer\n",
              static_cast<double>(reporting_sql().size()) / 1e6);
  double lowest = 1e9;
  for (std::size_t i = 0; i <= kSourceCount; ++i) {
    const tabrix::bench::PairRow& row = rows[i];
    if (row.what == nullptr) continue;
    const double ratio = row.ours_mbps / row.reference_mbps;
    if (i < kSourceCount) lowest = std::min(lowest, ratio);
    std::printf("%-32s connector %7.1f MB/s  QVQL %7.1f MB/s  ratio %.2f\n", row.what, row.ours_mbps,
                row.reference_mbps, ratio);
  }
  if (lowest < 1e9) std::printf("lowest ratio connector / QVQL from bytes %.2f (goal >= %.1f)\n", lowest, kGoal);
}

}  // namespace

int main(int argc, char** argv) { return tabrix::bench::run_paired_benchmarks(argc, argv, print_summary); }
