// Write runs on real servers over TLS, through each driver's session: the three operations in one
// transaction over a change set of 200 rows, an UPDATE that sets the values a row holds (MariaDB
// counts it only as a matched row), keys that match no row or two, a dry run, and a run its caller
// stops awaiting; on PostgreSQL also a unique violation, values that must arrive exactly (quotes,
// emoji, 30-digit decimals, large ids in delimited lists, local times around the DST changes of
// Europe/Berlin, a text with its own offset, an edited field named in another letter case), the
// approval of a text step and preparation failures that must write nothing. What a table holds is
// read back with the server's own client; "nothing changed" compares the table's ordered rows (on
// PostgreSQL an md5 over them) before and after, and "nothing was begun" is PostgreSQL's statement
// log.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "drivers/server_drivers.hpp"
#include "platform/clock.hpp"
#include "platform/deadline.hpp"
#include "platform/sha256.hpp"
#include "qvr-connect/write/write_run.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "write/step_results.hpp"

namespace qvr::connect {
namespace write_run_server_test {

using qvr::platform::sha256_hex;

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::Binding;
using core::BindingValueSource;
using core::WriteOperation;
using tabrix::core::test::PostgreSqlServer;
using tabrix::store::test::run_on;
using K = ConnectorErrorKind;
using Kind = RowOutcomeKind;
using Src = BindingValueSource;

// One driver's database for the write runs, made once per process, and its SQL.
struct WriteRig {
  // A pointer, since the rigs are copied by value into the test parameters; the driver it points
  // to has to outlive them all.
  const test::ServerDriver* driver;
  std::string database;
  // Run in the database once it is made.
  std::string settings;
  // What the program's names of the tables here start with.
  std::string schema;
  // An expression of the upper-case hex digits of a text column's bytes.
  std::string (*hex)(const std::string& column);
  // A text that is the same while `table`'s rows, in `order`, are.
  std::string (*state)(const WriteRig& rig, const std::string& table, const std::string& order);

