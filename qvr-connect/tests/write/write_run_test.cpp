// Write runs over a scripted session, for what no PostgreSQL server can show: procedure steps
// (SQL Server only), the reasons a described procedure cannot be called, texts typed for Oracle,
// and what the run asks of the session when a row is refused. The session writes down every call
// in order, so a test reads exactly what would have reached the database.

#include "qvr-connect/write/write_run.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "values/type_words.hpp"
#include "platform/sha256.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace qvr::connect {
namespace write_run_test {

using qvr::platform::sha256_hex;

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::BindingValueSource;
using core::WriteOperation;
using K = ConnectorErrorKind;
using Kind = RowOutcomeKind;

// A session that answers from its script and logs each call as one line.
class ScriptedWriteSession final : public SourceSession {
 public:
  // Filled by describe, begin, execute, commit and rollback; the listing and read methods leave no
  // trace.
  std::vector<std::string> calls;
  // Given back for each describe, whatever object is asked for. Left empty, it plays an object the
  // account cannot see.
  std::optional<connect::ObjectDescription> described;
  /// One answer per execute, in order; a row count when none are left.
  std::deque<std::expected<std::uint64_t, ConnectorError>> answers;
  // A default expected<void> holds success, so a rollback fails only when a test sets an error
  // here.
  std::expected<void, ConnectorError> rollback_answer;

