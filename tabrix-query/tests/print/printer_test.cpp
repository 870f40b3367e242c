/*
 * Pins down the exact text the printer gives for names, expressions and whole statements. Most
 * cases parse a short script or formula and compare the printed form, which has upper-case
 * keywords, bracketed fields and only the parentheses needed to keep the tree. Others build
 * expression nodes by hand to control the tree's shape directly. The last test passes a
 * PrintContext, whose extra conditions are looked up by block number while printing advances a
 * counter.
 */
#include "print/printer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "syntax/tree_dump.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace {

using testing::dump;

Statement only_statement(std::string_view script) {
  auto parsed = parse_script_text(script);
  EXPECT_TRUE(parsed && parsed->size() == 1) << script;
  // A failed EXPECT_TRUE lets the function go on, so an unusable parse returns an empty Statement
  // here instead of reaching front().
  if (!parsed || parsed->empty()) return Statement{};
  return std::move(parsed->front());
}

std::string printed_script(std::string_view script) { return print_statement(only_statement(script)); }

std::string printed_formula(std::string_view text) {
  auto e = parse_query_formula(text);
  EXPECT_TRUE(e) << text;
  // A formula that does not parse gives an empty string, so the caller's comparison fails too and
  // names the case.
  return e ? print_expr(*e) : std::string();
}

// Puts the value straight into a Number node, sign included, without going through the parser.
Expr number_expr(double v) { return Expr(expr::Number{v}, 0, 0); }
Expr field_expr(std::string name) { return Expr(expr::Field{std::nullopt, std::move(name)}, 0, 0); }
// The operands are boxed because an expression cannot hold another expression by value. The
// operator text is stored as given, so callers pass it in the printed spelling, such as "AND".
Expr binary_expr(std::string op, Expr l, Expr r) {
  return Expr(expr::Binary{std::move(op), box(std::move(l)), box(std::move(r))}, 0, 0);
}
Expr unary_expr(std::string op, Expr arg) { return Expr(expr::Unary{std::move(op), box(std::move(arg))}, 0, 0); }

TEST(Printer, WorkedExamples) {
  // The OR keeps its parentheses because it sits under an AND, which binds tighter, while the
  // comparisons lose none of their meaning bare. Missing AS words are added, and the subquery's
  // lines are indented by four spaces.
  EXPECT_EQ(printed_script(
                "select distinct top 10 o[Region], sum(o[Amount]) as Total from Sales.Orders o "
                "left join (select [Id] from #vip) c on o[CustomerId] = c[Id] "
                "where o[Amount] > 100 and (o[Region] = 1 or o[Region] = 2) "
                "order by sum(o[Amount]) desc"),
            "SELECT DISTINCT TOP 10 o[Region], SUM(o[Amount]) AS Total\n"
            "FROM Sales.Orders AS o\n"
            "LEFT JOIN (\n"
            "    SELECT [Id]\n"
            "    FROM #vip\n"
            ") AS c ON o[CustomerId] = c[Id]\n"
            "WHERE o[Amount] > 100 AND (o[Region] = 1 OR o[Region] = 2)\n"
            "ORDER BY SUM(o[Amount]) DESC");

  Statement replay = only_statement(
      "CREATE OR ALTER REPLAY Reports.[Top Customers] (@n NUMBER = 10, @regions TEXT LIST) AS BEGIN "
      "INSERT INTO #t (Name, [Score]) VALUES (1, 2.5), (-1, TRUE); "
      "EXEC Reports.Totals @top = 5, @ids = [1, 2, NULL] END");
  // A reference into replay, so clearing the text below changes what the next print sees.
  auto& create = std::get<stmt::CreateReplay>(replay.node);
  const std::string kept = create.text;
  // While the node still holds its source text, that text is printed unchanged, with its spacing
  // and spelling.
  EXPECT_EQ(print_statement(replay), kept);
  create.text.clear();
  // With the text empty, the statement is rebuilt from the tree. The differences show it: Name
  // gains brackets, and the last EXEC gains a semicolon before END.
  EXPECT_EQ(print_statement(replay),
            "CREATE OR ALTER REPLAY Reports.[Top Customers] (@n NUMBER = 10, @regions TEXT LIST)\n"
            "AS\n"
            "BEGIN\n"
            "INSERT INTO #t ([Name], [Score])\n"
            "VALUES (1, 2.5), (-1, TRUE);\n"
            "EXEC Reports.Totals @top = 5, @ids = [1, 2, NULL];\n"
            "END");
}