  // Gives the name a plan uses: "items" becomes "public.items" with PostgreSQL's rig and stays
  // "items" with MariaDB's, whose schema is empty. The SQL scripts use the bare name on both.
  [[nodiscard]] std::string table(const std::string& name) const { return schema + name; }
};

// Looking up a driver for the first time inserts false, so its database is made then, once per
// process. The flag is set only after the creation and the settings have both gone through, so a
// call that throws leaves the work to the next one. The key is the driver's name alone, which
// allows one database per driver.
std::string write_run_sql(const WriteRig& rig, const std::string& script) {
  static std::map<std::string, bool> made;
  if (!made[rig.driver->name]) {
    rig.driver->make_database(rig.database);
    // Runs before any test opens its session, because PostgreSQL applies an ALTER DATABASE setting
    // only to sessions that start after it.
    if (!rig.settings.empty()) rig.driver->sql(rig.database, rig.settings);
    made[rig.driver->name] = true;
  }
  return rig.driver->sql(rig.database, script);
}

// The settings and the schema are empty: nothing has to be set on the database, and tables go by
// their bare names.
WriteRig mariadb_write_rig() {
  return {&test::mariadb_driver(), "mdb_writes", "", "",
          [](const std::string& column) { return "HEX(" + column + ")"; },
          [](const WriteRig& rig, const std::string& table, const std::string& order) {
            // The rows themselves, in order, serve as the state, so a failed comparison prints the
            // contents of both sides.
            return write_run_sql(rig, "SELECT * FROM " + table + " ORDER BY " + order + ";\n");
          }};
}

// Its statements are logged so that a test can tell whether a transaction was begun.
WriteRig postgres_write_rig() {
  // PostgreSQL's encode writes lower-case hex digits, so upper() is needed to match wr_hex.
  // convert_to fixes the encoding to UTF-8, whatever the database stores its text in.
  return {&test::postgres_driver(), "write_runs", "ALTER DATABASE write_runs SET log_statement = 'all';\n", "public.",
          [](const std::string& column) { return "upper(encode(convert_to(" + column + ", 'UTF8'), 'hex'))"; },
          [](const WriteRig& rig, const std::string& table, const std::string& order) {
            // Each whole row is cast to text, the texts are joined in the given order and the md5
            // of that is the state. A change in any column that shows in the row's text changes
            // the digest.
            return write_run_sql(rig, "SELECT md5(string_agg(t::text, ',' ORDER BY " + order + ")) FROM " + table +
                                          " t;");
          }};
}

// The order must put rows that differ in a fixed sequence, or the digest could change while the
// table does not. That is why tests on pairs, which has no key, pass all three columns.
std::string write_run_digest(const WriteRig& rig, const std::string& table, const std::string& order) {
  return rig.state(rig, table, order);
}

// `rows` as one INSERT's VALUES, each row's fields as `row` writes them.
template <class Row>
std::string values_of(std::uint32_t first, std::uint32_t last, Row row) {
  // Both ends are included: with first 1, last 3 and a row function that wraps the number in
  // brackets, the result is "(1), (2), (3)". The row function gets the number as text. When first
  // is greater than last the result is empty.
  std::string out;
  for (std::uint32_t g = first; g <= last; ++g) out += (g == first ? "" : ", ") + row(std::to_string(g));
  return out;
}

// Two upper-case digits per byte, so that it equals what the rig's hex expression returns. Reading
// the bytes as unsigned keeps those of an emoji, all at 0x80 or above, from turning negative.
std::string wr_hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// A write session on the rig's database, which the test's fixture has made.
std::unique_ptr<test::ServerSession> write_run_open(const WriteRig& rig) { return rig.driver->open(rig.database, true); }

// Every progress report, in order.
class WriteRunProgressLog final : public RunProgress {
 public:
  // Keeps each report as the step and the rows done in it, so that a test can check their order
  // and number as well as the totals.
  void rows_done(std::size_t step, std::uint64_t rows) override { reports.emplace_back(step, rows); }
  std::vector<std::pair<std::size_t, std::uint64_t>> reports;
};

// The patch flag has three states. True leaves the column alone when the row has no edit for it,
// false sets it in any case, taking the value before the edit when there is none, and nullopt
// leaves the choice to the run.
Binding wr_binding(std::string column, Src source, std::optional<std::string> field = std::nullopt,
                   std::optional<bool> patch = std::nullopt) {
  Binding b;
  b.parameter = std::move(column);
  b.source = source;
  b.field = std::move(field);
  b.patch = patch;
  return b;
}

// The step's name is made while the table text is still whole; the move into the target comes
// last. For "public.pairs" the name is "to public.pairs", which the step results repeat.
WriteStep wr_table_step(std::string table, WriteOperation operation, std::vector<Binding> bindings) {
  WriteStep step;
  step.name = "to " + table;
  step.operation = operation;
  step.bindings = std::move(bindings);
  step.target = WriteStepTable{std::move(table)};
  return step;
}

// The row id is the index plus 1000, so a mix-up of the two shows in the outcomes. The old values
// are what a plain binding falls back on, and cleared lists the fields the user emptied, which is
// different from a field that was not edited.
core::ChangeRow wr_row(std::uint32_t index, WriteOperation kind, json::Object key, json::Object old_values,
                       json::Object new_values, std::vector<std::string> cleared = {}) {
  core::ChangeRow row;
  row.row_index = index;
  row.kind = kind;
  row.row_id = 1000 + index;
  row.key = std::move(key);
  row.old = std::move(old_values);
  row.new_ = std::move(new_values);
  row.cleared = std::move(cleared);
  return row;
}

// The result as one line, so that a failing comparison shows it.
std::string wr_text(const WriteRunResult& result) {
  // Adds the database's code in square brackets and the detail in round ones when they are
  // present, so two errors that differ only there give different lines.
  const auto error_text = [](const ConnectorError& e) {
    return std::string(connector_error_kind_word(e.kind)) + " " + e.message + (e.code ? " [" + *e.code + "]" : "") +
           (e.detail ? " (" + *e.detail + ")" : "");
  };
  // A failure of the run as a whole carries no step, while a failed step puts its number, counted
  // from 0, in front of the error.
  if (const auto* failed = std::get_if<WriteRunFailed>(&result.outcome)) return "failed: " + error_text(failed->error);
  if (const auto* step = std::get_if<WriteRunStepFailed>(&result.outcome)) {
    return "stepFailed " + std::to_string(step->step) + ": " + error_text(step->error);
  }
  return "done";
}

struct WriteRunOutcome {
  WriteRunResult result;
  WriteRunState state;
};

// The record is shared with the run and has one slot for each step. run_on drives the session's
// own context until the run is over, so the rows, the plan and the progress object, all passed by
// reference, stay valid throughout; only then is the snapshot taken.
WriteRunOutcome wr_run(const WriteRig& rig, test::ServerSession& s, const std::vector<core::ChangeRow>& rows,
                       const WritePlan& plan, RunProgress& progress) {
  auto record = std::make_shared<WriteRunRecord>(plan.steps.size());
  const std::span<const core::ChangeRow> all(rows);
  WriteRunResult result = run_on(s.io(), run_write_steps(s.session(), rig.driver->type, all, progress, plan, record));
  return {std::move(result), record->snapshot()};
}

// For the tests that do not look at the progress; the log is thrown away at the end.
WriteRunOutcome wr_run(const WriteRig& rig, test::ServerSession& s, const std::vector<core::ChangeRow>& rows,
                       const WritePlan& plan) {
  WriteRunProgressLog progress;
  return wr_run(rig, s, rows, plan, progress);
}

class WriteRunOnServer : public testing::TestWithParam<WriteRig> {
 protected:
  // A skip in SetUp keeps the test body from running, so no test needs its own check for a missing
  // server.
  void SetUp() override {
    if (!rig().driver->installed()) GTEST_SKIP() << rig().driver->missing_message();
  }
  const WriteRig& rig() const { return GetParam(); }
  std::string sql(const std::string& script) const { return write_run_sql(rig(), script); }
  std::string digest(const std::string& table, const std::string& order) const {
    return write_run_digest(rig(), table, order);
  }
  std::string table(const std::string& name) const { return rig().table(name); }
  // The client's line of `fields`.
  std::string line(const std::vector<std::string>& fields) const {
    // Joins the fields with the separator of the driver's client and ends the line, so that one
    // expectation fits both servers.
    return fmt::format("{}\n", fmt::join(fields, std::string(1, rig().driver->separator)));
  }
};

TEST_P(WriteRunOnServer, ThreeStepsOverTwoHundredRowsEachWithOneOutcome) {
  // The amounts start at 1.5 times the id, while the change rows below give 2 times the id as the
  // old value. An amount that is written from the old value can thus be told from one that was
  // left alone.
  sql("DROP TABLE IF EXISTS items;\n"
      "CREATE TABLE items (id bigint PRIMARY KEY, name text, amount numeric(30,8), note text);\n"
      "INSERT INTO items VALUES " +
      values_of(1, 150, [](const std::string& g) { return "(" + g + ", 'n" + g + "', " + g + " * 1.5, 'keep" + g + "')"; }) +
      ";\n");
  // Updates of 1..100: the patching name binding sets the name (i % 3 == 0), leaves it (1) or the
  // clear marker empties it (2); amount is plain, so it is set from the edit or, untouched, from
  // the value before it; note patches and is never edited. Inserts of 1001..1050; deletes of
  // 101..150, each in its own row of the change set, interleaved.
  std::vector<core::ChangeRow> rows;
  // Filled beside the change rows: ids 1 to 100 in the loop, then 1001 to 1050, which is already
  // the order of the final SELECT.
  std::vector<std::string> expected;
  // Row 1 keeps the name n1 and takes the amount 2.00000000 from its old value, though the table
  // held 1.5. Row 2 has its name cleared and the amount set to 6.25000000. Row 3 is named "edited
  // 3" and gets 6.00000000 from its old value.
  for (std::uint32_t i = 1; i <= 100; ++i) {
    json::Object edit;
    std::vector<std::string> cleared;
    std::string name = "n" + std::to_string(i);
    if (i % 3 == 0) {
      name = "edited " + std::to_string(i);
      edit.insert("name", name);
    }
    // Clearing goes through the list of cleared fields and not through an empty text in the edit.
    // The expected name is empty because the SELECT at the end turns NULL into an empty text.
    if (i % 3 == 2) {
      cleared.push_back("name");
      name = "";
    }
    // The fallback for an unedited amount, taken from the change row's old value: 7 gives
    // 14.00000000, not the 10.5 the table started with.
    std::string amount = std::to_string(i * 2) + ".00000000";
    if (i % 2 == 0) {
      edit.insert("amount", std::to_string(i * 3) + ".25");
      amount = std::to_string(i * 3) + ".25000000";
    }
    // Updates have the indexes 1 to 100, inserts 201 to 250 and deletes 301 to 350, interleaved as
    // 1, 201, 301, 2 and so on. An index is therefore not a position in the change set.
    rows.push_back(wr_row(i, WriteOperation::Update, {{"id", i}}, {{"amount", std::to_string(i * 2)}},
                          std::move(edit), std::move(cleared)));
    expected.push_back(line({std::to_string(i), name, amount, "keep" + std::to_string(i)}));
    // Only the first 50 turns add an insert and a delete, which makes 100 + 50 + 50 rows.
    if (i <= 50) {
      const std::uint32_t id = 1000 + i;
      rows.push_back(wr_row(200 + i, WriteOperation::Insert, {}, {},
                            {{"id", id}, {"name", "new " + std::to_string(id)}, {"amount", "0.5"}}));
      rows.push_back(wr_row(300 + i, WriteOperation::Delete, {{"id", 100 + i}}, {}, {}));
    }
  }
  // The note of an inserted row comes from the constant binding, not from the change row, which
  // has no such field. The deleted ids 101 to 150 get no line at all.
  for (std::uint32_t id = 1001; id <= 1050; ++id) {
    expected.push_back(line({std::to_string(id), "new " + std::to_string(id), "0.50000000", "const note"}));
  }
  ASSERT_EQ(rows.size(), 200u);

  WritePlan plan;
  // A constant binding names no field; its value is carried by the binding itself and is the same
  // for every row of the step.
  Binding note_const = wr_binding("note", Src::Const);
  note_const.value = json::Value("const note");
  // The name column has two bindings in the update, one for an edit and one for the clear marker,
  // and for any one row at most one of them applies. The steps run in this order, not in the order
  // of the interleaved rows.
  plan.steps = {wr_table_step(table("items"), WriteOperation::Update,
                              {wr_binding("name", Src::New, "name"), wr_binding("name", Src::Cleared, "name"),
                               wr_binding("amount", Src::New, "amount", false),
                               wr_binding("note", Src::New, "note", true), wr_binding("id", Src::Key, "id")}),
                wr_table_step(table("items"), WriteOperation::Insert,
                              {wr_binding("id", Src::New, "id"), wr_binding("name", Src::New, "name"),
                               wr_binding("amount", Src::New, "amount"), note_const}),
                wr_table_step(table("items"), WriteOperation::Delete, {wr_binding("id", Src::Key, "id")})};
  auto s = write_run_open(rig());
  WriteRunProgressLog progress;
  const WriteRunOutcome run = wr_run(rig(), *s, rows, plan, progress);
  ASSERT_EQ(wr_text(run.result), "done");
  EXPECT_EQ(run.state.committed, 1);
  EXPECT_EQ(run.state.step_started, (std::vector<std::uint8_t>{1, 1, 1}));

  // Exactly one outcome per row, every one ok with one row affected, in change-set order.
  std::vector<std::size_t> counts;
  // The expected outcomes are built by filtering the change set by the step's operation, which
  // keeps its order. Comparing whole lists catches a missing, doubled or misplaced outcome as well
  // as a wrong one.
  for (std::size_t step = 0; step < 3; ++step) {
    const WriteOperation op = plan.steps[step].operation;
    std::vector<RowOutcome> wanted;
    for (const core::ChangeRow& row : rows) {
      if (row.kind == op) wanted.push_back(RowOutcome{"", 1, row.row_index, Kind::Ok});
    }
    EXPECT_EQ(run.state.outcomes[step], wanted) << "step " << step;
    counts.push_back(wanted.size());
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{100, 50, 50}));
  // Each step reports 0 when it starts and then once per row, so there are 3 + 200 reports.
  ASSERT_EQ(progress.reports.size(), 203u);
  EXPECT_EQ(progress.reports[0], std::make_pair(std::size_t{0}, std::uint64_t{0}));
  // Report 0 is the start of the first step, so its hundredth row is report 100 and the second
  // step opens at 101 with its count back at 0.
  EXPECT_EQ(progress.reports[100], std::make_pair(std::size_t{0}, std::uint64_t{100}));
  EXPECT_EQ(progress.reports[101], std::make_pair(std::size_t{1}, std::uint64_t{0}));
  EXPECT_EQ(progress.reports.back(), std::make_pair(std::size_t{2}, std::uint64_t{50}));

