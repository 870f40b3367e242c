/*
 * Checks the path from script text to tokens: build_source_text turns the text into chars with
 * their UTF-16 offsets, tokenize reads a range of those chars, and split_batches cuts a script
 * into such ranges at its GO lines. The larger tests are tables, and a failing row prints its own
 * script. Two counts run side by side: the ranges passed in, first_char and end_char count chars,
 * while start, end and the places of errors count UTF-16 units. They part ways behind a char that
 * takes two units, such as an emoji.
 */
#include "tabrix-query/syntax/lexer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix::query {
namespace {

// One token as "kind:payload"; kinds without payload by name alone.
std::string token_text(const Token& t) {
  switch (t.kind) {
    case TokenKind::Word: return "w:" + t.text;
    case TokenKind::BracketName: return "b:" + t.text;
    case TokenKind::TempName: return "#:" + t.text;
    case TokenKind::VarName: return "@:" + t.text;
    case TokenKind::NumberLit: return fmt::format("n:{}", t.number);
    // The flag shows as "t[:" so that a row can tell 'Sales'[Qty], which gives t[:Sales, from
    // "Sales"[Qty] in double quotes, which gives plain t:Sales.
    case TokenKind::TextLit: return (t.before_bracket ? "t[:" : "t:") + t.text;
    case TokenKind::Operator: return "op:" + t.text;
    case TokenKind::OpenParen: return "(";
    case TokenKind::CloseParen: return ")";
    case TokenKind::Comma: return ",";
    case TokenKind::Semicolon: return ";";
    case TokenKind::Dot: return ".";
    case TokenKind::EndOfInput: return "end";
  }
  // The switch has no default and each case returns, so this is reached only by a kind without a
  // case above.
  return "?";
}

std::string lex_text(std::string_view script) {
  const SourceText source = build_source_text(script);
  auto tokens = tokenize(source, 0, source.size());
  if (!tokens) return "error: " + tokens.error().message;
  std::string out;
  for (const Token& t : *tokens) {
    if (!out.empty()) out += " ";
    out += token_text(t);
  }
  return out;
}

TEST(Lexer, TokensOfTexts) {
  struct Case {
    std::string_view script, tokens;
  };
  // A ";" at a parenthesis depth above zero comes out as a comma: in IF(a; b; c) the depth is 1,
  // while in ") ; x" it is -1 and the semicolon stays. An exponent needs digits, so 1e gives the
  // number 1 and the word e, and 1.2.3 splits into 1.2 and 0.3.
  const Case cases[] = {
      {"", "end"},
      {"  -- only a comment\n /* and\n another */ ", "end"},
      {"a<>b", "w:a op:<> w:b end"},
      {"a!=b", "w:a op:<> w:b end"},
      {"a != b", "w:a op:<> w:b end"},
      {"a==b", "w:a op:= w:b end"},
      {"<= >= < > = + - * / ^ &", "op:<= op:>= op:< op:> op:= op:+ op:- op:* op:/ op:^ op:& end"},
      {"IF(a; b; c)", "w:IF ( w:a , w:b , w:c ) end"},
      {"SELECT 1; SELECT 2", "w:SELECT n:1 ; w:SELECT n:2 end"},
      {") ; x", ") ; w:x end"},
      {"'it''s'", "t:it's end"},
      {"'a' 'b'", "t:a t:b end"},
      {"'Sales'[Qty]", "t[:Sales b:Qty end"},
      {"\"Sales\"[Qty]", "t:Sales b:Qty end"},
      {"'a\"b' \"c'd\"", "t:a\"b t:c'd end"},
      {"[ Unit price ]", "b:Unit price end"},
      {"[]", "b: end"},
      {"['a]', \"b\"]", "b:'a]', \"b\" end"},
      // A doubled "]" outside quotes is one "]" of the name.
      {"[a]]b] [ ]]x ] []]]]] [a]]]", "b:a]b b:]x b:]] b:a] end"},
      {"['a]]'] ['a']]b]", "b:'a]]' b:'a']b end"},
      {"-- note", "end"},
      {"/**/x", "w:x end"},
      {"@x1 #1st", "@:x1 #:1st end"},
      {"Stra\u00DFe Gr\u00F6\u00DFe x\u00B2", "w:Stra\u00DFe w:Gr\u00F6\u00DFe w:x\u00B2 end"},
      {"1. .5 1.2.3 2x 1e 1e+ 5.e3 1e-3", "n:1 n:0.5 n:1.2 n:0.3 n:2 w:x n:1 w:e n:1 w:e op:+ n:5000 n:0.001 end"},
      {"-1", "op:- n:1 end"},
      {"a.b", "w:a . w:b end"},
      {"1e400", "n:inf end"},
      {"_x a_1", "w:_x w:a_1 end"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex_text(c.script), c.tokens) << c.script;
}

TEST(Lexer, Refusals) {
  struct Case {
    std::string_view script, message;
    std::uint32_t number;
    std::uint64_t start, end;
  };
  const Case cases[] = {
      {"a%b", "QVQL has no % operator. Use MOD(a, b)", 50002, 1, 2},
      {"x /* open", "The comment is missing its closing */", 102, 2, 9},
      {"x /*/", "The comment is missing its closing */", 102, 2, 5},
      {"'abc", "Text is missing its closing quote", 102, 0, 4},
      {"x [abc", "The field name is missing its closing ]", 102, 2, 6},
      {"# x", "Expected a temp table name after #", 102, 0, 1},
      {"@ x", "Expected a variable name after @", 102, 0, 1},
      {"##x", "Expected a temp table name after #", 102, 0, 1},
      {"@@x", "Expected a variable name after @", 102, 0, 1},
      {"[a]]", "The field name is missing its closing ]", 102, 0, 4},
      {"[a] ]", "Unexpected character \"]\"", 102, 4, 5},
      {"a ! b", "Unexpected character \"!\"", 102, 2, 3},
      {"$", "Unexpected character \"$\"", 102, 0, 1},
      {"\U0001F600 \u00A9", "Unexpected character \"\U0001F600\"", 102, 0, 2},
      {"'\U0001F600' \u00A9", "Unexpected character \"\u00A9\"", 102, 5, 6},
  };
  for (const Case& c : cases) {
    const SourceText source = build_source_text(c.script);
    auto tokens = tokenize(source, 0, source.size());
    // error() may only be called on a result without a value, so a script that lexes after all
    // ends the test here.
    ASSERT_FALSE(tokens) << c.script;
    EXPECT_EQ(tokens.error(), ScriptError::at(std::string(c.message), c.number, c.start, c.end))
        << c.script;
  }
}

TEST(Lexer, PositionsCountUtf16Units) {
  // The chars are quote, emoji, quote, space, x, so x is char 4. The emoji takes units 1 and 2,
  // which puts the closing quote at 3, the space at 4 and x at 5. The end token therefore starts
  // at unit 6 but ends at char 5.
  const SourceText source = build_source_text("'\U0001F600' x");
  auto tokens = tokenize(source, 0, source.size());
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 3u);
  EXPECT_EQ((*tokens)[0].start, 0u);
  EXPECT_EQ((*tokens)[0].end, 4u);
  EXPECT_EQ((*tokens)[1].start, 5u);
  EXPECT_EQ((*tokens)[1].first_char, 4u);
  EXPECT_EQ((*tokens)[2].start, 6u);
  EXPECT_EQ((*tokens)[2].end_char, 5u);
}

TEST(Lexer, SubRangeEndsAtItsOwnEnd) {
  const SourceText source = build_source_text("a b c");
  auto tokens = tokenize(source, 2, 3);
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[0].text, "b");
  EXPECT_EQ((*tokens)[1].start, 3u);
  // An end past the text is cut back to it: the last token lies at 5, not at 99.
  auto beyond = tokenize(source, 4, 99);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->back().start, 5u);
}

