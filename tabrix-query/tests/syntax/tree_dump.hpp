/*
 * Turns a parsed tree into one line of text through overloads of dump that call each other down
 * the levels of the tree. A statement list reaches its statements, these reach queries, targets
 * and expressions, and a subquery in a table reference leads back up to the query level, which is
 * why some overloads are declared before they are defined. Nodes held in variants are told apart
 * at compile time, with if constexpr on the visited type. Node positions are not printed, so trees
 * that differ just in positions give the same text.
 */
#pragma once
// A compact text of a syntax tree for tests: operators in prefix form with explicit parentheses,
// so that a dump shows the grouping the parser chose. Names are bracketed, texts single-quoted.

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-query/script_error.hpp"
#include "syntax/literal_list.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

// GoogleTest finds PrintTo by argument-dependent lookup, so it stands in this namespace beside
// ScriptError and not in the testing namespace below.
inline void PrintTo(const ScriptError& e, std::ostream* os) {
  *os << e.number << " \"" << e.message << "\" at " << e.start << "-" << e.end;
}

}  // namespace tabrix::query

namespace tabrix::query::testing {

// A quote inside the text is doubled, so it's becomes 'it''s' and a single quote still marks the
// end. An empty text gives ''.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Declared early because dump_list and dump call each other.
inline std::string dump(const Expr& e);

inline std::string dump_list(const std::vector<Expr>& list) {
  std::string out;
  for (const Expr& x : list) {
    // An empty out marks the first element. That works because no expression dumps to an empty
    // string.
    if (!out.empty()) out += ", ";
    out += dump(x);
  }
  return out;
}

inline std::string dump(const Expr& e) {
  // Each alternative of the variant needs its own branch, since no default return follows the
  // chain.
  return std::visit(
      [](const auto& n) -> std::string {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, expr::Number>) return fmt::format("{}", n.value);
        if constexpr (std::is_same_v<N, expr::Text>) return quoted(n.value);
        if constexpr (std::is_same_v<N, expr::Boolean>) return n.value ? "TRUE" : "FALSE";
        // The dataset stands without brackets before the dot: dataset o with name Qty gives
        // o.[Qty], and without a dataset just [Qty].
        if constexpr (std::is_same_v<N, expr::Field>)
          return (n.dataset ? *n.dataset + "." : std::string()) + "[" + n.name + "]";
        if constexpr (std::is_same_v<N, expr::Unary>) return "(" + n.op + " " + dump(*n.arg) + ")";
        // The operator comes first and each binary node adds its own parentheses, so a sum whose
        // right side is a product dumps as (+ [a] (* [b] [c])).
        if constexpr (std::is_same_v<N, expr::Binary>)
          return "(" + n.op + " " + dump(*n.left) + " " + dump(*n.right) + ")";
        if constexpr (std::is_same_v<N, expr::Call>) return n.name + "(" + dump_list(n.args) + ")";
        if constexpr (std::is_same_v<N, expr::Variable>) return "@" + n.name;
        if constexpr (std::is_same_v<N, expr::Array>) {
          // held outlives the call to dump_list, so a list that refers into it stays valid while
          // it is read.
          std::vector<Expr> held;
          return "[" + dump_list(array_elements(n, held)) + "]";
        }
        // The negation is a flag of the node and becomes part of the operator. A separate unary
        // node around IN would show as a second pair of parentheses instead.
        if constexpr (std::is_same_v<N, expr::In>)
          return std::string(n.negated ? "(NOT IN " : "(IN ") + dump(*n.arg) + " " + dump(*n.list) + ")";
        if constexpr (std::is_same_v<N, expr::Between>)
          return std::string(n.negated ? "(NOT BETWEEN " : "(BETWEEN ") + dump(*n.arg) + " " +
                 dump(*n.low) + " " + dump(*n.high) + ")";
        if constexpr (std::is_same_v<N, expr::IsNull>)
          return std::string(n.negated ? "(IS NOT NULL " : "(IS NULL ") + dump(*n.arg) + ")";
      },
      e.node);
}

// A table reference can hold a subquery, while the dump of a query needs those of From and Select,
// which come later.
inline std::string dump(const Query& q);

inline std::string name_dump(const std::optional<std::string>& folder, const std::string& name) {
  return (folder ? "[" + *folder + "]." : std::string()) + "[" + name + "]";
}

