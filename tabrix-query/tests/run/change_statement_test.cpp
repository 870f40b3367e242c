/*
 * Runs UPDATE and DELETE scripts against an in-memory host and compares three things with fixed
 * expectations: the transcript text, the rows left in temp tables, and the batches of record edits
 * handed to the host. Temp tables are rewritten whole through the host, while dataset changes
 * leave as one batch of edits built from the ids, versions and generation that the read gave. Most
 * tests build a fresh fixture for each script, because a statement changes the host it runs on.
 * Refusals are checked both by their error line and by the absence of any edit, temp write or
 * changed row.
 */
#include "run/change_statement.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <string_view>
#include <vector>

#include "run/run_fixture.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace change_statement_test {

using formula::FormulaType;
using test::MemoryDataset;
using test::RunFixture;
using test::test_dataset;

FormulaValue num(double x) { return FormulaValue::number(x); }
FormulaValue txt(std::string s) { return FormulaValue::text(std::move(s)); }


// Temp tables #t (Region, Amount: North 5, South 7, East 9) and #src (Region, Amount: North 50,
// West 70); datasets Staff (11, Salary hidden from the caller), Finance.Sales (7: records 101, 102, 103 of North 5, South 7, East 9,
// versions 4, 5, 6; calculated Doubled), Regions (9: North twice, South once) and Locked (8,
// which the caller may not change).
struct ChangeFixture : RunFixture {
  ChangeFixture() {
    // Amount is a Number column here, which is what makes the text '12.5' come back as the number
    // 12.5 and 'abc' fail. In #src below the same column is Mixed.
    host.put_temp("t", {{"Region", std::nullopt, ValueKind::Text}, {"Amount", std::nullopt, ValueKind::Number}},
                  {{txt("North"), num(5)}, {txt("South"), num(7)}, {txt("East"), num(9)}});
    host.put_temp("src", {{"Region", std::nullopt, ValueKind::Text}, {"Amount", std::nullopt, ValueKind::Mixed}},
                  {{txt("North"), num(50)}, {txt("West"), num(70)}});

    DatasetTableView sales =
        test_dataset("Finance", "Sales", 7, {{"Region", FormulaType::Text}, {"Amount", FormulaType::Number}});
    // The calculated field has to be set before push_back, because the host's list gets a copy of
    // the view. The local view stays usable afterwards, and its handle is the key under which the
    // rows are stored.
    sales.calculated_fields = {{"Doubled", "[Amount] * 2", FormulaType::Number}};
    host.datasets.push_back(sales);
    MemoryDataset sales_rows = MemoryDataset::from_rows(
        "Sales", {"Region", "Amount"}, {{txt("North"), num(5)}, {txt("South"), num(7)}, {txt("East"), num(9)}});
    // Ids and versions run parallel to the rows, so position decides the pairing: North is record
    // 101 at version 4, South 102 at version 5 and East 103 at version 6. The expected edit texts
    // below rest on this pairing.
    sales_rows.ids = {num(101), num(102), num(103)};
    sales_rows.versions = {num(4), num(5), num(6)};
    host.dataset_rows.put(sales.handle, std::move(sales_rows));

    DatasetTableView regions =
        test_dataset(std::nullopt, "Regions", 9, {{"Region", FormulaType::Text}, {"Manager", FormulaType::Text}});
    // Manager tells the two North rows apart, and it gives South one match, Cy. A join on Region
    // therefore finds three pairs for Finance.Sales but touches just two of its records.
    host.datasets.push_back(regions);
    host.dataset_rows.put(regions.handle,
                          MemoryDataset::from_rows("Regions", {"Region", "Manager"},
                                                   {{txt("North"), txt("Ann")},
                                                    {txt("North"), txt("Bob")},
                                                    {txt("South"), txt("Cy")}}));

    DatasetTableView staff =
        test_dataset(std::nullopt, "Staff", 11, {{"Name", FormulaType::Text}, {"Salary", FormulaType::Number}});
    // Salary is hidden in the view alone; the stored rows still carry it. An attempt to set it
    // must therefore be answered from what the caller can see, not from what the rows hold.
    staff.hidden_columns = {"Salary"};
    host.datasets.push_back(staff);
    host.dataset_rows.put(staff.handle, MemoryDataset::from_rows("Staff", {"Name", "Salary"}, {{txt("Ann"), num(9)}}));

    // The last argument withholds the right to change this dataset. It still has a row and a
    // settable column, so a statement with WHERE TRUE can fail on the missing right and on nothing
    // else.
    DatasetTableView locked = test_dataset(std::nullopt, "Locked", 8, {{"X", FormulaType::Number}}, false);
    host.datasets.push_back(locked);
    host.dataset_rows.put(locked.handle, MemoryDataset::from_rows("Locked", {"X"}, {{num(1)}}));
  }

