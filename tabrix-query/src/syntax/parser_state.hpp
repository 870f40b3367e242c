#pragma once
// The parser's state and the frame every parsing function shares: the token cursor, keyword
// matching, the one builder of syntax errors, and the nesting guard.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/token_reader.hpp"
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

/// Nothing, or the first lexing error of chars [first, end): what every parse checks first, so
/// that a lexing error anywhere in a batch is the batch's error. Builds no token.
Parsed<void> check_range(const SourceText& source, std::size_t first, std::size_t end);

/// The tokens are lexed as the cursor reaches them, from a range that lexed without error:
/// the parser holds the token before the cursor, the cursor's and the two after it, never a list
/// of the whole range, so a batch's tokens cost the same however long it is. A `Mark` notes the
/// lexer's state at the cursor, from which the same tokens come again. Behind an array literal
/// the lexer starts anew at the array's end (see `replace_after_array`).
class Parser {
 public:
  /// Parses chars [first, end) of `source`, which `check_range` found without error; `source`
  /// must outlive the parser.
  Parser(const SourceText& source, std::size_t first, std::size_t end);

  const SourceText& source() const noexcept { return *source_; }
  std::size_t range_end() const noexcept { return range_end_; }

  /// A place in the token list that the cursor has reached: `restore` puts it back there (back
  /// over tokens it has passed, or forward again), with the same tokens from there on.
  struct Mark {
    std::size_t first_char = 0;  ///< where the token at the cursor starts
    std::uint32_t depth = 0;     ///< the lexer's depth before it
    std::int64_t balance = 0;
    bool passed = false;
    Token previous;
  };
  [[nodiscard]] Mark mark() const;
  void restore(const Mark& mark);

  const Token& current() const noexcept { return ring_[head_]; }
  /// The token `n` (at most 2) places ahead, or the last one when the range ends first;
  /// references stay valid until the cursor moves on twice.
  const Token& peek(std::size_t n) const noexcept {
    return ring_[(head_ + std::min(n, ahead_ - 1)) % kRing];
  }
  Token take();
  void advance();
  /// The token before the cursor (the first token while none has been passed).
  const Token& previous() const noexcept { return passed_ ? ring_[(head_ + kRing - 1) % kRing] : current(); }
  std::uint64_t previous_end() const noexcept { return passed_ ? previous().end : current().start; }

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

  /// Makes the `BracketName` at the cursor a placeholder spanning chars up to `array_end` (just
  /// past the array's "]") and passes it; the tokens behind it are lexed anew from `array_end`.
  /// The lexing error met there before the new tokens line up with the old ones is the error.
  Parsed<void> replace_after_array(std::uint64_t array_end_offset, std::size_t array_end);

 private:
  static constexpr std::size_t kRing = 4;

  /// Lexes on until the cursor's token and the two after it are there (fewer at the end).
  void fill();

  const SourceText* source_;
  std::size_t range_end_;
  TokenReader reader_;  ///< lexes on after the last token in the ring
  // The token before the cursor, the cursor's (at `head_`) and `ahead_ - 1` after it, each with
  // the lexer's depth before it (which decides whether a ";" is a Semicolon or a Comma).
  std::array<Token, kRing> ring_;
  std::array<std::uint32_t, kRing> depths_{};
  std::size_t head_ = 0;
  std::size_t ahead_ = 0;
  bool passed_ = false;
  std::size_t nesting_ = 0;
  /// The parenthesis balance of the tokens before the cursor, counted from the range's start.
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
