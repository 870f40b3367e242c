// The checks that stand between a tree read from JSON and anything that runs it: the parser
// guarantees these shapes for the trees it builds, and the runner relies on them.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tabrix-core/text/text.hpp"
#include "syntax/literal_list.hpp"
#include "tabrix-query/syntax/tree_json.hpp"

namespace tabrix::query {
namespace {

using Checked = std::expected<void, json::Error>;

// A refusal here carries the Data category and its message, with the remaining fields left at zero
// or empty. It serves trees that decoded without trouble but have a shape the runner must not
// meet.
Checked refuse(std::string message) {
  return std::unexpected(json::Error{json::Error::Category::Data, std::move(message), 0, 0, {}});
}

// The match is exact, so "not" in lower case and a unary "+" are both refused. The array size must
// equal the number of entries: a larger size would add empty views, and an empty operator would
// then pass.
constexpr std::array<std::string_view, 2> kUnaryOps = {"-", "NOT"};
// IN, BETWEEN and the null test are missing here because they have node types of their own.
constexpr std::array<std::string_view, 14> kBinaryOps = {"OR", "AND", "=", "<>", "<", "<=", ">",
                                                         ">=", "&", "+", "-", "*", "/", "^"};

// Walks the tree depth first and returns the first failure it meets. Expressions and queries are
// checked as const. Statements are mutable because two kinds, EXEC and the creation of a replay
// query, have fields filled in or replaced on the way.
class TreeCheck {
 public:
  explicit TreeCheck(const SourceText& script) : script_(script) {}

  // The char index at UTF-16 offset `at`, or nothing where no char starts there.
  [[nodiscard]] std::optional<std::size_t> char_at(std::uint64_t at) const { return script_.utf16_offsets.char_at(at); }

  // Offsets count UTF-16 units, and an empty range is allowed. Both ends must fall where a char
  // starts: in a script made of "a", an emoji that takes two units, and "b", the range 1..3 covers
  // the emoji, while 1..2 is refused because it ends inside it.
  Checked position(std::uint64_t start, std::uint64_t end) const {
    const std::uint64_t length = script_.utf16_offsets.back();
    if (start > end || end > length || !char_at(start) || !char_at(end))
      return refuse(fmt::format("node position {}..{} lies outside the script of length {}", start, end, length));
    return {};
  }

  // The position is tested against the script alone, not against the parent's range, and before
  // the node's own rules. Each child comes back through here, so nested expressions get the same
  // test.
  Checked expr(const Expr& e) const {
    if (auto r = position(e.start, e.end); !r) return r;
    return std::visit([&](const auto& n) { return node(n); }, e.node);
  }

  // Stops at the first bad statement. Those before it may already have been changed by their
  // checks, so after a failure the list must not be used.
  Checked statements(std::vector<Statement>& list, bool in_replay) {
    for (Statement& s : list)
      if (auto r = statement(s, in_replay); !r) return r;
    return {};
  }

 private:
  Checked exprs(const std::vector<Expr>& list) const {
    for (const Expr& e : list)
      if (auto r = expr(e); !r) return r;
    return {};
  }
  // An absent expression passes, since a default-constructed Checked means success.
  Checked optional_expr(const std::optional<Expr>& e) const { return e ? expr(*e) : Checked{}; }

  // Leaves have nothing below them, and expr() has already checked their position. The overloads
  // still have to exist, because std::visit needs a match for each alternative.
  Checked node(const expr::Number&) const { return {}; }
  Checked node(const expr::Text&) const { return {}; }
  Checked node(const expr::Boolean&) const { return {}; }
  Checked node(const expr::Field&) const { return {}; }
  Checked node(const expr::Variable&) const { return {}; }
  Checked node(const expr::Unary& n) const {
    if (std::ranges::find(kUnaryOps, n.op) == kUnaryOps.end())
      return refuse(fmt::format("unknown unary operator `{}`", n.op));
    return expr(*n.arg);
  }
  Checked node(const expr::Binary& n) const {
    if (std::ranges::find(kBinaryOps, n.op) == kBinaryOps.end())
      return refuse(fmt::format("unknown binary operator `{}`", n.op));
    if (auto r = expr(*n.left); !r) return r;
    return expr(*n.right);
  }
  Checked node(const expr::Call& n) const { return exprs(n.args); }
  // Elements can sit in the literal list, in the items, or in both. The literals are fetched one
  // at a time as expressions, so they meet the same checks as the items. Without a literal list
  // the loop ends at once.
  Checked node(const expr::Array& n) const {
    for (std::size_t i = 0; n.literals && i < n.literals->size(); ++i)
      if (auto r = expr(n.literals->element(i)); !r) return r;
    return exprs(n.items);
  }
  Checked node(const expr::In& n) const {
    if (auto r = expr(*n.arg); !r) return r;
    return expr(*n.list);
  }
  Checked node(const expr::Between& n) const {
    if (auto r = expr(*n.arg); !r) return r;
    if (auto r = expr(*n.low); !r) return r;
    return expr(*n.high);
  }
  Checked node(const expr::IsNull& n) const { return expr(*n.arg); }

