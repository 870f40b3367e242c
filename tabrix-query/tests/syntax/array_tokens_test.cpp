// The tokens behind an array literal: the parser lexes on from the array's end only until its
// tokens line up with those it already has. The result must be exactly the list that lexing the
// whole rest anew gives, with each ";" met inside parentheses (counted from the batch start)
// turned into a Comma.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "syntax/parser_state.hpp"
#include "tabrix-query/syntax/lexer.hpp"

namespace tabrix::query {
namespace {

struct Listed {
  std::vector<Token> tokens;
  std::optional<ScriptError> error;
};

bool same_tokens(const std::vector<Token>& a, const std::vector<Token>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!token_equals(a[i], b[i]) || a[i].start != b[i].start || a[i].end != b[i].end ||
        a[i].first_char != b[i].first_char || a[i].end_char != b[i].end_char)
      return false;
  return true;
}

// The list after reading the array at token `at`, built the slow way: lexing the whole rest.
Listed rebuilt_by_relexing(const SourceText& source, std::vector<Token> tokens, std::size_t at,
                           std::size_t array_end, std::uint64_t array_end_offset) {
  std::int64_t depth = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (tokens[i].kind == TokenKind::OpenParen) ++depth;
    if (tokens[i].kind == TokenKind::CloseParen) --depth;
  }
  auto rest = tokenize(source, array_end, source.size());
  if (!rest) return {{}, rest.error()};
  for (Token& t : *rest) {
    if (t.kind == TokenKind::OpenParen) ++depth;
    if (t.kind == TokenKind::CloseParen) --depth;
    if (t.kind == TokenKind::Semicolon && depth > 0) t.kind = TokenKind::Comma;
  }
  tokens.resize(at + 1);
  tokens[at].text.clear();
  tokens[at].end = array_end_offset;
  tokens[at].end_char = array_end;
  tokens.insert(tokens.end(), rest->begin(), rest->end());
  return {std::move(tokens), std::nullopt};
}

// Reads every array literal of `script` as the parser does (at each BracketName from the start)
// and checks the list after each against the slow rebuild.
void check_script(const std::string& script) {
  const SourceText source = build_source_text(script);
  if (!detail::check_range(source, 0, source.size())) return;  // such a batch never reaches an array
  detail::Parser p(source, 0, source.size());
  std::vector<Token> seen;
  for (;;) {
    if (p.at_kind(TokenKind::EndOfInput)) return;
    if (!p.at_kind(TokenKind::BracketName)) {
      seen.push_back(p.take());
      continue;
    }
    // Everything up to here and the rest as the parser holds it now.
    std::vector<Token> before = seen;
    const std::size_t at = seen.size();
    {
      const detail::Parser::Mark mark = p.mark();
      while (!p.at_kind(TokenKind::EndOfInput)) before.push_back(p.take());
      before.push_back(p.current());
      p.restore(mark);
    }
    auto array = detail::parse_array_literal(p);
    if (!array) return;
    const std::size_t array_end = p.previous().end_char;
    const Listed expected =
        rebuilt_by_relexing(source, before, at, array_end, p.previous().end);
    ASSERT_FALSE(expected.error) << script;
    std::vector<Token> got(seen);
    got.push_back(p.previous());
    const detail::Parser::Mark mark = p.mark();
    while (!p.at_kind(TokenKind::EndOfInput)) got.push_back(p.take());
    got.push_back(p.current());
    p.restore(mark);
    ASSERT_TRUE(same_tokens(got, expected.tokens)) << script;
    seen.push_back(p.previous());
  }
}

TEST(ArrayTokens, ListsBehindArraysMatchARelexing) {
  const std::string scripts[] = {
      "x IN [1, 'a]b'] -- don't",
      "f(x IN [1]; 2); SELECT 3",
      "SELECT x IN [1]; SELECT 2",
      "(y IN [1, 'q]r'] ; z) ; w",
      "x IN ['a]', \"b\"] AND y IN [1, 2] OR (z IN [3]; 4)",
      ") x IN [1] (; ;) ;",
      "x IN [1, 'a]b'] OR y = 'p''",
      "x IN [1, \"a]b\"] OR \"p\" ",
  };
  for (const std::string& s : scripts) check_script(s);
}

TEST(ArrayTokens, RandomScriptsMatchARelexing) {
  const char* pieces[] = {"(", ")", ";", " x ", " IN ", "[1]", "[1, 'a]b']", "[1, \"c]d\"]", "'",
                          "\"", "'t'", "--c\n", "/*", "*/", "[q]", "]", " 2 ", ",", "\n"};
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string script;
    const int n = 1 + static_cast<int>(random() % 14);
    for (int i = 0; i < n; ++i) script += pieces[random() % std::size(pieces)];
    check_script(script);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tabrix::query
