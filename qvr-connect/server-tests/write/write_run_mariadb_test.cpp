// Write runs on a real MariaDB over TLS, through the MySQL session: the three operations in one
// transaction, an UPDATE that sets the values a row holds (the server counts it only as a matched
// row), keys that match no row or two, and a dry run. What a table holds is read back with the
// mariadb client.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "drivers/mysql/mariadb_sessions.hpp"
#include "qvr-connect/drivers/mysql/mysql_session.hpp"
#include "write/step_results.hpp"
#include "qvr-connect/write/write_run.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect {
namespace write_run_mariadb_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::Binding;
using core::BindingValueSource;
using core::WriteOperation;
using tabrix::core::test::MariaDbServer;
using tabrix::core::test::TestCertificates;
using tabrix::store::test::run_on;
using K = ConnectorErrorKind;
using Kind = RowOutcomeKind;
using Src = BindingValueSource;

// Expands to a bare if with GTEST_SKIP, which returns from the enclosing function, so it has to
// stand directly in a test body. The caller supplies the closing semicolon.
#define MARIADB_WRITE_RUN_NEEDS_SERVER() \
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message()

// The static initialiser creates the database on the first call in the process; if that throws,
// the static stays unset and the next call tries again. The USE line in front lets the scripts
// name their tables without a database.
std::string mdb_sql(const std::string& script) {
  static const bool made = [] {
    MariaDbServer::shared().sql_or_throw("CREATE DATABASE IF NOT EXISTS mdb_writes;\n");
    return true;
  }();
  (void)made;
  return MariaDbServer::shared().sql_or_throw("USE mdb_writes;\n" + script);
}

// Writes two upper-case digits per byte, the form MariaDB's HEX() returns: "two" gives 74776F. The
// loop variable is unsigned because a UTF-8 byte from 0x80 up would be negative where char is
// signed.
std::string mdb_hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// The reference is bound to the runtime declared before it, and the session comes last so that it
// is destroyed first, while the context it runs on still exists. The object lives on the heap,
// which keeps that reference valid.
struct MdbSession {
  test::MySqlTestRuntime runtime;
  asio::io_context& io = runtime.io;
  std::unique_ptr<MySqlSession> session;
};

// The database must exist already, so a test calls mdb_sql before this. A failure is thrown
// because a helper that returns a value cannot use ASSERT; the exception fails the test and
// carries the session's message.
std::unique_ptr<MdbSession> mdb_open() {
  MariaDbServer& server = MariaDbServer::shared();
  auto out = std::make_unique<MdbSession>();
  auto opened = test::open_mariadb_session(out->runtime, server, "mdb_writes", true);
  if (!opened) throw std::runtime_error("the write session did not open: " + opened.error().message);
  out->session = std::move(*opened);
  return out;
}

class MdbProgress final : public RunProgress {
 public:
  void rows_done(std::size_t step, std::uint64_t rows) override { reports.emplace_back(step, rows); }
  std::vector<std::pair<std::size_t, std::uint64_t>> reports;
};

Binding mdb_binding(std::string column, Src source, std::optional<std::string> field = std::nullopt) {
  Binding b;
  b.parameter = std::move(column);
  b.source = source;
  b.field = std::move(field);
  return b;
}

// The name is put together before the table text is moved into the target; the other way round it
// would read a moved-from string.
WriteStep mdb_step(std::string table, WriteOperation operation, std::vector<Binding> bindings) {
  WriteStep step;
  step.name = "to " + table;
  step.operation = operation;
  step.bindings = std::move(bindings);
  step.target = WriteStepTable{std::move(table)};
  return step;
}

// The row id is 1000 more than the index, so the two cannot be confused: an outcome that reported
// the id of row 3 would show 1003 where the tests expect 3.
core::ChangeRow mdb_row(std::uint32_t index, WriteOperation kind, json::Object key, json::Object new_values) {
  core::ChangeRow row;
  row.row_index = index;
  row.kind = kind;
  row.row_id = 1000 + index;
  row.key = std::move(key);
  row.new_ = std::move(new_values);
  return row;
}