  Checked order(const std::vector<OrderItem>& items) const {
    for (const OrderItem& o : items)
      if (auto r = expr(o.expr); !r) return r;
    return {};
  }

  // A subquery is checked as a whole query with INTO disallowed, so a nested SELECT can't create a
  // target. For other sources the position is all that is tested.
  Checked table(const TableRef& t) const {
    if (auto r = position(t.start, t.end); !r) return r;
    if (const auto* sub = std::get_if<source::Subquery>(&t.source)) {
      if (!t.alias) return refuse("A subquery in FROM or JOIN needs an alias");
      return query(*sub->query, false);
    }
    return {};
  }

  Checked from(const From& f) const {
    if (auto r = table(f.table); !r) return r;
    for (const Join& j : f.joins) {
      if (auto r = position(j.start, j.end); !r) return r;
      if (auto r = table(j.table); !r) return r;
      if (auto r = expr(j.on); !r) return r;
    }
    return {};
  }

  // The two flags say where this SELECT stands: into_allowed is true for a place that may have
  // INTO, and last for the final SELECT of its query. The tests on shape come before the descent
  // into items, so a misplaced clause is reported ahead of a bad expression.
  Checked select(const Select& s, bool into_allowed, bool last) const {
    if (auto r = position(s.start, s.end); !r) return r;
    if (s.items.empty()) return refuse("A SELECT needs at least one item");
    if (s.into && !into_allowed) return refuse("INTO belongs to the first SELECT of a statement");
    if (!s.order_by.empty() && !last) return refuse("ORDER BY belongs to the last SELECT of a query");
    for (const SelectItem& i : s.items) {
      if (auto r = position(i.start, i.end); !r) return r;
      // Item kinds other than a value hold no expression to visit here, so their position is
      // enough.
      if (const auto* v = std::get_if<item::Value>(&i.node))
        if (auto r = expr(v->expr); !r) return r;
    }
    if (s.from)
      if (auto r = from(*s.from); !r) return r;
    if (auto r = optional_expr(s.where); !r) return r;
    if (auto r = exprs(s.group_by); !r) return r;
    if (auto r = optional_expr(s.having); !r) return r;
    return order(s.order_by);
  }

  // The first SELECT is also the last when nothing follows it. With two more in rest, the flags
  // for last run false, false, true, so an ORDER BY in either of the first two is refused. INTO is
  // passed on to the first SELECT alone.
  Checked query(const Query& q, bool into_allowed) const {
    if (auto r = position(q.start, q.end); !r) return r;
    if (auto r = select(q.first, into_allowed, q.rest.empty()); !r) return r;
    for (std::size_t i = 0; i < q.rest.size(); ++i)
      if (auto r = select(q.rest[i].select, false, i + 1 == q.rest.size()); !r) return r;
    return order(q.order_by);
  }

  Checked replay_name(const ReplayName& n) const { return position(n.start, n.end); }

  Checked exec(const Exec& e) const {
    if (auto r = position(e.start, e.end); !r) return r;
    if (auto r = replay_name(e.replay); !r) return r;
    for (const Argument& a : e.args)
      if (auto r = expr(a.value); !r) return r;
    return {};
  }

  // An empty list passes, as a replay query may have no parameters. DECLARE makes its own test for
  // that before calling this.
  Checked params(const std::vector<Param>& list) const {
    for (const Param& p : list) {
      if (auto r = position(p.start, p.end); !r) return r;
      if (auto r = optional_expr(p.default_value); !r) return r;
    }
    return {};
  }

  // Shared by UPDATE and DELETE, where both the FROM and the WHERE may be absent.
  Checked changes(const std::optional<From>& f, const std::optional<Expr>& where) const {
    if (f)
      if (auto r = from(*f); !r) return r;
    return optional_expr(where);
  }

