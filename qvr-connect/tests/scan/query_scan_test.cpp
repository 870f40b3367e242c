/*
 * Checks which findings the SQL text scan reports, on which line and with which severity. The
 * first tests compare whole findings to settle order, duplicates and excerpts. The pattern tests
 * then run tables of texts through expect_pattern_lines, which looks at one pattern id at a time,
 * so a text may trigger other patterns without disturbing its row. Dialect, purpose, declared
 * names and writer names come from QueryScanInputs, and some patterns stay silent without them.
 * The last test goes one level down, to the token lists picked from the lexed text.
 */
#include "qvr-connect/scan/query_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan/scan_tokens.hpp"

namespace qvr::connect {
namespace {

using qvr::connect::Finding;
using tabrix::core::SourceType;
using Texts = std::vector<std::string>;
using Lines = std::vector<std::uint64_t>;

// One text and where the pattern under test must appear in it. Lines count from 1, and an empty
// list means that the pattern must not be reported at all.
struct QueryScanRow {
  std::string text;
  Lines lines;  // the lines of the pattern's findings, in order
};

// With these defaults two patterns stay quiet: writeInRead needs the purpose "read", and
// unparameterisedUserValue needs at least one declared name. Tests for those two have to set the
// fields themselves.
struct QueryScanInputs {
  SourceType dialect = SourceType::SqlServer;
  std::string purpose = "write";
  // Parameter names with their "@", which the text is expected to use; letter case does not matter
  // when they are looked up.
  Texts declared;
  // Names of routines that write, with or without a schema, such as "dbo.save_row" or "save_row".
  Texts writers;
};

// The lines of `pattern`'s findings (with `severity` when given) on each row's text.
void expect_pattern_lines(std::string_view pattern, std::string_view severity, const std::vector<QueryScanRow>& rows,
                          const QueryScanInputs& in = {}) {
  for (const QueryScanRow& row : rows) {
    Lines lines;
    for (const Finding& f : scan_query_text(in.dialect, row.text, in.purpose, in.declared, in.writers)) {
      if (f.pattern_id != pattern) continue;
      // A finding with another severity fails the row, yet its line is still collected. A text
      // that draws both dynamicSql severities therefore fits neither of that pattern's two tables.
      EXPECT_EQ(f.severity, severity) << row.text;
      lines.push_back(f.line);
    }
    // The vectors must match in order and length, so a line reported twice fails as well: {2, 2}
    // is not {2}.
    EXPECT_EQ(lines, row.lines) << pattern << ": " << row.text;
  }
}

// Returns the complete findings, for the tests that compare excerpts and line numbers. It passes
// no declared names and no writers.
std::vector<Finding> scan_for(std::string_view text, SourceType dialect = SourceType::SqlServer,
                              std::string_view purpose = "write") {
  return scan_query_text(dialect, text, purpose, {}, {});
}

TEST(QueryScan, FindingsAreOrderedDistinctAndCarryTheirLine) {
  // Two severities of one pattern on one line are two findings, "refuse" first; ids order a line.
  EXPECT_EQ(scan_for("SELECT a FROM t WHERE EXEC(@sql) OR name LIKE '%' + @p + '%'"),
            (std::vector<Finding>{
                {"dynamicSql", "refuse", 1, "SELECT a FROM t WHERE EXEC(@sql) OR name LIKE '%' + @p + '%'"},
                {"dynamicSql", "review", 1, "SELECT a FROM t WHERE EXEC(@sql) OR name LIKE '%' + @p + '%'"}}));
  // Both 1=1 and 2=2 qualify as a tautology beside the OR, but they share pattern, severity and
  // line and so collapse into one finding. The quote inside the comment gives the other one, and
  // "commentTrick" sorts before "tautology".
  EXPECT_EQ(scan_for("SELECT 1 WHERE 1=1 OR 2=2 -- it's\r\nAND x"),
            (std::vector<Finding>{{"commentTrick", "review", 1, "SELECT 1 WHERE 1=1 OR 2=2 -- it's"},
                                  {"tautology", "review", 1, "SELECT 1 WHERE 1=1 OR 2=2 -- it's"}}));
  // Two occurrences on one line are one finding; lines order the set whatever the detector order.
  EXPECT_EQ(scan_for("SELECT pg_sleep(1), pg_sleep(2)\nFROM t\nUNION SELECT NULL, NULL"),
            (std::vector<Finding>{{"timing", "refuse", 1, "SELECT pg_sleep(1), pg_sleep(2)"},
                                  {"unionProbe", "review", 3, "UNION SELECT NULL, NULL"}}));
  EXPECT_TRUE(scan_for("").empty());
  EXPECT_TRUE(scan_for("  \n -- nothing here\n/* or here */ ").empty());
  EXPECT_TRUE(scan_for("SELECT a, b FROM dbo.t WHERE a = @a ORDER BY b").empty());
}

TEST(QueryScan, ExcerptsAreTrimmedLinesOfAtMost200Characters) {
  // The 30 leading spaces must go before the cut is made. "SELECT pg_sleep(1) " has 19 characters,
  // so 181 of the 250 x's fit; cutting first would leave 170 characters of text.
  const std::string long_line = std::string(30, ' ') + "SELECT pg_sleep(1) " + std::string(250, 'x');
  const auto findings = scan_for("SELECT 1\r\n" + long_line + "\r\nFROM t", SourceType::PostgreSql);
  // Stops the test here when nothing was found, since the next lines read the first element.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].line, 2u);
  EXPECT_EQ(findings[0].excerpt, ("SELECT pg_sleep(1) " + std::string(250, 'x')).substr(0, 200));

  // Cut by characters, never inside one: 250 three-byte characters keep 200 of them.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xE2\x82\xAC";
  const auto cut = scan_for("SELECT pg_sleep(1) -- " + wide);
  ASSERT_EQ(cut.size(), 1u);
  // The prefix takes 22 one-byte characters, which leaves room for 178 wide ones: 200 characters,
  // but 22 + 534 = 556 bytes.
  EXPECT_EQ(cut[0].excerpt, ("SELECT pg_sleep(1) -- " + wide).substr(0, 22 + 178 * 3));

  // "\r\n" never leaves a "\r"; a lone "\r" starts no line.
  const auto crlf = scan_for("SELECT 1\r\nWAITFOR DELAY '0:0:5'\r\n");
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0].line, 2u);
  EXPECT_EQ(crlf[0].excerpt, "WAITFOR DELAY '0:0:5'");
  const auto lone = scan_for("SELECT 1\rWAITFOR DELAY '0:0:5'\nx");
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].line, 1u);
  EXPECT_EQ(lone[0].excerpt, "SELECT 1\rWAITFOR DELAY '0:0:5'");
}

