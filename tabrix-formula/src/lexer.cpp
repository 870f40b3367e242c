/*
 * Splits formula text into tokens and tells the parser which tokens are binary operators and how
 * tightly they bind. The text is scanned once from left to right: the first unit of each token
 * picks a reader, which moves the shared position past what it took and records the span in UTF-16
 * units. The first error ends the scan and replaces the list. A finished list closes with one End
 * token, on which the parser relies. AND and OR are scanned as identifiers and become operators
 * only through the lookup by text.
 */
#include "tabrix-formula/lexer.hpp"

#include <array>
#include <utility>

#include "lexer_detail.hpp"

// The helpers sit in a namespace of their own so that a unity batch with other sources of the
// library sees no two helpers of the same name.
namespace tabrix::formula::lexer_detail {
namespace {

bool is_ascii_digit(char16_t u) noexcept { return u >= '0' && u <= '9'; }
bool is_ascii_letter(char16_t u) noexcept { return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'); }
bool is_identifier_part(char16_t u) noexcept {
  return is_ascii_letter(u) || is_ascii_digit(u) || u == '_' || u == '.';
}

// The spelling in the formula and the one kept in the token. They differ where two spellings mean
// one operator: != is stored as <> and == as =.
struct OperatorSpelling {
  std::u16string_view written;
  std::string_view stored;
};

// Two-character spellings first, so that "<>" is not read as "<" followed by ">".
constexpr std::array<OperatorSpelling, 14> kOperators{{
    {u"<>", "<>"}, {u"<=", "<="}, {u">=", ">="}, {u"!=", "<>"}, {u"==", "="},
    {u"+", "+"}, {u"-", "-"}, {u"*", "*"}, {u"/", "/"}, {u"^", "^"}, {u"&", "&"},
    {u"=", "="}, {u"<", "<"}, {u">", ">"},
}};

class FormulaLexer {
 public:
  explicit FormulaLexer(std::u16string_view units) : units_(units) {}

  std::expected<std::vector<Token>, FormulaError> run() {
    std::vector<Token> tokens;
    // Every token but End takes at least one unit, so the list never has to move; in a long text
    // the room that no token reaches is never touched.
    tokens.reserve(units_.size() + 1);
    while (pos_ < units_.size()) {
      const char16_t u = units_[pos_];
      if (u == ' ' || u == '\t' || u == '\n' || u == '\r') {
        ++pos_;
        continue;
      }
      // Each reader must move the position forward when it succeeds, or this loop would not end.
      auto token = next(u);
      if (!token) return std::unexpected(std::move(token.error()));
      tokens.push_back(std::move(*token));
    }
    // End has an empty span just past the last unit, so an error reported on it points at the end
    // of the formula.
    tokens.push_back(Token{"", units_.size(), units_.size(), TokenKind::End, false});
    return tokens;
  }

 private:
  std::expected<Token, FormulaError> next(char16_t u) {
    if (u == '\'' || u == '"') return text(u);
    // A dot starts a number only when a digit follows: .5 is a number, while a lone dot falls
    // through to the error below.
    if (is_ascii_digit(u) || (u == '.' && pos_ + 1 < units_.size() && is_ascii_digit(units_[pos_ + 1])))
      return number();
    if (u == '[') return field();
    if (is_ascii_letter(u) || u == '_') return identifier();
    if (u == '(') return single(TokenKind::OpenParen, "(");
    if (u == ')') return single(TokenKind::CloseParen, ")");
    // Both separators give the same token, so a call may use either.
    if (u == ',' || u == ';') return single(TokenKind::Comma, ",");
    const std::u16string_view rest = units_.substr(pos_);
    for (const OperatorSpelling& op : kOperators) {
      if (rest.starts_with(op.written)) {
        const std::size_t start = pos_;
        pos_ += op.written.size();
        return Token{std::string(op.stored), start, pos_, TokenKind::Operator, false};
      }
    }
    return std::unexpected(FormulaError{"Unexpected character \"" + to_utf8(rest.substr(0, 1)) + "\"",
                                        {pos_, pos_ + 1}});
  }

  Token single(TokenKind kind, std::string_view text) {
    const std::size_t start = pos_++;
    return Token{std::string(text), start, pos_, kind, false};
  }

  std::expected<Token, FormulaError> text(char16_t quote) {
    const std::size_t start = pos_;
    std::u16string content;
    // A doubled quote stands for one quote in the content: 'it''s' gives it's. The other kind of
    // quote needs no doubling.
    for (std::size_t i = start + 1; i < units_.size(); ++i) {
      if (units_[i] != quote) {
        content.push_back(units_[i]);
        continue;
      }
      if (i + 1 < units_.size() && units_[i + 1] == quote) {
        content.push_back(quote);
        ++i;
        continue;
      }
      pos_ = i + 1;
      // Only a single-quoted text with [ directly after it can name a dataset; a space between the
      // two leaves it plain text.
      const bool dataset = quote == '\'' && pos_ < units_.size() && units_[pos_] == '[';
      return Token{to_utf8(content), start, pos_, TokenKind::Text, dataset};
    }
    return std::unexpected(FormulaError{"Text is missing its closing quote", {start, units_.size()}});
  }

  Token number() {
    const std::size_t start = pos_;
    skip_digits();
    if (pos_ < units_.size() && units_[pos_] == '.') {
      ++pos_;
      skip_digits();
    }
    // The exponent is taken only when a digit follows the e and its optional sign. In 2e+x the
    // position stays at the e, so the number is 2 and the e starts an identifier.
    if (pos_ < units_.size() && (units_[pos_] == 'e' || units_[pos_] == 'E')) {
      std::size_t digits = pos_ + 1;
      if (digits < units_.size() && (units_[digits] == '+' || units_[digits] == '-')) ++digits;
      if (digits < units_.size() && is_ascii_digit(units_[digits])) {
        pos_ = digits;
        skip_digits();
      }
    }
    return Token{to_utf8(units_.substr(start, pos_ - start)), start, pos_, TokenKind::Number, false};
  }

  void skip_digits() {
    while (pos_ < units_.size() && is_ascii_digit(units_[pos_])) ++pos_;
  }

  std::expected<Token, FormulaError> field() {
    const std::size_t start = pos_;
    // The first ] closes the name, so a field name cannot contain one. The span keeps the
    // brackets, while the stored name loses them.
    const std::size_t close = units_.find(u']', start + 1);
    if (close == std::u16string_view::npos)
      return std::unexpected(
          FormulaError{"A field name is missing its closing ]", {start, units_.size()}});
    pos_ = close + 1;
    const std::u16string_view name =
        trim_script_space(units_.substr(start + 1, close - start - 1));
    if (name.empty()) return std::unexpected(FormulaError{"Empty field name []", {start, pos_}});
    return Token{to_utf8(name), start, pos_, TokenKind::Field, false};
  }

  // Dots belong to the word, so Folder.Sales.Amount is one token, which the parser splits later.
  Token identifier() {
    const std::size_t start = pos_;
    while (pos_ < units_.size() && is_identifier_part(units_[pos_])) ++pos_;
    return Token{to_utf8(units_.substr(start, pos_ - start)), start, pos_, TokenKind::Identifier, false};
  }

  std::u16string_view units_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<std::vector<Token>, FormulaError> tokenize_units(std::u16string_view units) {
  return FormulaLexer(units).run();
}

}  // namespace tabrix::formula::lexer_detail

namespace tabrix::formula {

std::expected<std::vector<Token>, FormulaError> tokenize_formula(std::string_view text) {
  // The lexer holds only a view; the temporary UTF-16 string lives until the call has returned,
  // and each token text is a UTF-8 string built anew.
  return lexer_detail::tokenize_units(lexer_detail::to_utf16(text));
}

std::optional<BinaryOp> binary_operator_of(std::string_view text) noexcept {
  static constexpr std::pair<std::string_view, BinaryOp> kSpellings[] = {
      {"+", BinaryOp::Add},          {"-", BinaryOp::Subtract},     {"*", BinaryOp::Multiply},
      {"/", BinaryOp::Divide},       {"^", BinaryOp::Power},        {"&", BinaryOp::Concat},
      {"=", BinaryOp::Equal},        {"<>", BinaryOp::NotEqual},    {"<", BinaryOp::Less},
      {"<=", BinaryOp::LessOrEqual}, {">", BinaryOp::Greater},      {">=", BinaryOp::GreaterOrEqual},
  };
  for (const auto& [spelling, op] : kSpellings)
    if (text == spelling) return op;
  // Clearing bit 0x20 turns an ASCII small letter into its capital, so and, And and AND all match.
  // The lengths are compared first because the loop indexes both texts.
  auto word_is = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if ((text[i] & ~0x20) != word[i]) return false;
    return true;
  };
  if (word_is("AND")) return BinaryOp::And;
  if (word_is("OR")) return BinaryOp::Or;
  return std::nullopt;
}

// A higher number binds tighter. The gaps are in use: the parser reads the operand of NOT at 3 and
// that of a sign at 8, so renumbering here means changing those calls too.
int binary_precedence(BinaryOp op) noexcept {
  switch (op) {
    case BinaryOp::Or: return 1;
    case BinaryOp::And: return 2;
    case BinaryOp::Equal: case BinaryOp::NotEqual: case BinaryOp::Less: case BinaryOp::LessOrEqual:
    case BinaryOp::Greater: case BinaryOp::GreaterOrEqual: return 4;
    case BinaryOp::Concat: return 5;
    case BinaryOp::Add: case BinaryOp::Subtract: return 6;
    case BinaryOp::Multiply: case BinaryOp::Divide: return 7;
    case BinaryOp::Power: return 9;
  }
  return 0;
}

}  // namespace tabrix::formula