  SessionResult<std::string> current_user() override { co_return std::string(); }
  SessionResult<std::vector<std::string>> list_databases() override { co_return std::vector<std::string>(); }
  SessionResult<std::vector<SourceObject>> list_database_objects() override { co_return std::vector<SourceObject>(); }
  SessionResult<std::optional<connect::ObjectDescription>> describe_object(const core::ObjectRef& object,
                                                                       core::ObjectKind kind) override {
    // Any kind other than Procedure is logged as "table".
    calls.push_back("describe " + object.name + (kind == core::ObjectKind::Procedure ? " procedure" : " table"));
    co_return described;
  }
  SessionResult<ReadOutcome> run_read(const PreparedRead&, RowSender) override { co_return ReadOutcome{}; }
  SessionResult<void> begin_write() override {
    calls.push_back("begin");
    co_return std::expected<void, ConnectorError>{};
  }
  // The logged line is the SQL followed by " name=word:text" for each parameter, for example "
  // v0=int:5". The type word is part of it, so a test notices when a value travels as text instead
  // of a number.
  SessionResult<std::uint64_t> execute_statement(const std::string& sql, const std::vector<SqlParam>& params) override {
    std::string line = "execute " + sql;
    for (const SqlParam& p : params) {
      line += " " + p.name + "=";
      if (const auto* value = std::get_if<SourceValue>(&p.value)) {
        line += std::string(source_value_word(*value)) + ":" + value_type_and_text(*value).text;
      } else {
        line += "null";
      }
    }
    calls.push_back(std::move(line));
    if (answers.empty()) co_return std::uint64_t{1};
    // The answer is moved out before pop_front, which destroys the element that front() refers to.
    std::expected<std::uint64_t, ConnectorError> answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }
  SessionResult<void> commit() override {
    calls.push_back("commit");
    co_return std::expected<void, ConnectorError>{};
  }
  SessionResult<void> rollback() override {
    // Logged before the answer is given, so a rollback that fails still appears in the calls.
    calls.push_back("rollback");
    co_return rollback_answer;
  }
};

class NoProgress final : public RunProgress {
 public:
  void rows_done(std::size_t, std::uint64_t) override {}
};

// The field is the name looked up in the row's key or edited values, depending on the source.
core::Binding scripted_binding(std::string parameter, BindingValueSource source, std::string field) {
  core::Binding b;
  b.parameter = std::move(parameter);
  b.source = source;
  b.field = std::move(field);
  return b;
}

connect::ParameterDescription scripted_parameter(std::string name, std::int32_t ordinal, connect::ColumnKind kind,
                                              bool has_default = false) {
  connect::ParameterDescription p;
  p.name = std::move(name);
  p.ordinal = ordinal;
  p.kind = kind;
  p.has_default = has_default;
  return p;
}

// The index is the row's own number and not its place in the vector; outcomes are reported under
// it, as the rows numbered 4 and 9 show below.
core::ChangeRow scripted_row(std::uint32_t index, json::Object key, json::Object edited) {
  core::ChangeRow row;
  row.row_index = index;
  row.kind = WriteOperation::Update;
  row.key = std::move(key);
  row.new_ = std::move(edited);
  return row;
}

// The result tells how the run ended; the state keeps the outcomes per step and row, which remain
// readable after a failed run.
struct ScriptedRun {
  WriteRunResult result;
  WriteRunState state;
};

// Drives the whole run to its end before returning, so the borrowed session, plan and rows need
// only outlive this call. The record has one slot per step and is read after the run has finished.
ScriptedRun scripted_run(ScriptedWriteSession& session, core::SourceType kind, const WritePlan& plan,
                         const std::vector<core::ChangeRow>& rows) {
  auto record = std::make_shared<WriteRunRecord>(plan.steps.size());
  NoProgress progress;
  const std::span<const core::ChangeRow> all(rows);
  WriteRunResult result =
      tabrix::store::test::run_sync(run_write_steps(session, kind, all, progress, plan, record));
  return {std::move(result), record->snapshot()};
}

WritePlan procedure_plan() {
  WriteStep step;
  step.name = "save";
  step.operation = WriteOperation::Update;
  // Bound in the opposite order to the procedure's parameters and in lower case, so a correct call
  // proves that matching goes by name, without case, and not by position.
  step.bindings = {scripted_binding("@qty", BindingValueSource::New, "qty"),
                   scripted_binding("@id", BindingValueSource::Key, "id")};
  step.target = WriteStepProcedure{"dbo.SaveOrder"};
  WritePlan plan;
  plan.steps = {step};
  return plan;
}

connect::ObjectDescription save_order(std::optional<std::string> reason) {
  connect::ObjectDescription d;
  d.name = "dbo.SaveOrder";
  d.type = core::ObjectKind::Procedure;
  // @Note has a default, so a plan that leaves it unbound is still complete; @Id and @Qty must be
  // bound.
  d.parameters = {scripted_parameter("@Id", 1, connect::ColumnKind::Integer),
                  scripted_parameter("@Note", 2, connect::ColumnKind::Text, true),
                  scripted_parameter("@Qty", 3, connect::ColumnKind::Integer)};
  d.not_selectable_reason = std::move(reason);
  return d;
}

TEST(WriteRunProcedures, AProcedureStepCallsByNameAndAnyCountIsOk) {
  ScriptedWriteSession session;
  // A reason that is not one of those that prevent a call: the run has to go ahead despite it.
  session.described = save_order(std::string("somethingElse"));
  session.answers = {0u, 3u};
  // The second quantity is the string "8"; it must reach the session as int:8 because @Qty is an
  // integer parameter.
  const std::vector<core::ChangeRow> rows{scripted_row(4, {{"id", 5}}, {{"qty", 7}}),
                                          scripted_row(9, {{"id", 6}}, {{"qty", "8"}})};
  const ScriptedRun run = scripted_run(session, core::SourceType::SqlServer, procedure_plan(), rows);
  EXPECT_TRUE(std::holds_alternative<WriteRunDone>(run.result.outcome));
  // The procedure is described once for both rows. Arguments follow the procedure's order, so @Id
  // takes @v0 although the plan binds @qty first, and @Note is left out of the call.
  EXPECT_EQ(session.calls, (std::vector<std::string>{
                               "describe dbo.SaveOrder procedure", "begin",
                               "execute EXEC [dbo].[SaveOrder] @Id = @v0, @Qty = @v1; v0=int:5 v1=int:7",
                               "execute EXEC [dbo].[SaveOrder] @Id = @v0, @Qty = @v1; v0=int:6 v1=int:8", "commit"}));
  // A procedure picks no row by key: no count makes a row missing or ambiguous.
  EXPECT_EQ(run.state.outcomes[0], (std::vector<RowOutcome>{{"", 0, 4, Kind::Ok}, {"", 3, 9, Kind::Ok}}));
  EXPECT_EQ(run.state.committed, 1);
}

TEST(WriteRunProcedures, AProcedureTheDriverCannotCallStopsBeforeBegin) {
  for (const char* reason : {"tableValuedParameter", "unsupportedParameter", "outputParameter"}) {
    SCOPED_TRACE(reason);
    ScriptedWriteSession session;
    session.described = save_order(std::string(reason));
    // No rows are passed, so the refusal comes from the description alone and not from handling a
    // row.
    const ScriptedRun run = scripted_run(session, core::SourceType::SqlServer, procedure_plan(), {});
    EXPECT_EQ(run.result,
              (WriteRunResult{WriteRunStepFailed{
                  0, connect_error(K::objectNotAllowed,
                                   std::string("Step 1: the procedure cannot be used (") + reason + ").")}}));
    // Without a begin there is no transaction to end, so no rollback is expected either.
    EXPECT_EQ(session.calls, (std::vector<std::string>{"describe dbo.SaveOrder procedure"}));
  }
  ScriptedWriteSession session;
  // An object that cannot be seen gets its own sentence, apart from one that is found but cannot
  // be called.
  session.described = std::nullopt;
  const ScriptedRun run = scripted_run(session, core::SourceType::SqlServer, procedure_plan(), {});
  EXPECT_EQ(run.result,
            (WriteRunResult{WriteRunStepFailed{
                0, connect_error(K::objectNotAllowed, "Step 1: the object is not visible to the account.")}}));
}

TEST(WriteRunProcedures, ABindingTheProcedureLacksIsAChangedShape) {
  ScriptedWriteSession session;
  session.described = save_order(std::nullopt);
  WritePlan plan = procedure_plan();
  // The plan's other bindings still fit, which leaves this extra name as the sole cause of the
  // failure.
  plan.steps[0].bindings.push_back(scripted_binding("@gone", BindingValueSource::Const, ""));
  const ScriptedRun run = scripted_run(session, core::SourceType::SqlServer, plan, {});
  EXPECT_EQ(run.result,
            (WriteRunResult{WriteRunStepFailed{
                0, connect_error(K::shapeChanged,
                                 "Step 1: A binding names a parameter the procedure does not have. "
                                 "(unknownParameter)")}}));
}

TEST(WriteRunProcedures, ARefusedRowRollsBackWhateverTheRollbackSays) {
  ScriptedWriteSession session;
  session.described = save_order(std::nullopt);
  ConnectorError refused = connect_error(K::unknown, "driver text");
  refused.code = "50001";
  refused.detail = "raised by the procedure";
  // Row 1 succeeds and row 2 is refused. An execute for row 3 would get the default count of 1, so
  // only the list of calls can show that it was not sent.
  session.answers = {1u, std::unexpected(refused)};
  // The rollback fails with another kind of error, which must not replace the statement's own
  // error in the result.
  session.rollback_answer = std::unexpected(connect_error(K::unreachable, "gone"));
  const std::vector<core::ChangeRow> rows{scripted_row(1, {{"id", 1}}, {{"qty", 1}}),
                                          scripted_row(2, {{"id", 2}}, {{"qty", 2}}),
                                          scripted_row(3, {{"id", 3}}, {{"qty", 3}})};
  const ScriptedRun run = scripted_run(session, core::SourceType::SqlServer, procedure_plan(), rows);
  // The kind, code and detail of the driver's error are carried through; only its message gives
  // way to one that names the step and row.
  ConnectorError expected = refused;
  expected.message = "Step 1, row 2: the database refused the statement.";
  EXPECT_EQ(run.result, (WriteRunResult{WriteRunStepFailed{0, expected}}));
  // Row 1 stays Ok in the outcomes although its change is rolled back, so an outcome says how the
  // statement went and committed says whether it lasted. Row 3 has no entry, as the run stopped
  // before it.
  EXPECT_EQ(run.state.outcomes[0],
            (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok}, {"The procedure raised an error (50001).", 0, 2, Kind::Error}}));
  // Describe, begin, two executes and the rollback: nothing was sent for the third row.
  ASSERT_EQ(session.calls.size(), 5u);
  EXPECT_EQ(session.calls.back(), "rollback");
  EXPECT_EQ(run.state.committed, 0);
}

