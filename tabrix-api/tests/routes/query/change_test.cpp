// PUT "/v1/query-datasets/{id}" and POST "/v1/query-datasets/{id}/take-over" over real HTTP on a
// file store, with the query datasets made by POST "/v1/query-datasets": every refusal of a change
// in its order, each leaving the schema's store version, the refresh state and the rows as they
// were; a refresh-only body (stored for a copy, nothing written for a live dataset, the name and
// folder ignored); a changed text storing new rows and making the caller the owner; a live and a
// replay dataset changed; the lost races on the schema and the refresh state; and the take-over:
// the admins' gate, a paused state made healthy with its last run kept, one's own dataset taking
// no schema write, every storage taken over.
#include "routes/query/change.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "routes/route_world.hpp"
#include "query/query_text_run.hpp"
#include "tabrix-api/state/limits.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::api::query_change_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;
// The expected answers spell these ids out, "ownerUserId" 21 for the owner and 30 for the admin,
// so a change here has to be carried into those texts.
constexpr std::uint64_t kOwner = 21;
constexpr std::uint64_t kAdmin = 30;
// Pasted as it is into JSON request bodies and expected answers, so it must hold no double quote
// or backslash.
constexpr std::string_view kSalesQuery = "SELECT [Region], [Amount] FROM [Sales] ORDER BY [Region]";

// Builds the text that shown() gives for a 400 answer: the status, a space, the body. The message
// is not escaped, so it suits only messages without quotes or backslashes. Refusals with another
// status are written out in full where they are expected.
std::string change_refused(std::string_view message) {
  return R"(400 {"error":"invalid","message":")" + std::string(message) + R"("})";
}

/// What a route must leave as it was when it refuses or has nothing to write.
struct StoredQueryDataset {
  // The defaulted comparison covers all four members, so two snapshots are equal only if the
  // schema text, its version, the refresh state text and the row count all agree. A file that does
  // not exist is held as "absent", which keeps it apart from an empty one.
  std::string schema;
  store::ObjectVersion version;
  std::string refresh;
  std::uint64_t records = 0;
  friend bool operator==(const StoredQueryDataset&, const StoredQueryDataset&) = default;
};

