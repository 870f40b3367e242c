/*
 * Cuts the semicolons off the end of a SQL text by walking its tokens backwards, so that one
 * inside a string or a comment is not mistaken for an end.
 */
#include "qvr-connect/text/query_text.hpp"

#include "qvr-connect/text/sql_lexer.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace {

bool is_semicolon(const SqlToken& t) noexcept {
  return is_symbol_token(t.kind) && t.text == ";";
}

}  // namespace

std::string strip_trailing_semicolons(tabrix::core::SourceType source, std::string_view text) {
  const SqlLex lex = lex_sql_text(source, text);
  std::size_t cut = 0;
  bool found = false;
  for (auto t = lex.tokens.rbegin(); t != lex.tokens.rend(); ++t) {
    if (is_comment_token(t->kind)) continue;
    if (!is_semicolon(*t)) break;
    // Ends at the earliest semicolon of the closing run, so "a;;" is cut at 1. Comments behind
    // that point go too.
    cut = t->start;
    found = true;
  }
  if (!found) return std::string(text);
  // `start` counts characters, not bytes, so the cut must as well.
  return std::string(tabrix::core::utf8::first_chars(text, cut));
}

}  // namespace qvr::connect
