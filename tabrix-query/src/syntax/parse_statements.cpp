// DECLARE, SET, EXEC, DROP and CREATE [OR ALTER] REPLAY.

#include <algorithm>
#include <array>

#include "syntax/parser_state.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::query::detail {
namespace {

// Serves only to choose a more helpful error in parse_param. Entries must be in upper case,
// because they are compared with the upper-cased word.
constexpr std::array<std::string_view, 16> kSqlTypeWords = {
    "INT",     "BIT",      "CHAR",     "REAL",     "NCHAR",    "FLOAT",     "MONEY",     "BIGINT",
    "VARCHAR", "DECIMAL",  "NUMERIC",  "NVARCHAR", "SMALLINT", "DATETIME",  "DATETIME2", "SMALLDATETIME"};

/// A value of a statement: an array literal when it starts with a bracketed name.
Parsed<Expr> parse_statement_value(Parser& p) {
  // Must come before parse_expr, so that a leading bracket is read as an array here.
  if (p.at_kind(TokenKind::BracketName)) return parse_array_literal(p);
  return parse_expr(p, 0);
}

// Reads one "@name TYPE [LIST] [= default]", for DECLARE as well as for the parameters of a replay
// query.
Parsed<Param> parse_param(Parser& p) {
  const Token var = p.take();
  if (var.kind != TokenKind::VarName)
    return std::unexpected(Parser::error_at(var, "Expected a @name", kScriptSyntax));
  const Token type = p.take();
  TypeName type_name;
  // Folding to upper case once lets number, Number and NUMBER all match below. Only plain words
  // are considered, so a bracketed type name is not a type.
  const std::string upper = type.kind == TokenKind::Word ? core::upper_case(type.text) : "";
  if (upper == "TEXT") {
    type_name.base = BaseType::Text;
  } else if (upper == "NUMBER") {
    type_name.base = BaseType::Number;
  } else if (upper == "DATE") {
    type_name.base = BaseType::Date;
  } else if (upper == "BOOLEAN") {
    type_name.base = BaseType::Boolean;
  } else if (std::ranges::find(kSqlTypeWords, upper) != kSqlTypeWords.end()) {
    // A known SQL type gets its own error number and a message that lists the types to use, so "@n
    // INT" is reported differently from a misspelt type.
    return std::unexpected(Parser::error_at(
        type, "QVQL types are TEXT, NUMBER, DATE and BOOLEAN (each optionally LIST), not " + upper,
        kScriptOtherDialect));
  } else {
    return std::unexpected(
        Parser::error_at(type, "Expected a type: TEXT, NUMBER, DATE or BOOLEAN", kScriptSyntax));
  }
  type_name.list = p.eat_keyword("LIST");
  // Stays empty when no "=" follows, which keeps "no default" apart from a default of NULL.
  std::optional<Expr> default_value;
  if (p.at_operator("=")) {
    p.advance();
    auto v = parse_statement_value(p);
    if (!v) return fail(v);
    default_value = std::move(*v);
  }
  return Param{var.text, type_name, std::move(default_value), var.start, p.previous_end()};
}

Parsed<std::vector<Param>> parse_param_list(Parser& p) {
  std::vector<Param> params;
  auto listed = comma_list(p, [&]() -> Parsed<void> {
    auto param = parse_param(p);
    if (!param) return fail(param);
    params.push_back(std::move(*param));
    return {};
  });
  if (!listed) return fail(listed);
  return params;
}

// Takes a plain or bracketed name with an optional folder. Unlike a table reference it accepts no
// quoted text, and a reserved word must be in brackets unless it follows the folder's dot.
Parsed<ReplayName> parse_replay_name(Parser& p) {
  const Token t = p.take();
  if (!((t.kind == TokenKind::Word && !is_reserved_word(t.text)) ||
        t.kind == TokenKind::BracketName))
    return std::unexpected(Parser::error_at(t, "Expected a replay query name", kScriptSyntax));
  auto name = parse_qualified_name(p, t.text, "Expected a replay query name after the folder");
  if (!name) return fail(name);
  return ReplayName{std::move(name->first), std::move(name->second), t.start, p.previous_end()};
}

// The result has two layers: a failed Parsed means IF without EXISTS, while a false value means
// that IF wasn't there. Callers must test the first before they read the second.
Parsed<bool> parse_if_exists(Parser& p) {
  if (!p.eat_keyword("IF")) return false;
  if (auto e = p.expect_keyword("EXISTS"); !e) return fail(e);
  return true;
}

}  // namespace