inline std::string dump(const TableRef& t) {
  std::string out = std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, source::Dataset>) return name_dump(s.folder, s.name);
        if constexpr (std::is_same_v<S, source::Temp>) return "#" + s.name;
        if constexpr (std::is_same_v<S, source::Subquery>) return "(" + dump(*s.query) + ")";
      },
      t.source);
  // Braces set an alias apart from a bracketed name: #t with alias x gives #t AS {x}.
  if (t.alias) out += " AS {" + *t.alias + "}";
  return out;
}

inline std::string dump(const From& f) {
  std::string out = dump(f.table);
  for (const Join& j : f.joins) {
    // Indexed by the numeric value of the join kind, so the texts must keep the order of the
    // enumerators, and a new kind needs an entry here.
    static constexpr const char* kKinds[] = {"JOIN", "LEFT JOIN", "FULL JOIN"};
    out += std::string(" ") + kKinds[static_cast<int>(j.kind)] + " " + dump(j.table) + " ON " +
           dump(j.on);
  }
  return out;
}

inline std::string dump_order(const std::vector<OrderItem>& items) {
  std::string out;
  for (const OrderItem& o : items) {
    if (!out.empty()) out += ", ";
    // Ascending order is left unmarked, so it looks the same whether or not the script spelled it
    // out.
    out += dump(o.expr) + (o.desc ? " DESC" : "");
  }
  return out;
}

inline std::string dump(const Select& s) {
  std::string out = "SELECT";
  if (s.distinct) out += " DISTINCT";
  if (s.top) out += " TOP " + std::to_string(*s.top);
  // The items get a string of their own because out already holds SELECT, and the comma test
  // relies on an empty string before the first item.
  std::string items;
  for (const SelectItem& i : s.items) {
    if (!items.empty()) items += ", ";
    items += std::visit(
        [](const auto& n) -> std::string {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, item::Star>) return "*";
          if constexpr (std::is_same_v<N, item::AliasStar>) return "{" + n.alias + "}.*";
          if constexpr (std::is_same_v<N, item::Value>)
            return dump(n.expr) + (n.alias ? " AS {" + *n.alias + "}" : std::string());
        },
        i.node);
  }
  out += " " + items;
  if (s.into) out += " INTO #" + *s.into;
  if (s.from) out += " FROM " + dump(*s.from);
  if (s.where) out += " WHERE " + dump(*s.where);
  if (!s.group_by.empty()) out += " GROUP BY " + dump_list(s.group_by);
  if (s.having) out += " HAVING " + dump(*s.having);
  if (!s.order_by.empty()) out += " ORDER BY " + dump_order(s.order_by);
  return out;
}

inline std::string dump(const Query& q) {
  // A lone SELECT is dumped bare, with the ORDER BY it holds itself. The query's own order_by is
  // read only when further blocks follow.
  if (q.rest.empty()) return dump(q.first);
  std::string out = "(" + dump(q.first) + ")";
  for (const SetBlock& b : q.rest) {
    // As with the join kinds, the order of these texts must match the enumerators. The blocks are
    // written side by side from left to right, each in its own parentheses.
    static constexpr const char* kOps[] = {"UNION", "UNION ALL", "EXCEPT"};
    out += std::string(" ") + kOps[static_cast<int>(b.op)] + " (" + dump(b.select) + ")";
  }
  if (!q.order_by.empty()) out += " ORDER BY " + dump_order(q.order_by);
  return out;
}

inline std::string dump(const Target& t) {
  return std::visit(
      [](const auto& n) -> std::string {
        using N = std::decay_t<decltype(n)>;
        // The prefixes keep the three kinds of target apart even for one name: #t, dataset [t] and
        // alias {t}.
        if constexpr (std::is_same_v<N, target::Temp>) return "#" + n.name;
        if constexpr (std::is_same_v<N, target::Dataset>) return "dataset " + name_dump(n.folder, n.name);
        if constexpr (std::is_same_v<N, target::Alias>) return "alias {" + n.name + "}";
      },
      t);
}

inline std::string dump(const Exec& e) {
  std::string out = "EXEC " + name_dump(e.replay.folder, e.replay.name);
  // A flag is needed here because out is never empty. The first argument follows a space and later
  // ones a comma, as in EXEC [r] @a = 'x', TRUE.
  bool first = true;
  for (const Argument& a : e.args) {
    out += first ? " " : ", ";
    first = false;
    if (a.name) out += "@" + *a.name + " = ";
    out += dump(a.value);
  }
  return out;
}

