// Any bytes through the connector's injection scanner under each of the five source kinds, as a
// read with a declared parameter and two approved writers: it never fails, every finding has a
// line from 1 to the text's last line, an excerpt of at most 200 characters that is the trimmed
// start of that line, and the findings come sorted by line, pattern and severity, each once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_support.hpp"
#include "qvr-connect/scan/query_scan.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

void check_scan(core::SourceType source, std::string_view text) {
  static const std::vector<std::string> declared{"@p", "@Q"};
  static const std::vector<std::string> writers{"dbo.save_row", "save_row", "a.b.c"};
  const auto findings = qvr::connect::scan_query_text(source, text, "read", declared, writers);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t newline = text.find('\n', start);
    std::string_view line = text.substr(start, newline == std::string_view::npos ? newline : newline - start);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const qvr::connect::Finding& f = findings[i];
    check(f.line >= 1 && f.line <= lines.size());
    check(core::char_count(f.excerpt) <= qvr::connect::kMaxExcerptChars);
    check(core::trim_white_space(lines[f.line - 1]).starts_with(f.excerpt));
    check(f.severity == "refuse" || f.severity == "review" || f.severity == "warn");
    if (i > 0) {
      const qvr::connect::Finding& e = findings[i - 1];
      check(std::tie(e.line, e.pattern_id, e.severity) < std::tie(f.line, f.pattern_id, f.severity));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  for (const core::SourceType source :
       {core::SourceType::SqlServer, core::SourceType::PostgreSql, core::SourceType::MySql,
        core::SourceType::Oracle, core::SourceType::Odbc})
    check_scan(source, text);
  return 0;
}