TEST(WriteRunTexts, OracleBooleansTravelAsWholeNumbersAndListsAsText) {
  core::TextParameter flag;
  flag.name = "@flag";
  flag.type = core::ValueType::Bool;
  core::TextParameter ids;
  ids.name = "@ids";
  ids.type = core::ValueType::Int;
  ids.list = true;
  ids.delimiter = ",";
  const std::string text = "UPDATE t SET flag = @flag WHERE id IN (SELECT column_value FROM split(@ids))";
  core::Binding list = scripted_binding("@ids", BindingValueSource::New, "ids");
  // The binding sets the mode but no delimiter, so the comma declared with the parameter has to be
  // used.
  list.list_mode = core::ListMode::Delimited;
  WriteStep step;
  step.name = "typed";
  step.operation = WriteOperation::Update;
  step.bindings = {scripted_binding("@flag", BindingValueSource::New, "flag"), list};
  // The digest is taken from the very text stored beside it, so the two agree.
  step.target = WriteStepText{text, sha256_hex(text), {flag, ids}, 3};
  WritePlan plan;
  plan.steps = {step};
  json::Array values;
  // This is 2^53 + 1, the first whole number a double cannot hold. Had the list passed through
  // floating point, the logged text would end in 992.
  values.push_back(json::Value(std::uint64_t{9007199254740993}));
  values.push_back(json::Value(2));
  const std::vector<core::ChangeRow> rows{scripted_row(1, {}, {{"flag", true}, {"ids", json::Value(values)}})};
  ScriptedWriteSession session;
  const ScriptedRun run = scripted_run(session, core::SourceType::Oracle, plan, rows);
  EXPECT_TRUE(std::holds_alternative<WriteRunDone>(run.result.outcome));
  // A text step needs no describe, so begin comes first. Oracle placeholders are written with a
  // colon, true travels as int:1, and the list becomes one text value.
  EXPECT_EQ(session.calls,
            (std::vector<std::string>{
                "begin",
                "execute UPDATE t SET flag = :t0 WHERE id IN (SELECT column_value FROM split(:t1)) t0=int:1 "
                "t1=text:9007199254740993,2",
                "commit"}));
}

