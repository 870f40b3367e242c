#pragma once
// Tables in scope and a bind-then-evaluate helper shared by the binder's and evaluator's tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "select/fake_host.hpp"
#include "select/bind/bind.hpp"
#include "select/run/eval.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query::test {

inline FormulaValue num(double x) { return FormulaValue::number(x); }
inline FormulaValue txt(std::string s) { return FormulaValue::text(std::move(s)); }
inline FormulaValue yes(bool b) { return FormulaValue::boolean(b); }

/// A table in scope with these columns, placed at `first` in the scope row.
inline TableInScope scope_table(std::optional<std::string> ref, std::vector<ScopeColumn> columns,
                                std::size_t first = 0) {
  TableInScope t;
  t.ref_name = std::move(ref);
  t.display_name = t.ref_name.value_or("(subquery)");
  t.first_column = first;
  t.column_count = columns.size();
  t.used = UsedColumns(columns.size());
  t.columns = std::move(columns);
  return t;
}

/// Renames every call of `from` in `e` to a function that does not exist: it then fails on the
/// rows that evaluate it.
inline void break_calls(BoundExpr& e, std::string_view from) {
  if (auto* call = std::get_if<bound::Call>(&e.node); call && call->name == from) {
    call->name = "NO" + call->name;
    call->function = nullptr;
  }
  for (BoundExpr* child : bound_children(e)) break_calls(*child, from);
}

/// The parsed formula text; the test fails when it does not parse.
inline Expr parsed(std::string_view text) {
  auto e = parse_query_formula(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message);
  return e ? std::move(*e) : Expr{};
}

/// `text` bound against `tables` in a WHERE.
inline std::expected<BoundExpr, QueryError> bound_where(std::string_view text, std::span<const TableInScope> tables,
                                                        const QueryEnv& env) {
  UsedTables used;
  return check_select_expr(parsed(text), tables, env, "WHERE", used);
}

// A call the binder would refuse, built directly: it fails whenever it is evaluated (the only way
// evaluation of a bound expression can fail), so tests see whether it was reached.
inline BoundExpr failing_call() { return BoundExpr(bound::Call{"NOSUCHFN", {}, nullptr}); }

}  // namespace tabrix::query::test