  std::string lines;
  for (const std::string& l : expected) lines += l;
  // Compares the whole table in one text, so a deleted row that survived or an extra insert would
  // show too.
  EXPECT_EQ(sql("SELECT id, coalesce(name, ''), amount, note FROM items ORDER BY id;"), lines);

  // For a run that was committed, the recorded outcomes pass into the results unchanged, and the
  // status 0 handed in here comes back as the status of the last step.
  const std::vector<StepResult> results =
      step_row_results(plan.steps, 0, run.state.outcomes, run.state.step_started, 0, run.state.committed, rows);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].rows, run.state.outcomes[0]);
  EXPECT_EQ(results[2].status, 0);
}

// A table and names that need the server's own quotes; an UPDATE to the values a row holds
// already is matched (MariaDB would count it as no changed row), and the texts arrive byte for
// byte.
TEST_P(WriteRunOnServer, TheThreeOperationsAndAnUpdateToTheSameValues) {
  // The scripts need the server's own form of quoting, while the plan below writes the name in
  // double quotes for both servers and leaves the translation to the run.
  const std::string name = rig().driver->quoted("it`ems");
  sql("DROP TABLE IF EXISTS " + name + ";\n" + "CREATE TABLE " + name +
      " (id BIGINT PRIMARY KEY, name VARCHAR(100), amount DECIMAL(30,8));\n" + "INSERT INTO " + name +
      " VALUES (1, 'one', 1.5), (2, 'two', 2.5), (3, 'three', 3.5);\n");
  const std::vector<core::ChangeRow> rows{
      wr_row(1, WriteOperation::Update, {{"id", 1}}, {}, {{"name", "un 'quoted' \\ 🙂"}, {"amount", "10.12345678"}}),
      // The values the row holds already: matched, though nothing changes.
      wr_row(2, WriteOperation::Update, {{"id", 2}}, {}, {{"name", "two"}, {"amount", "2.5"}}),
      wr_row(3, WriteOperation::Update, {{"id", 99}}, {}, {{"name", "nowhere"}, {"amount", "0"}}),
      wr_row(4, WriteOperation::Insert, {}, {}, {{"id", 4}, {"name", "four"}, {"amount", "4"}}),
      wr_row(5, WriteOperation::Delete, {{"id", 3}}, {}, {}),
  };
  WritePlan plan;
  // Each step picks its rows by operation: 1 to 3 for the update, 4 for the insert and 5 for the
  // delete.
  plan.steps = {wr_table_step(table("\"it`ems\""), WriteOperation::Update,
                              {wr_binding("name", Src::New, "name"), wr_binding("amount", Src::New, "amount"),
                               wr_binding("id", Src::Key, "id")}),
                wr_table_step(table("\"it`ems\""), WriteOperation::Insert,
                              {wr_binding("id", Src::New, "id"), wr_binding("name", Src::New, "name"),
                               wr_binding("amount", Src::New, "amount")}),
                wr_table_step(table("\"it`ems\""), WriteOperation::Delete, {wr_binding("id", Src::Key, "id")})};
  auto s = write_run_open(rig());
  const WriteRunOutcome run = wr_run(rig(), *s, rows, plan);
  ASSERT_EQ(wr_text(run.result), "done");
  EXPECT_EQ(run.state.committed, 1);
  // Row 2 sets what is there already and still has to count as one row; a count of 0 would be read
  // as a missing key, like row 3 with its id 99. The missing row does not keep the others from
  // being committed.
  EXPECT_EQ(run.state.outcomes[0], (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok},
                                                            {"", 1, 2, Kind::Ok},
                                                            {"The row no longer exists.", 0, 3, Kind::NotFound}}));
  EXPECT_EQ(run.state.outcomes[1], (std::vector<RowOutcome>{{"", 1, 4, Kind::Ok}}));
  EXPECT_EQ(run.state.outcomes[2], (std::vector<RowOutcome>{{"", 1, 5, Kind::Ok}}));
  // The names' bytes, which the client would print in its own character set.
  EXPECT_EQ(sql("SELECT id, " + rig().hex("name") + ", amount FROM " + name + " ORDER BY id;\n"),
            line({"1", wr_hex("un 'quoted' \\ 🙂"), "10.12345678"}) + line({"2", wr_hex("two"), "2.50000000"}) +
                line({"4", wr_hex("four"), "4.00000000"}));
}

