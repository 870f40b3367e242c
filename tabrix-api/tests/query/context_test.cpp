// The run's context as the script runner's host: scripts run through the real runner against a
// context over the real engine's library (host_library.hpp), and the context's own answers (the
// continue check, the editor pre-check on its caller, the per-run access cache); what a run leaves
// behind: committed changes that its later statements read, and temp tables kept in its session.
#include "query/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/dataset_changes.hpp"
#include "query/host_library.hpp"
#include "query/run_caller.hpp"
#include "query/store.hpp"
#include "query/temp_store.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/limits.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-query/run/runner.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::context_test {

using namespace host_library;  // NOLINT(google-build-using-namespace): the fixture's names
namespace asio = boost::asio;
using query::ScriptError;

constexpr std::uint64_t kViewer = 8;  // sees the North rows of sales only
// The suite setup creates the report under this id, and the temp table test looks it up again to
// withdraw and restore the viewer's grant.
constexpr std::uint64_t kViewerReport = 900;

/// What a run handed its sink: each result set as lines "a|b|c" (numbers without a fraction),
/// and each error as "number: message".
class RecordingSink final : public query::RunSink {
 public:
  std::vector<std::vector<std::string>> results;
  std::vector<std::string> errors;

  // Opening the set here gives result_row a last element to append to, so a start must come before
  // the first row. A set without rows still shows up as an empty list.
  void result_start(std::span<const query::ResultColumn>) override { results.emplace_back(); }
  void result_row(std::span<const formula::FormulaValue> row) override {
    std::string line;
    for (const formula::FormulaValue& cell : row) {
      // The bar depends on the text gathered so far, not on the cell's position, so blanks at the
      // start of a row leave no bar: blank, 2, 5 is recorded as "2|5".
      if (!line.empty()) line += "|";
      // A cell that is neither number nor text adds nothing beyond its separator.
      if (cell.is_number()) {
        line += fmt::format("{}", cell.as_number());
      } else if (cell.is_text()) {
        line += cell.as_text();
      }
    }
    results.back().push_back(std::move(line));
  }
  // The tests compare rows and errors, so the other events are accepted and dropped.
  void result_end(std::uint64_t, bool) override {}
  void message(std::string_view) override {}
  void plan(const query::PlanNode&) override {}
  void temp_tables(const query::TempTableList&) override {}
  void batch_start(std::uint64_t, std::uint64_t) override {}
  void error(const query::QueryError& error) override {
    errors.push_back(fmt::format("{}: {}", error.number, error.message));
  }
  void statement_bound(const query::StatementBinding&) override {}
};

class QueryContextTest : public HostLibraryTest {
 protected:
  // The base setup runs first because lib() is used right after it. The row access and the report
  // stored here serve the whole suite, so a test that changes either has to put it back before it
  // ends.
  static void SetUpTestSuite() {
    HostLibraryTest::SetUpTestSuite();
    // The viewer's row access to sales: the North rows.
    core::RowAccessDoc rules;
    rules.enabled = true;
    rules.field_names = {"Region"};
    // The rule maps the user to a field and the values that user may see in it. The field must
    // also be listed in field_names.
    rules.users = {{kViewer, {{"Region", {"North"}}}}};
    auto stored = run(engine::test::store_row_access(*lib().engine, kTenant, lib().sales, rules));
    ASSERT_TRUE(stored) << stored.error().to_string();
    // The viewer reads sales and Costs through a report shared with them; Archive's SALES is in none.
    const std::uint64_t sales = lib().sales, costs = lib().costs;
    auto shared = run(engine::update_catalog(*lib().engine, kTenant,
                                             [=](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
                                               core::ReportSummary report;
                                               report.report_id = kViewerReport;
                                               report.name = "Regions";
                                               // Both ids belong to the viewer's reach: a dataset
                                               // left out of this list, as Archive's SALES is,
                                               // cannot be opened by the viewer. The count below
                                               // repeats the length of the list and has to change
                                               // with it.
                                               report.dataset_ids = {sales, costs};
                                               report.dataset_count = 2;
                                               // A default grant is enough for reading. Its key is
                                               // the user id, so it takes effect for a principal
                                               // carrying kViewer.
                                               report.grants.insert_or_assign(kViewer, core::Grant{});
                                               catalog.reports.insert_or_assign(kViewerReport, std::move(report));
                                               return {};
                                             }));
    ASSERT_TRUE(shared) << shared.error().to_string();
  }

