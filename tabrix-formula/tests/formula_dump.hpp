#pragma once
// Compact texts of tokens and syntax trees for tests. Operators are written in prefix form with
// explicit parentheses, so that a dump shows the grouping the parser chose: (+ 1 (* 2 3)). Texts
// are single-quoted with a quote doubled, fields bracketed with their dataset in braces before
// them ({Sales}[Amount]), unary minus and NOT as (neg …) and (not …), calls as NAME(a, b). With
// spans, each node is followed by @start:end.

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-formula/formula_expr.hpp"
#include "tabrix-formula/lexer.hpp"

namespace tabrix::formula {

inline void PrintTo(const FormulaError& e, std::ostream* os) {
  *os << "\"" << e.message << "\" at " << e.span.start << ":" << e.span.end;
}

}  // namespace tabrix::formula

namespace tabrix::formula::testing {

inline std::string binary_op_text(BinaryOp op) {
  static const char* const kTexts[] = {"+", "-", "*", "/", "^", "&", "=", "<>",
                                       "<", "<=", ">", ">=", "AND", "OR"};
  return kTexts[static_cast<int>(op)];
}

inline std::string quoted_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

inline std::string dump(const FormulaExpr& e, bool spans = false) {
  std::string out = std::visit(
      [&](const auto& n) -> std::string {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, expr::Number>) {
          return fmt::format("{}", n.value);
        } else if constexpr (std::is_same_v<N, expr::Text>) {
          return quoted_text(n.text);
        } else if constexpr (std::is_same_v<N, expr::Boolean>) {
          return n.value ? "TRUE" : "FALSE";
        } else if constexpr (std::is_same_v<N, expr::Field>) {
          return (n.dataset ? "{" + *n.dataset + "}" : std::string()) + "[" + n.name + "]";
        } else if constexpr (std::is_same_v<N, expr::Unary>) {
          return std::string(n.op == UnaryOp::Negate ? "(neg " : "(not ") + dump(*n.operand, spans) + ")";
        } else if constexpr (std::is_same_v<N, expr::Binary>) {
          return "(" + binary_op_text(n.op) + " " + dump(*n.left, spans) + " " + dump(*n.right, spans) + ")";
        } else {
          std::string args;
          for (const FormulaExpr& a : n.args) args += (args.empty() ? "" : ", ") + dump(a, spans);
          return n.name + "(" + args + ")";
        }
      },
      e.node);
  if (spans) out += fmt::format("@{}:{}", e.span.start, e.span.end);
  return out;
}

inline std::string dump_tokens(const std::vector<Token>& tokens) {
  static const char* const kKinds[] = {"Number", "Text",       "Field", "Identifier", "Operator",
                                       "Open",   "Close",      "Comma", "End"};
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}:{}@{}:{}", kKinds[static_cast<int>(t.kind)], t.quoted_dataset ? "*" : "",
                       t.text, t.start, t.end);
  }
  return out;
}

}  // namespace tabrix::formula::testing
