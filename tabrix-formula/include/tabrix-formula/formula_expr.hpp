#pragma once
// The syntax tree of a formula: what `parse_formula_text` (lexer.hpp) makes of a formula text.
//
// Every node owns its children: one child by an owning pointer, call arguments in an ordered list.
// There are no parent links and no shared nodes, so a tree is released by releasing its root and
// handed over by moving it. Parentheses leave no node of their own; they widen the span of the
// node inside them. Names keep the letter case in which they were written; only function names are
// upper-cased (ASCII letters).
//
// Releasing a tree does not recurse, so a tree of any depth (a long chain of "+" is as deep as it
// is long) is released without exhausting the stack. A tree is a plain value: reading it from
// several threads at once is safe, changing it is not.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-formula/formula_error.hpp"

namespace tabrix::formula {

struct FormulaExpr;

enum class UnaryOp : std::uint8_t { Negate = 0, Not = 1 };

/// Binary operators; the codes are part of the formula language's outside forms.
enum class BinaryOp : std::uint8_t {
  Add = 0,
  Subtract = 1,
  Multiply = 2,
  Divide = 3,
  Power = 4,
  Concat = 5,
  Equal = 6,
  NotEqual = 7,
  Less = 8,
  LessOrEqual = 9,
  Greater = 10,
  GreaterOrEqual = 11,
  And = 12,
  Or = 13,
};

namespace expr {

struct Number {
  double value = 0;  ///< finite and never negative: a minus sign is a `Unary`
};
struct Text {
  std::string text;  ///< the content between the quotes, a doubled quote made single
};
struct Boolean {
  bool value = false;
};
struct Field {
  /// The dataset the field belongs to, as written ("Sales", "Folder.Sales", "Sales 2024"); absent
  /// for a field of the formula's own dataset.
  std::optional<std::string> dataset;
  std::string name;  ///< as written, trimmed when it stood in brackets
};
struct Unary {
  UnaryOp op = UnaryOp::Negate;
  std::unique_ptr<FormulaExpr> operand;  ///< never null in a parsed tree
};
struct Binary {
  BinaryOp op = BinaryOp::Add;
  std::unique_ptr<FormulaExpr> left;   ///< never null in a parsed tree
  std::unique_ptr<FormulaExpr> right;  ///< never null in a parsed tree
};
struct Call {
  std::string name;  ///< upper-cased in ASCII: "SUM", "STDEV.S", "SALES.AMOUNT"
  std::vector<FormulaExpr> args;
};

}  // namespace expr

/// One node of the tree. The variant's order is the declared order of the node kinds.
struct FormulaExpr {
  using Node = std::variant<expr::Number, expr::Text, expr::Boolean, expr::Field, expr::Unary,
                            expr::Binary, expr::Call>;
  Node node;
  /// The text the node covers, its children and any parentheses around it included.
  TextSpan span;

  FormulaExpr(Node n, TextSpan s);
  FormulaExpr(FormulaExpr&&) noexcept;
  FormulaExpr& operator=(FormulaExpr&&) noexcept;
  FormulaExpr(const FormulaExpr&) = delete;
  FormulaExpr& operator=(const FormulaExpr&) = delete;
  ~FormulaExpr();
};

/// `e` moved into an owning pointer, as `Unary` and `Binary` hold their children.
[[nodiscard]] std::unique_ptr<FormulaExpr> box(FormulaExpr e);

}  // namespace tabrix::formula