// The severity is compared whole and with its case, so "REFUSE" does not count, and neither does
// an empty list. One match at any position is enough; here it comes second.
TEST(QueryScan, HasRefusalNeedsExactlyRefuse) {
  EXPECT_FALSE(has_refusal({}));
  const std::vector<Finding> mild{{"a", "review", 1, ""}, {"b", "warn", 2, ""}, {"c", "REFUSE", 3, ""}};
  EXPECT_FALSE(has_refusal(mild));
  const std::vector<Finding> refused{{"a", "review", 1, ""}, {"b", "refuse", 2, ""}};
  EXPECT_TRUE(has_refusal(refused));
}

// In plain code a semicolon matters once something other than another semicolon follows, even a
// lone ")", so trailing semicolons pass. Inside a comment or string the bar is higher: a whole
// statement word must follow, which is why DROPPED and select_x are left alone. A bracketed name
// is not looked into.
TEST(QueryScan, StackedStatements) {
  expect_pattern_lines("stackedStatement", "refuse",
                       {
                           {"SELECT 1;", {}},
                           {"SELECT 1;;", {}},
                           {"SELECT 1;\n ; \n", {}},
                           {"SELECT 1;\nSELECT 2; SELECT 3", {2}},
                           {"SELECT 1; )", {1}},
                           {"SELECT 1 -- x; DROP TABLE t", {1}},
                           {"SELECT 1\n\n\n/* a\n;\n\n drop table t */", {5}},
                           {"SELECT 1\n\n\n/* a;\n\n drop table t */", {4}},
                           {"SELECT 1 -- x; DROPPED", {}},
                           {"SELECT 1 -- x; drop", {1}},
                           {"SELECT 'a; SELECT'", {1}},
                           {"SELECT [a; SELECT]", {}},
                           {"SELECT 'a;\tExEcUtE x'", {1}},
                           {"SELECT 'a;select_x'", {}},
                           // Unicode lower case: the Kelvin sign is "k"; "İ" lowers to two characters.
                           {"SELECT 'a; ROLLBAC\u212A'", {1}},
                           {"SELECT 'a; \u0130NSERT'", {}},
                       });
}