// parse_statement calls this with DECLARE still unread, so the first take() drops the keyword and
// supplies the start offset. The other statement parsers here begin the same way.
Parsed<Statement> parse_declare(Parser& p) {
  const std::uint64_t start = p.take().start;
  auto params = parse_param_list(p);
  if (!params) return fail(params);
  return Statement{stmt::Declare{std::move(*params)}, start, p.previous_end()};
}

Parsed<Statement> parse_set_variable(Parser& p) {
  const std::uint64_t start = p.take().start;
  const Token var = p.take();
  // Something like SET NOCOUNT ON ends here. It is reported as unsupported rather than as a syntax
  // error, with the form that does work.
  if (var.kind != TokenKind::VarName)
    return std::unexpected(Parser::error_at(
        var, "SET options aren't supported. SET assigns a @variable: SET @Name = value",
        kScriptUnsupported));
  if (auto eq = p.expect_token(TokenKind::Operator, "=", "="); !eq) return fail(eq);
  auto value = parse_statement_value(p);
  if (!value) return fail(value);
  return Statement{stmt::SetVariable{var.text, std::move(*value)}, start, p.previous_end()};
}

// Returns the bare Exec with its own range; parse_statement wraps it and copies that range. The
// end is 0 until all arguments are read.
Parsed<Exec> parse_exec(Parser& p) {
  const std::uint64_t start = p.take().start;
  auto name = parse_replay_name(p);
  if (!name) return fail(name);
  Exec exec{std::move(*name), {}, start, 0};
  // Arguments are optional and have no parentheses, so only the next token tells whether there are
  // any. In EXEC Daily SELECT 1 the SELECT begins a new statement, and Daily is run without
  // arguments.
  const bool none = p.at_kind(TokenKind::Semicolon) || p.at_kind(TokenKind::EndOfInput) ||
                    p.at_statement_start_or_end();
  if (!none) {
    auto listed = comma_list(p, [&]() -> Parsed<void> {
      std::optional<std::string> arg_name;
      // Two tokens of lookahead tell a named argument from a value: "@Year = 2024" names the
      // argument Year, while "@Year" alone passes the variable's value by position.
      if (p.at_kind(TokenKind::VarName) && p.peek(1).kind == TokenKind::Operator &&
          p.peek(1).text == "=") {
        arg_name = p.take().text;
        p.advance();
      }
      auto value = parse_statement_value(p);
      if (!value) return fail(value);
      exec.args.push_back(Argument{std::move(arg_name), std::move(*value)});
      return {};
    });
    if (!listed) return fail(listed);
  }
  exec.end = p.previous_end();
  return exec;
}

Parsed<Statement> parse_drop(Parser& p) {
  const std::uint64_t start = p.take().start;
  if (p.eat_keyword("REPLAY")) {
    auto if_exists = parse_if_exists(p);
    if (!if_exists) return fail(if_exists);
    auto name = parse_replay_name(p);
    if (!name) return fail(name);
    return Statement{stmt::DropReplay{std::move(*name), *if_exists}, start, p.previous_end()};
  }
  if (p.eat_keyword("TABLE")) {
    auto if_exists = parse_if_exists(p);
    if (!if_exists) return fail(if_exists);
    const Token t = p.take();
    // The token has already been taken, so the refusal is built from the copy and marks the name,
    // not what follows it.
    if (t.kind != TokenKind::TempName)
      return std::unexpected(
          Parser::error_at(t, "Only #temp tables can be dropped here", kScriptUnsupported));
    return Statement{stmt::DropTable{t.text, *if_exists}, start, p.previous_end()};
  }
  return std::unexpected(Parser::error_at(
      p.current(), "QVQL drops only #temp tables (DROP TABLE) and replay queries (DROP REPLAY)",
      kScriptUnsupported));
}