// The run's outcome, whether the result is the variant itself or a record around it.
template <class Result>
const auto& mdb_outcome(const Result& result) {
  // Decided at compile time, and the branch not taken is not instantiated, so a result type
  // without an outcome member still compiles. What comes back is a reference into the argument,
  // which must outlive it.
  if constexpr (requires { result.outcome; }) {
    return result.outcome;
  } else {
    return result;
  }
}

// Turns the result into text so that a failed comparison with "done" prints the error itself. The
// step number here counts from 0, while the messages inside the errors count from 1.
std::string mdb_result_text(const WriteRunResult& run) {
  const auto& result = mdb_outcome(run);
  const auto error_text = [](const ConnectorError& e) {
    return std::string(connector_error_kind_word(e.kind)) + " " + e.message + (e.code ? " [" + *e.code + "]" : "");
  };
  if (const auto* failed = std::get_if<WriteRunFailed>(&result)) return "failed: " + error_text(failed->error);
  if (const auto* step = std::get_if<WriteRunStepFailed>(&result)) {
    return "stepFailed " + std::to_string(step->step) + ": " + error_text(step->error);
  }
  return "done";
}

struct MdbRun {
  WriteRunResult result;
  WriteRunState state;
};

// The record has one slot per step and is shared with the run, which fills it while it goes; the
// snapshot is taken once run_on has returned. The span only views the rows, so they must live
// until then.
MdbRun mdb_run(MdbSession& s, const std::vector<core::ChangeRow>& rows, const WritePlan& plan) {
  MdbProgress progress;
  auto record = std::make_shared<WriteRunRecord>(plan.steps.size());
  const std::span<const core::ChangeRow> all(rows);
  WriteRunResult result = run_on(s.io, run_write_steps(*s.session, core::SourceType::MySql, all, progress, plan, record));
  return {std::move(result), record->snapshot()};
}

TEST(WriteRunOnMariaDb, TheThreeOperationsAndAnUpdateToTheSameValues) {
  MARIADB_WRITE_RUN_NEEDS_SERVER();
  mdb_sql(
      "DROP TABLE IF EXISTS `it``ems`;\n"
      "CREATE TABLE `it``ems` (id BIGINT PRIMARY KEY, name VARCHAR(100), amount DECIMAL(30,8));\n"
      "INSERT INTO `it``ems` VALUES (1, 'one', 1.5), (2, 'two', 2.5), (3, 'three', 3.5);\n");
  const std::vector<core::ChangeRow> rows{
      mdb_row(1, WriteOperation::Update, {{"id", 1}}, {{"name", "un 'quoted' \\ 🙂"}, {"amount", "10.12345678"}}),
      // The values the row holds already: matched, though nothing changes.
      mdb_row(2, WriteOperation::Update, {{"id", 2}}, {{"name", "two"}, {"amount", "2.5"}}),
      mdb_row(3, WriteOperation::Update, {{"id", 99}}, {{"name", "nowhere"}, {"amount", "0"}}),
      mdb_row(4, WriteOperation::Insert, {}, {{"id", 4}, {"name", "four"}, {"amount", "4"}}),
      mdb_row(5, WriteOperation::Delete, {{"id", 3}}, {}),
  };
  WritePlan plan;
  // The plan names the table in double quotes, while the scripts of this test need MariaDB's
  // backticks with the inner one doubled. Each step takes the rows of its own operation from the
  // one change set: rows 1 to 3, then row 4, then row 5.
  plan.steps = {mdb_step("\"it`ems\"", WriteOperation::Update,
                         {mdb_binding("name", Src::New, "name"), mdb_binding("amount", Src::New, "amount"),
                          mdb_binding("id", Src::Key, "id")}),
                mdb_step("\"it`ems\"", WriteOperation::Insert,
                         {mdb_binding("id", Src::New, "id"), mdb_binding("name", Src::New, "name"),
                          mdb_binding("amount", Src::New, "amount")}),
                mdb_step("\"it`ems\"", WriteOperation::Delete, {mdb_binding("id", Src::Key, "id")})};
  auto s = mdb_open();
  const MdbRun run = mdb_run(*s, rows, plan);
  ASSERT_EQ(mdb_result_text(run.result), "done");
  EXPECT_EQ(run.state.committed, 1);
  // Row 2 must count as 1. MariaDB by default reports changed rows, which would give 0 here and
  // make an existing row look missing, as row 3 with its key 99 really is. That missing key does
  // not stop the commit.
  EXPECT_EQ(run.state.outcomes[0], (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok},
                                                            {"", 1, 2, Kind::Ok},
                                                            {"The row no longer exists.", 0, 3, Kind::NotFound}}));
  EXPECT_EQ(run.state.outcomes[1], (std::vector<RowOutcome>{{"", 1, 4, Kind::Ok}}));
  EXPECT_EQ(run.state.outcomes[2], (std::vector<RowOutcome>{{"", 1, 5, Kind::Ok}}));
  // The names' bytes, which the client would print in its own character set.
  EXPECT_EQ(mdb_sql("SELECT id, HEX(name), amount FROM `it``ems` ORDER BY id;\n"),
            "1\t" + mdb_hex("un 'quoted' \\ 🙂") + "\t10.12345678\n2\t" + mdb_hex("two") + "\t2.50000000\n4\t" +
                mdb_hex("four") + "\t4.00000000\n");
}