// Writes the session's calls so far as one more line when asked, and answers as told.
class ScriptedCommitCheck final : public BeforeCommit {
 public:
  // Keeps a reference, so the session must outlive the check.
  explicit ScriptedCommitCheck(ScriptedWriteSession& session) : session_(session) {}
  std::expected<void, ConnectorError> answer;
  std::vector<WriteRunState> seen;
  boost::asio::awaitable<std::expected<void, ConnectorError>> before_commit(const WriteRunRecord& record) override {
    // Written to the session's own list, which puts the check in one order with the statements and
    // the commit or rollback around it.
    session_.calls.push_back("check");
    // A snapshot, because the run goes on changing the record after this call; the state seen here
    // would otherwise be lost.
    seen.push_back(record.snapshot());
    co_return answer;
  }

 private:
  ScriptedWriteSession& session_;
};

TEST(WriteRunCommitCheck, TheCheckComesAfterEveryRowAndBeforeTheTransactionEnds) {
  const std::vector<core::ChangeRow> rows{scripted_row(1, {{"id", 1}}, {{"qty", 1}}),
                                          scripted_row(2, {{"id", 2}}, {{"qty", 2}})};
  const ConnectorError refusal = connect_error(K::unreachable, "The write-back audit could not be written.");
  struct Case {
    const char* name;
    bool dry_run;
    bool refuse;
    const char* last;  // the session's last call
    std::uint8_t committed;
  };
  // Only a real run whose check passes may commit. A dry run ends in a rollback whatever the check
  // answers, yet it still asks, so a refusal shows up there too.
  for (const Case& c : {Case{"passes", false, false, "commit", 1}, Case{"refuses", false, true, "rollback", 0},
                        Case{"dry run passes", true, false, "rollback", 0},
                        Case{"dry run refuses", true, true, "rollback", 0}}) {
    SCOPED_TRACE(c.name);
    ScriptedWriteSession session;
    session.described = save_order(std::nullopt);
    WritePlan plan = procedure_plan();
    plan.dry_run = c.dry_run;
    ScriptedCommitCheck check(session);
    if (c.refuse) check.answer = std::unexpected(refusal);
    auto record = std::make_shared<WriteRunRecord>(plan.steps.size());
    NoProgress progress;
    const std::span<const core::ChangeRow> all(rows);
    const WriteRunResult result = tabrix::store::test::run_sync(
        run_write_steps(session, core::SourceType::SqlServer, all, progress, plan, record, &check));
    // A passing dry run counts as done, just like a committed one. A refusal ends as
    // WriteRunFailed, which carries the check's error unchanged and names no step.
    EXPECT_EQ(result, c.refuse ? WriteRunResult{WriteRunFailed{refusal}} : WriteRunResult{WriteRunDone{}});
    // Describe, begin and one execute per row fill places 0 to 3, which puts the check at 4 and
    // the end of the transaction at 5.
    ASSERT_EQ(session.calls.size(), 6u);
    EXPECT_EQ(session.calls[4], "check");
    EXPECT_EQ(session.calls[5], c.last);
    // The check sees every row's outcome, before anything is committed.
    ASSERT_EQ(check.seen.size(), 1u);
    EXPECT_EQ(check.seen[0].outcomes[0], (std::vector<RowOutcome>{{"", 1, 1, Kind::Ok}, {"", 1, 2, Kind::Ok}}));
    EXPECT_EQ(check.seen[0].committed, 0);
    // Read again after the run: the snapshot above must show 0 even in the case that goes on to
    // commit.
    EXPECT_EQ(record->snapshot().committed, c.committed);
  }
}

