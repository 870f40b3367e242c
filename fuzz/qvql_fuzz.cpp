// Any text through the QVQL lexer and parser: nothing may crash or nest the stack away, every
// token lies after the one before it, the list ends with the end of input at the text's UTF-16
// length, and every error and statement lies inside the text. A batch that parses prints, with
// the statement printer, as a script that parses to the same tree (positions aside), unless the
// tree is deep enough for the printed text to nest past the parser's limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-core/json/form.hpp"
#include "print/printer.hpp"
#include "tabrix-query/syntax/lexer.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-query/syntax/tree_json.hpp"

// A named namespace rather than an unnamed one: the replay program compiles this target in one
// file with others, and a using-directive in an unnamed namespace would show tabrix's namespaces
// (query among them) to the unqualified calls of the headers that later targets include.
namespace qvql_fuzz {

using namespace tabrix;
using fuzz::check;

void check_span(std::uint64_t start, std::uint64_t end, std::uint64_t length) {
  check(start <= end);
  check(end <= length);
}

// Printing parenthesises some operands that a script may leave bare (a = NOT b prints as
// [a] = (NOT [b]), - - x as -(-x)), and parentheses count towards the parser's nesting limit,
// so a deep tree may print as text that nests past it. Printed text nests at most three levels
// for each level of the tree, which its JSON form nests at least once: a tree whose JSON form
// nests less than this must read back.
constexpr std::size_t kDeepTreeJson = query::kMaxNesting / 4;

// Longer inputs skip the printing check: its comparison writes the tree's JSON form, which
// recurses along the tree, and a long run of one operator gives a tree as deep as the run is long.
constexpr std::size_t kMaxPrintedInput = 8192;

// Drops the node positions, which printing moves; gives how deep the value nests.
std::size_t drop_positions(core::json::Value& v) {
  std::size_t below = 0;
  if (auto* elements = v.if_array()) {
    for (core::json::Value& e : *elements) below = std::max(below, drop_positions(e));
  } else if (auto* members = v.if_object()) {
    members->erase("start");
    members->erase("end");
    for (core::json::Member& m : *members) below = std::max(below, drop_positions(m.value));
  } else {
    return 0;
  }
  return below + 1;
}

void check_prints_as_itself(const std::vector<query::Statement>& statements) {
  std::string printed;
  for (const query::Statement& s : statements) {
    if (!printed.empty()) printed += ";\n";
    printed += query::print_statement(s);
  }
  core::json::Value tree = core::json::write_json_value(statements);
  const std::size_t depth = drop_positions(tree);
  auto again = query::parse_script_text(printed);
  if (!again) {
    check(depth >= kDeepTreeJson && again.error().message.starts_with("The text nests more than"));
    return;
  }
  core::json::Value tree_again = core::json::write_json_value(*again);
  drop_positions(tree_again);
  check(tree_again == tree);
}

}  // namespace qvql_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvql_fuzz;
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
      if (size <= kMaxPrintedInput) check_prints_as_itself(*batch.result);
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