// A comment is reported for a quote, for AND or OR followed by a full comparison, for a nested
// opening, or for a missing end; a closing mark without an opening counts too. The word must stand
// alone and the operator must be in one piece, so "band x = 1" and "x ! = 1" give nothing.
TEST(QueryScan, CommentTricks) {
  expect_pattern_lines("commentTrick", "review",
                       {
                           {"SELECT a -- it's", {1}},
                           {"SELECT a /* x\nit's */", {2}},
                           {"SELECT a /* and x = 1 */", {1}},
                           {"SELECT a -- OR [a].b<>2", {1}},
                           {"SELECT a -- or\n", {}},
                           {"SELECT a /*\n\n or x != 2 */", {3}},
                           {"SELECT a /* and x */", {}},
                           {"SELECT a -- x or=1", {}},
                           {"SELECT a -- band x = 1", {}},
                           {"SELECT a -- and x ! = 1", {}},
                           {"SELECT 1 */", {1}},
                           {"SELECT 2 * /3", {}},
                           {"SELECT 1 /* open\n and more", {1}},
                           {"SELECT 1 /* a /* it's */ b */", {1}},
                           {"SELECT 1\n/* a /* b */\n c */", {2}},
                       });
}

// EXEC counts when a variable or parenthesis follows it, not when it names a procedure or ends the
// text. The word sp_executesql counts when bare, but not when quoted, bracketed or in a comment.
// EXECUTE and IMMEDIATE may be on separate lines, and the finding goes to the line of EXECUTE.
TEST(QueryScan, DynamicSql) {
  expect_pattern_lines("dynamicSql", "refuse",
                       {
                           {"EXEC(@sql)", {1}},
                           {"EXEC @sql", {1}},
                           {"EXECUTE @@x", {1}},
                           {"exec sp_executesql N'SELECT 1'", {1}},
                           {"EXEC dbo.proc", {}},
                           {"SELECT 1 EXEC", {}},
                           {"SELECT 'sp_executesql' -- sp_executesql", {}},
                           {"EXEC [sp_executesql] 'x'", {}},
                           {"PREPARE s FROM @q", {1}},
                           {"PREPARE s AS SELECT 1", {}},
                           {"BEGIN\n EXECUTE\n  immediate 'DROP TABLE t'; END;", {2}},
                           {"SELECT 'EXECUTE IMMEDIATE'", {}},
                       });
  expect_pattern_lines("dynamicSql", "review",
                       {
                           {"SELECT * FROM t WHERE name LIKE '%' + @p + '%'", {1}},
                           {"SELECT * FROM t WHERE name LIKE CONCAT('%', @p)", {1}},
                           {"SELECT * FROM t WHERE name LIKE '%' || @p", {1}},
                           {"SELECT * FROM t WHERE name LIKE '%' + col", {}},
                           {"SELECT * FROM t WHERE name LIKE @p", {}},
                           {"SELECT * FROM t WHERE name LIKE 'a' OR x = '%' + @p", {}},
                           {"SELECT * FROM t WHERE (name LIKE 'a') + @p", {}},
                           {"SELECT * FROM t WHERE name LIKE ('a' OR '%' + @p)", {1}},
                           {"SELECT * FROM t WHERE name LIKE 'a' OFF\u017FET x = '%' + @p", {}},
                           {"SELECT * FROM t WHERE a LIKE\n b LIKE '%' + @p", {1, 2}},
                           {"SELECT * FROM t WHERE a LIKE (b LIKE 'x') + @p + 'y'\n OR c LIKE '%' + d", {1}},
                       });
}

