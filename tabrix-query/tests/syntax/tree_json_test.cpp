/*
 * Checks that a syntax tree survives being written as JSON and read back, and that the reader
 * refuses bad input with exact messages. Two tests send the scripts of kScripts through parser,
 * writer and reader, one of them with a Python rewrite in between. The table tests give
 * handwritten JSON to read_back, which turns success or failure into one string for expect_reads
 * to compare. The reader also takes the script: it checks node positions against it and takes the
 * text of a replay query from it, so a tree has to be paired with a script that fits it.
 */
#include "tabrix-query/syntax/tree_json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/tree_dump.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace {

using testing::dump;

// Scripts of every statement form and every node the parser builds (the parser tests' scripts).
constexpr std::string_view kScripts[] = {
    "SELECT * FROM Sales",
    "select 1; SELECT 2",
    "select top (10) [Region], sum(Qty) as Total from Finance.Sales s where Qty > 0 group by [Region] "
    "having sum(Qty) > 1 order by Total desc, [Region]",
    "SELECT a FROM t UNION ALL SELECT a FROM u ORDER BY a",
    "(SELECT a FROM t) EXCEPT (SELECT a FROM u)",
    "SELECT 1 UNION SELECT 2 EXCEPT SELECT 3",
    "SELECT DISTINCT ALL TOP 3 a INTO #x FROM t",
    "SELECT t.*, #tmp.*, [My table].* FROM t",
    "SELECT Qty Total, Qty AS Total, Qty [Grand total], Qty 'Grand total' FROM t",
    "SELECT a FROM x LEFT OUTER JOIN y ON x.k = y.k FULL JOIN z ON 1 INNER JOIN w ON 2 JOIN v ON 3",
    "SELECT a FROM (SELECT a FROM t) s",
    "SELECT a FROM ((SELECT a FROM t)) AS s",
    "SELECT a FROM [Finance].[Sales]",
    "SELECT a FROM 'Sales 2024'",
    "SELECT a FROM #t AS x",
    "SELECT -2 ^ 2, NOT a = 1 AND b, a & b + c, a != b, a == b, x NOT BETWEEN 1 AND 2, x is not null",
    "SELECT x IN (1, 2), x NOT IN @list, 'it''s', TRUE, FALSE, 1.5e3, IF(a > 1, 'x', 'y'), o.Qty, "
    "'My dataset'[Qty], #step1[Qty]",
    "SELECT a FROM t ORDER BY a DESC",
    "DECLARE @n NUMBER = 5, @tags TEXT LIST = ['a', 'b']",
    "declare @d date list, @b Boolean",
    "SET @x = [1, 2]",
    "SET @x = 1 + 2",
    "PRINT [Qty]",
    "EXEC Sales.[Monthly totals] @from = '2024-01-01', 5",
    "EXEC r @a = [1, 2], [3]",
    "PRINT 1; EXEC r",
    "CREATE REPLAY r AS BEGIN EXEC s 1 END",
    "DROP TABLE IF EXISTS #t",
    "DROP TABLE #t",
    "DROP REPLAY IF EXISTS f.r",
    "CREATE REPLAY r @from DATE, @to DATE AS SELECT 1",
    "CREATE REPLAY r (@from DATE = '2024-01-01') AS BEGIN SELECT 1; PRINT @from END; SELECT 1",
    "CREATE OR ALTER REPLAY f.r () AS BEGIN END",
    "CREATE REPLAY r AS BEGIN DROP REPLAY x END",
    "INSERT INTO #t VALUES (1, 'a'), (2, 'b')",
    "INSERT INTO #t ([Unit price], Qty) VALUES (1.5, 2)",
    "INSERT INTO #t (a) (SELECT a FROM u)",
    "INSERT INTO #t EXEC monthly @year = 2024",
    "INSERT INTO Sales VALUES (1)",
    "UPDATE #t SET Qty = Qty + 1, [Unit price] = 2 WHERE Qty > 0",
    "UPDATE t SET t.Qty = s.Qty FROM #t AS t JOIN #s AS s ON t.id = s.id",
    "UPDATE f.t SET o[Qty] = 1, #t[Qty] = 2, #t.[Qty] = 3",
    "DELETE FROM #t WHERE Qty = 0",
    "DELETE FROM #t AS x JOIN #k AS k ON x.id = k.id",
    "DELETE x FROM #t AS x WHERE a",
    "SELECT '𝄞' AS clef, [Qty] FROM t",
};

