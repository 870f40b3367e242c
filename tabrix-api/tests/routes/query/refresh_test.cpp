// POST "/v1/query-datasets/{id}/refresh" over real HTTP on a file store, with the query datasets
// made by the engine directly: who asks decides (one table: the owner runs or is paused, an admin
// or a workspace owner who does not own it queues, a manager is refused, live and selection copies
// are refused to everyone, a bad id before any read); a failed refresh keeps the rows and says why
// word for word; the run record as GET "/v1/runs" lists it, and one that cannot be written only
// warns; the refresh state's lost races; sources read in another order; and a second queue's later
// time.
#include "routes/query/refresh.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "routes/route_world.hpp"
#include "query/query_text_run.hpp"
#include "routes/query/save.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api::query_refresh_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// Request paths here spell this id out as "owner=7" and the expected run record as
// "workspaceId":7, so a change here has to be made in those literals too.
constexpr std::uint64_t kWorkspace = 7;
// The stored definition names this user as owner, and the expected run record repeats it as
// "userId":21.
constexpr std::uint64_t kOwner = 21;
// It reads both seeded columns, so its result fits the default fields of QueryDatasetSeed without
// any renaming.
constexpr std::string_view kSalesQuery = "SELECT [Region], [Amount] FROM [Sales] ORDER BY [Region]";

/// How a seeded query dataset keeps its rows.
enum class Kept { Copy, Live, Selection };

// The defaults describe a copy of the Sales query. A test that sets another text also has to keep
// `fields` in step with that text's columns, because the fields are declared when the dataset is
// created, before the text has run.
struct QueryDatasetSeed {
  std::string name;
  std::string text{kSalesQuery};
  // Each entry is "name:type" and is turned into a field by the same helper the route tests share.
  std::vector<std::string> fields{"Region:text", "Amount:number"};
  // Columns and sources go into the stored definition as given, empty or not, so a test can store
  // a list that disagrees with what the query really returns or reads.
  std::vector<std::string> columns;
  std::vector<std::uint64_t> sources;
  Kept kept = Kept::Copy;
  /// The text whose result is stored as the first rows (the definition's when empty).
  std::string first_rows_text;
};