TEST(WriteRunCommitCheck, ARunThatFailsBeforeTheEndNeverAsks) {
  ScriptedWriteSession session;
  session.described = save_order(std::nullopt);
  // The only row is refused, so the run fails before it reaches the point where the check is
  // asked.
  session.answers = {std::unexpected(connect_error(K::unknown, "refused"))};
  ScriptedCommitCheck check(session);
  auto record = std::make_shared<WriteRunRecord>(1);
  NoProgress progress;
  const std::vector<core::ChangeRow> rows{scripted_row(1, {{"id", 1}}, {{"qty", 1}})};
  const std::span<const core::ChangeRow> all(rows);
  const WritePlan plan = procedure_plan();
  const WriteRunResult result = tabrix::store::test::run_sync(
      run_write_steps(session, core::SourceType::SqlServer, all, progress, plan, record, &check));
  EXPECT_TRUE(std::holds_alternative<WriteRunStepFailed>(result.outcome));
  EXPECT_TRUE(check.seen.empty());
  EXPECT_EQ(session.calls.back(), "rollback");
}

// Keeps every count of rows the run reports.
class CountedProgress final : public RunProgress {
 public:
  std::vector<std::uint64_t> counts;
  // The step index is dropped, which loses nothing here because the plan has a single step.
  void rows_done(std::size_t, std::uint64_t rows) override { counts.push_back(rows); }
};

TEST(WriteRunProgress, ARowWithAnInvalidValueCountsAsHandledInTheProgress) {
  // The 50th row holds a quantity that is no number: the count reaching 50 is still reported.
  std::vector<core::ChangeRow> rows;
  for (std::uint32_t i = 1; i <= 51; ++i) {
    // Row 50 gets the text "many" for an integer parameter; the other rows get their own number.
    rows.push_back(scripted_row(i, {{"id", static_cast<int>(i)}},
                                {{"qty", i == 50 ? json::Value(std::string("many")) : json::Value(static_cast<int>(i))}}));
  }
  ScriptedWriteSession session;
  session.described = save_order(std::nullopt);
  auto record = std::make_shared<WriteRunRecord>(1);
  CountedProgress progress;
  const std::span<const core::ChangeRow> all(rows);
  const WritePlan plan = procedure_plan();
  const WriteRunResult result = tabrix::store::test::run_sync(
      run_write_steps(session, core::SourceType::SqlServer, all, progress, plan, record));
  // A value that cannot be converted marks its row and does not stop the run, unlike a statement
  // the database refuses.
  EXPECT_TRUE(std::holds_alternative<WriteRunDone>(result.outcome));
  ASSERT_EQ(record->snapshot().outcomes[0].size(), 51u);
  // Outcomes are kept in row order from zero, so place 49 belongs to row 50.
  EXPECT_EQ(record->snapshot().outcomes[0][49].kind, Kind::InvalidValue);
  // The expected reports are 0 to 51, which makes 52: a zero first, then one for each of the 51
  // rows. If the invalid row were skipped, 50 would be missing.
  std::vector<std::uint64_t> expected(52);
  for (std::uint64_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(progress.counts, expected);
}

}  // namespace write_run_test
}  // namespace qvr::connect