// Each test gets its own world, so dataset ids start anew: Sales is dataset 1 and the first query
// dataset a test makes is 2. The ids written out in the expected answers rest on this order, and a
// dataset added earlier would shift them.
class QueryChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
    // The three amounts are chosen for the filter used below: [Amount] > 3 keeps North with 5 and
    // South with 7 and drops East with 2. A changed query therefore gives 2 rows where the
    // original gives 3.
    sales = Seed(world, kWorkspace, kOwner)
                .dataset("Sales", {"Region:text", "Amount:number"},
                         {R"({"Region":"North","Amount":5})", R"({"Region":"East","Amount":2})",
                          R"({"Region":"South","Amount":7})"});
    // Puts the query datasets that the tests make at a later engine time than the rows of Sales.
    world.engine_clock->advance(1500ms);
  }

  // The last argument grants SaveAsDataset, which a change by the dataset's owner needs. The admin
  // below is left without it and can still change a dataset.
  Headers owner() { return world.person(kOwner, {test::member_of(kWorkspace, AccountRole::Editor, true)}); }
  Headers admin() { return world.person(kAdmin, {test::member_of(kWorkspace, AccountRole::Admin)}); }

  core::test::HttpAnswer send(std::string method, std::string target, std::string body, Headers headers) {
    // The headers were taken by value, so a caller's list, used again for the next request, does
    // not collect one more content type each time.
    headers.emplace_back("content-type", "application/json");
    return world.http(std::move(method), std::move(target), headers, std::move(body));
  }
  /// A query dataset made by its route as the owner; its id.
  std::uint64_t create(const std::string& body) {
    // Uses EXPECT because a function that returns a value cannot hold a fatal gtest assertion.
    // After a failure the id is 0, which is no dataset a test makes.
    const core::test::HttpAnswer made = send("POST", "/v1/query-datasets?owner=7", body, owner());
    EXPECT_EQ(made.status, 200) << made.body;
    const auto parsed = core::json::parse_value(made.body);
    const core::json::Value* id = parsed && parsed->if_object() ? parsed->if_object()->find("datasetId") : nullptr;
    return id != nullptr && id->if_unsigned() ? *id->if_unsigned() : 0;
  }
  std::uint64_t copy_dataset(std::string name = "Totals") {
    // The body names no storage, and the result is a copy that stores the rows of the query, three
    // for kSalesQuery.
    return create(R"({"name":")" + name + R"(","text":")" + std::string(kSalesQuery) + R"("})");
  }
  std::uint64_t live_dataset() {
    // A live dataset stores no rows, so records() is 0 for it even when its query returns some.
    return create(R"({"name":"Live","storage":"live","text":")" + std::string(kSalesQuery) + R"("})");
  }
  std::uint64_t selection_dataset() {
    // The rows come with the body, a single one, and are not taken from running the text. That
    // fixes them, and later changes to the text or the selection are refused.
    return create(R"({"name":"Picked","storage":"selection","text":")" + std::string(kSalesQuery) +
                  R"(","selection":{"columns":[{"name":"Region","type":"text"},{"name":"Amount","type":"number"}],)"
                  R"("rows":[["North",5]]}})");
  }
  /// Saves replay query `text` through the Workbench as the owner (the script has no result set).
  void save_replay(std::string text) {
    // The same rights as owner(), built as a principal because the script is run directly and not
    // through a route. The id has to be the same too, so that the replay query belongs to the
    // person who later binds a dataset to it.
    core::Principal person;
    person.user_id = kOwner;
    person.memberships = {test::member_of(kWorkspace, AccountRole::Editor, true)};
    auto ran = world.run(run_query_text(QueryTextRun{.time_limit = 60s,
                                                     .state = world.state,
                                                     .person = person,
                                                     .text = std::move(text),
                                                     .workspace_id = kWorkspace,
                                                     .time_zone = std::nullopt,
                                                     .result_set = 1,
                                                     .monotonic = world.platform_clock,
                                                     .scope = std::nullopt}));
    // The run ends in an error by design. The script only defines a replay query, so asking for
    // result set 1 finds none, but the definition has been stored by then, which replay_dataset()
    // relies on when it uses the id. A different error would mean that the script itself went
    // wrong.
    ASSERT_FALSE(ran);
    ASSERT_EQ(ran.error().message, "the query has no result set 1");
  }
  /// A live dataset running replay query 1 ([Top]) with @region fixed to East.
  std::uint64_t replay_dataset() {
    // The first replay query saved in a world gets id 1, so this helper must run before any other
    // save_replay() call in a test.
    save_replay(
        "CREATE REPLAY [Top] (@region TEXT = 'North') AS BEGIN SELECT [Region], [Amount] FROM [Sales] "
        "WHERE [Region] = @region END");
    // The argument is sent as @Region and the script declares @region: the names match whatever
    // their letter case. The fixed value East takes the place of the default North.
    return create(R"({"name":"Top rows","replay":{"replayQueryId":1,"args":[{"name":"@Region","kind":"fixed",)"
                  R"("value":"East"}]}})");
  }

  core::test::HttpAnswer change(std::uint64_t dataset, std::string body, Headers headers = {}) {
    // An empty header list means the owner, so a request without credentials cannot be sent
    // through this helper.
    if (headers.empty()) headers = owner();
    return send("PUT", "/v1/query-datasets/" + std::to_string(dataset) + "?owner=7", std::move(body),
                std::move(headers));
  }
  core::test::HttpAnswer take_over(std::string_view dataset, Headers headers) {
    // The id is taken as text so that a test can send one that is no number. The overload below
    // serves real ids. The request has no body.
    return world.http("POST", "/v1/query-datasets/" + std::string(dataset) + "/take-over?owner=7", headers);
  }
  core::test::HttpAnswer take_over(std::uint64_t dataset, Headers headers) {
    return take_over(std::to_string(dataset), std::move(headers));
  }

  StoredQueryDataset stored(std::uint64_t dataset) {
    StoredQueryDataset out;
    // The texts are read straight from the store's files, while the version and the row count come
    // through the engine. If the schema cannot be read, the failure is reported and the version
    // stays at its default.
    out.schema = world.file(engine::dataset_schema_path(kWorkspace, dataset)).value_or("absent");
    auto doc = world.run(engine::read_dataset_schema_doc(*world.state.engine, kWorkspace, dataset));
    EXPECT_TRUE(doc) << doc.error().to_string();
    if (doc) out.version = doc->version;
    out.refresh = world.file(engine::dataset_refresh_path(kWorkspace, dataset)).value_or("absent");
    out.records = records(dataset);
    return out;
  }
  std::uint64_t records(std::uint64_t dataset) {
    auto manifest = world.run(engine::load_current_manifest(*world.state.engine, kWorkspace, dataset, std::nullopt));
    EXPECT_TRUE(manifest) << manifest.error().to_string();
    // Zero stands for a dataset without a current manifest as well as for one with no rows. A
    // manifest that cannot be loaded also gives 0, but the check above has failed by then.
    return manifest && *manifest ? (*manifest)->record_count : 0;
  }
  /// The member `key` of the stored schema's query definition, as compact JSON.
  std::string definition_member(std::uint64_t dataset, std::string_view key) {
    // Reads the stored text and not the decoded schema, so a key that the writer left out shows as
    // "absent" and not as some default value. The same word is given when the schema has no query
    // definition at all.
    const auto parsed = core::json::parse_value(stored(dataset).schema);
    const core::json::Object* schema = parsed ? parsed->if_object() : nullptr;
    const core::json::Value* definition = schema != nullptr ? schema->find("queryDefinition") : nullptr;
    const core::json::Object* members = definition != nullptr ? definition->if_object() : nullptr;
    const core::json::Value* found = members != nullptr ? members->find(key) : nullptr;
    return found == nullptr ? "absent" : core::json::to_compact(*found);
  }
  std::string definition_json(std::uint64_t dataset) {
    // Decodes the stored definition and writes it again. A take-over answers with this same text,
    // so the tests compare the two byte for byte.
    auto schema = world.run(engine::read_dataset_schema_doc(*world.state.engine, kWorkspace, dataset));
    EXPECT_TRUE(schema && schema->value.query_definition);
    if (!schema || !schema->value.query_definition) return "absent";
    return core::json::to_compact(core::json::write_json_value(*schema->value.query_definition));
  }
  /// The dataset's query-refresh job as the jobs document stores it; none when it has none.
  std::optional<core::JobEntry> refresh_job(std::uint64_t dataset) {
    const std::string path = engine::tenant_jobs_path(kWorkspace);
    // A workspace without a jobs document is read as an empty one, so a missing file and a missing
    // job both give none.
    auto jobs = store::decode_json<core::JobsDocument>(path, world.file(path).value_or("{}"));
    EXPECT_TRUE(jobs) << path;
    if (!jobs) return std::nullopt;
    const auto found = jobs->find(engine::query_refresh_job_name(dataset));
    if (found == jobs->end()) return std::nullopt;
    return found->second;
  }
  std::string now_text() {
    std::string out;
    // Takes the engine's clock and not the computer's. Call it after the last advance and before
    // the request: the clock then stands still during the request, and the text equals the stored
    // lastRunAt exactly.
    core::write_rfc3339(out, engine::utc_now(*world.state.engine));
    return out;
  }

  /// One request permit a workspace, refused at once when it is taken.
  static ServerSettings one_permit_settings() {
    ServerSettings settings = test::web_home_settings();
    // With a second permit the test that holds one could never see a refusal, and with a longer
    // wait it would stand waiting before the 429.
    settings.tenant_request_permits = 1;
    settings.tenant_permit_wait = std::chrono::seconds(0);
    return settings;
  }

  RouteWorld world{one_permit_settings()};
  std::uint64_t sales = 0;
};