// Each test gets its own world, with its own store and clock. Datasets are prepared through the
// engine, the refresh itself goes over HTTP, and the helpers below then read the store directly,
// so an answer is checked against what was really written and not only against itself.
class RefreshTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here and keeps the test body from running, so nothing is seeded and
  // `sales` stays 0 when tokens can't be minted.
  void SetUp() override {
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
    // These three rows are where the row counts of 3 in the expected answers come from. The id is
    // kept for the test that compares source order.
    sales = Seed(world, kWorkspace, kOwner)
                .dataset("Sales", {"Region:text", "Amount:number"},
                         {R"({"Region":"North","Amount":5})", R"({"Region":"East","Amount":2})",
                          R"({"Region":"South","Amount":7})"});
  }

  // The short form for tests that need only a name and a way of keeping rows; text and fields stay
  // at the Sales defaults.
  std::uint64_t query_dataset(std::string name, Kept kept = Kept::Copy) {
    QueryDatasetSeed seed;
    seed.name = std::move(name);
    seed.kept = kept;
    return query_dataset(std::move(seed));
  }

  // Creates the dataset first and then fills it, since saving rows needs its id. A failed creation
  // gives 0, and a failed first save still gives the id; both are recorded as non-fatal failures,
  // so the calling test goes on. No refresh state comes from this: the first rows are saved
  // without a refresh, so a new dataset has rows but no "refresh.json".
  std::uint64_t query_dataset(QueryDatasetSeed seed) {
    core::DatasetInput input;
    input.name = seed.name;
    for (const std::string& written : seed.fields) input.fields.push_back(test::route_world_detail::field_of(written));
    core::QueryDefinition definition;
    definition.text = seed.text;
    // Result set 1 is the first SELECT. With the two-statement text of the source order test it
    // gives the three Sales rows, not the one-row count.
    definition.result_set = 1;
    definition.owner_user_id = kOwner;
    definition.columns = seed.columns;
    definition.sources = seed.sources;
    input.query_definition = definition;
    core::DatasetBinding binding;
    // Copy and Selection are both stored as Kept and differ only in the `frozen` flag below; Live
    // is the one kind with a binding mode of its own.
    binding.mode = seed.kept == Kept::Live ? core::BindingMode::ReadThrough : core::BindingMode::Kept;
    binding.home = core::BindingHome::Web;
    binding.source = core::QvqlSource{.frozen = seed.kept == Kept::Selection};
    input.binding = binding;
    engine::Engine& engine = *world.state.engine;
    auto made = world.run(engine::create_dataset(engine, kWorkspace, 0, kOwner, std::move(input)));
    EXPECT_TRUE(made) << made.error().to_string();
    if (!made) return 0;
    // A live dataset has no stored rows to prepare, so it is finished once it is created.
    if (seed.kept == Kept::Live) return made->dataset_id;
    // Rows may come from another text than the definition's, which lets a test start with good
    // rows under a query whose result no longer fits them.
    const std::string first = seed.first_rows_text.empty() ? seed.text : seed.first_rows_text;
    auto result = run_as_owner(first);
    EXPECT_TRUE(result) << result.error().message;
    if (!result) return made->dataset_id;
    auto saved = world.run(save_query_result_as_dataset(world.state, kWorkspace, made->dataset_id, *result, kOwner, std::nullopt));
    EXPECT_TRUE(saved) << saved.error().message;
    return made->dataset_id;
  }

  /// `text` run in process as the datasets' owner, as the refresh runs it.
  std::expected<QueryTextResult, ApiError> run_as_owner(std::string text) {
    // Uses the same result set and the same owner as the stored definition, so the first rows and
    // a later refresh are made from the same part of the text with the same rights.
    return world.run(run_query_text(QueryTextRun{.time_limit = 60s,
                                                 .state = world.state,
                                                 .person = owner_person(),
                                                 .text = std::move(text),
                                                 .workspace_id = kWorkspace,
                                                 .time_zone = std::nullopt,
                                                 .result_set = 1,
                                                 .monotonic = world.platform_clock,
                                                 .scope = std::nullopt}));
  }

  // The last argument of member_of is the SaveAsDataset permission: the same owner with false
  // there is the one whose refresh is paused.
  static core::Principal owner_person() {
    core::Principal person;
    person.user_id = kOwner;
    person.memberships = {test::member_of(kWorkspace, AccountRole::Editor, true)};
    return person;
  }

  // The HTTP counterpart of owner_person(). Both must carry the same role and permission, or the
  // first rows and the refresh would run as differently entitled people.
  Headers owner() { return world.person(kOwner, {test::member_of(kWorkspace, AccountRole::Editor, true)}); }

  // Takes the id as text so that a malformed one such as "x" can reach the route; the overload
  // below serves the usual numeric ids.
  core::test::HttpAnswer refresh(std::string_view id, const Headers& headers) {
    return world.http("POST", "/v1/query-datasets/" + std::string(id) + "/refresh?owner=7", headers);
  }
  core::test::HttpAnswer refresh(std::uint64_t id, const Headers& headers) {
    return refresh(std::to_string(id), headers);
  }

  // Gives the raw text, or nothing when the file is absent. A parsed state couldn't tell "never
  // written" from a default one, and the exact text also shows which members were left out.
  std::optional<std::string> refresh_doc(std::uint64_t dataset) const {
    return world.file(engine::dataset_refresh_path(kWorkspace, dataset));
  }
  // A failed read is recorded and gives a default state, so the comparisons that follow fail
  // without dereferencing an error.
  core::RefreshState refresh_state(std::uint64_t dataset) {
    auto read = world.run(engine::read_refresh_doc(*world.state.engine, kWorkspace, dataset));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? *read : core::RefreshState{};
  }
  // A schema without a query definition gives an empty one with no failure recorded here; the
  // caller's own comparison has to notice it.
  core::QueryDefinition stored_definition(std::uint64_t dataset) {
    auto schema = world.run(engine::read_dataset_schema_doc(*world.state.engine, kWorkspace, dataset));
    EXPECT_TRUE(schema) << schema.error().to_string();
    if (!schema || !schema->value.query_definition) return {};
    return *schema->value.query_definition;
  }
  /// The dataset's current version.
  core::DatasetManifest current_manifest(std::uint64_t dataset) {
    // There are two layers to check: the read can fail, and a successful read can still hold no
    // manifest. Only the first is recorded as a failure; both end in a default manifest.
    auto manifest = world.run(engine::load_current_manifest(*world.state.engine, kWorkspace, dataset, std::nullopt));
    EXPECT_TRUE(manifest) << manifest.error().to_string();
    return manifest && *manifest ? **manifest : core::DatasetManifest{};
  }
  std::uint64_t current_rows(std::uint64_t dataset) { return current_manifest(dataset).record_count; }
  std::uint64_t current_version(std::uint64_t dataset) { return current_manifest(dataset).version; }
  // Reads the engine's clock, which the tests move by hand. Text taken just before a request
  // therefore equals the time that request stores, with no tolerance needed.
  std::string now_text() {
    std::string out;
    core::write_rfc3339(out, engine::utc_now(*world.state.engine));
    return out;
  }
  RouteWorld world{test::web_home_settings()};
  std::uint64_t sales = 0;
};

