#pragma once
// The syntax tree of QVQL: what the parser makes of a script.
//
// Every node owns its parts; a single child is held by an owning pointer, several in an ordered
// list. There are no parent links and no shared nodes (only the literal lists of arrays, which are
// never changed once made, are shared by the copies of a tree), so a tree is released by releasing
// its root, and moving a tree hands it over without a copy. Every `start` and `end` is a UTF-16 offset
// from the start of the whole script: `start` at the first char the node covers, `end` just past
// the last; parentheses are never part of the node inside them. Names are stored as written, with
// their letter case, without the "@" of a variable and without the "#" of a temp table (where a
// field keeps a "#", its comment says so).
//
// Releasing an expression does not recurse, so even a tree deeper than the parser allows (one
// built by other code) is released without exhausting the stack.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tabrix::query {

struct Expr;
struct Query;
struct Statement;
class LiteralList;

namespace expr {

struct Number {
  double value = 0;  ///< as lexed; never negative outside an array literal (a minus is `Unary`)
};
struct Text {
  std::string value;  ///< with doubled quotes undone
};
struct Boolean {
  bool value = false;
};
struct Field {
  /// The qualifier as written: an alias or dataset word (o in o.Qty), a quoted dataset name
  /// ('My dataset'[Qty]), or "#" and a temp table's name (#step1[Qty]); absent for a bare column.
  std::optional<std::string> dataset;
  std::string name;
};
struct Unary {
  std::string op;  ///< "-" or "NOT"
  std::unique_ptr<Expr> arg;
};
struct Binary {
  /// "OR", "AND" (always in capitals), "=", "<>", "<", ">", "<=", ">=", "&", "+", "-", "*", "/", "^"
  std::string op;
  std::unique_ptr<Expr> left;
  std::unique_ptr<Expr> right;
};
struct Call {
  std::string name;  ///< upper-cased (full Unicode mapping)
  std::vector<Expr> args;
};
struct Variable {
  std::string name;
};
/// The elements of an array literal or IN list. When all of them are plain values (numbers,
/// texts, TRUE, FALSE, NULL, negated numbers), the parser holds them in `literals` instead, and
/// `items` is empty.
struct Array {
  std::vector<Expr> items;
  std::shared_ptr<const LiteralList> literals = {};  ///< literal_list.hpp; shared by copies
};
struct In {
  std::unique_ptr<Expr> arg;
  std::unique_ptr<Expr> list;  ///< an `Array` or a `Variable` (an @list)
  bool negated = false;
};
struct Between {
  std::unique_ptr<Expr> arg;
  std::unique_ptr<Expr> low;
  std::unique_ptr<Expr> high;
  bool negated = false;
};
struct IsNull {
  std::unique_ptr<Expr> arg;
  bool negated = false;
};

}  // namespace expr

/// An expression. The variant's order is the order of the kinds in the tree's JSON form.
struct Expr {
  using Node = std::variant<expr::Number, expr::Text, expr::Boolean, expr::Field, expr::Unary,
                            expr::Binary, expr::Call, expr::Variable, expr::Array, expr::In,
                            expr::Between, expr::IsNull>;
  Node node;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  Expr() = default;  ///< the number 0 at 0..0: the value a reader fills in
  Expr(Node n, std::uint64_t s, std::uint64_t e);
  Expr(Expr&&) noexcept;
  Expr& operator=(Expr&&) noexcept;
  Expr(const Expr&) = delete;             // copy_expr copies
  Expr& operator=(const Expr&) = delete;
  ~Expr();
};

/// A deep copy of `e`: nothing is shared with it.
[[nodiscard]] Expr copy_expr(const Expr& e);

/// A boxed expression.
[[nodiscard]] std::unique_ptr<Expr> box(Expr e);

// ---- Queries ----

enum class SetOperator : std::uint8_t { Union, UnionAll, Except };
enum class JoinKind : std::uint8_t { Inner, Left, Full };

struct OrderItem {
  Expr expr;
  bool desc = false;
};

struct TableRef;

namespace source {
struct Dataset {
  std::optional<std::string> folder;
  std::string name;
};
struct Temp {
  std::string name;  ///< without "#"
};
struct Subquery {
  std::unique_ptr<Query> query;
};
}  // namespace source

using TableSource = std::variant<source::Dataset, source::Temp, source::Subquery>;

struct TableRef {
  TableSource source;
  std::optional<std::string> alias;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  ///< the end of the alias when there is one
};