  // Returns a copy, so rows taken before a statement stay as they were and can be compared with
  // the rows after it.
  std::vector<Row> temp(const std::string& name) { return host.temp_rows[name]; }

  /// Runs one hand-made statement directly; the transcript.
  std::string run_statement(const Statement& statement) {
    // Earlier output is dropped first, so the returned text belongs to this one statement even
    // when a test calls the helper several times on the same fixture.
    sink.lines.clear();
    RunContext run(host, sink);
    run.clock = host.clock;
    auto done = store::test::run_on(io, run_change_statement(run, statement));
    // The error is written into the same sink as the ordinary output, so one string comparison
    // covers both what was shown and how the statement ended.
    if (!done) sink.error(done.error());
    return sink.text();
  }
};

// Edits as text, so that a failing comparison shows both batches.
std::string edits_text(const std::vector<RecordEdit>& edits) {
  // An update of record 101 at version 4 that sets Amount to 50 becomes "update 101 v4 Amount=50;
  // ". Edits and fields keep the order of the batch, so a changed order fails the comparison too.
  std::string out;
  for (const RecordEdit& edit : edits) {
    if (const auto* del = std::get_if<record_edit::Delete>(&edit)) {
      out += "delete " + std::to_string(del->record) + " v" + std::to_string(del->version) + "; ";
    } else if (const auto* update = std::get_if<record_edit::Update>(&edit)) {
      out += "update " + std::to_string(update->record) + " v" + std::to_string(update->version);
      for (const auto& [name, value] : update->fields) out += " " + name + "=" + test::RecordingSink::value_text(value);
      out += "; ";
    } else {
      // Inserts are named without their values. An UPDATE or DELETE that produced one would still
      // show up as a mismatch instead of vanishing from the text.
      out += "insert; ";
    }
  }
  return out;
}

// Expected line for an error that covers the whole script. The end is the script's byte count,
// which fits the scripts used here because they are ASCII: "UPDATE Finance.Sales SET Amount = 1"
// gives [0,35].
std::string error_line(std::uint32_t number, std::string_view script, std::string_view text) {
  return "error " + std::to_string(number) + " [0," + std::to_string(script.size()) + "] " + std::string(text) + "\n";
}

TEST(ChangeStatement, TempTableChangesInPlace) {
  // The starting rows under short names, so the expected tables below show at a glance which rows
  // a statement must leave alone and in which order they stay.
  const Row north{txt("North"), num(5)};
  const Row south{txt("South"), num(7)};
  const Row east{txt("East"), num(9)};
  struct Case {
    const char* script;
    const char* affected;
    std::vector<Row> rows;
  };
  // A temp table may be changed without a WHERE, unlike a dataset. In the first join case North
  // becomes 50 + 5 = 55, while West from #src finds no partner in #t and is neither counted nor
  // added. With Amount > 6 the rows South 7 and East 9 qualify, and the condition sees the values
  // from before the SET.
  const Case cases[] = {
      {"UPDATE #t SET Amount = Amount + 1", "(3 rows affected)",
       {{txt("North"), num(6)}, {txt("South"), num(8)}, {txt("East"), num(10)}}},
      {"DELETE FROM #t", "(3 rows affected)", {}},
      {"UPDATE #t SET Amount = 0 WHERE Region = 'Nowhere'", "(0 rows affected)", {north, south, east}},
      {"DELETE FROM #t WHERE Region = 'Nowhere'", "(0 rows affected)", {north, south, east}},
      {"DELETE FROM #t WHERE Region = 'South'", "(1 row affected)", {north, east}},
      // A text of digits is stored as the number column's number; a later SET of the same
      // column wins.
      {"UPDATE #t SET Amount = '12.5', region = 'Far' WHERE Region = 'East'", "(1 row affected)",
       {north, south, {txt("Far"), num(12.5)}}},
      {"UPDATE #t SET Amount = 1, AMOUNT = 2 WHERE Amount > 6", "(2 rows affected)",
       {north, {txt("South"), num(2)}, {txt("East"), num(2)}}},
      // The joined table's columns feed the new value; the unmatched source row has no target.
      {"UPDATE x SET Amount = s.Amount + x.Amount FROM #src s LEFT JOIN #t x ON x.Region = s.Region",
       "(1 row affected)", {{txt("North"), num(55)}, south, east}},
      {"DELETE x FROM #t x JOIN #src s ON s.Region = x.Region", "(1 row affected)", {south, east}},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, since the previous script has already changed or emptied #t.
    ChangeFixture fx;
    const std::string out = fx.run(c.script);
    // The list of temp tables follows the row message, with src ahead of t. No case touches #src,
    // so its count stays 2, while the count of t must agree with the rows expected in the table.
    const std::string temp_line = "temp [{\"name\":\"src\",\"rows\":2},{\"name\":\"t\",\"rows\":" +
                                  std::to_string(c.rows.size()) + "}]";
    EXPECT_EQ(out, "batch 1 @0\nmessage " + std::string(c.affected) + "\n" + temp_line + "\n") << c.script;
    EXPECT_EQ(fx.temp("t"), c.rows) << c.script;
    // One temp table write per statement, with an empty list of dataset ids, also when no row
    // matched. The two put_temp calls of the fixture leave no entry here, so the single entry
    // comes from the statement.
    EXPECT_EQ(fx.host.put_dataset_ids, (std::vector<std::vector<std::uint64_t>>{{}})) << c.script;
  }
}

