// Queries: SELECT blocks joined by UNION and EXCEPT, FROM with joins, table references, and the
// table that INSERT, UPDATE and DELETE change.

#include <cmath>
#include <limits>

#include "syntax/parser_state.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::query::detail {
namespace {

/// An optional alias, with or without AS.
Parsed<std::optional<std::string>> parse_alias(Parser& p) {
  // AS is eaten before the name is looked at, so the last two returns can tell a broken alias from
  // a missing one: without a name, AS makes it an error, and without AS there simply is no alias.
  const bool as = p.eat_keyword("AS");
  const Token& t = p.current();
  // Reserved words are turned down so that in FROM Sales WHERE the word WHERE stays unread for the
  // clause parser. A reserved word can still serve as an alias in brackets or quotes.
  if ((t.kind == TokenKind::Word && !is_reserved_word(t.text)) ||
      t.kind == TokenKind::BracketName || (t.kind == TokenKind::TextLit && !t.before_bracket))
    return std::optional<std::string>(p.take().text);
  if (as) return std::unexpected(p.error_near_current("Expected a name after AS"));
  return std::optional<std::string>();
}

// The desc flag is false both for ASC and for no direction at all, so later code can't tell the
// two apart.
Parsed<std::vector<OrderItem>> parse_order_items(Parser& p) {
  std::vector<OrderItem> items;
  auto listed = comma_list(p, [&]() -> Parsed<void> {
    auto e = parse_expr(p, 0);
    if (!e) return fail(e);
    const bool desc = p.eat_keyword("DESC");
    // ASC is tried only when DESC was absent, so in "a DESC ASC" the ASC stays unread.
    if (!desc) p.eat_keyword("ASC");
    items.push_back(OrderItem{std::move(*e), desc});
    return {};
  });
  if (!listed) return fail(listed);
  return items;
}

// Tries the two star forms before the expression, because they must be told apart by looking ahead
// while nothing has been consumed. The last form is an expression with an optional alias.
Parsed<SelectItem> parse_select_item(Parser& p) {
  const Token& t = p.current();
  if (p.at_operator("*")) {
    const Token star = p.take();
    return SelectItem{item::Star{}, star.start, star.end};
  }
  const Token& dot = p.peek(1);
  const Token& star = p.peek(2);
  const bool dot_star = dot.kind == TokenKind::Dot && star.kind == TokenKind::Operator && star.text == "*";
  if (dot_star && (t.kind == TokenKind::Word || t.kind == TokenKind::BracketName ||
                   t.kind == TokenKind::TempName)) {
    // Text and offsets are copied before the three advances, which refill the token ring that
    // current() and peek() read from. The "#" keeps #Step.* apart from Step.*: the first gives the
    // alias "#Step", the second "Step".
    std::string alias = t.kind == TokenKind::TempName ? "#" + t.text : t.text;
    const std::uint64_t start = t.start, end = star.end;
    p.advance();
    p.advance();
    p.advance();
    return SelectItem{item::AliasStar{std::move(alias)}, start, end};
  }
  const std::uint64_t start = t.start;
  auto e = parse_expr(p, 0);
  if (!e) return fail(e);
  auto alias = parse_alias(p);
  if (!alias) return fail(alias);
  // The end is read after the alias, so the item's range runs from the first token of the
  // expression to the last token of the alias.
  return SelectItem{item::Value{std::move(*e), std::move(*alias)}, start, p.previous_end()};
}

// Reads the clauses in one fixed order, each tested once. A clause out of its place, such as WHERE
// after GROUP BY, is left unread for the caller. parse_query passes into_allowed as true for its
// first SELECT and false for those after a set operator.
Parsed<Select> parse_select(Parser& p, bool into_allowed) {
  auto select_word = p.expect_keyword("SELECT");
  if (!select_word) return fail(select_word);
  Select s;
  s.start = select_word->start;
  if (p.eat_keyword("DISTINCT")) s.distinct = true;
  p.eat_keyword("ALL");
  if (p.eat_keyword("TOP")) {
    // Both TOP 10 and TOP (10) are accepted; the flag remembers that a closing parenthesis must
    // follow the number.
    bool owes_paren = false;
    if (p.at_kind(TokenKind::OpenParen)) {
      p.advance();
      owes_paren = true;
    }
    const Token n = p.take();
    // Comparing with the floor lets 10 and 10.0 through and turns down 2.5, whose floor is 2.
    if (n.kind != TokenKind::NumberLit || n.number < 0 || n.number != std::floor(n.number))
      return std::unexpected(Parser::error_at(n, "TOP needs a whole number", kScriptSyntax));
    if (p.at_keyword("PERCENT"))
      return std::unexpected(
          Parser::error_at(p.current(), "TOP … PERCENT isn't supported", kScriptUnsupported));
    if (owes_paren) {
      auto close = p.expect_token(TokenKind::CloseParen, "", ")");
      if (!close) return fail(close);
    }
    // Beyond the largest count the count saturates (and infinity is no whole number above).
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    // The limit is tested before the cast because converting a double of 2^64 or more to a 64-bit
    // integer is undefined in C++. A count of exactly 2^64 becomes 18446744073709551615.
    s.top = n.number >= kLimit ? std::numeric_limits<std::uint64_t>::max()
                               : static_cast<std::uint64_t>(n.number);
  }
  auto items = comma_list(p, [&]() -> Parsed<void> {
    auto it = parse_select_item(p);
    if (!it) return fail(it);
    s.items.push_back(std::move(*it));
    return {};
  });
  if (!items) return fail(items);
  if (p.at_keyword("INTO")) {
    // The INTO token is taken first so that the refusal can mark the word itself.
    const Token into = p.take();
    if (!into_allowed)
      return std::unexpected(
          Parser::error_at(into, "INTO belongs to the first SELECT of a statement", kScriptSyntax));
    const Token name = p.take();
    if (name.kind != TokenKind::TempName)
      return std::unexpected(
          Parser::error_at(name, "SELECT … INTO writes only #temp tables", kScriptUnsupported));
    s.into = name.text;
  }
  if (p.eat_keyword("FROM")) {
    auto from = parse_from(p);
    if (!from) return fail(from);
    s.from = std::move(*from);
  }
  if (p.eat_keyword("WHERE")) {
    auto w = parse_expr(p, 0);
    if (!w) return fail(w);
    s.where = std::move(*w);
  }
  if (p.eat_keyword("GROUP")) {
    if (auto by = p.expect_keyword("BY"); !by) return fail(by);
    auto keys = comma_list(p, [&]() -> Parsed<void> {
      auto g = parse_expr(p, 0);
      if (!g) return fail(g);
      s.group_by.push_back(std::move(*g));
      return {};
    });
    if (!keys) return fail(keys);
  }
  // HAVING is tested on its own, so it is accepted here without a GROUP BY.
  if (p.eat_keyword("HAVING")) {
    auto h = parse_expr(p, 0);
    if (!h) return fail(h);
    s.having = std::move(*h);
  }
  // The sort keys are stored on this SELECT even when it is the last one of a UNION or EXCEPT.
  // parse_query moves them to the whole query once it knows that there was a set operator.
  if (p.eat_keyword("ORDER")) {
    if (auto by = p.expect_keyword("BY"); !by) return fail(by);
    auto items = parse_order_items(p);
    if (!items) return fail(items);
    s.order_by = std::move(*items);
  }
  s.end = p.previous_end();
  return s;
}

// Looks one token past the parenthesis and takes it as a wrapper only when SELECT follows at once.
// A doubled "((SELECT" therefore reaches parse_select, which fails at the parenthesis because it
// expects SELECT.
Parsed<Select> parse_select_term(Parser& p, bool into_allowed) {
  if (p.at_kind(TokenKind::OpenParen) && p.peek(1).kind == TokenKind::Word &&
      keyword_equals(p.peek(1).text, "SELECT")) {
    p.advance();
    // The Select's range leaves out the parentheses, while parse_query takes its start before them
    // and its end after them.
    auto s = parse_select(p, into_allowed);
    if (!s) return s;
    if (auto close = p.expect_token(TokenKind::CloseParen, "", ")"); !close) return fail(close);
    return s;
  }
  return parse_select(p, into_allowed);
}

}  // namespace

