/*
 * Checks the parser from text to tree by printing the tree with dump() and comparing strings, and
 * checks refusals by message, number and exact range. Formulas go through parse_query_formula and
 * whole batches through parse_script_text; parse_script, which first cuts a script at its GO
 * lines, has a test of its own at the end. The accepting tables use parsed_script and formula, the
 * refusing ones share expect_refusals. A new piece of syntax usually wants a row in both kinds of
 * table, since the dump shows how the text was grouped and the range shows which token the parser
 * blames.
 */
#include "tabrix-query/syntax/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "syntax/tree_dump.hpp"

namespace tabrix::query {
namespace {

using testing::dump;

// Takes one batch and doesn't cut at GO. A refusal becomes "error: " and the message, so a table
// of dumps can also hold a row that must fail, such as the INSERT whose subquery is never closed;
// the place of the error is lost here, so rows that care about it belong in the refusal tables.
std::string parsed_script(std::string_view script) {
  auto statements = parse_script_text(script);
  if (!statements) return "error: " + statements.error().message;
  return dump(*statements);
}

// The text must be one expression from start to end. Refusals turn into text as in parsed_script,
// which lets the rows on lexing behind an array stand next to the arrays that do parse.
std::string formula(std::string_view text) {
  auto e = parse_query_formula(text);
  if (!e) return "error: " + e.error().message;
  return dump(*e);
}

// Both members are views of string literals, which live as long as the program; a row built from a
// temporary string would dangle.
struct DumpCase {
  std::string_view text, dump;
};

// From loosest to tightest the levels are OR, AND, NOT, comparison, &, plus and minus, times and
// divide, sign, power. Power alone groups to the right, so 2 ^ 3 ^ 2 is 2 ^ (3 ^ 2), while 8 / 4 /
// 2 is (8 / 4) / 2. The sign stands between power and times: -2 ^ 2 negates the whole power, but
// -a * b multiplies the negated a. A leading plus leaves no node in the tree.
TEST(ParseExpr, PrecedenceAndOperands) {
  // In the dump a column stands in brackets, text in single quotes, an operator before its
  // operands and a function in capitals before its parentheses. That tells NOT(x), a call dumped
  // as NOT([x]), from NOT x, dumped as (NOT [x]), and TRUE() from the plain value TRUE. Some
  // spellings are rewritten on the way: count(*) becomes COUNTROWS() and NULL becomes BLANK(). The
  // bounds of BETWEEN are read above the comparison level, so its AND is never taken for the
  // logical one.
  const DumpCase cases[] = {
      // Grouping of each level.
      {"2 ^ 3 ^ 2", "(^ 2 (^ 3 2))"},
      {"8 / 4 / 2", "(/ (/ 8 4) 2)"},
      {"a - b - c", "(- (- [a] [b]) [c])"},
      {"-2 ^ 2", "(- (^ 2 2))"},
      {"-a * b", "(* (- [a]) [b])"},
      {"+x", "[x]"},
      {"a OR b AND c", "(OR [a] (AND [b] [c]))"},
      {"a or b or c", "(OR (OR [a] [b]) [c])"},
      {"NOT a = 1 AND b", "(AND (NOT (= [a] 1)) [b])"},
      {"NOT NOT a", "(NOT (NOT [a]))"},
      {"a & b + c", "(& [a] (+ [b] [c]))"},
      {"a & b = c", "(= (& [a] [b]) [c])"},
      {"a = b = c", "(= (= [a] [b]) [c])"},
      {"a + b * c ^ d", "(+ [a] (* [b] (^ [c] [d])))"},
      {"a != b", "(<> [a] [b])"},
      {"a == b", "(= [a] [b])"},
      {"a <= b AND c >= d", "(AND (<= [a] [b]) (>= [c] [d]))"},
      {"(a + b) * c", "(* (+ [a] [b]) [c])"},
      // Postfix predicates sit at the comparison level.
      {"x BETWEEN 1 + 1 AND 3 OR y", "(OR (BETWEEN [x] (+ 1 1) 3) [y])"},
      {"x NOT BETWEEN 1 AND 2", "(NOT BETWEEN [x] 1 2)"},
      {"a = b BETWEEN 1 AND 2", "(BETWEEN (= [a] [b]) 1 2)"},
      {"x IS NULL", "(IS NULL [x])"},
      {"x is not null", "(IS NOT NULL [x])"},
      {"(a = b) IS NULL", "(IS NULL (= [a] [b]))"},
      {"a = b IS NULL", "(IS NULL (= [a] [b]))"},
      {"x IN (1, 2)", "(IN [x] [1, 2])"},
      {"x IN [1, 2]", "(IN [x] [1, 2])"},
      {"x IN @list", "(IN [x] @list)"},
      {"x IN ()", "(IN [x] [])"},
      {"x NOT IN (1)", "(NOT IN [x] [1])"},
      {"NOT x IN (1)", "(NOT (IN [x] [1]))"},
      // Operands.
      {"count(*)", "COUNTROWS()"},
      {"Count(x)", "COUNT([x])"},
      {"NULL", "BLANK()"},
      {"TRUE = false", "(= TRUE FALSE)"},
      {"NOT(x)", "NOT([x])"},
      {"CASE(a, 1, 2)", "CASE([a], 1, 2)"},
      {"and(a, b)", "AND([a], [b])"},
      {"TRUE()", "TRUE()"},
      {"round(x, 2)", "ROUND([x], 2)"},
      {"stra\u00DFe(x)", "STRASSE([x])"},
      {"DATEADD(\"day\", 1, d)", "DATEADD('day', 1, [d])"},
      {"DATEDIFF(a, b, \"day\")", "DATEDIFF([a], [b], 'day')"},
      {"CURRENT_TIMESTAMP", "[CURRENT_TIMESTAMP]"},
      {"o.Qty", "o.[Qty]"},
      {"o.[Unit price]", "o.[Unit price]"},
      {"Orders[Qty]", "Orders.[Qty]"},
      {"'My dataset'[Qty]", "My dataset.[Qty]"},
      {"#t[Qty]", "#t.[Qty]"},
      {"[Unit price] * 2", "(* [Unit price] 2)"},
      {"@from", "@from"},
      {"'it''s' & \"x\"", "(& 'it''s' 'x')"},
      {"IF(a; b; c)", "IF([a], [b], [c])"},
      // Array literals after IN, read from the chars.
      {"x IN [1, -2.5, .5, 1e3]", "(IN [x] [1, -2.5, 0.5, 1000])"},
      {"x IN ['it''s', \"a]b\"]", "(IN [x] ['it''s', 'a]b'])"},
      {"x IN [true, Null, @v]", "(IN [x] [TRUE, BLANK(), @v])"},
      {"x IN [ ]", "(IN [x] [])"},
      {"x IN [1, 'a]b'] -- don't", "(IN [x] [1, 'a]b'])"},
      {"f(x IN [1]; 2)", "F((IN [x] [1]), 2)"},
      {"x IN ['c]', \"d\"] AND y IN [1]", "(AND (IN [x] ['c]', 'd']) (IN [y] [1]))"},
      // The whole text is lexed before the parse, as the bracketed name that an array starts
      // with, and again behind the array: each lexing must succeed.
      {"f(x IN [1, 'a]b']; 2)", "error: Text is missing its closing quote"},
      {"x IN [1, 'a]b'] OR y = 'p''", "error: Text is missing its closing quote"},
  };
  // The rows that end in an error fail at different times. In "f(x IN [1, 'a]b']; 2)" the first
  // lexing ends the name at the first "]", reads b, and finds the next quote unclosed. With "OR y
  // = 'p''" behind the array the first lexing pairs its quotes by luck, and only the second, which
  // starts behind the array, meets 'p'' with its doubled quote and no closing one.
  for (const DumpCase& c : cases) EXPECT_EQ(formula(c.text), c.dump) << c.text;
}

// Semicolons between statements are optional and spare ones vanish. A keyword can serve as a name
// where it can't be mistaken: after a folder's dot, as in Finance.Select or EXEC f.select, or in
// brackets, as in EXEC [select]. A replay body without BEGIN takes the rest of the batch, so
// "SELECT 1; SELECT 2;" both land inside it, while with BEGIN the body stops at END and the SELECT
// after it is a statement of its own.
TEST(ParseScript, StatementForms) {
  // TOP is held to the largest 64-bit count, so 18446744073709551617 comes out as
  // 18446744073709551615. ORDER BY behind a UNION sorts the combined rows and is dumped outside
  // the last SELECT's parentheses. UPDATE t means an alias when a FROM follows and a dataset when
  // none does. DELETE FROM with a JOIN is turned into the alias form; a table without an alias
  // then goes by its own name, as {#t} or {Sales}. The qualifier before a column in UPDATE's SET
  // is read and dropped.
  const DumpCase cases[] = {
      // Queries.
      {"SELECT * FROM Sales", "SELECT * FROM [Sales]"},
      {";;SELECT 1;;", "SELECT 1"},
      {"select 1", "SELECT 1"},
      {"SELECT 1 SELECT 2", "SELECT 1; SELECT 2"},
      {"select top (10) [Region], sum(Qty) as Total from Finance.Sales s where Qty > 0 group by "
       "[Region] having sum(Qty) > 5 order by Total desc",
       "SELECT TOP 10 [Region], SUM([Qty]) AS {Total} FROM [Finance].[Sales] AS {s} WHERE (> [Qty] "
       "0) GROUP BY [Region] HAVING (> SUM([Qty]) 5) ORDER BY [Total] DESC"},
      {"SELECT a FROM t UNION ALL SELECT a FROM u ORDER BY a",
       "(SELECT [a] FROM [t]) UNION ALL (SELECT [a] FROM [u]) ORDER BY [a]"},
      {"(SELECT a FROM t) EXCEPT (SELECT a FROM u)",
       "(SELECT [a] FROM [t]) EXCEPT (SELECT [a] FROM [u])"},
      {"SELECT 1 UNION SELECT 2 EXCEPT SELECT 3", "(SELECT 1) UNION (SELECT 2) EXCEPT (SELECT 3)"},
      {"SELECT DISTINCT ALL TOP 3 a INTO #x FROM t", "SELECT DISTINCT TOP 3 [a] INTO #x FROM [t]"},
      {"SELECT TOP 18446744073709551617 a", "SELECT TOP 18446744073709551615 [a]"},
      {"SELECT t.*, #tmp.*, [My table].* FROM t",
       "SELECT {t}.*, {#tmp}.*, {My table}.* FROM [t]"},
      {"SELECT Qty Total, Qty AS Total, Qty [Grand total], Qty 'Grand total' FROM t",
       "SELECT [Qty] AS {Total}, [Qty] AS {Total}, [Qty] AS {Grand total}, [Qty] AS {Grand total} "
       "FROM [t]"},
      {"SELECT a FROM x LEFT OUTER JOIN y ON x.k = y.k FULL JOIN z ON 1 INNER JOIN w ON 2 JOIN v ON 3",
       "SELECT [a] FROM [x] LEFT JOIN [y] ON (= x.[k] y.[k]) FULL JOIN [z] ON 1 JOIN [w] ON 2 JOIN "
       "[v] ON 3"},
      {"SELECT a FROM (SELECT a FROM t) s", "SELECT [a] FROM (SELECT [a] FROM [t]) AS {s}"},
      {"SELECT a FROM ((SELECT a FROM t)) AS s", "SELECT [a] FROM (SELECT [a] FROM [t]) AS {s}"},
      {"SELECT a FROM [Finance].[Sales]", "SELECT [a] FROM [Finance].[Sales]"},
      {"SELECT a FROM Finance.[Sales]", "SELECT [a] FROM [Finance].[Sales]"},
      {"SELECT a FROM Finance.Select", "SELECT [a] FROM [Finance].[Select]"},
      {"SELECT a FROM 'Sales 2024'", "SELECT [a] FROM [Sales 2024]"},
      {"SELECT a FROM #t AS x", "SELECT [a] FROM #t AS {x}"},
      // DECLARE, SET, EXEC.
      {"DECLARE @n NUMBER = 5, @tags TEXT LIST = ['a', 'b']",
       "DECLARE @n NUMBER = 5, @tags TEXT LIST = ['a', 'b']"},
      {"declare @d date list, @b Boolean", "DECLARE @d DATE LIST, @b BOOLEAN"},
      {"SET @x = [1, 2]", "SET @x = [1, 2]"},
      {"SET @x = 1 + 2", "SET @x = (+ 1 2)"},
      {"PRINT [Qty]", "PRINT [Qty]"},
      {"EXEC Sales.[Monthly totals] @from = '2024-01-01', 5",
       "EXEC [Sales].[Monthly totals] @from = '2024-01-01', 5"},
      {"EXEC refresh\nSELECT 1", "EXEC [refresh]; SELECT 1"},
      {"EXECUTE [select]", "EXEC [select]"},
      {"EXEC f.select", "EXEC [f].[select]"},
      {"EXEC r @a = [1, 2], [3]", "EXEC [r] @a = [1, 2], [3]"},
      // DROP and CREATE REPLAY.
      {"DROP TABLE IF EXISTS #t", "DROP TABLE IF EXISTS #t"},
      {"DROP TABLE #t", "DROP TABLE #t"},
      {"DROP REPLAY IF EXISTS f.r", "DROP REPLAY IF EXISTS [f].[r]"},
      {"CREATE REPLAY r @from DATE, @to DATE AS SELECT 1",
       "CREATE REPLAY [r] (@from DATE, @to DATE) AS {SELECT 1}"},
      {"CREATE REPLAY r (@from DATE = '2024-01-01') AS BEGIN SELECT 1; PRINT @from END; SELECT 1",
       "CREATE REPLAY [r] (@from DATE = '2024-01-01') AS {SELECT 1; PRINT @from}; SELECT 1"},
      {"CREATE REPLAY r AS SELECT 1; SELECT 2;", "CREATE REPLAY [r] () AS {SELECT 1; SELECT 2}"},
      {"CREATE OR ALTER REPLAY f.r () AS BEGIN END", "CREATE OR ALTER REPLAY [f].[r] () AS {}"},
      {"CREATE REPLAY r AS BEGIN DROP REPLAY x END", "CREATE REPLAY [r] () AS {DROP REPLAY [x]}"},
      // INSERT, UPDATE, DELETE.
      {"INSERT INTO #t VALUES (1, 'a'), (2, 'b')", "INSERT #t VALUES (1, 'a'), (2, 'b')"},
      {"INSERT INTO #t ([Unit price], Qty) VALUES (1.5, 2)",
       "INSERT #t ([Unit price], [Qty]) VALUES (1.5, 2)"},
      {"INSERT INTO #t (SELECT a FROM u)", "INSERT #t SELECT [a] FROM [u]"},
      {"INSERT INTO #t (a) (SELECT a FROM u)", "INSERT #t ([a]) SELECT [a] FROM [u]"},
      {"INSERT INTO #t SELECT a FROM u", "INSERT #t SELECT [a] FROM [u]"},
      {"INSERT INTO #t (select a from u", "error: Expected ), but the text ends"},
      {"INSERT INTO #t EXEC monthly @year = 2024", "INSERT #t EXEC [monthly] @year = 2024"},
      {"INSERT INTO Sales VALUES (1)", "INSERT dataset [Sales] VALUES (1)"},
      {"INSERT INTO #t VALUES ([Qty])", "INSERT #t VALUES ([Qty])"},
      {"UPDATE #t SET Qty = Qty + 1, [Unit price] = 2 WHERE Qty > 0",
       "UPDATE #t SET [Qty] = (+ [Qty] 1), [Unit price] = 2 WHERE (> [Qty] 0)"},
      {"UPDATE t SET t.Qty = s.Qty FROM #t AS t JOIN #s AS s ON t.id = s.id",
       "UPDATE alias {t} SET [Qty] = s.[Qty] FROM #t AS {t} JOIN #s AS {s} ON (= t.[id] s.[id])"},
      {"UPDATE t SET t.Qty = 1", "UPDATE dataset [t] SET [Qty] = 1"},
      {"UPDATE f.t SET o[Qty] = 1, #t[Qty] = 2, #t.[Qty] = 3",
       "UPDATE dataset [f].[t] SET [Qty] = 1, [Qty] = 2, [Qty] = 3"},
      {"DELETE FROM #t WHERE Qty = 0", "DELETE #t WHERE (= [Qty] 0)"},
      {"DELETE FROM Sales AS s WHERE TRUE", "DELETE dataset [Sales] WHERE TRUE"},
      {"DELETE FROM #t AS x JOIN #k AS k ON x.id = k.id",
       "DELETE alias {x} FROM #t AS {x} JOIN #k AS {k} ON (= x.[id] k.[id])"},
      {"DELETE FROM #t JOIN #k AS k ON 1", "DELETE alias {#t} FROM #t JOIN #k AS {k} ON 1"},
      {"DELETE FROM F.Sales JOIN #k AS k ON 1",
       "DELETE alias {Sales} FROM [F].[Sales] JOIN #k AS {k} ON 1"},
      {"DELETE x FROM #t AS x WHERE a", "DELETE alias {x} FROM #t AS {x} WHERE [a]"},
  };
  // Each row is parsed afresh, and a mismatch doesn't stop the loop, so one run shows all rows
  // that a change to the grammar has moved.
  for (const DumpCase& c : cases) EXPECT_EQ(parsed_script(c.text), c.dump) << c.text;
}

// One text that must be refused. The range is half-open, counts UTF-16 units from the start of the
// text, and is empty where something is missing at the end: "1 +" is refused at 3, 3.
struct RefusalCase {
  std::string_view script, message;
  std::uint32_t number;
  std::uint64_t start, end;
};

// Takes the rows as a pair of pointers because the two tables differ in length. It must return
// void, since ASSERT_FALSE leaves the function with a bare return.
void expect_refusals(const RefusalCase* begin, const RefusalCase* end, bool as_formula) {
  for (const RefusalCase* c = begin; c != end; ++c) {
    // The two parsers succeed with different types, an expression or a list of statements, but
    // only the error matters here. The lambda reduces both to one type without a value, and it
    // needs the return type spelled out because its returns differ in type.
    const std::expected<void, ScriptError> got = [&]() -> std::expected<void, ScriptError> {
      if (as_formula) {
        auto e = parse_query_formula(c->script);
        if (!e) return std::unexpected(e.error());
      } else {
        auto s = parse_script_text(c->script);
        if (!s) return std::unexpected(s.error());
      }
      return {};
    }();
    // A text that parses has no error to read, so this must come before the comparison. It ends
    // the loop and leaves the rows behind it unchecked, whereas a wrong message or range only
    // fails its own row.
    ASSERT_FALSE(got) << c->script;
    EXPECT_EQ(got.error(), ScriptError::at(std::string(c->message), c->number, c->start, c->end))
        << c->script;
  }
}

// Each range points at what the user has to change, which is not always the token where parsing
// stopped. A function that QVQL lacks is marked from its name through the parenthesis: "cast (x)"
// gives 0 to 6, blank included. A call that isn't closed is marked from its opening parenthesis,
// so "round(x, 2" gives 5 to 10, while a plain parenthesis left open is reported at the end of the
// text, "(a + b" at 6, 6.
TEST(ParseExpr, Refusals) {
  // A message saying "near the keyword" carries 156, and one naming another token as near carries
  // 102. Blanks matter before a bracket: 'ds'[Qty] is a column, while in 'ds' [Qty] the bracket is
  // left over behind a finished formula. In "x IN [1, 'a]" the first lexing accepts [1, 'a] as a
  // bracketed name; only reading its chars as an array finds the open quote, from 9 to the end at
  // 12. An emoji counts two units, which puts the x of the last row at 5.
  const RefusalCase cases[] = {
      {"   ", "Enter a formula", 102, 0, 0},
      {"-- x", "Enter a formula", 102, 0, 0},
      {"[Qty] * 2 ;", "Incorrect syntax near ';'. Unexpected text after the formula", 102, 10, 11},
      {"x BETWEEN 1 OR 2", "Incorrect syntax near the keyword 'OR'. Expected AND", 156, 12, 14},
      {"x IS 5", "Incorrect syntax near '5'. Expected NULL", 102, 5, 6},
      {"x IN (1,)", "Incorrect syntax near ')'. Expected a value", 102, 8, 9},
      {"x IN 1", "Incorrect syntax near '1'. Expected (values), [array] or @list after IN", 102, 5, 6},
      {"x like 'a%'", "QVQL has no LIKE. Use STARTSWITH([Field], \"abc\"), CONTAINS or ENDSWITH", 50002, 2, 6},
      {"x NOT LIKE 'a'", "QVQL has no LIKE. Use STARTSWITH([Field], \"abc\"), CONTAINS or ENDSWITH", 50002, 6, 10},
      {"x IN (SELECT y FROM t)",
       "IN (SELECT …) isn't supported. JOIN to the query, or load it into a #temp table and JOIN to that",
       50001, 6, 12},
      {"COUNT(DISTINCT x)", "QVQL has no COUNT(DISTINCT …). Use DISTINCTCOUNT(x)", 50002, 6, 14},
      {"count(* ", "Expected ), but the text ends", 102, 8, 8},
      {"iif(a, 1, 2)", "QVQL has no IIF(). Use IF(test, then, else)", 50002, 0, 4},
      {"SubString(x, 1, 2)", "QVQL has no SUBSTRING(). Use MID(text, start, count)", 50002, 0, 10},
      {"CURRENT_TIMESTAMP()", "QVQL has no CURRENT_TIMESTAMP(). Use NOW() or TODAY()", 50002, 0, 18},
      {"cast (x)", "QVQL has no CAST(). Use VALUE(x), TEXT(x) or DATEVALUE(x)", 50002, 0, 6},
      {"DATEADD(day, 1, d)", "The unit comes last, in quotes: DATEADD(date, count, \"day\")", 50002, 8, 11},
      {"dateadd(DD, 1, d)", "The unit comes last, in quotes: DATEADD(date, count, \"day\")", 50002, 8, 10},
      {"DATEADD(d, 1, \"day\")", "The unit comes last, in quotes: DATEADD(date, count, \"day\")", 50002, 8, 9},
      {"DATEDIFF(ss, a, b)", "The unit comes last, in quotes: DATEDIFF(start, end, \"day\")", 50002, 9, 11},
      {"CASE WHEN x THEN 1 END",
       "QVQL has no CASE WHEN … END. Use IF(test, then, else) or CASE(test1, value1, test2, value2, …, default)",
       50002, 0, 4},
      {"select", "Incorrect syntax near the keyword 'SELECT'", 156, 0, 6},
      {"(SELECT 1)", "A subquery can only be a table in FROM or JOIN: ( SELECT … ) AS name", 50001, 1, 7},
      {"f(a,)", "Incorrect syntax near ')'. Expected an argument", 102, 4, 5},
      {"f(a,,b)", "Incorrect syntax near ','. Expected an argument", 102, 4, 5},
      {"f(,a)", "Incorrect syntax near ','. Expected an argument", 102, 2, 3},
      {"round(x, 2", "Missing closing ) for ROUND(", 102, 5, 10},
      {"round(x 2)", "Missing closing ) for ROUND(", 102, 5, 9},
      {"(a + b", "Missing closing ), but the text ends", 102, 6, 6},
      {"(a + b c", "Incorrect syntax near 'c'. Missing closing )", 102, 7, 8},
      {"o.select", "Expected a column name after o.", 102, 2, 8},
      {"#t.Qty", "Write #t[Column], not #t.Column", 50002, 0, 3},
      {"#t", "Write #t[Column] to use a column of #t", 102, 0, 2},
      {"#t [Qty]", "Write #t[Column] to use a column of #t", 102, 0, 2},
      {"'ds' [Qty]", "Incorrect syntax near '[Qty]'. Unexpected text after the formula", 102, 5, 10},
      {"'ds'[Qty", "The field name is missing its closing ]", 102, 4, 8},
      {"'ds'[Qty] [", "The field name is missing its closing ]", 102, 10, 11},
      {"[]", "Empty field name []", 102, 0, 2},
      {"1 +", "The formula ends too soon", 102, 3, 3},
      {"* 2", "Incorrect syntax near '*'. Expected a value", 102, 0, 1},
      {"a NOT = b", "Incorrect syntax near the keyword 'NOT'. Unexpected text after the formula", 156, 2, 5},
      {"x IN [1, ]", "Unexpected \"]\" in the array", 102, 9, 10},
      {"x IN [1,,2]", "Unexpected \",\" in the array", 102, 8, 9},
      {"x IN [1 2]", "Expected , or ] in the array", 102, 8, 9},
      {"x IN [abc]",
       "'abc' can't be an array element: use text in quotes, numbers, TRUE, FALSE, NULL or @variables",
       102, 6, 9},
      {"x IN [@]",
       "'@' can't be an array element: use text in quotes, numbers, TRUE, FALSE, NULL or @variables",
       102, 6, 7},
      {"x IN [1.2.3]", "'1.2.3' isn't a number", 102, 6, 11},
      {"x IN [1e]", "'1e' isn't a number", 102, 6, 8},
      {"x IN [-]", "'-' isn't a number", 102, 6, 7},
      {"x IN [1, 'a]", "Text is missing its closing quote", 102, 9, 12},
      {"x IN [1, 'a]b", "Text is missing its closing quote", 102, 9, 13},
      {"x IN [1", "The field name is missing its closing ]", 102, 5, 7},
      {"x IN [1, 'a]b'] 'q", "Text is missing its closing quote", 102, 16, 18},
      {"'\U0001F600' x", "Incorrect syntax near 'x'. Unexpected text after the formula", 102, 5, 6},
  };
  // true sends the rows through parse_query_formula, where an empty text is refused, unlike in a
  // batch.
  expect_refusals(std::begin(cases), std::end(cases), true);
}

// These rows also fix which complaint comes first when several would fit. A DELETE from a subquery
// is refused only after its joins are read: "JOIN u ON 1" gives the complaint about the subquery,
// but with the ON left out the missing condition is reported instead, at 41. An ORDER BY too early
// in a UNION is marked at its sort expression, 25 to 26, and not at the UNION that reveals it.
TEST(ParseScript, Refusals) {
  // GO is refused here because parse_script_text takes its text as one batch; only parse_script
  // cuts at such lines. A bracket at the start of a SET value opens an array, so in "SET @x =
  // [Qty]" Qty is a wrong element, though PRINT [Qty] reads a field. Doubled parentheses around a
  // SELECT are refused as a statement but allowed around a table in FROM. A replay query inside
  // another is refused at the inner CREATE, with or without BEGIN.
  const RefusalCase cases[] = {
      // The frame.
      {"FROM x", "Incorrect syntax near the keyword 'FROM'. Expected a statement such as SELECT", 156, 0, 4},
      {"Foo", "Incorrect syntax near 'Foo'. Expected a statement such as SELECT", 102, 0, 3},
      {"truncate table #t", "TRUNCATE isn't supported. Use DELETE … WHERE", 50001, 0, 8},
      {"merge x", "MERGE isn't supported. Use DELETE … WHERE", 50001, 0, 5},
      {"USE db", "USE isn't needed: queries always read this workspace's datasets", 50001, 0, 3},
      {"WITH c AS (SELECT 1) SELECT 1",
       "Common table expressions aren't supported. Use a temp table: SELECT … INTO #Step", 50001, 0, 4},
      {"ALTER REPLAY r AS SELECT 1", "Use CREATE OR ALTER REPLAY to change a replay query", 50001, 0, 5},
      {"SELECT 1\nGO\nSELECT 2", "Incorrect syntax near the keyword 'GO'. Expected ; or the next statement", 156, 9, 11},
      {"SELECT 1 2", "Incorrect syntax near '2'. Expected ; or the next statement", 102, 9, 10},
      // Queries.
      {"SELECT a FROM t ORDER BY a UNION SELECT a FROM u",
       "ORDER BY is only allowed after the last SELECT of a UNION or EXCEPT", 102, 25, 26},
      {"SELECT a INTO #x FROM t UNION SELECT a INTO #y FROM u",
       "INTO belongs to the first SELECT of a statement", 102, 39, 43},
      {"SELECT a INTO t FROM u", "SELECT … INTO writes only #temp tables", 50001, 14, 15},
      {"SELECT 1 INTERSECT SELECT 2", "INTERSECT isn't supported. Use JOIN, or EXCEPT twice", 50001, 9, 18},
      {"SELECT TOP 1.5 *", "TOP needs a whole number", 102, 11, 14},
      {"SELECT TOP -1 *", "TOP needs a whole number", 102, 11, 12},
      {"SELECT TOP 10 PERCENT *", "TOP … PERCENT isn't supported", 50001, 14, 21},
      {"SELECT TOP (3 *", "Incorrect syntax near '*'. Expected )", 102, 14, 15},
      {"((SELECT 1))", "Incorrect syntax near '('. Expected SELECT", 102, 0, 1},
      {"SELECT a FROM x, y", "Comma joins aren't supported. Use JOIN … ON …", 50001, 15, 16},
      {"SELECT a FROM x CROSS JOIN y", "CROSS JOIN isn't supported. Use JOIN … ON …", 50001, 16, 21},
      {"SELECT a FROM x RIGHT JOIN y ON 1",
       "RIGHT JOIN isn't supported. Swap the tables and use LEFT JOIN", 50001, 16, 21},
      {"SELECT a FROM x JOIN y WHERE 1",
       "Incorrect syntax near the keyword 'WHERE'. A join needs ON with a condition", 156, 23, 28},
      {"SELECT a FROM x JOIN y", "A join needs ON with a condition, but the text ends", 102, 22, 22},
      {"SELECT a FROM x LEFT y ON 1", "Incorrect syntax near 'y'. Expected JOIN", 102, 21, 22},
      {"SELECT a FROM (SELECT a FROM t)",
       "A subquery in FROM or JOIN needs an alias: ( … ) AS name", 102, 14, 31},
      {"SELECT a FROM Finance.", "Expected a dataset name after the folder", 102, 22, 22},
      {"SELECT a FROM WHERE",
       "Incorrect syntax near the keyword 'WHERE'. Expected a dataset, a #temp table or a (subquery)",
       156, 14, 19},
      {"SELECT a FROM", "Expected a dataset, a #temp table or a (subquery), but the text ends", 102, 13, 13},
      {"SELECT a FROM @v", "Incorrect syntax near '@v'. Expected a dataset, a #temp table or a (subquery)", 102, 14, 16},
      {"SELECT Qty AS FROM t", "Incorrect syntax near the keyword 'FROM'. Expected a name after AS", 156, 14, 18},
      {"SELECT a GROUP x", "Incorrect syntax near 'x'. Expected BY", 102, 15, 16},
      // Statements.
      {"DECLARE @d datetime", "QVQL types are TEXT, NUMBER, DATE and BOOLEAN (each optionally LIST), not DATETIME",
       50002, 11, 19},
      {"DECLARE @d AS DATE", "Expected a type: TEXT, NUMBER, DATE or BOOLEAN", 102, 11, 13},
      {"DECLARE @x", "Expected a type: TEXT, NUMBER, DATE or BOOLEAN", 102, 10, 10},
      {"DECLARE x NUMBER", "Expected a @name", 102, 8, 9},
      {"SET NOCOUNT ON", "SET options aren't supported. SET assigns a @variable: SET @Name = value", 50001, 4, 11},
      {"SET @x 5", "Incorrect syntax near '5'. Expected =", 102, 7, 8},
      {"SET @x = [Qty]",
       "'Qty' can't be an array element: use text in quotes, numbers, TRUE, FALSE, NULL or @variables",
       102, 10, 13},
      {"EXEC r 1 2", "Incorrect syntax near '2'. Expected ; or the next statement", 102, 9, 10},
      {"EXEC select", "Expected a replay query name", 102, 5, 11},
      {"EXEC f.", "Expected a replay query name after the folder", 102, 7, 7},
      {"DROP TABLE Sales", "Only #temp tables can be dropped here", 50001, 11, 16},
      {"DROP TABLE IF EXISTS Sales", "Only #temp tables can be dropped here", 50001, 21, 26},
      {"DROP VIEW v", "QVQL drops only #temp tables (DROP TABLE) and replay queries (DROP REPLAY)", 50001, 5, 9},
      {"DROP TABLE IF #t", "Incorrect syntax near '#t'. Expected EXISTS", 102, 14, 16},
      {"CREATE TABLE #t",
       "QVQL can only create replay queries (CREATE OR ALTER REPLAY). Temp tables come from SELECT … INTO",
       50001, 7, 12},
      {"CREATE OR REPLACE REPLAY r", "Incorrect syntax near 'REPLACE'. Expected ALTER", 102, 10, 17},
      {"CREATE REPLAY r AS BEGIN SELECT 1", "Expected END to close BEGIN, but the text ends", 102, 33, 33},
      {"CREATE REPLAY r AS CREATE REPLAY s AS SELECT 1",
       "A replay query can't create another replay query", 50001, 19, 25},
      {"CREATE REPLAY r AS BEGIN CREATE OR ALTER REPLAY s AS SELECT 1 END",
       "A replay query can't create another replay query", 50001, 25, 31},
      {"CREATE REPLAY r (@a NUMBER AS SELECT 1", "Incorrect syntax near the keyword 'AS'. Expected )", 156, 27, 29},
      {"CREATE REPLAY r SELECT 1", "Incorrect syntax near the keyword 'SELECT'. Expected AS", 156, 16, 22},
      // INSERT, UPDATE, DELETE.
      {"INSERT INTO #t (order, b) VALUES (1, 2)", "Expected a column name such as [Qty]", 102, 16, 21},
      {"INSERT INTO #t ('a') VALUES (1)", "Expected a column name such as [Qty]", 102, 16, 19},
      {"INSERT #t VALUES (1)", "Incorrect syntax near '#t'. Expected INTO", 102, 7, 9},
      {"INSERT INTO #t VALUES 1", "Incorrect syntax near '1'. Expected (", 102, 22, 23},
      {"INSERT INTO #t DEFAULT VALUES", "Incorrect syntax near 'DEFAULT'. Expected SELECT, EXEC or VALUES", 102, 15, 22},
      {"INSERT INTO @v VALUES (1)", "Expected a #temp table or a dataset", 102, 12, 14},
      {"UPDATE #t SET SELECT = 1", "Expected a column such as Qty or [Unit price]", 102, 14, 20},
      {"UPDATE #t SET @x = 1", "Expected a column such as Qty or [Unit price]", 102, 14, 16},
      {"UPDATE #t SET o. = 1", "Expected a column name after the dot", 102, 17, 18},
      {"UPDATE #t SET Qty 1", "Incorrect syntax near '1'. Expected =", 102, 18, 19},
      {"UPDATE #t Qty = 1", "Incorrect syntax near 'Qty'. Expected SET", 102, 10, 13},
      {"DELETE FROM (SELECT a FROM t) AS q", "A subquery can't be the table a DELETE changes", 102, 12, 34},
      {"DELETE FROM (SELECT a FROM t) AS q JOIN u ON 1",
       "A subquery can't be the table a DELETE changes", 102, 12, 34},
      {"DELETE FROM (SELECT a FROM t) AS q JOIN u", "A join needs ON with a condition, but the text ends",
       102, 41, 41},
      {"DELETE x WHERE a", "Incorrect syntax near the keyword 'WHERE'. Expected FROM", 156, 9, 14},
  };
  // false sends the rows through parse_script_text.
  expect_refusals(std::begin(cases), std::end(cases), false);
}

TEST(ParseScript, BatchesParseApart) {
  // The four batches fail or succeed on their own: the second and third are refused, yet the
  // fourth still parses. Places count from the start of the whole script and not of the batch, so
  // they can be used on the full text as they are.
  const std::vector<Batch> batches = parse_script("SELECT 1\nGO\nSELEC 2\nGO\n\U0001F600\nGO\nPRINT 3");
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0].start, 0u);
  // The first batch runs to 9 and so keeps its newline. The GO line takes 9 to 12, which is why
  // SELEC is reported from 12 to 17.
  EXPECT_EQ(batches[0].end, 9u);
  ASSERT_TRUE(batches[0].result);
  EXPECT_EQ(dump(*batches[0].result), "SELECT 1");
  ASSERT_FALSE(batches[1].result);
  EXPECT_EQ(batches[1].result.error(),
            ScriptError::at("Incorrect syntax near 'SELEC'. Expected a statement such as SELECT",
                            102, 12, 17));
  ASSERT_FALSE(batches[2].result);
  EXPECT_EQ(batches[2].result.error().start, 23u);  // the emoji before it counts as one char
  EXPECT_EQ(batches[3].start, 29u);
  ASSERT_TRUE(batches[3].result);
  EXPECT_EQ((*batches[3].result)[0].start, 29u);
  // Blank batches are dropped, so a script of blanks and GO has none at all. An empty text given
  // to parse_script_text is still a success, with an empty list of statements.
  EXPECT_TRUE(parse_script("  \nGO\n").empty());
  auto empty = parse_script_text("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tabrix::query