TEST(Printer, Names) {
  // Reserved words in any case, a leading digit, a space or a non-ASCII letter call for brackets.
  // Inside them a "]" is doubled unless it lies within a closed pair of quotes: 'a]b' keeps its
  // single one, 'a']b doubles the one after the closing quote, and it's] doubles it because the
  // quote never closes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"order", "[order]"},   {"Select", "[Select]"},     {"Order_2", "Order_2"},
      {"2x", "[2x]"},         {"my name", "[my name]"},   {"\u00E9t\u00E9", "[\u00E9t\u00E9]"},
      {"", "[]"},             {"a]b", "[a]]b]"},          {"]", "[]]]"},
      {"'a]b'", "['a]b']"},   {"'a']b", "['a']]b]"},      {"it's]", "[it's]]]"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(quote_name(name), text) << name;
  EXPECT_EQ(print_dotted_name(std::string("Sales"), "Orders"), "Sales.Orders");
  // An empty folder is still a folder and prints as [], unlike a folder that is absent.
  EXPECT_EQ(print_dotted_name(std::string(""), "go"), "[].[go]");
  // Quotes inside the text are doubled, so say "hi" becomes "say ""hi""" with the outer pair
  // added.
  EXPECT_EQ(quote_text("say \"hi\"", '"'), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(quote_text("", '"'), "\"\"");
}

TEST(Printer, ExpressionsFromText) {
  // Parentheses survive only where dropping them would change the tree. Minus groups to the left,
  // so (a - b) - c loses them and a - (b - c) keeps them; ^ groups to the right, so the reverse
  // holds. A double minus needs them because "--" starts a comment. Lists of constants and
  // variables print in square brackets, and lists with other expressions in round ones. A null is
  // NULL inside a bracketed list but BLANK() elsewhere.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"(a - b) - c", "[a] - [b] - [c]"},
      {"a - (b - c)", "[a] - ([b] - [c])"},
      {"a ^ (b ^ c)", "[a] ^ [b] ^ [c]"},
      {"(a ^ b) ^ c", "([a] ^ [b]) ^ [c]"},
      {"- - x", "-(-[x])"},
      {"-2 ^ 2", "-2 ^ 2"},
      {"(-2) ^ 2", "(-2) ^ 2"},
      {"not (a and b)", "NOT ([a] AND [b])"},
      {"not a = b", "NOT [a] = [b]"},
      {"not not a", "NOT NOT [a]"},
      {"not a in (1) between 1 and 2", "NOT [a] IN [1] BETWEEN 1 AND 2"},
      {"(a or b) and (c or d)", "([a] OR [b]) AND ([c] OR [d])"},
      {"a or b and c", "[a] OR [b] AND [c]"},
      {"a = b = c", "[a] = [b] = [c]"},
      {"a = (b = c)", "[a] = ([b] = [c])"},
      {"(a = b) in (1)", "[a] = [b] IN [1]"},
      {"(a between 1 and 2) is null", "[a] BETWEEN 1 AND 2 IS NULL"},
      {"a + b in (1)", "[a] + [b] IN [1]"},
      {"x in @ids", "[x] IN @ids"},
      {"x in (1, true, null, @v)", "[x] IN [1, TRUE, NULL, @v]"},
      {"x in []", "[x] IN []"},
      {"x in (a, b + 1)", "[x] IN ([a], [b] + 1)"},
      {"x not in [\"a\"]", "[x] NOT IN [\"a\"]"},
      {"x not between a & b and 3", "[x] NOT BETWEEN [a] & [b] AND 3"},
      {"x is not null", "[x] IS NOT NULL"},
      {"Region", "[Region]"},
      {"o.Region", "o[Region]"},
      {"#t[x]", "#t[x]"},
      {"'my t'[x]", "'my t'[x]"},
      {"'it''s'[x]", "'it''s'[x]"},
      {"'order'[x]", "'order'[x]"},
      {"''[x]", "''[x]"},
      {"'true'[x]", "'true'[x]"},
      {"'#a b'[x]", "'#a b'[x]"},
      {"'say \"hi\"'", "\"say \"\"hi\"\"\""},
      {"''", "\"\""},
      {"count(*) + iF(a, 1e999, 1e21)", "COUNTROWS() + IF([a], 1e999, 1e+21)"},
      {"null", "BLANK()"},
      {"[a]]b] & @v", "[a]]b] & @v"},
  };
  for (const auto& [text, printed] : cases) EXPECT_EQ(printed_formula(text), printed) << text;
}

TEST(Printer, NegativeNumbersBindLikeASign) {
  // A negative Number prints with a leading minus, so beside ^ it needs parentheses just as a
  // negated operand would.
  EXPECT_EQ(print_expr(binary_expr("^", number_expr(2), number_expr(-1))), "2 ^ (-1)");
  EXPECT_EQ(print_expr(binary_expr("^", number_expr(-1), number_expr(2))), "(-1) ^ 2");
  // No parentheses are needed here, as the space after the operator keeps the two minus signs from
  // forming "--".
  EXPECT_EQ(print_expr(binary_expr("-", field_expr("x"), number_expr(-1))), "[x] - -1");
  EXPECT_EQ(print_expr(unary_expr("-", number_expr(-1))), "-(-1)");
  // Negative zero loses its sign.
  EXPECT_EQ(print_expr(number_expr(-0.0)), "0");
  EXPECT_EQ(print_expr(unary_expr("NOT", binary_expr("AND", field_expr("a"), field_expr("b")))), "NOT ([a] AND [b])");
}

// The parser makes a run of one operator a tree as deep as the run is long, along the operand
// printed first; printing one must not take stack in proportion to its length.
TEST(Printer, LongRunsPrintWithoutRecursion) {
  auto times = [](std::string_view text, std::size_t n) {
    std::string out;
    // The final length is known, so the buffer is allocated once.
    out.reserve(text.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  constexpr std::size_t kLong = 10'000;
  constexpr std::size_t kTests = 1'000;
  // The pairs own their strings because times() and + return temporaries, which a string_view
  // would outlive.
  const std::pair<std::string, std::string> cases[] = {
      {"1" + times(" + 1", kLong), "1" + times(" + 1", kLong)},
      {"1" + times(" - 2 * [x]", kLong), "1" + times(" - 2 * [x]", kLong)},
      {"[n] > 1" + times(" AND [n] > 1", kLong), "[n] > 1" + times(" AND [n] > 1", kLong)},
      // A test of a test stands bare, as the parser reads it.
      {"[n]" + times(" IS NOT NULL", kTests), "[n]" + times(" IS NOT NULL", kTests)},
      {"[n]" + times(" IN ([n], 1)", kTests), "[n]" + times(" IN ([n], 1)", kTests)},
      {"[n]" + times(" BETWEEN 1 AND 2", kTests), "[n]" + times(" BETWEEN 1 AND 2", kTests)},
  };
  // Compares through EXPECT_TRUE so that a failure shows the first 40 characters rather than both
  // texts; the first case alone is 1 + 4 * 10,000 = 40,001 characters long.
  for (const auto& [text, printed] : cases)
    EXPECT_TRUE(printed_formula(text) == printed) << text.substr(0, 40) << "…";
}

TEST(Printer, StatementForms) {
  // Several forms guard against a second reading. A SET value that would begin with "[" is
  // wrapped, since [a] + 1 would start a list literal, and (@a = 1) keeps its parentheses so it is
  // not taken for a named argument. UPDATE drops the qualifier of an assigned column, DELETE with
  // a join names its target before FROM, and an alias with outer spaces is printed as a quoted
  // text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"declare @n number = 5, @tags text list = ['a', \"b\"]",
       "DECLARE @n NUMBER = 5, @tags TEXT LIST = [\"a\", \"b\"]"},
      {"SET @x = BLANK()", "SET @x = BLANK()"},
      {"SET @x = [NULL]", "SET @x = [NULL]"},
      {"SET @x = a + 1", "SET @x = ([a] + 1)"},
      {"EXEC r @a = 1, (@a = 1), 'x'", "EXEC r @a = 1, (@a = 1), \"x\""},
      {"EXEC Sales.[Monthly totals]", "EXEC Sales.[Monthly totals]"},
      {"INSERT INTO #t EXEC r", "INSERT INTO #t\nEXEC r"},
      {"INSERT INTO Finance.Sales (SELECT a FROM u)", "INSERT INTO Finance.Sales\nSELECT [a]\nFROM u"},
      {"UPDATE t SET t.Qty = s.Qty + 1, [x]]y] = 2 FROM #t AS t JOIN #s AS s ON t.id = s.id WHERE TRUE",
       "UPDATE t\nSET [Qty] = s[Qty] + 1, [x]]y] = 2\nFROM #t AS t\nJOIN #s AS s ON t[id] = s[id]\nWHERE TRUE"},
      {"DELETE FROM #t WHERE Qty = 0", "DELETE FROM #t\nWHERE [Qty] = 0"},
      {"DELETE FROM #t JOIN #k AS k ON 1", "DELETE [#t]\nFROM #t\nJOIN #k AS k ON 1"},
      {"drop table if exists #t", "DROP TABLE IF EXISTS #t"},
      {"drop replay f.[select]", "DROP REPLAY f.[select]"},
      {"print 'a' & 1", "PRINT \"a\" & 1"},
      {"SELECT a FROM t UNION ALL SELECT a FROM u EXCEPT SELECT 1 ORDER BY a DESC",
       "SELECT [a]\nFROM t\nUNION ALL\nSELECT [a]\nFROM u\nEXCEPT\nSELECT 1\nORDER BY [a] DESC"},
      {"SELECT t.*, #tmp.*, [My table].*, x 'a b', y AS [order] INTO #r FROM 'Sales 2024' AS ' odd '",
       "SELECT t.*, #tmp.*, [My table].*, [x] AS [a b], [y] AS [order]\nINTO #r\nFROM [Sales 2024] AS \" odd \""},
      {"SELECT 1 FROM (SELECT 2 FROM (SELECT 3 UNION SELECT 4) AS a) AS b",
       "SELECT 1\nFROM (\n    SELECT 2\n    FROM (\n        SELECT 3\n        UNION\n        SELECT 4\n    ) AS a\n) AS b"},
      {"SELECT a FROM x FULL JOIN y ON 1 GROUP BY a, b HAVING COUNT(*) > 1",
       "SELECT [a]\nFROM x\nFULL JOIN y ON 1\nGROUP BY [a], [b]\nHAVING COUNTROWS() > 1"},
  };
  for (const auto& [script, printed] : cases) EXPECT_EQ(printed_script(script), printed) << script;
}

TEST(Printer, ExtraConditionsJoinTheBlocksConditions) {
  struct Case {
    std::string_view script;
    // The number selects a join counted from 1, so in the last case 2 means the join of v. No join
    // has number 3, and that condition adds nothing.
    std::vector<std::pair<ExtraConditionKind, std::uint64_t>> extras;  ///< block 0, each [e]
    std::string_view printed;
  };
  // Once a block has an extra condition, its own WHERE is parenthesised even if the addition went
  // to an ON. This keeps a OR b whole when AND ([e]) follows.
  const Case cases[] = {
      {"SELECT 1 FROM t WHERE a", {}, "SELECT 1\nFROM t\nWHERE [a]"},
      {"SELECT 1 FROM t", {{ExtraConditionKind::Where, 0}}, "SELECT 1\nFROM t\nWHERE ([e])"},
      {"SELECT 1 FROM t WHERE a OR b", {{ExtraConditionKind::Where, 0}, {ExtraConditionKind::Where, 0}},
       "SELECT 1\nFROM t\nWHERE ([a] OR [b]) AND ([e]) AND ([e])"},
      {"SELECT 1 FROM t JOIN u ON 1 JOIN v ON 2 WHERE a",
       {{ExtraConditionKind::JoinOn, 2}, {ExtraConditionKind::JoinOn, 3}},
       "SELECT 1\nFROM t\nJOIN u ON 1\nJOIN v ON (2) AND ([e])\nWHERE ([a])"},
  };
  for (const Case& c : cases) {
    // A fresh context for each case, because printing moves next_block on and a reused one would
    // no longer start at block 0.
    PrintContext context;
    // Adds the list for block 0 even when the case has no extras; an empty list leaves WHERE [a]
    // without parentheses.
    context.extra_conditions.emplace_back();
    for (const auto& [kind, join] : c.extras)
      context.extra_conditions[0].push_back(ExtraCondition{kind, join, field_expr("e")});
    EXPECT_EQ(print_statement(only_statement(c.script), context), c.printed) << c.script;
  }

  // Blocks are numbered depth first: the subquery's block is 1 and the block after UNION is 2.
  PrintContext context;
  // One list per block. The list of block 0 stays empty, so the outer SELECT prints no WHERE.
  context.extra_conditions.resize(3);
  context.extra_conditions[1].push_back(ExtraCondition{ExtraConditionKind::Where, 0, field_expr("one")});
  context.extra_conditions[2].push_back(ExtraCondition{ExtraConditionKind::Where, 0, field_expr("two")});
  EXPECT_EQ(print_statement(only_statement("SELECT 1 FROM (SELECT 2 FROM t) AS s UNION SELECT 3 FROM u"),
                            context),
            "SELECT 1\nFROM (\n    SELECT 2\n    FROM t\n    WHERE ([one])\n) AS s\nUNION\nSELECT 3\n"
            "FROM u\nWHERE ([two])");
  // The three blocks took numbers 0 to 2, which leaves the counter one past the last.
  EXPECT_EQ(context.next_block, 3u);
}

}  // namespace
}  // namespace tabrix::query