TEST_P(WriteRunOnServer, ATwoRowKeyRollsBackAndADryRunLeavesTheTable) {
  // No primary key here, since the test needs a key, (7, 'y'), that matches two rows.
  sql("DROP TABLE IF EXISTS pairs;\nCREATE TABLE pairs (a INT, b VARCHAR(10), v VARCHAR(20));\n"
      "INSERT INTO pairs VALUES (1, 'x', 'one'), (7, 'y', 'first'), (7, 'y', 'second');\n");
  // Sorting by v fixes the order of the two rows that share a = 7; without it equal tables could
  // give different texts.
  const std::string before = sql("SELECT * FROM pairs ORDER BY a, v;\n");
  const std::vector<Binding> bindings{wr_binding("v", Src::New, "v"), wr_binding("a", Src::Key, "a"),
                                      wr_binding("b", Src::Key, "b")};
  const std::vector<core::ChangeRow> rows{
      wr_row(1, WriteOperation::Update, {{"a", 1}, {"b", "x"}}, {}, {{"v", "changed"}}),
      wr_row(2, WriteOperation::Update, {{"a", 7}, {"b", "y"}}, {}, {{"v", "both"}})};
  auto s = write_run_open(rig());
  WritePlan plan;
  plan.steps = {wr_table_step(table("pairs"), WriteOperation::Update, bindings)};
  const WriteRunOutcome run = wr_run(rig(), *s, rows, plan);
  // An ASSERT, because the std::get that follows throws on any other alternative. The run's result
  // is printed when it fails.
  ASSERT_TRUE(std::holds_alternative<WriteRunStepFailed>(run.result.outcome)) << wr_text(run.result);
  EXPECT_EQ(std::get<WriteRunStepFailed>(run.result.outcome).error,
            connect_error(K::notUnique, "Step 1, row 2: the key matched 2 rows."));
  // Row 1 is recorded as its statement ended, Ok with one row, although the failure of row 2
  // undoes it. The unchanged table is the proof of the rollback.
  EXPECT_EQ(run.state.outcomes[0],
            (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok},
                                     {"The key matched 2 rows; nothing was written.", 2, 2, Kind::Multiple}}));
  EXPECT_EQ(sql("SELECT * FROM pairs ORDER BY a, v;\n"), before);

  WritePlan dry;
  dry.dry_run = true;
  // The same bindings on the same session, but with only the row whose key is unique, since the
  // other would fail a dry run just as well.
  dry.steps = {wr_table_step(table("pairs"), WriteOperation::Update, bindings)};
  const std::vector<core::ChangeRow> one{rows.front()};
  const WriteRunOutcome dried = wr_run(rig(), *s, one, dry);
  ASSERT_EQ(wr_text(dried.result), "done");
  // A dry run ends as "done" like a real one; committed staying 0 is what tells them apart in the
  // state.
  EXPECT_EQ(dried.state.committed, 0);
  EXPECT_EQ(dried.state.outcomes[0], (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok}}));
  EXPECT_EQ(sql("SELECT * FROM pairs ORDER BY a, v;\n"), before);
}

TEST_P(WriteRunOnServer, MissingKeysGoOnAndATwoRowKeyRollsEverythingBack) {
  sql("DROP TABLE IF EXISTS pairs;\n"
      "CREATE TABLE pairs (a int, b text, v text);\n"
      "INSERT INTO pairs VALUES (1, 'x', 'one'), (2, 'x', 'two'), (7, 'y', 'first'), (7, 'y', 'second');\n");
  const std::string before = digest("pairs", "a, b, v");
  const std::vector<Binding> bindings{wr_binding("v", Src::New, "v"), wr_binding("a", Src::Key, "a"),
                                      wr_binding("b", Src::Key, "b")};
  // The indexes 1, 3, 5, 7, 9 differ from the positions 0 to 4, so outcomes and messages that used
  // a position would not match. Row 3 has a key that matches nothing, row 7 one that matches two
  // rows, and row 9 comes after the failure.
  const std::vector<core::ChangeRow> rows{
      wr_row(1, WriteOperation::Update, {{"a", 1}, {"b", "x"}}, {}, {{"v", "changed"}}),
      wr_row(3, WriteOperation::Update, {{"a", 99}, {"b", "x"}}, {}, {{"v", "nowhere"}}),
      wr_row(5, WriteOperation::Update, {{"a", 2}, {"b", "x"}}, {}, {{"v", "changed too"}}),
      wr_row(7, WriteOperation::Update, {{"a", 7}, {"b", "y"}}, {}, {{"v", "both"}}),
      wr_row(9, WriteOperation::Update, {{"a", 1}, {"b", "x"}}, {}, {{"v", "never"}})};
  WritePlan plan;
  plan.steps = {wr_table_step(table("pairs"), WriteOperation::Update, bindings)};
  auto s = write_run_open(rig());
  const WriteRunOutcome run = wr_run(rig(), *s, rows, plan);

  ASSERT_TRUE(std::holds_alternative<WriteRunStepFailed>(run.result.outcome));
  const auto& failed = std::get<WriteRunStepFailed>(run.result.outcome);
  // The step counts from 0 here, while the message beside it says "Step 1". The row in the message
  // is the change row's index, 7, and not its place in the step.
  EXPECT_EQ(failed.step, 0);
  EXPECT_EQ(failed.error, connect_error(K::notUnique, "Step 1, row 7: the key matched 2 rows."));
  // Four outcomes for five rows: the run stops at row 7, so row 9 has no entry in the record.
  EXPECT_EQ(run.state.outcomes[0],
            (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok},
                                     {"The row no longer exists.", 0, 3, Kind::NotFound},
                                     {"", 1, 5, Kind::Ok},
                                     {"The key matched 2 rows; nothing was written.", 2, 7, Kind::Multiple}}));
  EXPECT_EQ(run.state.committed, 0);
  EXPECT_EQ(digest("pairs", "a, b, v"), before);

  // Turns the record into what a user is shown. The two Ok rows get the message that they were
  // rolled back, row 3 and row 7 keep their own, and row 9, absent from the record, is added as
  // Skipped. The 1 passed in as the failed run's status is the step's status in the result.
  const std::vector<StepResult> results =
      step_row_results(plan.steps, 0, run.state.outcomes, run.state.step_started, 1, run.state.committed, rows);
  EXPECT_EQ(results,
            (std::vector<StepResult>{{"to " + table("pairs"),
                                      {{"Rolled back with the run.", 1, 1, Kind::Ok},
                                       {"The row no longer exists.", 0, 3, Kind::NotFound},
                                       {"Rolled back with the run.", 1, 5, Kind::Ok},
                                       {"The key matched 2 rows; nothing was written.", 2, 7, Kind::Multiple},
                                       {"The run stopped before this row.", 0, 9, Kind::Skipped}},
                                      1}}));
}

// Twenty updates and one insert in two steps: the second step must run after the first although
// neither will be kept.
TEST_P(WriteRunOnServer, ADryRunWritesEveryRowAndLeavesTheTable) {
  sql("DROP TABLE IF EXISTS drafts;\n"
      "CREATE TABLE drafts (id int PRIMARY KEY, v text);\n"
      "INSERT INTO drafts VALUES " +
      values_of(1, 20, [](const std::string& g) { return "(" + g + ", 'v" + g + "')"; }) + ";\n");
  const std::string before = digest("drafts", "id");
  std::vector<core::ChangeRow> rows;
  for (std::uint32_t i = 1; i <= 20; ++i) {
    rows.push_back(wr_row(i, WriteOperation::Update, {{"id", i}}, {}, {{"v", "dry"}}));
  }
  // The new id 21 follows the twenty existing ones, so the insert meets no duplicate key and has
  // to report one row like a real run.
  rows.push_back(wr_row(21, WriteOperation::Insert, {}, {}, {{"id", 21}, {"v", "new"}}));
  WritePlan plan;
  plan.dry_run = true;
  plan.steps = {wr_table_step(table("drafts"), WriteOperation::Update,
                              {wr_binding("v", Src::New, "v"), wr_binding("id", Src::Key, "id")}),
                wr_table_step(table("drafts"), WriteOperation::Insert,
                              {wr_binding("id", Src::New, "id"), wr_binding("v", Src::New, "v")})};
  auto s = write_run_open(rig());
  const WriteRunOutcome run = wr_run(rig(), *s, rows, plan);
  ASSERT_EQ(wr_text(run.result), "done");
  EXPECT_EQ(run.state.committed, 0);
  // The count is checked apart from the kinds, since the loop below would also pass over an empty
  // list.
  EXPECT_EQ(run.state.outcomes[0].size(), 20u);
  for (const RowOutcome& o : run.state.outcomes[0]) EXPECT_EQ(o.kind, Kind::Ok);
  EXPECT_EQ(run.state.outcomes[1], (std::vector<RowOutcome>{{"", 1, 21, Kind::Ok}}));
  EXPECT_EQ(digest("drafts", "id"), before);
  const std::vector<StepResult> results =
      step_row_results(plan.steps, 0, run.state.outcomes, run.state.step_started, 0, run.state.committed, rows);
  // The function gets the steps and the record but no dry-run flag: status 0 with nothing
  // committed is what makes it write this message. The record itself holds an empty text for the
  // row.
  EXPECT_EQ(results[1].rows, (std::vector<RowResult>{{"Dry run: rolled back.", 1, 21, Kind::Ok}}));
}