// A comparison of two equal operands counts when an OR stands on either side, even through
// parentheses; with AND it does not. The line is that of the comparison, not of the OR.
TEST(QueryScan, Tautologies) {
  // Equality depends on the operand: numbers by value (1, 1.0 and 1e0 match), names without regard
  // to case or brackets, strings with their case but without the N prefix. NULL, dotted names,
  // calls and longer expressions are left out, so 1 = 1 + 1 must not be read as 1 = 1.
  expect_pattern_lines("tautology", "review",
                       {
                           {"WHERE 1=1 OR x=2", {1}},
                           {"WHERE x=2 OR 1=1", {1}},
                           {"WHERE x=2 OR (1=1)", {1}},
                           {"WHERE x=2 OR ((1=1))", {1}},
                           {"WHERE x=2 OR 'a'='a'", {1}},
                           {"WHERE x=2 OR N'a' = 'a'", {1}},
                           {"WHERE x=2 OR @p = @p", {1}},
                           {"WHERE x=2 OR 1 = 1.0", {1}},
                           {"WHERE x=2 OR 1 = 1e0", {1}},
                           {"WHERE x=2 OR a = A", {1}},
                           {"WHERE x=2 OR [\u00C4b] = \u00E4B", {1}},
                           {"WHERE x=2 OR 0x1F = 0x1f", {1}},
                           {"WHERE x=2\n OR\n 1=1", {3}},
                           {"WHERE 1=1 AND x=2", {}},
                           {"WHERE x=2 OR NULL = NULL", {}},
                           {"WHERE x=2 OR t.a = t.a", {}},
                           {"WHERE x=2 OR 1 = 1 + 1", {}},
                           {"WHERE x=2 OR f(1) = f(1)", {}},
                           {"WHERE x=2 OR 'a' = 'A'", {}},
                           {"WHERE 1 = 2 OR x=2", {}},
                       });
}

// Three shapes count in the SELECT after a UNION: reading a system catalogue, even in a subquery;
// a list of two or more NULLs; and a list of plain literals from DUAL. A single NULL, an empty
// list or a parenthesised literal is not enough. The finding carries the line of the UNION.
TEST(QueryScan, UnionProbes) {
  expect_pattern_lines("unionProbe", "review",
                       {
                           {"SELECT a FROM t UNION SELECT name FROM sys.objects", {1}},
                           {"SELECT a FROM t UNION ALL SELECT table_name FROM information_schema.tables", {1}},
                           {"SELECT a FROM t\nUNION SELECT a FROM t WHERE x IN (SELECT b FROM pg_catalog.pg_class)", {2}},
                           {"SELECT a FROM t UNION SELECT a FROM t", {}},
                           {"SELECT a FROM t UNION (SELECT name FROM sys.objects)", {}},
                           {"SELECT a FROM t UNION SELECT NULL, NULL", {1}},
                           {"SELECT a FROM t UNION SELECT NULL, NULL, NULL FROM t", {1}},
                           {"SELECT a FROM t UNION SELECT NULL FROM t", {}},
                           {"SELECT a FROM t UNION SELECT 1, 'a' FROM DUAL", {1}},
                           {"SELECT a FROM t UNION SELECT -1 FROM dual", {1}},
                           {"SELECT a FROM t UNION SELECT col FROM DUAL", {}},
                           {"SELECT a FROM t UNION SELECT FROM DUAL", {}},
                           {"SELECT a FROM t\nUNION SELECT NULL, NULL\nUNION DISTINCT SELECT NULL, NULL FROM t", {2, 3}},
                           {"SELECT a FROM t UNION SELECT a FROM t\nUNION SELECT NULL, NULL", {2}},
                           {"SELECT a FROM (SELECT a FROM t UNION SELECT b FROM u) x, sys.objects", {}},
                           {"SELECT 1\nUNION SELECT a FROM (SELECT b FROM t\nUNION SELECT NULL, NULL) x", {3}},
                           {"SELECT 1 UNION SELECT 'a', (1) FROM dual", {}},
                       });
}

