// Any text through the QVQL lexer and parser: nothing may crash or nest the stack away, every
// token lies after the one before it, the list ends with the end of input at the text's UTF-16
// length, and every error and statement lies inside the text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "tabrix-query/syntax/lexer.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

void check_span(std::uint64_t start, std::uint64_t end, std::uint64_t length) {
  check(start <= end);
  check(end <= length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const query::SourceText source = query::build_source_text(text);
  const std::uint64_t length = source.utf16_offsets.back();

  if (auto tokens = query::tokenize(source, 0, source.size())) {
    std::uint64_t previous_end = 0;
    for (const query::Token& t : *tokens) {
      check(previous_end <= t.start);
      check(t.start <= t.end);
      check(t.first_char <= t.end_char);
      previous_end = t.end;
    }
    check(tokens->back().kind == query::TokenKind::EndOfInput);
    check(tokens->back().start == length && tokens->back().end == length);
  } else {
    check_span(tokens.error().start, tokens.error().end, length);
  }

  std::uint64_t previous_batch_end = 0;
  for (const query::Batch& batch : query::parse_script(text)) {
    check(previous_batch_end <= batch.start);
    check_span(batch.start, batch.end, length);
    previous_batch_end = batch.end;
    if (batch.result) {
      std::uint64_t previous_statement_end = batch.start;
      for (const query::Statement& s : *batch.result) {
        check(previous_statement_end <= s.start);
        check_span(s.start, s.end, batch.end);
        previous_statement_end = s.end;
      }
    } else {
      check_span(batch.result.error().start, batch.result.error().end, length);
    }
  }

  if (auto formula = query::parse_query_formula(text))
    check_span(formula->start, formula->end, length);
  else
    check_span(formula.error().start, formula.error().end, length);
  return 0;
}