TEST(SourceText, OffsetsCountUtf16Units) {
  struct Case {
    std::string_view text;
    std::vector<std::uint64_t> offsets;
  };
  // The offsets hold one entry per char and a last one for the end of the text, so even the empty
  // text has one.
  const Case cases[] = {
      {"", {0}},
      {"abc", {0, 1, 2, 3}},
      {"\u00E9x", {0, 1, 2}},
      {"\U0001F600x", {0, 2, 3}},
      {"a\n", {0, 1, 2}},
      {"\U0001F600\U0001F600a\U0001F600", {0, 2, 4, 5, 7}},
  };
  for (const Case& c : cases) {
    const SourceText s = build_source_text(c.text);
    std::vector<std::uint64_t> offsets;
    for (std::size_t i = 0; i < s.utf16_offsets.size(); ++i) offsets.push_back(s.utf16_offsets[i]);
    EXPECT_EQ(offsets, c.offsets) << c.text;
    EXPECT_EQ(s.utf16_offsets.back(), c.offsets.back()) << c.text;
    // Back from each offset to its char; none inside a char of two units or past the end.
    for (std::uint64_t at = 0; at <= c.offsets.back() + 1; ++at) {
      // For an emoji and x the offsets are 0, 2, 3: unit 2 leads back to char 1, unit 1 lies
      // inside the emoji and unit 4 past the end, so both give nothing.
      const auto it = std::find(c.offsets.begin(), c.offsets.end(), at);
      const std::optional<std::size_t> expected =
          it == c.offsets.end() ? std::nullopt : std::optional<std::size_t>(it - c.offsets.begin());
      EXPECT_EQ(s.utf16_offsets.char_at(at), expected) << c.text << " at " << at;
    }
  }
  const SourceText s = build_source_text("h\u00E9\U0001F600!");
  EXPECT_EQ(char_range_text(s, 1, 3), "\u00E9\U0001F600");
  EXPECT_EQ(char_range_text(s, 2, 99), "\U0001F600!");
}

