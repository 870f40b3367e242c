// Whole runs through the script runner, compared as transcripts of what the sink received: the
// order of events matters as much as their content.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "run/run_fixture.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query::test {
namespace {

ResultColumn column(std::string name, ValueKind kind) { return ResultColumn{std::move(name), std::nullopt, kind}; }

// The UTF-16 span of the first occurrence of `part` in an ASCII script, as the sink prints it.
std::string span_of(std::string_view script, std::string_view part) {
  // `part` has to occur in `script`, since a miss is not checked and would print a meaningless
  // span. The search is case-sensitive and stops at the first hit, so pass enough text to be
  // unique: "@TOTAL NUMBER = 2" skips an earlier "@Total".
  const auto at = script.find(part);
  return "[" + std::to_string(at) + "," + std::to_string(at + part.size()) + "]";
}

// A parse error costs only its own batch: batch 2 reports it and batch 3 still prints. Offsets
// count from the start of the whole script, not of the batch. Batch 2 starts at 63, after three
// lines of 22, 13 and 25 characters and the 3 of "GO\n", so its FROM is at 63 + 7 = 70.
TEST(Runner, BatchesRunOnAfterOneFailsToParse) {
  RunFixture fx;
  const std::string script =
      "DECLARE @n NUMBER = 2\nPRINT @n + 1\nSELECT @n AS a, 'x' AS b\nGO\nSELECT FROM\nGO\nPRINT 'three'";
  EXPECT_EQ(fx.run(script),
            "batch 1 @0\n"
            "message 3\n"
            "columns a:number, b:text\n"
            "row 2 | 'x'\n"
            "end 1\n"
            "message (1 row affected)\n"
            "batch 2 @63\n"
            "error 156 [70,74] Incorrect syntax near the keyword 'FROM'\n"
            "batch 3 @78\n"
            "message three\n");
}

// Names of variables ignore case, so @Total and @TOTAL clash inside one batch and the PRINT after
// the clash never runs. A new batch starts with no variables: batch 2 may declare the name again,
// and batch 3 can't set it.
TEST(Runner, VariablesLiveForOneBatch) {
  RunFixture fx;
  const std::string script =
      "DECLARE @Total NUMBER = 1\nDECLARE @TOTAL NUMBER = 2\nPRINT 'not reached'\nGO\n"
      "DECLARE @TOTAL NUMBER = 5\nPRINT @total\nGO\n"
      "SET @total = 7";
  EXPECT_EQ(fx.run(script),
            "batch 1 @0\n"
            "error 50006 " + span_of(script, "@TOTAL NUMBER = 2") + " @TOTAL is already declared in this batch\n"
            "batch 2 @75\n"
            "message 5\n"
            "batch 3 @117\n"
            "error 207 [117,131] @total isn't declared\n");
}

// Calls `run_statement` directly on a `RunContext`, because the variables left after the failure
// can't be seen in a transcript.
TEST(Runner, DeclareKeepsTheDeclarationsBeforeAFailingOne) {
  RunFixture fx;
  RunContext run(fx.host, fx.sink);
  const std::string script = "DECLARE @a NUMBER = 1, @b NUMBER = 'x', @c NUMBER = 3";
  auto statements = parse_script_text(script);
  ASSERT_TRUE(statements);
  auto done = tabrix::store::test::run_on(fx.io, run_statement(run, statements->front()));
  ASSERT_FALSE(done);
  // The span covers just the literal 'x' at 35 to 38, not the declaration or the statement.
  EXPECT_EQ(done.error(), QueryError::at("'x' isn't a number (the type is NUMBER)", 50006, 35, 38));
  // Declarations take effect from left to right: @a stays, @b fails on its value, and @c is never
  // reached. The keys have no "@".
  EXPECT_TRUE(run.variables.contains("a"));
  EXPECT_FALSE(run.variables.contains("b"));
  EXPECT_FALSE(run.variables.contains("c"));
}

// The row cap trims what is shown, not what is counted: three rows give "end 2 truncated" but "(3
// rows affected)". The second result has exactly 2 rows, which meets the cap without being
// truncated. The third SELECT is over the cap on result sets and fails before it sends any
// columns.
TEST(Runner, ResultCapsAndTheirMessages) {
  RunFixture fx;
  fx.host.query_limits.max_result_rows = 2;
  fx.host.query_limits.max_result_sets = 2;
  fx.host.put_temp("t", {column("n", ValueKind::Number)}, {{FormulaValue::number(1)}, {FormulaValue::number(2)}, {FormulaValue::number(3)}});
  const std::string script = "SELECT n FROM #t\nSELECT TOP 2 n FROM #t\nSELECT n FROM #t";
  EXPECT_EQ(fx.run(script),
            "batch 1 @0\n"
            "columns n:number\n"
            "row 1\n"
            "row 2\n"
            "end 2 truncated\n"
            "message Showing the first 2 of 3 rows. Add a filter or TOP, or write the result INTO a temp table.\n"
            "message (3 rows affected)\n"
            "columns n:number\n"
            "row 1\n"
            "row 2\n"
            "end 2\n"
            "message (2 rows affected)\n"
            "error 50004 [40,56] A run returns 2 result sets at most\n");
}

// SELECT INTO refuses a name already in use. In batch 2 the IF EXISTS drop of a missing table
// passes without an event, then the failing drop of #T ends the batch, so #t survives until batch
// 3. That drop succeeds and sends the new, empty list of temp tables.
TEST(Runner, TempTableStatements) {
  RunFixture fx;
  fx.host.put_temp("t", {column("n", ValueKind::Number)}, {{FormulaValue::number(1)}});
  const std::string script =
      "SELECT 1 AS a INTO #t\nGO\nDROP TABLE IF EXISTS #nope\nDROP TABLE #T\nDROP TABLE #t\nGO\nDROP TABLE #t";
  // Temp-table names are the host's to compare: the fake host's are exact, so #T is not #t.
  EXPECT_EQ(fx.run(script),
            "batch 1 @0\n"
            "error 2714 [0,21] There is already a temp table named #t. Use DROP TABLE IF EXISTS #t first\n"
            "batch 2 @25\n"
            "error 208 " + span_of(script, "DROP TABLE #T") + " There is no temp table #T in this tab\n"
            "batch 3 @83\n"
            "temp []\n");
  // The sink's "temp []" is what was reported; this checks that the host's own list is empty as
  // well.
  EXPECT_TRUE(fx.host.temp_tables.empty());
}

TEST(Runner, ErrorsWithoutPlaceTakeTheStatementsSpan) {
  RunFixture fx;
  fx.host.put_temp("t", {column("n", ValueKind::Number)}, {});
  fx.host.temp_rows.erase("t");  // listed for binding, gone when read
  // The failing read knows no position, so the error takes the span of the whole SELECT. The PRINT
  // before it has already been sent, and the one after it is skipped.
  const std::string script = "PRINT 'first'\nSELECT n FROM #t\nPRINT 'not reached'";
  EXPECT_EQ(fx.run(script),
            "batch 1 @0\n"
            "message first\n"
            "error 208 " + span_of(script, "SELECT n FROM #t") + " #t no longer exists\n");
}

// Unlike other errors without a place, cancellation keeps [0,0] and isn't given the statement's
// span. Each batch is still announced, then ends before its PRINT.
TEST(Runner, CancellationEndsEveryBatchWithoutAPlace) {
  RunFixture fx;
  fx.host.cancelled = true;
  EXPECT_EQ(fx.run("PRINT 1\nGO\nPRINT 2"),
            "batch 1 @0\nerror 50008 [0,0] Query was cancelled\nbatch 2 @11\nerror 50008 [0,0] Query was cancelled\n");
}

// The deadline is an instant of the monotonic clock: one already reached there ends each batch
// before its first statement, whatever the wall clock says.
TEST(Runner, APassedDeadlineEndsEveryBatchWithoutAPlace) {
  RunFixture fx;
  fx.host.query_limits.deadline = std::chrono::steady_clock::now();
  const std::string ran_out =
      "error 50004 [0,0] The script ran out of time. Narrow it with WHERE or TOP, or split it into smaller steps\n";
  EXPECT_EQ(fx.run("PRINT 1\nGO\nPRINT 2"), "batch 1 @0\n" + ran_out + "batch 2 @11\n" + ran_out);

  // The same host with a deadline an hour ahead runs normally, so the refusal above came from the
  // deadline alone. `run` clears the sink first, so only this run is compared.
  fx.host.query_limits.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(fx.run("PRINT 1"), "batch 1 @0\nmessage 1\n");
}

// A plain scan lends a read the statement's workers only where it has more than one: the runner
// takes them from the host's limits, 1 for none and at most 8.
TEST(Runner, AStatementRunsOnTheWorkersOfTheLimits) {
  const std::pair<std::uint64_t, bool> cases[] = {{0, false}, {1, false}, {4, true}, {100, true}};
  for (const auto& [workers, lent] : cases) {
    // A fresh fixture for each case keeps `read_by_workers` to the single read of this run. Both 0
    // and 1 mean no workers are lent. The answer must be the same for each worker count.
    RunFixture fx;
    DatasetTableView view;
    view.name = "t";
    view.number = view.handle = 1;
    view.stored_columns = {{"x", formula::FormulaType::Number}};
    fx.host.datasets.push_back(view);
    fx.host.dataset_rows.put(1, MemoryDataset::from_rows("t", {"x"}, {{FormulaValue::number(1)}, {FormulaValue::number(2)}}));
    fx.host.query_limits.workers = workers;
    EXPECT_EQ(fx.run("SELECT x FROM t"), "batch 1 @0\ncolumns x:number\nrow 1\nrow 2\nend 2\nmessage (2 rows affected)\n")
        << workers;
    EXPECT_EQ(fx.host.read_by_workers, std::vector<bool>{lent}) << workers;
  }
}

TEST(Runner, PlanFollowsTheRowCountWhenAsked) {
  RunFixture fx;
  const std::string t = fx.run("SELECT 1 AS a", true);
  // If no plan were sent, `find` would give npos and `substr` the whole transcript, so this line
  // alone would still pass. The count of six lines and the check of the last one prove that the
  // plan is there, once and at the end.
  EXPECT_EQ(t.substr(0, t.find("plan ")), "batch 1 @0\ncolumns a:number\nrow 1\nend 1\nmessage (1 row affected)\n");
  EXPECT_EQ(fx.sink.lines.size(), 6u);
  EXPECT_TRUE(fx.sink.lines.back().starts_with("plan ")) << t;
}

// PRINT has no row to take a column from, so [n] is refused, with the span of the whole statement
// (0 to 13). The second run shows that a date joined to text is written with its time, and it
// relies on the fixture giving a fixed day for TODAY().
TEST(Runner, ValuesOutsideRowsRefuseColumns) {
  RunFixture fx;
  const std::string script = "PRINT [n] + 1";
  EXPECT_EQ(fx.run(script), "batch 1 @0\nerror 50006 [0,13] This must be a value, not a column\n");
  EXPECT_EQ(fx.run("DECLARE @d DATE = '2024-02-03'\nPRINT @d & '|' & TODAY()"),
            "batch 1 @0\nmessage 2024-02-03T00:00:00|2024-03-15T00:00:00\n");
}

// The read limit of one statement covers an EXEC as a whole: a replay body cannot read past it by
// spreading the reads over several statements.
TEST(Runner, StatementLimitsCountAReplayCallAsOneStatement) {
  RunFixture fx;
  fx.host.query_limits.max_statement_rows_read = 5;
  const DatasetTableView sales = test_dataset(std::nullopt, "Sales", 7, {{"N", formula::FormulaType::Number}});
  fx.host.datasets.push_back(sales);
  // Rows are stored under the view's handle, which `test_dataset` sets to 7 * 10 = 70, not under
  // the dataset's number.
  fx.host.dataset_rows.put(sales.handle, MemoryDataset::from_rows("Sales", {"N"}, {{FormulaValue::number(1)},
                                                                                  {FormulaValue::number(2)},
                                                                                  {FormulaValue::number(3)}}));
  fx.host.replays.push_back(ReplayQuery{
      "Twice", std::nullopt, "CREATE REPLAY Twice AS BEGIN SELECT N FROM Sales; SELECT N FROM Sales END", true, 1, {}});

  // Each SELECT reads 3 rows, within the limit of 5. Together they read 6, so passing here shows
  // that the count starts again for each statement.
  const std::string direct = fx.run("SELECT N FROM Sales\nSELECT N FROM Sales");
  EXPECT_TRUE(fx.sink.lines_starting("error").empty()) << direct;

  const std::string script = "EXEC Twice";
  const std::string called = fx.run(script);
  // The same two SELECTs inside the replay share one count, and the second takes it to 6, over 5.
  // The error names the replay but points at the EXEC in the caller's script, 0 to 10.
  EXPECT_EQ(fx.sink.lines_starting("error"),
            std::vector<std::string>{"error 50004 [0,10] In replay query [Twice]: The statement read more than 5 rows. "
                                     "Add a WHERE an index can answer"})
      << called;
}

}  // namespace
}  // namespace tabrix::query::test