// Statement positions, those of replay bodies included: the dump leaves them out.
std::string statement_positions(const std::vector<Statement>& statements) {
  // A replay at 0..30 whose body holds one statement at 20..28 gives "0..30 (20..28 ) ". The
  // spaces are not trimmed, which does no harm since the strings are just compared with each
  // other.
  std::string out;
  for (const Statement& s : statements) {
    out += std::to_string(s.start) + ".." + std::to_string(s.end) + " ";
    // The parentheses keep a statement of a body from looking like a neighbour of the replay
    // itself, so a statement that moved into or out of a body changes the string. Positions of
    // expressions and tables are not collected here.
    if (const auto* replay = std::get_if<stmt::CreateReplay>(&s.node))
      out += "(" + statement_positions(replay->body) + ") ";
  }
  return out;
}

// Three comparisons back each other up. The dump and the positions come straight from the trees
// and do not pass through the writer, so they catch a member that the writer drops and the reader
// then fills with its default; comparing the two JSON texts alone would miss that.
TEST(TreeJson, ParsedTreesReadBackEqual) {
  for (std::string_view script : kScripts) {
    auto parsed = parse_script_text(script);
    // An assertion ends the whole test at the first script that does not parse, because the lines
    // below dereference the result. The streamed script tells which one it was.
    ASSERT_TRUE(parsed) << script << ": " << parsed.error().message;
    const std::string text = write_statements_json(*parsed);
    // The source text is built from the very script that was parsed. With another one the
    // positions could fall outside it, and the text of a replay query would be cut from the wrong
    // script.
    auto read = read_statements_json(text, build_source_text(script));
    ASSERT_TRUE(read) << script << ": " << read.error().to_string() << "\n" << text;
    // These are expectations, not assertions, so after a mismatch the remaining scripts are still
    // checked.
    EXPECT_EQ(dump(*read), dump(*parsed)) << script;
    EXPECT_EQ(statement_positions(*read), statement_positions(*parsed)) << script;
    // Writing the tree that was read must give the same text again. This covers what the dump and
    // the statement positions leave out, such as the positions of nested expressions.
    EXPECT_EQ(write_statements_json(*read), text) << script;
  }
}

// Another JSON implementation rewrites each tree with every object's members reversed ("kind"
// last): order of members must not matter.
TEST(TreeJson, MemberOrderDoesNotMatter) {
  // The empty program exits with 0 wherever python3 can be run. Otherwise the test is skipped and
  // not failed, as the interpreter is a tool of the test and no part of what is tested.
  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 is missing";
  const char* reverse =
      "import json,sys\n"
      "def r(v):\n"
      "  if isinstance(v, dict): return dict(reversed([(k, r(x)) for k, x in v.items()]))\n"
      "  if isinstance(v, list): return [r(x) for x in v]\n"
      "  return v\n"
      "for line in sys.stdin: print(json.dumps(r(json.loads(line))))\n";
  // Holds the writer's texts in the order of kScripts, so that one index finds the script, its
  // text and its line in the output file.
  std::vector<std::string> texts;
  const std::string in = ::testing::TempDir() + "tree_json_in.jsonl";
  const std::string out = ::testing::TempDir() + "tree_json_out.jsonl";
  {
    // The stream lives in its own block so that it is closed, and its buffer written out, before
    // Python opens the file.
    std::ofstream f(in);
    for (std::string_view script : kScripts) {
      auto parsed = parse_script_text(script);
      ASSERT_TRUE(parsed) << script;
      texts.push_back(write_statements_json(*parsed));
      // One tree goes on each line, which the Python loop relies on: a line break inside a tree
      // would split it into two invalid pieces.
      f << texts.back() << "\n";
    }
  }
  const std::string command = "python3 -c '" + std::string(reverse) + "' < " + in + " > " + out;
  // The status is that of the Python program, which ends with an error on any line it can't parse.
  // So this also shows that another JSON parser accepts what the writer produced.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream f(out);
  std::string reversed;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The program prints one line for each line it reads, in the same order, so line i belongs to
    // script i. A missing line stops the test here.
    ASSERT_TRUE(std::getline(f, reversed)) << kScripts[i];
    // Guards the test itself: if the line came back unchanged, reading it would prove nothing
    // about the order of members.
    ASSERT_NE(reversed, texts[i]) << kScripts[i];
    auto read = read_statements_json(reversed, build_source_text(kScripts[i]));
    ASSERT_TRUE(read) << kScripts[i] << ": " << read.error().to_string() << "\n" << reversed;
    // The tree keeps no trace of the order in which its members were read, so writing it restores
    // the writer's own order and the original text exactly.
    EXPECT_EQ(write_statements_json(*read), texts[i]) << kScripts[i];
  }
}

// One row of a table test. The script is not part of the row: a whole table shares the one given
// to expect_reads.
struct ReadCase {
  std::string_view json;
  std::string_view want;  ///< the statements written back, or "error: " and the error's text
};

