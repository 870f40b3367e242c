/*
 * Runs whole INSERT scripts against a fake host and a recording sink, then compares what the host
 * was given with what the sink was shown. Temp table targets come first: the changed table is
 * stored whole through the host, and the tests read back its rows. Dataset targets follow: there
 * the rows travel as one batch of record edits, which the host records. In both halves a refused
 * statement must leave the host without a change and the sink without a row count message.
 */
#include "run/insert.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "run/run_fixture.hpp"

namespace tabrix::query {
namespace insert_test {

using test::RecordingSink;
using test::RunFixture;
using test::MemoryDataset;
using test::test_dataset;

FormulaValue num(double x) { return FormulaValue::number(x); }
FormulaValue text(std::string t) { return FormulaValue::text(std::move(t)); }

/// Rows as "v | v | …" lines, written the way the transcript writes result rows.
std::vector<std::string> row_texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    std::string line;
    // Texts come out in quotes, numbers bare and blanks as NULL, so '1' in a Text column and 1 in
    // a Number column stay apart in the expected lines.
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? " | " : "") + RecordingSink::value_text(row[i]);
    out.push_back(line);
  }
  return out;
}

// One line per edit, its fields in the order the edit holds them, so comparing lines also checks
// the column order. An edit of another kind still yields a line, which keeps the count right and
// matches no expected text.
std::vector<std::string> edit_texts(const std::vector<RecordEdit>& edits) {
  std::vector<std::string> out;
  for (const RecordEdit& edit : edits) {
    const auto* insert = std::get_if<record_edit::Insert>(&edit);
    if (insert == nullptr) {
      out.push_back("not an insert");
      continue;
    }
    std::string line;
    for (const auto& [column, value] : insert->fields) {
      line += (line.empty() ? "" : ", ") + column + "=" + RecordingSink::value_text(value);
      // Numbers and booleans print alike in the transcript's form; the kind is what converts.
      if (value.is_text()) line += ":text";
    }
    out.push_back(line);
  }
  return out;
}

/// #t: Region (text), Amount (number), Note (mixed) and the hidden row id a table may carry.
struct TempFixture : RunFixture {
  TempFixture() {
    // The existing row has 0 in the hidden column, so it can be told from inserted rows, whose
    // hidden id stays NULL.
    host.put_temp("t",
                  {{"Region", {}, ValueKind::Text},
                   {"Amount", {}, ValueKind::Number},
                   {"Note", {}, ValueKind::Mixed},
                   {std::string("\0id", 3), {}, ValueKind::Number}},
                  {{text("North"), num(1), text("old"), num(0)}});
    // The names r and a match nothing in #t, so a SELECT from here can only reach its targets by
    // position.
    host.put_temp("src", {{"r", {}, ValueKind::Text}, {"a", {}, ValueKind::Number}},
                  {{text("East"), num(2)}, {text("West"), num(3)}});
    // Two result sets of different width: taking the first by mistake would give 1 value for the 2
    // columns named in the INSERT and fail with error 50006.
    host.replays.push_back(ReplayQuery{"pair", std::nullopt,
                                       "CREATE REPLAY pair AS BEGIN SELECT 'x' AS a; SELECT 'East' AS r, 9 AS a END",
                                       true, 1, {}});
  }
  [[nodiscard]] std::vector<std::string> rows_of(const std::string& name) { return row_texts(host.temp_rows[name]); }
};

