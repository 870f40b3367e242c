// The scanner over two corpora: injection payloads, each of which must be refused or held for
// review, and real reporting queries, none of which may be refused. The reporting queries' milder
// findings are kept in a file, so that a change of rules shows in review.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvr-connect/scan/query_scan.hpp"
#include "scan/scan_tokens.hpp"

namespace qvr::connect {
namespace {

using qvr::connect::Finding;
using tabrix::core::SourceType;

// Pairs a dialect word, as the corpus files spell it, with the source type given to the scanner.
// The payload test walks the whole table; the reporting test looks up one word in it.
struct ScanCorpusDialect {
  std::string_view word;
  SourceType type;
};
constexpr ScanCorpusDialect kScanCorpusDialects[] = {
    {"sqlserver", SourceType::SqlServer}, {"postgresql", SourceType::PostgreSql}, {"mysql", SourceType::MySql},
    {"oracle", SourceType::Oracle},       {"odbc", SourceType::Odbc},
};

// Binary mode keeps the file's line endings as they are. A file that cannot be opened comes back
// as an empty string, not as a failure, so the tests need their minimum counts to notice a missing
// corpus.
std::string scan_corpus_file(const std::string& name) {
  std::ifstream in(std::string(TABRIX_TEST_DATA) + "/scan/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> scan_corpus_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The parameters that a text uses, as a caller declares them.
std::vector<std::string> scan_corpus_parameters(SourceType dialect, std::string_view text) {
  std::vector<std::string> names;
  for (const SqlToken& token : lex_sql_text(dialect, text).tokens)
    if (token.kind == SqlTokenKind::Parameter && std::ranges::find(names, token.text) == names.end())
      names.push_back(token.text);
  return names;
}

TEST(ScanCorpus, EveryPayloadIsRefusedOrReviewedInEveryDialectItNames) {
  std::size_t scanned = 0;
  for (const std::string& line : scan_corpus_lines(scan_corpus_file("payloads.txt"))) {
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t bar = line.find(" | ");
    ASSERT_NE(bar, std::string::npos) << line;
    // The first bar splits the line and later ones stay in the payload: in "mysql,oracle | SELECT
    // 1" the bar is found at 12, so the text starts at 15.
    const std::string dialects = line.substr(0, bar);
    std::string text = line.substr(bar + 3);
    // A payload sits on one line, so a backslash followed by n stands for a line break. Each pass
    // removes one backslash, which ends the loop.
    for (std::size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
    for (const ScanCorpusDialect& d : kScanCorpusDialects) {
      // The added commas limit the match to whole words: ",mysql,oracle," holds ",mysql,". A
      // misspelt word matches nothing, and its dialect is skipped without a failure.
      if (dialects != "all" && ("," + dialects + ",").find("," + std::string(d.word) + ",") == std::string::npos)
        continue;
      // The text's own parameters are declared, so an undeclared parameter cannot be what gets a
      // payload held.
      const auto findings = scan_query_text(d.type, text, "read", scan_corpus_parameters(d.type, text), {});
      const bool held = std::ranges::any_of(
          findings, [](const Finding& f) { return f.severity == "refuse" || f.severity == "review"; });
      EXPECT_TRUE(held) << d.word << ": " << text;
      ++scanned;
    }
  }
  // Counts pairs of payload and dialect, a line marked "all" giving five. Without this bound an
  // empty or unread file would pass.
  EXPECT_GE(scanned, 150u);
}

TEST(ScanCorpus, ReportingQueriesAreNeverRefusedAndTheirMilderFindingsAreKept) {
  struct Entry {
    SourceType dialect;
    std::string header;  // "<dialect> <name> [declared parameters]"
    std::string text;
  };
  std::vector<Entry> entries;
  for (const std::string& line : scan_corpus_lines(scan_corpus_file("benign.sql"))) {
    if (line.starts_with("### ")) {
      Entry entry{SourceType::Odbc, line.substr(4), {}};
      const std::string word = entry.header.substr(0, entry.header.find(' '));
      const auto found = std::ranges::find(kScanCorpusDialects, word, &ScanCorpusDialect::word);
      ASSERT_NE(found, std::end(kScanCorpusDialects)) << line;
      entry.dialect = found->type;
      entries.push_back(std::move(entry));
      continue;
    }
    // Text ahead of the first heading, even a blank line, stops the test, since there would be no
    // entry for back() to return.
    ASSERT_FALSE(entries.empty()) << line;
    entries.back().text += entries.back().text.empty() ? line : "\n" + line;
  }
  ASSERT_GE(entries.size(), 100u);

  std::string actual;
  for (const Entry& entry : entries) {
    std::vector<std::string> declared = scan_corpus_parameters(entry.dialect, entry.text);
    std::istringstream extra(entry.header);
    std::string word;
    extra >> word >> word;  // the dialect and the name
    while (extra >> word) declared.push_back(word);
    for (const Finding& f : scan_query_text(entry.dialect, entry.text, "read", declared, {})) {
      EXPECT_NE(f.severity, "refuse") << entry.header << ": " << f.pattern_id << " on line " << f.line;
      std::istringstream name(entry.header);
      std::string dialect, title;
      name >> dialect >> title;
      // Findings keep the scanner's order, so a mere reordering also breaks the comparison with
      // the kept file.
      actual += dialect + " " + title + " " + f.pattern_id + " " + f.severity + " " + std::to_string(f.line) + "\n";
    }
  }
  EXPECT_EQ(actual, scan_corpus_file("benign_expected.txt")) << "the findings now:\n" << actual;
}

}  // namespace
}  // namespace qvr::connect