  // The statement is handed on together with its node because some nodes need its position.
  // Checking that position first is what lets the replay branch dereference char_at() without a
  // test.
  Checked statement(Statement& s, bool in_replay) {
    if (auto r = position(s.start, s.end); !r) return r;
    return std::visit([&](auto& n) { return statement_node(s, n, in_replay); }, s.node);
  }

  // This is the one call that allows INTO: a query standing as a statement, whether at the top
  // level or in a replay body.
  Checked statement_node(Statement&, const stmt::Query& n, bool) const { return query(n.query, true); }
  Checked statement_node(Statement&, const stmt::Declare& n, bool) const {
    if (n.params.empty()) return refuse("A DECLARE needs at least one variable");
    return params(n.params);
  }
  Checked statement_node(Statement&, const stmt::SetVariable& n, bool) const { return expr(n.value); }
  Checked statement_node(Statement& s, const stmt::Exec& n, bool) const {
    // The JSON form gives an EXEC statement no position of its own: it is its call's, as parsed.
    s.start = n.exec.start;
    s.end = n.exec.end;
    // The copied position needs no second test, since exec() begins by checking the same two
    // offsets.
    return exec(n.exec);
  }
  // A SELECT that feeds an INSERT may not have INTO. The last branch takes the remaining source
  // kind, literal rows, and checks them value by value.
  Checked statement_node(Statement&, const stmt::Insert& n, bool) const {
    return std::visit(
        [&](const auto& src) -> Checked {
          using S = std::decay_t<decltype(src)>;
          if constexpr (std::is_same_v<S, insert_source::Query>)
            return query(src.query, false);
          else if constexpr (std::is_same_v<S, insert_source::Exec>)
            return exec(src.exec);
          else {
            for (const auto& row : src.rows)
              if (auto r = exprs(row); !r) return r;
            return {};
          }
        },
        n.source);
  }
  Checked statement_node(Statement&, const stmt::Update& n, bool) const {
    // The runner deletes where an update sets nothing: such a tree must never reach it.
    if (n.assignments.empty()) return refuse("An UPDATE needs at least one assignment");
    for (const Assignment& a : n.assignments) {
      if (auto r = position(a.start, a.end); !r) return r;
      if (auto r = expr(a.value); !r) return r;
    }
    return changes(n.from, n.where);
  }
  Checked statement_node(Statement&, const stmt::Delete& n, bool) const { return changes(n.from, n.where); }
  Checked statement_node(Statement&, const stmt::DropTable&, bool) const { return {}; }
  Checked statement_node(Statement&, const stmt::DropReplay& n, bool) const { return replay_name(n.name); }
  Checked statement_node(Statement&, const stmt::Print& n, bool) const { return expr(n.expr); }
  // The body is checked with in_replay set to true, which is how a nested creation gets refused at
  // the line below.
  Checked statement_node(Statement& s, stmt::CreateReplay& n, bool in_replay) {
    if (in_replay) return refuse("A replay query can't create another replay query");
    if (auto r = replay_name(n.name); !r) return r;
    if (auto r = params(n.params); !r) return r;
    if (auto r = statements(n.body, true); !r) return r;
    // The saved text is what the script says at the checked position, whatever the client sent.
    n.text = char_range_text(script_, *char_at(s.start), *char_at(s.end));
    // The body is compared without its outer white space, so "  SELECT 1 " only has to occur in
    // the text as "SELECT 1". An empty body is found at offset 0 and passes.
    const std::string_view body = core::trim_white_space(n.body_text);
    if (n.text.find(body) == std::string::npos)
      return refuse("the body text of a replay query is not part of its text");
    // The view points into n.body_text itself, so the trimmed text is copied to a new string
    // before the field is overwritten.
    n.body_text = std::string(body);
    return {};
  }

  const SourceText& script_;
};

}  // namespace

// Returns either a fully checked list or one error, which comes from decoding the JSON or from the
// tree check. A list that fails partway is dropped here, so its partial changes don't reach the
// caller.
std::expected<std::vector<Statement>, json::Error> read_statements_json(std::string_view statements_json,
                                                                        const SourceText& script) {
  auto statements = json::read_json_text<std::vector<Statement>>(statements_json);
  if (!statements) return std::unexpected(std::move(statements.error()));
  TreeCheck check(script);
  if (auto r = check.statements(*statements, false); !r) return std::unexpected(std::move(r.error()));
  return statements;
}

}  // namespace tabrix::query