// Besides certain routine names and file or program access, a table name of three or more parts
// counts, and db..t has three with the middle one empty. It must be written without spaces and
// stand where a table is expected: after FROM or INTO, or after a comma in the FROM list.
TEST(QueryScan, SystemAccess) {
  // WHERE and ON end the FROM list, so a dotted name after a later comma is not taken for a table.
  // In the list that runs over two lines, the finding has the line of the name, 3.
  expect_pattern_lines("systemAccess", "refuse",
                       {
                           {"EXEC xp_cmdshell 'dir'", {1}},
                           {"EXEC sp_OACreate 'x', @o OUT", {1}},
                           {"SELECT * FROM OPENROWSET('SQLNCLI', 'x', 'SELECT 1')", {1}},
                           {"SELECT pg_read_file('x')", {1}},
                           {"SELECT * FROM srv.db.dbo.t", {1}},
                           {"SELECT * FROM db..t", {1}},
                           {"INSERT INTO a.b.c VALUES (1)", {1}},
                           {"SELECT *\nFROM a,\n b.c.d", {3}},
                           {"SELECT * FROM dbo.t", {}},
                           {"SELECT a.b.c FROM t", {}},
                           {"SELECT * FROM a WHERE x = 1, b.c.d", {}},
                           {"SELECT * FROM db . dbo . t", {}},
                           {"SELECT * FROM a JOIN b ON x = 1, c.d.e", {}},
                           {"BULK INSERT t FROM 'f'", {1}},
                           {"SELECT 1\nCOPY t FROM PROGRAM 'cmd'", {2}},
                           {"COPY t TO PROGRAM 'cmd'", {1}},
                           {"COPY t FROM '/tmp/x'", {}},
                           {"SELECT a INTO OUTFILE '/tmp/x' FROM t", {1}},
                           {"SELECT a FROM t WHERE b = 'xp_cmdshell'", {}},
                       });
  // For Oracle an "@" attached to the table name makes it a remote table; after a space it does
  // not.
  expect_pattern_lines("systemAccess", "refuse",
                       {
                           {"SELECT * FROM t@remote", {1}},
                           {"SELECT * FROM t @remote", {}},
                       },
                       {.dialect = SourceType::Oracle, .purpose = "write", .declared = {}, .writers = {}});
}

// A sleep function counts when a parenthesis follows, with or without a space, so sleep_time and
// "sleep 5" pass. WAITFOR may have its DELAY or TIME on the next line and is still reported on its
// own.
TEST(QueryScan, Timing) {
  expect_pattern_lines("timing", "refuse",
                       {
                           {"WAITFOR DELAY '0:0:5'", {1}},
                           {"WAITFOR\nTIME '10:00'", {1}},
                           {"SELECT pg_sleep(5)", {1}},
                           {"SELECT sleep (5)", {1}},
                           {"SELECT BENCHMARK(1000000, MD5('a'))", {1}},
                           {"SELECT DBMS_LOCK.SLEEP(5) FROM dual", {1}},
                           {"SELECT dbms_session . sleep(5) FROM dual", {1}},
                           {"SELECT sleep_time FROM t", {}},
                           {"SELECT sleep 5", {}},
                           {"SELECT 'pg_sleep(5)'", {}},
                       });
}

