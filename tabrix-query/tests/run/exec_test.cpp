// EXEC of replay queries on a run built here, and CREATE and DROP REPLAY: scopes, arguments,
// depth, capture, temp tables of a body, Ask's read-only rule, and what a saved replay query
// records about itself.

#include "tabrix-query/run/exec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "run/run_fixture.hpp"
#include "select/select_test_support.hpp"
#include "tabrix-query/run/ask_checks.hpp"
#include "tabrix-query/run/typed_values.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace {

using test::num;
using test::txt;
using test::yes;

/// The UTF-16 span of the first `needle` in the (ASCII) `script`.
std::pair<std::uint64_t, std::uint64_t> span_of(std::string_view script, std::string_view needle) {
  // A missing text is recorded as a failure but does not stop the caller. The first match counts,
  // so the needle must not occur earlier in the script: "Nope.Sales" in "EXEC Nope.Sales" gives 5
  // to 15.
  const auto at = script.find(needle);
  EXPECT_NE(at, std::string_view::npos) << needle;
  return {at, at + needle.size()};
}

// Builds the full expected error from the piece of script it should cover, so the cases can name
// that text instead of counting positions.
QueryError error_at(std::string message, std::uint32_t number, std::string_view script, std::string_view needle) {
  const auto [start, end] = span_of(script, needle);
  return QueryError::at(std::move(message), number, start, end);
}

// Keeps one run alive for the whole test, so state that a call leaves behind would be visible to
// the next call and to expect_caller_scope. The run refers to the host and the sink, which is why
// it is declared after them. Tests change the host's stored queries, tables and limits directly
// and then call the statement functions through the helpers here.
struct ExecFixture : ::testing::Test {
  test::FakeHost host;
  test::RecordingSink sink;
  boost::asio::io_context io;
  RunContext run{host, sink};
  /// Parsed scripts stay alive for the run: statements are borrowed by the calls.
  std::vector<std::vector<Statement>> scripts;

  ExecFixture() { run.clock = host.clock_texts(); }

