// Expressions: precedence climbing over the token list, operands, array literals read from the
// script's chars, and UPDATE's column = value pairs.

#include <array>

#include "syntax/parser_state.hpp"
#include "syntax/token_reader.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "syntax/literal_list.hpp"

namespace tabrix::query::detail {
namespace {

struct TsqlHint {
  // `name` must be in upper case: `parse_call` compares it exactly with a name already put in
  // upper case. `hint` follows "QVQL has no NAME(). " in the message, so it reads as a sentence of
  // its own.
  std::string_view name, hint;
};
// The size is written out: an entry more without raising it doesn't compile, and a size too large
// leaves entries with empty names.
constexpr std::array<TsqlHint, 17> kTsqlHints = {{
    {"IIF", "Use IF(test, then, else)"},
    {"CAST", "Use VALUE(x), TEXT(x) or DATEVALUE(x)"},
    {"CONVERT", "Use VALUE(x), TEXT(x) or DATEVALUE(x)"},
    {"TRY_CAST", "Use VALUE(x), TEXT(x) or DATEVALUE(x)"},
    {"TRY_CONVERT", "Use VALUE(x), TEXT(x) or DATEVALUE(x)"},
    {"LTRIM", "Use TRIM(text)"},
    {"RTRIM", "Use TRIM(text)"},
    {"ISNULL", "Use IFNULL(value, fallback)"},
    {"GETDATE", "Use NOW() or TODAY()"},
    {"GETUTCDATE", "Use NOW() or TODAY()"},
    {"SYSDATETIME", "Use NOW() or TODAY()"},
    {"CURRENT_TIMESTAMP", "Use NOW() or TODAY()"},
    {"PATINDEX", "Use CONTAINS(text, find)"},
    {"CHARINDEX", "Use CONTAINS(text, find)"},
    {"DATEPART", "Use YEAR, QUARTER, MONTH, WEEK, DAY or HOUR"},
    {"DATENAME", "Use YEAR, QUARTER, MONTH, WEEK, DAY or HOUR"},
    {"SUBSTRING", "Use MID(text, start, count)"},
}};

// Units as written bare in the first argument of DATEADD or DATEDIFF; `parse_call` uses them to
// spot that argument order.
constexpr std::array<std::string_view, 23> kDatePartWords = {
    "YEAR", "YY",   "YYYY", "QUARTER", "QQ", "Q",  "MONTH",  "MM", "M",  "WEEK", "WK", "WW",
    "DAY",  "DD",   "D",    "HOUR",    "HH", "MINUTE", "MI", "N",  "SECOND", "SS", "S"};

bool is_date_part_word(std::string_view text) noexcept {
  for (std::string_view w : kDatePartWords)
    if (keyword_equals(text, w)) return true;
  return false;
}

ScriptError span_error(std::string message, std::uint32_t number, std::uint64_t start,
                       std::uint64_t end) {
  return ScriptError::at(std::move(message), number, start, end);
}

/// The binding level of the binary operator at the current token, or 0 when there is none.
int binary_level(const Parser& p, std::string& op) {
  // Levels run from loosest to tightest: OR 1, AND 2, comparisons 4, & 5, + and - 6, * and / 7, ^
  // 8. Level 3 is free for the operand of NOT, which `parse_word` reads. `op` is set only when the
  // answer isn't 0.
  const Token& t = p.current();
  if (t.kind == TokenKind::Word) {
    if (keyword_equals(t.text, "OR")) {
      op = "OR";
      return 1;
    }
    if (keyword_equals(t.text, "AND")) {
      op = "AND";
      return 2;
    }
    return 0;
  }
  if (t.kind != TokenKind::Operator) return 0;
  op = t.text;
  if (op == "&") return 5;
  if (op == "+" || op == "-") return 6;
  if (op == "*" || op == "/") return 7;
  if (op == "^") return 8;
  // Any operator not named above lands here, so a new one binds as a comparison until it gets its
  // own line.
  return 4;  // = <> < <= > >=
}

// Reads what follows IN: an array in brackets, a variable, or values in parentheses. The last two
// forms need no array syntax, and (values) still ends up as an array node.
Parsed<Expr> parse_in_list(Parser& p) {
  const Token& t = p.current();
  if (t.kind == TokenKind::BracketName) return parse_array_literal(p);
  if (t.kind == TokenKind::VarName) {
    Token v = p.take();
    return Expr(expr::Variable{std::move(v.text)}, v.start, v.end);
  }
  if (t.kind != TokenKind::OpenParen)
    return std::unexpected(p.error_near_current("Expected (values), [array] or @list after IN"));
  const std::uint64_t start = t.start;
  p.advance();
  if (p.at_keyword("SELECT"))
    return std::unexpected(Parser::error_at(
        p.current(),
        "IN (SELECT …) isn't supported. JOIN to the query, or load it into a #temp table and JOIN "
        "to that",
        kScriptUnsupported));
  ArrayElements items;
  // IN () is accepted and gives an empty array.
  if (!p.at_kind(TokenKind::CloseParen)) {
    auto listed = comma_list(p, [&]() -> Parsed<void> {
      auto item = parse_expr(p, 0);
      if (!item) return fail(item);
      items.add(std::move(*item));
      return {};
    });
    if (!listed) return fail(listed);
  }
  auto close = p.expect_token(TokenKind::CloseParen, "", ")");
  if (!close) return std::unexpected(std::move(close.error()));
  return Expr(std::move(items).finish(), start, close->end);
}

// `name` is the word in upper case; the current token must be that word and the next one its (, as
// both are taken without a check.
Parsed<Expr> parse_call(Parser& p, std::string name) {
  const Token word = p.take();
  const Token paren = p.take();
  for (const TsqlHint& h : kTsqlHints)
    if (name == h.name)
      return std::unexpected(span_error("QVQL has no " + name + "(). " + std::string(h.hint),
                                        kScriptOtherDialect, word.start, paren.end));
  if (name == "COUNT") {
    // COUNT(*) has its own node, COUNTROWS without arguments, because * is no expression and the
    // argument loop would refuse it.
    if (p.at_operator("*")) {
      p.advance();
      auto close = p.expect_token(TokenKind::CloseParen, "", ")");
      if (!close) return std::unexpected(std::move(close.error()));
      return Expr(expr::Call{"COUNTROWS", {}}, word.start, close->end);
    }
    if (p.at_keyword("DISTINCT"))
      return std::unexpected(Parser::error_at(
          p.current(), "QVQL has no COUNT(DISTINCT …). Use DISTINCTCOUNT(x)", kScriptOtherDialect));
  }
  // Catches DATEADD(day, 1, [Date]). The comma must follow the word directly, so
  // DATEADD(Day[Date], 1, "day") passes, and so does a column written as [Day], which isn't a Word
  // token.
  if ((name == "DATEADD" || name == "DATEDIFF") && p.at_kind(TokenKind::Word) &&
      is_date_part_word(p.current().text) && p.peek(1).kind == TokenKind::Comma)
    return std::unexpected(Parser::error_at(
        p.current(),
        name == "DATEADD" ? "The unit comes last, in quotes: DATEADD(date, count, \"day\")"
                          : "The unit comes last, in quotes: DATEDIFF(start, end, \"day\")",
        kScriptOtherDialect));
  std::vector<Expr> args;
  if (!p.at_kind(TokenKind::CloseParen)) {
    auto listed = comma_list(p, [&]() -> Parsed<void> {
      // Gives F(,1) and F(1,) an error about the argument rather than the general one from
      // `parse_primary`.
      if (p.at_kind(TokenKind::Comma) || p.at_kind(TokenKind::CloseParen))
        return std::unexpected(p.error_near_current("Expected an argument"));
      auto arg = parse_expr(p, 0);
      if (!arg) return fail(arg);
      args.push_back(std::move(*arg));
      return {};
    });
    if (!listed) return fail(listed);
  }
  if (!p.at_kind(TokenKind::CloseParen))
    return std::unexpected(span_error("Missing closing ) for " + name + "(", kScriptSyntax,
                                      paren.start, p.current().end));
  const Token close = p.take();
  return Expr(expr::Call{std::move(name), std::move(args)}, word.start, close.end);
}

// The order of the tests matters. A ( after the word makes it a call whatever the word is, so
// CASE(test, value) never reaches the CASE error below, and NOT (x) becomes a call named NOT while
// NOT x becomes a Unary.
Parsed<Expr> parse_word(Parser& p) {
  const Token& t = p.current();
  const Token& next = p.peek(1);
  if (next.kind == TokenKind::OpenParen) return parse_call(p, core::upper_case(t.text));
  const std::string upper = core::upper_case(t.text);
  if (upper == "NOT") {
    const std::uint64_t start = t.start;
    p.advance();
    // Level 3 lets the operand take comparisons but stop at AND and OR: NOT a = 1 AND b reads as
    // (NOT (a = 1)) AND b.
    auto arg = parse_expr(p, 3);
    if (!arg) return arg;
    // Read before the operand is moved into its box on the next line.
    const std::uint64_t end = arg->end;
    return Expr(expr::Unary{"NOT", box(std::move(*arg))}, start, end);
  }
  if (upper == "TRUE" || upper == "FALSE") {
    const Token w = p.take();
    return Expr(expr::Boolean{upper == "TRUE"}, w.start, w.end);
  }
  // NULL has no node of its own; it is a BLANK call without arguments, here and in array literals.
  if (upper == "NULL") {
    const Token w = p.take();
    return Expr(expr::Call{"BLANK", {}}, w.start, w.end);
  }
  if (upper == "CASE")
    return std::unexpected(Parser::error_at(
        t,
        "QVQL has no CASE WHEN … END. Use IF(test, then, else) or CASE(test1, value1, test2, "
        "value2, …, default)",
        kScriptOtherDialect));
  // The bracket must touch the word: Sales[Qty] is a column of Sales, while in Sales [Qty] the
  // word stands alone and the bracket is left unread.
  if (next.kind == TokenKind::BracketName && next.start == t.end) {
    const Token w = p.take();
    const Token b = p.take();
    return Expr(expr::Field{w.text, b.text}, w.start, b.end);
  }
  // Unlike the bracket, the dot may have spaces around it, as no positions are compared.
  if (next.kind == TokenKind::Dot) {
    const Token& u = p.peek(2);
    if ((u.kind == TokenKind::Word && !is_reserved_word(u.text)) ||
        u.kind == TokenKind::BracketName) {
      const Token w = p.take();
      p.advance();
      const Token c = p.take();
      return Expr(expr::Field{w.text, c.text}, w.start, c.end);
    }
    return std::unexpected(
        Parser::error_at(u, "Expected a column name after " + t.text + ".", kScriptSyntax));
  }
  // Comes after both qualified forms, so a reserved word is refused as a bare column but not as
  // the name before [Column] or a dot.
  if (is_reserved_word(t.text))
    return std::unexpected(
        Parser::error_at(t, "Incorrect syntax near the keyword '" + upper + "'", kScriptSyntaxAtKeyword));
  const Token w = p.take();
  return Expr(expr::Field{std::nullopt, w.text}, w.start, w.end);
}

// Reads one operand with its sign, if any, and leaves a binary operator behind it for the loop in
// `parse_expr`. A bracket name is a field here; only `parse_in_list` reads one as an array.
Parsed<Expr> parse_primary(Parser& p) {
  const Token& t = p.current();
  switch (t.kind) {
    case TokenKind::Word:
      return parse_word(p);
    case TokenKind::BracketName: {
      if (t.text.empty())
        return std::unexpected(Parser::error_at(t, "Empty field name []", kScriptSyntax));
      const Token b = p.take();
      return Expr(expr::Field{std::nullopt, b.text}, b.start, b.end);
    }
    case TokenKind::TempName: {
      const Token temp = p.take();
      const Token& u = p.current();
      // A #temp name is no value by itself: it needs [Column] touching it. The token's text lacks
      // the #, so it is put back for the field's qualifier and for the messages.
      if (u.kind == TokenKind::BracketName && u.start == temp.end) {
        const Token b = p.take();
        return Expr(expr::Field{"#" + temp.text, b.text}, temp.start, b.end);
      }
      if (u.kind == TokenKind::Dot)
        return std::unexpected(span_error(
            "Write #" + temp.text + "[Column], not #" + temp.text + ".Column", kScriptOtherDialect,
            temp.start, u.end));
      return std::unexpected(Parser::error_at(
          temp, "Write #" + temp.text + "[Column] to use a column of #" + temp.text, kScriptSyntax));
    }
    case TokenKind::VarName: {
      const Token v = p.take();
      return Expr(expr::Variable{v.text}, v.start, v.end);
    }
    case TokenKind::NumberLit: {
      const Token n = p.take();
      return Expr(expr::Number{n.number}, n.start, n.end);
    }
    case TokenKind::TextLit: {
      const Token text = p.take();
      // A text flagged this way is a quoted dataset name, as in 'Sales data'[Qty], and makes a
      // field; other texts are plain values.
      if (!text.before_bracket) return Expr(expr::Text{text.text}, text.start, text.end);
      const Token u = p.take();
      if (u.kind != TokenKind::BracketName)
        return std::unexpected(
            Parser::error_at(u, "Expected [Field] after the dataset name", kScriptSyntax));
      return Expr(expr::Field{text.text, u.text}, text.start, u.end);
    }
    case TokenKind::Operator:
      if (t.text == "-" || t.text == "+") {
        const Token sign = p.take();
        // At level 8 the operand takes only ^, which `parse_expr` lets through at each level: -2^2
        // is -(2^2), but -2*3 is (-2)*3. A plus leaves no node, and the span then starts at the
        // operand.
        auto arg = parse_expr(p, 8);
        if (!arg || sign.text == "+") return arg;
        const std::uint64_t end = arg->end;
        return Expr(expr::Unary{"-", box(std::move(*arg))}, sign.start, end);
      }
      break;
    case TokenKind::OpenParen: {
      p.advance();
      if (p.at_keyword("SELECT"))
        return std::unexpected(Parser::error_at(
            p.current(), "A subquery can only be a table in FROM or JOIN: ( SELECT … ) AS name",
            kScriptUnsupported));
      auto inner = parse_expr(p, 0);
      if (!inner) return inner;
      if (!p.at_kind(TokenKind::CloseParen))
        return std::unexpected(p.error_near_current("Missing closing )"));
      // The parentheses leave no node, and the span of `inner` excludes them. A caller that needs
      // the ) included asks `previous_end()`, as `parse_assignment` does.
      p.advance();
      return inner;
    }
    case TokenKind::EndOfInput:
      return std::unexpected(Parser::error_at(t, "The formula ends too soon", kScriptSyntax));
    default:
      break;
  }
  return std::unexpected(p.error_near_current("Expected a value"));
}

}  // namespace

// Reads an operand, then each operator that binds tighter than `min_level`. In 1 + 2 * 3 the right
// side of + is read at level 6, so it takes * (7) and gives 1 + (2 * 3). In 10 - 4 - 3 the right
// side stops at the second minus, since 6 isn't above 6, and the loop makes (10 - 4) - 3.
Parsed<Expr> parse_expr(Parser& p, int min_level) {
  // Parentheses, arguments, signs and right sides all recurse through here, so one check at this
  // point covers the nesting of each. The guard lives until the call returns.
  Parser::NestingGuard guard(p);
  if (auto nesting = p.check_nesting(); !nesting) return std::unexpected(std::move(nesting.error()));
  auto left = parse_primary(p);
  if (!left) return left;
  for (;;) {
    // IN, BETWEEN and IS bind like comparisons. The operand of a tighter operator leaves them to
    // an outer call, so a + b IN (1, 2) tests the sum, not b.
    if (min_level < 4) {
      bool negated = false;
      // Points at the word that decides: the current one, or the one after NOT. A NOT before
      // anything else isn't taken; `binary_level` answers 0 for it and the expression ends there.
      const Token* t = &p.current();
      if (p.at_keyword("NOT")) {
        const Token& after = p.peek(1);
        if (after.kind == TokenKind::Word &&
            (keyword_equals(after.text, "BETWEEN") || keyword_equals(after.text, "LIKE") ||
             keyword_equals(after.text, "IN"))) {
          negated = true;
          t = &after;
        }
      }
      if (t->kind == TokenKind::Word && keyword_equals(t->text, "LIKE"))
        return std::unexpected(Parser::error_at(
            *t, "QVQL has no LIKE. Use STARTSWITH([Field], \"abc\"), CONTAINS or ENDSWITH",
            kScriptOtherDialect));
      if (t->kind == TokenKind::Word && keyword_equals(t->text, "BETWEEN")) {
        // One step for NOT, then one for BETWEEN. `t` isn't read again after this.
        if (negated) p.advance();
        p.advance();
        // The bounds are read at level 4 so that AND stays unread. In x BETWEEN 1 AND 5 AND y, the
        // first AND separates the bounds and the second joins y; at level 0 the low bound would
        // swallow 1 AND 5 AND y.
        auto low = parse_expr(p, 4);
        if (!low) return low;
        if (auto a = p.expect_keyword("AND"); !a) return std::unexpected(std::move(a.error()));
        auto high = parse_expr(p, 4);
        if (!high) return high;
        // Both ends are copied first, because building the node moves from `left` and `high`. The
        // other nodes made in this loop do the same.
        const std::uint64_t start = left->start, end = high->end;
        left = Expr(expr::Between{box(std::move(*left)), box(std::move(*low)),
                                  box(std::move(*high)), negated},
                    start, end);
        continue;
      }
      if (t->kind == TokenKind::Word && keyword_equals(t->text, "IN")) {
        if (negated) p.advance();
        p.advance();
        auto list = parse_in_list(p);
        if (!list) return list;
        const std::uint64_t start = left->start, end = list->end;
        left = Expr(expr::In{box(std::move(*left)), box(std::move(*list)), negated}, start, end);
        continue;
      }
      if (p.at_keyword("IS")) {
        p.advance();
        const bool is_not = p.eat_keyword("NOT");
        auto null = p.expect_keyword("NULL");
        if (!null) return std::unexpected(std::move(null.error()));
        const std::uint64_t start = left->start;
        left = Expr(expr::IsNull{box(std::move(*left)), is_not}, start, null->end);
        continue;
      }
    }
    std::string op;
    const int level = binary_level(p, op);
    if (level == 0) return left;
    // ^ passes even at its own level, which makes it group from the right: 2^3^2 reads 3^2 inside
    // the right side and gives 2^9, so 512. The other operators stop at an equal level and group
    // from the left.
    if (level <= min_level && op != "^") return left;
    p.advance();
    auto right = parse_expr(p, level);
    if (!right) return right;
    const std::uint64_t start = left->start, end = right->end;
    left = Expr(expr::Binary{std::move(op), box(std::move(*left)), box(std::move(*right))}, start,
                end);
  }
}

// Reads the elements from the chars, starting behind the [ of the current bracket token, and at
// the end moves the parser past the ] it found. Elements are only texts, numbers, TRUE, FALSE,
// NULL and variables; expressions aren't read here.
Parsed<Expr> parse_array_literal(Parser& p) {
  // A copy, since its start is still needed at the end and in errors, while the parser's tokens
  // may change.
  const Token b = p.current();
  const SourceText& src = p.source();
  const std::u32string& s = src.chars;
  const std::size_t end = p.range_end();
  // `i` counts chars and `off` turns that into the UTF-16 offsets spans use: a char outside the
  // basic plane is one step of `i` and two of the offset. `off` is read at `end` too.
  const auto& off = src.utf16_offsets;
  auto missing_close = [&] {
    return span_error("The array is missing its closing ]", kScriptSyntax, b.start, off[end]);
  };
  auto skip_space = [&](std::size_t i) {
    while (i < end && core::is_white_space(s[i])) ++i;
    // May answer `end`, so each caller tests for that before it reads `s[i]`.
    return i;
  };
  ArrayElements items;
  std::size_t i = skip_space(b.first_char + 1);
  if (i >= end) return std::unexpected(missing_close());
  // [] skips the loop with `i` on the ], which is where the loop also leaves it.
  if (s[i] != ']') {
    for (;;) {
      const char32_t c = s[i];
      const std::size_t first = i;
      if (c == '\'' || c == '"') {
        auto quoted = read_quoted(src, first, end);
        if (!quoted)
          return std::unexpected(
              span_error("Text is missing its closing quote", kScriptSyntax, off[first], off[end]));
        i = quoted->after;
        items.add(Expr(expr::Text{std::move(quoted->value)}, off[first], off[i]));
      } else if (c == '-' || c == '.' || (c >= '0' && c <= '9')) {
        ++i;
        // Gathers loosely and leaves the verdict to `decimal_value`, so 1.2.3 is quoted whole in
        // the error. A sign belongs to the number only right after e or E: 1e-5 is one number, but
        // 1-2 stops at the minus and fails below for want of a comma.
        while (i < end) {
          const char32_t d = s[i];
          if ((d >= '0' && d <= '9') || d == '.' || d == 'e' || d == 'E' ||
              ((d == '+' || d == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E'))) {
            ++i;
            continue;
          }
          break;
        }
        // The range includes a leading minus, so no Unary node is made as `parse_primary` would.
        auto value = decimal_value(src, first, i);
        if (!value)
          return std::unexpected(span_error("'" + char_range_text(src, first, i) + "' isn't a number",
                                            kScriptSyntax, off[first], off[i]));
        items.add(Expr(expr::Number{*value}, off[first], off[i]));
      } else if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '@' ||
                 (c > 0xA9 && core::is_alphabetic(c))) {
        ++i;
        // Takes the whole word before judging it, so the error can name all of it. Digits and _
        // may follow the first char but not start a word; `| 0x20` folds A to Z onto a to z.
        while (i < end) {
          const char32_t d = s[i];
          const bool ascii_word = ((d | 0x20) >= 'a' && (d | 0x20) <= 'z') || (d >= '0' && d <= '9') || d == '_';
          if (ascii_word || (d > 0xA9 && (core::is_alphabetic(d) || core::is_numeric_char(d)))) {
            ++i;
            continue;
          }
          break;
        }
        const std::string word = char_range_text(src, first, i);
        const std::string upper = core::upper_case(word);
        if (upper == "TRUE" || upper == "FALSE") {
          items.add(Expr(expr::Boolean{upper == "TRUE"}, off[first], off[i]));
        } else if (upper == "NULL") {
          items.add(Expr(expr::Call{"BLANK", {}}, off[first], off[i]));
        } else if (c == '@' && i - first >= 2) {
          // Drops the @, a single byte in UTF-8. An @ with nothing after it fails the length test
          // and gets the error below.
          items.add(Expr(expr::Variable{word.substr(1)}, off[first], off[i]));
        } else {
          return std::unexpected(span_error(
              "'" + word +
                  "' can't be an array element: use text in quotes, numbers, TRUE, FALSE, NULL or "
                  "@variables",
              kScriptSyntax, off[first], off[i]));
        }
      } else {
        std::string message = "Unexpected \"";
        core::utf8::append(message, c);
        message += "\" in the array";
        return std::unexpected(span_error(std::move(message), kScriptSyntax, off[first], off[first + 1]));
      }
      i = skip_space(i);
      if (i >= end) return std::unexpected(missing_close());
      if (s[i] == ']') break;
      if (s[i] != ',')
        return std::unexpected(
            span_error("Expected , or ] in the array", kScriptSyntax, off[i], off[i + 1]));
      // After a comma an element must follow: in [1,] the next round meets the ] as an element and
      // reports it as unexpected.
      i = skip_space(i + 1);
      if (i >= end) return std::unexpected(missing_close());
    }
  }
  const std::size_t after = i + 1;  // just past the "]"
  Expr array(std::move(items).finish(), b.start, off[after]);
  // Elements were read without the tokens, so the parser must be told where to go on, both as a
  // UTF-16 offset and as a char index. Don't use a token reference from before this call
  // afterwards.
  if (auto rebuilt = p.replace_after_array(off[after], after); !rebuilt)
    return std::unexpected(std::move(rebuilt.error()));
  return array;
}

// Takes Qty, [Qty], Sales[Qty], Sales.Qty and the same with a #temp name. Only the column is kept;
// the qualifier is read and dropped.
Parsed<Assignment> parse_assignment(Parser& p) {
  const Token t = p.take();
  std::string column;
  if (t.kind == TokenKind::BracketName) {
    column = t.text;
  } else {
    const Token& u = p.current();
    const bool qualifier = t.kind == TokenKind::Word || t.kind == TokenKind::TempName;
    if (qualifier && u.kind == TokenKind::BracketName && u.start == t.end) {
      column = p.take().text;
    } else if (qualifier && u.kind == TokenKind::Dot) {
      p.advance();
      const Token v = p.take();
      if (!((v.kind == TokenKind::Word && !is_reserved_word(v.text)) ||
            v.kind == TokenKind::BracketName))
        return std::unexpected(
            Parser::error_at(v, "Expected a column name after the dot", kScriptSyntax));
      column = v.text;
    } else if (t.kind == TokenKind::Word && !is_reserved_word(t.text)) {
      column = t.text;
    } else {
      return std::unexpected(
          Parser::error_at(t, "Expected a column such as Qty or [Unit price]", kScriptSyntax));
    }
  }
  // The = must be taken here: left to `parse_expr`, it would be a comparison. A second one is: Qty
  // = a = 1 assigns the result of a = 1.
  if (auto eq = p.expect_token(TokenKind::Operator, "=", "="); !eq)
    return std::unexpected(std::move(eq.error()));
  auto value = parse_expr(p, 0);
  if (!value) return std::unexpected(std::move(value.error()));
  // Not `value->end`, which leaves out a closing parenthesis: for Qty = (1 + 2) the value's span
  // ends at the 2, the assignment's at the ).
  const std::uint64_t end = p.previous_end();
  return Assignment{std::move(column), std::move(*value), t.start, end};
}

}  // namespace tabrix::query::detail
