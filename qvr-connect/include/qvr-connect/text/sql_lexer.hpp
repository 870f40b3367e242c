#pragma once
// The tokens of a SQL text that a user writes for a source database, per source kind: enough to
// tell code from strings, quoted names and comments, so that the statement classifier, the
// parameter binder, the semicolon trimmer and the injection scanner never mistake a quoted ";" or
// "@name" for code. The lexer does not parse and keeps no keyword list.
//
// Each source kind has its own quoting: SQL Server brackets names ([a]]b]) and starts temporary
// table names with "#"; PostgreSQL has E'' strings with backslash escapes, U&'' strings, dollar
// quoting ($tag$ … $tag$) and nests block comments as SQL Server does; MySQL quotes names with
// backquotes, takes double quotes as strings, backslash escapes in every string, "#" comments,
// "--" comments only before white space, and executable comments "/*!"; Oracle has alternative
// quoting q'[…]' and nq'{…}'. ODBC takes the rules that all of them share.
//
// The lexer never fails. A string, quoted name or block comment that is not closed becomes one
// token that runs to the end of the text, and `SqlLex::error` says so; since that token runs to the
// end, a text has at most one error, and it belongs to the last token. Nested block comments are
// counted in a loop, never recursed into, so that no text exhausts the stack.
//
// The tokens are bounded, so that a text of a few megabytes cannot take gigabytes (a token costs
// over a hundred bytes, a "(" one byte of text): past `kMaxSqlTokens` tokens, or at a "(" nested
// deeper than `kMaxSqlNesting`, the rest of the text becomes one last `Operator` token, and the
// error is `TooLarge`. No query a person writes comes near either bound.
//
// Positions count characters (code points), not bytes; lines count from 1 and only "\n" starts a
// new line ("\r", U+0085, U+2028 and U+2029 are white space that starts none). A byte that is not
// part of well-formed UTF-8 counts as one character (as `core::utf8::decode` splits it) and becomes
// an `Operator` token of its own: it is never white space or a word character. So every token's
// `text` is the exact slice of the input, and the tokens with the white space between them give
// back the input byte for byte.
//
// Everything here is pure and safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/source/source_connection.hpp"

namespace qvr::connect {

/// What a token is. Callers rely on the numbers: kinds below `StringLiteral` are names,
/// `Operator` and `Punctuation` are the symbols, the last two the comments.
enum class SqlTokenKind : std::uint8_t {
  Word = 0,            ///< an identifier or keyword
  QuotedName = 1,      ///< a quoted identifier: "a", [a], `a`
  StringLiteral = 2,   ///< a string, prefixed (N'', E'', q'[]', …) or dollar-quoted
  Number = 3,          ///< 1, 1.5E-3, .5, 1., 0x1F
  Parameter = 4,       ///< @name
  SystemVariable = 5,  ///< @@name
  Operator = 6,        ///< one of the operators, or any other single character
  Punctuation = 7,     ///< "(", ")", ",", "." or ";"
  LineComment = 8,     ///< "--" (or "#" in MySQL) to the end of the line
  BlockComment = 9,    ///< "/*" … "*/"
};

/// A word or a quoted name.
[[nodiscard]] constexpr bool is_name_token(SqlTokenKind kind) noexcept {
  return kind < SqlTokenKind::StringLiteral;
}
/// An operator or a punctuation mark: symbol tests compare the text, so ";" is found either way.
[[nodiscard]] constexpr bool is_symbol_token(SqlTokenKind kind) noexcept {
  return kind == SqlTokenKind::Operator || kind == SqlTokenKind::Punctuation;
}
/// A line or block comment; the other tokens are a text's significant tokens.
[[nodiscard]] constexpr bool is_comment_token(SqlTokenKind kind) noexcept {
  return kind == SqlTokenKind::LineComment || kind == SqlTokenKind::BlockComment;
}

/// One token of a SQL text.
struct SqlToken {
  /// The exact source text, quotes, string prefixes and comment markers included.
  std::string text;
  /// The decoded content: for a `Word`, `Number`, `Operator` or `Punctuation` the text itself; a
  /// `QuotedName` without its quotes, doubled closers made single; a `StringLiteral`'s content
  /// with doubled quotes (and, in MySQL and PostgreSQL E'' strings, backslash escapes) undone,
  /// raw between the delimiters for q'' and dollar quoting; a `Parameter` without "@", a
  /// `SystemVariable` without "@@"; a comment's text between its markers, without the line break.
  std::string value;
  /// A `StringLiteral`'s prefix in upper case: "N", "B", "X", "E", "U&", "Q" (both q'' and nq''),
  /// "$" (dollar quoting); empty for unprefixed strings and every other kind. Views a literal.
  std::string_view prefix;
  std::size_t line = 1;   ///< the line on which the token starts, from 1
  std::size_t start = 0;  ///< the first character's index (code points)
  std::size_t end = 0;    ///< just past the last character (code points)
  bool nested = false;      ///< a block comment that holds an inner "/*"
  bool executable = false;  ///< a MySQL block comment that begins "/*!"
  SqlTokenKind kind = SqlTokenKind::Word;

  friend bool operator==(const SqlToken&, const SqlToken&) = default;
};

/// Every text the statement classifier reads (100,000 characters at most) lexes within this:
/// each token holds at least one character.
inline constexpr std::size_t kMaxSqlTokens = 100'000;
/// How deep "(" may nest.
inline constexpr std::size_t kMaxSqlNesting = 1'000;

/// The construct that a text leaves open, or the bound it passes.
enum class SqlLexErrorKind : std::uint8_t {
  UnterminatedString,      ///< a string of any form, dollar quoting included
  UnterminatedComment,     ///< a block comment
  UnterminatedIdentifier,  ///< a quoted name
  TooLarge,                ///< more than `kMaxSqlTokens` tokens, or "(" deeper than `kMaxSqlNesting`
};

/// "unterminatedString", "unterminatedComment", "unterminatedIdentifier", "tooLarge".
[[nodiscard]] std::string_view sql_lex_error_word(SqlLexErrorKind kind) noexcept;

struct SqlLexError {
  SqlLexErrorKind kind = SqlLexErrorKind::UnterminatedString;
  std::size_t line = 1;  ///< the line on which the unterminated (or the unread) last token starts
  friend bool operator==(const SqlLexError&, const SqlLexError&) = default;
};

/// The lexer's result.
struct SqlLex {
  /// Every token in text order, comments included; never empty spans, never overlapping.
  std::vector<SqlToken> tokens;
  /// Set when the last token is an unterminated string, quoted name or block comment, or the
  /// rest of a text past the bounds.
  std::optional<SqlLexError> error;
};

/// The tokens of `text` (any bytes, read as UTF-8) under the rules of `source`. No length limit
/// beyond the token bounds: a caller that must bound its work (the classifier) checks the length
/// first.
[[nodiscard]] SqlLex lex_sql_text(tabrix::core::SourceType source, std::string_view text);

}  // namespace qvr::connect