// The session of a run its caller stops awaiting: the statement of the change row `stop_at`
// reaches the caller's deadline on the manual clock and never finishes, as a statement still
// running at a time limit does; the others go to the server.
class WriteRunStalledSession final : public SourceSession {
 public:
  // Keeps references to the inner session and the clock, so both have to outlive this object.
  WriteRunStalledSession(SourceSession& inner, platform::ManualClock& clock, platform::Clock::time_point deadline,
                         std::string stop_value)
      : inner_(inner), clock_(clock), deadline_(deadline), stop_value_(std::move(stop_value)) {}

  // The calls from here on go straight to the real session; execute_statement is the only one that
  // behaves differently.
  SessionResult<std::string> current_user() override { return inner_.current_user(); }
  SessionResult<std::vector<std::string>> list_databases() override { return inner_.list_databases(); }
  SessionResult<std::vector<SourceObject>> list_database_objects() override {
    return inner_.list_database_objects();
  }
  SessionResult<std::optional<connect::ObjectDescription>> describe_object(const core::ObjectRef& object,
                                                                       core::ObjectKind kind) override {
    return inner_.describe_object(object, kind);
  }
  SessionResult<ReadOutcome> run_read(const PreparedRead& read, RowSender rows) override {
    return inner_.run_read(read, std::move(rows));
  }
  // The transaction is really begun on the server, so the statements before the stalled one leave
  // changes that someone has to roll back.
  SessionResult<void> begin_write() override { return inner_.begin_write(); }
  // The statement to stop is recognised by its parameters, not its SQL, because the rows of a step
  // differ only in their values.
  SessionResult<std::uint64_t> execute_statement(const std::string& sql, const std::vector<SqlParam>& params) override {
    // A parameter may hold something other than a source value, and that value something other
    // than text, so each level is tested before it is read. With no text equal to the stop value
    // the statement goes to the server.
    const bool stop = std::any_of(params.begin(), params.end(), [&](const SqlParam& p) {
      const auto* value = std::get_if<SourceValue>(&p.value);
      const auto* text = value != nullptr ? std::get_if<std::string>(value) : nullptr;
      return text != nullptr && *text == stop_value_;
    });
    if (!stop) co_return co_await inner_.execute_statement(sql, params);
    // Moves the manual clock exactly to the deadline, so the caller's time limit runs out at this
    // point without any real waiting.
    clock_.advance(deadline_ - clock_.now());
    // A day past the deadline, a time this test does not move the clock to. The wait therefore
    // ends only by cancellation, as that of a hanging statement would.
    const platform::Clock::time_point never = clock_.now() + std::chrono::hours(24);
    const bool woke = co_await clock_.wait_until(never);
    (void)woke;
    // Cancelled by the caller's deadline: the run is abandoned here, as at any await.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // Forwarded like the rest: a commit that came after the stall would reach the real server and
  // show in the table.
  SessionResult<void> commit() override { return inner_.commit(); }
  SessionResult<void> rollback() override { return inner_.rollback(); }

 private:
  // Not owned: the test keeps the session and the clock, and uses the session again after the run
  // to roll back.
  SourceSession& inner_;
  platform::ManualClock& clock_;
  platform::Clock::time_point deadline_;
  std::string stop_value_;
};

// Checks that the record outlives the run. When the deadline cancels it, the run returns no
// result, and what it had done can be learnt only from the record the caller holds.
TEST_P(WriteRunOnServer, ARunAbandonedAtItsDeadlineLeavesARecordOfWhatStarted) {
  sql("DROP TABLE IF EXISTS paced;\nCREATE TABLE paced (id int PRIMARY KEY, v text);\n"
      "INSERT INTO paced VALUES " +
      values_of(1, 5, [](const std::string& g) { return "(" + g + ", 'v" + g + "')"; }) + ";\n");
  const std::string before = digest("paced", "id");
  std::vector<core::ChangeRow> rows;
  // Rows 1 to 3 write "w" and go through; row 4 carries the text that makes the session stall.
  for (std::uint32_t i = 1; i <= 4; ++i) {
    rows.push_back(wr_row(i, WriteOperation::Update, {{"id", i}}, {}, {{"v", i == 4 ? "stall" : "w"}}));
  }
  rows.push_back(wr_row(5, WriteOperation::Delete, {{"id", 5}}, {}, {}));
  // An update placed after the delete in the change set. It still belongs to the first step, so it
  // must be listed there as skipped, behind row 4.
  rows.push_back(wr_row(6, WriteOperation::Update, {{"id", 99}}, {}, {{"v", "w"}}));
  WritePlan plan;
  plan.steps = {wr_table_step(table("paced"), WriteOperation::Update,
                              {wr_binding("v", Src::New, "v"), wr_binding("id", Src::Key, "id")}),
                wr_table_step(table("paced"), WriteOperation::Delete, {wr_binding("id", Src::Key, "id")})};

  auto s = write_run_open(rig());
  platform::ManualClock clock;
  // Thirty seconds on the manual clock, which stands still until the stalled session moves it, so
  // the test takes no such time.
  const platform::Clock::time_point deadline = clock.now() + std::chrono::seconds(30);
  WriteRunStalledSession stalled(s->session(), clock, deadline, "stall");
  // Held by the test as well as by the run, so it is still there after the cancelled run has been
  // destroyed.
  auto record = std::make_shared<WriteRunRecord>(plan.steps.size());
  WriteRunProgressLog progress;
  const std::span<const core::ChangeRow> all(rows);
  // The deadline wraps the whole run and not a single statement. The result is empty when the
  // limit is reached first, which is how a caller sees that the run was abandoned.
  std::optional<WriteRunResult> finished = run_on(
      s->io(), platform::with_deadline(clock, deadline,
                                     run_write_steps(stalled, rig().driver->type, all, progress, plan, record)));
  EXPECT_EQ(finished, std::nullopt);

  const WriteRunState state = record->snapshot();
  // The first step had started and the second had not; the results below treat the two differently
  // because of this.
  EXPECT_EQ(state.step_started, (std::vector<std::uint8_t>{1, 0}));
  // Row 4 is missing although its statement was attempted: an outcome is recorded only when the
  // statement has come back.
  EXPECT_EQ(state.outcomes[0], (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok}, {"", 1, 2, Kind::Ok}, {"", 1, 3, Kind::Ok}}));
  EXPECT_TRUE(state.outcomes[1].empty());
  EXPECT_EQ(state.committed, 0);

  // The open transaction is the caller's to end.
  EXPECT_TRUE(run_on(s->io(), s->session().rollback()).has_value());
  // Read after the rollback. Until then the session's transaction is open and holds its locks on
  // the three updated rows.
  EXPECT_EQ(digest("paced", "id"), before);

  // The texts that step_row_results puts in, for rows without an outcome and for rows whose change
  // was undone.
  const std::string stopped = "The run stopped before this row.";
  const std::string undone = "Rolled back with the run.";
  // Rows 1 to 3 were written and then undone; rows 4 and 6 have no outcome and become Skipped in
  // the same step. The delete step did not start, so it gets kStepNotStarted in place of the
  // status 1, and its row 5 is skipped too.
  EXPECT_EQ(step_row_results(plan.steps, 0, state.outcomes, state.step_started, 1, state.committed, rows),
            (std::vector<StepResult>{{"to " + table("paced"),
                                      {{undone, 1, 1, Kind::Ok},
                                       {undone, 1, 2, Kind::Ok},
                                       {undone, 1, 3, Kind::Ok},
                                       {stopped, 0, 4, Kind::Skipped},
                                       {stopped, 0, 6, Kind::Skipped}},
                                      1},
                                     {"to " + table("paced"), {{stopped, 0, 5, Kind::Skipped}}, kStepNotStarted}}));
}