// The full answer of a successful refresh over Sales, status code included, as `shown` writes it.
constexpr std::string_view kOk3 = R"(200 {"status":"ok","rows":3,"message":""})";

// The rows on the copy form one story: a refused manager leaves no state, an admin queues a
// refresh, the owner's run clears that request, a workspace owner queues another, and the paused
// run keeps it waiting. Reordering them changes the expected documents.
TEST_F(RefreshTest, WhoAsksDecidesWhetherItRunsPausesQueuesOrIsRefused) {
  const std::uint64_t copy = query_dataset("Totals");
  const std::uint64_t live = query_dataset("Live", Kept::Live);
  const std::uint64_t selection = query_dataset("Picked", Kept::Selection);
  const Headers owner_with = owner();
  // The same user as above, differing only in the permission, so the pause can't be put down to
  // ownership or role.
  const Headers owner_without = world.person(kOwner, {test::member_of(kWorkspace, AccountRole::Editor, false)});
  const Headers admin = world.person(22, {test::member_of(kWorkspace, AccountRole::Admin)});
  const Headers workspace_owner = world.person(23, {test::member_of(kWorkspace, AccountRole::Owner)});
  // The manager holds SaveAsDataset, which shows that the refusal comes from not being the owner
  // or an admin and not from a missing permission.
  const Headers manager = world.person(24, {test::member_of(kWorkspace, AccountRole::Manager, true)});
  const std::string live_refused =
      R"(400 {"error":"invalid","message":"a live dataset runs its query each time it is read, so there is nothing to refresh"})";
  const std::string selection_refused =
      R"(400 {"error":"invalid","message":"a copy of selected rows can't be refreshed: save the whole result, or whole columns, to refresh it"})";
  // Only the tail of the answer, since the row count before it varies: 0 while no run is recorded,
  // although the copy already holds three rows, and 3 once the owner has run it.
  const std::string queued_text = R"(,"message":"It refreshes as its owner within 5 minutes"})";
  const std::string paused_text = "Refresh paused: the owner no longer has the SaveAsDataset permission";

  // `as` points at one of the named headers above, and the loop compares that address to learn who
  // asked, so a row must not point at a copy.
  struct Row {
    std::string who;
    std::string id;
    const Headers* as;
    std::string answer;
    /// "refresh.json" afterwards, with "{now}" for the engine clock's time of the row; none: absent.
    std::optional<std::string> stored;
  };
  const std::string id = std::to_string(copy);
  // In order on one dataset: each row starts from the refresh state the row before left.
  const std::vector<Row> rows = {
      {"a manager", id, &manager,
       R"(403 {"error":"forbidden","message":"only the query dataset's owner or an admin can refresh it"})",
       std::nullopt},
      {"an admin, before any refresh state", id, &admin, R"(200 {"status":"queued","rows":0)" + queued_text,
       R"({"lastStatus":"never","lastRows":0,"refreshRequestedAt":"{now}"})"},
      {"the owner with SaveAsDataset", id, &owner_with, std::string(kOk3),
       R"({"lastRunAt":"{now}","lastStatus":"ok","lastRows":3})"},
      {"a workspace owner who does not own it", id, &workspace_owner,
       R"(200 {"status":"queued","rows":3)" + queued_text,
       R"({"lastRunAt":"{ok}","lastStatus":"ok","lastRows":3,"refreshRequestedAt":"{now}"})"},
      {"the owner without SaveAsDataset", id, &owner_without,
       R"(200 {"status":"paused","message":")" + paused_text + R"("})",
       R"({"lastRunAt":"{ok}","lastStatus":"paused","lastMessage":")" + paused_text +
           R"(","lastRows":3,"refreshRequestedAt":"{queued}"})"},
      {"the owner of a live dataset", std::to_string(live), &owner_with, live_refused, std::nullopt},
      {"an admin of a live dataset", std::to_string(live), &admin, live_refused, std::nullopt},
      {"the owner of a selection copy", std::to_string(selection), &owner_with, selection_refused, std::nullopt},
      {"an admin of a selection copy", std::to_string(selection), &admin, selection_refused, std::nullopt},
  };
  // Times remembered from earlier rows. They stay empty until the owner's run and the workspace
  // owner's request set them, so "{ok}" and "{queued}" make sense only in later rows.
  std::string ok_at;
  std::string queued_at;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.who);
    // Gives each row a time of its own. Without it "{now}", "{ok}" and "{queued}" would be the
    // same text, and a state that stored the wrong one would still match.
    world.engine_clock->advance(1500ms);
    const std::string now = now_text();
    EXPECT_EQ(shown(refresh(row.id, *row.as)), row.answer);
    const std::uint64_t dataset = std::stoull(row.id);
    // The manager comes first because this check needs the copy to have no state yet; the live and
    // selection datasets never get one.
    if (!row.stored) {
      EXPECT_FALSE(refresh_doc(dataset)) << "nothing is stored";
      continue;
    }
    // Marks are filled in before comparing. In the workspace owner's row "{ok}" becomes the time
    // of the owner's run and "{now}" a time 1.5 seconds later. The search restarts from the
    // beginning after each replacement and ends because a time contains no mark.
    std::string expected = *row.stored;
    for (const auto& [mark, text] :
         {std::pair<std::string, std::string>{"{now}", now}, {"{ok}", ok_at}, {"{queued}", queued_at}})
      for (std::size_t at = expected.find(mark); at != std::string::npos; at = expected.find(mark))
        expected.replace(at, mark.size(), text);
    EXPECT_EQ(refresh_doc(dataset).value_or("absent"), expected);
    // Refused rows have already left this pass through `continue`, so of the owner's rows only the
    // successful run on the copy gets here.
    if (row.as == &owner_with) ok_at = now;
    if (row.as == &workspace_owner) queued_at = now;
  }
  // Neither the pause nor the queued request touched the stored rows.
  EXPECT_EQ(current_rows(copy), 3u);

  // Taken after the table, so the comparison below counts only what the malformed request causes.
  const int reads = world.reads();
  EXPECT_EQ(shown(refresh("x", owner_with)), "400 Failed to deserialize the path: `id`: invalid digit found in string");
  EXPECT_EQ(world.reads(), reads) << "a bad id is refused before any store read";
}