TEST(WriteRunOnMariaDb, ATwoRowKeyRollsBackAndADryRunLeavesTheTable) {
  MARIADB_WRITE_RUN_NEEDS_SERVER();
  // The table has no primary key, so that the key (7, 'y') can match two rows.
  mdb_sql(
      "DROP TABLE IF EXISTS pairs;\nCREATE TABLE pairs (a INT, b VARCHAR(10), v VARCHAR(20));\n"
      "INSERT INTO pairs VALUES (1, 'x', 'one'), (7, 'y', 'first'), (7, 'y', 'second');\n");
  // Sorted by v as well, because the two rows with a = 7 would otherwise have no fixed order and
  // the text comparison could fail by chance.
  const std::string before = mdb_sql("SELECT * FROM pairs ORDER BY a, v;\n");
  const std::vector<Binding> bindings{mdb_binding("v", Src::New, "v"), mdb_binding("a", Src::Key, "a"),
                                      mdb_binding("b", Src::Key, "b")};
  const std::vector<core::ChangeRow> rows{mdb_row(1, WriteOperation::Update, {{"a", 1}, {"b", "x"}}, {{"v", "changed"}}),
                                          mdb_row(2, WriteOperation::Update, {{"a", 7}, {"b", "y"}}, {{"v", "both"}})};
  auto s = mdb_open();
  WritePlan plan;
  plan.steps = {mdb_step("pairs", WriteOperation::Update, bindings)};
  const MdbRun run = mdb_run(*s, rows, plan);
  // Has to be an ASSERT: std::get below throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<WriteRunStepFailed>(mdb_outcome(run.result))) << mdb_result_text(run.result);
  EXPECT_EQ(std::get<WriteRunStepFailed>(mdb_outcome(run.result)).error,
            connect_error(K::notUnique, "Step 1, row 2: the key matched 2 rows."));
  // The record tells what each statement did, so row 1 stays Ok with one row affected even though
  // the run was rolled back. The comparison with the earlier contents is what shows that its
  // change is gone.
  EXPECT_EQ(run.state.outcomes[0],
            (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok},
                                     {"The key matched 2 rows; nothing was written.", 2, 2, Kind::Multiple}}));
  EXPECT_EQ(mdb_sql("SELECT * FROM pairs ORDER BY a, v;\n"), before);

  WritePlan dry;
  dry.dry_run = true;
  dry.steps = {mdb_step("pairs", WriteOperation::Update, bindings)};
  // Only the first row, since the second would fail this run too. The row reports Ok with one row
  // affected, yet committed stays 0 and the table reads as before.
  const std::vector<core::ChangeRow> one{rows.front()};
  const MdbRun dried = mdb_run(*s, one, dry);
  ASSERT_EQ(mdb_result_text(dried.result), "done");
  EXPECT_EQ(dried.state.committed, 0);
  EXPECT_EQ(dried.state.outcomes[0], (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok}}));
  EXPECT_EQ(mdb_sql("SELECT * FROM pairs ORDER BY a, v;\n"), before);
}

}  // namespace write_run_mariadb_test
}  // namespace qvr::connect