  /// The API state over the library's engine, with an in-process query store.
  ApiState state() {
    // Each call builds a separate state. Runs that must see the same temp tables therefore have to
    // share one state or at least its query store, while datasets are common to all of them
    // through the library's engine.
    ApiState s = build_api_state(ApiStateInputs{.settings = {},
                                                .engine_store = lib().counted,
                                                .trust_store = store::DocumentStore::memory(lib().pool),
                                                .bus = bus::new_local_bus(),
                                                .executor = lib().io.get_executor(),
                                                .engine_clock = lib().clock,
                                                .hub = nullptr,
                                                .stop = {}});
    // Runs must go through the same engine that the fixture commits and stores row access with, or
    // they would not be sure to see its changes.
    s.engine = lib().engine;
    return s;
  }

  // The context gets a new state of its own, so two contexts made here do not share temp tables
  // even though both use the session tab-1.
  std::unique_ptr<QueryContext> context(core::Principal who, query::QueryLimits limits = {}) {
    return context_on(state(), std::move(who), "tab-1", std::move(limits));
  }
  /// A run of session `session` over `on` (whose query store keeps the session's temp tables).
  std::unique_ptr<QueryContext> context_on(ApiState on, core::Principal who, std::string session,
                                           query::QueryLimits limits = {}) {
    // The clock texts are fixed, which keeps the wall time of a run constant. The monotonic clock
    // is handed over as it is at this moment: advancing it later reaches the context, but
    // assigning a new clock to the fixture does not.
    return new_query_context(std::move(on), std::move(who), kTenant, std::move(session), nullptr, std::move(limits),
                             query::ClockTexts{"2024-03-05T00:00:00", "2024-03-05T14:07:09"}, monotonic);
  }
  std::unique_ptr<QueryContext> admin() { return context(person({member(core::AccountRole::Admin)})); }
  static core::Principal viewer_person() {
    core::Principal who = person({member(core::AccountRole::Viewer)});
    // The row access rule and the report grant are both keyed by this id, so the id that person()
    // gives has to be replaced.
    who.user_id = kViewer;
    return who;
  }
  std::unique_ptr<QueryContext> viewer() { return context(viewer_person()); }

  // One call runs the whole text and returns what it produced. The context outlives the call, so a
  // second script on it continues the same run with its pins, versions and cached row access.
  RecordingSink script(QueryContext& ctx, const std::string& text) {
    RecordingSink sink;
    run(query::run_script(ctx, sink, text, false));
    return sink;
  }

  std::shared_ptr<qvr::platform::ManualClock> monotonic = std::make_shared<qvr::platform::ManualClock>();
};

TEST_F(QueryContextTest, CheckRunningTellsTheCancelFirstAndLetsTheDeadlineItselfPass) {
  const ScriptError cancelled = ScriptError::make("Query was cancelled", query::kScriptCancelled);
  const ScriptError late = ScriptError::make(
      "The script ran out of time. Narrow it with WHERE or TOP, or split it into smaller steps", query::kScriptTimedOut);
  // The deadline is computed once but used with a new clock in each case, which relies on every
  // new ManualClock starting at the same reading.
  const auto deadline = monotonic->now() + std::chrono::seconds(30);
  struct Case {
    const char* what;
    bool with_deadline;
    std::chrono::nanoseconds after_start;
    bool cancel;
    std::optional<ScriptError> expected;
  };
  // With a limit of 30 seconds, a reading of exactly 30 seconds still passes and one nanosecond
  // more is late. A cancelled run reports the cancel even an hour past its start, when the
  // deadline has gone by as well.
  const Case cases[] = {
      {"no deadline, hours later", false, std::chrono::hours(5), false, std::nullopt},
      {"before the deadline", true, std::chrono::seconds(29), false, std::nullopt},
      {"at the deadline", true, std::chrono::seconds(30), false, std::nullopt},
      {"a nanosecond late", true, std::chrono::seconds(30) + std::chrono::nanoseconds(1), false, late},
      {"cancelled in time", true, std::chrono::seconds(1), true, cancelled},
      {"cancelled and late", true, std::chrono::hours(1), true, cancelled},
  };
  for (const Case& c : cases) {
    // The clock must be replaced before the context is made, since the context takes the one the
    // fixture holds then. A shared clock would carry the five hours of the first case into the
    // next.
    monotonic = std::make_shared<qvr::platform::ManualClock>();
    query::QueryLimits limits;
    if (c.with_deadline) limits.deadline = deadline;
    auto ctx = context(person({member(core::AccountRole::Admin)}), limits);
    monotonic->advance(c.after_start);
    if (c.cancel) ctx->cancel_flag()->store(true);
    const auto got = ctx->check_running();
    // Success is mapped to an empty optional, so one comparison covers both outcomes and also
    // checks the message and number of an error.
    EXPECT_EQ(got ? std::nullopt : std::optional<ScriptError>(got.error()), c.expected) << c.what;
  }
}