// Runs every TEST_P above once for each rig. The driver's name becomes the end of the test's name,
// so it must be unique and hold only characters that GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Servers, WriteRunOnServer, testing::Values(mariadb_write_rig(), postgres_write_rig()),
                         [](const testing::TestParamInfo<WriteRig>& info) { return std::string(info.param.driver->name); });

// The PostgreSQL database's cases: its statement log, its types and its messages.
const WriteRig& pg_rig() {
  // Built on first use and then shared, since the overloads below hand out references to it for
  // the tests that do not take a rig.
  static const WriteRig rig = postgres_write_rig();
  return rig;
}
// The do and while make it one statement that needs its semicolon. GTEST_SKIP returns from the
// function it is in, so the macro belongs at the top of a test body, before anything touches the
// server.
#define WRITE_RUN_NEEDS_SERVER()                                                             \
  do {                                                                                       \
    if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message(); \
  } while (false)
// The overloads from here on fix the rig to PostgreSQL, which lets the plain tests use the same
// helpers as the fixture.
std::string write_run_sql(const std::string& script) { return write_run_sql(pg_rig(), script); }
std::string write_run_digest(const std::string& table, const std::string& order) {
  return write_run_digest(pg_rig(), table, order);
}
std::unique_ptr<test::ServerSession> write_run_open() { return write_run_open(pg_rig()); }
WriteRunOutcome wr_run(test::ServerSession& s, const std::vector<core::ChangeRow>& rows, const WritePlan& plan,
                       RunProgress& progress) {
  return wr_run(pg_rig(), s, rows, plan, progress);
}
WriteRunOutcome wr_run(test::ServerSession& s, const std::vector<core::ChangeRow>& rows, const WritePlan& plan) {
  return wr_run(pg_rig(), s, rows, plan);
}
// A test notes the size before a run and passes it to write_run_log_since afterwards, which leaves
// out what earlier tests and the set-up logged.
std::size_t write_run_log_size() { return PostgreSqlServer::tls().log().size(); }
std::string write_run_log_since(std::size_t from) {
  const std::string log = PostgreSqlServer::tls().log();
  // The check matters because substr throws when the position lies past the end. A log that has
  // not grown gives an empty text, in which a search finds nothing.
  return from < log.size() ? log.substr(from) : std::string();
}

TEST(WriteRunOnPostgres, EmptyPlansBeginAndEndAndAStepWithoutRowsStillStarts) {
  WRITE_RUN_NEEDS_SERVER();
  write_run_sql("DROP TABLE IF EXISTS quiet;\nCREATE TABLE quiet (id int PRIMARY KEY);\n");
  auto s = write_run_open();
  // A plan without steps still opens a transaction and ends it, with a COMMIT in a real run and a
  // ROLLBACK in a dry one. The log is the only witness, as there is no table change to look at.
  for (const bool dry : {false, true}) {
    WritePlan plan;
    plan.dry_run = dry;
    // Taken anew in each turn, so the COMMIT of the first run cannot be mistaken for a statement
    // of the second.
    const std::size_t log_from = write_run_log_size();
    const WriteRunOutcome run = wr_run(*s, {}, plan);
    EXPECT_EQ(wr_text(run.result), "done");
    // An empty run counts as committed when it is not dry, although it wrote nothing.
    EXPECT_EQ(run.state.committed, dry ? 0 : 1);
    const std::string log = write_run_log_since(log_from);
    EXPECT_NE(log.find("statement: BEGIN"), std::string::npos) << log;
    EXPECT_NE(log.find(dry ? "statement: ROLLBACK" : "statement: COMMIT"), std::string::npos) << log;
  }
  WritePlan plan;
  plan.steps = {wr_table_step("public.quiet", WriteOperation::Delete, {wr_binding("id", Src::Key, "id")})};
  // The change set holds one insert and the plan one delete step, so the step finds no row of its
  // operation. It is still marked as started and reports 0 rows once.
  const std::vector<core::ChangeRow> inserts{wr_row(1, WriteOperation::Insert, {}, {}, {{"id", 1}})};
  WriteRunProgressLog progress;
  const WriteRunOutcome run = wr_run(*s, inserts, plan, progress);
  EXPECT_EQ(wr_text(run.result), "done");
  EXPECT_EQ(run.state.step_started, (std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(run.state.outcomes[0].empty());
  EXPECT_EQ(progress.reports, (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 0}}));
}

TEST(WriteRunOnPostgres, AUniqueViolationNamesTheRowAndTheDatabasesCode) {
  WRITE_RUN_NEEDS_SERVER();
  // The unique index is on code, apart from the primary key, so a row with a new id can still be
  // refused.
  write_run_sql(
      "DROP TABLE IF EXISTS coded;\n"
      "CREATE TABLE coded (id int PRIMARY KEY, code text);\nCREATE UNIQUE INDEX coded_code ON coded (code);\n"
      "INSERT INTO coded VALUES (1, 'A'), (2, 'B');\n");
  const std::string before = write_run_digest("coded", "id");
  // Row 4 goes in; row 6 has the free id 4 but repeats the code 'A' of the first stored row. The
  // message must name the index 6 and not the position 2.
  const std::vector<core::ChangeRow> rows{wr_row(4, WriteOperation::Insert, {}, {}, {{"id", 3}, {"code", "C"}}),
                                          wr_row(6, WriteOperation::Insert, {}, {}, {{"id", 4}, {"code", "A"}})};
  WritePlan plan;
  plan.steps = {wr_table_step("public.coded", WriteOperation::Insert,
                              {wr_binding("id", Src::New, "id"), wr_binding("code", Src::New, "code")})};
  auto s = write_run_open();
  const WriteRunOutcome run = wr_run(*s, rows, plan);
  // The error is taken by reference from the variant next, and std::get throws if the run ended in
  // another way.
  ASSERT_TRUE(std::holds_alternative<WriteRunStepFailed>(run.result.outcome));
  const ConnectorError& error = std::get<WriteRunStepFailed>(run.result.outcome).error;
  EXPECT_EQ(error.message, "Step 1, row 6: the database refused the statement.");
  // PostgreSQL's code for a unique violation, passed on as the server gave it; the message beside
  // it stays general, and the row's own outcome explains the cause.
  EXPECT_EQ(error.code, "23505");
  EXPECT_EQ(run.state.outcomes[0],
            (std::vector<RowOutcome>{{"", 1, 4, Kind::Ok}, {"A row with this key already exists.", 0, 6, Kind::Error}}));
  // Row 4 was inserted before the failure, so an equal digest means that it was rolled back.
  EXPECT_EQ(write_run_digest("coded", "id"), before);
}