// Reads one SELECT, then pairs each set operator with the SELECT to its right, in the order
// written and without precedence between UNION and EXCEPT. It serves whole statements and, through
// parse_table_ref, subqueries.
Parsed<Query> parse_query(Parser& p) {
  // A subquery in FROM comes back into this function, so the depth is checked before anything is
  // read. Text nested too deeply then gives an error instead of ever deeper recursion.
  Parser::NestingGuard guard(p);
  if (auto nesting = p.check_nesting(); !nesting) return std::unexpected(std::move(nesting.error()));
  const std::uint64_t start = p.current().start;
  auto first = parse_select_term(p, true);
  if (!first) return fail(first);
  Query q{std::move(*first), {}, {}, start, 0};
  for (;;) {
    SetOperator op;
    if (p.at_keyword("UNION")) {
      p.advance();
      op = p.eat_keyword("ALL") ? SetOperator::UnionAll : SetOperator::Union;
    } else if (p.at_keyword("EXCEPT")) {
      p.advance();
      // EXCEPT takes no ALL: in EXCEPT ALL the next term finds ALL where SELECT must stand and
      // fails.
      op = SetOperator::Except;
    } else if (p.at_keyword("INTERSECT")) {
      return std::unexpected(Parser::error_at(
          p.current(), "INTERSECT isn't supported. Use JOIN, or EXCEPT twice", kScriptUnsupported));
    } else {
      break;
    }
    auto next = parse_select_term(p, false);
    if (!next) return fail(next);
    q.rest.push_back(SetBlock{op, std::move(*next)});
  }
  // parse_select has given a trailing ORDER BY to the last SELECT, although it sorts the combined
  // rows. For SELECT a FROM x UNION SELECT a FROM y ORDER BY a, the key moves to q.order_by and
  // the last SELECT keeps none. A single SELECT keeps its own keys and q.order_by stays empty.
  if (!q.rest.empty()) {
    auto misplaced = [&](const Select& s) -> std::optional<ScriptError> {
      if (s.order_by.empty()) return std::nullopt;
      const Expr& e = s.order_by.front().expr;
      return ScriptError::at("ORDER BY is only allowed after the last SELECT of a UNION or EXCEPT",
                             kScriptSyntax, e.start, e.end);
    };
    if (auto e = misplaced(q.first)) return std::unexpected(std::move(*e));
    // The bound leaves out the last block, the one place where ORDER BY may stand. With three
    // SELECTs, rest has two entries, so q.first and rest[0] are checked.
    for (std::size_t i = 0; i + 1 < q.rest.size(); ++i)
      if (auto e = misplaced(q.rest[i].select)) return std::unexpected(std::move(*e));
    q.order_by = std::move(q.rest.back().select.order_by);
    // A moved-from vector has no promised content, so it is cleared to make sure that the keys
    // aren't held twice.
    q.rest.back().select.order_by.clear();
  }
  q.end = p.previous_end();
  return q;
}