TEST_F(QueryContextTest, AScriptReadsDatasetsByNameAndJoinsThem) {
  auto ctx = admin();
  RecordingSink sink = script(*ctx,
                              "SELECT [Region], COUNT(*) AS [N] FROM [Sales] GROUP BY [Region] ORDER BY [Region];\n"
                              "SELECT s.[Region], COUNT(*) AS [N], MAX(c.[Cost]) AS [Cost] FROM [Sales] s "
                              "JOIN [Costs] c ON c.[Region] = s.[Region] GROUP BY s.[Region] ORDER BY s.[Region]");
  EXPECT_TRUE(sink.errors.empty()) << sink.errors.front();
  // The count is asserted before the sets are indexed, so a missing set ends the test here.
  ASSERT_EQ(sink.results.size(), 2u);
  EXPECT_EQ(sink.results[0],
            (std::vector<std::string>{"Coast|808", "East|2048", "North|2048", "South|2048", "West|2048"}));
  // Sales has five regions but the inner join keeps the two that also occur in Costs. The count
  // stays at 2048, which shows that one cost row matches each region; a second one would double
  // it.
  EXPECT_EQ(sink.results[1], (std::vector<std::string>{"North|2048|10", "South|2048|20"}));
  // The run reports the version it read of each dataset it read.
  const std::map<std::uint64_t, std::uint64_t> versions = ctx->versions().versions();
  // Sales is read by both statements and still has a single entry.
  EXPECT_EQ(versions.size(), 2u);
  EXPECT_TRUE(versions.contains(lib().sales) && versions.contains(lib().costs));
  // Without a pin this gives the version the run already read.
  EXPECT_EQ(read_or_pinned_version(*ctx, lib().sales), versions.at(lib().sales));
}

TEST_F(QueryContextTest, AViewerSeesOnlyTheRowsRowAccessLeavesAndAnUnreadableDatasetIsNoneToOpen) {
  auto seen = viewer();
  RecordingSink sink = script(*seen, "SELECT [Region], COUNT(*) AS [N] FROM [Sales] GROUP BY [Region]");
  EXPECT_TRUE(sink.errors.empty()) << sink.errors.front();
  ASSERT_EQ(sink.results.size(), 1u);
  // The other regions are missing altogether instead of appearing with a count of zero, because
  // their rows are removed before the grouping.
  EXPECT_EQ(sink.results[0], std::vector<std::string>{"North|2048"});

  // No report shared with the viewer uses Archive's SALES, which then is no dataset to open.
  RecordingSink none = script(*viewer(), "SELECT * FROM [Archive].[SALES]");
  EXPECT_EQ(none.errors,
            std::vector<std::string>{"208: There is no dataset named 'Archive.SALES' that you can open"});

  // A caller whom the row-access lookup refuses gets its message as 50003.
  auto outsider = context(person({}, {}));
  // The read check is replaced by one that accepts, so the run gets as far as the row access
  // lookup. This caller has no membership, and the lookup is the step under test.
  outsider->caller().may_read = [](std::uint64_t) -> asio::awaitable<std::expected<void, ScriptError>> {
    co_return std::expected<void, ScriptError>{};
  };
  RecordingSink out = script(*outsider, "SELECT COUNT(*) FROM [Costs]");
  EXPECT_EQ(out.errors, std::vector<std::string>{"50003: not a member of this tenant"});
  // The refused dataset must not be listed among those read.
  EXPECT_TRUE(outsider->versions().read_datasets().empty());
}

