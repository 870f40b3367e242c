#pragma once
// The parser's state and the frame every parsing function shares: the token cursor, keyword
// matching, the one builder of syntax errors, and the nesting guard.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-query/syntax/lexer.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query::detail {

template <class T>
using Parsed = std::expected<T, ScriptError>;

/// The error of a failed result, moved out to be returned as another result's error.
template <class T>
std::unexpected<ScriptError> fail(Parsed<T>& r) {
  return std::unexpected(std::move(r.error()));
}

/// A token with the parenthesis depth the lexer had before it (which decides whether a ";" is a
/// Semicolon or a Comma).
struct LexedToken {
  Token token;
  std::uint32_t depth = 0;
};

/// All tokens of chars [first, end), or the first lexing error.
Parsed<std::vector<LexedToken>> lex_range(const SourceText& source, std::size_t first,
                                          std::size_t end);

/// The token list is materialised as the cursor reaches it: the tokens passed and peeked sit in
/// `tokens_`, and the rest waits in `pending_` (tokens lexed again behind an array literal) and
/// then in the first lexing of the range. So an array literal replaces only the few tokens that
/// its own end changes, however long the batch behind it.
class Parser {
 public:
  Parser(const SourceText& source, std::vector<LexedToken> lexed, std::size_t range_end);

  const SourceText& source() const noexcept { return source_; }
  std::size_t range_end() const noexcept { return range_end_; }
  std::size_t cursor() const noexcept { return cursor_; }
  /// Puts the cursor back on a token it has passed (or forward to one it saw).
  void set_cursor(std::size_t index) {
    cursor_ = std::min(index, tokens_.size() - 1);
    fill(2);
  }

  const Token& current() const noexcept { return tokens_[cursor_]; }
  /// The token `n` (at most 2) places ahead; references stay valid until the cursor moves.
  const Token& peek(std::size_t n) const noexcept {
    return tokens_[std::min(cursor_ + n, tokens_.size() - 1)];
  }
  Token take();
  void advance() {
    if (cursor_ + 1 < tokens_.size()) ++cursor_;
    fill(2);
  }
  /// The token before the cursor (the first token at cursor 0).
  const Token& previous() const noexcept { return tokens_[cursor_ == 0 ? 0 : cursor_ - 1]; }
  std::uint64_t previous_end() const noexcept {
    return cursor_ == 0 ? tokens_[0].start : tokens_[cursor_ - 1].end;
  }

  bool at_kind(TokenKind kind) const noexcept { return current().kind == kind; }
  bool at_operator(std::string_view op) const noexcept {
    return current().kind == TokenKind::Operator && current().text == op;
  }
  /// The current token is the word `keyword` (given in capitals), ignoring ASCII case.
  bool at_keyword(std::string_view keyword) const noexcept;
  bool eat_keyword(std::string_view keyword) noexcept;
  Parsed<Token> expect_keyword(std::string_view keyword);
  /// The current token is of `kind` (with `text` for an operator); else "Expected {description}".
  Parsed<Token> expect_token(TokenKind kind, std::string_view text, std::string_view description);

  /// The error near the current token, in one of its three forms.
  ScriptError error_near_current(std::string_view detail) const;
  /// An error over the span of `token`.
  static ScriptError error_at(const Token& token, std::string message, std::uint32_t number);

  /// "Expected ; or the next statement" unless a statement may end here.
  Parsed<void> end_of_statement();
  /// The current token is a statement-start word or END.
  bool at_statement_start_or_end() const noexcept;

  /// Counts one level of nesting for the lifetime of the guard; `enter` fails past kMaxNesting.
  class NestingGuard {
   public:
    explicit NestingGuard(Parser& p) noexcept : parser_(p) { ++parser_.nesting_; }
    ~NestingGuard() { --parser_.nesting_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

   private:
    Parser& parser_;
  };
  /// The error for too deep a nesting, when the current depth is beyond the limit.
  std::expected<void, ScriptError> check_nesting() const;

  /// Replaces the `BracketName` at the cursor by a placeholder spanning chars up to `array_end`
  /// (just past the array's "]"), and the tokens behind it by those lexed from `array_end`.
  Parsed<void> replace_after_array(std::uint64_t array_end_offset, std::size_t array_end);

 private:
  /// Materialises tokens up to `cursor_ + n` (fewer when the list ends first).
  void fill(std::size_t n);
  bool pull();

  const SourceText& source_;
  std::vector<Token> tokens_;
  std::vector<std::uint32_t> depths_;  ///< the lexer's depth before each of `tokens_`
  std::deque<LexedToken> pending_;
  std::vector<LexedToken> lexed_;
  std::size_t lexed_pos_ = 0;
  std::size_t cursor_ = 0;
  std::size_t range_end_;
  std::size_t nesting_ = 0;
  // Parenthesis balance of the tokens before `balance_index_`, so that each array literal counts
  // only the tokens since the last one.
  std::size_t balance_index_ = 0;
  std::int64_t balance_ = 0;
};

/// Reads one item with `read_one` (which returns a Parsed<void>), then another after each Comma.
template <class ReadOne>
Parsed<void> comma_list(Parser& p, ReadOne read_one) {
  for (;;) {
    if (auto r = read_one(); !r) return r;
    if (!p.at_kind(TokenKind::Comma)) return {};
    p.advance();
  }
}

/// Whether `word` equals `keyword` (in capitals) ignoring ASCII case.
bool keyword_equals(std::string_view word, std::string_view keyword) noexcept;

// The statement and expression parsers, each with the cursor on its first token.
Parsed<Statement> parse_statement(Parser& p);
Parsed<Expr> parse_expr(Parser& p, int min_level);
Parsed<Expr> parse_array_literal(Parser& p);
Parsed<Assignment> parse_assignment(Parser& p);
Parsed<Query> parse_query(Parser& p);
Parsed<From> parse_from(Parser& p);
bool at_join(const Parser& p) noexcept;
Parsed<Join> parse_join(Parser& p);
Parsed<TableRef> parse_table_ref(Parser& p);
Parsed<Target> parse_target(Parser& p, bool alias_allowed);
/// After a first name just taken: an optional "." and second name → (folder, name).
Parsed<std::pair<std::optional<std::string>, std::string>> parse_qualified_name(
    Parser& p, std::string first, std::string_view missing_message);
Parsed<Exec> parse_exec(Parser& p);
Parsed<Statement> parse_declare(Parser& p);
Parsed<Statement> parse_set_variable(Parser& p);
Parsed<Statement> parse_drop(Parser& p);
Parsed<Statement> parse_create_replay(Parser& p);
Parsed<Statement> parse_insert(Parser& p);
Parsed<Statement> parse_update(Parser& p);
Parsed<Statement> parse_delete(Parser& p);

}  // namespace tabrix::query::detail