TEST_F(RefreshTest, AQueryThatNoLongerParsesFailsWithThePreviousRowsAndTheParsersMessage) {
  const std::uint64_t totals = query_dataset("Totals");
  // A good run first puts a row count of 3 in the state, which the failed answer then reports as
  // the rows still held.
  ASSERT_EQ(shown(refresh(totals, owner())), kOk3);
  const std::string broken = "SELECT [Region] FROM";
  // The expected message comes from running the same broken text in process, so the test checks
  // that the route passes it on unchanged without fixing the parser's wording here.
  const auto parsed = run_as_owner(broken);
  ASSERT_FALSE(parsed);
  const std::string message = parsed.error().message;
  ASSERT_NE(message.find("Msg "), std::string::npos) << message;
  // Only the text changes; owner, fields and binding stay as they were in the run that succeeded,
  // so the text alone explains the failure.
  auto changed = world.run(
      engine::update_dataset_schema(*world.state.engine, kWorkspace, totals,
                                    [&broken](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
                                      schema.query_definition->text = broken;
                                      return {};
                                    }));
  ASSERT_TRUE(changed) << changed.error().to_string();
  // Read after the schema change and before the refresh, so that a difference below can come only
  // from the refresh.
  const std::uint64_t version = current_version(totals);

  // Separates this run's time from the first one's; otherwise a failure that left the old run time
  // in place would go unnoticed.
  world.engine_clock->advance(2s);
  const std::string at = now_text();
  // A query that fails is still answered with 200, the failure being in the status. The message is
  // written as a JSON string so that any quotes in it are escaped as they are in the answer.
  EXPECT_EQ(shown(refresh(totals, owner())),
            R"(200 {"status":"failed","rows":3,"message":)" + core::json::to_compact(core::json::Value(message)) + "}");
  const core::RefreshState state = refresh_state(totals);
  EXPECT_EQ(state.last_status, core::RefreshStatus::Failed);
  EXPECT_EQ(state.last_message, message);
  EXPECT_EQ(state.last_rows, 3u);
  // Stays empty when no run time is stored, so the comparison fails instead of reading an empty
  // optional.
  std::string ran_at;
  if (state.last_run_at) core::write_rfc3339(ran_at, *state.last_run_at);
  EXPECT_EQ(ran_at, at);
  EXPECT_EQ(current_version(totals), version) << "the rows stay as they were";
}

