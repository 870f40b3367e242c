// Any bytes through the statement classifier under each of the five source kinds: it never
// crashes; an accepted text has a verb, no reason and line 0; a refusal has a reason of the known
// set and points at a line of the text (from 1), line 0 only for "empty" and the over-long
// "unclassified"; and a semicolon on a line of its own after an accepted text changes nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "qvr-connect/text/statement_class.hpp"

namespace {

using namespace tabrix;
using fuzz::check;
using qvr::connect::StatementClass;
using qvr::connect::StatementKind;

// Every reason word the classifier gives.
constexpr std::array<std::string_view, 20> kReasons = {
    "empty", "unterminated", "executableComment", "multipleStatements", "unclassified", "unparsed", "dynamicSql",
    "fileAccess", "selectInto", "linkedServer", "extendedProcedure", "externalData", "waitfor", "block",
    "transaction", "ddl", "grant", "set", "use", "administrative"};

void check_verdict(core::SourceType source, std::string_view text) {
  const StatementClass verdict = qvr::connect::classify_sql_statement(source, text);
  const std::size_t lines = 1 + static_cast<std::size_t>(std::ranges::count(text, '\n'));
  if (verdict.kind != StatementKind::Refused) {
    check(!verdict.verb.empty() && verdict.reason.empty() && verdict.line == 0);
    check((verdict.kind == StatementKind::Call) == (verdict.verb == "exec"));
    check(verdict.kind != StatementKind::Call || source == core::SourceType::SqlServer);
    if (text.size() < 90'000) {
      const std::string more = std::string(text) + "\n;";
      check(qvr::connect::classify_sql_statement(source, more) == verdict);
    }
    return;
  }
  check(verdict.verb.empty());
  check(std::ranges::find(kReasons, verdict.reason) != kReasons.end());
  if (verdict.line == 0) {
    check(verdict.reason == "empty" || verdict.reason == "unclassified");
  } else {
    check(verdict.line <= lines);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  for (const core::SourceType source : {core::SourceType::SqlServer, core::SourceType::PostgreSql,
                                        core::SourceType::MySql, core::SourceType::Oracle, core::SourceType::Odbc})
    check_verdict(source, text);
  return 0;
}