  // Stores a replay query without going through CREATE REPLAY, so its body is parsed but not
  // checked, and read_only is whatever the test says. That allows entries whose flag disagrees
  // with their body. What is stored is the whole CREATE text, and the name is taken out of it.
  void add_replay(const std::string& text, bool read_only = true, std::optional<std::string> folder = {}) {
    auto parsed = parse_script_text(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const auto& create = std::get<stmt::CreateReplay>(parsed->front().node);
    host.replays.push_back(ReplayQuery{create.name.name, std::move(folder), text, read_only,
                                       static_cast<std::uint64_t>(host.replays.size() + 1), {}});
  }

  // The script has to parse and hold at least one statement. Earlier references survive when this
  // list grows, because moving an inner vector keeps its statements where they are.
  const Statement& first_statement(std::string_view script) {
    auto parsed = parse_script_text(script);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
    scripts.push_back(std::move(*parsed));
    return scripts.back().front();
  }

  /// Runs the script's first statement, an EXEC, as `run_exec` does.
  std::expected<std::optional<ResultSet>, QueryError> exec(std::string_view script, bool capture = false) {
    // The first statement has to be an EXEC; std::get throws for any other kind. With capture the
    // last result set comes back to the caller, without it the results go to the sink.
    const auto& exec = std::get<stmt::Exec>(first_statement(script).node).exec;
    return store::test::run_on(io, run_exec(run, exec, capture));
  }

  std::expected<void, QueryError> create(std::string_view script) {
    const Statement& s = first_statement(script);
    // The statement's own start and end are passed along, so an error without a place can be given
    // one.
    return store::test::run_on(io, run_create_replay(run, std::get<stmt::CreateReplay>(s.node), s.start, s.end));
  }

  std::expected<void, QueryError> drop(std::string_view script) {
    const Statement& s = first_statement(script);
    return store::test::run_on(io, run_drop_replay(run, std::get<stmt::DropReplay>(s.node), s.start, s.end));
  }

  // Values and types are kept in two maps under the same name, so a declared variable needs an
  // entry in both. Tests later check that a call restores the two together.
  void declare_in_caller(const std::string& name, FormulaValue value, BaseType base) {
    run.variables.values[name] = TypedValue{std::move(value)};
    run.variables.types[name] = TypeName{base, false};
  }

  void add_dataset(std::string name, std::uint64_t number) {
    DatasetTableView view;
    view.name = std::move(name);
    view.number = number;
    view.stored_columns = {StoredColumn{"Region", formula::FormulaType::Text},
                           StoredColumn{"Amount", formula::FormulaType::Number}};
    view.can_change = true;
    host.datasets.push_back(std::move(view));
  }

  /// The one row the capture holds.
  static Row captured_row(const std::expected<std::optional<ResultSet>, QueryError>& result) {
    // Three things can be wrong: the call failed, nothing was captured, or the row count is not 1.
    // Each is reported as a failure, and an empty row is returned so that the caller's comparison
    // can still go on.
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    if (!result || !*result || (*result)->rows.size() != 1) {
      ADD_FAILURE() << "no single captured row";
      return {};
    }
    return (*result)->rows.front();
  }

  // Success without a result set, which must not be confused with an error: the outer value is
  // there and the inner one is empty.
  static bool nothing_captured(const std::expected<std::optional<ResultSet>, QueryError>& result) {
    return result.has_value() && !result->has_value();
  }

  /// The run is back in the caller's scope: nothing of a replay call is left behind.
  void expect_caller_scope() {
    // Call depth, the frames of temp table names and the capture state are all changed by a call,
    // so they are checked together. The tests also use this after errors, where an early return
    // could skip the cleanup.
    EXPECT_EQ(run.exec_depth, 0u);
    EXPECT_TRUE(run.temp_name_frames.empty());
    EXPECT_FALSE(run.capturing);
    EXPECT_FALSE(run.captured.has_value());
  }
};

// The three columns show how the parameters arrived: f is the date after conversion, no_regions
// tells whether the list is null, and south tests membership in it.
constexpr std::string_view kSales =
    "CREATE REPLAY Sales @From DATE, @Regions TEXT LIST AS "
    "SELECT @From AS f, @Regions IS NULL AS no_regions, 'South' IN @Regions AS south";

TEST_F(ExecFixture, ArgumentsBindByPositionAndByNameAndMissingOnesTakeTheirEmptyValue) {
  add_replay(std::string(kSales));
  struct Case {
    std::string_view script;
    Row row;
  };
  // In the first case @Regions gets no argument, so it is null and the membership test gives
  // false. The date text arrives as a full timestamp at midnight, and the single text 'South' is
  // accepted as a list of one. In the last case the date is the first positional argument although
  // it stands second.
  const Case cases[] = {
      {"EXEC Sales '2024-01-01'", {txt("2024-01-01T00:00:00"), yes(true), yes(false)}},
      {"EXEC Sales '2024-01-01', ['North', 'South']",
       {txt("2024-01-01T00:00:00"), yes(false), yes(true)}},
      // Names compare ignoring ASCII case.
      {"EXEC Sales @FROM = '2024-01-01', @regions = 'South'",
       {txt("2024-01-01T00:00:00"), yes(false), yes(true)}},
      // A named argument does not move the positional counter; the later value wins.
      {"EXEC Sales @From = '2024-01-01', '2024-02-01'",
       {txt("2024-02-01T00:00:00"), yes(true), yes(false)}},
      {"EXEC Sales @Regions = 'South', '2024-03-01'",
       {txt("2024-03-01T00:00:00"), yes(false), yes(true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(captured_row(exec(c.script, true)), c.row);
    expect_caller_scope();
  }
}

TEST_F(ExecFixture, ArgumentErrorsPointAtTheArgument) {
  add_replay(std::string(kSales));
  struct Case {
    std::string_view script;
    std::string message;
    std::uint32_t number;
    std::string_view at;
  };
  // For a misspelled parameter the error covers the value, not the name @Frm in front of it. With
  // too many arguments it covers the first one that has no parameter, here 'x'.
  const Case cases[] = {
      {"EXEC Sales '2024-01-01', 'North', 'x'", "[Sales] takes 2 arguments", kScriptBadRequest, "'x'"},
      {"EXEC Sales @Frm = '2024-01-01'", "[Sales] has no parameter @Frm", kScriptBadRequest, "'2024-01-01'"},
      {"EXEC Sales 'soon'", "'soon' isn't a date (the type is DATE)", kScriptBadRequest, "'soon'"},
      {"EXEC Sales @nowhere", "@nowhere isn't declared. Add DECLARE @nowhere TYPE = value first", kScriptUnknownName,
       "@nowhere"},
      {"EXEC Nope.Sales", "There is no replay query named Nope.[Sales] that you can run", kScriptMissingObject,
       "Nope.Sales"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(exec(c.script), std::unexpected(error_at(c.message, c.number, c.script, c.at)));
    expect_caller_scope();
  }
  // The body of Sales has a SELECT, so an empty sink shows that these errors came before any of it
  // ran.
  EXPECT_EQ(sink.lines, std::vector<std::string>{});
}

TEST_F(ExecFixture, ArgumentsSeeTheCallersVariablesAndDefaultsSeeNone) {
  add_replay("CREATE REPLAY Plus @p NUMBER, @q NUMBER = 10 AS SELECT @p + @q AS total");
  add_replay("CREATE REPLAY Leaky @p NUMBER = @x AS SELECT @p AS p");
  add_replay("CREATE REPLAY Sibling @a NUMBER = 1, @b NUMBER = @a AS SELECT @b AS b");
  declare_in_caller("x", num(5), BaseType::Number);

  // The argument is computed in the caller's scope: @x is 5, so @p is 6, and with the default 10
  // for @q the total is 16. In the next line @q is given as 5, which replaces the default and
  // makes 5 + 5 = 10.
  EXPECT_EQ(captured_row(exec("EXEC Plus @x + 1", true)), Row{num(16)});
  EXPECT_EQ(captured_row(exec("EXEC Plus @x, @q = @x", true)), Row{num(10)});

  // The caller does have an @x, so a default that was evaluated in the caller's scope would
  // succeed here and give 5.
  const auto leaky = exec("EXEC Leaky", true);
  ASSERT_FALSE(leaky.has_value());
  EXPECT_EQ(leaky.error().message, "@x isn't declared. Add DECLARE @x TYPE = value first");
  EXPECT_EQ(leaky.error().number, kScriptUnknownName);
  // Reported at the EXEC: the default's own place is in the stored text, which the caller never sees.
  EXPECT_EQ(leaky.error().start, 0u);
  EXPECT_EQ(leaky.error().end, 10u);
  // Another parameter is no more visible to a default than the caller's variables are.
  const auto sibling = exec("EXEC Sibling", true);
  ASSERT_FALSE(sibling.has_value());
  EXPECT_EQ(sibling.error().message, "@a isn't declared. Add DECLARE @a TYPE = value first");

  // One value and one type are left, so neither the parameters nor the defaults of the three calls
  // were added to the caller's variables.
  EXPECT_EQ(run.variables.values, (QueryVariables{{"x", TypedValue{num(5)}}}));
  EXPECT_EQ(run.variables.types.size(), 1u);
  expect_caller_scope();
}

TEST_F(ExecFixture, TheCallersVariablesAreBackAfterTheCallAlsoWhenItFails) {
  // The body declares its own @x. With a shared scope this would either clash with the caller's
  // variable or overwrite its 5 with 99.
  add_replay(
      "CREATE REPLAY Shadow @p NUMBER AS BEGIN DECLARE @x NUMBER = 99; DECLARE @y NUMBER = 1; SELECT @p AS p END");
  add_replay("CREATE REPLAY Broken AS BEGIN DECLARE @x NUMBER = 99; SELECT Amount FROM Nowhere END");
  declare_in_caller("x", num(5), BaseType::Number);

  // The argument @x is read before the body's own @x exists, so @p is 5 and not 99.
  EXPECT_EQ(captured_row(exec("EXEC Shadow @x", true)), Row{num(5)});
  EXPECT_EQ(run.variables.values, (QueryVariables{{"x", TypedValue{num(5)}}}));

  constexpr std::string_view kBroken = "EXEC Broken";
  const auto failed = exec(kBroken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "In replay query [Broken]: There is no dataset named 'Nowhere' that you can open");
  // The message was compared just above and is reused here, so this line checks the number and the
  // span. The error keeps the number of the failing statement inside the body but points at the
  // caller's EXEC.
  EXPECT_EQ(failed.error(), error_at(failed.error().message, kScriptMissingObject, kBroken, kBroken));
  EXPECT_EQ(run.variables.values, (QueryVariables{{"x", TypedValue{num(5)}}}));
  // The type is restored along with the value, also on the failing path.
  EXPECT_EQ(run.variables.types.at("x").base, BaseType::Number);
  expect_caller_scope();
}

TEST_F(ExecFixture, NestedCallsStopAtTheDepthLimitWithEveryCallerNamed) {
  // A chain of five. Calls from A to D use up the four permitted levels, so the EXEC of E inside D
  // is the one that is refused. On the way out each level puts its own name in front, which gives
  // four prefixes with the outermost first.
  add_replay("CREATE REPLAY A AS EXEC B");
  add_replay("CREATE REPLAY B AS EXEC C");
  add_replay("CREATE REPLAY C AS EXEC D");
  add_replay("CREATE REPLAY D AS BEGIN SELECT 'd' AS d; EXEC E END");
  add_replay("CREATE REPLAY E AS SELECT 'e' AS e");

  constexpr std::string_view kScript = "EXEC A";
  EXPECT_EQ(exec(kScript),
            std::unexpected(error_at("In replay query [A]: In replay query [B]: In replay query [C]: "
                                     "In replay query [D]: Replay queries can call each other 4 deep at most",
                                     kQueryLimit, kScript, kScript)));
  // D's SELECT ran before its EXEC of E failed; nothing of E ran.
  EXPECT_EQ(sink.lines_starting("row "), std::vector<std::string>{"row 'd'"});
  // Four levels have to be unwound after the failure, and the depth must be back at 0.
  expect_caller_scope();

  // D is at index 3 because the queries were added in order. Its new text no longer calls E, so
  // the chain ends at depth 4, which is still permitted. The changed text takes effect at the next
  // call, so it is read from the host again.
  host.replays[3].text = "CREATE REPLAY D AS SELECT 'd' AS d";
  sink.lines.clear();
  EXPECT_TRUE(exec(kScript).has_value());
  EXPECT_EQ(sink.lines_starting("row "), std::vector<std::string>{"row 'd'"});
  expect_caller_scope();
}

TEST_F(ExecFixture, DamagedStoredTextsAreTheReplayQuerysFault) {
  // The entries are written straight into the host, because add_replay would reject a text that
  // does not parse. Old fails in the parser, Plain parses but is no CREATE REPLAY, and Empty holds
  // no statement. The last two share one message.
  host.replays = {ReplayQuery{"Old", {}, "CREATE REPLAY Old AS SELECT FROM", true, 1, {}},
                  ReplayQuery{"Plain", {}, "SELECT 1", true, 2, {}},
                  ReplayQuery{"Empty", {}, "  ", true, 3, {}}};
  const auto old = exec("EXEC Old");
  ASSERT_FALSE(old.has_value());
  // The parser's own message follows this prefix and is left open here, so that a change of its
  // wording does not break the test.
  EXPECT_TRUE(old.error().message.starts_with("Replay query [Old] no longer parses: ")) << old.error().message;
  EXPECT_EQ(old.error().number, kScriptRefused);
  EXPECT_EQ(old.error().start, 0u);
  EXPECT_EQ(old.error().end, 8u);
  for (std::string_view name : {"Plain", "Empty"}) {
    const std::string script = "EXEC " + std::string(name);
    // The error covers the EXEC in the caller's script, since a position inside the stored text
    // would mean nothing there.
    EXPECT_EQ(exec(script), std::unexpected(error_at(fmt::format("Replay query [{}] is damaged", name),
                                                     kScriptRefused, script, script)));
  }
}

TEST_F(ExecFixture, CaptureKeepsTheLastResultSetOfTheBodyOnly) {
  add_replay("CREATE REPLAY Two AS BEGIN SELECT 1 AS first; SELECT 2 AS second END");
  add_replay("CREATE REPLAY Quiet AS PRINT 'hello'");
  add_replay("CREATE REPLAY Shown AS SELECT 'inner' AS w");
  // The SELECT comes before the EXEC on purpose. If the inner result were captured too, it would
  // come last and replace 'outer'.
  add_replay("CREATE REPLAY Wrapper AS BEGIN SELECT 'outer' AS w; EXEC Shown END");

  const auto two = exec("EXEC Two", true);
  ASSERT_TRUE(two.has_value() && two->has_value());
  ASSERT_EQ((*two)->columns.size(), 1u);
  EXPECT_EQ((*two)->columns[0].name, "second");
  EXPECT_EQ((*two)->rows, std::vector<Row>{Row{num(2)}});
  // Neither result was shown: the first was replaced by the second in the capture and is not sent
  // to the sink instead.
  EXPECT_TRUE(sink.lines_starting("row ").empty());

  // A body without a result set is a success with nothing captured, and its messages are still
  // shown while capturing.
  EXPECT_TRUE(nothing_captured(exec("EXEC Quiet", true)));
  EXPECT_EQ(sink.lines_starting("message "), std::vector<std::string>{"message hello"});

  // A plain EXEC inside a captured call shows its result; the capture resumes after it.
  EXPECT_EQ(captured_row(exec("EXEC Wrapper", true)), Row{txt("outer")});
  EXPECT_EQ(sink.lines_starting("row "), std::vector<std::string>{"row 'inner'"});

  // Without capture the results are shown and nothing comes back.
  sink.lines.clear();
  EXPECT_TRUE(nothing_captured(exec("EXEC Two")));
  EXPECT_EQ(sink.lines_starting("row "), (std::vector<std::string>{"row 1", "row 2"}));
  expect_caller_scope();
}

TEST_F(ExecFixture, ACallersCaptureIsPutBackAfterANestedCall) {
  add_replay("CREATE REPLAY Shown AS SELECT 'inner' AS w");
  // Stands for a result that an outer call has already captured. Setting the two fields by hand
  // imitates being in the middle of such a call.
  ResultSet held{{ResultColumn{"w", {}, ValueKind::Text}}, {Row{txt("held")}}, {}};
  run.capturing = true;
  run.captured = held;
  EXPECT_EQ(captured_row(exec("EXEC Shown", true)), Row{txt("inner")});
  // Both the flag and the held rows have to come back. The inner call used the same fields for its
  // own result, so they must have been saved before it and restored after it.
  EXPECT_TRUE(run.capturing);
  ASSERT_TRUE(run.captured.has_value());
  EXPECT_EQ(run.captured->rows, held.rows);
}

TEST_F(ExecFixture, TempTablesABodyMadeAreDroppedEvenWhenItFails) {
  // Belongs to the tab and not to the body, so the cleanup after the call has to leave it alone.
  host.put_temp("keep", {ResultColumn{"k", {}, ValueKind::Number}}, {Row{num(1)}});
  // The third statement fails on a table that does not exist, after #t was made and read. The
  // cleanup therefore has to run on the error path.
  add_replay("CREATE REPLAY Steps AS BEGIN SELECT 1 AS x INTO #t; SELECT x FROM #t; SELECT * FROM #missing END");
  constexpr std::string_view kScript = "EXEC Steps";
  EXPECT_EQ(exec(kScript),
            std::unexpected(error_at("In replay query [Steps]: There is no temp table #missing in this tab",
                                     kScriptMissingObject, kScript, kScript)));
  EXPECT_FALSE(host.temp_tables.contains("t"));
  EXPECT_TRUE(host.temp_tables.contains("keep"));
  // The body read its own table before failing, and the tab's list is shown again at the end.
  EXPECT_EQ(sink.lines_starting("row "), std::vector<std::string>{"row 1"});
  ASSERT_FALSE(sink.lines.empty());
  EXPECT_EQ(sink.lines.back(), R"(temp [{"name":"keep","rows":1}])");
  expect_caller_scope();
}

TEST_F(ExecFixture, AskRunsOnlyReadOnlyReplayQueriesAtEveryDepth) {
  // Having these limits set is what turns on the rules for Ask. The call of Writer, a harmless
  // SELECT, is refused because of its stored flag and not because of its body.
  host.query_limits.ask = std::make_shared<AskLimits>(AskLimits{10, 10, 5, 2, 1, 2, true, 3, false});
  add_replay("CREATE REPLAY Writer AS SELECT 1 AS n", false);
  add_replay("CREATE REPLAY Reader AS SELECT TOP 1 1 AS n", true);
  // Stored as read-only, but it runs a replay query that has since learned to write.
  add_replay("CREATE REPLAY Stale AS EXEC Writer", true);

  constexpr std::string_view kWriter = "EXEC Writer";
  // This refusal has no "In replay query" prefix, because it is made before Writer's body is
  // entered.
  EXPECT_EQ(exec(kWriter),
            std::unexpected(error_at(
                "Ask doesn't allow this: [Writer] can change data, and Ask runs only read-only replay queries",
                kScriptAskRefused, kWriter, kWriter)));
  EXPECT_TRUE(exec("EXEC Reader").has_value());

  constexpr std::string_view kStale = "EXEC Stale";
  // Stale passes the check by its own flag, and the nested EXEC is then checked again. A stored
  // flag can be out of date, so testing the outermost query alone would let Writer run.
  EXPECT_EQ(exec(kStale), std::unexpected(error_at("In replay query [Stale]: Ask doesn't allow this: [Writer] can "
                                                   "change data, and Ask runs only read-only replay queries",
                                                   kScriptAskRefused, kStale, kStale)));
  // One row in total, from Reader. Writer selects the same value, so a second row would show that
  // its body had run.
  EXPECT_EQ(sink.lines_starting("row "), std::vector<std::string>{"row 1"});
  expect_caller_scope();
}

TEST_F(ExecFixture, CreateReplayChecksTheBodyBeforeSaving) {
  add_dataset("Orders", 3);
  struct Case {
    std::string_view script;
    std::optional<std::string> refusal;  ///< none: saved
  };
  // The check separates names that may appear later from names that must exist now. A missing #t
  // is accepted, even as the target of an INSERT, but the part that reads Orders is still checked:
  // Region passes and Colour is refused. Parameters and variables declared in the body count as
  // known, while @nope does not.
  const Case cases[] = {
      // A temp table the body makes is not there while the body is checked.
      {"CREATE REPLAY Steps AS BEGIN SELECT Region INTO #t FROM Orders; SELECT Region FROM #t END", {}},
      {"CREATE REPLAY Listed @r TEXT LIST AS SELECT Amount FROM Orders WHERE Region IN @r", {}},
      {"CREATE REPLAY Declared AS BEGIN DECLARE @n NUMBER = 2; SELECT TOP 1 @n AS n FROM Orders END", {}},
      {"CREATE REPLAY Filler AS INSERT INTO #t SELECT Region FROM Orders", {}},
      {"CREATE REPLAY Missing AS SELECT Amount FROM Nowhere", "There is no dataset named 'Nowhere' that you can open"},
      {"CREATE REPLAY BadColumn AS BEGIN SELECT 1 AS x INTO #t; SELECT Colour FROM Orders END",
       "Unknown column [Colour]"},
      {"CREATE REPLAY BadInsert AS INSERT INTO #t SELECT Colour FROM Orders", "Unknown column [Colour]"},
      {"CREATE REPLAY Undeclared AS SELECT @nope AS n", "@nope isn't declared. Add DECLARE @nope TYPE = value first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The host and the sink serve all cases, so both are emptied first. Otherwise a save from an
    // earlier case would hide a missing one or look like a wrong one.
    host.saved_replays.clear();
    sink.lines.clear();
    const auto created = create(c.script);
    if (!c.refusal) {
      ASSERT_TRUE(created.has_value()) << created.error().message;
      ASSERT_EQ(host.saved_replays.size(), 1u);
      // What is saved is the complete CREATE text as written. EXEC parses that text again later,
      // so it must not be shortened to the body.
      EXPECT_EQ(host.saved_replays[0].text, c.script);
      const auto& name = std::get<stmt::CreateReplay>(scripts.back().front().node).name.name;
      EXPECT_EQ(sink.lines, std::vector<std::string>{"message Replay query [" + name + "] saved."});
    } else {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().message, *c.refusal);
      // A refused body leaves nothing saved and nothing announced.
      EXPECT_TRUE(host.saved_replays.empty());
      EXPECT_TRUE(sink.lines.empty());
    }
  }
}

TEST_F(ExecFixture, ASavedReplayQueryIsReadOnlyOnlyWhenEverythingItRunsIs) {
  add_dataset("Orders", 3);
  // Reader and Writer have the same body and differ in the stored flag alone. A query that calls
  // them is therefore judged by that flag, not by looking into their bodies.
  add_replay("CREATE REPLAY Reader AS SELECT 1 AS n", true);
  add_replay("CREATE REPLAY Writer AS SELECT 1 AS n", false);
  struct Case {
    std::string_view body;
    bool read_only;
  };
  // Changes to temp tables do not count as writing, so the second body stays read-only. One call
  // of Writer among others is enough to lose the flag, also inside an INSERT. A query that cannot
  // be found counts as writing, since nothing is known about it.
  const Case cases[] = {
      {"SELECT Region FROM Orders", true},
      {"BEGIN SELECT 1 AS x INTO #t; UPDATE #t SET x = 2; DELETE FROM #t; DROP TABLE #t END", true},
      {"EXEC Reader", true},
      {"INSERT INTO #t EXEC Reader", true},
      {"EXEC Writer", false},
      {"BEGIN EXEC Reader; INSERT INTO #t EXEC Writer END", false},
      {"EXEC Unknown", false},
      {"UPDATE Orders SET Amount = 1", false},
      {"INSERT INTO Orders (Region) VALUES ('x')", false},
      {"DROP REPLAY Reader", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    host.saved_replays.clear();
    // The joined text is a temporary that lives until the end of this expression, and create runs
    // the statement to its end within it. The UPDATE without a WHERE is saved as well, so the rule
    // about WHERE is not applied at this point.
    ASSERT_TRUE(create("CREATE REPLAY Probe AS " + std::string(c.body)).has_value());
    ASSERT_EQ(host.saved_replays.size(), 1u);
    EXPECT_EQ(host.saved_replays[0].read_only, c.read_only);
  }
}

TEST_F(ExecFixture, CreateReplayPassesTheSaveRequestAndAnnouncesWhereItWasSaved) {
  constexpr std::string_view kScript =
      "CREATE OR ALTER REPLAY Finance.Monthly @d DATE = '2024-01-01' AS SELECT @d AS d";
  ASSERT_TRUE(create(kScript).has_value());
  ASSERT_EQ(host.saved_replays.size(), 1u);
  // The request carries the name and the folder separately, while the message below joins them
  // again, with brackets around the name alone.
  const ReplaySaveRequest& saved = host.saved_replays[0];
  EXPECT_EQ(saved.name, "Monthly");
  EXPECT_EQ(saved.folder, std::optional<std::string>("Finance"));
  EXPECT_TRUE(saved.or_alter);
  EXPECT_TRUE(saved.read_only);
  ASSERT_EQ(saved.params.size(), 1u);
  EXPECT_EQ(saved.params[0].name, "d");
  // The default is passed on with the parameter. Since the body uses @d, saving also shows that
  // parameters are known while the body is checked.
  EXPECT_TRUE(saved.params[0].default_value.has_value());
  EXPECT_EQ(sink.lines, std::vector<std::string>{"message Replay query Finance.[Monthly] saved."});
}

// A host whose store refuses every save.
struct RefusingHost : test::FakeHost {
  QueryError refusal;
  // The error is read at the time of the call, so the test can exchange it between two saves on
  // the same host.
  boost::asio::awaitable<std::expected<SavedReplay, QueryError>> save_replay(ReplaySaveRequest) override {
    co_return std::unexpected(refusal);
  }
};

TEST(CreateReplayRefusedByTheStore, TheStoresErrorGetsTheStatementsSpanWhenItHasNone) {
  RefusingHost host;
  test::RecordingSink sink;
  boost::asio::io_context io;
  RunContext run{host, sink};
  constexpr std::string_view kScript = "SELECT 1; CREATE REPLAY Taken AS SELECT 1 AS n";
  auto parsed = parse_script_text(kScript);
  ASSERT_TRUE(parsed.has_value());
  // The second statement is used so that its span does not start at 0: "SELECT 1; " takes 10
  // characters, which makes the expected span [10,46]. A span that was left unset or taken from
  // the whole script would be noticed.
  const Statement& s = (*parsed)[1];
  const auto& create = std::get<stmt::CreateReplay>(s.node);
  for (const QueryError& refusal : {QueryError::make("taken", 2714), QueryError::at("taken", 2714, 3, 4)}) {
    host.refusal = refusal;
    const auto [start, end] = span_of(kScript, "CREATE REPLAY Taken AS SELECT 1 AS n");
    // An end of 0 is the mark for an error without a place. Such an error gets the span of the
    // statement, and one that was placed at [3,4] stays there.
    const QueryError expected = refusal.end == 0 ? QueryError::at("taken", 2714, start, end) : refusal;
    EXPECT_EQ(store::test::run_on(io, run_create_replay(run, create, s.start, s.end)), std::unexpected(expected));
  }
  // The message about saving must come after the store has agreed, so both refusals leave the sink
  // empty.
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(ExecFixture, DropReplayIsSilentAndRefusesAMissingNameUnlessIfExists) {
  add_replay("CREATE REPLAY Monthly AS SELECT 1 AS n", true, "Finance");
  // The first drop removes the entry, which sets up the next two: with IF EXISTS the missing name
  // is a success, and without it an error over the whole statement.
  EXPECT_TRUE(drop("DROP REPLAY Finance.Monthly").has_value());
  EXPECT_TRUE(host.replays.empty());
  EXPECT_TRUE(drop("DROP REPLAY IF EXISTS Finance.Monthly").has_value());
  constexpr std::string_view kScript = "DROP REPLAY Finance.Monthly";
  EXPECT_EQ(drop(kScript), std::unexpected(error_at("There is no replay query named Finance.[Monthly]",
                                                    kScriptMissingObject, kScript, kScript)));
  EXPECT_TRUE(sink.lines.empty());
}

// Whole scripts: a replay query's output lands between its caller's, the caller's variables
// survive the call, and a failure deep inside nested calls is reported at the script's EXEC.
TEST(ReplayScripts, CallsRunInsideTheScriptAndFailuresPointAtTheScriptsExec) {
  // Unlike the tests above, this one runs a complete script through the fixture, so batches,
  // variables and error positions are checked together.
  test::RunFixture fx;
  for (std::string_view text : {"CREATE REPLAY A AS EXEC B", "CREATE REPLAY B AS EXEC C", "CREATE REPLAY C AS EXEC D",
                                "CREATE REPLAY D AS EXEC E", "CREATE REPLAY E AS PRINT 'e'",
                                "CREATE REPLAY Twice @n NUMBER AS BEGIN DECLARE @x NUMBER = 0; PRINT @n * 2 END"}) {
    auto parsed = parse_script_text(text);
    ASSERT_TRUE(parsed.has_value());
    fx.host.replays.push_back(
        ReplayQuery{std::get<stmt::CreateReplay>(parsed->front().node).name.name, {}, std::string(text), true, 0, {}});
  }
  // Twice gets 4 and prints 8, and its own @x = 0 leaves the caller's @x at 4. After GO the second
  // batch prints go and fails in EXEC A, so PRINT 'no' is not reached.
  const std::string script = "DECLARE @x NUMBER = 4\nEXEC Twice @x\nPRINT @x\nGO\nPRINT 'go'\nEXEC A\nPRINT 'no'";
  // The expected position counts from the start of the script and not of the second batch,
  // although the failure happens four calls down.
  const auto [start, end] = span_of(script, "EXEC A");
  EXPECT_EQ(fx.run(script),
            "batch 1 @0\n"
            "message 8\n"
            "message 4\n"
            "batch 2 @" + std::to_string(script.find("PRINT 'go'")) + "\n"
            "message go\n"
            "error 50004 [" + std::to_string(start) + "," + std::to_string(end) +
                "] In replay query [A]: In replay query [B]: In replay query [C]: In replay query [D]: "
                "Replay queries can call each other 4 deep at most\n");
}

TEST(ReplayDisplayName, TheNameIsBracketedAndTheFolderIsNot) {
  // The brackets are put on even when the name has no space, so the display does not depend on the
  // name's characters.
  EXPECT_EQ(replay_display_name(ReplayName{{}, "Monthly", 0, 0}), "[Monthly]");
  EXPECT_EQ(replay_display_name(ReplayName{"Finance", "Monthly totals", 0, 0}), "Finance.[Monthly totals]");
}

}  // namespace
}  // namespace tabrix::query