TEST_F(QueryChangeTest, EachRefusalInItsOrderLeavesTheSchemaItsStateAndItsRowsAsTheyWere) {
  // One dataset of each storage, because several refusals depend on it. All are made before the
  // loop, so their own writes do not disturb the write counts taken there.
  const std::uint64_t copy = copy_dataset();
  const std::uint64_t live = live_dataset();
  const std::uint64_t picked = selection_dataset();
  const std::uint64_t replay = replay_dataset();
  const std::string sales_text = R"("text":"SELECT [Region], [Amount] FROM [Sales]")";
  const std::string a_replay = R"("replay":{"replayQueryId":1,"args":[]})";
  const Headers manager = world.person(24, {test::member_of(kWorkspace, AccountRole::Manager, true)});
  const Headers viewer = world.person(25, {test::member_of(kWorkspace, AccountRole::Viewer)});
  const Headers guest = world.person(26, {test::member_of(kWorkspace, AccountRole::Guest)});
  // The same user id as the owner with the permission off, so the ownership check passes and the
  // permission is the one thing left to refuse.
  const Headers without = world.person(kOwner, {test::member_of(kWorkspace, AccountRole::Editor, false)});
  const Headers mine = owner();
  const std::string not_owner =
      R"(403 {"error":"forbidden","message":"only the query dataset's owner or an admin can change its query"})";
  struct Case {
    const char* what;
    std::uint64_t dataset;
    std::string body;
    const Headers* as;
    std::string answer;
  };
  // The messages show the order of the checks, because many bodies break more than one rule. A
  // body with another storage and a selection is refused for the storage. A replay dataset sent a
  // text and a daily rule without a time is refused for the rule. Moving a check in the route
  // changes which message wins, even though the request is still refused.
  const Case cases[] = {
      {"a guest, at the Workbench's gate", copy, "{" + sales_text + "}", &guest,
       R"(403 {"error":"forbidden","message":"the Query Workbench is for workspace members, not guests"})"},
      {"the permissions dataset", 0, "{}", &mine, R"(404 {"error":"notFound","message":"not found: dataset 0"})"},
      {"a dataset without a query", sales, "{}", &mine, change_refused("dataset 1 is not a query dataset")},
      {"a manager who does not own it", copy, "{" + sales_text + "}", &manager, not_owner},
      {"a viewer who does not own it", copy, "{}", &viewer, not_owner},
      {"the owner without SaveAsDataset", copy, "{}", &without,
       R"x(403 {"error":"forbidden","message":"saving query results as a dataset needs the SaveAsDataset permission (ask a workspace admin)"})x"},
      {"another storage, before a selection", copy,
       R"({"storage":"live","selection":{"columns":[{"name":"a","type":"text"}],"rows":[["x"]]}})", &mine,
       change_refused(kStorageCannotChange)},
      {"a selection, on the selection copy too", picked,
       R"({"storage":"selection","selection":{"columns":[{"name":"a","type":"text"}],"rows":[["x"]]}})", &mine,
       change_refused(kSelectionRowsFixed)},
      {"a daily rule without at, before the text of a replay dataset", replay,
       R"({"text":"x","refresh":{"mode":"daily"}})", &mine, change_refused("a daily refresh needs `at` as HH:MM")},
      {"a daily rule of a live dataset is checked too", live, R"({"refresh":{"mode":"daily","at":"7"}})", &mine,
       change_refused("a daily refresh needs `at` as HH:MM")},
      {"a text for a replay dataset", replay, "{" + sales_text + "}", &mine, change_refused(kReplayTextGenerated)},
      {"a blank text for a replay dataset", replay, R"({"text":""})", &mine, change_refused(kReplayTextGenerated)},
      {"a replay for a copy, before the text", copy, R"({"text":"x",)" + a_replay + "}", &mine,
       change_refused(kReplayNeedsLive)},
      {"a replay for a selection copy", picked, "{" + a_replay + "}", &mine, change_refused(kReplayNeedsLive)},
      {"a replay and a text", live, "{" + sales_text + "," + a_replay + "}", &mine, change_refused(kTextOrReplay)},
      {"a replay and a blank text", replay, R"({"text":" ",)" + a_replay + "}", &mine,
       change_refused(kTextOrReplay)},
      {"a replay query that is missing", live, R"({"replay":{"replayQueryId":99}})", &mine,
       change_refused("replay query 99 does not exist")},
      {"a changed text of a selection copy", picked, "{" + sales_text + "}", &mine,
       change_refused(kSelectionQueryFixed)},
      {"a kept column the query lacks", copy, R"({"columns":["Region","d"]})", &mine,
       change_refused("The query no longer returns the column d")},
      {"the columns reordered", copy, R"({"text":"SELECT [Amount], [Region] FROM [Sales]"})", &mine,
       change_refused(kChangedColumnsDiffer)},
      {"one column fewer", copy, R"({"text":"SELECT [Region] FROM [Sales]"})", &mine,
       change_refused(kChangedColumnsDiffer)},
      {"a name differing in case", copy, R"({"text":"SELECT [Region] AS [region], [Amount] FROM [Sales]"})", &mine,
       change_refused(kChangedColumnsDiffer)},
      {"the columns of a live dataset", live, R"({"text":"SELECT [Region] FROM [Sales]"})", &mine,
       change_refused(kChangedColumnsDiffer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Dataset 0 is answered as not found, so for that case the copy's state is compared instead.
    const std::uint64_t id = c.dataset == 0 ? copy : c.dataset;
    const StoredQueryDataset before = stored(id);
    const std::uint64_t writes = world.faults->writes_seen();
    // Moves time on so that a run recorded by mistake would carry a new lastRunAt and make the
    // snapshots differ.
    world.engine_clock->advance(1s);
    EXPECT_EQ(shown(change(c.dataset, c.body, *c.as)), c.answer);
    EXPECT_EQ(stored(id), before);
    EXPECT_EQ(world.faults->writes_seen(), writes) << "nothing is written";
  }
  const int reads = world.reads();
  EXPECT_EQ(shown(send("PUT", "/v1/query-datasets/x?owner=7", "{}", mine)),
            "400 Failed to deserialize the path: `id`: invalid digit found in string");
  EXPECT_EQ(world.reads(), reads) << "a bad id is refused before any store read";
}

TEST_F(QueryChangeTest, TheDatasetsOwnerAndTheWorkspacesAdminsAndOwnersChangeItAndNobodyElse) {
  const std::uint64_t copy = copy_dataset();
  const std::string not_owner =
      R"(403 {"error":"forbidden","message":"only the query dataset's owner or an admin can change its query"})";
  // The short answer of a request that ran no query. It says the same whether a rule was written
  // or there was nothing to write, so the loop has to look at the stored rule as well.
  const std::string refreshed = R"(200 {"datasetId":2,"status":"ok","refreshed":false})";
  struct Case {
    const char* who;
    Headers as;
    std::string answer;
  };
  // The refusals come from different gates. A stranger is stopped by the membership check and a
  // guest by the Workbench's. The one admitted through tenants alone passes both and fails only on
  // ownership, like a viewer, an editor or a manager, even when the permission to save datasets is
  // there.
  const Case cases[] = {
      {"a guest", world.person(20, {test::member_of(kWorkspace, AccountRole::Guest)}),
       R"(403 {"error":"forbidden","message":"the Query Workbench is for workspace members, not guests"})"},
      {"a viewer", world.person(22, {test::member_of(kWorkspace, AccountRole::Viewer)}), not_owner},
      {"an editor", world.person(23, {test::member_of(kWorkspace, AccountRole::Editor, true)}), not_owner},
      {"a manager", world.person(24, {test::member_of(kWorkspace, AccountRole::Manager, true)}), not_owner},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), not_owner},
      {"a member of another workspace", world.person(27, {test::member_of(8, AccountRole::Owner)}),
       R"(403 {"error":"forbidden","message":"not a member of this tenant"})"},
      {"its owner, an editor", owner(), refreshed},
      {"an admin", admin(), refreshed},
      {"the workspace's owner", world.person(31, {test::member_of(kWorkspace, AccountRole::Owner)}), refreshed},
      {"the launch key", RouteWorld::launch_key(), refreshed},
  };
  int hour = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const StoredQueryDataset before = stored(copy);
    // Each admitted caller stores another rule, so that its write shows.
    const std::string rule = ++hour % 2 == 0 ? "hourly" : "onChange";
    const std::string answer = shown(change(copy, R"({"refresh":{"mode":")" + rule + R"("}})", c.as));
    EXPECT_EQ(answer, c.answer);
    if (c.answer != refreshed) {
      EXPECT_EQ(stored(copy), before);
    } else {
      EXPECT_EQ(definition_member(copy, "refresh"), R"({"mode":")" + rule + R"("})");
    }
  }
  EXPECT_EQ(definition_member(copy, "ownerUserId"), "21") << "saving a rule keeps the owner";
}

