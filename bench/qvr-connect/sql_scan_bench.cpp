// The connector's injection scanner over about one megabyte of SQL texts under each source kind,
// against the connector's lexer alone over the same texts in the same run, turn by turn
// (paired_turns.hpp). The texts are the scanner's test corpora: the hundred reporting queries
// repeated, and once every injection payload, each scanned by itself as a user's query text is
// (as a read, with the parameters it uses declared). Prints MB/s of each and the ratio lexer time /
// scan time (goals: the scan takes at most 4 times the lexer's time, and reads at least 20 MB/s).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paired_turns.hpp"
#include "qvr-connect/scan/query_scan.hpp"
#include "qvr-connect/text/sql_lexer.hpp"

namespace {

namespace core = tabrix::core;
using qvr::connect::lex_sql_text;
using qvr::connect::scan_query_text;

// The two goals are only printed beside the measured figures in `print_summary`; nothing here
// compares against them.
constexpr double kMostTimes = 4.0;
constexpr double kLeastMbps = 20.0;

// One text as scanned under one source kind, with the distinct parameter tokens that source's
// lexer finds in it, so the same text may declare different names under another source.
struct ScanText {
  std::string text;
  std::vector<std::string> declared;
};

std::string scan_bench_file(const char* name) {
  std::ifstream in(std::string(QVR_SCAN_CORPUS) + "/" + name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read the scanner corpus %s\n", name);
    std::abort();
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Payloads come first, once each, then the benign queries in rotation until the total reaches 1
// MiB.
std::vector<std::string> scan_bench_corpus() {
  std::vector<std::string> benign;
  std::istringstream lines(scan_bench_file("benign.sql"));
  for (std::string line; std::getline(lines, line);) {
    // A "### " line starts a new query and is itself dropped, as is anything before the first such
    // line. Newlines go between lines, not after them: "SELECT 1" then "FROM t" becomes "SELECT
    // 1\nFROM t", with no trailing newline.
    if (line.starts_with("### "))
      benign.emplace_back();
    else if (!benign.empty())
      benign.back() += benign.back().empty() ? line : "\n" + line;
  }
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  std::istringstream payloads(scan_bench_file("payloads.txt"));
  for (std::string line; std::getline(payloads, line);) {
    // Only the first " | " separates, so "a | b | c" yields "b | c"; the 3 skips the separator
    // itself.
    const std::size_t bar = line.find(" | ");
    if (line.starts_with('#') || bar == std::string::npos) continue;
    std::string text = line.substr(bar + 3);
    // A payload fills one line of the file, so its line breaks are written as backslash and n.
    // Each replacement shortens the text by one character, so the search from the start ends.
    for (std::size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
    bytes += text.size();
    texts.push_back(std::move(text));
  }
  // Payload bytes already count towards the 1,048,576, and the last query is added whole, so the
  // total may run slightly over.
  for (std::size_t i = 0; bytes < (1u << 20); ++i) {
    bytes += benign[i % benign.size()].size();
    texts.push_back(benign[i % benign.size()]);
  }
  return texts;
}

// Built on the first call for a source and kept, so later calls return the same texts. The
// enumerator's value is the index, so it must lie in 0 to 4.
const std::vector<ScanText>& scan_bench_texts(core::SourceType source) {
  static std::vector<ScanText> by_source[5];
  std::vector<ScanText>& texts = by_source[static_cast<std::size_t>(source)];
  if (texts.empty()) {
    for (std::string& text : scan_bench_corpus()) {
      ScanText t{std::move(text), {}};
      // A parameter used twice is declared once.
      for (const auto& token : lex_sql_text(source, t.text).tokens)
        if (token.kind == qvr::connect::SqlTokenKind::Parameter &&
            std::ranges::find(t.declared, token.text) == t.declared.end())
          t.declared.push_back(token.text);
      texts.push_back(std::move(t));
    }
  }
  return texts;
}

std::size_t scan_bench_bytes(const std::vector<ScanText>& texts) {
  std::size_t bytes = 0;
  for (const ScanText& t : texts) bytes += t.text.size();
  return bytes;
}

// The position here is the benchmark's argument and its index in `rows`, independent of the
// enumerator's value.
constexpr std::pair<core::SourceType, const char*> kSources[] = {
    {core::SourceType::SqlServer, "SQL Server"}, {core::SourceType::PostgreSql, "PostgreSQL"},
    {core::SourceType::MySql, "MySQL"},          {core::SourceType::Oracle, "Oracle"},
    {core::SourceType::Odbc, "ODBC"},
};
constexpr std::size_t kSourceCount = std::size(kSources);

tabrix::bench::PairRow rows[kSourceCount];

void BM_SqlScanAgainstLexer(benchmark::State& state) {
  const auto index = static_cast<std::size_t>(state.range(0));
  const core::SourceType source = kSources[index].first;
  // Fetched before the turns start, so reading the corpus and collecting parameters stay out of
  // the timed work.
  const std::vector<ScanText>& texts = scan_bench_texts(source);
  rows[index].what = kSources[index].second;
  // Order matters: the scan goes first and the lexer second, and `print_summary` reads them back
  // as `ours_mbps` and `reference_mbps`.
  tabrix::bench::run_pair_turns(
      state, CLOCK_THREAD_CPUTIME_ID, rows[index], scan_bench_bytes(texts),
      [&] {
        for (const ScanText& t : texts) {
          const auto findings = scan_query_text(source, t.text, "read", t.declared, {});
          benchmark::DoNotOptimize(findings.data());
        }
      },
      [&] {
        for (const ScanText& t : texts) {
          const auto lex = lex_sql_text(source, t.text);
          benchmark::DoNotOptimize(lex.tokens.data());
        }
      });
}
// `DenseRange` includes both ends, hence the minus one: arguments 0 to 4.
BENCHMARK(BM_SqlScanAgainstLexer)->DenseRange(0, kSourceCount - 1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_summary() {
  std::printf("scanning %.2f MB of query texts: injection scanner against the lexer alone\n",
              static_cast<double>(scan_bench_bytes(scan_bench_texts(core::SourceType::SqlServer))) / 1e6);
  double most_times = 0;
  double least_mbps = 1e9;
  for (const tabrix::bench::PairRow& row : rows) {
    // A benchmark filter can leave a source unrun, and its row then has no name.
    if (row.what == nullptr) continue;
    // Both sides cover the same bytes, so the time ratio is the inverse of the rate ratio: lexer
    // 100 MB/s against scan 25 MB/s gives 4.
    const double times = row.reference_mbps / row.ours_mbps;
    most_times = std::max(most_times, times);
    least_mbps = std::min(least_mbps, row.ours_mbps);
    std::printf("%-12s scan %7.1f MB/s  lexer %7.1f MB/s  scan time / lexer time %.2f\n", row.what, row.ours_mbps,
                row.reference_mbps, times);
  }
  // Still zero when no row was filled, which also keeps the 1e9 starting value from being printed.
  if (most_times > 0)
    std::printf("most scan time / lexer time %.2f (goal <= %.0f); least scan rate %.1f MB/s (goal >= %.0f)\n",
                most_times, kMostTimes, least_mbps, kLeastMbps);
}

}  // namespace

int main(int argc, char** argv) { return tabrix::bench::run_paired_benchmarks(argc, argv, print_summary); }
