// Lexing and parsing a QVQL script of about 1 MiB with many array literals. Lexing alone is the
// anchor: what reading the chars once costs; the parse lexes the same way, materialises the tokens as
// its cursor reaches them and builds the tree. Each array literal is read from the chars and the
// tokens behind it lined up again with those already lexed; were the rest of the batch lexed anew
// per array (three per statement here), the parse would grow with the square of the script.

#include <benchmark/benchmark.h>

#include <string>

#include "tabrix-query/syntax/lexer.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace {

namespace query = tabrix::query;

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

}  // namespace
