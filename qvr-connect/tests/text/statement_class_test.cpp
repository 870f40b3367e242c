/*
 * Tests classify_sql_statement, which turns a SQL text into a verdict: read, write or call with a
 * verb, or refused with a reason and a line. Tables pair a text with its expected verdict and run
 * it for the listed sources through expect_rows. SQL Server has a table of its own, because there
 * a new statement can begin without a semicolon and names and procedure calls are examined more
 * closely. The remaining tests cover the length limit, the keyword lookup, the verdict
 * constructors and the dot counter for names.
 */
#include "qvr-connect/text/statement_class.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qvr::connect {
namespace statement_class_test {

using S = tabrix::core::SourceType;
using K = StatementKind;

// All the kinds except SQL Server, which has its own rules and its own table. A new source kind
// belongs here and in the list `all` of the first test.
const std::vector<S> kOtherSources = {S::PostgreSql, S::MySql, S::Oracle, S::Odbc};

StatementClass read(std::string_view verb) { return accepted_verdict(K::Read, std::string(verb)); }
StatementClass write(std::string_view verb) { return accepted_verdict(K::Write, std::string(verb)); }
// The verb is "exec" whether the text says EXEC or EXECUTE.
StatementClass call() { return accepted_verdict(K::Call, "exec"); }
StatementClass refused(std::string_view reason, std::size_t line) { return refused_verdict(std::string(reason), line); }

// Prints the kind as its number, so a failure message shows for instance 3 for a refusal.
std::string describe(const StatementClass& c) {
  return std::to_string(static_cast<int>(c.kind)) + " verb=" + c.verb + " reason=" + c.reason +
         " line=" + std::to_string(c.line);
}

struct ClassRow {
  std::vector<S> sources;
  std::string_view text;
  StatementClass expected;
};

void expect_rows(const std::vector<ClassRow>& rows) {
  for (const ClassRow& row : rows) {
    for (S source : row.sources) {
      const StatementClass got = classify_sql_statement(source, row.text);
      // The verdicts are compared whole, so a row fails on a wrong verb, reason or line even when
      // the kind is right. The describe text supplies the fields that EXPECT_TRUE would not print.
      EXPECT_TRUE(got == row.expected) << "source " << static_cast<int>(source) << ": «" << row.text << "» gave "
                                       << describe(got);
    }
  }
}

TEST(ClassifySqlStatement, SharedStepsAndTheRulesOfTheOtherSources) {
  const std::vector<S> all = {S::SqlServer, S::PostgreSql, S::MySql, S::Oracle, S::Odbc};
  // The rows also fix which check wins when several apply. Oracle's "BEGIN NULL; END;" is refused
  // as multipleStatements, since text follows the first semicolon, while "BEGIN NULL END" gets as
  // far as the block rule. For multipleStatements the line is where the second statement starts:
  // "SELECT 1; ;\n\nSELECT 2" gives 3, as empty statements in between do not count. For selectInto
  // it is the line of the INTO. For these sources the verb of a WITH statement stays "with", even
  // if it writes.
  const std::vector<ClassRow> rows = {
      {all, "   ", refused("empty", 0)},
      {all, "", refused("empty", 0)},
      {all, "\u3000\n\t", refused("empty", 0)},
      {all, "-- note", refused("empty", 0)},
      {all, "/* a */ -- b\n", refused("empty", 0)},
      {all, ";", refused("empty", 0)},
      {all, ";;", refused("empty", 0)},
      {all, "\n\nSELECT 'x", refused("unterminated", 3)},
      {all, "SELECT 1 /* open", refused("unterminated", 1)},
      {all, "SELECT 1 /* open */; SELECT 2", refused("multipleStatements", 1)},
      {{S::MySql}, "/*!50000 DROP TABLE t */ SELECT 1", refused("executableComment", 1)},
      {{S::PostgreSql, S::Oracle, S::Odbc}, "/*!50000 DROP TABLE t */ SELECT 1", read("select")},
      {all, "SELECT 1;", read("select")},
      {all, "SELECT 1 ; ; ", read("select")},
      {all, "SELECT 1;\n-- done\n;", read("select")},
      {all, "SELECT 1;\nDELETE FROM t", refused("multipleStatements", 2)},
      {all, "SELECT 1; ;\n\nSELECT 2", refused("multipleStatements", 3)},
      {kOtherSources, "SELECT ';' FROM t", read("select")},
      {kOtherSources, "(SELECT a FROM t)", read("select")},
      {kOtherSources, "((\nSELECT a FROM t))", read("select")},
      {kOtherSources, "(((", refused("unclassified", 1)},
      {kOtherSources, "\n(1)", refused("unclassified", 2)},
      {kOtherSources, "'x'", refused("unclassified", 1)},
      {kOtherSources, "\n\n42", refused("unclassified", 3)},
      {kOtherSources, "\"select\" * FROM t", refused("unclassified", 1)},
      {{S::PostgreSql}, "WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", write("with")},
      {kOtherSources, "WITH x AS (SELECT 1) SELECT * FROM x", read("with")},
      {kOtherSources, "WITH x AS (SELECT 1)\nSELECT * INTO t2 FROM x", refused("selectInto", 2)},
      {kOtherSources, "with x as (select 1) insert into t select * from x", write("with")},
      {kOtherSources, "SELECT *\nINTO t2 FROM t", refused("selectInto", 2)},
      {kOtherSources, "SELECT a FROM t WHERE b IN (SELECT b FROM u\n INTO x)", refused("selectInto", 2)},
      {kOtherSources, "SELECT \"into\", 'into' FROM t", read("select")},
      {kOtherSources, "SELECT pg_read_file('x')", refused("fileAccess", 1)},
      {kOtherSources, "SELECT a FROM t WHERE\n(b = LOAD_FILE('/etc/passwd'))", refused("fileAccess", 2)},
      {kOtherSources, "DROP TABLE t; ", refused("ddl", 1)},
      {kOtherSources, "VACUUM", refused("administrative", 1)},
      {kOtherSources, "COPY t TO STDOUT", refused("administrative", 1)},
      {kOtherSources, "DO $$ BEGIN END $$", refused("dynamicSql", 1)},
      {kOtherSources, "EXPLAIN SELECT 1", refused("unclassified", 1)},
      {kOtherSources, "CALL p(1)", write("call")},
      {kOtherSources, "insert into t values (1)", write("insert")},
      {kOtherSources, "Update t SET a = 1", write("update")},
      {kOtherSources, "DELETE FROM t", write("delete")},
      {kOtherSources, "MERGE INTO t USING s ON (t.k = s.k) WHEN MATCHED THEN UPDATE SET a = 1", write("merge")},
      {{S::PostgreSql, S::MySql, S::Odbc}, "begin", refused("transaction", 1)},
      {kOtherSources, "SET search_path TO x", refused("set", 1)},
      {kOtherSources, "use db", refused("use", 1)},
      {kOtherSources, "GRANT SELECT ON t TO u", refused("grant", 1)},
      {kOtherSources, "DECLARE c CURSOR FOR SELECT 1", refused("block", 1)},
      {{S::Oracle}, "BEGIN NULL; END;", refused("multipleStatements", 1)},
      {{S::Oracle}, "BEGIN NULL END", refused("block", 1)},
      {{S::Oracle}, "\nEXECUTE IMMEDIATE 'x'", refused("dynamicSql", 2)},
      {{S::Oracle}, "SELECT 1 FROM dual WHERE x = 1 AND execute /* c */ immediate", refused("dynamicSql", 1)},
      {{S::MySql}, "REPLACE INTO t VALUES (1)", write("replace")},
      {{S::PostgreSql, S::Oracle, S::Odbc}, "REPLACE INTO t VALUES (1)", refused("unclassified", 1)},
      // Row locks: PostgreSQL refuses them in a read-only transaction as it refuses writes.
      {{S::PostgreSql}, "SELECT * FROM t FOR UPDATE", write("select")},
      {{S::PostgreSql}, "SELECT * FROM t FOR NO KEY UPDATE SKIP LOCKED", write("select")},
      {{S::PostgreSql}, "SELECT * FROM t for share", write("select")},
      {{S::PostgreSql}, "WITH x AS (SELECT 1) SELECT * FROM t FOR KEY SHARE", write("with")},
      {{S::PostgreSql}, "SELECT substring(a FROM 1 FOR 2) FROM t", read("select")},
      {{S::PostgreSql}, "SELECT * FROM t \"for\" share", read("select")},
      {{S::MySql, S::Oracle, S::Odbc}, "SELECT * FROM t FOR UPDATE", read("select")},
  };
  // Rows are independent, so their order has no effect on the result.
  expect_rows(rows);
}

TEST(ClassifySqlStatement, SqlServerRules) {
  const std::vector<S> ss = {S::SqlServer};
  const std::vector<ClassRow> rows = {
      {ss, "SELECT a FROM t WHERE b = 1", read("select")},
      {ss, "(SELECT 1) UNION (SELECT 2)", read("select")},
      {ss, "SELECT 1\nSELECT 2", refused("multipleStatements", 2)},
      {ss, "SELECT 1 UNION ALL SELECT 2", read("select")},
      {ss, "SELECT 1 EXCEPT (SELECT 2) INTERSECT SELECT 3", read("select")},
      {ss, "SELECT a FROM t WHERE b IN (SELECT b FROM u)", read("select")},
      {ss, "INSERT INTO t (a) SELECT a FROM u", write("insert")},
      {ss, "INSERT INTO t SELECT 1 UNION SELECT 2", write("insert")},
      {ss, "INSERT INTO t SELECT 1\nSELECT 2", refused("multipleStatements", 2)},
      {ss, "UPDATE t SET a = 1 WHERE k = 2", write("update")},
      {ss, "UPDATE t SET a = 1\nSET b = 2", refused("multipleStatements", 2)},
      {ss, "DELETE FROM t WHERE k = 1 DROP TABLE t", refused("multipleStatements", 1)},
      {ss, "DELETE t EXEC p", refused("multipleStatements", 1)},
      {ss,
       "MERGE t USING s ON t.k = s.k WHEN MATCHED THEN UPDATE SET a = s.a WHEN NOT MATCHED THEN INSERT (k) "
       "VALUES (s.k);",
       write("merge")},
      {ss, "MERGE t USING s ON t.k = s.k WHEN MATCHED THEN DELETE;", write("merge")},
      {ss, "MERGE t USING s ON t.k = s.k WHEN MATCHED THEN UPDATE SET a = 1 SET b = 2",
       refused("multipleStatements", 1)},
      {ss, "SELECT * FROM t\nWITH (NOLOCK)", refused("multipleStatements", 2)},
      {ss, "SELECT * FROM (SELECT 1 AS x) d", read("select")},
      {ss, "SELECT [select], \"insert\", 'delete' FROM t", read("select")},
      {ss, "WITH c AS (SELECT 1 AS x) SELECT x FROM c", read("select")},
      {ss, "WITH c (x) AS (SELECT 1), d AS (SELECT 2) DELETE FROM t", write("delete")},
      {ss, "WITH [c] AS (SELECT 1) UPDATE t SET a = 1", write("update")},
      {ss, "WITH XMLNAMESPACES ('u' AS p) SELECT 1", refused("unparsed", 1)},
      {ss, "WITH c AS (SELECT 1) EXEC p", refused("unparsed", 1)},
      {ss, "WITH c AS (SELECT 1", refused("unparsed", 1)},
      {ss, "WITH c AS SELECT 1", refused("unparsed", 1)},
      {ss, "SELECT * FROM db.dbo.t", refused("linkedServer", 1)},
      {ss, "SELECT * FROM\nsrv.db.dbo.t", refused("linkedServer", 2)},
      {ss, "SELECT * FROM [db].[dbo].[t]", refused("linkedServer", 1)},
      {ss, "SELECT * FROM db..t", refused("linkedServer", 1)},
      {ss, "SELECT * FROM dbo.t,\nother.dbo.u", refused("linkedServer", 2)},
      {ss, "SELECT * FROM dbo.t JOIN x.y.z ON 1 = 1", refused("linkedServer", 1)},
      {ss, "SELECT * FROM t, (SELECT 1 AS a) s,\nx.y.z", refused("linkedServer", 2)},
      {ss, "SELECT * FROM t WHERE a IN (1, 2) AND b = x.y.z", read("select")},
      {ss, "SELECT * FROM dbo.t", read("select")},
      {ss, "SELECT * FROM dbo . t", read("select")},
      {ss, "INSERT INTO a.b.c VALUES (1)", refused("linkedServer", 1)},
      {ss, "SELECT * FROM OPENROWSET(BULK 'x', SINGLE_CLOB) r", refused("externalData", 1)},
      {ss, "SELECT * FROM t WHERE a = 1 AND\nOPENQUERY(s, 'x') = 1", refused("externalData", 2)},
      {ss, "SELECT a INTO #copy FROM t", refused("selectInto", 1)},
      {ss, "(SELECT a INTO x FROM t)", refused("selectInto", 1)},
      {ss, "SELECT a FROM t WHERE b IN (SELECT b INTO x FROM u)", read("select")},
      {ss, "WITH c AS (SELECT 1 AS x) SELECT x INTO y FROM c", refused("selectInto", 1)},
      {ss, "EXEC dbo.p @a = 1", call()},
      {ss, "execute [dbo].[p] 1, 'x'", call()},
      {ss, "EXEC ('SELECT 1')", refused("dynamicSql", 1)},
      {ss, "EXEC @sql", refused("dynamicSql", 1)},
      {ss, "EXEC sp_executesql N'SELECT 1'", refused("dynamicSql", 1)},
      {ss, "EXEC dbo.[SP_EXECUTESQL] N'SELECT 1'", refused("dynamicSql", 1)},
      {ss, "EXEC master..xp_cmdshell 'dir'", refused("extendedProcedure", 1)},
      {ss, "EXEC XP_regread", refused("extendedProcedure", 1)},
      {ss, "EXEC srv.db.dbo.p", refused("linkedServer", 1)},
      {ss, "EXEC p\nAT srv", refused("linkedServer", 2)},
      {ss, "EXEC p (1, at)", call()},
      {ss, "EXEC p SELECT 1", refused("multipleStatements", 1)},
      {ss, "EXEC 5", refused("unclassified", 1)},
      {ss, "EXEC", refused("unparsed", 1)},
      {ss, "BEGIN TRAN", refused("transaction", 1)},
      {ss, "BEGIN", refused("transaction", 1)},
      {ss, "BEGIN DISTRIBUTED TRANSACTION", refused("transaction", 1)},
      {ss, "BEGIN [TRAN]", refused("block", 1)},
      {ss, "BEGIN TRY SELECT 1 END TRY", refused("block", 1)},
      {ss, "IF 1 = 1 SELECT 1", refused("block", 1)},
      {ss, "COMMIT", refused("transaction", 1)},
      {ss, "SAVE TRAN x", refused("transaction", 1)},
      {ss, "TRUNCATE TABLE t", refused("ddl", 1)},
      {ss, "DENY SELECT ON t TO u", refused("grant", 1)},
      {ss, "SET NOCOUNT ON", refused("set", 1)},
      {ss, "USE db", refused("use", 1)},
      {ss, "BULK INSERT t FROM 'x'", refused("externalData", 1)},
      {ss, "WAITFOR DELAY '00:00:05'", refused("waitfor", 1)},
      {ss, "SELECT 1 WHERE 1 = (SELECT 1 WHERE WAITFOR = 1)", refused("waitfor", 1)},
      {ss, "PRINT 'x'", refused("unparsed", 1)},
      {ss, "'x'", refused("unparsed", 1)},
      {ss, "((", refused("unparsed", 1)},
      {ss, "GO", refused("unparsed", 1)},
      {ss, "SELECT 1\nGO", refused("multipleStatements", 2)},
      {ss, "SELECT 1 AS [GO]", read("select")},
      {ss, "SELECT 1;\nSELECT 2", refused("multipleStatements", 2)},
  };
  // Three results differ from the other sources for similar text: a WITH statement takes the verb
  // of its main statement, so "WITH ... DELETE" gives "delete"; an INTO inside the parentheses of
  // a condition is not refused; and a text with no recognisable start is "unparsed" instead of
  // "unclassified".
  expect_rows(rows);
}

TEST(ClassifySqlStatement, TheLengthLimitComesBeforeLexing) {
  // An unterminated string would give "unterminated" if the text were lexed.
  for (S source : {S::SqlServer, S::PostgreSql, S::MySql}) {
    std::string at_limit = "SELECT 'é";  // 9 characters, 10 bytes
    // The 9 characters so far, the filler and the closing quote add up to exactly
    // kMaxClassifiedTextChars. Because "é" takes two bytes, the text is one byte longer than that,
    // so a limit counted in bytes would refuse it.
    at_limit.append(kMaxClassifiedTextChars - 10, 'x');
    at_limit += "'";
    // The limit is inclusive: a text of exactly this length is still classified.
    EXPECT_EQ(classify_sql_statement(source, at_limit), read("select"));
    // One character more than the limit, which is not blank, so the exception for blank texts does
    // not apply.
    std::string over = at_limit + " ";
    over.back() = 'x';
    EXPECT_EQ(classify_sql_statement(source, over), refused("unclassified", 0));
    // Blank texts of any length are empty, not too long.
    EXPECT_EQ(classify_sql_statement(source, std::string(kMaxClassifiedTextChars + 1, ' ')), refused("empty", 0));
  }
}

TEST(ClassifySqlStatement, KindWordsAndVerdicts) {
  // The lookup expects upper-case words and does no folding itself, as the nullopt for "drop"
  // below shows; a caller has to convert the word first.
  EXPECT_EQ(statement_kind_word("DROP"), "ddl");
  EXPECT_EQ(statement_kind_word("CHECKPOINT"), "administrative");
  EXPECT_EQ(statement_kind_word("SAVEPOINT"), "transaction");
  EXPECT_EQ(statement_kind_word("drop"), std::nullopt);
  // A word without an entry gives nullopt. This fits the table above, where "EXPLAIN SELECT 1"
  // ends as "unclassified" and not under a named reason.
  EXPECT_EQ(statement_kind_word("EXPLAIN"), std::nullopt);
  const StatementClass r = refused_verdict("dynamicSql", 4);
  EXPECT_EQ(r.kind, K::Refused);
  EXPECT_EQ(r.verb, "");
  EXPECT_EQ(r.line, 4u);
  const StatementClass a = accepted_verdict(K::Call, "exec");
  EXPECT_EQ(a.reason, "");
  EXPECT_EQ(a.line, 0u);
  // Fixes the numeric value, so inserting a kind before Refused or reordering the enumerators
  // fails here.
  EXPECT_EQ(static_cast<int>(K::Refused), 3);
}

TEST(CountNameDots, CountsOnlyDotsWrittenWithoutSpaces) {
  struct Row {
    std::string_view text;
    std::size_t dots;
  };
  // An empty middle part still counts, so "db..t" has two dots. A string is no part of a name,
  // which gives "'a'.b" none, and in "a.b .c" the space before the second dot leaves one.
  const std::vector<Row> rows = {{"a.b.c", 2}, {"[a].[b].[c]", 2}, {"a . b", 0}, {"a.b .c", 1},
                                 {"db..t", 2}, {"a", 0},           {"'a'.b", 0}, {"a.b.c.d", 3}};
  for (const Row& row : rows) {
    const SqlLex lex = lex_sql_text(S::SqlServer, row.text);
    // White space makes no token, so "a.b" and "a . b" give the same kinds and texts, and the
    // count has to tell them apart by where the tokens start and end. The 0 is the index of the
    // token at which the name begins.
    EXPECT_EQ(count_name_dots(lex.tokens, 0), row.dots) << row.text;
  }
}

}  // namespace statement_class_test
}  // namespace qvr::connect