// One row fills all the columns with values that are easy to damage, the next ones vary only the
// time, one has to be refused, and the last is an update. The table is then compared as a whole
// with its expected text.
TEST(WriteRunOnPostgres, ValuesArriveExactly) {
  WRITE_RUN_NEEDS_SERVER();
  write_run_sql(
      "DROP TABLE IF EXISTS exact;\n"
      "CREATE TABLE exact (id int PRIMARY KEY, name text, amount numeric(30,8), at timestamptz, day date, flag bool,"
      " tag uuid, ids text);\n"
      "INSERT INTO exact (id, name) VALUES (100, 'before');\n");
  // Besides the quotes, the backslash and a four-byte emoji, it holds "@v1" and "$1", which look
  // like parameter names. They must arrive as plain text and not be replaced.
  const std::string quoted = "it's \"quoted\" \xF0\x9F\x98\x80 @v1 \\ $1";
  json::Array ids;
  // 2 to the power of 53, plus 1: the first whole number a double cannot hold. If it passed
  // through one, it would come back ending in 992.
  ids.push_back(json::Value(std::uint64_t{9007199254740993}));
  ids.push_back(json::Value(2));
  // The array is joined into a single text with the given delimiter, here "9007199254740993;2",
  // because the column is plain text.
  Binding ids_binding = wr_binding("ids", Src::New, "ids");
  ids_binding.list_mode = core::ListMode::Delimited;
  ids_binding.delimiter = ";";
  const std::vector<Binding> inserts{wr_binding("id", Src::New, "id"),     wr_binding("name", Src::New, "name"),
                                     wr_binding("amount", Src::New, "amount"), wr_binding("at", Src::New, "at"),
                                     wr_binding("day", Src::New, "day"),   wr_binding("flag", Src::New, "flag"),
                                     wr_binding("tag", Src::New, "tag"),   ids_binding};
  // Sets only the id and the time. The step binds six more columns, and those without a value in
  // the row end up NULL, which the client prints as nothing between the bars.
  const auto insert = [&](std::uint32_t id, json::Value at) {
    json::Object values{{"id", id}, {"at", std::move(at)}};
    return wr_row(id, WriteOperation::Insert, {}, {}, std::move(values));
  };
  // The amount has 22 digits before the point and 8 after, all that numeric(30,8) can take. The
  // uuid is given in braces and upper case and is read back without braces in lower case. Noon in
  // July is 10:00 in UTC.
  json::Object first{{"id", 1},
                     {"name", quoted},
                     {"amount", "1234567890123456789012.12345678"},
                     {"at", "2024-07-01T12:00:00"},
                     {"day", "2024-02-29"},
                     {"flag", true},
                     {"tag", "{0E8A3C1C-7B1F-4C2D-9A6B-5F4E3D2C1B0A}"},
                     {"ids", json::Value(ids)}};
  const std::vector<core::ChangeRow> rows{
      wr_row(1, WriteOperation::Insert, {}, {}, std::move(first)),
      insert(2, "2024-03-31T03:30:00"),         // after the spring change: CEST
      insert(3, "2024-03-31T02:30:00"),         // a local time Berlin skips: the smaller offset
      insert(4, "2024-10-27T02:30:00"),         // a local time Berlin has twice: the smaller offset
      insert(5, "2024-01-15 12:00"),            // winter: CET
      insert(6, "2024-03-01T10:00:00+02:00"),   // its own offset: that instant, not moved again
      insert(7, json::Value(-1.5)),             // no date-time: the row is refused, the run goes on
      wr_row(8, WriteOperation::Update, {{"id", 100}}, {{"name", "before"}}, {{"Name", "edited in another case"}}),
  };
  WritePlan plan;
  // Applies to times without an offset of their own. Berlin is one hour ahead of UTC in winter and
  // two in summer, so 12:00 on 15 January becomes 11:00, while 10:00+02:00 is 08:00 whatever the
  // zone.
  plan.time_zone = "Europe/Berlin";
  // The update's name binding does not patch, so an edit that was not found would write the old
  // value "before". The edit is keyed "Name" and the binding asks for "name", so the final text
  // shows whether letter case was ignored.
  plan.steps = {wr_table_step("public.exact", WriteOperation::Insert, inserts),
                wr_table_step("public.exact", WriteOperation::Update,
                              {wr_binding("name", Src::New, "name", false), wr_binding("id", Src::Key, "id")})};
  auto s = write_run_open();
  const WriteRunOutcome run = wr_run(*s, rows, plan);
  ASSERT_EQ(wr_text(run.result), "done");
  // Checked before the seventh entry is read. A refused value does not stop the step, so all seven
  // inserts have an outcome.
  ASSERT_EQ(run.state.outcomes[0].size(), 7u);
  // The number -1.5 is no date-time, so the row ends with 0 rows affected, and id 7 is missing
  // from the table below while the rest is committed.
  EXPECT_EQ(run.state.outcomes[0][6], (RowOutcome{"'at' does not take this value.", 0, 7, Kind::InvalidValue}));
  EXPECT_EQ(run.state.outcomes[1], (std::vector<RowOutcome>{{"", 1, 8, Kind::Ok}}));
  // The session's zone is set to UTC first, because timestamptz is printed in it. Rows 2 and 3
  // show the same instant: 03:30 is read with the offset +02 and the skipped 02:30 with +01, and
  // both give 01:30. The doubled 02:30 in October also takes +01.
  EXPECT_EQ(write_run_sql("SET TimeZone = 'UTC';\n"
                          "SELECT id, name, amount, at, day, flag, tag, ids FROM exact ORDER BY id;"),
            "1|" + quoted +
                "|1234567890123456789012.12345678|2024-07-01 10:00:00+00|2024-02-29|t|"
                "0e8a3c1c-7b1f-4c2d-9a6b-5f4e3d2c1b0a|9007199254740993;2\n"
                "2|||2024-03-31 01:30:00+00||||\n"
                "3|||2024-03-31 01:30:00+00||||\n"
                "4|||2024-10-27 01:30:00+00||||\n"
                "5|||2024-01-15 11:00:00+00||||\n"
                "6|||2024-03-01 08:00:00+00||||\n"
                "100|edited in another case||||||\n");
}

// The parameters are declared with their types beside the text, and the bindings refer to them by
// the same names, "@" included. The hash is the caller's claim of which text was approved; the run
// compares it with the text itself.
WriteStep wr_text_step(std::string text, std::string hash) {
  core::TextParameter note;
  note.name = "@note";
  note.type = core::ValueType::Text;
  core::TextParameter id;
  id.name = "@id";
  id.type = core::ValueType::Int;
  WriteStep step;
  step.name = "typed";
  step.operation = WriteOperation::Update;
  step.bindings = {wr_binding("@note", Src::New, "note"), wr_binding("@id", Src::Key, "id")};
  step.target = WriteStepText{std::move(text), std::move(hash), {note, id}, 7};
  return step;
}