TEST_F(QueryContextTest, APinnedVersionIsReadAndTheRowAccessIsAskedOncePerRun) {
  const std::uint64_t costs = lib().costs;
  auto first = admin();
  RecordingSink before = script(*first, "SELECT [Cost] FROM [Costs] WHERE [Region] = 'North'");
  ASSERT_EQ(before.results.size(), 1u);
  ASSERT_EQ(before.results[0], std::vector<std::string>{"10"});
  // The version is taken before the commit below, so that a later run can be pinned to the state
  // in which North costs 10.
  const std::uint64_t old_version = first->versions().versions().at(costs);

  // Another writer raises North's cost.
  core::Operation op;
  op.operation_id = "raise-north";
  op.dataset_id = costs;
  // Record 1 is North's row, as the 11 read back below confirms. The commit remains in the suite's
  // library, so tests that expect a cost of 10 have to come before this one.
  op.record_id = 1;
  op.edited_from_version = 1;
  op.fields = core::json::Object{{"Cost", core::json::Value(11.0)}};
  auto receipts = run(engine::commit_dataset(lib().engine, kTenant, costs, {op}, std::nullopt, 42, false));
  ASSERT_TRUE(receipts) << receipts.error().to_string();

  auto pinned = admin();
  // The pin is set before the first script, so the dataset is opened at the old version from the
  // start. The unpinned run beside it shows what the same query reads from the newest version.
  pinned->versions().pin(costs, old_version);
  auto now = admin();
  const std::string text = "SELECT [Cost] FROM [Costs] WHERE [Region] = 'North'";
  EXPECT_EQ(script(*pinned, text).results.at(0), std::vector<std::string>{"10"});
  EXPECT_EQ(script(*now, text).results.at(0), std::vector<std::string>{"11"});
  // The pinned version is also the one reported as read, not the newer one that exists by now.
  EXPECT_EQ(pinned->versions().versions().at(costs), old_version);
  EXPECT_GT(now->versions().versions().at(costs), old_version);

  // Row access changed during a run is not seen by it: the first lookup's answer is kept.
  auto seen = viewer();
  // This query makes the run look up its row access for Sales, and the answer is kept in the
  // context. Without it the wider rule below would be the first one the run sees.
  ASSERT_EQ(script(*seen, "SELECT COUNT(*) FROM [Sales]").results.at(0), std::vector<std::string>{"2048"});
  core::RowAccessDoc wider;
  wider.enabled = true;
  wider.field_names = {"Region"};
  wider.users = {{kViewer, {{"Region", {"North", "South"}}}}};
  ASSERT_TRUE(run(engine::test::store_row_access(*lib().engine, kTenant, lib().sales, wider)));
  EXPECT_EQ(script(*seen, "SELECT COUNT(*) FROM [Sales]").results.at(0), std::vector<std::string>{"2048"});
  // A new run asks again and gets the two regions, 2048 rows each.
  EXPECT_EQ(script(*viewer(), "SELECT COUNT(*) FROM [Sales]").results.at(0), std::vector<std::string>{"4096"});
  // The rule of the suite setup is put back, since later tests count on the viewer seeing North
  // alone.
  core::RowAccessDoc north;
  north.enabled = true;
  north.field_names = {"Region"};
  north.users = {{kViewer, {{"Region", {"North"}}}}};
  ASSERT_TRUE(run(engine::test::store_row_access(*lib().engine, kTenant, lib().sales, north)));
}

