/*
 * Checks the syntax tree that the parser builds, in two respects: deep copying and source
 * positions. The copy tests dump a parsed tree to text, copy it, destroy the original and then
 * compare the copy's dump with the saved one, so the order of those steps is what gives them their
 * force. The position tests compare start and end offsets, and the text kept for a replay, with
 * values worked out from the input.
 */
#include "tabrix-query/syntax/tree.hpp"

#include <gtest/gtest.h>

#include "syntax/tree_dump.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace {

TEST(Tree, CopyOfAnExpressionOutlivesItsSource) {
  const char* formulas[] = {
      "o.[Unit price] + ROUND(x BETWEEN 1 AND 2, 2) * -y",
      "x NOT IN [1, 'a', @v] AND z IS NOT NULL OR NOT f()",
  };
  for (const char* text : formulas) {
    std::optional<Expr> source;
    source.emplace(*parse_query_formula(text));
    const std::string before = testing::dump(*source);
    const std::uint64_t start = source->start, end = source->end;
    Expr copy = copy_expr(*source);
    // Destroying the source before the copy is dumped means that a node still shared with it would
    // be read after its lifetime, instead of passing unnoticed.
    source.reset();
    EXPECT_EQ(testing::dump(copy), before) << text;
    EXPECT_EQ(copy.start, start);
    EXPECT_EQ(copy.end, end);
  }
}

TEST(Tree, CopyOfEachStatementOutlivesItsSource) {
  const char* scripts[] = {
      "SELECT DISTINCT TOP 3 a AS x, t.*, * INTO #x FROM F.Sales s LEFT JOIN (SELECT b FROM #u) q ON "
      "s.k = q.b WHERE a IN [1, 2] GROUP BY a HAVING SUM(b) > 1 ORDER BY a DESC",
      "SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3 ORDER BY 1",
      "DECLARE @n NUMBER = 5, @t TEXT LIST = ['a']; SET @n = @n + 1; EXEC f.r @a = 1, 2",
      "INSERT INTO #t (a) VALUES (1), (2); INSERT INTO #t SELECT 1; INSERT INTO #t EXEC r",
      "UPDATE t SET a = 1 FROM #t t JOIN u ON 1 WHERE b; DELETE x FROM #t x WHERE TRUE",
      "DROP TABLE IF EXISTS #t; DROP REPLAY r; PRINT 1 & 'x'",
      "CREATE OR ALTER REPLAY f.r (@a DATE = '2024-01-01') AS BEGIN SELECT @a; PRINT 2 END",
  };
  for (const char* script : scripts) {
    std::optional<std::vector<Statement>> source;
    source.emplace(*parse_script_text(script));
    const std::string before = testing::dump(*source);
    std::vector<Statement> copies;
    // Each statement is copied by itself, and the copies are dumped as one list because `before`
    // was taken from the whole script.
    for (const Statement& s : *source) copies.push_back(copy_statement(s));
    source.reset();
    EXPECT_EQ(testing::dump(copies), before) << script;
  }
}

TEST(Tree, NodePositions) {
  struct Case {
    const char* text;
    std::uint64_t start, end;
  };
  // Parentheses are never part of the node inside them; +x is x itself.
  const Case cases[] = {
      {"(a + b)", 1, 6},   {"+x", 1, 2},         {"-x", 0, 2},          {"count(*)", 0, 8},
      {"x IS NULL", 0, 9}, {"x IN (1, 2)", 0, 11}, {"x IN [1]", 0, 8},  {"'\U0001F600' & x", 0, 8},
      {"#t[a]", 0, 5},     {"NOT a", 0, 5},       {"f( a )", 0, 6},     {"x BETWEEN 1 AND 2", 0, 17},
  };
  for (const Case& c : cases) {
    auto e = parse_query_formula(c.text);
    // Stops the whole test at the first text that does not parse, since the next lines dereference
    // the result.
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->start, c.start) << c.text;
    // Ends are exclusive and count UTF-16 units, not bytes: in the emoji case the quotes take 2,
    // the emoji 2, " & " 3 and x 1, giving 8, where UTF-8 bytes would give 10.
    EXPECT_EQ(e->end, c.end) << c.text;
  }
}

TEST(Tree, StatementPositionsAndReplayTexts) {
  const std::string script =
      "CREATE REPLAY r (@from DATE = '2024-01-01') AS BEGIN\n  SELECT 1; PRINT @from\nEND; SELECT 1";
  auto statements = parse_script_text(script);
  ASSERT_TRUE(statements);
  ASSERT_EQ(statements->size(), 2u);
  const auto& replay = std::get<stmt::CreateReplay>((*statements)[0].node);
  EXPECT_EQ(replay.body_text, "SELECT 1; PRINT @from");
  // The replay's text runs through END and leaves out the semicolon after it, while the body text
  // drops BEGIN, END and the white space next to them.
  EXPECT_EQ(replay.text, script.substr(0, script.find("END") + 3));
  EXPECT_EQ((*statements)[0].start, 0u);
  EXPECT_EQ((*statements)[0].end, script.find("END") + 3);
  // Searches from the back because the replay's body holds a SELECT too.
  EXPECT_EQ((*statements)[1].start, script.rfind("SELECT"));

  auto open = parse_script_text("CREATE REPLAY r AS SELECT 1; SELECT 2; ");
  ASSERT_TRUE(open);
  const auto& body = std::get<stmt::CreateReplay>((*open)[0].node);
  // Without BEGIN the body takes in the later statements as well, so SELECT 2 belongs to the
  // replay; the last semicolon is kept and the trailing space is not, which gives the end of 38.
  EXPECT_EQ(body.text, "CREATE REPLAY r AS SELECT 1; SELECT 2;");
  EXPECT_EQ(body.body_text, "SELECT 1; SELECT 2;");
  EXPECT_EQ((*open)[0].end, 38u);

  auto empty = parse_script_text("CREATE REPLAY r AS BEGIN END");
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<stmt::CreateReplay>((*empty)[0].node).body_text, "");

  auto query = parse_script_text("(SELECT a FROM t) UNION SELECT b");
  ASSERT_TRUE(query);
  EXPECT_EQ((*query)[0].start, 0u);
  EXPECT_EQ((*query)[0].end, 32u);
  const auto& q = std::get<stmt::Query>((*query)[0].node).query;
  // The first SELECT excludes its parentheses, spanning 1 to 16, although the statement around it
  // starts at the opening one, at 0.
  EXPECT_EQ(q.first.start, 1u);
  EXPECT_EQ(q.first.end, 16u);
}

}  // namespace
}  // namespace tabrix::query