TEST(ChangeStatement, DatasetChangesGoOutAsOneBatch) {
  struct Case {
    const char* script;
    const char* edits;
    const char* affected;
  };
  // Each expected text can be traced to the fixture: North holds 5 in record 101 at version 4, so
  // Amount * 10 is sent as 50 with that id and version. Manager Cy belongs to South alone, which
  // is record 102 at version 5. Fields appear in the order of the SET list and under the dataset's
  // spelling, so "amount" goes out as "Amount".
  const Case cases[] = {
      {"UPDATE Finance.Sales SET Amount = Amount * 10 WHERE Region = 'North'",
       "update 101 v4 Amount=50; ",
       "(1 row affected) in Finance.Sales, commit c1"},
      // The value converts to the column's kind before it is sent.
      {"UPDATE s SET amount = '8', Region = r.Manager FROM Finance.Sales s JOIN Regions r ON r.Region = s.Region "
       "WHERE r.Manager = 'Cy'",
       "update 102 v5 Amount=8 Region='Cy'; ",
       "(1 row affected) in Finance.Sales, commit c1"},
      // North meets two Regions rows: it is deleted once.
      {"DELETE s FROM Finance.Sales s JOIN Regions r ON r.Region = s.Region WHERE TRUE", "delete 101 v4; delete 102 v5; ",
       "(2 rows affected) in Finance.Sales, commit c1"},
      {"DELETE FROM Finance.Sales WHERE TRUE", "delete 101 v4; delete 102 v5; delete 103 v6; ",
       "(3 rows affected) in Finance.Sales, commit c1"},
      // Target written in another case than the FROM: by the alias, then by the dataset's name.
      {"UPDATE S SET Amount = 0 FROM Finance.Sales s WHERE Region = 'East'", "update 103 v6 Amount=0; ",
       "(1 row affected) in Finance.Sales, commit c1"},
      {"UPDATE finance.SALES SET Amount = 0 FROM Finance.Sales AS s WHERE s.Region = 'East'",
       "update 103 v6 Amount=0; ", "(1 row affected) in Finance.Sales, commit c1"},
  };
  for (const Case& c : cases) {
    ChangeFixture fx;
    const std::string out = fx.run(c.script);
    EXPECT_EQ(out, "batch 1 @0\nmessage " + std::string(c.affected) + "\n") << c.script;
    // An assertion that stops the test, because the lines below index the first batch. The
    // transcript is added to the failure text, since a refused statement would explain itself
    // there.
    ASSERT_EQ(fx.host.edit_batches.size(), 1u) << c.script << "\n" << out;
    // The batch is addressed by the dataset's number, 7 for Finance.Sales, however the script
    // spelled or aliased the target.
    EXPECT_EQ(fx.host.edit_batches[0].first, 7u) << c.script;
    EXPECT_EQ(edits_text(fx.host.edit_batches[0].second), c.edits) << c.script;
  }
}

