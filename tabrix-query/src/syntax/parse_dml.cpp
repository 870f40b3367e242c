// INSERT, UPDATE and DELETE.

#include "syntax/parser_state.hpp"

namespace tabrix::query::detail {
namespace {

// Takes a dataset or a #temp table only: `std::get` throws on another source, so `parse_delete`
// turns a subquery away before calling this.
Target target_of_table(const TableRef& table) {
  if (const auto* d = std::get_if<source::Dataset>(&table.source))
    return target::Dataset{d->folder, d->name};
  return target::Temp{std::get<source::Temp>(table.source).name};
}

ScriptError subquery_delete_error(const TableRef& table) {
  return ScriptError::at("A subquery can't be the table a DELETE changes", kScriptSyntax,
                         table.start, table.end);
}

}  // namespace

// The first token is taken without a look, so the caller must already have seen the statement's
// keyword there. The same holds for `parse_update` and `parse_delete`.
Parsed<Statement> parse_insert(Parser& p) {
  const std::uint64_t start = p.take().start;
  if (auto into = p.expect_keyword("INTO"); !into) return fail(into);
  auto target = parse_target(p, false);
  if (!target) return fail(target);
  std::vector<std::string> columns;
  // A ( here opens the column list unless SELECT follows it: in INSERT INTO t (SELECT …) it
  // belongs to the query and is left for the source below.
  if (p.at_kind(TokenKind::OpenParen) &&
      !(p.peek(1).kind == TokenKind::Word && keyword_equals(p.peek(1).text, "SELECT"))) {
    p.advance();
    auto listed = comma_list(p, [&]() -> Parsed<void> {
      const Token c = p.take();
      // A reserved word can be a column only in brackets, as [Select].
      if (!((c.kind == TokenKind::Word && !is_reserved_word(c.text)) ||
            c.kind == TokenKind::BracketName))
        return std::unexpected(
            Parser::error_at(c, "Expected a column name such as [Qty]", kScriptSyntax));
      columns.push_back(c.text);
      return {};
    });
    if (!listed) return fail(listed);
    if (auto close = p.expect_token(TokenKind::CloseParen, "", ")"); !close) return fail(close);
  }
  // A placeholder: each branch below either replaces it or returns an error.
  InsertSource source = insert_source::Values{};
  // The column list has been read by now, so a ( can only start a query in parentheses.
  if (p.at_kind(TokenKind::OpenParen) || p.at_keyword("SELECT")) {
    auto q = parse_query(p);
    if (!q) return fail(q);
    source = insert_source::Query{std::move(*q)};
  } else if (p.at_keyword("EXEC") || p.at_keyword("EXECUTE")) {
    auto e = parse_exec(p);
    if (!e) return fail(e);
    source = insert_source::Exec{std::move(*e)};
  } else if (p.eat_keyword("VALUES")) {
    insert_source::Values values;
    auto rows = comma_list(p, [&]() -> Parsed<void> {
      if (auto open = p.expect_token(TokenKind::OpenParen, "", "("); !open) return fail(open);
      std::vector<Expr> row;
      auto listed = comma_list(p, [&]() -> Parsed<void> {
        auto v = parse_expr(p, 0);
        if (!v) return fail(v);
        row.push_back(std::move(*v));
        return {};
      });
      if (!listed) return listed;
      if (auto close = p.expect_token(TokenKind::CloseParen, "", ")"); !close) return fail(close);
      // Added only once its ) is read, so `values.rows` holds whole rows: VALUES (1, 2), (3, 4)
      // gives two rows of two.
      values.rows.push_back(std::move(row));
      return {};
    });
    if (!rows) return fail(rows);
    source = std::move(values);
  } else {
    return std::unexpected(p.error_near_current("Expected SELECT, EXEC or VALUES"));
  }
  return Statement{stmt::Insert{std::move(*target), std::move(columns), std::move(source)}, start,
                   p.previous_end()};
}

// Reads the target twice, because its meaning depends on a clause that comes later. In UPDATE s
// SET Qty = 1 FROM Sales AS s, the first reading only gets past s; the second, made once FROM has
// been seen, may take s as an alias.
Parsed<Statement> parse_update(Parser& p) {
  const std::uint64_t start = p.take().start;
  const Parser::Mark target_at = p.mark();
  // The result is dropped; this moves the parser to SET and reports a malformed target before
  // errors further on.
  if (auto first_read = parse_target(p, false); !first_read) return fail(first_read);
  if (auto set = p.expect_keyword("SET"); !set) return fail(set);
  // The target is a placeholder until the second reading.
  stmt::Update update{target::Temp{}, {}, std::nullopt, std::nullopt};
  auto assignments = comma_list(p, [&]() -> Parsed<void> {
    auto a = parse_assignment(p);
    if (!a) return fail(a);
    update.assignments.push_back(std::move(*a));
    return {};
  });
  if (!assignments) return fail(assignments);
  if (p.eat_keyword("FROM")) {
    auto from = parse_from(p);
    if (!from) return fail(from);
    update.from = std::move(*from);
  }
  if (p.eat_keyword("WHERE")) {
    auto w = parse_expr(p, 0);
    if (!w) return fail(w);
    update.where = std::move(*w);
  }
  // Taken while the parser still stands behind the last clause, before it goes back to the target.
  const std::uint64_t end = p.previous_end();
  const Parser::Mark after = p.mark();
  // Only now is it known whether a single name is an alias of the FROM clause or a dataset.
  p.restore(target_at);
  auto target = parse_target(p, update.from.has_value());
  if (!target) return fail(target);
  // Puts the parser behind the statement again; without it the caller would go on from just after
  // the target and meet SET a second time.
  p.restore(after);
  update.target = std::move(*target);
  return Statement{std::move(update), start, end};
}

// Reads two forms. DELETE FROM t, with or without joins, changes the first table named; DELETE s
// FROM Sales AS s names the target first and must have a FROM clause after it.
Parsed<Statement> parse_delete(Parser& p) {
  const std::uint64_t start = p.take().start;
  stmt::Delete del{target::Temp{}, std::nullopt, std::nullopt};
  if (p.eat_keyword("FROM")) {
    auto table = parse_table_ref(p);
    if (!table) return fail(table);
    // Noted now because the table is moved into `from` when joins follow, and both branches need
    // the answer.
    const bool subquery = std::holds_alternative<source::Subquery>(table->source);
    if (!at_join(p)) {
      if (subquery) return std::unexpected(subquery_delete_error(*table));
      // Without a join the table is itself the target, and `del.from` stays empty.
      del.target = target_of_table(*table);
    } else {
      From from{std::move(*table), {}};
      while (at_join(p)) {
        auto j = parse_join(p);
        if (!j) return fail(j);
        from.joins.push_back(std::move(*j));
      }
      // The joins are read first: an error in them is reported before the subquery's.
      if (subquery) return std::unexpected(subquery_delete_error(from.table));
      // With joins, the target refers back to the first table by its text. It is read from
      // `from.table`, since `table` was moved there above.
      del.target = target::Alias{*table_ref_text(from.table)};
      del.from = std::move(from);
    }
  } else {
    // A single name may be an alias here, since the FROM clause that can define it is required
    // next.
    auto target = parse_target(p, true);
    if (!target) return fail(target);
    del.target = std::move(*target);
    if (auto f = p.expect_keyword("FROM"); !f) return fail(f);
    auto from = parse_from(p);
    if (!from) return fail(from);
    del.from = std::move(*from);
  }
  // Shared by both forms: each leaves the parser where WHERE may stand.
  if (p.eat_keyword("WHERE")) {
    auto w = parse_expr(p, 0);
    if (!w) return fail(w);
    del.where = std::move(*w);
  }
  return Statement{std::move(del), start, p.previous_end()};
}

}  // namespace tabrix::query::detail