TEST_F(QueryContextTest, TheEditorPreCheckAndTheAskRefusal) {
  using core::AccountRole;
  core::Principal link = person({member(AccountRole::Admin)});
  // The principal keeps its Admin membership, so a refusal shows that the link scope outweighs the
  // role.
  link.link = core::LinkScope{kTenant, 1, std::nullopt, std::nullopt};
  struct Case {
    const char* what;
    core::Principal who;
    bool writeback;
    bool passes;
  };
  // A membership decides when there is one: a viewer stays refused even with the tenant in the
  // tenants list. That list counts for a caller without membership, and then it must hold this
  // very tenant, not kTenant + 1. A write-back label lets even the public link pass.
  const Case cases[] = {
      {"editor", person({member(AccountRole::Editor)}), false, true},
      {"owner", person({member(AccountRole::Owner)}), false, true},
      {"viewer", person({member(AccountRole::Viewer)}), false, false},
      {"guest", person({member(AccountRole::Guest)}), false, false},
      {"viewer also in tenants", person({member(AccountRole::Viewer)}, {kTenant}), false, false},
      {"tenants alone", person({}, {kTenant}), false, true},
      {"no standing", person({}, {kTenant + 1}), false, false},
      {"public link", link, false, false},
      {"public link in a write-back run", link, true, true},
  };
  for (const Case& c : cases) {
    auto ctx = context(c.who);
    // The label goes on before the check, which sees no more than the caller it is given.
    if (c.writeback) ctx->set_writeback_label("wb-1");
    const auto got = require_workbench_editor(ctx->caller(), "saving replay queries");
    if (c.passes) {
      EXPECT_EQ(got, std::nullopt) << c.what;
    } else {
      // Each refusal in the table has this one wording, guests and public links included. The text
      // passed to the check ends the message.
      EXPECT_EQ(got, ScriptError::make("Viewers can't use the Query Workbench for saving replay queries",
                                       query::kScriptAskRefused))
          << c.what;
    }
  }
  core::Principal asking = person({member(AccountRole::Admin)});
  // Here too the Admin role does not help: the ask scope alone brings the refusal, and the admin
  // without one below passes.
  asking.ask = core::AskScope{1, kTenant, {}, true, std::nullopt};
  EXPECT_EQ(refuse_if_ask(context(asking)->caller(), "changing data"),
            ScriptError::make("Ask doesn't allow this: changing data", query::kScriptAskRefused));
  EXPECT_EQ(refuse_if_ask(admin()->caller(), "changing data"), std::nullopt);
}

// ---- What a run leaves behind ----

TEST_F(QueryContextTest, EachChangeStatementCommitsOneVersionThatTheRunsNextSelectReads) {
  // The test makes a dataset of its own, so its commits do not change the row counts that other
  // tests expect.
  const std::uint64_t orders = lib().create("Orders", std::nullopt,
                                            {field("ID", core::FieldType::Text), field("Qty", core::FieldType::Number)});
  lib().import(orders, {core::json::Object{{"ID", core::json::Value("A")}, {"Qty", core::json::Value(1.0)}},
                        core::json::Object{{"ID", core::json::Value("B")}, {"Qty", core::json::Value(2.0)}}});
  // The version after the import is the base from which the three statements are counted.
  auto imported = run(engine::current_manifest(*lib().engine, kTenant, orders, std::nullopt));
  ASSERT_TRUE(imported);
  const std::string select = "SELECT [ID], [Qty] FROM [Orders] ORDER BY [ID];\n";
  // Each change is followed by the same select, so its effect must be visible within the run: C is
  // added, then B goes from 2 to 20, then A is gone.
  const std::string text = "INSERT INTO [Orders] ([ID], [Qty]) VALUES ('C', 3);\n" + select +
                           "UPDATE [Orders] SET [Qty] = 20 WHERE [ID] = 'B';\n" + select +
                           "DELETE FROM [Orders] WHERE [ID] = 'A';\n" + select;

  // Without the server's request limits nothing is committed.
  auto unlimited = admin();
  unlimited->set_request_limits(nullptr);
  EXPECT_EQ(script(*unlimited, text).errors.front(), "50007: the server's request limits are not set");
  EXPECT_TRUE(unlimited->changes().notes().empty());

  auto ctx = admin();
  // With limits in place the same text goes through. That A, B and C are the rows after the INSERT
  // also shows that the refused run left nothing behind.
  ctx->set_request_limits(new_limits(ServerSettings{}, std::make_shared<qvr::platform::ManualClock>()));
  RecordingSink sink = script(*ctx, text);
  EXPECT_TRUE(sink.errors.empty()) << sink.errors.front();
  EXPECT_EQ(sink.results, (std::vector<std::vector<std::string>>{
                              {"A|1", "B|2", "C|3"}, {"A|1", "B|20", "C|3"}, {"B|20", "C|3"}}));
  const std::vector<ChangeNote> notes = ctx->changes().notes();
  ASSERT_EQ(notes.size(), 3u);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i].dataset, orders);
    EXPECT_EQ(notes[i].outcome.changed, 1u) << i;
    // With an import at version v, the notes must hold v + 1, v + 2 and v + 3.
    EXPECT_EQ(notes[i].outcome.version, imported->version + i + 1) << "one new version per statement";
  }
  // The run reports the version of its own last commit, not the one it first read.
  EXPECT_EQ(ctx->versions().versions().at(orders), notes.back().outcome.version);
  // A separate run reads the same rows, so the changes are committed and not just visible to the
  // run that made them.
  EXPECT_EQ(script(*admin(), select).results.at(0), (std::vector<std::string>{"B|20", "C|3"}));
}

