#pragma once
// The lexer as a cursor that hands out one token at a time. `tokenize` runs it over a whole range
// and the parser as its cursor moves; the array-literal reader restarts it behind an array and
// checks it only until its tokens line up with the ones lexed before, so that no array costs a new
// lexing of the rest of the batch. Its whole state is a position and a depth: two readers at the
// same token start with the same depth give the same tokens from there on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "tabrix-query/syntax/lexer.hpp"

namespace tabrix::query::detail {

class TokenReader {
 public:
  /// Reads chars [first, end) of `source` (end limited to its size) with parenthesis depth
  /// `depth` at the start. `source` must outlive the reader.
  TokenReader(const SourceText& source, std::size_t first, std::size_t end,
              std::uint32_t depth = 0) noexcept;

  /// The next token (the `EndOfInput` token at the range end, again and again), or the error.
  std::expected<Token, ScriptError> next();

  /// The parenthesis depth before the token that `next` will give: it decides whether a ";" is
  /// a `Semicolon` or a `Comma`.
  [[nodiscard]] std::uint32_t depth() const noexcept { return depth_; }
  /// The char index where `next` starts looking (white space and comments not yet skipped).
  [[nodiscard]] std::size_t position() const noexcept { return pos_; }
  /// From now on tokens come without their payload (`text` empty, `number` 0): for a reading
  /// that only looks for errors and token bounds.
  void skip_payloads() noexcept { payloads_ = false; }

 private:
  Token make(TokenKind kind, std::size_t first, std::size_t end) const;
  ScriptError error(std::string message, std::uint32_t number, std::size_t first,
                    std::size_t end) const;
  std::expected<Token, ScriptError> number(std::size_t first);
  std::expected<Token, ScriptError> text(std::size_t first);
  std::expected<Token, ScriptError> bracket_name(std::size_t first);
  std::expected<Token, ScriptError> word(std::size_t first);

  const SourceText* source_;
  std::size_t pos_;
  std::size_t end_;
  std::uint32_t depth_;
  bool payloads_ = true;
};

/// Whether `c` may start a word (after the first char of a word: `continues_word`).
[[nodiscard]] bool starts_word(char32_t c) noexcept;
[[nodiscard]] bool continues_word(char32_t c) noexcept;

/// A quoted text whose opening quote is at `first`: its value (a doubled quote stands for one)
/// and the index just past its closing quote; none when `end` comes first.
struct QuotedText {
  std::string value;
  std::size_t after = 0;
};
[[nodiscard]] std::optional<QuotedText> read_quoted(const SourceText& source, std::size_t first,
                                                    std::size_t end);
/// The index just past the closing quote of the quoted text whose opening quote is at `first`.
[[nodiscard]] std::optional<std::size_t> quoted_end(const SourceText& source, std::size_t first,
                                                   std::size_t end);

/// How many tokens to make room for before lexing chars [first, end).
[[nodiscard]] std::size_t expected_token_count(const SourceText& source, std::size_t first,
                                               std::size_t end);

/// The decimal number in chars [first, end) of `source`, correctly rounded, when they are one.
[[nodiscard]] std::expected<double, bool> decimal_value(const SourceText& source, std::size_t first,
                                                        std::size_t end);

}  // namespace tabrix::query::detail