TEST(ChangeStatement, IdentityCellsAsTheScanGivesThem) {
  ChangeFixture fx;
  DatasetTableView odd = test_dataset(std::nullopt, "Odd", 12, {{"N", FormulaType::Number}});
  fx.host.datasets.push_back(odd);
  MemoryDataset rows =
      MemoryDataset::from_rows("Odd", {"N"}, {{num(1)}, {num(2)}, {num(3)}, {num(4)}, {num(5)}, {num(6)}});
  // An id that is no number has no record to change; the others saturate into 0 .. 2^64 - 1.
  rows.ids = {txt("r-1"), num(-3), num(2.7), num(1e30), num(std::nan("")), num(7)};
  // Versions that are no usable number become 0 and do not drop the row: the text, the -1 and the
  // empty value all give v0, and 8.9 is cut to 8. An id of -3 likewise becomes 0, and 2.7 becomes
  // 2.
  rows.versions = {num(1), txt("v"), num(-1), num(8.9), num(1), FormulaValue{}};
  fx.host.dataset_rows.put(odd.handle, std::move(rows));
  // Of six rows the WHERE leaves out the one whose id is not a number value at all, N = 5, and the
  // row with the text id is skipped. That leaves the four that are counted, so the message reports
  // edits and not matched rows.
  EXPECT_EQ(fx.run("DELETE FROM Odd WHERE N <> 5"), "batch 1 @0\nmessage (4 rows affected) in Odd, commit c1\n");
  ASSERT_EQ(fx.host.edit_batches.size(), 1u);
  EXPECT_EQ(edits_text(fx.host.edit_batches[0].second),
            "delete 0 v0; delete 2 v0; delete 18446744073709551615 v8; delete 7 v0; ");
}

// A record id names a record only in the generation it was read in: every edit carries the
// generation of the read that found its row, through a join too.
TEST(ChangeStatement, EditsNameTheGenerationTheirRowsWereReadIn) {
  // Update and Delete are separate types that each carry a generation, so the value is picked by
  // type. Any other edit yields 0, which cannot pass the comparison with 6.
  const auto generation_of = [](const RecordEdit& edit) -> std::uint32_t {
    if (const auto* update = std::get_if<record_edit::Update>(&edit)) return update->generation;
    if (const auto* del = std::get_if<record_edit::Delete>(&edit)) return del->generation;
    return 0;
  };
  for (const char* script : {"UPDATE Finance.Sales SET Amount = 1 WHERE TRUE",
                             "DELETE s FROM Finance.Sales s JOIN Regions r ON r.Region = s.Region WHERE TRUE"}) {
    ChangeFixture fx;
    // These two rows replace the fixture's three under the same handle. Finance.Sales is
    // datasets[0] because the fixture adds it first.
    MemoryDataset rows =
        MemoryDataset::from_rows("Sales", {"Region", "Amount"}, {{txt("North"), num(5)}, {txt("South"), num(7)}});
    // A value used nowhere else in the fixture, so an edit can show 6 only if the generation was
    // carried over from this read.
    rows.generation = 6;
    fx.host.dataset_rows.put(fx.host.datasets[0].handle, std::move(rows));
    const std::string out = fx.run(script);
    ASSERT_EQ(fx.host.edit_batches.size(), 1u) << script << "\n" << out;
    const std::vector<RecordEdit>& edits = fx.host.edit_batches[0].second;
    // Two edits are expected from the join as well: North pairs with two Regions rows and still
    // gives one delete, and South gives the other.
    ASSERT_EQ(edits.size(), 2u) << script;
    for (const RecordEdit& edit : edits) EXPECT_EQ(generation_of(edit), 6u) << script;
  }
}

TEST(ChangeStatement, DatasetOutcomeLines) {
  ChangeFixture fx;
  // The host's answer is fixed in advance: no row changed, three rows already equal, and two
  // reasons with their counts. The sum differs from the three edits sent, which shows that the
  // lines repeat the answer and are not worked out from the batch.
  fx.host.next_outcome = ChangeOutcome{{{"notFound: gone", 1}, {"quota", 2}}, "c42", 0, 3};
  EXPECT_EQ(fx.run("UPDATE Finance.Sales SET Amount = 1 WHERE TRUE"),
            "batch 1 @0\n"
            "message (0 rows affected) in Finance.Sales, commit c42\n"
            "message (3 rows already had those values)\n"
            "message (1 row not changed: no longer there)\n"
            "message (2 rows not changed: quota)\n");

  // No matching record: nothing reaches the host.
  EXPECT_EQ(fx.run("DELETE FROM Finance.Sales WHERE Region = 'Nowhere'"), "batch 1 @0\nmessage (0 rows affected)\n");
  // Still the one batch of the first statement. The short message without a dataset or commit also
  // shows that no answer from the host was involved.
  EXPECT_EQ(fx.host.edit_batches.size(), 1u);
}