Parsed<From> parse_from(Parser& p) {
  auto table = parse_table_ref(p);
  if (!table) return fail(table);
  if (p.at_kind(TokenKind::Comma))
    return std::unexpected(Parser::error_at(
        p.current(), "Comma joins aren't supported. Use JOIN … ON …", kScriptUnsupported));
  From from{std::move(*table), {}};
  // Joins are kept in the order written.
  while (at_join(p)) {
    auto j = parse_join(p);
    if (!j) return fail(j);
    from.joins.push_back(std::move(*j));
  }
  return from;
}

// Only looks and consumes nothing. These words are all reserved too, which stops parse_alias from
// taking LEFT or JOIN as the alias of the table before it.
bool at_join(const Parser& p) noexcept {
  for (std::string_view w : {"INNER", "RIGHT", "CROSS", "JOIN", "LEFT", "FULL"})
    if (p.at_keyword(w)) return true;
  return false;
}

// Call it only after at_join() was true: the first token is taken unchecked, and a word that no
// branch below matches is treated as a bare JOIN, which means an inner join.
Parsed<Join> parse_join(Parser& p) {
  const Token word = p.take();
  JoinKind kind = JoinKind::Inner;
  auto need_join = [&]() -> Parsed<void> {
    if (auto j = p.expect_keyword("JOIN"); !j) return std::unexpected(std::move(j.error()));
    return {};
  };
  // Starts as success, so a bare JOIN, which needs no second keyword, passes the check below.
  Parsed<void> ok;
  if (keyword_equals(word.text, "INNER")) {
    ok = need_join();
  } else if (keyword_equals(word.text, "LEFT") || keyword_equals(word.text, "FULL")) {
    kind = keyword_equals(word.text, "LEFT") ? JoinKind::Left : JoinKind::Full;
    p.eat_keyword("OUTER");
    ok = need_join();
  } else if (keyword_equals(word.text, "RIGHT")) {
    return std::unexpected(Parser::error_at(
        word, "RIGHT JOIN isn't supported. Swap the tables and use LEFT JOIN", kScriptUnsupported));
  } else if (keyword_equals(word.text, "CROSS")) {
    return std::unexpected(
        Parser::error_at(word, "CROSS JOIN isn't supported. Use JOIN … ON …", kScriptUnsupported));
  }
  if (!ok) return fail(ok);
  auto table = parse_table_ref(p);
  if (!table) return fail(table);
  if (!p.eat_keyword("ON"))
    return std::unexpected(p.error_near_current("A join needs ON with a condition"));
  auto on = parse_expr(p, 0);
  if (!on) return fail(on);
  // Copied out before the expression is moved into the Join.
  const std::uint64_t end = on->end;
  return Join{kind, std::move(*table), std::move(*on), word.start, end};
}

