// Any bytes through the connector's SQL lexer under each of the five source kinds: the tokens come
// in order without gaps other than white space and without overlap, their texts and that white
// space give back the input byte for byte, each token's line is one more than the line feeds before
// it, each span counts the characters of its text, a value equals the text where it must, and an
// error is reported only with an unterminated last token that runs to the end.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "qvr-connect/text/sql_lexer.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace {

using namespace tabrix;
using fuzz::check;
using qvr::connect::SqlTokenKind;

bool is_space_unit(const core::utf8::Unit& u) { return u.well_formed && core::is_white_space(u.value); }

void check_lex(core::SourceType source, std::string_view text,
               const std::vector<std::size_t>& unit_bytes) {
  const qvr::connect::SqlLex lex = qvr::connect::lex_sql_text(source, text);
  const std::size_t chars = unit_bytes.size() - 1;
  std::size_t next_char = 0;
  std::size_t line = 1;
  auto skip_space_to = [&](std::size_t end_char) {
    for (; next_char < end_char; ++next_char) {
      const std::size_t at = unit_bytes[next_char];
      const core::utf8::Unit u = core::utf8::decode(text.substr(at));
      check(is_space_unit(u));
      if (u.value == '\n') ++line;
    }
  };
  for (const qvr::connect::SqlToken& t : lex.tokens) {
    check(t.start >= next_char && t.start < t.end && t.end <= chars);
    skip_space_to(t.start);
    check(t.line == line);
    const std::size_t from = unit_bytes[t.start];
    const std::string_view slice = text.substr(from, unit_bytes[t.end] - from);
    check(t.text == slice);
    for (const char c : slice)
      if (c == '\n') ++line;
    next_char = t.end;
    switch (t.kind) {
      case SqlTokenKind::Word:
      case SqlTokenKind::Number:
      case SqlTokenKind::Operator:
      case SqlTokenKind::Punctuation:
        check(t.value == t.text);
        break;
      default:
        break;
    }
    check(t.prefix.empty() || t.kind == SqlTokenKind::StringLiteral);
    check((!t.nested && !t.executable) || t.kind == SqlTokenKind::BlockComment);
  }
  skip_space_to(chars);
  if (lex.error) {
    check(!lex.tokens.empty());
    const qvr::connect::SqlToken& last = lex.tokens.back();
    check(last.end == chars && last.line == lex.error->line);
    switch (lex.error->kind) {
      case qvr::connect::SqlLexErrorKind::UnterminatedString:
        check(last.kind == SqlTokenKind::StringLiteral);
        break;
      case qvr::connect::SqlLexErrorKind::UnterminatedComment:
        check(last.kind == SqlTokenKind::BlockComment);
        break;
      case qvr::connect::SqlLexErrorKind::UnterminatedIdentifier:
        check(last.kind == SqlTokenKind::QuotedName);
        break;
      case qvr::connect::SqlLexErrorKind::TooLarge:
        check(last.kind == SqlTokenKind::Operator);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // The byte offset of every character index, one past the last included.
  std::vector<std::size_t> unit_bytes;
  for (std::size_t at = 0; at < text.size(); at += core::utf8::decode(text.substr(at)).size)
    unit_bytes.push_back(at);
  unit_bytes.push_back(text.size());
  for (const core::SourceType source :
       {core::SourceType::SqlServer, core::SourceType::PostgreSql, core::SourceType::MySql,
        core::SourceType::Oracle, core::SourceType::Odbc})
    check_lex(source, text, unit_bytes);
  return 0;
}