TEST(ChangeStatement, ChangedRowsCapCountsBeforeAnyEditIsSent) {
  const std::string script = "UPDATE Finance.Sales SET Amount = 1 WHERE TRUE";
  ChangeFixture fx;
  // The WHERE matches three rows, one above this limit. The refusal names the full count, so the
  // matching rows are counted to the end before the statement is turned down.
  fx.host.query_limits.max_rows_changed = 2;
  EXPECT_EQ(fx.run(script),
            "batch 1 @0\n" + error_line(50004, script,
                                        "This would change 3 rows of Finance.Sales; one statement changes 2 at most. "
                                        "Narrow the WHERE"));
  EXPECT_TRUE(fx.host.edit_batches.empty());

  // A limit equal to the number of rows lets the statement through, so the comparison is "more
  // than", not "at least".
  fx.host.query_limits.max_rows_changed = 3;
  EXPECT_EQ(fx.run(script), "batch 1 @0\nmessage (3 rows affected) in Finance.Sales, commit c1\n");
  ASSERT_EQ(fx.host.edit_batches.size(), 1u);
  EXPECT_EQ(fx.host.edit_batches[0].second.size(), 3u);
}

TEST(ChangeStatement, RefusalsChangeNothing) {
  struct Case {
    const char* script;
    std::uint32_t number;
    const char* message;
    const char* at;  // the text the error covers; none: the whole statement
  };
  // The scripts otherwise avoid a second reason to fail, for example by using WHERE TRUE on
  // datasets. In the 'abc' case on #t the WHERE skips North, and the error still says Row 1 for
  // South, the table's second row: numbering counts matched rows, starting at 1.
  const Case cases[] = {
      {"UPDATE Finance.Sales SET Amount = 1", 50003,
       "Changing Finance.Sales needs a WHERE. Use WHERE TRUE to change every row", nullptr},
      {"DELETE FROM Finance.Sales", 50003, "Changing Finance.Sales needs a WHERE. Use WHERE TRUE to change every row",
       nullptr},
      {"UPDATE Locked SET X = 2 WHERE TRUE", 50003,
       "You can't change Locked from the Query Workbench. Ask an admin to make you a query editor on Locked", nullptr},
      {"UPDATE Finance.Sales SET Doubled = 1 WHERE TRUE", 50006, "[Doubled] is a calculated field: it can't be set",
       "Doubled = 1"},
      {"UPDATE #t SET Nope = 1", 207, "Unknown column [Nope] in the table being changed", "Nope = 1"},
      // A column withheld from the caller cannot be set: it is not there for them.
      {"UPDATE Staff SET salary = 1 WHERE TRUE", 207, "Unknown column [salary] in the table being changed",
       "salary = 1"},
      {"UPDATE #t SET Amount = 'abc' WHERE Region <> 'North'", 50006, "Row 1: 'abc' isn't a number for [Amount]",
       nullptr},
      {"UPDATE Finance.Sales SET Amount = 'abc' WHERE TRUE", 50006, "Row 1: 'abc' isn't a number for [Amount]",
       nullptr},
      {"UPDATE s SET Amount = 1 FROM Finance.Sales s JOIN Regions r ON r.Region = s.Region WHERE TRUE", 50007,
       "A row of Finance.Sales AS s matches more than one row in the join, so the new value is ambiguous. Narrow the "
       "join or total the other side first",
       nullptr},
      // Without FROM the target alone is bound, its errors at the statement.
      {"UPDATE #gone SET Amount = 1", 208, "There is no temp table #gone in this tab", nullptr},
      {"DELETE FROM Nowhere WHERE TRUE", 208, "There is no dataset named 'Nowhere' that you can open", nullptr},
      {"UPDATE x SET Amount = 1 FROM #t t", 4104, "'x' isn't a table in this UPDATE's FROM", nullptr},
      // A temp table is its alias or "#" and its name, never its bare name.
      {"DELETE t FROM #t JOIN #src s ON s.Region = #t[Region]", 4104, "'t' isn't a table in this DELETE's FROM",
       nullptr},
      {"UPDATE East.Sales SET Amount = 1 FROM Finance.Sales s WHERE TRUE", 4104,
       "'sales' isn't a table in this UPDATE's FROM", nullptr},
      {"UPDATE q SET a = 1 FROM (SELECT 1 AS a) q", 50001, "A subquery can't be the table a UPDATE changes", nullptr},
      {"DELETE t FROM #t t FULL JOIN #src s ON s.Region = t.Region", 50001,
       "DELETE \u2026 FROM can't use FULL JOIN: it would add rows the table doesn't have", nullptr},
  };
  for (const Case& c : cases) {
    ChangeFixture fx;
    // Taken before the run and compared afterwards, which catches a statement that changes some
    // rows and then fails.
    const std::vector<Row> before = fx.temp("t");
    const std::string script = c.script;
    std::string expected;
    if (c.at == nullptr) {
      expected = error_line(c.number, script, c.message);
    } else {
      // The first occurrence gives the span, so the text has to be unique up to that point. For
      // "UPDATE #t SET Nope = 1" the assignment starts at 14 and is 8 long, which gives [14,22].
      const std::size_t at = script.find(c.at);
      expected = "error " + std::to_string(c.number) + " [" + std::to_string(at) + "," +
                 std::to_string(at + std::string_view(c.at).size()) + "] " + c.message + "\n";
    }
    EXPECT_EQ(fx.run(script), "batch 1 @0\n" + expected) << script;
    EXPECT_TRUE(fx.host.edit_batches.empty()) << script;
    // No temp table is written either, and the transcript above has no list of temp tables after
    // the error.
    EXPECT_TRUE(fx.host.put_dataset_ids.empty()) << script;
    EXPECT_EQ(fx.temp("t"), before) << script;
  }
}