TEST(SplitBatches, CutsAtGoLines) {
  struct Case {
    std::string_view script;
    std::vector<std::string_view> batches;
  };
  // A line cuts only if GO stands alone on it, in upper or lower case, with blanks around it
  // allowed; "GO;" and "GO 2" stay text. The GO line belongs to neither batch, the newline before
  // it stays with the batch it ends, and blank batches are dropped. Comments aren't looked at, so
  // a GO line inside one cuts too.
  const Case cases[] = {
      {"SELECT 1\ngo\nSELECT 2", {"SELECT 1\n", "SELECT 2"}},
      {"SELECT 1\n  Go  \r\n", {"SELECT 1\n"}},
      {"GO", {}},
      {"GO\n  \ngo\n", {}},
      {"SELECT 1\nGO\n   \nGO\nSELECT 2", {"SELECT 1\n", "SELECT 2"}},
      {"SELECT 1\r\nGO\r\nSELECT 2\r\n", {"SELECT 1\r\n", "SELECT 2\r\n"}},
      {"/* a\nGO\nb */", {"/* a\n", "b */"}},
      {"SELECT 1\nGO;\nSELECT 2", {"SELECT 1\nGO;\nSELECT 2"}},
      {"SELECT 1\nGO 2\nSELECT 2", {"SELECT 1\nGO 2\nSELECT 2"}},
      {"SELECT 'GO'\nGOTO\n", {"SELECT 'GO'\nGOTO\n"}},
      {"\tgO\t\nx", {"x"}},
      {"x\nGO", {"x\n"}},
  };
  for (const Case& c : cases) {
    const SourceText source = build_source_text(c.script);
    std::vector<std::string> got;
    for (const auto& [first, end] : split_batches(source))
      got.push_back(char_range_text(source, first, end));
    EXPECT_EQ(got, std::vector<std::string>(c.batches.begin(), c.batches.end())) << c.script;
  }
}

}  // namespace
}  // namespace tabrix::query