std::string read_back(std::string_view json, std::string_view script) {
  auto read = read_statements_json(json, build_source_text(script));
  if (!read) return "error: " + read.error().to_string();
  return write_statements_json(*read);
}

void expect_reads(std::span<const ReadCase> cases, std::string_view script) {
  // Every row is checked even after a failure, and the streamed JSON identifies the row that
  // failed.
  for (const ReadCase& c : cases) EXPECT_EQ(read_back(c.json, script), c.want) << c.json;
}

// One hundred ASCII characters, so an offset means the same in bytes, characters and UTF-16 units.
// It is no script that would run; the reader needs it just as the text that positions refer to. An
// end of 100 is the last one allowed, and 101 is refused.
constexpr std::string_view kLongScript =
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789";

// The wanted side is the writer's full form whatever shorthand was read: the tag first, left out
// members present with their defaults, and numbers written like 1.0. In the array form the
// elements after the tag fill the members in their order. So ["print",["text","a",1,2],4,9] is a
// text "a" at 1..2 inside a print statement at 4..9.
TEST(TreeJson, NodeForms) {
  // A tag given as an index counts the variants from 0. In a replay body 3 is exec, after query,
  // declare and setVariable; for a target 2 is alias, after temp and dataset. The replay there has
  // position 0..0, which covers nothing of the script, so its text comes back empty. In the two
  // array cases the minus at 17 touches the number at 18 and counts as a plain value, while the
  // minus at 4 and the number at 6 leave a gap.
  const ReadCase cases[] = {
      // The tag anywhere; positions default to 0.
      {R"([{"start":0,"end":3,"kind":"print","expr":{"value":1,"kind":"number"}}])",
       R"([{"kind":"print","expr":{"kind":"number","value":1.0,"start":0,"end":0},"start":0,"end":3}])"},
      // The array form, tag first.
      {R"([["print",["text","a",1,2],4,9]])",
       R"([{"kind":"print","expr":{"kind":"text","value":"a","start":1,"end":2},"start":4,"end":9}])"},
      {R"([["print",["boolean"]]])",
       R"([{"kind":"print","expr":{"kind":"boolean","value":false,"start":0,"end":0},"start":0,"end":0}])"},
      // Unknown members are skipped, whatever they hold.
      {R"([{"kind":"dropTable","name":"t","comment":{"x":[1,{}]}}])",
       R"([{"kind":"dropTable","name":"t","ifExists":false,"start":0,"end":0}])"},
      // A member of another variant is skipped like any unknown one.
      {R"([{"kind":"delete","target":{"kind":"temp","name":"t","folder":"f"}}])",
       R"([{"kind":"delete","target":{"kind":"temp","name":"t"},"from":null,"where":null,"start":0,"end":0}])"},
      {R"([{"kind":"delete","target":{"kind":"dataset","name":"t"},"from":null,"where":null}])",
       R"([{"kind":"delete","target":{"kind":"dataset","folder":null,"name":"t"},"from":null,"where":null,"start":0,"end":0}])"},
      // Arguments and order items in both forms.
      {R"([{"kind":"exec","exec":{"replay":{"name":"r"},"args":[{"value":{"kind":"number","value":1}},[null,{"kind":"variable","name":"v"}],{"name":"p","value":{"kind":"number","value":2}}]}}])",
       R"([{"kind":"exec","exec":{"replay":{"folder":null,"name":"r","start":0,"end":0},"args":[{"name":null,"value":{"kind":"number","value":1.0,"start":0,"end":0}},{"name":null,"value":{"kind":"variable","name":"v","start":0,"end":0}},{"name":"p","value":{"kind":"number","value":2.0,"start":0,"end":0}}],"start":0,"end":0}}])"},
      {R"([{"kind":"query","query":{"first":{"items":[{"kind":"star"}],"orderBy":[[{"kind":"variable","name":"a"}],{"expr":{"kind":"variable","name":"b"},"desc":true,"note":1}]}}}])",
       R"([{"kind":"query","query":{"first":{"distinct":false,"top":null,"items":[{"kind":"star","start":0,"end":0}],"into":null,"from":null,"where":null,"groupBy":[],"having":null,"orderBy":[{"expr":{"kind":"variable","name":"a","start":0,"end":0},"desc":false},{"expr":{"kind":"variable","name":"b","start":0,"end":0},"desc":true}],"start":0,"end":0},"rest":[],"orderBy":[],"start":0,"end":0},"start":0,"end":0}])"},
      // Set operations as pairs, the operator by word or as a single-key map.
      {R"([{"kind":"query","query":{"first":{"items":[{"kind":"star"}]},"rest":[["unionAll",{"items":[{"kind":"star"}]}],[{"except":null},{"items":[{"kind":"star"}]}]]}}])",
       R"([{"kind":"query","query":{"first":{"distinct":false,"top":null,"items":[{"kind":"star","start":0,"end":0}],"into":null,"from":null,"where":null,"groupBy":[],"having":null,"orderBy":[],"start":0,"end":0},"rest":[["unionAll",{"distinct":false,"top":null,"items":[{"kind":"star","start":0,"end":0}],"into":null,"from":null,"where":null,"groupBy":[],"having":null,"orderBy":[],"start":0,"end":0}],["except",{"distinct":false,"top":null,"items":[{"kind":"star","start":0,"end":0}],"into":null,"from":null,"where":null,"groupBy":[],"having":null,"orderBy":[],"start":0,"end":0}]],"orderBy":[],"start":0,"end":0},"start":0,"end":0}])"},
      // Type names: by word, or as a single-key map holding null or {}.
      {R"([{"kind":"declare","params":[{"name":"a","type":{"base":"date","list":true},"default":null},["b",{"base":{"number":{}}},null,1,2]]}])",
       R"([{"kind":"declare","params":[{"name":"a","type":{"base":"date","list":true},"default":null,"start":0,"end":0},{"name":"b","type":{"base":"number","list":false},"default":null,"start":1,"end":2}],"start":0,"end":0}])"},
      {R"([{"kind":"insert","target":{"kind":"temp","name":"t"},"source":{"kind":"values","rows":[[],[{"kind":"number","value":1}]]}}])",
       R"([{"kind":"insert","target":{"kind":"temp","name":"t"},"columns":[],"source":{"kind":"values","rows":[[],[{"kind":"number","value":1.0,"start":0,"end":0}]]},"start":0,"end":0}])"},
      // Positions at the script's very end, and across a whole character.
      {R"([{"kind":"print","expr":{"kind":"number","value":1,"start":99,"end":100},"start":0,"end":100}])",
       R"([{"kind":"print","expr":{"kind":"number","value":1.0,"start":99,"end":100},"start":0,"end":100}])"},
      // Inside a body, read from buffered content, a tag may be an index; so may a target's.
      {R"([{"kind":"createReplay","name":{"name":"r"},"body":[{"kind":3,"exec":{"replay":{"name":"r"}}}]}])",
       R"([{"kind":"createReplay","orAlter":false,"name":{"folder":null,"name":"r","start":0,"end":0},"params":[],"body":[{"kind":"exec","exec":{"replay":{"folder":null,"name":"r","start":0,"end":0},"args":[],"start":0,"end":0}}],"text":"","bodyText":"","start":0,"end":0}])"},
      {R"([{"kind":"delete","target":{"kind":2,"name":"t"}}])",
       R"([{"kind":"delete","target":{"kind":"alias","name":"t"},"from":null,"where":null,"start":0,"end":0}])"},
      // Short array forms that hold every optional member's element: the trailing defaulted
      // members take their defaults.
      {R"([{"kind":"print","expr":["field",null,"Status"]}])",
       R"([{"kind":"print","expr":{"kind":"field","dataset":null,"name":"Status","start":0,"end":0},"start":0,"end":0}])"},
      {R"([{"kind":"query","query":[[true,5,[["expr",["variable","v"],null],["aliasStar","t",1,2]],"x",[[["temp","t"],null]],null,[],null]]}])",
       R"([{"kind":"query","query":{"first":{"distinct":true,"top":5,"items":[{"kind":"expr","expr":{"kind":"variable","name":"v","start":0,"end":0},"alias":null,"start":0,"end":0},{"kind":"aliasStar","alias":"t","start":1,"end":2}],"into":"x","from":{"table":{"source":{"kind":"temp","name":"t"},"alias":null,"start":0,"end":0},"joins":[]},"where":null,"groupBy":[],"having":null,"orderBy":[],"start":0,"end":0},"rest":[],"orderBy":[],"start":0,"end":0},"start":0,"end":0}])"},
      // Plain values in an array, which the tree holds side by side, read and write as nodes; a
      // minus apart from its number is no plain value, and then every element is a node.
      {R"([{"kind":"print","expr":{"kind":"array","items":[{"kind":"number","value":1,"start":1,"end":2},{"kind":"text","value":"a","start":3,"end":6},{"kind":"boolean","value":true,"start":7,"end":11},{"kind":"call","name":"BLANK","start":12,"end":16},{"kind":"unary","op":"-","arg":{"kind":"number","value":2,"start":18,"end":19},"start":17,"end":19}],"start":0,"end":20}}])",
       R"([{"kind":"print","expr":{"kind":"array","items":[{"kind":"number","value":1.0,"start":1,"end":2},{"kind":"text","value":"a","start":3,"end":6},{"kind":"boolean","value":true,"start":7,"end":11},{"kind":"call","name":"BLANK","args":[],"start":12,"end":16},{"kind":"unary","op":"-","arg":{"kind":"number","value":2.0,"start":18,"end":19},"start":17,"end":19}],"start":0,"end":20},"start":0,"end":0}])"},
      {R"([{"kind":"print","expr":{"kind":"array","items":[{"kind":"number","value":1,"start":1,"end":2},{"kind":"unary","op":"-","arg":{"kind":"number","value":2,"start":6,"end":7},"start":4,"end":7}],"start":0,"end":8}}])",
       R"([{"kind":"print","expr":{"kind":"array","items":[{"kind":"number","value":1.0,"start":1,"end":2},{"kind":"unary","op":"-","arg":{"kind":"number","value":2.0,"start":6,"end":7},"start":4,"end":7}],"start":0,"end":8},"start":0,"end":0}])"},
      {R"([])", R"([])"},
  };
  // The rows need a script at least 100 long, since one of them places nodes at 99..100 and
  // 0..100.
  expect_reads(cases, kLongScript);
}