// UPDATE and DELETE keyed on a column find their rows through its index, one statement after
// another (each a new version whose earlier changes the index file does not hold): a dataset with
// indexes on its text and number keys ends every statement with the same rows, and each statement
// with the same count, as the same dataset without them, whose rows are all read and tested.
TEST_F(QueryContextTest, ChangesKeyedThroughAnIndexLeaveTheRowsAsChangesWithoutOne) {
  // The twins differ in name and indexes only, so a difference in their rows or counts comes from
  // how the changed rows were found.
  const auto keyed = [&](const std::string& name, bool indexed) {
    const std::uint64_t id = lib().create(name, std::nullopt,
                                          {field("Code", core::FieldType::Text), field("Bucket", core::FieldType::Number),
                                           field("Qty", core::FieldType::Number)});
    if (indexed) {
      lib().index(id, "Code");
      lib().index(id, "Bucket");
    }
    std::vector<core::json::Object> rows;
    // The tens digit of the row number is appended to the text: row 12 gives B31 and row 20 gives
    // A12. The last, empty text leaves the bare digit, 0 to 3.
    const char* codes[] = {"A1", "a2", "B3", " b4 ", "C5", "No\u0001rth", "true", "caf\u00e9", "7", ""};
    for (int i = 0; i < 40; ++i) {
      // Each of the four buckets holds ten rows, so a change keyed on Bucket finds several rows.
      // Rows 8, 17, 26 and 35 get no Code at all, and the IS NULL statement is aimed at them.
      core::json::Object row{{"Bucket", core::json::Value(static_cast<double>(i % 4))},
                             {"Qty", core::json::Value(static_cast<double>(i))}};
      // Codes are unique but for the blanks and a few left without one.
      if (i % 9 != 8) row.insert("Code", core::json::Value(fmt::format("{}{}", codes[i % 10], i / 10)));
      rows.push_back(std::move(row));
    }
    lib().import(id, rows);
    return id;
  };
  keyed("KeyedPlain", false);
  keyed("KeyedIndexed", true);

  // The order matters, since later statements build on earlier ones. C50 is renamed and then
  // sought by both names. Deleting bucket 3 empties it, so after A12 is moved there, the delete
  // with the text '3' is left with that one row.
  const char* const statements[] = {
      "UPDATE [{}] SET [Qty] = 100 WHERE [Code] = 'a10'",          // another case than stored
      "UPDATE [{}] SET [Qty] = 101 WHERE [Code] = ' B30 '",        // outer spaces
      "UPDATE [{}] SET [Code] = 'moved' WHERE [Code] = 'C50'",     // the key itself changes
      "UPDATE [{}] SET [Qty] = 102 WHERE [Code] = 'MOVED'",        // found by its new key
      "UPDATE [{}] SET [Qty] = 103 WHERE [Code] = 'C50'",          // its old key: nothing
      "UPDATE [{}] SET [Qty] = 104 WHERE [Code] = 'missing'",
      "UPDATE [{}] SET [Qty] = 105 WHERE [Code] = 'north0'",       // a control the collation skips
      "UPDATE [{}] SET [Qty] = 106 WHERE [Code] = 'yes'",          // truth words by truth
      "UPDATE [{}] SET [Qty] = 107 WHERE [Code] = 'CAF\u00c91'",
      "UPDATE [{}] SET [Qty] = 108 WHERE [Code] IN ('a12', 'b42', 'A13', 'nope')",
      "UPDATE [{}] SET [Qty] = 109 WHERE [Code] IS NULL",
      "UPDATE [{}] SET [Qty] = [Qty] + 1 WHERE [Bucket] = 2",       // a number key on several rows
      "DELETE FROM [{}] WHERE [Code] = 'A1'",                      // nothing: the codes are A10…A13
      "DELETE FROM [{}] WHERE [Code] = 'a11'",
      "DELETE FROM [{}] WHERE [Bucket] = 3",
      "UPDATE [{}] SET [Bucket] = 3 WHERE [Code] = 'A12'",
      "DELETE FROM [{}] WHERE [Bucket] = '3'",
      "DELETE FROM [{}] WHERE [Code] = 'B31' OR [Code] = 'b41'",
      "UPDATE [{}] SET [Qty] = 110 WHERE [Code] = 'moved'",
  };
  // A new run reads the rows after each statement, so the comparison is on committed data and not
  // on what the two long runs hold.
  const auto rows_of = [&](const std::string& name) {
    auto ctx = admin();
    return script(*ctx, fmt::format("SELECT [Code], [Bucket], [Qty] FROM [{}] ORDER BY [Qty], [Code]", name));
  };
  // One context per dataset serves all the statements, so their notes add up in it and later
  // statements run on top of the run's own commits.
  auto plain = admin();
  auto indexed = admin();
  for (QueryContext* ctx : {plain.get(), indexed.get()})
    ctx->set_request_limits(new_limits(ServerSettings{}, std::make_shared<qvr::platform::ManualClock>()));
  for (const char* statement : statements) {
    // The statement is chosen at run time, so fmt needs runtime() in place of its compile-time
    // format check.
    const RecordingSink without = script(*plain, fmt::format(fmt::runtime(statement), "KeyedPlain"));
    const RecordingSink with = script(*indexed, fmt::format(fmt::runtime(statement), "KeyedIndexed"));
    EXPECT_TRUE(without.errors.empty() && with.errors.empty()) << statement;
    EXPECT_EQ(rows_of("KeyedIndexed").results, rows_of("KeyedPlain").results) << statement;
    const std::vector<ChangeNote> a = plain->changes().notes(), b = indexed->changes().notes();
    // Equal lengths show that a statement left a note in both runs or in neither. The last notes
    // can then be compared, once the list is known not to be empty.
    ASSERT_EQ(a.size(), b.size()) << statement;
    if (!a.empty()) {
      EXPECT_EQ(b.back().outcome.changed, a.back().outcome.changed) << statement;
    }
  }
  // Had no statement found a row, the twins would agree without proving anything. This and the row
  // count below rule that out.
  ASSERT_FALSE(plain->changes().notes().empty());
  // The statements changed something: the rows are not those imported.
  EXPECT_NE(rows_of("KeyedPlain").results.at(0).size(), 40u);
}