Parsed<std::pair<std::optional<std::string>, std::string>> parse_qualified_name(
    Parser& p, std::string first, std::string_view missing_message) {
  using Result = std::pair<std::optional<std::string>, std::string>;
  if (!p.at_kind(TokenKind::Dot)) return Result{std::nullopt, std::move(first)};
  p.advance();
  const Token second = p.take();
  if (second.kind != TokenKind::Word && second.kind != TokenKind::BracketName)
    return std::unexpected(Parser::error_at(second, std::string(missing_message), kScriptSyntax));
  return Result{std::move(first), second.text};
}

// The kind of the first token decides the source, then all sources share the optional alias.
Parsed<TableRef> parse_table_ref(Parser& p) {
  // The first token is taken before it is known to fit. Going back to this mark lets the error
  // name that token instead of the one after it.
  const Parser::Mark at = p.mark();
  const Token t = p.take();
  TableSource source;
  if ((t.kind == TokenKind::Word && !is_reserved_word(t.text)) || t.kind == TokenKind::BracketName) {
    auto name = parse_qualified_name(p, t.text, "Expected a dataset name after the folder");
    if (!name) return fail(name);
    source = source::Dataset{std::move(name->first), std::move(name->second)};
  } else if (t.kind == TokenKind::TempName) {
    source = source::Temp{t.text};
  } else if (t.kind == TokenKind::TextLit) {
    // Quoted text is the whole dataset name and is not split at a dot, so no folder is set.
    source = source::Dataset{std::nullopt, t.text};
  } else if (t.kind == TokenKind::OpenParen) {
    auto q = parse_query(p);
    if (!q) return fail(q);
    if (auto close = p.expect_token(TokenKind::CloseParen, "", ")"); !close) return fail(close);
    // Held by pointer because a Query contains table references, which can contain a Query again.
    source = source::Subquery{std::make_unique<Query>(std::move(*q))};
  } else {
    p.restore(at);
    return std::unexpected(
        p.error_near_current("Expected a dataset, a #temp table or a (subquery)"));
  }
  auto alias = parse_alias(p);
  if (!alias) return fail(alias);
  // A dataset or temp table can be referred to by its own name, but a subquery has none. The error
  // range covers everything from the opening parenthesis on.
  if (std::holds_alternative<source::Subquery>(source) && !*alias)
    return std::unexpected(ScriptError::at(
        "A subquery in FROM or JOIN needs an alias: ( … ) AS name", kScriptSyntax, t.start,
        p.previous_end()));
  return TableRef{std::move(source), std::move(*alias), t.start, p.previous_end()};
}

// With alias_allowed, a single name such as Sales comes back as an Alias for the caller to
// resolve, since it may name a table of the statement's FROM. Finance.Sales is a Dataset either
// way, because an alias has no folder, and #temp names don't depend on the flag.
Parsed<Target> parse_target(Parser& p, bool alias_allowed) {
  const Token t = p.take();
  if ((t.kind == TokenKind::Word && !is_reserved_word(t.text)) || t.kind == TokenKind::BracketName) {
    auto name = parse_qualified_name(p, t.text, "Expected a dataset name after the folder");
    if (!name) return fail(name);
    if (name->first) return target::Dataset{std::move(name->first), std::move(name->second)};
    if (alias_allowed) return target::Alias{std::move(name->second)};
    return target::Dataset{std::nullopt, std::move(name->second)};
  }
  if (t.kind == TokenKind::TempName) return target::Temp{t.text};
  if (t.kind == TokenKind::TextLit) {
    if (alias_allowed) return target::Alias{t.text};
    return target::Dataset{std::nullopt, t.text};
  }
  return std::unexpected(
      Parser::error_at(t, "Expected a #temp table or a dataset", kScriptSyntax));
}

}  // namespace tabrix::query::detail
