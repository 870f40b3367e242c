#pragma once
// QVQL text from the syntax tree, in one fixed layout: keywords in capitals, single spaces, one
// clause per line, "\n" as the only line break, four spaces more for each level of subquery, and
// no ";" or line break after a statement's last clause. Source positions play no part.
//
// The text reads back as the same tree: names are written bare only when they are plain ASCII
// identifiers and no reserved word, and otherwise in brackets with "]" doubled (the lexer reads
// "]]" as one "]"); parentheses go where the operators' binding strengths need them, and the
// operand printed first (the left of a binary operator, the value that IN, BETWEEN or IS NULL
// tests) stands bare wherever the parser would read it so: before "(" the parser reads NOT as the
// function, so a needless "(" at the start of a NOT's operand would read as another tree. Where a
// tree holds what the bracket form cannot carry (a name with white space at either end, or one
// opening a quote it never closes), names in places that also take a quoted text (a dataset
// named without folder, aliases, the target of a change) are written as that text; elsewhere
// such names cannot come from the parser. Trees that no parse could give (a NaN literal, a
// Field in a list literal) still print, as near as the language allows. The parentheses that the
// binding strengths place count towards the parser's nesting limit (`kMaxNesting`) even where the
// script left them out (- - x prints as -(-x), a = NOT b as [a] = (NOT [b])), so a tree
// that deep may print as text that the parser refuses as nesting too deep.
//
// Printing never fails and only reads the tree. A long run of one operator, which the parser
// makes a tree as deep as the run is long, prints without recursing along it. A `PrintContext` is used by one call at a time;
// calls with contexts of their own may run on any threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

/// Where an extra condition of a printed SELECT block goes.
enum class ExtraConditionKind : std::uint8_t {
  Where = 0,   ///< AND-ed into the block's WHERE
  JoinOn = 1,  ///< AND-ed into the ON of join number `join`
};

/// A condition that is not in the tree but is printed as if it were (plan printing shows the
/// run's table filters this way).
struct ExtraCondition {
  ExtraConditionKind kind = ExtraConditionKind::Where;
  std::uint64_t join = 0;  ///< for `JoinOn`: the join's number, from 1 in written order
  Expr expr;
};

/// What one top-level printing call carries from block to block. SELECT blocks are numbered in
/// the order the printer starts them, depth first: a block before the subqueries of its FROM and
/// joins, those before the blocks after a set operator; the statements of a replay body, an
/// INSERT source and the subqueries of UPDATE and DELETE go on with the same numbering.
struct PrintContext {
  /// Per block number, the block's extra conditions; blocks past the end have none.
  std::vector<std::vector<ExtraCondition>> extra_conditions;
  /// The number the next printed block takes.
  std::uint64_t next_block = 0;
};

/// One statement. A CREATE REPLAY that kept its source text prints that text unchanged.
[[nodiscard]] std::string print_statement(const Statement& statement, PrintContext& context);
/// One statement with an empty context.
[[nodiscard]] std::string print_statement(const Statement& statement);

/// A whole query: its blocks joined by their set operators, then the query's ORDER BY.
[[nodiscard]] std::string print_query(const Query& query, PrintContext& context);

/// One SELECT block; takes the next block number from `context`.
[[nodiscard]] std::string print_select(const Select& select, PrintContext& context);

/// An expression, without parentheses around itself.
[[nodiscard]] std::string print_expr(const Expr& e);

/// `print_expr`, in parentheses when `e` binds less strongly than `minimum` (0-10); bare, with its
/// leading operands placed as the parser reads them where operands must bind that strongly.
[[nodiscard]] std::string print_operand(const Expr& e, int minimum);

/// How strongly `e` binds (0-10): 1 OR, 2 AND, 3 NOT, 4 comparisons, IN, BETWEEN and IS NULL,
/// 5 "&", 6 "+" and "-", 7 "*" and "/", 8 a sign and a negative number, 9 "^", 10 the rest.
[[nodiscard]] int binding_strength(const Expr& e) noexcept;

/// Appends `e` printed in parentheses, whatever its binding strength, to `texts`.
void push_parenthesized_text(std::vector<std::string>& texts, const Expr& e);

/// An array as a list literal ("[1, "a", NULL, @v]"); anything else as an ordinary expression.
/// Prints the values of SET, parameter defaults and EXEC arguments.
[[nodiscard]] std::string print_value_list(const Expr& e);

/// One element of a list literal: literals and variables, BLANK() as NULL.
[[nodiscard]] std::string print_literal(const Expr& e);

/// The name bare when it is a plain ASCII identifier and no reserved word (in any case),
/// otherwise in brackets with every "]" outside quotes doubled.
[[nodiscard]] std::string quote_name(std::string_view name);

/// "folder.name" with both parts through `quote_name`, or the name alone without a folder.
[[nodiscard]] std::string print_dotted_name(const std::optional<std::string>& folder,
                                            std::string_view name);

/// The text in `quote` characters, each `quote` inside doubled.
[[nodiscard]] std::string quote_text(std::string_view text, char quote);

}  // namespace tabrix::query