TEST_F(QueryContextTest, AReplayQuerySavedByOneRunIsRunByTheNextAndDroppedByAThird) {
  // Each script below runs in a new context over a new state, so the replay query can reach the
  // next run only through what those states share, not through the session.
  const std::string create = "CREATE REPLAY [North sales] AS BEGIN SELECT COUNT(*) FROM [Sales] WHERE [Region] = 'North' END";
  RecordingSink saved = script(*admin(), create);
  ASSERT_TRUE(saved.errors.empty()) << saved.errors.front();

  // A second CREATE of the same name is refused; EXEC from a later run finds the stored query.
  RecordingSink again = script(*admin(), create);
  ASSERT_FALSE(again.errors.empty());
  EXPECT_NE(again.errors.front().find("There is already a replay query named"), std::string::npos)
      << again.errors.front();
  RecordingSink ran = script(*admin(), "EXEC [North sales]");
  ASSERT_TRUE(ran.errors.empty()) << ran.errors.front();
  EXPECT_EQ(ran.results.at(0), (std::vector<std::string>{"2048"}));

  // The drop is under test and also cleans up, as the library is shared by the suite.
  RecordingSink dropped = script(*admin(), "DROP REPLAY [North sales]");
  ASSERT_TRUE(dropped.errors.empty()) << dropped.errors.front();
  EXPECT_FALSE(script(*admin(), "EXEC [North sales]").errors.empty());
}