// The columns show when a fault is noticed. A wrong tag of a statement is reported at the tag: in
// [{"kind":"select"}] column 17 is the closing quote of the word. A fault in another member is
// reported at the closing brace of the statement, because the object is read whole before its
// members are interpreted. That is why the null of ifExists, which ends at column 47, is reported
// at 48. Changing the JSON of a row therefore usually changes its column as well.
TEST(TreeJson, ReadingRefusals) {
  // For an array that is too short, "invalid length" gives the index of the first element that is
  // missing and has no default, not counting the tag. An insert with just a target reports 2: the
  // target is 0, the columns at 1 have a default, and the source at 2 is needed. For an array that
  // is too long the number is the count of elements found, so a print with four elements after its
  // tag reports 4 where 3 are expected.
  const ReadCase cases[] = {
      {R"([{"kind":"select"}])",
       "error: unknown variant `select`, expected one of `query`, `declare`, `setVariable`, `exec`, `insert`, "
       "`update`, `delete`, `dropTable`, `createReplay`, `dropReplay`, `print` at line 1 column 17"},
      {R"([null])", "error: invalid type: null, expected internally tagged enum Statement at line 1 column 5"},
      {R"([{"kind":"query"}])", "error: missing field `query` at line 1 column 17"},
      {R"([{"kind":"setVariable"}])", "error: missing field `name` at line 1 column 23"},
      {R"([{"kind":"dropTable","name":"t","ifExists":null}])",
       "error: invalid type: null, expected a boolean at line 1 column 48"},
      {R"([{"kind":"dropTable","name":"t","start":null}])",
       "error: invalid type: null, expected usize at line 1 column 45"},
      {R"([{"kind":"dropTable","name":"t","start":-1}])",
       "error: invalid value: integer `-1`, expected usize at line 1 column 43"},
      {R"([{"kind":"dropTable","name":"t","start":2.0}])",
       "error: invalid type: floating point `2.0`, expected usize at line 1 column 44"},
      {R"([{"kind":"insert","target":{"kind":"temp","name":"t"},"columns":null,"source":{"kind":"values","rows":[]}}])",
       "error: invalid type: null, expected a sequence at line 1 column 106"},
      {R"([["insert",{"kind":"temp","name":"t"}]])",
       "error: invalid length 2, expected struct variant Statement::Insert with 5 elements at line 1 column 38"},
      {R"([["print",{"kind":"number","value":1},4,9,1]])",
       "error: invalid length 4, expected 3 elements in sequence at line 1 column 44"},
      {R"([{"kind":"exec","exec":{"replay":{"name":"r"},"replay":{"name":"r"}}}])",
       "error: duplicate field `replay` at line 1 column 69"},
      {R"([{"kind":"exec","exec":{"args":null,"replay":{"name":"r"}}}])",
       "error: invalid type: null, expected a sequence at line 1 column 59"},
      {R"([{"kind":"exec","exec":{"replay":{"name":"r"},"args":[[null]]}}])",
       "error: invalid length 1, expected struct Argument with 2 elements at line 1 column 63"},
      {R"([{"kind":"declare","params":[["a",{"base":"text"}]]}])",
       "error: invalid length 2, expected struct Param with 5 elements at line 1 column 52"},
      {R"([{"kind":"declare","params":[{"name":"a","type":{"base":"DATE"}}]}])",
       "error: unknown variant `DATE`, expected one of `text`, `number`, `date`, `boolean` at line 1 column 66"},
      {R"([{"kind":"delete","target":{"kind":"Dataset","name":"t"}}])",
       "error: unknown variant `Dataset`, expected one of `temp`, `dataset`, `alias` at line 1 column 57"},
      {R"([{"kind":"query","query":{"first":{"items":[{"kind":"star"}],"orderBy":[{"expr":{"kind":"variable","name":"a"},"desc":"true"}]}}}])",
       "error: invalid type: string \"true\", expected a boolean at line 1 column 129"},
      {R"([{"kind":"query","query":{"first":{"items":[{"kind":"star"}],"from":{"table":{"source":{"kind":"dataset","name":"t"}},"joins":[{"kind":"right","table":{"source":{"kind":"temp","name":"u"}},"on":{"kind":"boolean"}}]}}}}])",
       "error: unknown variant `right`, expected one of `inner`, `left`, `full` at line 1 column 218"},
      // A tag given as an index is refused on a statement of the list, whose object is read from
      // text; it selects a variant in every node read from buffered content.
      {R"([{"kind":3,"exec":{"replay":{"name":"r"}}}])",
       "error: invalid type: integer `3`, expected variant identifier at line 1 column 10"},
      {R"([{"kind":"delete","target":{"kind":3,"name":"t"}}])",
       "error: invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 49"},
      {R"([{"kind":"delete","target":["dataset"]}])",
       "error: invalid length 1, expected struct variant Target::Dataset with 2 elements at line 1 column 39"},
      {R"([{"kind":"delete","target":{"kind":"dataset","folder":"f"}}])", "error: missing field `name` at line 1 column 59"},
      {R"([{"kind":"delete","target":5}])",
       "error: invalid type: integer `5`, expected internally tagged enum Target at line 1 column 29"},
      {R"([{"kind":"delete","target":{"name":"t"}}])", "error: missing field `kind` at line 1 column 40"},
      {R"([["delete",{"kind":"temp","name":"t"}]])",
       "error: invalid length 1, expected struct variant Statement::Delete with 5 elements at line 1 column 38"},
      {R"([{"kind":"declare","params":[{"name":"a","type":{"base":{"number":1}}}]}])",
       "error: invalid type: integer `1`, expected unit at line 1 column 72"},
      {R"([{"kind":"declare","params":[{"name":"a","type":{"base":{"number":null,"text":null}}}]}])",
       "error: invalid value: map, expected map with a single key at line 1 column 87"},
      {R"([{"kind":"declare","params":[{"name":"a","type":{"base":1}}]}])",
       "error: invalid type: integer `1`, expected string or map at line 1 column 61"},
      {R"([{"kind":"declare","params":[{"name":"a","type":{"base":"text","list":null}}]}])",
       "error: invalid type: null, expected a boolean at line 1 column 78"},
      {R"([{"kind":"update","target":{"kind":"temp","name":"t"},"assignments":[["c"]]}])",
       "error: invalid length 1, expected struct Assignment with 4 elements at line 1 column 76"},
      {R"([{"kind":"update","target":{"kind":"temp","name":"t"},"assignments":[["c",{"kind":"boolean"},0,0,0]]}])",
       "error: invalid length 5, expected 4 elements in sequence at line 1 column 101"},
      {R"([{"kind":"exec","exec":{}}])", "error: missing field `replay` at line 1 column 26"},
      {R"([{"kind":"insert","target":{"kind":"temp","name":"t"},"source":{"kind":"values","rows":null}}])",
       "error: invalid type: null, expected a sequence at line 1 column 93"},
      {R"([{"kind":"query","query":{"first":{"items":[{"kind":"star"}]},"rest":[[{"union":1},{"items":[]}]]}}])",
       "error: invalid type: integer `1`, expected unit at line 1 column 99"},
      {R"([{"kind":"query","query":{"first":{"items":[{"kind":"star"}]},"rest":[["union"]]}}])",
       "error: invalid length 1, expected a tuple of size 2 at line 1 column 82"},
      {R"([{"kind":"print","expr":{"kind":"number","value":1,"start":1e2}}])",
       "error: invalid type: floating point `100.0`, expected usize at line 1 column 64"},
      {R"([{"kind":"print","expr":{"kind":"Number","value":1}}])",
       "error: unknown variant `Number`, expected one of `number`, `text`, `boolean`, `field`, `unary`, `binary`, "
       "`call`, `variable`, `array`, `in`, `between`, `isNull` at line 1 column 52"},
      {R"([{"kind":"print","expr":["number"]}])",
       "error: invalid length 0, expected struct variant Expr::Number with 3 elements at line 1 column 35"},
      // The array forms need an element for every optional member (null for nothing): only a
      // trailing run of defaulted members may be left off.
      {R"([{"kind":"print","expr":["field"]}])",
       "error: invalid length 0, expected struct variant Expr::Field with 4 elements at line 1 column 34"},
      {R"([{"kind":"print","expr":["field","Status"]}])",
       "error: invalid length 1, expected struct variant Expr::Field with 4 elements at line 1 column 43"},
      {R"([{"kind":"query","query":{"first":[false,null,[{"kind":"star"}],null,null,null,[]]}}])",
       "error: invalid length 7, expected struct Select with 11 elements at line 1 column 84"},
      {R"([{"kind":"query","query":{"first":[false,null,[{"kind":"star"}]]}}])",
       "error: invalid length 3, expected struct Select with 11 elements at line 1 column 66"},
      // The missing "items" is defaulted: the first element needed is "into", at 3.
      {R"([{"kind":"query","query":{"first":[false,null]}}])",
       "error: invalid length 3, expected struct Select with 11 elements at line 1 column 48"},
      {R"([{"kind":"query","query":{"first":[false,null,[{"kind":"star"}],null,null,null,[],null,[],0,0,0]}}])",
       "error: invalid length 12, expected 11 elements in sequence at line 1 column 98"},
      {R"([{"kind":"query","query":{"first":[false,null,[{"kind":"star"}],null,{"table":[["dataset",null,"t"]]},null,[],null]}}])",
       "error: invalid length 1, expected struct TableRef with 4 elements at line 1 column 117"},
      {R"([{"kind":"query","query":{"first":{"items":[["expr",{"kind":"boolean"}]]}}}])",
       "error: invalid length 1, expected struct variant SelectItem::Expr with 4 elements at line 1 column 75"},
      {R"([{"kind":"query","query":{"first":{"items":[["aliasStar"]]}}}])",
       "error: invalid length 0, expected struct variant SelectItem::AliasStar with 3 elements at line 1 column 61"},
      {R"([{"kind":"query","query":{"first":{"top":-1,"items":[{"kind":"star"}]}}}])",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 72"},
      {R"([{"kind":"query","query":{"first":{"top":2.5,"items":[{"kind":"star"}]}}}])",
       "error: invalid type: floating point `2.5`, expected u64 at line 1 column 73"},
  };
  // None of the wanted texts speaks of the script, so any script would serve for this table.
  expect_reads(cases, kLongScript);
}

// What the parser never builds is refused, so that the runner may rely on it.
TEST(TreeJson, ShapeRefusals) {
  // The members here have the right types, and the refusal comes from what they add up to, so the
  // messages carry no line or column. An UPDATE without assignments and one with an empty list
  // give the same error, as a list left out reads as empty. INTO is refused even in the first
  // SELECT of a subquery, since that is not the first SELECT of the statement. Operators must be
  // spelled exactly as the tree holds them, which rules out a lowercase "and".
  const ReadCase cases[] = {
      {R"([{"kind":"update","target":{"kind":"temp","name":"t"},"from":null,"where":null}])",
       "error: An UPDATE needs at least one assignment"},
      {R"([{"kind":"update","target":{"kind":"temp","name":"t"},"assignments":[],"from":null,"where":null}])",
       "error: An UPDATE needs at least one assignment"},
      {R"([{"kind":"createReplay","name":{"name":"r"},"body":[{"kind":"createReplay","name":{"name":"s"}}]}])",
       "error: A replay query can't create another replay query"},
      {R"([{"kind":"query","query":{"first":{}}}])", "error: A SELECT needs at least one item"},
      {R"([{"kind":"declare"}])", "error: A DECLARE needs at least one variable"},
      {R"([["declare"]])", "error: A DECLARE needs at least one variable"},
      {R"([{"kind":"query","query":{"first":{"items":[{"kind":"star"}]},"rest":[["union",{"items":[{"kind":"star"}],"into":"x"}]]}}])",
       "error: INTO belongs to the first SELECT of a statement"},
      {R"([{"kind":"insert","target":{"kind":"temp","name":"t"},"source":{"kind":"query","query":{"first":{"items":[{"kind":"star"}],"from":{"table":{"source":{"kind":"subquery","query":{"first":{"items":[{"kind":"star"}],"into":"x"}}},"alias":"s"}}}}}}])",
       "error: INTO belongs to the first SELECT of a statement"},
      {R"([{"kind":"query","query":{"first":{"items":[{"kind":"star"}],"orderBy":[{"expr":{"kind":"boolean"}}]},"rest":[["union",{"items":[{"kind":"star"}]}]]}}])",
       "error: ORDER BY belongs to the last SELECT of a query"},
      {R"([{"kind":"query","query":{"first":{"items":[{"kind":"star"}],"from":{"table":{"source":{"kind":"subquery","query":{"first":{"items":[{"kind":"star"}]}}}}}}}}])",
       "error: A subquery in FROM or JOIN needs an alias"},
      {R"([{"kind":"print","expr":{"kind":"binary","op":"%","left":{"kind":"boolean"},"right":{"kind":"boolean"}}}])",
       "error: unknown binary operator `%`"},
      {R"([{"kind":"print","expr":{"kind":"binary","op":"and","left":{"kind":"boolean"},"right":{"kind":"boolean"}}}])",
       "error: unknown binary operator `and`"},
      {R"([{"kind":"print","expr":{"kind":"unary","op":"+","arg":{"kind":"boolean"}}}])",
       "error: unknown unary operator `+`"},
      // Positions must lie inside the 100-character script, start first.
      {R"([{"kind":"print","expr":{"kind":"boolean","start":0,"end":101}}])",
       "error: node position 0..101 lies outside the script of length 100"},
      {R"([{"kind":"print","expr":{"kind":"boolean"},"start":7,"end":3}])",
       "error: node position 7..3 lies outside the script of length 100"},
      {R"([{"kind":"print","expr":{"kind":"boolean","start":18446744073709551615,"end":18446744073709551615}}])",
       "error: node position 18446744073709551615..18446744073709551615 lies outside the script of length 100"},
      {R"([{"kind":"dropReplay","name":{"name":"r","start":0,"end":200}}])",
       "error: node position 0..200 lies outside the script of length 100"},
  };
  // The position rows cover separate mistakes: 0..101 ends past the script, 7..3 lies inside it
  // but runs backwards, and the row with the largest unsigned 64-bit number would slip through a
  // check whose arithmetic wraps around. The row with 0..200 shows that the name of a replay query
  // is checked like any other node.
  expect_reads(cases, kLongScript);
}

// The script has length 3, two units for the clef and one for the x. So 1..2 is in range by its
// numbers and is still refused, with the same message as a position past the end.
TEST(TreeJson, PositionInsideAWideCharacterIsRefused) {
  // "𝄞" takes two UTF-16 units: offset 1 falls between them.
  EXPECT_EQ(read_back(R"([{"kind":"print","expr":{"kind":"boolean","start":1,"end":2}}])", "𝄞x"),
            "error: node position 1..2 lies outside the script of length 3");
  // The offsets 2..3 cover just the x and start on a whole character, so they are accepted. The
  // boolean without a value reads as false, and the print statement without a position gets 0..0.
  EXPECT_EQ(read_back(R"([{"kind":"print","expr":{"kind":"boolean","start":2,"end":3}}])", "𝄞x"),
            R"([{"kind":"print","expr":{"kind":"boolean","value":false,"start":2,"end":3},"start":0,"end":0}])");
}

TEST(TreeJson, ReplayTextComesFromTheScript) {
  const std::string_view script = "CREATE REPLAY r AS SELECT 1";
  auto parsed = parse_script_text(script);
  ASSERT_TRUE(parsed);
  // A reference into the parsed tree, so the edits below change what is written as JSON. The
  // script holds a single statement, hence index 0.
  auto& replay = std::get<stmt::CreateReplay>((*parsed)[0].node);
  // This has to be a copy taken now, because the next line overwrites the same string.
  const std::string want_text = replay.text;
  // The JSON now claims another text than the script has. The reader is expected to ignore it and
  // to return the text that the script holds, so a changed JSON can't change what a replay query
  // says.
  replay.text = "CREATE REPLAY r AS DELETE FROM Sales";
  auto read = read_statements_json(write_statements_json(*parsed), build_source_text(script));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(std::get<stmt::CreateReplay>((*read)[0].node).text, want_text);

  // The text still set above does contain this new body text, whereas the script does not. The
  // refusal thus shows that the body text is looked for in the text taken from the script and not
  // in the one the JSON brings along.
  replay.body_text = "DELETE FROM Sales";
  read = read_statements_json(write_statements_json(*parsed), build_source_text(script));
  // The error may only be read after a failed result, so a successful read must end the test here.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "the body text of a replay query is not part of its text");
}

TEST(TreeJson, DeepTreesAreRefused) {
  // Unary minus nested 200 deep: the JSON nesting passes the reader's limit long before.
  std::string json = R"([{"kind":"print","expr":)";
  // Each round opens one object inside the arg of the one before, and the second loop closes the
  // same number. The JSON is therefore complete and well formed, and depth alone can be the reason
  // to refuse it.
  for (int i = 0; i < 200; ++i) json += R"({"kind":"unary","op":"-","arg":)";
  json += R"({"kind":"boolean"})";
  for (int i = 0; i < 200; ++i) json += "}";
  json += "}]";
  // The reader has to give up with an ordinary error while it descends, so that the depth of the
  // input can't use up the call stack.
  auto read = read_statements_json(json, build_source_text(kLongScript));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace tabrix::query