TEST_F(QueryChangeTest, AChangeBodyOfTheOrdinaryLimitIsReadAndOneByteMoreIsRefused) {
  const std::uint64_t copy = copy_dataset();
  // 2 times 1024 times 1024 bytes.
  constexpr std::size_t kLimit = 2'097'152;
  std::string body = R"({"refresh":{"mode":"hourly"}})";
  // The padding is spaces before the closing brace, where JSON allows them, so the body has the
  // wanted size and still means the same.
  body.insert(body.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  EXPECT_EQ(shown(change(copy, body)), R"(200 {"datasetId":2,"status":"ok","refreshed":false})");
  // One more space, so the length alone tells this body from the accepted one. The earlier call
  // was given a copy, which leaves the text here to build on.
  body.insert(body.size() - 1, " ");
  Headers json = owner();
  json.emplace_back("content-type", "application/json");
  EXPECT_EQ(shown(world.serve("PUT", "/v1/query-datasets/2?owner=7", json, std::move(body))),
            "413 Failed to buffer the request body: length limit exceeded");
}

TEST_F(QueryChangeTest, ARefreshOnlyBodyStoresTheRuleOfACopyRunsNothingAndIgnoresNameAndFolder) {
  const std::uint64_t copy = copy_dataset();
  const StoredQueryDataset before = stored(copy);
  world.engine_clock->advance(1s);
  // The storage is the one the dataset already has, so it passes. The name and the folder differ
  // from the stored ones and are neither refused nor applied.
  EXPECT_EQ(shown(change(copy, R"({"name":"Other","folder":"Team","storage":"copy",)"
                               R"("refresh":{"mode":"daily","at":"07:30","timeZone":"Europe/Oslo"}})")),
            R"(200 {"datasetId":2,"status":"ok","refreshed":false})");
  const StoredQueryDataset after = stored(copy);
  EXPECT_NE(after.version, before.version);
  EXPECT_EQ(definition_member(copy, "refresh"), R"({"mode":"daily","at":"07:30","timeZone":"Europe/Oslo"})");
  EXPECT_EQ(definition_member(copy, "ownerUserId"), "21");
  EXPECT_EQ(after.refresh, before.refresh) << "nothing ran";
  EXPECT_EQ(after.records, 3u);
  const auto parsed = core::json::parse_value(after.schema);
  ASSERT_TRUE(parsed && parsed->if_object());
  EXPECT_EQ(core::json::to_compact(*parsed->if_object()->find("name")), R"("Totals")");
  // The listing is checked besides the schema, since a name or folder could have reached it on its
  // own.
  const core::test::HttpAnswer listed = world.http("GET", "/v1/datasets?owner=7", owner());
  EXPECT_EQ(listed.body.find("Other"), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("Team"), std::string::npos) << listed.body;
  const std::optional<core::JobEntry> job = refresh_job(copy);
  ASSERT_TRUE(job);
  // The expected schedule is worked out from the same rule by the core function, not spelled out,
  // so this compares the job with the rule and not with one way of writing a schedule.
  core::QueryRefresh rule;
  rule.mode = core::QueryRefreshMode::Daily;
  rule.at = "07:30";
  rule.time_zone = "Europe/Oslo";
  EXPECT_EQ(job->schedule, core::schedule_from_query_refresh(rule)) << "the job follows the rule";

  // The same rule again, and an empty body: the query and the rule are as stored.
  const std::uint64_t writes = world.faults->writes_seen();
  EXPECT_EQ(shown(change(copy, R"({"refresh":{"mode":"daily","at":"07:30","timeZone":"Europe/Oslo"}})")),
            R"(200 {"datasetId":2,"status":"ok","refreshed":false})");
  EXPECT_EQ(shown(change(copy, "{}")), R"(200 {"datasetId":2,"status":"ok","refreshed":false})");
  EXPECT_EQ(shown(change(copy, R"({"text":")" + std::string(kSalesQuery) + R"(","resultSet":1,)"
                               R"("columns":[]})")),
            R"(200 {"datasetId":2,"status":"ok","refreshed":false})")
      << "the stored text, result set and columns sent back";
  EXPECT_EQ(world.faults->writes_seen(), writes);
}

TEST_F(QueryChangeTest, ARefreshOnlyBodyForALiveDatasetWritesNothing) {
  const std::uint64_t live = live_dataset();
  const StoredQueryDataset before = stored(live);
  const std::uint64_t writes = world.faults->writes_seen();
  // The request is accepted although the rule is not kept: the dataset still says manual
  // afterwards. Only a rule that is malformed is refused for a live dataset, as the list of
  // refusals shows.
  EXPECT_EQ(shown(change(live, R"({"refresh":{"mode":"hourly"}})")),
            R"(200 {"datasetId":2,"status":"ok","refreshed":false})");
  EXPECT_EQ(stored(live), before);
  EXPECT_EQ(world.faults->writes_seen(), writes);
  EXPECT_EQ(definition_member(live, "refresh"), R"({"mode":"manual"})");
}

TEST_F(QueryChangeTest, AChangedTextStoresNewRowsAndMakesTheCallerTheOwner) {
  const std::uint64_t copy = copy_dataset();
  // Separates this run from the one that made the dataset, so the lastRunAt checked below can only
  // come from the change.
  world.engine_clock->advance(2s);
  const std::string at = now_text();
  const std::string text = "SELECT [Region], [Amount] FROM [Sales] WHERE [Amount] > 3 ORDER BY [Region]";
  EXPECT_EQ(shown(change(copy, R"({"text":")" + text + R"(","refresh":{"mode":"hourly"}})", admin())),
            R"(200 {"datasetId":2,"refreshed":true,"status":"ok","rows":2,"message":""})");
  // The admin made the change, so the owner turns from 21 into 30. The new rule is stored together
  // with the new text, and sources holds 1, the id of Sales.
  EXPECT_EQ(definition_json(copy), R"({"text":")" + text + R"(","resultSet":1,"ownerUserId":30,)"
                                                           R"("refresh":{"mode":"hourly"},"sources":[1]})");
  EXPECT_EQ(records(copy), 2u);
  // An empty message is left out of the stored state, although the answer above spells it out as
  // "message":"".
  EXPECT_EQ(stored(copy).refresh, R"({"lastRunAt":")" + at + R"(","lastStatus":"ok","lastRows":2})");
  const std::optional<core::JobEntry> job = refresh_job(copy);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->owner_user_id, kAdmin) << "the job refreshes as the new owner";

  // The former owner is an editor now and no longer owns it.
  EXPECT_EQ(shown(change(copy, R"({"text":")" + std::string(kSalesQuery) + R"("})")),
            R"(403 {"error":"forbidden","message":"only the query dataset's owner or an admin can change its query"})");
  // A text that differs only in letter case is another text, and runs.
  std::string upper = text;
  // Only the keyword changes, so the result is the same two rows. The texts are compared as they
  // are written and not by meaning, hence refreshed is true and the query runs.
  upper.replace(upper.find("WHERE"), 5, "where");
  EXPECT_EQ(shown(change(copy, R"({"text":")" + upper + R"("})", admin())),
            R"(200 {"datasetId":2,"refreshed":true,"status":"ok","rows":2,"message":""})");
  // Kept columns cut and order a wider run back to the dataset's, under the run's names.
  EXPECT_EQ(shown(change(copy, R"({"text":"SELECT [Amount], [Region], 1 AS [x] FROM [Sales]",)"
                               R"("columns":["REGION","amount"]})", admin())),
            R"(200 {"datasetId":2,"refreshed":true,"status":"ok","rows":3,"message":""})");
  EXPECT_EQ(definition_member(copy, "columns"), R"(["REGION","amount"])");
}

TEST_F(QueryChangeTest, ALiveDatasetsChangedQueryRunsOnceAndStoresNoRows) {
  const std::uint64_t live = live_dataset();
  world.engine_clock->advance(1s);
  const std::string at = now_text();
  // The query would return two rows, yet the answer, the manifest and the refresh state all say 0,
  // because a live dataset keeps none.
  EXPECT_EQ(shown(change(live, R"({"text":"SELECT [Region], [Amount] FROM [Sales] WHERE [Amount] > 3"})")),
            R"(200 {"datasetId":2,"refreshed":true,"status":"ok","rows":0,"message":""})");
  EXPECT_EQ(definition_member(live, "text"), R"("SELECT [Region], [Amount] FROM [Sales] WHERE [Amount] > 3")");
  EXPECT_EQ(records(live), 0u);
  EXPECT_EQ(stored(live).refresh, R"({"lastRunAt":")" + at + R"(","lastStatus":"ok","lastRows":0})");
}

TEST_F(QueryChangeTest, AReplayDatasetChangesThroughItsReplayCallAndIsBoundToANewReplayQuery) {
  const std::uint64_t replay = replay_dataset();
  // Word for word the call that replay_dataset() made, so nothing about the binding is new and
  // neither a run nor a write follows.
  const std::string east = R"({"replay":{"replayQueryId":1,"args":[{"name":"@Region","kind":"fixed","value":"East"}]}})";
  const std::uint64_t writes = world.faults->writes_seen();
  EXPECT_EQ(shown(change(replay, east)), R"(200 {"datasetId":2,"status":"ok","refreshed":false})")
      << "the same call resolves to the stored binding and text";
  EXPECT_EQ(world.faults->writes_seen(), writes);

  EXPECT_EQ(shown(change(replay, R"({"replay":{"replayQueryId":1,"args":[{"name":"@region","kind":"fixed",)"
                                 R"("value":"South"}]}})")),
            R"(200 {"datasetId":2,"refreshed":true,"status":"ok","rows":0,"message":""})");
  // The text of a replay dataset is generated from the call, which is why a new argument shows up
  // in it. The backslashes belong to the JSON form of the text; the statement itself has plain
  // double quotes around South.
  EXPECT_EQ(definition_member(replay, "text"), R"("EXEC [Top] @region = \"South\";")");

  // The second replay query in this world, hence id 2. It returns the same two columns as [Top],
  // without which the dataset could not be bound to it.
  save_replay("CREATE REPLAY [All] AS BEGIN SELECT [Region], [Amount] FROM [Sales] END");
  EXPECT_EQ(shown(change(replay, R"({"replay":{"replayQueryId":2}})", admin())),
            R"(200 {"datasetId":2,"refreshed":true,"status":"ok","rows":0,"message":""})");
  EXPECT_EQ(definition_member(replay, "replay"), R"({"replayQueryId":2,"name":"All","args":[]})");
  EXPECT_EQ(definition_member(replay, "ownerUserId"), "30");
  auto schema = world.run(engine::read_dataset_schema_doc(*world.state.engine, kWorkspace, replay));
  ASSERT_TRUE(schema);
  // The binding has to move along with the definition: its source names replay query 2 too, and
  // the mode still reads through.
  EXPECT_EQ(schema->value.binding.source, core::BindingSource{core::ReplaySource{2}});
  EXPECT_EQ(schema->value.binding.mode, core::BindingMode::ReadThrough);
}

TEST_F(QueryChangeTest, OnlyAChangedQueryTakesTheWorkspacesRequestPermit) {
  const std::uint64_t copy = copy_dataset();
  // Takes the workspace's single permit from the same limits that the routes use, and keeps it
  // until release() below.
  auto held = world.run(world.state.limits->take_tenant_request_permit(kWorkspace));
  ASSERT_TRUE(held);
  // A new rule runs no query, so it goes through while the permit is taken.
  EXPECT_EQ(shown(change(copy, R"({"refresh":{"mode":"hourly"}})")),
            R"(200 {"datasetId":2,"status":"ok","refreshed":false})");
  const StoredQueryDataset before = stored(copy);
  const std::uint64_t writes = world.faults->writes_seen();
  const std::string narrower = R"({"text":"SELECT [Region], [Amount] FROM [Sales] WHERE [Amount] > 3"})";
  // The same body is refused now and accepted after the release, which shows that the permit was
  // the only obstacle.
  EXPECT_EQ(shown(change(copy, narrower)),
            R"(429 {"error":"limit","message":"too many concurrent requests for this tenant"})");
  EXPECT_EQ(stored(copy), before);
  EXPECT_EQ(world.faults->writes_seen(), writes);
  held->release();
  EXPECT_EQ(shown(change(copy, narrower)), R"(200 {"datasetId":2,"refreshed":true,"status":"ok","rows":2,"message":""})");
  EXPECT_EQ(shown(change(copy, narrower)), R"(200 {"datasetId":2,"status":"ok","refreshed":false})")
      << "the permit went back with the answer";
}

TEST_F(QueryChangeTest, NineteenLostSchemaRacesAreWonAndTwentyAnswer409) {
  const std::uint64_t copy = copy_dataset();
  const std::string path = engine::dataset_schema_path(kWorkspace, copy);
  // The schema update gets twenty tries. With nineteen losses the last one succeeds; with twenty
  // there is none left and the caller gets the 409.
  world.lose_races(path, 19);
  EXPECT_EQ(shown(change(copy, R"({"refresh":{"mode":"hourly"}})")),
            R"(200 {"datasetId":2,"status":"ok","refreshed":false})");
  // Zero means that all the planned losses were used up. A remainder would show that the update
  // gave up early or did not try as often as the limit says.
  EXPECT_EQ(world.racing->races, 0);
  EXPECT_EQ(definition_member(copy, "refresh"), R"({"mode":"hourly"})");

  world.lose_races(path, 20);
  EXPECT_EQ(shown(change(copy, R"({"refresh":{"mode":"onChange"}})")),
            R"(409 {"error":"concurrent","message":"concurrent update: schema of dataset 2"})");
  EXPECT_EQ(world.racing->races, 0);
  // Still the rule of the first request: the update that lost every time left nothing behind.
  EXPECT_EQ(definition_member(copy, "refresh"), R"({"mode":"hourly"})");
}

TEST_F(QueryChangeTest, SevenLostRefreshStateRacesAreWonAndEightAnswer409WithTheNewDefinitionKept) {
  const std::uint64_t copy = copy_dataset();
  const std::string path = engine::dataset_refresh_path(kWorkspace, copy);
  // The change reads the state once before its update (the refresh job is derived from it): that
  // read loses no race of the update's, so each count is one more than the update's lost races.
  constexpr int kEarlierReads = 1;
  world.engine_clock->advance(1s);
  // Eight in all. One goes to the earlier read and seven to the update, whose eighth try then
  // succeeds.
  world.lose_races(path, kEarlierReads + 7);
  EXPECT_EQ(shown(change(copy, R"({"text":"SELECT [Region], [Amount] FROM [Sales]"})")),
            R"(200 {"datasetId":2,"refreshed":true,"status":"ok","rows":3,"message":""})");
  EXPECT_EQ(world.racing->races, 0);

  world.engine_clock->advance(1s);
  // One more than before, so all eight tries of the update are lost and the request ends in a
  // conflict.
  world.lose_races(path, kEarlierReads + 8);
  EXPECT_EQ(shown(change(copy, R"({"text":"SELECT [Region], [Amount] FROM [Sales] WHERE [Amount] > 3"})")),
            R"(409 {"error":"concurrent","message":"concurrent update: the refresh state of dataset 2 kept changing"})");
  EXPECT_EQ(world.racing->races, 0);
  // The definition and the rows are written before the refresh state, so a conflict there does not
  // undo them. A caller who gets this 409 finds the new query in place already.
  EXPECT_EQ(definition_member(copy, "text"), R"("SELECT [Region], [Amount] FROM [Sales] WHERE [Amount] > 3")");
  EXPECT_EQ(records(copy), 2u) << "the rows and the definition stay written";
}

TEST_F(QueryChangeTest, OnlyAdminsAndOwnersTakeOverAndNothingIsWrittenForTheOthers) {
  const std::uint64_t copy = copy_dataset();
  const std::string below =
      R"(403 {"error":"forbidden","message":"only workspace admins can take over a query dataset"})";
  struct Case {
    const char* who;
    Headers as;
    std::string answer;  ///< empty: taken over
  };
  // Owning the dataset does not help here, unlike with a change: its owner is an editor and is
  // refused. The refused callers come first, so the dataset is still as it was made while their
  // snapshots are compared. The admitted ones then take it from one another.
  const Case cases[] = {
      {"a guest", world.person(20, {test::member_of(kWorkspace, AccountRole::Guest)}), below},
      {"its owner, an editor", owner(), below},
      {"a manager", world.person(24, {test::member_of(kWorkspace, AccountRole::Manager, true)}), below},
      {"a viewer", world.person(25, {test::member_of(kWorkspace, AccountRole::Viewer)}), below},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), below},
      {"a member of another workspace", world.person(27, {test::member_of(8, AccountRole::Owner)}),
       R"(403 {"error":"forbidden","message":"not a member of this tenant"})"},
      {"an admin", admin(), ""},
      {"the launch key", RouteWorld::launch_key(), ""},
      {"the workspace's owner", world.person(31, {test::member_of(kWorkspace, AccountRole::Owner)}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const StoredQueryDataset before = stored(copy);
    const std::uint64_t writes = world.faults->writes_seen();
    const core::test::HttpAnswer answer = take_over(copy, c.as);
    if (!c.answer.empty()) {
      EXPECT_EQ(shown(answer), c.answer);
      EXPECT_EQ(stored(copy), before);
      EXPECT_EQ(world.faults->writes_seen(), writes);
    } else {
      EXPECT_EQ(answer.status, 200) << answer.body;
      // The answer is the definition as stored after the take-over, the new owner included.
      EXPECT_EQ(answer.body, definition_json(copy));
    }
  }
  // The last admitted case is the workspace's owner with id 31, so his id is the one that remains.
  EXPECT_EQ(definition_member(copy, "ownerUserId"), "31");
  const int reads = world.reads();
  EXPECT_EQ(shown(take_over("x", admin())), "400 Failed to deserialize the path: `id`: invalid digit found in string");
  EXPECT_EQ(world.reads(), reads) << "a bad id is refused before any store read";
  // Asked by an admin, so the gate is passed and the dataset itself decides: one without a query
  // is a bad request, one that does not exist is not found.
  EXPECT_EQ(shown(take_over(sales, admin())), change_refused("dataset 1 is not a query dataset"));
  EXPECT_EQ(shown(take_over(9, admin())), R"(404 {"error":"notFound","message":"not found: dataset 9"})");
}

TEST_F(QueryChangeTest, APausedRefreshIsHealthyAfterATakeOverWithItsLastRunKept) {
  const std::uint64_t copy = copy_dataset();
  // The clock has not moved since the dataset was made, so this is also the time of its first run.
  const std::string ran_at = now_text();
  // Sets the status and the message only. The time and the row count of the first run stay in the
  // state, and the take-over has to leave them there.
  auto paused = world.run(engine::update_refresh_state(*world.state.engine, kWorkspace, copy,
                                                       [](core::RefreshState& state) {
                                                         state.last_status = core::RefreshStatus::Paused;
                                                         state.last_message = "Refresh paused: gone";
                                                       }));
  ASSERT_TRUE(paused) << paused.error().to_string();
  // If the take-over ran the query, lastRunAt would be an hour later than the time checked below.
  world.engine_clock->advance(1h);
  EXPECT_EQ(shown(take_over(copy, admin())),
            "200 " + std::string(R"({"text":")") + std::string(kSalesQuery) +
                R"(","resultSet":1,"ownerUserId":30,"refresh":{"mode":"manual"},"sources":[1]})");
  // The status is ok again and the message is gone, while the time and the three rows are those of
  // the first run.
  EXPECT_EQ(stored(copy).refresh, R"({"lastRunAt":")" + ran_at + R"(","lastStatus":"ok","lastRows":3})");
  EXPECT_EQ(records(copy), 3u);
  const std::optional<core::JobEntry> job = refresh_job(copy);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->owner_user_id, kAdmin) << "the job runs as the new owner";
}

