/*
 * Builds the expression tree of a formula by precedence climbing over the lexer's tokens. A
 * formula is one expression with nothing left after it. An expression reads an operand, then folds
 * in the binary operators that bind tightly enough; an operand is a literal, field, call, sign,
 * NOT or parenthesis, and goes back to the expression reader for what it encloses. All these
 * methods share one cursor, and the first error is passed up unchanged.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "lexer_detail.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-formula/js.hpp"
#include "tabrix-formula/lexer.hpp"

// The helpers sit in a namespace of their own so that a unity batch with other sources of the
// library sees no two helpers of the same name.
namespace tabrix::formula::parser_detail {
namespace {

using ParsedExpr = std::expected<FormulaExpr, FormulaError>;

std::unexpected<FormulaError> refuse(std::string message, TextSpan span) {
  return std::unexpected(FormulaError{std::move(message), span});
}

std::unexpected<FormulaError> unexpected_token(const Token& t) {
  return refuse("Unexpected \"" + t.text + "\"", {t.start, t.end});
}

// The token list and the index of the next token. Advancing past the `End` token stays on it. The
// list never changes, so a reference to a token stays valid while the parser lives.
class FormulaParser {
 public:
  // The list must end with End and so is never empty: the current token is read without a bounds
  // check.
  explicit FormulaParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  const Token& current() const noexcept { return tokens_[index_]; }
  void advance() noexcept {
    if (index_ + 1 < tokens_.size()) ++index_;
  }
  bool at(TokenKind kind) const noexcept { return current().kind == kind; }

  ParsedExpr expression(int minimum);

 private:
  ParsedExpr operand();
  ParsedExpr identifier(const Token& word);
  ParsedExpr call(const Token& word, std::string name);
  ParsedExpr dotted_field(const Token& word);

  // The binary operator at the cursor, if the token there is one.
  std::optional<BinaryOp> operator_here() const noexcept {
    const Token& t = current();
    if (t.kind != TokenKind::Operator && t.kind != TokenKind::Identifier) return std::nullopt;
    return binary_operator_of(t.text);
  }

  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  std::size_t depth_ = 0;
};

// The minimum is the lowest precedence this call may take. In 1+2*3 the right side of + is read
// with 7 and takes 2*3; in 1*2+3 the right side of * is read with 8 and leaves the + to the outer
// loop.
ParsedExpr FormulaParser::expression(int minimum) {
  // Parentheses, arguments, signs, NOT and right operands each come through here, so this check
  // bounds the recursion.
  if (depth_ >= kMaxFormulaNesting)
    return refuse("The formula nests more than " + std::to_string(kMaxFormulaNesting) + " levels deep",
                  {current().start, current().end});
  ++depth_;
  struct Leave {
    std::size_t& depth;
    ~Leave() { --depth; }
  } leave{depth_};

  auto left = operand();
  if (!left) return left;
  while (const std::optional<BinaryOp> op = operator_here()) {
    const int precedence = binary_precedence(*op);
    if (precedence < minimum) break;
    advance();
    // Power keeps its own precedence on the right and groups to the right: 2^3^2 is 2^(3^2). The
    // others ask for one more and group to the left: 10-4-3 is (10-4)-3.
    auto right = expression(*op == BinaryOp::Power ? precedence : precedence + 1);
    if (!right) return right;
    // Taken before both sides are moved into the new node.
    const TextSpan span{left->span.start, right->span.end};
    left = FormulaExpr(expr::Binary{*op, box(std::move(*left)), box(std::move(*right))}, span);
  }
  return left;
}

ParsedExpr FormulaParser::operand() {
  const Token& t = current();
  if (t.kind == TokenKind::End) return refuse("The formula ends too soon", {t.start, t.end});
  advance();
  switch (t.kind) {
    case TokenKind::Number: {
      const double value = js_string_to_number(t.text);
      // A literal too large for a double, such as 1e999, reads as infinite and is refused.
      if (!std::isfinite(value)) return refuse("\"" + t.text + "\" is not a number", {t.start, t.end});
      return FormulaExpr(expr::Number{value}, {t.start, t.end});
    }
    case TokenKind::Text:
      if (t.quoted_dataset && at(TokenKind::Field)) {
        const Token& name = current();
        advance();
        return FormulaExpr(expr::Field{t.text, name.text}, {t.start, name.end});
      }
      return FormulaExpr(expr::Text{t.text}, {t.start, t.end});
    case TokenKind::Field:
      return FormulaExpr(expr::Field{std::nullopt, t.text}, {t.start, t.end});
    case TokenKind::Identifier:
      return identifier(t);
    case TokenKind::Operator: {
      // A plus sign adds no node. With minimum 8 a sign takes only ^ along: -2^2 is -(2^2), but
      // -2*3 is (-2)*3.
      if (t.text == "+") return expression(8);
      if (t.text != "-") return unexpected_token(t);
      auto inner = expression(8);
      if (!inner) return inner;
      const TextSpan span{t.start, inner->span.end};
      return FormulaExpr(expr::Unary{UnaryOp::Negate, box(std::move(*inner))}, span);
    }
    case TokenKind::OpenParen: {
      auto inner = expression(0);
      if (!inner) return inner;
      if (!at(TokenKind::CloseParen)) return refuse("Missing closing )", {t.start, current().end});
      // The span grows to cover both parentheses, so the span of (1+2)*3 starts at the parenthesis
      // and not at the 1.
      inner->span = {t.start, current().end};
      advance();
      return inner;
    }
    case TokenKind::CloseParen:
    case TokenKind::Comma:
    case TokenKind::End:
      break;
  }
  return unexpected_token(t);
}

ParsedExpr FormulaParser::identifier(const Token& word) {
  std::string upper = core::ascii_upper(word.text);
  const bool call_follows = at(TokenKind::OpenParen);
  // Without a parenthesis NOT is a prefix that takes comparisons but stops at AND: NOT a = b AND c
  // is (NOT (a = b)) AND c. With one it is read as a call.
  if (upper == "NOT" && !call_follows) {
    auto inner = expression(3);
    if (!inner) return inner;
    const TextSpan span{word.start, inner->span.end};
    return FormulaExpr(expr::Unary{UnaryOp::Not, box(std::move(*inner))}, span);
  }
  if ((upper == "TRUE" || upper == "FALSE") && !call_follows)
    return FormulaExpr(expr::Boolean{upper == "TRUE"}, {word.start, word.end});
  // The name must touch the bracket, as in Sales[Amount]; a final dot, as in Sales.[Amount], is
  // dropped. NOT is tested earlier, so NOT[Paid] negates a field.
  if (at(TokenKind::Field) && current().start == word.end) {
    std::string dataset = word.text;
    if (dataset.ends_with('.')) dataset.pop_back();
    const Token& name = current();
    advance();
    return FormulaExpr(expr::Field{std::move(dataset), name.text}, {word.start, name.end});
  }
  if (call_follows) return call(word, std::move(upper));
  if (word.text.find('.') != std::string::npos) return dotted_field(word);
  return refuse("Unknown name \"" + word.text + "\". Put field names in square brackets: [" + word.text + "]",
                {word.start, word.end});
}

// The caller has checked that there is a dot. The last one splits dataset from field:
// Folder.Sales.Amount gives Folder.Sales and Amount, while A.B.C.D has three pieces before it and
// is refused.
ParsedExpr FormulaParser::dotted_field(const Token& word) {
  const std::string_view text = word.text;
  const std::size_t last = text.rfind('.');
  const std::string_view dataset = text.substr(0, last);
  const std::size_t pieces = 1 + static_cast<std::size_t>(std::count(dataset.begin(), dataset.end(), '.'));
  const bool empty_piece = dataset.empty() || dataset.starts_with('.') || dataset.ends_with('.') ||
                           dataset.find("..") != std::string_view::npos;
  if (last + 1 == text.size() || pieces > 2 || empty_piece)
    return refuse("\"" + word.text +
                      "\" isn't a field. Write Dataset.Field or Folder.Dataset.Field, or Dataset[Field name] "
                      "for a name with spaces",
                  {word.start, word.end});
  return FormulaExpr(expr::Field{std::string(dataset), std::string(text.substr(last + 1))},
                     {word.start, word.end});
}

ParsedExpr FormulaParser::call(const Token& word, std::string name) {
  advance();  // the "("
  std::vector<FormulaExpr> args;
  if (!at(TokenKind::CloseParen)) {
    for (;;) {
      // An argument must follow each comma, so a comma right before the closing parenthesis is
      // refused here.
      auto arg = expression(0);
      if (!arg) return arg;
      args.push_back(std::move(*arg));
      if (!at(TokenKind::Comma)) break;
      advance();
    }
  }
  if (!at(TokenKind::CloseParen))
    return refuse("Missing closing ) for " + name + "(", {word.start, current().end});
  const TextSpan span{word.start, current().end};
  advance();
  return FormulaExpr(expr::Call{std::move(name), std::move(args)}, span);
}

}  // namespace

}  // namespace tabrix::formula::parser_detail

namespace tabrix::formula {

std::expected<FormulaExpr, FormulaError> parse_formula_text(std::string_view text) {
  const std::u16string units = lexer_detail::to_utf16(text);
  if (lexer_detail::trim_script_space(units).empty())
    return parser_detail::refuse("Enter a formula", {0, units.size()});
  // The whole text is tokenized first, so an unclosed quote near the end is reported ahead of a
  // misplaced token before it.
  auto tokens = lexer_detail::tokenize_units(units);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  parser_detail::FormulaParser parser(std::move(*tokens));
  auto tree = parser.expression(0);
  if (!tree) return tree;
  // The expression reader stops at a token it cannot use; in 1 2 the leftover 2 is refused here.
  if (!parser.at(TokenKind::End)) return parser_detail::unexpected_token(parser.current());
  return tree;
}

}  // namespace tabrix::formula