// The approval is a SHA-256 of the exact text. Two plans are refused before a transaction begins,
// then the same step with the right hash is run on the same session.
TEST(WriteRunOnPostgres, ATextStepRunsOnlyWithItsApproval) {
  WRITE_RUN_NEEDS_SERVER();
  write_run_sql(
      "DROP TABLE IF EXISTS texts;\nCREATE TABLE texts (id int PRIMARY KEY, note text);\n"
      "INSERT INTO texts VALUES (1, 'old');\n");
  const std::string text = "UPDATE public.texts SET note = @note WHERE id = @id";
  std::string upper = sha256_hex(text);
  // The digest is turned to upper case so that the run at the end also shows that letter case does
  // not matter in it. The cast to unsigned char is needed because toupper is undefined for
  // negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<core::ChangeRow> rows{wr_row(1, WriteOperation::Update, {{"id", 1}}, {}, {{"note", "typed"}})};
  auto s = write_run_open();

  struct Refused {
    const char* title;
    std::string hash;
    std::string message;
  };
  // The second case hashes the text with one more space at its end: a difference without any
  // effect on the SQL is still another text.
  const std::vector<Refused> refused{
      {"an empty hash is no approval", "", "Step 1: the text has not been approved."},
      {"a hash of another text", sha256_hex(text + " "), "Step 1: the text changed since it was approved."},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.title);
    WritePlan plan;
    plan.steps = {wr_text_step(text, r.hash)};
    const std::size_t log_from = write_run_log_size();
    const WriteRunOutcome run = wr_run(*s, rows, plan);
    // The expected error goes through wr_text as well, so both sides have the same form and a
    // difference is printed in full.
    EXPECT_EQ(wr_text(run.result), wr_text(WriteRunStepFailed{0, connect_error(K::objectNotAllowed, r.message)}));
    // Not even marked as started, since the approval is checked while the steps are prepared.
    EXPECT_EQ(run.state.step_started, (std::vector<std::uint8_t>{0}));
    // No BEGIN in the log since the mark: the refusal came before the transaction, so there was
    // nothing to roll back.
    EXPECT_EQ(write_run_log_since(log_from).find("BEGIN"), std::string::npos);
  }
  EXPECT_EQ(write_run_sql("SELECT note FROM texts;"), "old\n");

  WritePlan plan;
  // The only plan with a matching hash. The row's values reach the text through @note and @id, and
  // the stored note changes from "old" to "typed".
  plan.steps = {wr_text_step(text, upper)};
  const WriteRunOutcome run = wr_run(*s, rows, plan);
  ASSERT_EQ(wr_text(run.result), "done");
  EXPECT_EQ(run.state.outcomes[0], (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok}}));
  EXPECT_EQ(write_run_sql("SELECT note FROM texts;"), "typed\n");
}

TEST(WriteRunOnPostgres, PreparationFailuresWriteNothing) {
  WRITE_RUN_NEEDS_SERVER();
  write_run_sql(
      "DROP TABLE IF EXISTS shapes;\nCREATE TABLE shapes (id int PRIMARY KEY, v text, corner point);\n"
      "INSERT INTO shapes VALUES (1, 'one', '(0,0)');\n");
  const std::string before = write_run_digest("shapes", "id");
  // The step that works. It is put in front of some failing ones, and the unknown time zone is
  // tried with it alone so that only the zone can be at fault.
  const WriteStep good = wr_table_step("public.shapes", WriteOperation::Update,
                                       {wr_binding("v", Src::New, "v"), wr_binding("id", Src::Key, "id")});
  // A copy of the good step with only its target exchanged, so the refusal is due to the
  // procedure.
  WriteStep procedure = good;
  procedure.target = WriteStepProcedure{"public.save_shape"};
  // Expected holds the complete result, because the cases differ in which step fails and one of
  // them fails without a step.
  struct Failure {
    const char* title;
    std::vector<WriteStep> steps;
    WriteRunResult expected;
  };
  // Where the good step comes first, the failure is in step 1 counted from 0, "Step 2" in the
  // message. The good step must not have run by then: all steps are prepared before the first one
  // writes. In the case of the missing columns, a is bound twice and b once, and the message lists
  // "a, b".
  const std::vector<Failure> failures{
      {"a procedure on PostgreSQL",
       {good, procedure},
       WriteRunStepFailed{1, connect_error(K::objectNotAllowed, "Step 2: procedures are supported on SQL Server only.")}},
      {"a missing table",
       {wr_table_step("public.nowhere", WriteOperation::Update,
                      {wr_binding("v", Src::New, "v"), wr_binding("id", Src::Key, "id")})},
       WriteRunStepFailed{0, connect_error(K::objectNotAllowed, "Step 1: the object is not visible to the account.")}},
      {"a malformed name",
       {wr_table_step("public.a.b", WriteOperation::Update, good.bindings)},
       WriteRunStepFailed{0, connect_error(K::objectNotAllowed, "The object name is malformed.")}},
      {"two missing columns in one message, each once",
       {wr_table_step("public.shapes", WriteOperation::Update,
                      {wr_binding("a", Src::New, "a"), wr_binding("v", Src::New, "v"), wr_binding("a", Src::Cleared, "a"),
                       wr_binding("b", Src::Const), wr_binding("id", Src::Key, "id")})},
       WriteRunStepFailed{0, connect_error(K::shapeChanged, "Step 1: missing columns: a, b.")}},
      {"a column of a type that cannot be written",
       {good, wr_table_step("public.shapes", WriteOperation::Update,
                            {wr_binding("corner", Src::New, "corner"), wr_binding("id", Src::Key, "id")})},
       WriteRunStepFailed{1, connect_error(K::invalidInput, "Step 2: 'corner' has a type that cannot be written.")}},
      {"a binding the statement refuses",
       {wr_table_step("public.shapes", WriteOperation::Delete, {wr_binding("v", Src::New, "v")})},
       WriteRunStepFailed{0, connect_error(K::invalidInput,
                                           "Step 1: A new binding cannot be used in a generated delete. "
                                           "(bindingNotAllowed)")}},
      {"an unknown zone",
       {good},
       WriteRunFailed{connect_error(K::invalidInput, "The time zone is unknown.")}},
  };
  // Both rows aim at the one stored row, an update and a delete, so a step that ran after all
  // would have something to change.
  const std::vector<core::ChangeRow> rows{wr_row(1, WriteOperation::Update, {{"id", 1}}, {}, {{"v", "changed"}}),
                                          wr_row(2, WriteOperation::Delete, {{"id", 1}}, {}, {})};
  auto s = write_run_open();
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.title);
    WritePlan plan;
    plan.steps = f.steps;
    // The zone belongs to the plan and not to a step. The case is recognised by its expected
    // result, which is the only one of this alternative.
    if (std::holds_alternative<WriteRunFailed>(f.expected.outcome)) plan.time_zone = "Europe/Nowhere";
    // Marked again in each turn, after the digest query of the turn before, so that only this
    // run's statements are searched.
    const std::size_t log_from = write_run_log_size();
    const WriteRunOutcome run = wr_run(*s, rows, plan);
    EXPECT_EQ(wr_text(run.result), wr_text(f.expected));
    // Round brackets make one zero for each step; with braces the size and the 0 would be taken as
    // two elements.
    EXPECT_EQ(run.state.step_started, std::vector<std::uint8_t>(f.steps.size(), 0));
    EXPECT_EQ(write_run_log_since(log_from).find("BEGIN"), std::string::npos);
    // Asked after the log has been searched, so its own query cannot end up in the part that must
    // hold no BEGIN.
    EXPECT_EQ(write_run_digest("shapes", "id"), before);
  }
}

}  // namespace write_run_server_test
}  // namespace qvr::connect