TEST_F(QueryContextTest, ATempTableOutlivesItsRunInTheSessionUntilItsSourceIsUnshared) {
  // Both runs of the tab are built on copies of this one state and so use the same query store.
  // Calling state() for each would lose the table between them.
  const ApiState shared = state();
  // The session is stored before the first run, under the same id, tenant and user as the contexts
  // that follow.
  ASSERT_TRUE(run(put_query_session(*shared.query_store, "tab-1", kTenant, kViewer, std::nullopt)));
  RecordingSink made = script(*context_on(shared, viewer_person(), "tab-1"),
                              "SELECT [Region], COUNT(*) AS [N] INTO #t FROM [Sales] GROUP BY [Region]");
  EXPECT_TRUE(made.errors.empty()) << made.errors.front();

  // The tab's next run reads it, and lists it with the source of its column.
  auto next = context_on(shared, viewer_person(), "tab-1");
  RecordingSink read = script(*next, "SELECT [Region], [N] FROM #t");
  EXPECT_TRUE(read.errors.empty()) << read.errors.front();
  // The table holds what the viewer was allowed to see when it was made, which is North's row
  // alone.
  EXPECT_EQ(read.results, std::vector<std::vector<std::string>>{{"North|2048"}});
  auto listed = run(next->list_temp_tables());
  ASSERT_TRUE(listed);
  // Region is traced back to its dataset and field, while N is computed and has no source. Doubled
  // braces are literal ones for fmt, so the single {} takes the dataset id.
  EXPECT_EQ(core::json::to_compact(*listed),
            fmt::format(R"([{{"name":"#t","rows":1,"columns":[{{"name":"Region","type":"text","source":{{)"
                        R"("datasetId":{},"field":"Region"}}}},{{"name":"N","type":"number"}}]}}])",
                        lib().sales));

  // Once no report shares sales with the viewer, the table is dropped at its next use.
  const auto share = [&](bool shared_with_viewer) {
    auto changed = run(engine::update_catalog(
        *lib().engine, kTenant, [=](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
          core::Grants& grants = catalog.reports.at(kViewerReport).grants;
          grants.clear();
          if (shared_with_viewer) grants.insert_or_assign(kViewer, core::Grant{});
          return {};
        }));
    ASSERT_TRUE(changed) << changed.error().to_string();
  };
  share(false);
  ApiState later = state();
  // The new state takes over the first one's query store, so the table is still there when the run
  // checks its source.
  later.query_store = shared.query_store;
  RecordingSink dropped = script(*context_on(later, viewer_person(), "tab-1"), "SELECT [N] FROM #t");
  // The grant is restored before the checks, so the report is shared again whatever they find.
  share(true);
  EXPECT_EQ(dropped.errors, std::vector<std::string>{"50003: #t was dropped: your access to the data it came from "
                                                     "has changed. Run the statements that made it again"});
  // The refusal also removed the stored table. The store knows it by its name without the leading
  // #.
  EXPECT_FALSE(run(temps_meta(*shared.query_store, kTenant, "tab-1", "t")).value());

  // A run without a session keeps its tables to itself.
  const std::string alone = "SELECT 1 AS [x] INTO #own; SELECT [x] FROM #own";
  EXPECT_EQ(script(*context_on(shared, viewer_person(), ""), alone).results,
            std::vector<std::vector<std::string>>{{"1"}});
  // Nothing may be stored under the empty session id, where other runs without a session could
  // find it.
  EXPECT_FALSE(run(temps_meta(*shared.query_store, kTenant, "", "own")).value());
}

}  // namespace tabrix::api::context_test