struct Join {
  JoinKind kind = JoinKind::Inner;
  TableRef table;
  Expr on;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct From {
  TableRef table;
  std::vector<Join> joins;
};

namespace item {
struct Star {};
struct AliasStar {
  std::string alias;  ///< t in t.*, "#step1" in #step1.*
};
struct Value {
  Expr expr;
  std::optional<std::string> alias;
};
}  // namespace item

struct SelectItem {
  std::variant<item::Star, item::AliasStar, item::Value> node;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

/// One SELECT block.
struct Select {
  bool distinct = false;
  std::optional<std::uint64_t> top;
  std::vector<SelectItem> items;
  std::optional<std::string> into;  ///< SELECT … INTO #name, without "#"
  std::optional<From> from;
  std::optional<Expr> where;
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  /// The block's ORDER BY; in a set operation the last block's moves to `Query::order_by`.
  std::vector<OrderItem> order_by;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct SetBlock {
  SetOperator op = SetOperator::Union;
  Select select;
};

/// A whole query: one SELECT block, or several joined by UNION [ALL] and EXCEPT.
struct Query {
  Select first;
  std::vector<SetBlock> rest;
  std::vector<OrderItem> order_by;  ///< the ORDER BY after the last block of a set operation
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// ---- Statements and their members ----

enum class BaseType : std::uint8_t { Text, Number, Date, Boolean };

struct TypeName {
  BaseType base = BaseType::Text;
  bool list = false;
};

/// "TEXT", "NUMBER", "DATE" or "BOOLEAN", followed by " LIST" for a list type.
[[nodiscard]] std::string type_name_text(const TypeName& type);

struct ReplayName {
  std::optional<std::string> folder;
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct Argument {
  std::optional<std::string> name;  ///< the parameter's name for @p = value; absent: positional
  Expr value;
};

struct Exec {
  ReplayName replay;
  std::vector<Argument> args;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct Param {
  std::string name;
  TypeName type;
  std::optional<Expr> default_value;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

namespace target {
struct Temp {
  std::string name;
};
struct Dataset {
  std::optional<std::string> folder;
  std::string name;
};
/// One of the tables of the statement's own FROM clause, by its alias or table name.
struct Alias {
  std::string name;
};
}  // namespace target

using Target = std::variant<target::Temp, target::Dataset, target::Alias>;

namespace insert_source {
struct Query {
  ::tabrix::query::Query query;
};
struct Exec {
  ::tabrix::query::Exec exec;
};
struct Values {
  std::vector<std::vector<Expr>> rows;  ///< rows may differ in length
};
}  // namespace insert_source

using InsertSource = std::variant<insert_source::Query, insert_source::Exec, insert_source::Values>;

struct Assignment {
  std::string column;
  Expr value;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

namespace stmt {
struct Query {
  ::tabrix::query::Query query;
};
struct Declare {
  std::vector<Param> params;
};
struct SetVariable {
  std::string name;
  Expr value;
};
struct Exec {
  ::tabrix::query::Exec exec;
};
struct Insert {
  Target target;
  std::vector<std::string> columns;  ///< empty when no column list was written
  InsertSource source;
};
struct Update {
  Target target;
  std::vector<Assignment> assignments;
  std::optional<From> from;
  std::optional<Expr> where;
};
struct Delete {
  Target target;
  std::optional<From> from;
  std::optional<Expr> where;
};
struct DropTable {
  std::string name;
  bool if_exists = false;
};
struct CreateReplay {
  ReplayName name;
  bool or_alter = false;
  std::vector<Param> params;
  std::vector<Statement> body;  ///< never holds another CreateReplay
  std::string body_text;        ///< the body's text, trimmed of white space
  std::string text;             ///< the whole statement from CREATE to its last token
};
struct DropReplay {
  ReplayName name;
  bool if_exists = false;
};
struct Print {
  Expr expr;
};
}  // namespace stmt

struct Statement {
  using Node = std::variant<stmt::Query, stmt::Declare, stmt::SetVariable, stmt::Exec, stmt::Insert,
                            stmt::Update, stmt::Delete, stmt::DropTable, stmt::CreateReplay,
                            stmt::DropReplay, stmt::Print>;
  Node node;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

/// Deep copies: nothing is shared with the source, which may be released at once.
[[nodiscard]] Query copy_query(const Query& q);
[[nodiscard]] Statement copy_statement(const Statement& s);
[[nodiscard]] std::vector<Param> copy_params(const std::vector<Param>& params);

/// The name by which a FROM clause knows `table`: its alias; else "#" and a temp table's name, or
/// a dataset's name without its folder; none for a subquery without alias.
[[nodiscard]] std::optional<std::string> table_ref_text(const TableRef& table);

}  // namespace tabrix::query