TEST_F(QueryChangeTest, TakingOverOnesOwnDatasetWritesNoSchemaYetMakesItsRefreshHealthy) {
  const std::uint64_t copy = copy_dataset();
  // Makes the admin the owner, so that the second take-over is of his own dataset.
  ASSERT_EQ(take_over(copy, admin()).status, 200);
  // A failed state with a message gives the second take-over something to repair. Without it, a
  // request that did nothing at all would pass the checks on the state.
  auto failed = world.run(engine::update_refresh_state(*world.state.engine, kWorkspace, copy,
                                                       [](core::RefreshState& state) {
                                                         state.last_status = core::RefreshStatus::Failed;
                                                         state.last_message = "boom";
                                                       }));
  ASSERT_TRUE(failed);
  const StoredQueryDataset before = stored(copy);
  // Any write of the schema would fail the request.
  world.faults->add_hook({"schema", engine::dataset_schema_path(kWorkspace, copy), store::HookPoint::When::Before,
                          store::HookPoint::Action::Fail});
  const core::test::HttpAnswer again = take_over(copy, admin());
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, definition_json(copy));
  const StoredQueryDataset after = stored(copy);
  EXPECT_EQ(after.schema, before.schema);
  EXPECT_EQ(after.version, before.version);
  // The refresh state lives in a document of its own, so it can be made healthy with no write to
  // the schema. The three rows of the first run are still recorded.
  const auto state = world.run(engine::read_refresh_doc(*world.state.engine, kWorkspace, copy));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_status, core::RefreshStatus::Ok);
  EXPECT_EQ(state->last_message, "");
  EXPECT_EQ(state->last_rows, 3u);
}