inline std::string dump_params(const std::vector<Param>& params) {
  std::string out;
  for (const Param& p : params) {
    if (!out.empty()) out += ", ";
    out += "@" + p.name + " " + type_name_text(p.type);
    if (p.default_value) out += " = " + dump(*p.default_value);
  }
  return out;
}

inline std::string dump(const std::vector<Statement>& statements);

inline std::string dump(const Statement& s) {
  return std::visit(
      [](const auto& n) -> std::string {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, stmt::Query>) return dump(n.query);
        if constexpr (std::is_same_v<N, stmt::Declare>) return "DECLARE " + dump_params(n.params);
        if constexpr (std::is_same_v<N, stmt::SetVariable>) return "SET @" + n.name + " = " + dump(n.value);
        if constexpr (std::is_same_v<N, stmt::Exec>) return dump(n.exec);
        if constexpr (std::is_same_v<N, stmt::Insert>) {
          std::string out = "INSERT " + dump(n.target);
          // No column list and an empty one are the same in the tree, and neither prints
          // parentheses.
          if (!n.columns.empty()) {
            out += " (";
            for (std::size_t i = 0; i < n.columns.size(); ++i)
              out += (i ? ", [" : "[") + n.columns[i] + "]";
            out += ")";
          }
          return out + std::visit(
                           [](const auto& src) -> std::string {
                             using S = std::decay_t<decltype(src)>;
                             if constexpr (std::is_same_v<S, insert_source::Query>) return " " + dump(src.query);
                             if constexpr (std::is_same_v<S, insert_source::Exec>) return " " + dump(src.exec);
                             if constexpr (std::is_same_v<S, insert_source::Values>) {
                               std::string rows = " VALUES";
                               // Each row keeps its parentheses even when empty, so the number of
                               // rows stays visible: an empty row and a row with TRUE give VALUES
                               // (), (TRUE).
                               for (std::size_t i = 0; i < src.rows.size(); ++i)
                                 rows += (i ? ", (" : " (") + dump_list(src.rows[i]) + ")";
                               return rows;
                             }
                           },
                           n.source);
        }
        if constexpr (std::is_same_v<N, stmt::Update>) {
          std::string out = "UPDATE " + dump(n.target) + " SET ";
          for (std::size_t i = 0; i < n.assignments.size(); ++i)
            out += (i ? ", [" : "[") + n.assignments[i].column + "] = " + dump(n.assignments[i].value);
          if (n.from) out += " FROM " + dump(*n.from);
          if (n.where) out += " WHERE " + dump(*n.where);
          return out;
        }
        if constexpr (std::is_same_v<N, stmt::Delete>) {
          std::string out = "DELETE " + dump(n.target);
          if (n.from) out += " FROM " + dump(*n.from);
          if (n.where) out += " WHERE " + dump(*n.where);
          return out;
        }
        if constexpr (std::is_same_v<N, stmt::DropTable>)
          return std::string("DROP TABLE ") + (n.if_exists ? "IF EXISTS " : "") + "#" + n.name;
        // The body is dumped from its statements, and the stored text and body_text are left out.
        // Without parameters or statements the result is CREATE REPLAY [r] () AS {}.
        if constexpr (std::is_same_v<N, stmt::CreateReplay>)
          return std::string("CREATE ") + (n.or_alter ? "OR ALTER " : "") + "REPLAY " +
                 name_dump(n.name.folder, n.name.name) + " (" + dump_params(n.params) + ") AS {" +
                 dump(n.body) + "}";
        if constexpr (std::is_same_v<N, stmt::DropReplay>)
          return std::string("DROP REPLAY ") + (n.if_exists ? "IF EXISTS " : "") +
                 name_dump(n.name.folder, n.name.name);
        if constexpr (std::is_same_v<N, stmt::Print>) return "PRINT " + dump(n.expr);
      },
      s.node);
}

inline std::string dump(const std::vector<Statement>& statements) {
  std::string out;
  for (const Statement& s : statements) {
    if (!out.empty()) out += "; ";
    out += dump(s);
  }
  return out;
}

}  // namespace tabrix::query::testing