// Three numeric character calls in a row are the threshold, joined by "+", "||" or the commas of
// CONCAT; two, as in CHAR(13) + CHAR(10), are ordinary. A string between them breaks the run, and
// the row with a minus expects nothing although three joined calls follow it. A run is reported
// once, on the line of its first call.
TEST(QueryScan, Obfuscation) {
  // A bare hex literal needs four bytes or more, and one made of control codes passes. Directly
  // inside CAST or CONVERT a single byte is enough, though not within parentheses of its own. A
  // "%" counts with two hex digits attached, so "10 %2" is plain arithmetic. An empty block
  // comment counts when it alone splits a word.
  expect_pattern_lines("obfuscation", "refuse",
                       {
                           {"SELECT CHAR(65)+CHAR(66)+CHAR(67)", {1}},
                           {"SELECT CONCAT(CHAR(65), CHR(66), NCHAR(67))", {1}},
                           {"SELECT CHAR(65) || CHR(66) || CHAR(67)", {1}},
                           {"SELECT CHAR(13) + CHAR(10)", {}},
                           {"SELECT CHAR(65)+CHAR(66)+'x'+CHAR(67)", {}},
                           {"SELECT CHAR(x)+CHAR(y)+CHAR(z)", {}},
                           {"SELECT CHAR(65)+CHAR(66)+CHAR(67)+CHAR(68)+CHAR(69)+CHAR(70)", {1}},
                           {"SELECT 1,\n CHAR(65)+\nCHAR(66)+CHAR(67)", {2}},
                           {"SELECT CHAR(65) - CHAR(66)+CHAR(67)+CHAR(68)", {}},
                           {"SELECT 0x41424344", {1}},
                           {"SELECT 0x414243", {}},
                           {"SELECT 0x0102030405", {}},
                           {"SELECT 0xABC", {}},
                           {"SELECT 0x20202020", {1}},
                           {"SELECT X'41424344'", {1}},
                           {"SELECT x'41424344'", {1}},
                           {"SELECT '41424344'", {}},
                           {"SELECT UNHEX('41')", {1}},
                           {"SELECT from_base64(col)", {1}},
                           {"SELECT CAST(\n0x41 AS CHAR(1))", {2}},
                           {"SELECT CONVERT(VARCHAR(10), 0x41)", {1}},
                           {"SELECT CAST((0x41) AS INT)", {}},
                           {"SELECT CAST(CAST(\n0x41 AS INT) AS CHAR(1)), (0x42)", {2}},
                           {"SELECT CAST(41 AS INT)", {}},
                           {"SELECT\n %41", {2}},
                           {"SELECT 10 % 2", {}},
                           {"SELECT 10 %2", {}},
                           {"SELECT '%41'", {}},
                           {"SELECT %4A", {1}},
                           {"SEL/**/ECT 1", {1}},
                           {"SELECT /**/ x", {}},
                           {"SEL--x\nECT 1", {}},
                           {"SEL/**//**/ECT 1", {}},
                       });
}

TEST(QueryScan, UnparameterisedUserValues) {
  // No row of the first table mentions @p2, and that unused name is what turns the pattern on.
  const QueryScanInputs one_unused{.dialect = SourceType::SqlServer, .purpose = "write", .declared = {"@p1", "@p2"}, .writers = {}};
  expect_pattern_lines("unparameterisedUserValue", "warn",
                       {
                           {"SELECT a FROM t WHERE id = @p1 AND\n name = 'x'", {2}},
                           {"SELECT a FROM t WHERE 'x' = name", {1}},
                           {"SELECT a FROM t WHERE [name] <> 'x'", {1}},
                           {"SELECT a FROM t WHERE name LIKE 'a%'", {1}},
                           {"SELECT a FROM t WHERE name >= 10", {1}},
                           {"SELECT a FROM t WHERE name = N'x'", {1}},
                           {"SELECT a FROM t WHERE name = other", {}},
                           {"SELECT a FROM t WHERE flag = TRUE", {}},
                           {"SELECT a FROM t WHERE NULL = 'x'", {}},
                           {"SELECT a FROM t WHERE 1 = 1", {}},
                           {"SELECT a FROM t WHERE name IS NULL", {}},
                           {"SELECT a FROM t WHERE qty = -1", {}},
                       },
                       one_unused);
  // The text still compares a column with a literal, but both declared names are used, @P2 in
  // another case, so nothing is reported.
  expect_pattern_lines("unparameterisedUserValue", "warn",
                       {
                           {"SELECT a FROM t WHERE id = @p1 AND x = @P2 AND name = 'x'", {}},
                       },
                       one_unused);
  // With no declared names there is nothing left unused, and the same comparison passes.
  expect_pattern_lines("unparameterisedUserValue", "warn", {{"SELECT a FROM t WHERE name = 'x'", {}}});
}