TEST_F(QueryChangeTest, ALiveDatasetASelectionCopyAndAReplayDatasetAreTakenOverLikeACopy) {
  // The list is evaluated from left to right before the loop starts, so all three datasets exist
  // before the first one is taken over.
  for (const std::uint64_t dataset : {live_dataset(), selection_dataset(), replay_dataset()}) {
    SCOPED_TRACE(dataset);
    const core::test::HttpAnswer taken = take_over(dataset, admin());
    EXPECT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(definition_member(dataset, "ownerUserId"), "30");
    EXPECT_EQ(taken.body, definition_json(dataset));
  }
}

TEST_F(QueryChangeTest, TwentyLostSchemaRacesOfATakeOverAnswer409WithNothingWritten) {
  const std::uint64_t copy = copy_dataset();
  const std::string path = engine::dataset_schema_path(kWorkspace, copy);
  // The same limit of twenty tries as for a change: nineteen losses still end in success.
  world.lose_races(path, 19);
  EXPECT_EQ(take_over(copy, admin()).status, 200);
  EXPECT_EQ(world.racing->races, 0);
  EXPECT_EQ(definition_member(copy, "ownerUserId"), "30");
  const std::string refresh = stored(copy).refresh;
  world.lose_races(path, 20);
  // Another person has to ask this time. The admin owns the dataset by now, and taking over one's
  // own writes no schema, so there would be no race to lose.
  EXPECT_EQ(shown(take_over(copy, world.person(31, {test::member_of(kWorkspace, AccountRole::Owner)}))),
            R"(409 {"error":"concurrent","message":"concurrent update: schema of dataset 2"})");
  EXPECT_EQ(world.racing->races, 0);
  EXPECT_EQ(definition_member(copy, "ownerUserId"), "30");
  EXPECT_EQ(stored(copy).refresh, refresh) << "the refresh state is not reached";
}

