#pragma once
// Tokens of QVQL and the two cuts of a script: into GO-separated batches, and into tokens.
//
// The lexer knows no keywords: every bare word is a `Word`, and the parser compares words with
// keywords itself. Positions are UTF-16 offsets into the whole script (source_text.hpp); char
// indices are indices into `SourceText::chars`.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-query/script_error.hpp"
#include "tabrix-query/syntax/source_text.hpp"

namespace tabrix::query {

enum class TokenKind : std::uint8_t {
  Word,         ///< a bare word, as written (case kept)
  BracketName,  ///< the text between [ and ], trimmed of white space
  TempName,     ///< #name, without the #
  VarName,      ///< @name, without the @
  NumberLit,    ///< a number; the value is in `number`
  TextLit,      ///< a quoted text with doubled quotes undone; see `before_bracket`
  Operator,     ///< one of <> <= >= + - * / ^ & = < > (!= arrives as <>, == as =)
  OpenParen,
  CloseParen,
  Comma,        ///< "," and also ";" inside parentheses
  Semicolon,    ///< ";" outside parentheses
  Dot,
  EndOfInput,   ///< the end of the lexed range
};

struct Token {
  TokenKind kind = TokenKind::EndOfInput;
  /// The payload of the text kinds and of `Operator`; empty for the others.
  std::string text;
  /// The value of a `NumberLit`.
  double number = 0;
  /// A `TextLit` in single quotes whose closing quote is followed directly by "[" ('Sales'[Qty]).
  bool before_bracket = false;
  std::uint64_t start = 0;       ///< UTF-16 offset of the first char
  std::uint64_t end = 0;         ///< UTF-16 offset just past the last char
  std::uint64_t first_char = 0;  ///< char index of the first char
  std::uint64_t end_char = 0;    ///< char index just past the last char
};

/// Kind and payload equal (texts byte for byte, numbers by floating-point equality, a `TextLit`
/// also by `before_bracket`); positions are not compared.
[[nodiscard]] bool token_equals(const Token& a, const Token& b) noexcept;

/// The tokens of chars [first, end) of `source` (end limited to the script's length), always
/// ending with exactly one `EndOfInput` at the range's end; or the first lexing error (number 102,
/// or 50002 for "%"), never a partial list.
[[nodiscard]] std::expected<std::vector<Token>, ScriptError> tokenize(const SourceText& source,
                                                                      std::size_t first,
                                                                      std::size_t end);

/// A batch: chars [first, end) of the script.
using BatchRange = std::pair<std::size_t, std::size_t>;

/// The script cut at lines whose trimmed text is GO in any case, in order, blank batches left
/// out. The cut does not lex: a GO line inside a comment or a text cuts there too.
[[nodiscard]] std::vector<BatchRange> split_batches(const SourceText& source);

}  // namespace tabrix::query
