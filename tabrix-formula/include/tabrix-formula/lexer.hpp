#pragma once
// Reading a formula text: `tokenize_formula` splits it into tokens and `parse_formula_text` turns
// it into a syntax tree (formula_expr.hpp), or into exactly one error saying what is wrong and
// where. The parser reads each token once, looks at most one token ahead and stops at the first
// error.
//
// Every position is a count of UTF-16 code units from the start of the text. The text is UTF-8; a
// byte that is not part of well-formed UTF-8 reads as one U+FFFD (one unit), which is what the
// text would have become on its way through the editor.
//
// Both functions are pure: no state survives a call and any thread may call them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-formula/formula_error.hpp"
#include "tabrix-formula/formula_expr.hpp"

namespace tabrix::formula {

enum class TokenKind : std::uint8_t {
  Number,      ///< the characters as written ("1.", ".5", "2E-3")
  Text,        ///< the content between the quotes, a doubled quote made single
  Field,       ///< the name between "[" and "]", trimmed of script white space
  Identifier,  ///< ASCII letters, digits, "_" and ".", as written
  Operator,    ///< the operator; "!=" is stored as "<>" and "==" as "="
  OpenParen,   ///< "("
  CloseParen,  ///< ")"
  Comma,       ///< "," (also for ";")
  End,         ///< empty, at the end of the text
};

struct Token {
  std::string text;
  std::uint64_t start = 0;  ///< UTF-16 units; the opening quote or "[" included
  std::uint64_t end = 0;
  TokenKind kind = TokenKind::End;
  /// Text tokens only: the text was single-quoted and a "[" follows the closing quote at once, as
  /// in 'Sales 2024'[Amount].
  bool quoted_dataset = false;

  friend bool operator==(const Token&, const Token&) = default;
};

/// The tokens of `text`, the last of them the one `End` token (both ends at the text's UTF-16
/// length), or the first lexical error: an unclosed text or field name, an empty field name, or a
/// character that starts no token. Only space, TAB, LF and CR separate tokens.
[[nodiscard]] std::expected<std::vector<Token>, FormulaError> tokenize_formula(std::string_view text);

/// The binary operator that an operator token's text or a word stands for: "+", "-", "*", "/",
/// "^", "&", "=", "<", ">", "<>", "<=", ">=", and the words AND and OR in any ASCII letter case.
[[nodiscard]] std::optional<BinaryOp> binary_operator_of(std::string_view text) noexcept;

/// How tightly `op` binds: a higher number binds more tightly. OR 1, AND 2, the comparisons 4,
/// "&" 5, "+" and "-" 6, "*" and "/" 7, "^" 9 (unary minus parses its operand at 8 and NOT at 3).
/// Every operator is left-associative but "^".
[[nodiscard]] int binary_precedence(BinaryOp op) noexcept;

/// How deeply `parse_formula_text` lets expressions nest before it refuses the formula. Each
/// parenthesis, call argument, prefix operator, "^" and step to a tighter operator costs a level;
/// a long chain of one operator ("1+1+1…") costs none.
inline constexpr std::size_t kMaxFormulaNesting = 200;

/// The syntax tree of `text`, or its first error. Texts left over after a whole formula are an
/// error ("Unexpected …"), as is a text of script white space only ("Enter a formula") and nesting
/// beyond `kMaxFormulaNesting` ("The formula nests more than 200 levels deep"). It fails in no
/// other way.
[[nodiscard]] std::expected<FormulaExpr, FormulaError> parse_formula_text(std::string_view text);

}  // namespace tabrix::formula