// The definition and the field say "Amount" while the query returns "amount". The match is by
// exact case, so the refresh stops before it replaces anything.
TEST_F(RefreshTest, ASavedColumnFoundInAnotherCaseNoLongerMatchesItsField) {
  QueryDatasetSeed seed;
  seed.name = "Amounts";
  seed.text = "SELECT [Amount] AS [amount] FROM [Sales]";
  seed.fields = {"Amount:number"};
  seed.columns = {"Amount"};
  // The first rows need a text whose column matches the field exactly; the definition's own text
  // would return "amount" here as well.
  seed.first_rows_text = "SELECT [Amount] FROM [Sales]";
  const std::uint64_t amounts = query_dataset(std::move(seed));
  EXPECT_EQ(
      shown(refresh(amounts, owner())),
      R"(200 {"status":"failed","rows":0,"message":"The query's columns changed. Edit the query, or save it as a new dataset"})");
  EXPECT_EQ(refresh_state(amounts).last_message,
            "The query's columns changed. Edit the query, or save it as a new dataset");
  // The answer says 0 rows because no earlier run is recorded in the refresh state; the dataset
  // itself still holds its three.
  EXPECT_EQ(current_rows(amounts), 3u);
}

TEST_F(RefreshTest, ARunRecordThatCannotBeWrittenIsAWarningAndTheAnswerStands) {
  const std::uint64_t totals = query_dataset("Totals");
  const std::string at = now_text();
  ASSERT_EQ(shown(refresh(totals, owner())), kOk3);
  const auto runs = world.http("GET", "/v1/runs?owner=7&dataset=" + std::to_string(totals), owner());
  // The record's own id comes before this point and is cut off. The comparison runs from here to
  // the closing bracket, so it also proves that the list holds just this one record; a second
  // would lengthen the text.
  const std::size_t id_end = runs.body.find(",\"workspaceId\"");
  ASSERT_NE(id_end, std::string::npos) << runs.body;
  EXPECT_EQ(runs.body.substr(id_end), R"(,"workspaceId":7,"datasetId":)" + std::to_string(totals) +
                                          R"(,"reportId":0,"kind":"refresh","source":"queryDataset","userId":21,)"
                                          R"("startedAt":")" + at + R"(","finishedAt":")" + at +
                                          R"(","outcome":"ok","rowCount":3,"message":""}])");

  world.engine_clock->advance(1s);
  // Capturing starts after the first, successful refresh, so only events of the refresh with the
  // failing record are collected.
  core::trace::test::CaptureEvents capture;
  // Fails the write of the run record before it happens; the rows and the refresh state lie
  // outside the pattern and are stored as usual.
  world.faults->add_hook({"runs", "*/runs/*", store::HookPoint::When::Before, store::HookPoint::Action::Fail});
  EXPECT_EQ(shown(refresh(totals, owner())), kOk3);
  EXPECT_EQ(refresh_state(totals).last_status, core::RefreshStatus::Ok);
  std::vector<core::trace::test::CapturedEvent> warnings;
  // Other parts may log during the request as well, so only events of the query routes are
  // counted.
  for (const auto& e : capture.events())
    if (e.target == "tabrix_api::routes::query") warnings.push_back(e);
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::trace::Level::Warn);
  EXPECT_EQ(warnings[0].message, "the query refresh's run log entry was not written");
  EXPECT_EQ(warnings[0].fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
  ASSERT_EQ(warnings[0].values.size(), 3u);
  // Compared as variants, so the ids must have been logged as numbers; the same digits logged as
  // text would not be equal.
  EXPECT_EQ(warnings[0].values[0], (std::variant<std::uint64_t, std::string>(kWorkspace)));
  EXPECT_EQ(warnings[0].values[1], (std::variant<std::uint64_t, std::string>(totals)));
  EXPECT_NE(std::get<std::string>(warnings[0].values[2]).find("injected fault"), std::string::npos)
      << std::get<std::string>(warnings[0].values[2]);
}