// Reads the header, the parameters and AS, then parses the body with the ordinary parse_statement.
// With BEGIN the body stops at the matching END; without it, the body takes every statement up to
// the end of the parsed range. Both the parsed statements and the source text are kept.
Parsed<Statement> parse_create_replay(Parser& p) {
  const Token create = p.take();
  bool or_alter = false;
  if (p.eat_keyword("OR")) {
    if (auto a = p.expect_keyword("ALTER"); !a) return fail(a);
    or_alter = true;
  }
  if (!p.eat_keyword("REPLAY"))
    return std::unexpected(Parser::error_at(
        p.current(),
        "QVQL can only create replay queries (CREATE OR ALTER REPLAY). Temp tables come from "
        "SELECT … INTO",
        kScriptUnsupported));
  auto name = parse_replay_name(p);
  if (!name) return fail(name);
  std::vector<Param> params;
  // Parentheses and parameters are independent of each other: "@a NUMBER", "(@a NUMBER)", "()" and
  // nothing at all are accepted. Only an opening parenthesis calls for a closing one.
  const bool parenthesised = p.at_kind(TokenKind::OpenParen);
  if (parenthesised) p.advance();
  if (p.at_kind(TokenKind::VarName)) {
    auto listed = parse_param_list(p);
    if (!listed) return fail(listed);
    params = std::move(*listed);
  }
  if (parenthesised) {
    if (auto close = p.expect_token(TokenKind::CloseParen, "", ")"); !close) return fail(close);
  }
  if (auto as = p.expect_keyword("AS"); !as) return fail(as);
  const bool block = p.eat_keyword("BEGIN");
  // Measured after BEGIN was eaten, so the body text starts behind that word.
  const std::size_t body_first = p.current().first_char;
  std::size_t body_end = body_first;
  std::vector<Statement> body;
  for (;;) {
    if (p.at_kind(TokenKind::Semicolon)) {
      p.advance();
      continue;
    }
    if (p.at_kind(TokenKind::EndOfInput)) {
      if (block) return std::unexpected(p.error_near_current("Expected END to close BEGIN"));
      body_end = p.current().first_char;
      break;
    }
    // END closes the body only when BEGIN opened it. Otherwise it goes on to parse_statement,
    // which rejects it.
    if (block && p.at_keyword("END")) {
      body_end = p.current().first_char;
      p.advance();
      break;
    }
    // Has to come before parse_statement, which would accept CREATE and come back into this
    // function.
    if (p.at_keyword("CREATE"))
      return std::unexpected(Parser::error_at(
          p.current(), "A replay query can't create another replay query", kScriptUnsupported));
    auto statement = parse_statement(p);
    if (!statement) return fail(statement);
    body.push_back(std::move(*statement));
    // Eats a ";" but leaves END or the next statement's first word in place, so the loop can act
    // on it.
    if (auto end = p.end_of_statement(); !end) return fail(end);
  }
  // The text runs to the last token taken: END, or the last ";" the body loop took.
  const std::size_t text_end = p.previous().end_char;
  stmt::CreateReplay replay;
  replay.name = std::move(*name);
  replay.or_alter = or_alter;
  replay.params = std::move(params);
  replay.body = std::move(body);
  // For CREATE REPLAY R AS BEGIN SELECT 1; END the body text is "SELECT 1;", without BEGIN and
  // END, while the full text below runs from CREATE through END.
  replay.body_text = std::string(core::trim_white_space(char_range_text(p.source(), body_first, body_end)));
  replay.text = char_range_text(p.source(), create.first_char, text_end);
  return Statement{std::move(replay), create.start, p.previous_end()};
}

}  // namespace tabrix::query::detail