TEST(ChangeStatement, HandMadeStatementsTheParserNeverGives) {
  ChangeFixture fx;
  const std::vector<Row> before = fx.temp("t");

  // Without assignments an UPDATE is refused, never run as a DELETE.
  const Statement bare{stmt::Update{target::Temp{"t"}, {}, std::nullopt, std::nullopt}, 0, 9};
  // The span [0,9] is the one put into the statement by hand. It shows that the error takes its
  // place from the statement and not from any script text.
  EXPECT_EQ(fx.run_statement(bare), "error 50001 [0,9] UPDATE needs at least one column to SET\n");

  // The hidden id column cannot be set, even when named exactly.
  auto parsed = parse_script_text("UPDATE #t SET Amount = 1");
  ASSERT_TRUE(parsed.has_value());
  // The parsed statement is edited in place. Its positions stay those of the real script, which
  // the expected span below relies on.
  auto& update = std::get<stmt::Update>(parsed->front().node);
  // The length is passed explicitly because the name starts with a NUL character; without it the
  // string would end there and come out empty.
  update.assignments[0].column = std::string("\0id", 3);
  const std::string out = fx.run_statement(parsed->front());
  // The span [14,24] still covers "Amount = 1" in the script, since just the name was exchanged.
  // The message again needs the explicit length to keep the NUL.
  EXPECT_EQ(out, "error 207 [14,24] Unknown column [" + std::string("\0id", 3) + "] in the table being changed\n");

  EXPECT_EQ(fx.temp("t"), before);
  EXPECT_TRUE(fx.host.put_dataset_ids.empty());
}

// A host whose temp table disappears between the read and the change.
class VanishingTempHost : public test::FakeHost {
 public:
  // Answers with success and no table, which is different from an error: the caller has to notice
  // the empty optional itself. The read of the rows does not fail in this setup, so the statement
  // gets as far as its change.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<TempTable>, QueryError>> get_temp_table(
      std::string) override {
    co_return std::optional<TempTable>{};
  }
};

TEST(ChangeStatement, TempTableGoneBeforeTheChange) {
  VanishingTempHost host;
  host.put_temp("t", {{"Amount", std::nullopt, ValueKind::Number}}, {{num(1)}});
  test::RecordingSink sink;
  boost::asio::io_context io;
  RunContext run(host, sink);
  auto parsed = parse_script_text("DELETE FROM #t");
  ASSERT_TRUE(parsed.has_value());
  auto done = store::test::run_on(io, run_change_statement(run, parsed->front()));
  ASSERT_FALSE(done.has_value());
  // The missing table becomes error 208 over the whole statement, whose text "DELETE FROM #t" is
  // 14 characters long.
  EXPECT_EQ(done.error(), QueryError::at("#t no longer exists", 208, 0, 14));
  EXPECT_TRUE(host.put_dataset_ids.empty());
  // Nothing was announced before the failure, so a user would not see a row count for a change
  // that did not happen.
  EXPECT_TRUE(sink.lines.empty());
}

}  // namespace change_statement_test
}  // namespace tabrix::query