TEST_F(RefreshTest, SevenLostRacesOnTheRefreshStateAreWonAndEightAnswer409WithTheRowsPublished) {
  const std::uint64_t totals = query_dataset("Totals");
  ASSERT_EQ(shown(refresh(totals, owner())), kOk3);
  const std::string path = engine::dataset_refresh_path(kWorkspace, totals);
  // The run reads the state once before its update (the previous row count): that read loses no
  // race of the update's, so each count here is one more than the update's lost races. The clock
  // moves so that every outcome is a change to write.
  world.engine_clock->advance(1s);
  // Eight races are armed: one falls on the plain read, seven spoil the update's attempts, and its
  // eighth attempt writes.
  world.lose_races(path, 1 + 7);
  EXPECT_EQ(shown(refresh(totals, owner())), kOk3);
  // A count of 0 shows that the armed races were all used up; a leftover would mean fewer attempts
  // than the test claims.
  EXPECT_EQ(world.racing->races, 0);

  world.engine_clock->advance(1s);
  const std::uint64_t version = current_version(totals);
  // The text before the races, kept so that the other writer's additions can be told from a write
  // by the refresh.
  const std::string before = world.file(path).value_or("absent");
  world.lose_races(path, 1 + 8);
  EXPECT_EQ(shown(refresh(totals, owner())),
            R"(409 {"error":"concurrent","message":"concurrent update: the refresh state of dataset )" +
                std::to_string(totals) + R"( kept changing"})");
  EXPECT_EQ(world.racing->races, 0);
  EXPECT_GT(current_version(totals), version) << "the rows were published before the state";
  EXPECT_EQ(current_rows(totals), 3u);
  // The other writer adds one space for each race, which leaves the JSON readable but changes the
  // file. Nine spaces and nothing else mean that the refresh never got its own state in.
  std::string after = world.file(path).value_or("absent");
  EXPECT_EQ(after, before + std::string(1 + 8, ' ')) << "only the other writer's writes";
}