TEST(QueryScan, WritesInReads) {
  const QueryScanInputs read{.dialect = SourceType::SqlServer, .purpose = "read", .declared = {}, .writers = {}};
  expect_pattern_lines("writeInRead", "review",
                       {
                           {"SELECT a\nINTO t2 FROM t", {2}},
                           {"SELECT a FROM t", {}},
                           {"SELECT 'into' FROM [into]", {}},
                       },
                       read);
  // The purpose must be exactly "read". The text holds both a SELECT INTO and a listed writer, so
  // either half of the check would show up if another spelling were accepted.
  for (const char* purpose : {"Read", "write", "READ", ""}) {
    const QueryScanInputs other{.dialect = SourceType::SqlServer, .purpose = purpose, .declared = {}, .writers = {"dbo.save_row"}};
    expect_pattern_lines("writeInRead", "review", {{"SELECT a INTO t2 FROM t; EXEC dbo.save_row 1", {}}}, other);
  }
  // A listed routine counts when it is run, that is after EXEC or CALL or with a parenthesis
  // behind it; as a mere column it does not. Case and brackets are ignored, but the schema must be
  // there: save_row(1) is not dbo.save_row.
  const QueryScanInputs qualified{.dialect = SourceType::SqlServer, .purpose = "read", .declared = {}, .writers = {"dbo.save_row"}};
  expect_pattern_lines("writeInRead", "review",
                       {
                           {"EXEC dbo.save_row 1", {1}},
                           {"SELECT x,\n dbo.save_row(1)", {2}},
                           {"CALL DBO.SAVE_ROW()", {1}},
                           {"SELECT [dbo].[save_row](1)", {1}},
                           {"SELECT dbo.SAVE_ROW (1)", {1}},
                           {"SELECT save_row(1)", {}},
                           {"SELECT dbo.save_row FROM t", {}},
                       },
                       qualified);
  // Case is ignored beyond ASCII too, while the accent still matters: AMTER is a different name.
  const QueryScanInputs unicode{.dialect = SourceType::SqlServer, .purpose = "read", .declared = {}, .writers = {"dbo.\u00C4mter"}};
  expect_pattern_lines("writeInRead", "review", {{"SELECT DBO.\u00E4MTER(1)", {1}}, {"SELECT DBO.AMTER(1)", {}}}, unicode);
  // The three-part name and the unclosed bracket must not keep save_row from being recognised. A
  // writer listed without a schema matches the bare name alone, so x.save_row(1) is not reported.
  const QueryScanInputs bare{.dialect = SourceType::SqlServer, .purpose = "read", .declared = {}, .writers = {"a.b.c", "save_row", "[bad"}};
  expect_pattern_lines("writeInRead", "review",
                       {
                           {"save_row(1)", {1}},
                           {"SELECT save_row(1)", {1}},
                           {"EXEC save_row", {1}},
                           {"SELECT x.save_row(1)", {}},
                           {"SELECT save_row FROM t", {}},
                       },
                       bare);
}

TEST(ScanTokens, ListsPickTheirTokensInOrder) {
  // The lexed text has five lines: a comment, the variables, INTO, the first OPENROWSET, and a
  // last line that repeats the word as comment, string, bracketed name and plain word. The line
  // numbers below follow from this layout.
  const SqlLex lex = lex_sql_text(SourceType::SqlServer,
                                  "-- only\nSELECT @UserId, @USERID, @@ROWCOUNT, 'into'\n INTO [into] FROM\n"
                                  "OPENROWSET, x\n/* OPENROWSET */ 'openrowset' [openrowset] openrowset");
  const PartedTokens parted = tokens_without_comments(lex.tokens);
  ASSERT_EQ(parted.comments.size(), 2u);
  // The split loses no token: the two comments and the rest add up to the full list.
  EXPECT_EQ(parted.significant.size() + 2, lex.tokens.size());
  // Both spellings of the name are kept as two lower-case entries, and @@ROWCOUNT is not among
  // them.
  EXPECT_EQ(at_name_texts_lowercase(parted.significant), (Texts{"@userid", "@userid"}));
  EXPECT_EQ(into_word_lines(parted.significant), (std::vector<std::size_t>{3}));
  // The list holds the word in two cases, yet each matching token gives its line once: 4, and 5
  // for the plain word at the end.
  const Texts words{"nothing", "openrowset", "OPENROWSET"};
  EXPECT_EQ(word_lines_in_list(parted.significant, words), (std::vector<std::size_t>{4, 5}));
  EXPECT_TRUE(tokens_without_comments(lex_sql_text(SourceType::SqlServer, "-- a\n/* b */").tokens).significant.empty());
}

}  // namespace
}  // namespace qvr::connect