TEST_F(QueryChangeTest, EightLostRefreshStateRacesOfATakeOverAnswer409WithTheNewOwnerKept) {
  const std::uint64_t copy = copy_dataset();
  const std::string path = engine::dataset_refresh_path(kWorkspace, copy);
  // Paused, so that the take-over has a state to write; the jobs' sync after the schema's write
  // reads it once before the update, a read that loses no race of the update's.
  const auto pause = [&] {
    // Only the status is set, which is enough to make the state one that the take-over must write.
    // The ASSERT leaves the lambda and not the test, so the test goes on after a failure here.
    auto paused = world.run(engine::update_refresh_state(
        *world.state.engine, kWorkspace, copy, [](core::RefreshState& state) { state.last_status = core::RefreshStatus::Paused; }));
    ASSERT_TRUE(paused) << paused.error().to_string();
  };
  pause();
  // One loss for the earlier read and seven for the update, which succeeds on its eighth try.
  world.lose_races(path, 1 + 7);
  EXPECT_EQ(take_over(copy, admin()).status, 200);
  EXPECT_EQ(world.racing->races, 0);
  // The first take-over has made the state healthy, so it is paused again to give the second one a
  // write that can lose.
  pause();
  world.lose_races(path, 1 + 8);
  // Asked by the workspace's owner and not by the admin, who owns the dataset already, so that the
  // schema is written first and the new id 31 can be seen to stay after the conflict.
  EXPECT_EQ(shown(take_over(copy, world.person(31, {test::member_of(kWorkspace, AccountRole::Owner)}))),
            R"(409 {"error":"concurrent","message":"concurrent update: the refresh state of dataset 2 kept changing"})");
  EXPECT_EQ(definition_member(copy, "ownerUserId"), "31") << "the schema's write stays";
}

}  // namespace
}  // namespace tabrix::api::query_change_test