TEST_F(RefreshTest, SourcesReadInAnotherOrderAreRewrittenAndTheSameOrderIsNotWritten) {
  const std::uint64_t regions =
      Seed(world, kWorkspace, kOwner).dataset("Regions", {"Region:text"}, {R"({"Region":"North"})"});
  // Sales is read first and Regions second. The second SELECT only adds a source: the answer still
  // counts the three rows of the first.
  const std::string text = std::string(kSalesQuery) + "\nSELECT COUNT(*) AS [n] FROM [Regions]";
  QueryDatasetSeed seed;
  seed.name = "Totals";
  seed.text = text;
  // The reverse of the order in which the query reads them, so the first refresh has something to
  // correct.
  seed.sources = {regions, sales};
  const std::uint64_t totals = query_dataset(std::move(seed));
  EXPECT_EQ(shown(refresh(totals, owner())), kOk3);
  EXPECT_EQ(stored_definition(totals).sources, (std::vector<std::uint64_t>{sales, regions}));
  // The workspace's job file must know both the refresh itself, under "query-refresh:" and the
  // dataset id, and each source, under its bare id.
  const std::string jobs = world.file(engine::tenant_jobs_path(kWorkspace)).value_or("absent");
  EXPECT_NE(jobs.find("\"query-refresh:" + std::to_string(totals) + "\""), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("\"" + std::to_string(sales) + "\":"), std::string::npos) << "sources are stamped: " << jobs;
  EXPECT_NE(jobs.find("\"" + std::to_string(regions) + "\":"), std::string::npos) << "sources are stamped: " << jobs;

  // Taken after the order has been corrected. The whole text is compared, so any change to the
  // schema document in the second refresh would show, not only one to the sources.
  const std::string schema = world.file(engine::dataset_schema_path(kWorkspace, totals)).value_or("absent");
  EXPECT_EQ(shown(refresh(totals, owner())), kOk3);
  EXPECT_EQ(world.file(engine::dataset_schema_path(kWorkspace, totals)).value_or("absent"), schema)
      << "sources in the order read are not written again";
}

// An admin who doesn't own the dataset only queues, so no run comes between the two requests to
// clear the first one's time.
TEST_F(RefreshTest, QueuingTwiceKeepsTheLaterRequestTime) {
  const std::uint64_t totals = query_dataset("Totals");
  const Headers admin = world.person(22, {test::member_of(kWorkspace, AccountRole::Admin)});
  ASSERT_EQ(refresh(totals, admin).status, 200);
  // The gap makes the two request times differ, so keeping the first one would fail the
  // comparison.
  world.engine_clock->advance(90s);
  const std::string later = now_text();
  ASSERT_EQ(refresh(totals, admin).status, 200);
  const core::RefreshState state = refresh_state(totals);
  std::string requested;
  if (state.refresh_requested_at) core::write_rfc3339(requested, *state.refresh_requested_at);
  EXPECT_EQ(requested, later);
  const std::string jobs = world.file(engine::tenant_jobs_path(kWorkspace)).value_or("absent");
  EXPECT_NE(jobs.find("\"query-refresh:" + std::to_string(totals) + "\""), std::string::npos)
      << "the jobs are in step: " << jobs;
}

}  // namespace
}  // namespace tabrix::api::query_refresh_test