TEST(InsertTemp, MappedColumnsFilledConvertedAndTheRestBlank) {
  struct Case {
    const char* script;
    std::vector<std::string> added;  // after the existing row of #t
    const char* message;
  };
  const Case cases[] = {
      {"INSERT INTO #t (Amount) VALUES (5)", {"NULL | 5 | NULL | NULL"}, "message (1 row affected)"},
      // Names match ignoring letter case, in written order; texts convert to a number column.
      {"INSERT INTO #t (amount, REGION) VALUES ('7', 'South'), (8, 'West')",
       {"'South' | 7 | NULL | NULL", "'West' | 8 | NULL | NULL"},
       "message (2 rows affected)"},
      // Without a list every visible column, hidden ones left blank.
      {"INSERT INTO #t VALUES ('South', 2.5, 'x')", {"'South' | 2.5 | 'x' | NULL"}, "message (1 row affected)"},
      // A mixed column keeps each value's own type; an empty text becomes blank everywhere.
      {"INSERT INTO #t VALUES ('', '', TRUE), (1, 2, 3), ('a', 4, '')",
       {"NULL | NULL | TRUE | NULL", "'1' | 2 | 3 | NULL", "'a' | 4 | NULL | NULL"},
       "message (3 rows affected)"},
      {"INSERT INTO #t (Note, Amount) SELECT r, a FROM #src", {"NULL | 2 | 'East' | NULL", "NULL | 3 | 'West' | NULL"},
       "message (2 rows affected)"},
      // A replay query's last result set, captured rather than shown.
      {"INSERT INTO #t (Region, Amount) EXEC pair", {"'East' | 9 | NULL | NULL"}, "message (1 row affected)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // A new fixture for each case, so that #t starts with its single row and the counts of stored
    // tables and messages start from nothing.
    TempFixture fx;
    const std::string out = fx.run(c.script);
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    // The old row must come first and unchanged; new rows are appended in source order.
    std::vector<std::string> want{"'North' | 1 | 'old' | 0"};
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(fx.rows_of("t"), want);
    const auto messages = fx.sink.lines_starting("message");
    EXPECT_EQ(messages, std::vector<std::string>{c.message});
    // The changed table is stored as a change, without dataset ids, and the tab's list follows.
    ASSERT_EQ(fx.host.put_dataset_ids.size(), 1U);
    EXPECT_TRUE(fx.host.put_dataset_ids[0].empty());
    EXPECT_EQ(fx.sink.lines_starting("temp").size(), 1U) << out;
    // A "columns" line would mean that the source's result set had been sent to the sink as if it
    // were a plain query.
    EXPECT_TRUE(fx.sink.lines_starting("columns").empty()) << out;
  }
}

// An empty source is a success, not an error. The table is still put once and the tab's list still
// refreshed, unlike a dataset target, where no edit batch is sent at all.
TEST(InsertTemp, NoSourceRowsStoresTheTableUnchanged) {
  TempFixture fx;
  const std::string out = fx.run("INSERT INTO #t (Region, Amount) SELECT r, a FROM #src WHERE a > 100");
  EXPECT_EQ(fx.sink.lines_starting("message"), std::vector<std::string>{"message (0 rows affected)"}) << out;
  EXPECT_EQ(fx.host.put_dataset_ids.size(), 1U);
  EXPECT_EQ(fx.rows_of("t"), std::vector<std::string>{"'North' | 1 | 'old' | 0"});
  EXPECT_EQ(fx.sink.lines_starting("temp").size(), 1U);
}

TEST(InsertTemp, RefusalsStoreNothing) {
  // Errors without a place of their own carry the statement's span.
  const struct {
    const char* script;
    // The brackets hold start and end offsets in the script, the end exclusive. In the script with
    // @nope the name takes characters 29 to 33, hence [29,34], while an error placed on the whole
    // statement runs from 0 to the script's length.
    const char* error;
  } cases[] = {
      {"INSERT INTO #t (Amount) VALUES (1), (2, 3)", "error 50006 [0,42] Every VALUES row needs the same number of values"},
      {"INSERT INTO #t (Amount, Region) VALUES (1, 'a'), (2)",
       "error 50006 [0,52] Every VALUES row needs the same number of values"},
      {"INSERT INTO #t (Amount, Nope) VALUES (1, 2)", "error 207 [0,43] #t has no column [Nope]"},
      {"INSERT INTO #t (Region, Region2) VALUES (1, 2)", "error 207 [0,46] #t has no column [Region2]"},
      {"INSERT INTO #t VALUES (1, 2)",
       "error 50006 [0,28] #t gets 2 values per row but 3 columns are named; they must match"},
      {"INSERT INTO #t (Amount) SELECT r, a FROM #src",
       "error 50006 [0,45] #t gets 2 values per row but 1 columns are named; they must match"},
      // A value that does not convert names its row (from 1) and the receiving column.
      {"INSERT INTO #t (Amount) VALUES (1), ('lots')", "error 50006 [0,44] Row 2: 'lots' isn't a number for [Amount]"},
      // The source is worked out before the target is looked for.
      {"INSERT INTO #missing VALUES (@nope)", "error 207 [29,34] @nope isn't declared. Add DECLARE @nope TYPE = value first"},
      {"INSERT INTO #missing VALUES (1), (2, 3)",
       "error 50006 [0,39] Every VALUES row needs the same number of values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    TempFixture fx;
    fx.run(c.script);
    EXPECT_EQ(fx.sink.lines_starting("error"), std::vector<std::string>{c.error});
    // Nothing is stored in part: in the script with 'lots', row 1 converts and row 2 fails, and
    // the host still receives no table.
    EXPECT_TRUE(fx.host.put_dataset_ids.empty());
    EXPECT_EQ(fx.rows_of("t"), std::vector<std::string>{"'North' | 1 | 'old' | 0"});
    EXPECT_TRUE(fx.sink.lines_starting("message").empty());
  }
}

// The limit applies to the table after the insert. With 1 row present and 2 added the total is 3,
// which passes a limit of 3 and fails a limit of 2; with a limit of 1 the full table still accepts
// an insert of no rows.
TEST(InsertTemp, RowLimitCountsTheRowsAlreadyThere) {
  struct Case {
    std::uint64_t limit;
    const char* script;
    bool stored;
  };
  const Case cases[] = {
      {3, "INSERT INTO #t (Amount) VALUES (2), (3)", true},  // exactly the limit
      {2, "INSERT INTO #t (Amount) VALUES (2), (3)", false},
      {1, "INSERT INTO #t (Amount) SELECT a FROM #src WHERE a > 100", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TempFixture fx;
    fx.host.query_limits.max_temp_table_rows = c.limit;
    const std::string out = fx.run(c.script);
    if (c.stored) {
      EXPECT_TRUE(fx.sink.lines_starting("error").empty()) << out;
      EXPECT_EQ(fx.host.put_dataset_ids.size(), 1U);
    } else {
      // This text fits the one refused case only: it contains that case's limit, 2, and its script
      // length, 39. Another refused case would need its own expected error.
      EXPECT_EQ(fx.sink.lines_starting("error"),
                std::vector<std::string>{"error 50004 [0,39] A temp table holds 2 rows at most"});
      EXPECT_TRUE(fx.host.put_dataset_ids.empty());
      EXPECT_EQ(fx.rows_of("t").size(), 1U);
    }
  }
}

/// Keeps temp tables' rows as the host hands them out, so that a test sees whether a stored table
/// still shares the blocks it was given.
class SharingHost : public test::FakeHost {
 public:
  // By table name without the #, the rows as last stored, or as seeded by a test.
  std::map<std::string, TempRows> kept;

  boost::asio::awaitable<std::expected<std::optional<TempTable>, QueryError>> get_temp_table(
      std::string name) override {
    // The name is passed as a copy, not moved, because the lookup after the await still needs it.
    auto got = co_await FakeHost::get_temp_table(name);
    // Only a table that was found gets its rows swapped; an error or an absent table passes
    // through as the base host gave it. A table without an entry in kept keeps the base host's
    // rows.
    if (got && *got && kept.contains(name)) (*got)->rows = kept[name];
    co_return got;
  }
  boost::asio::awaitable<std::expected<void, QueryError>> put_temp_table(
      std::string name, TempTable table, std::vector<std::uint64_t> dataset_ids) override {
    // Has to happen before the call below, which moves the table away.
    kept[name] = table.rows;
    co_return co_await FakeHost::put_temp_table(name, std::move(table), std::move(dataset_ids));
  }
};

TEST(InsertTemp, AppendingLeavesTheExistingRowsShared) {
  SharingHost host;
  test::RecordingSink sink;
  boost::asio::io_context io;
  std::vector<Row> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({num(i)});
  host.put_temp("big", {{"n", {}, ValueKind::Number}}, rows);
  // Seeds the rows for the first read. Without this entry the override would hand out the base
  // host's rows, and there would be no known block to compare with.
  host.kept["big"] = TempRows(rows);
  // A copy, not a reference, since the run replaces the kept entry. The test counts on copies of
  // TempRows pointing to the same blocks.
  const TempRows before = host.kept["big"];

  store::test::run_on(io, run_script(host, sink, "INSERT INTO #big VALUES (10), (11)", false));

  ASSERT_TRUE(sink.lines_starting("error").empty()) << sink.text();
  const TempRows& after = host.kept["big"];
  // 10 rows from before and 2 added, so index 11 is the last one inserted.
  ASSERT_EQ(after.size(), 12U);
  EXPECT_EQ(after[11], Row{num(11)});
  ASSERT_FALSE(after.blocks().empty());
  // Compares addresses, not contents: equal values in a new block would mean that the append had
  // copied the old rows, making each insert cost as much as the table is long.
  EXPECT_EQ(after.blocks()[0].data(), before.blocks()[0].data()) << "the existing rows were copied";
}

// EXEC is the one source here that creates its target, taking column names from the replay's last
// result set. VALUES and SELECT into an absent table end in error 208 and leave it absent.
TEST(InsertTemp, MissingTableIsMadeOnlyByExec) {
  RunFixture fx;
  fx.host.datasets.push_back(test_dataset(std::nullopt, "Sales", 7, {{"Region", formula::FormulaType::Text}}));
  fx.host.dataset_rows.put(70, MemoryDataset::from_rows("Sales", {"Region"}, {{text("North")}}));
  // The two result sets differ in column names and count, so the new table's columns show which of
  // them was used.
  fx.host.replays.push_back(ReplayQuery{
      "monthly", std::nullopt, "CREATE REPLAY monthly AS BEGIN SELECT 1 AS x; SELECT 2 AS y, 'b' AS z END", true, 1, {}});

  fx.run("INSERT INTO #new EXEC monthly");
  ASSERT_TRUE(fx.sink.lines_starting("error").empty()) << fx.sink.text();
  ASSERT_TRUE(fx.host.temp_tables.contains("new"));
  // The replay's last result set becomes the table; neither result set reaches the sink.
  std::vector<std::string> names;
  for (const TempColumn& c : fx.host.temp_tables["new"].columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(row_texts(fx.host.temp_rows["new"]), std::vector<std::string>{"2 | 'b'"});
  EXPECT_TRUE(fx.sink.lines_starting("columns").empty());
  EXPECT_EQ(fx.sink.lines_starting("message"), std::vector<std::string>{"message (1 row affected)"});

  // Any other source is worked out first (the dataset is read), and then the missing table fails.
  fx.host.opened.clear();
  const char* select = "INSERT INTO #other SELECT Region FROM Sales";
  fx.run(select);
  // Sales was opened although the statement fails, which proves that the source ran before the
  // target was looked up.
  EXPECT_EQ(fx.host.opened, std::vector<std::string>{"Sales"});
  EXPECT_EQ(fx.sink.lines_starting("error"),
            std::vector<std::string>{"error 208 [0,43] There is no temp table #other. Create it with SELECT … INTO #other"});
  EXPECT_FALSE(fx.host.temp_tables.contains("other"));
  fx.run("INSERT INTO #other VALUES (1)");
  // Exactly one error is expected, so the lines belong to the latest run; the error of the SELECT
  // before it is no longer among them.
  EXPECT_EQ(fx.sink.lines_starting("error"),
            std::vector<std::string>{"error 208 [0,29] There is no temp table #other. Create it with SELECT … INTO #other"});
}

// Runs the same query twice, first by itself and then as an INSERT source. The first run proves
// that the data does bring up an index advice, without which its absence in the second would show
// nothing.
TEST(InsertTemp, QuerySourceShowsNeitherRowsNorPlan) {
  TempFixture fx;
  fx.host.datasets.push_back(test_dataset(std::nullopt, "Sales", 7,
                                          {{"Region", formula::FormulaType::Text},
                                           {"Amount", formula::FormulaType::Number}},
                                          false));
  // Unindexed, in many chunks: a filtered read of it carries a plan note.
  fx.host.dataset_rows.set_chunk_rows(1);
  auto stored = MemoryDataset::from_rows("Sales", {"Region", "Amount"},
                                         {{text("North"), num(1)}, {text("South"), num(2)}, {text("North"), num(3)},
                                          {text("East"), num(4)}});
  stored.indexed = std::vector<std::string>{};
  fx.host.dataset_rows.put(70, std::move(stored));
  const char* query = "SELECT Region, Amount FROM Sales WHERE Amount > 1";

  const std::string shown = fx.run(query, true);
  ASSERT_FALSE(fx.sink.lines_starting("message Index advice").empty()) << shown;

  const std::string out = fx.run(std::string("INSERT INTO #t (Region, Amount) ") + query, true);
  // Comparing the full list of messages rules out the advice as well as extra row counts. Amount >
  // 1 keeps the rows with 2, 3 and 4, hence 3 rows affected and, with the one already in #t, 4 at
  // the end.
  EXPECT_EQ(fx.sink.lines_starting("message"), std::vector<std::string>{"message (3 rows affected)"}) << out;
  EXPECT_TRUE(fx.sink.lines_starting("plan").empty()) << out;
  EXPECT_TRUE(fx.sink.lines_starting("columns").empty()) << out;
  EXPECT_EQ(fx.rows_of("t").size(), 4U);
}

// Ask limits what a question is shown, not what a read-only replay query copies between its temp
// tables: a row-level INSERT source inside the body passes where a row-level result would not.
TEST(InsertTemp, AskResultLimitsLeaveAnInsertSourceAlone) {
  TempFixture fx;
  // Takes the place of the fixture's #src, whose columns are r and a, with a single Region column.
  fx.host.put_temp("src", {{"Region", {}, ValueKind::Text}}, {{text("West")}, {text("East")}});
  // Copy and Show read the same rows of #src. Only their destination differs, #t for one and the
  // sink for the other, so a different outcome can only come from that.
  fx.host.replays.push_back(ReplayQuery{"Copy", std::nullopt,
                                        "CREATE REPLAY Copy AS BEGIN INSERT INTO #t (Region) SELECT Region FROM #src END",
                                        true, 1, {}});
  fx.host.replays.push_back(ReplayQuery{"Show", std::nullopt, "CREATE REPLAY Show AS SELECT Region FROM #src", true, 2,
                                        {}});
  AskLimits ask{10, 10, 5, 2, 1, 2, false, 3, true};  // no row-level results
  fx.host.query_limits.ask = std::make_shared<const AskLimits>(ask);

  // GO splits the script into two batches. The one that must fail comes last, so the copy's
  // message and rows are there to be checked beside the error.
  const std::string out = fx.run("EXEC Copy\nGO\nEXEC Show");
  EXPECT_EQ(fx.sink.lines_starting("message"), std::vector<std::string>{"message (2 rows affected)"}) << out;
  EXPECT_EQ(fx.rows_of("t").size(), 3U);
  ASSERT_EQ(fx.sink.lines_starting("error").size(), 1U) << out;
  // Looks for a part of the error only, leaving its number, span and remaining words open.
  EXPECT_NE(fx.sink.lines_starting("error")[0].find("Ask doesn't allow this"), std::string::npos) << out;
}

/// Finance.Sales (number 7): Region text, Amount number, Day date, Cost restricted; one
/// calculated field.
struct DatasetFixture : RunFixture {
  DatasetFixture() {
    // Without a column list an INSERT here expects 3 values, for Region, Amount and Day: Cost is
    // restricted, and Double is calculated and not stored.
    DatasetTableView sales = test_dataset("Finance", "Sales", 7,
                                          {{"Region", formula::FormulaType::Text},
                                           {"Amount", formula::FormulaType::Number},
                                           {"Cost", formula::FormulaType::Number},
                                           {"Day", formula::FormulaType::Date}});
    sales.calculated_fields = {{"Double", "[Amount] * 2", formula::FormulaType::Number}};
    // Written in lower case although the column is Cost; the tests below depend on the restriction
    // applying all the same.
    sales.hidden_columns = {"cost"};
    host.datasets.push_back(sales);
  }
  [[nodiscard]] std::vector<std::string> error_lines() const { return sink.lines_starting("error"); }
};

TEST(InsertDataset, OneBatchOfInsertsInMappingOrder) {
  struct Case {
    const char* script;
    std::vector<std::string> edits;
    const char* message;
  };
  // Edits carry the dataset's own spelling, so amount becomes Amount, in the order the script
  // wrote the names. Values are converted beforehand: '5' arrives as a number, '' as NULL and a
  // bare date as midnight of that day. A column that isn't named, such as Day in the first case,
  // is absent from the edit, whereas a temp table row would hold a NULL for it.
  const Case cases[] = {
      {"INSERT INTO Finance.Sales (amount, REGION) VALUES ('5', 'North'), (6, '')",
       {"Amount=5, Region='North':text", "Amount=6, Region=NULL"},
       "message (2 rows affected) in Finance.Sales, commit c1"},
      // Without a list: the stored columns the caller sees, in order.
      {"INSERT INTO Sales VALUES ('East', 1, '2024-03-01')",
       {"Region='East':text, Amount=1, Day='2024-03-01T00:00:00':text"},
       "message (1 row affected) in Finance.Sales, commit c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    DatasetFixture fx;
    const std::string out = fx.run(c.script);
    EXPECT_TRUE(fx.error_lines().empty()) << out;
    // ASSERT, not EXPECT, because the lines below index the first batch and would read past the
    // end of an empty list.
    ASSERT_EQ(fx.host.edit_batches.size(), 1U);
    // The first part of a recorded batch is the dataset's number, 7 in the fixture, even when the
    // script names just Sales without its folder.
    EXPECT_EQ(fx.host.edit_batches[0].first, 7U);
    EXPECT_EQ(edit_texts(fx.host.edit_batches[0].second), c.edits);
    EXPECT_EQ(fx.sink.lines_starting("message"), std::vector<std::string>{c.message});
  }
}

TEST(InsertDataset, RefusalsSendNoEdits) {
  struct Case {
    const char* script;
    bool can_change;
    // 100 is more than any of these scripts inserts, so the limit only takes effect in the case
    // that sets it to 1, where 2 rows are too many.
    std::uint64_t row_limit;
    const char* error;
  };
  // Each script is refused for the reason given in its error, and the first shows the order: it
  // has a wrong count and a bad date too, but the missing right to change the dataset is reported.
  // In the last, a qualified name that doesn't exist isn't matched by its last part to
  // Finance.Sales.
  const Case cases[] = {
      // Refused before any value is looked at: the bad date and the column count never show.
      {"INSERT INTO Sales (Day) VALUES ('not a date', 2)", false, 100,
       "error 50003 [0,48] You can't change Finance.Sales from the Query Workbench. Ask an admin to make you a query "
       "editor on Finance.Sales"},
      {"INSERT INTO Sales (Day) VALUES ('not a date')", true, 100,
       "error 50006 [0,45] Row 1: 'not a date' isn't a date for [Day]"},
      // Restricted and calculated columns can't be filled, nor do they count without a list.
      {"INSERT INTO Sales (Cost) VALUES (1)", true, 100, "error 207 [0,35] Finance.Sales has no column [Cost]"},
      {"INSERT INTO Sales (Double) VALUES (1)", true, 100, "error 207 [0,37] Finance.Sales has no column [Double]"},
      {"INSERT INTO Sales VALUES (1, 2)", true, 100,
       "error 50006 [0,31] Finance.Sales gets 2 values per row but 3 columns are named; they must match"},
      {"INSERT INTO Sales (Amount) VALUES (1), (2)", true, 1,
       "error 50004 [0,42] This would change 2 rows of Finance.Sales; one statement changes 1 at most. Narrow the WHERE"},
      {"INSERT INTO West.Sales (Amount) VALUES (1)", true, 100,
       "error 208 [0,42] There is no dataset named 'West.Sales' that you can open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    DatasetFixture fx;
    // Both settings must be in place before the run, which reads them from the host.
    fx.host.datasets[0].can_change = c.can_change;
    fx.host.query_limits.max_rows_changed = c.row_limit;
    fx.run(c.script);
    EXPECT_EQ(fx.error_lines(), std::vector<std::string>{c.error});
    EXPECT_TRUE(fx.host.edit_batches.empty());
    EXPECT_TRUE(fx.sink.lines_starting("message").empty());
  }
}

// With no rows to insert there is nothing to commit, so not even an empty batch is sent, and the
// message names neither a dataset nor a commit, as it does when rows were added.
TEST(InsertDataset, NoSourceRowsAsksNothingOfTheHost) {
  DatasetFixture fx;
  fx.host.put_temp("src", {{"a", {}, ValueKind::Number}}, {});
  const std::string out = fx.run("INSERT INTO Sales (Amount) SELECT a FROM #src");
  EXPECT_TRUE(fx.error_lines().empty()) << out;
  EXPECT_TRUE(fx.host.edit_batches.empty());
  EXPECT_EQ(fx.sink.lines_starting("message"), std::vector<std::string>{"message (0 rows affected)"});
}

}  // namespace insert_test
}  // namespace tabrix::query
